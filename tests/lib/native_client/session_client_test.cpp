#include "devservice/dev_service_host.h"
#include "fake_routing_store.h"
#include "native_client/in_memory_native_secure_store.h"
#include "native_client/serialized_http_client.h"
#include "native_client/session_client.h"

#include "support/qt_gtest_printers.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace vorlen::native {
namespace {

using devservice::DevFault;
using devservice::DevServiceHost;

class RecordingDiagnostics : public NativeDiagnostics
{
public:
    void record(DiagnosticLevel level, const QString &event, const QJsonObject &fields) override
    {
        records.append({ level, event, fields });
    }
    struct Entry
    {
        DiagnosticLevel level;
        QString event;
        QJsonObject fields;
    };
    QList<Entry> records;
};

QString form_field(const QByteArray &body, const QString &name)
{
    for (const QByteArray &item : body.split('&')) {
        const QList<QByteArray> parts = item.split('=');
        if (QString::fromLatin1(parts.at(0)) == name)
            return QString::fromUtf8(QByteArray::fromPercentEncoding(parts.value(1)));
    }
    return {};
}

class NativeSessionClientTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(host.started()); }

    // Stands in for the user's browser opening the verification page.
    int open_in_browser(const QUrl &url)
    {
        SerializedHttpClient browser;
        return browser.get(QNetworkRequest(url), 5000, -1).http_status;
    }

    // A remembered or forgotten registration, run up to its completed sign-in.
    void register_and_verify(SessionClient &client, bool remember_me)
    {
        const LoginChallengeResult challenge =
            client.create_login_challenge(QStringLiteral("r"), true);
        ASSERT_TRUE(challenge.ok);
        ASSERT_EQ(open_in_browser(challenge.challenge_url), 200);
        LoginRequest request = registration(challenge.login_challenge_id);
        request.remember_me = remember_me;
        ASSERT_EQ(client.register_account(request).status,
                  LoginStatus::EmailVerificationRequired);
        ASSERT_TRUE(host.service().set_email_verified(request.username, true));
        ASSERT_TRUE(client.validate_session().login_completed);
    }

    LoginRequest registration(const QString &challenge_id) const
    {
        LoginRequest request;
        request.username = QStringLiteral("new user");
        request.email = QStringLiteral("new+user@example.test");
        request.password = QStringLiteral("p&ss=w rd+1");
        request.login_challenge_id = challenge_id;
        return request;
    }

    DevServiceHost host;
    InMemoryNativeSecureStore store;
    RecordingDiagnostics diagnostics;
};

TEST_F(NativeSessionClientTest, RegistrationReachesEmailVerificationWithPkce)
{
    EndpointResolver resolver(host.base_url(), nullptr);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);

    const LoginChallengeResult challenge
        = client.create_login_challenge(QStringLiteral("new user"), true);
    ASSERT_TRUE(challenge.ok) << challenge.error.toStdString();
    EXPECT_EQ(challenge.status, LoginChallengeStatus::Pending);
    EXPECT_EQ(challenge.challenge_url.path(), QStringLiteral("/native-login-challenge"));

    EXPECT_EQ(client.login_challenge_status(challenge.login_challenge_id).status,
        LoginChallengeStatus::Pending);
    ASSERT_EQ(open_in_browser(challenge.challenge_url), 200);
    const LoginChallengeStatusResult polled
        = client.login_challenge_status(challenge.login_challenge_id);
    EXPECT_TRUE(polled.ok);
    EXPECT_EQ(polled.status, LoginChallengeStatus::Verified);

    const LoginResult registered
        = client.register_account(registration(challenge.login_challenge_id));
    ASSERT_EQ(registered.status, LoginStatus::EmailVerificationRequired)
        << registered.error.toStdString();
    EXPECT_FALSE(client.session_cookie().isEmpty());
    EXPECT_EQ(registered.session_cookie, client.session_cookie());

    // What went over the wire: the proof key matches, the form is RFC 3986 encoded in order.
    const auto created
        = host.service().requests_to(QStringLiteral("/api/v1/native-login-challenges"));
    ASSERT_EQ(created.size(), 1);
    EXPECT_EQ(
        created.front().header_values("Content-Type").value(0), QByteArray("application/json"));
    EXPECT_TRUE(created.front().header_values("Cookie").isEmpty());
    const QJsonObject sent = QJsonDocument::fromJson(created.front().body).object();
    EXPECT_EQ(created.front().body.left(18), QByteArray(R"({"code_challenge":)"));
    EXPECT_EQ(sent.value(QStringLiteral("purpose")).toString(), QStringLiteral("registration"));
    const auto posts = host.service().requests_to(QStringLiteral("/api/v1/native-register"));
    ASSERT_EQ(posts.size(), 1);
    const QByteArray form = posts.front().body;
    EXPECT_TRUE(form.startsWith("username=new%20user&email=new%2Buser%40example.test&password="
                                "p%26ss%3Dw%20rd%2B1&remember_me=false&login_challenge_id="));
    EXPECT_FALSE(form.contains('+'));
    const QString verifier = form_field(form, QStringLiteral("code_verifier"));
    EXPECT_EQ(verifier.size(), 43);
    EXPECT_EQ(QString::fromLatin1(
                  QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                      .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
        sent.value(QStringLiteral("code_challenge")).toString());

    // Unverified e-mail: the temporary session is not valid yet, and not a sign-in failure.
    const SessionValidationResult waiting = client.validate_session();
    EXPECT_FALSE(waiting.ok);
    EXPECT_FALSE(waiting.sign_in_required);
    EXPECT_EQ(waiting.http_status, 403);
    const auto checks = host.service().requests_to(QStringLiteral("/api/v1/native-session"));
    ASSERT_EQ(checks.size(), 1);
    EXPECT_EQ(checks.front().header_values("Cookie"),
        QList<QByteArray> { "vf_sid=" + client.session_cookie().toUtf8() });

    ASSERT_TRUE(host.service().set_email_verified(QStringLiteral("new user"), true));
    const SessionValidationResult done = client.validate_session();
    EXPECT_TRUE(done.ok) << done.error.toStdString();
    EXPECT_TRUE(done.login_completed);
    EXPECT_TRUE(client.session_secure_store_key().startsWith(QStringLiteral("mobile.session.eu.")));
    // Not remembered: nothing of the session is kept in the store.
    EXPECT_FALSE(store.read_text(client.session_secure_store_key(), nullptr).has_value());

    const QString cookie = client.session_cookie();
    QString error;
    EXPECT_TRUE(client.logout(&error)) << error.toStdString();
    EXPECT_FALSE(host.service().session_is_valid(cookie));
    EXPECT_TRUE(client.session_cookie().isEmpty());
    const auto logouts = host.service().requests_to(QStringLiteral("/api/v1/logout"));
    ASSERT_EQ(logouts.size(), 1);
    EXPECT_TRUE(logouts.front().header_values("Accept").isEmpty());

    for (const auto &entry : diagnostics.records) {
        const QString text = QString::fromUtf8(QJsonDocument(entry.fields).toJson());
        EXPECT_FALSE(text.contains(challenge.login_challenge_id));
    }
}

TEST_F(NativeSessionClientTest, SecondChallengeReplacesTheVerifier)
{
    EndpointResolver resolver(host.base_url(), nullptr);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);
    const LoginChallengeResult first = client.create_login_challenge(QStringLiteral("u"), true);
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(open_in_browser(first.challenge_url), 200);
    ASSERT_TRUE(client.create_login_challenge(QStringLiteral("u"), true).ok);

    const LoginResult refused = client.register_account(registration(first.login_challenge_id));
    EXPECT_EQ(refused.status, LoginStatus::InvalidRequest);
    EXPECT_EQ(refused.http_status, 400);
    EXPECT_EQ(refused.error, QStringLiteral("The login challenge proof did not match."));
    EXPECT_TRUE(client.session_cookie().isEmpty());
}

TEST_F(NativeSessionClientTest, UnverifiedChallengeNeedsHumanVerification)
{
    EndpointResolver resolver(host.base_url(), nullptr);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);
    const LoginChallengeResult challenge = client.create_login_challenge(QStringLiteral("u"), true);
    ASSERT_TRUE(challenge.ok);
    const LoginResult refused = client.register_account(registration(challenge.login_challenge_id));
    EXPECT_EQ(refused.status, LoginStatus::HumanVerificationRequired);

    ASSERT_TRUE(host.service().set_challenge_status(
        challenge.login_challenge_id, QStringLiteral("expired")));
    EXPECT_EQ(client.login_challenge_status(challenge.login_challenge_id).status,
        LoginChallengeStatus::Expired);
}

TEST_F(NativeSessionClientTest, RegistrationChallengeUrlMustBeTheServicePage)
{
    const QUrl base = host.base_url();
    const QString origin = base.toString(QUrl::StripTrailingSlash);
    const QString other_port
        = QStringLiteral("http://127.0.0.1:%1").arg(base.port() == 1 ? 2 : base.port() - 1);
    const struct
    {
        const char *name;
        QString url;
        bool registration_ok;
    } cases[] = {
        { "the service page", origin + "/native-login-challenge?login_challenge_id=c1", true },
        { "relative page", "/native-login-challenge?login_challenge_id=c1", true },
        { "other port", other_port + "/native-login-challenge?login_challenge_id=c1", false },
        { "user info",
            "http://u@127.0.0.1:" + QString::number(base.port())
                + "/native-login-challenge?login_challenge_id=c1",
            false },
        { "fragment", origin + "/native-login-challenge?login_challenge_id=c1#x", false },
        { "extra query item", origin + "/native-login-challenge?login_challenge_id=c1&a=b", false },
        { "two ids", origin + "/native-login-challenge?login_challenge_id=c1&login_challenge_id=c1",
            false },
        { "trailing slash", origin + "/native-login-challenge/?login_challenge_id=c1", false },
        { "other id", origin + "/native-login-challenge?login_challenge_id=c2", false },
    };
    EndpointResolver resolver(base, nullptr);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);
    for (const auto &c : cases) {
        for (const bool registration : { true, false }) {
            DevFault fault;
            fault.status = 201;
            fault.headers = { { "Content-Type", "application/json" } };
            // The fallback keys are accepted too.
            fault.body = QJsonDocument(QJsonObject { { "challenge_id", "c1" },
                                           { "challenge_url", c.url }, { "status", " PENDING " } })
                             .toJson(QJsonDocument::Compact);
            host.service().queue_fault(QStringLiteral("/api/v1/native-login-challenges"), fault);
            const LoginChallengeResult result
                = client.create_login_challenge(QStringLiteral("u"), registration);
            const bool expected = registration ? c.registration_ok : true;
            EXPECT_EQ(result.ok, expected) << c.name << " registration=" << registration;
            EXPECT_EQ(result.status, LoginChallengeStatus::Pending) << c.name;
            if (!expected) {
                EXPECT_EQ(result.error, QStringLiteral("Challenge failed")) << c.name;
            }
        }
    }
}

TEST_F(NativeSessionClientTest, ChallengePollFailures)
{
    EndpointResolver resolver(host.base_url(), nullptr);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);
    client.set_request_timeout_for_testing(200);

    const LoginChallengeStatusResult missing = client.login_challenge_status(QStringLiteral("  "));
    EXPECT_EQ(missing.status, LoginChallengeStatus::Failed);
    EXPECT_EQ(missing.error, QStringLiteral("Missing challenge id"));

    const QString id = QStringLiteral("a b/c");
    const QString path = QStringLiteral("/api/v1/native-login-challenges/a%20b%2Fc/status");
    DevFault fault;
    fault.status = 502;
    fault.body = "<html>bad gateway</html>";
    host.service().queue_fault(path, fault);
    const LoginChallengeStatusResult server = client.login_challenge_status(id);
    EXPECT_EQ(server.status, LoginChallengeStatus::ServerError);
    EXPECT_EQ(server.error, QStringLiteral("Server error"));

    DevFault stall;
    stall.stall = true;
    host.service().queue_fault(path, stall);
    const LoginChallengeStatusResult stalled = client.login_challenge_status(id);
    EXPECT_EQ(stalled.status, LoginChallengeStatus::NetworkError);
    EXPECT_EQ(stalled.error, QStringLiteral("Network request timed out"));
    EXPECT_FALSE(stalled.ok);
    ASSERT_EQ(diagnostics.records.size(), 2);
    EXPECT_EQ(diagnostics.records.back().level, DiagnosticLevel::Warning);
    EXPECT_EQ(diagnostics.records.back().fields.value("endpoint").toString(),
        host.base_url().toString(QUrl::StripTrailingSlash)
            + "/api/v1/native-login-challenges/redacted/status");
}

TEST_F(NativeSessionClientTest, RememberedSessionRotatesIntoTheStore)
{
    FakeRoutingStore routes;
    EndpointResolver resolver(host.base_url(), &routes);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);
    ASSERT_NO_FATAL_FAILURE(register_and_verify(client, true));
    const QString key = client.session_secure_store_key();
    EXPECT_EQ(store.read_text(key, nullptr), client.session_cookie());

    DevFault rotate;
    rotate.rotate_cookie = true;
    host.service().queue_fault(QStringLiteral("/api/v1/native-session"), rotate);
    const QString before = client.session_cookie();
    ASSERT_TRUE(client.validate_session().ok);
    EXPECT_NE(client.session_cookie(), before);
    EXPECT_EQ(store.read_text(key, nullptr), client.session_cookie());
    EXPECT_FALSE(host.service().session_is_valid(before));

    QString error;
    EXPECT_TRUE(client.logout(&error));
    EXPECT_FALSE(store.read_text(key, nullptr).has_value());
}

TEST_F(NativeSessionClientTest, RememberedSignInWithoutRoutingStoreLeavesNoCookie)
{
    EndpointResolver resolver(host.base_url(), nullptr);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);
    ASSERT_NO_FATAL_FAILURE(register_and_verify(client, true));
    EXPECT_FALSE(store.read_text(client.session_secure_store_key(), nullptr).has_value());
    QString error;
    EXPECT_FALSE(client.persist_session(&error));
    EXPECT_EQ(error, QStringLiteral("Routing store is unavailable"));
}

TEST_F(NativeSessionClientTest, RefusedBaseUrlGetsNoPasswordOrCookie)
{
    EndpointResolver resolver(QUrl(QStringLiteral("http://service.example.test")), nullptr);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);
    const LoginResult result = client.register_account(registration(QStringLiteral("c")));
    EXPECT_EQ(result.status, LoginStatus::NetworkError);
    EXPECT_EQ(result.error, QStringLiteral("The service address is not allowed."));
    ASSERT_EQ(diagnostics.records.size(), 1);
    EXPECT_EQ(diagnostics.records.front().fields.value("status").toInt(), 0);
}

TEST(SessionClientParsing, SafeErrorAndMetadata)
{
    const QString long_message(600, QLatin1Char('m'));
    EXPECT_EQ(safe_error_from_body({ { "message", long_message } }, QString()).size(), 500);
    EXPECT_EQ(safe_error_from_body({ { "message", 5 }, { "detail", "" }, { "error", " e " } }, "f"),
        QStringLiteral(" e "));
    EXPECT_EQ(safe_error_from_body({}, QStringLiteral("f")), QStringLiteral("f"));
    const SessionMetadata metadata
        = session_metadata_from_body({ { "web_session", QJsonObject { { "rotated_at", 7 } } } });
    EXPECT_TRUE(metadata.present);
    EXPECT_EQ(metadata.rotated_at, 7);
    EXPECT_FALSE(session_metadata_from_body({ { "web_session", "x" } }).present);
    const QString key = generation_specific_session_key(QString());
    EXPECT_TRUE(key.startsWith(QStringLiteral("mobile.session.bootstrap.")));
    EXPECT_EQ(key.size(), QStringLiteral("mobile.session.bootstrap.").size() + 36);
    EXPECT_NE(key, generation_specific_session_key(QString()));
}

} // namespace
} // namespace vorlen::native
