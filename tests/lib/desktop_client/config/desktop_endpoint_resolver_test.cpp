/*
 * Checks how DesktopEndpointResolver picks server addresses from the config, the stored rows and
 * the bootstrap URLs, and what it writes back to the state store. The fixture supplies config,
 * state, resolver and a temporary directory. Tests usually save a row or feed a routing reply to
 * the resolver, then ask it for an endpoint, a relay config or a secure store key and read the
 * state again. One test opens a second connection to the same database file to see when the
 * resolver rereads the active session.
 */
#include "lib/desktop_client/session/desktop_session_test_support.h"

#include "support/qt_gtest_printers.h"

#include <QJsonObject>

namespace vorlen::desktop {
namespace {

using ResolverTest = testing::DesktopSessionFixture;

const QUrl kEuConfig(QStringLiteral("https://eu.config.example.test"));

TEST_F(ResolverTest, ConfigWinsOverStoredRows)
{
    // Just the app URL is filled in, so the API address checked below has to be derived from it.
    DesktopVerticalEndpoint stored { QStringLiteral("EU"), QStringLiteral("Europe"),
        QUrl(QStringLiteral("https://eu.stored.example.test")), QUrl(), QUrl(), QUrl() };
    ASSERT_TRUE(state.save_vertical_endpoint(stored));
    // The padded lower-case code must find the row saved as EU, so it is trimmed and upper-cased
    // before the lookup.
    DesktopEndpointSelection selection = resolver->endpoint_for_vertical(QStringLiteral(" eu "));
    EXPECT_TRUE(selection.from_state);
    EXPECT_EQ(selection.api_base_url, stored.app_base_url);

    config.verticals.insert(QStringLiteral("EU"),
        { QStringLiteral("EU"), QStringLiteral("Europe"), kEuConfig, QUrl(),
            QUrl(QStringLiteral("wss://relay.eu.example.test")), QUrl() });
    // A new resolver is built from the changed config over the same state, so both sources now
    // know EU and the config has to win.
    DesktopEndpointResolver configured(config, &state);
    selection = configured.endpoint_for_vertical(QStringLiteral("eu"));
    EXPECT_TRUE(selection.from_config);
    EXPECT_FALSE(selection.from_state);
    EXPECT_EQ(selection.api_base_url, kEuConfig);
    EXPECT_EQ(selection.relay_ws_url.host(), QStringLiteral("relay.eu.example.test"));
    // The entry has no HTTP relay route, so the relay's base URL falls back to the vertical's own
    // address.
    EXPECT_EQ(configured.relay_config_for_vertical(QStringLiteral("EU"), QStringLiteral("c"))
                  .relay_http_base_url,
        kEuConfig);
}

TEST_F(ResolverTest, RelayConfigNamesTheSelectionsHostsAsRelayDomains)
{
    config.allow_local_http = true;
    config.verticals.insert(QStringLiteral("EU"),
        { QStringLiteral("EU"), QStringLiteral("Europe"),
            QUrl(QStringLiteral("https://app.eu.example.test")),
            QUrl(QStringLiteral("https://api.eu.example.test")),
            QUrl(QStringLiteral("wss://Relay.EU.Example.Test/ws")),
            QUrl(QStringLiteral("https://example.test/relay")) });
    DesktopEndpointResolver configured(config, &state);
    const relay::RelayClientConfig relay
        = configured.relay_config_for_vertical(QStringLiteral("EU"), QStringLiteral("c"));
    EXPECT_TRUE(relay.allow_local_http);
    // The list is compared in order and without repeats: the API host and its parent
    // eu.example.test, then the app host, the relay socket host in lower case, and the route's
    // host. The parent is shared by three of the hosts but is listed once.
    EXPECT_EQ(relay.relay_domains,
        QStringList({ QStringLiteral("api.eu.example.test"), QStringLiteral("eu.example.test"),
            QStringLiteral("app.eu.example.test"), QStringLiteral("relay.eu.example.test"),
            QStringLiteral("example.test") }));
    // The fixture's resolver was built before the switch was set here and is expected to stay
    // strict, so a changed config needs a new resolver.
    EXPECT_FALSE(resolver->relay_config_for_vertical(QStringLiteral("EU"), QString()).allow_local_http);
}

TEST_F(ResolverTest, HostileAddressesFallBackToBootstrap)
{
    // A stored row and a reply naming plain http on a public host are refused.
    ASSERT_TRUE(state.save_vertical_endpoint({ QStringLiteral("XX"), QString(),
        QUrl(QStringLiteral("http://evil.example")), QUrl(), QUrl(), QUrl() }));
    // The row exists, but its address is refused when it is read, so saving a bad address does not
    // make it usable.
    EXPECT_FALSE(resolver->endpoint_for_vertical(QStringLiteral("XX")).from_state);
    EXPECT_EQ(resolver->endpoint_for_vertical(QStringLiteral("XX")).api_base_url,
        config.bootstrap_api_base_url);

    resolver->remember_account_routing_from_json(QStringLiteral("mallory"),
        { { "home_vertical", "ZZ" }, { "home_app_host", "javascript://alert(1)" },
            { "global_account_guid", "g-m" } });
    // The refused host creates no endpoint row, yet the account's home below is still saved, with
    // an empty host.
    EXPECT_FALSE(state.vertical_endpoint(QStringLiteral("ZZ")));
    const auto home = state.account_home_for_identifier(QStringLiteral("mallory"));
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->home_app_host.isEmpty());
    const DesktopEndpointSelection selection
        = resolver->endpoint_for_login_identifier(QStringLiteral("mallory"));
    // The vertical comes from the saved account home, which is why from_state is true, while the
    // address itself is the bootstrap app URL.
    EXPECT_EQ(selection.vertical, QStringLiteral("ZZ"));
    EXPECT_EQ(selection.api_base_url, config.bootstrap_app_base_url);
    EXPECT_TRUE(selection.from_state);
}

TEST_F(ResolverTest, HostWithoutSchemeIsAHost)
{
    // URL syntax allows dots in a scheme, so the text before the colon could be taken for one. The
    // host must keep its port and gain https.
    EXPECT_EQ(desktop_app_url_from_host(QStringLiteral(" eu.example.test:8443 ")).toString(),
        QStringLiteral("https://eu.example.test:8443"));
    // An address that already has a scheme keeps it, along with its port and path; plain http is
    // accepted here for the loopback host.
    EXPECT_EQ(desktop_app_url_from_host(QStringLiteral("http://127.0.0.1:9/x")).toString(),
        QStringLiteral("http://127.0.0.1:9/x"));
    EXPECT_TRUE(desktop_app_url_from_host(QStringLiteral(" ")).isEmpty());
}

TEST_F(ResolverTest, RoutingWithoutHomeVerticalWritesNothing)
{
    // Without home_vertical the reply names no home, so its host alone must not create a row for
    // the account.
    resolver->remember_account_routing_from_json(
        QStringLiteral("bob"), { { "home_app_host", "eu.example.test" } });
    EXPECT_FALSE(state.account_home_for_identifier(QStringLiteral("bob")));
    resolver->remember_account_routing_from_json(
        QStringLiteral("bob"), { { "home_vertical", "eu" } });
    EXPECT_TRUE(state.account_home_for_identifier(QStringLiteral("bob")));
    // A home without a host is enough for the account row but not for an endpoint row, which would
    // have no address.
    EXPECT_FALSE(state.vertical_endpoint(QStringLiteral("EU")));
}

TEST_F(ResolverTest, HomeMoveMarksTheSessionStale)
{
    resolver->remember_successful_session(QStringLiteral("carol"), config.bootstrap_app_base_url,
        config.bootstrap_api_base_url, QStringLiteral("vf_sid"), true, 100, 0);
    DesktopActiveSession session = *state.active_session();
    EXPECT_GT(session.last_validated_at, 0);
    // Sets the starting point: the session belongs to account g-c with its home in US, so the
    // reply below describes a move to EU.
    session.home_vertical = QStringLiteral("US");
    session.global_account_guid = QStringLiteral("g-c");
    ASSERT_TRUE(state.save_active_session(session));

    // The home sits in the nested account_routing object while current_dc is at the top level, so
    // both levels have to be read.
    resolver->remember_account_routing_from_json(QStringLiteral("carol"),
        { { "account_routing",
              QJsonObject { { "home_vertical", "eu" }, { "global_account_guid", "g-c" },
                  { "home_app_host", "eu.example.test" } } },
            { "current_dc", "eu" } });
    session = *state.active_session();
    EXPECT_EQ(session.home_vertical, QStringLiteral("EU"));
    EXPECT_EQ(session.current_vertical, QStringLiteral("EU"));
    // The sign-in was made for the old home, so the session is kept but marked stale, and its key
    // changes from vf_sid to vf_sid:EU.
    EXPECT_TRUE(session.auth_stale);
    EXPECT_EQ(session.secure_store_key, QStringLiteral("vf_sid:EU"));
    EXPECT_EQ(session.api_base_url.host(), QStringLiteral("eu.example.test"));
    EXPECT_EQ(resolver->secure_store_key_for_active_session(), QStringLiteral("vf_sid:EU"));

    // Another account's reply leaves the session alone; a repair clears the stale mark.
    resolver->remember_account_routing_from_json(
        QStringLiteral("dave"), { { "home_vertical", "US" }, { "global_account_guid", "g-d" } });
    // The reply carries g-d while the session holds g-c, so the session's home must not follow it
    // to US.
    EXPECT_EQ(state.active_session()->home_vertical, QStringLiteral("EU"));
    EXPECT_TRUE(resolver->remember_active_session_from_routing_json(
        { { "home_vertical", "EU" }, { "global_account_guid", "g-c" } }, QUrl(), QUrl(), QString(),
        std::nullopt, 0, 0));
    EXPECT_FALSE(state.active_session()->auth_stale);
    // No value is passed for remembered (std::nullopt), so the true from the first sign-in has to
    // be kept.
    EXPECT_TRUE(state.active_session()->remembered);
}

TEST_F(ResolverTest, AReadScopeReadsTheSessionOnceAndKeepsNothingAfterIt)
{
    resolver->remember_successful_session(QStringLiteral("erin"), config.bootstrap_app_base_url,
        config.bootstrap_api_base_url, QStringLiteral("vf_sid"), true, 100, 0);
    // A local copy that the lambda below changes and saves as a whole, so each write puts back a
    // complete session even after it was cleared.
    DesktopActiveSession session = *state.active_session();
    // Another connection to the same file, as a worker's.
    SqliteDesktopStateStore other(dir.filePath(QStringLiteral("state.sqlite")));
    QString error;
    ASSERT_TRUE(other.open(&error)) << error.toStdString();
    const auto write_elsewhere = [&](const char *guid) {
        session.global_account_guid = QString::fromLatin1(guid);
        ASSERT_TRUE(other.save_active_session(session));
    };
    // Reads through the resolver, not the store, because the resolver's view is what the scope
    // affects; none stands for no session.
    const auto guid_now = [&] {
        const auto row = resolver->active_session();
        return row ? row->global_account_guid : QStringLiteral("none");
    };

    write_elsewhere("g-1");
    {
        const DesktopEndpointResolver::SessionReadScope scope(resolver.get());
        EXPECT_EQ(guid_now(), QStringLiteral("g-1"));
        // The row in the file is now g-2, but the scope has already read g-1 and must keep giving
        // that answer.
        write_elsewhere("g-2");
        // One session for the whole scope, a nested one included.
        EXPECT_EQ(guid_now(), QStringLiteral("g-1"));
        {
            const DesktopEndpointResolver::SessionReadScope nested(resolver.get());
            EXPECT_EQ(guid_now(), QStringLiteral("g-1"));
        }
        // The end of the nested scope must not end the outer one; if it did, this read would
        // return g-2.
        EXPECT_EQ(guid_now(), QStringLiteral("g-1"));
        // A session changed through the resolver itself is read again.
        resolver->clear_active_session();
        EXPECT_EQ(guid_now(), QStringLiteral("none"));
        write_elsewhere("g-3");
        // The absence of a session is kept as well: g-3 is already in the file, but the scope read
        // none after the clear.
        EXPECT_EQ(guid_now(), QStringLiteral("none"));
    }
    // Nothing outlives the scope.
    EXPECT_EQ(guid_now(), QStringLiteral("g-3"));
    write_elsewhere("g-4");
    // Outside a scope a write by another connection is visible at the next read.
    EXPECT_EQ(guid_now(), QStringLiteral("g-4"));
    {
        const DesktopEndpointResolver::SessionReadScope scope(resolver.get());
        EXPECT_EQ(guid_now(), QStringLiteral("g-4"));
    }
    // A scope on a null resolver is allowed and holds nothing back, so g-5 is seen at once
    // although the object is still alive.
    const DesktopEndpointResolver::SessionReadScope none(nullptr);
    write_elsewhere("g-5");
    EXPECT_EQ(guid_now(), QStringLiteral("g-5"));
}

TEST_F(ResolverTest, WorkspacesAndLegacyKeys)
{
    DesktopWorkspaceContext team;
    team.kind = DesktopWorkspaceContext::Kind::Team;
    // A team without an address of its own uses the bootstrap API; once open_url is set, that
    // address is used instead.
    EXPECT_EQ(resolver->endpoint_for_workspace(team).api_base_url, config.bootstrap_api_base_url);
    team.open_url = QUrl(QStringLiteral("https://team.example.test"));
    EXPECT_EQ(resolver->endpoint_for_workspace(team).api_base_url, team.open_url);
    EXPECT_EQ(
        resolver->secure_store_key_for_vertical(QStringLiteral("  ")), QStringLiteral("vf_sid"));
    EXPECT_EQ(resolver->secure_store_key_for_vertical(QStringLiteral(" eu ")),
        QStringLiteral("vf_sid:EU"));
    // With no active session there is no vertical to append, so the bare key is returned.
    EXPECT_EQ(resolver->secure_store_key_for_active_session(), QStringLiteral("vf_sid"));

    DesktopActiveSession own;
    own.app_base_url = QUrl(QStringLiteral("https://own.example.test"));
    // No session row is saved in this test, so the addresses below can only come from the
    // override. It carries just an app URL, and the API address follows from it.
    resolver->set_active_session_override(own);
    DesktopWorkspaceContext personal;
    EXPECT_EQ(resolver->endpoint_for_workspace(personal).api_base_url, own.app_base_url);
    // An override is reported as from_state, just as a stored session would be.
    EXPECT_TRUE(resolver->active_session_endpoint().from_state);
}

} // namespace
} // namespace vorlen::desktop
