#include "fake_routing_store.h"

#include "support/qt_gtest_printers.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace vorlen::native {
namespace {

const QUrl kBootstrap(QStringLiteral("https://boot.example.test/base"));

TEST(EndpointResolver, RelaySchemeFollowsTheBaseScheme)
{
    const struct
    {
        QString base;
        QString ws;
    } cases[] = {
        { QStringLiteral("https://h.test:8443/p"), QStringLiteral("wss://h.test:8443/p") },
        { QStringLiteral("http://127.0.0.1:9/p"), QStringLiteral("ws://127.0.0.1:9/p") },
        { QStringLiteral("ftp://h.test/p"), QStringLiteral("ws://h.test/p") },
    };
    for (const auto &c : cases) {
        const EndpointSelection s
            = selection_from_base_url(QStringLiteral("X"), QUrl(c.base), true);
        EXPECT_EQ(s.relay_ws_url.toString(), c.ws);
        EXPECT_EQ(s.app_base_url, QUrl(c.base));
        EXPECT_EQ(s.api_base_url, QUrl(c.base));
        EXPECT_EQ(s.relay_http_route, QUrl(c.base));
        EXPECT_EQ(s.vertical, QStringLiteral("x"));
    }
}

TEST(EndpointResolver, UnknownVerticalKeepsBootstrapUrls)
{
    EndpointResolver resolver(kBootstrap, nullptr);
    const EndpointSelection s = resolver.endpoint_for_vertical(QStringLiteral("  EU "));
    EXPECT_EQ(s.vertical, QStringLiteral("eu"));
    EXPECT_EQ(s.api_base_url, kBootstrap);
    EXPECT_FALSE(s.routed);
}

TEST(EndpointResolver, IdentifierHash)
{
    EXPECT_EQ(normalized_login_identifier_hash(QStringLiteral("  Alice@Example.TEST ")),
        normalized_login_identifier_hash(QStringLiteral("alice@example.test")));
    EXPECT_EQ(normalized_login_identifier_hash(QStringLiteral("a")),
        QStringLiteral("ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"));
    EXPECT_TRUE(normalized_login_identifier_hash(QStringLiteral("   ")).isEmpty());
}

TEST(EndpointResolver, AppUrlFromHost)
{
    EXPECT_EQ(app_url_from_host(QStringLiteral(" h.test:8443/app?q=1#f ")).toString(),
        QStringLiteral("https://h.test:8443/app"));
    EXPECT_EQ(app_url_from_host(QStringLiteral("http://127.0.0.1:5/x")).toString(),
        QStringLiteral("http://127.0.0.1:5/x"));
    EXPECT_TRUE(app_url_from_host(QStringLiteral("  ")).isEmpty());
}

TEST(EndpointResolver, SecureStoreKeys)
{
    EndpointResolver resolver(kBootstrap, nullptr);
    EXPECT_EQ(resolver.secure_store_key_for_vertical(QStringLiteral("EU-1")),
        QStringLiteral("mobile.session.eu-1"));
    EXPECT_EQ(resolver.secure_store_key_for_vertical(QStringLiteral(" x.y ")),
        QStringLiteral("mobile.session.xy"));
    EXPECT_EQ(resolver.secure_store_key_for_vertical(QStringLiteral("..")),
        QStringLiteral("mobile.session.bootstrap"));
    EXPECT_EQ(resolver.secure_store_key_for_vertical(QString()),
        QStringLiteral("mobile.session.bootstrap"));
}

TEST(EndpointResolver, LearnsAccountHomesInMemory)
{
    EndpointResolver resolver(kBootstrap, nullptr);
    const QString who = QStringLiteral("Bob");
    EXPECT_FALSE(resolver.endpoint_for_login_identifier(who).routed);

    resolver.remember_account_routing_from_json(
        who, { { "home_vertical", "US" }, { "home_app_host", "" } });
    EndpointSelection s = resolver.endpoint_for_login_identifier(QStringLiteral(" bob "));
    EXPECT_EQ(s.vertical, QStringLiteral("us"));
    EXPECT_EQ(s.api_base_url, kBootstrap);
    EXPECT_FALSE(s.routed);

    resolver.remember_account_routing_from_json(
        who, { { "home_vertical", "US" }, { "home_app_host", "us.example.test" } });
    s = resolver.endpoint_for_login_identifier(who);
    EXPECT_TRUE(s.routed);
    EXPECT_EQ(s.api_base_url.toString(), QStringLiteral("https://us.example.test"));

    resolver.remember_account_routing_from_json(who, { { "home_app_host", "x.test" } });
    EXPECT_EQ(resolver.endpoint_for_login_identifier(who).api_base_url.host(),
        QStringLiteral("us.example.test"));
}

TEST(EndpointResolver, RefusedHostsAreNeverRouted)
{
    FakeRoutingStore store;
    store.verticals.insert(QStringLiteral("xx"),
        selection_from_base_url(
            QStringLiteral("xx"), QUrl(QStringLiteral("http://evil.example")), true));
    EndpointResolver resolver(kBootstrap, &store);
    EXPECT_EQ(resolver.endpoint_for_vertical(QStringLiteral("XX")).api_base_url, kBootstrap);
    resolver.remember_account_routing_from_json(QStringLiteral("eve"),
        { { "home_vertical", "YY" }, { "home_app_host", "http://evil.example" } });
    EXPECT_FALSE(store.verticals.contains(QStringLiteral("yy")));
    const EndpointSelection s = resolver.endpoint_for_login_identifier(QStringLiteral("eve"));
    EXPECT_EQ(s.api_base_url, kBootstrap);
    EXPECT_FALSE(s.routed);
    EXPECT_TRUE(store.routes.begin()->home_app_host.isEmpty());
    // Plain http to a public host is fine where the configuration allows local http.
    EndpointResolver lenient(kBootstrap, nullptr, true);
    lenient.remember_account_routing_from_json(QStringLiteral("eve"),
        { { "home_vertical", "YY" }, { "home_app_host", "http://dev.example" } });
    EXPECT_EQ(lenient.endpoint_for_login_identifier(QStringLiteral("eve")).api_base_url.host(),
        QStringLiteral("dev.example"));
}

TEST(EndpointResolver, StoreBackedRouting)
{
    FakeRoutingStore store;
    EndpointResolver resolver(kBootstrap, &store);
    resolver.remember_account_routing_from_json(QStringLiteral("carol"),
        { { "home_vertical", "EU" }, { "home_app_host", "eu.example.test" },
            { "global_account_guid", "g" } });
    ASSERT_TRUE(store.verticals.contains(QStringLiteral("eu")));
    EXPECT_EQ(store.routes.size(), 1);
    const EndpointSelection s = resolver.endpoint_for_login_identifier(QStringLiteral("carol"));
    EXPECT_TRUE(s.routed);
    EXPECT_EQ(s.api_base_url.host(), QStringLiteral("eu.example.test"));

    store.fail_account_save = true;
    resolver.remember_account_routing_from_json(
        QStringLiteral("dave"), { { "home_vertical", "EU" } });
    EXPECT_TRUE(resolver.endpoint_for_login_identifier(QStringLiteral("dave")).routed);
}

TEST(EndpointResolver, ActiveSession)
{
    EndpointResolver resolver(kBootstrap, nullptr);
    EndpointSelection selection = selection_from_base_url(
        QStringLiteral("eu"), QUrl(QStringLiteral("https://eu.test")), true);
    resolver.publish_active_session_from_json(
        { { "global_account_guid", "g" } }, selection, QString(), true, 5);
    auto route = resolver.active_session_route();
    ASSERT_TRUE(route);
    EXPECT_EQ(route->current_vertical, QStringLiteral("eu"));
    EXPECT_EQ(route->secure_store_key, QStringLiteral("mobile.session.bootstrap"));
    EXPECT_EQ(
        resolver.active_session_endpoint().api_base_url, QUrl(QStringLiteral("https://eu.test")));

    QString error;
    EXPECT_FALSE(resolver.remember_active_session_from_json(
        { { "home_vertical", "EU" } }, selection, QStringLiteral(" k "), true, 0, &error));
    EXPECT_EQ(error, QStringLiteral("Routing store is unavailable"));
    EXPECT_EQ(resolver.active_session_route()->secure_store_key, QStringLiteral("k"));
    EXPECT_TRUE(resolver.clear_active_session(&error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(resolver.active_session_route());
}

TEST(EndpointResolver, DiagnosticEndpointDropsSecrets)
{
    EXPECT_EQ(diagnostic_endpoint(QUrl(QStringLiteral("https://u:p@h.test:8443/a/b?q=1#f"))),
        QStringLiteral("https://h.test:8443/a/b"));
    EXPECT_TRUE(diagnostic_endpoint(QUrl()).isEmpty());
}

} // namespace
} // namespace vorlen::native
