/*
 * Runs SessionClient against a development service and checks sign-up, the reading of sign-in
 * replies, session validation and rotation, routing, cookie storage and logout. The full path is:
 * create_login_challenge leaves a verifier in the client, the browser visit verifies the
 * challenge, register_account sends the verifier, and validate_session completes the sign-in once
 * the e-mail is confirmed. For replies that the service would not give by itself, a test queues a
 * fault on the path first. Besides return values, the tests read the service's request log, the
 * secure store and the recorded diagnostics. Two tests at the end call the parsing functions
 * directly.
 */
#include "devservice/core/dev_service_host.h"
#include "fake_routing_store.h"
#include "native_client/in_memory_native_secure_store.h"
#include "native_client/json_int64.h"
#include "native_client/serialized_http_client.h"
#include "native_client/session_client.h"

#include "support/qt_gtest_printers.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace vorlen::native {
namespace {

using devservice::DevFault;
using devservice::DevServiceHost;

// Keeps the records in order of arrival, so a test can count them and look for text that must not
// be logged.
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

// Returns the first field of that name with its percent escapes decoded. A missing field and an
// empty one both give an empty string. A plus sign is not turned into a space, and a raw equals
// sign inside a value would cut it short, so this suits only strictly encoded forms.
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
        // A separate client keeps the visit apart from the session under test, as a real browser
        // would be.
        SerializedHttpClient browser;
        return browser.get(QNetworkRequest(url), 5000, -1).http_status;
    }

    // A remembered or forgotten registration, run up to its completed sign-in.
    void register_and_verify(SessionClient &client, bool remember_me)
    {
        // The function returns void because the ASSERT macros need that. A failure leaves only
        // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
        const LoginChallengeResult challenge =
            client.create_login_challenge(QStringLiteral("r"), true);
        ASSERT_TRUE(challenge.ok);
        // Has to come before register_account, which otherwise answers that human verification is
        // required.
        ASSERT_EQ(open_in_browser(challenge.challenge_url), 200);
        LoginRequest request = registration(challenge.login_challenge_id);
        request.remember_me = remember_me;
        ASSERT_EQ(client.register_account(request).status,
                  LoginStatus::EmailVerificationRequired);
        ASSERT_TRUE(host.service().set_email_verified(request.username, true));
        // Registration alone ends in EmailVerificationRequired. It is this validation, made after
        // the address is confirmed, that completes the sign-in.
        ASSERT_TRUE(client.validate_session().login_completed);
    }

    // The values contain a space, a plus, an ampersand and an equals sign, so that wrong form
    // encoding shows in the request body. A raw ampersand, for one, would end the password after
    // its first letter.
    LoginRequest registration(const QString &challenge_id) const
    {
        LoginRequest request;
        request.username = QStringLiteral("new user");
        request.email = QStringLiteral("new+user@example.test");
        request.password = QStringLiteral("p&ss=w rd+1");
        request.login_challenge_id = challenge_id;
        return request;
    }

    // The fixture's members outlive the clients, which are locals of the tests and hold pointers
    // to the store and the diagnostics.
    DevServiceHost host;
    InMemoryNativeSecureStore store;
    RecordingDiagnostics diagnostics;
};

TEST_F(NativeSessionClientTest, RegistrationReachesEmailVerificationWithPkce)
{
    // Without a routing store the resolver has just the base address to go by.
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
    // The same poll said Pending before the visit. Opening the page is what changes the answer,
    // with no further call by the client.
    const LoginChallengeStatusResult polled
        = client.login_challenge_status(challenge.login_challenge_id);
    EXPECT_TRUE(polled.ok);
    EXPECT_EQ(polled.status, LoginChallengeStatus::Verified);

    const LoginResult registered
        = client.register_account(registration(challenge.login_challenge_id));
    ASSERT_EQ(registered.status, LoginStatus::EmailVerificationRequired)
        << registered.error.toStdString();
    // The client already holds a session cookie although the e-mail is still unconfirmed; the
    // validation below needs it.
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
    // The 18 bytes are the opening brace, the quoted key and the colon, so the body has to be
    // compact JSON with this key first.
    EXPECT_EQ(created.front().body.left(18), QByteArray(R"({"code_challenge":)"));
    EXPECT_EQ(sent.value(QStringLiteral("purpose")).toString(), QStringLiteral("registration"));
    const auto posts = host.service().requests_to(QStringLiteral("/api/v1/native-register"));
    ASSERT_EQ(posts.size(), 1);
    const QByteArray form = posts.front().body;
    // In the password, the ampersand becomes %26, the equals sign %3D, the space %20 and the plus
    // %2B, so p&ss=w rd+1 travels as p%26ss%3Dw%20rd%2B1.
    EXPECT_TRUE(form.startsWith("username=new%20user&email=new%2Buser%40example.test&password="
                                "p%26ss%3Dw%20rd%2B1&remember_me=false&login_challenge_id="));
    // A bare plus would be read as a space by common form decoders.
    EXPECT_FALSE(form.contains('+'));
    const QString verifier = form_field(form, QStringLiteral("code_verifier"));
    // PKCE asks for at least 43 characters.
    EXPECT_EQ(verifier.size(), 43);
    // The challenge is the SHA-256 hash of the verifier's text, in base64url without padding. The
    // standard alphabet or trailing equals signs would give a different string and fail the
    // comparison.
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
    // Comparing the whole list shows that exactly one Cookie header went out, holding the session
    // pair and nothing else.
    EXPECT_EQ(checks.front().header_values("Cookie"),
        QList<QByteArray> { "vf_sid=" + client.session_cookie().toUtf8() });

    ASSERT_TRUE(host.service().set_email_verified(QStringLiteral("new user"), true));
    const SessionValidationResult done = client.validate_session();
    EXPECT_TRUE(done.ok) << done.error.toStdString();
    EXPECT_TRUE(done.login_completed);
    // The key carries the vertical eu. The prefix test at the end shows bootstrap in that place
    // for an empty argument.
    EXPECT_TRUE(client.session_secure_store_key().startsWith(QStringLiteral("mobile.session.eu.")));
    // Not remembered: nothing of the session is kept in the store.
    EXPECT_FALSE(store.read_text(client.session_secure_store_key(), nullptr).has_value());

    // Copied now because logout clears the client's own value, and the service is asked about this
    // session afterwards.
    const QString cookie = client.session_cookie();
    QString error;
    EXPECT_TRUE(client.logout(&error)) << error.toStdString();
    // Logout has to end the session at the service too; clearing only the client would leave the
    // cookie usable.
    EXPECT_FALSE(host.service().session_is_valid(cookie));
    EXPECT_TRUE(client.session_cookie().isEmpty());
    const auto logouts = host.service().requests_to(QStringLiteral("/api/v1/logout"));
    ASSERT_EQ(logouts.size(), 1);
    EXPECT_TRUE(logouts.front().header_values("Accept").isEmpty());

    // The challenge id belongs to a sign-in in progress and must not reach the log in any field.
    // Serializing the whole object also covers nested values.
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
    // The client holds one verifier at a time, so this call overwrites the one that belongs to the
    // first challenge. That challenge was verified in the browser, which leaves the proof as the
    // reason for the refusal below.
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
    // The verifier matches here, but nobody opened the page. The answer differs from the
    // InvalidRequest of a wrong proof, so a caller can send the user to the browser.
    const LoginResult refused = client.register_account(registration(challenge.login_challenge_id));
    EXPECT_EQ(refused.status, LoginStatus::HumanVerificationRequired);

    // Setting the state in the service avoids waiting for a real expiry.
    ASSERT_TRUE(host.service().set_challenge_status(
        challenge.login_challenge_id, QStringLiteral("expired")));
    EXPECT_EQ(client.login_challenge_status(challenge.login_challenge_id).status,
        LoginChallengeStatus::Expired);
}

TEST_F(NativeSessionClientTest, RegistrationChallengeUrlMustBeTheServicePage)
{
    const QUrl base = host.base_url();
    const QString origin = base.toString(QUrl::StripTrailingSlash);
    // Gives a port that surely differs: one lower, or 2 when the service uses port 1, because 0 is
    // no usable port. With 8080, for example, the result is 8079.
    const QString other_port
        = QStringLiteral("http://127.0.0.1:%1").arg(base.port() == 1 ? 2 : base.port() - 1);
    // Each refused row departs from the service page in one respect: origin, user information,
    // fragment, query, path or id. In the last row the address names c2 while the reply names c1.
    // A relative address passes because it is resolved against the service.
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
            // Queued in each round, so that the request that follows meets the reply built for its
            // own row.
            host.service().queue_fault(QStringLiteral("/api/v1/native-login-challenges"), fault);
            const LoginChallengeResult result
                = client.create_login_challenge(QStringLiteral("u"), registration);
            // The page rule applies to registration challenges. With the flag false, each of these
            // addresses is accepted.
            const bool expected = registration ? c.registration_ok : true;
            EXPECT_EQ(result.ok, expected) << c.name << " registration=" << registration;
            // The status is read even when the address is refused, so ok and status have to be
            // checked separately. It is trimmed and compared without regard to case.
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
    // Shortens the wait for the stalled reply further down.
    client.set_request_timeout_for_testing(200);

    // An id of spaces is refused before a request is sent. That is why two diagnostics, not three,
    // are expected at the end.
    const LoginChallengeStatusResult missing = client.login_challenge_status(QStringLiteral("  "));
    EXPECT_EQ(missing.status, LoginChallengeStatus::Failed);
    EXPECT_EQ(missing.error, QStringLiteral("Missing challenge id"));

    // Without escaping, the slash would split the id into two path segments. The request would
    // then miss the faults queued for the encoded path.
    const QString id = QStringLiteral("a b/c");
    const QString path = QStringLiteral("/api/v1/native-login-challenges/a%20b%2Fc/status");
    DevFault fault;
    fault.status = 502;
    // The HTML page must not reach the user, so the error is a fixed text.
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
    // One record for each of the two requests made. The second names its endpoint with the word
    // redacted in place of the id, so the address can be logged without disclosing it.
    ASSERT_EQ(diagnostics.records.size(), 2);
    EXPECT_EQ(diagnostics.records.back().level, DiagnosticLevel::Warning);
    EXPECT_EQ(diagnostics.records.back().fields.value("endpoint").toString(),
        host.base_url().toString(QUrl::StripTrailingSlash)
            + "/api/v1/native-login-challenges/redacted/status");
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

const QString kRegisterPath = QStringLiteral("/api/v1/native-register");

DevFault reply_fault(
    int status, const QByteArray &body = {}, const devservice::HeaderPairs &headers = {})
{
    DevFault fault;
    fault.status = status;
    fault.body = body;
    fault.headers = headers;
    return fault;
}

DevFault stalled_fault()
{
    DevFault fault;
    fault.stall = true;
    return fault;
}

TEST_F(NativeSessionClientTest, SignInReplyLadder)
{
    // Together with the session cookie this holds what a successful reply needs. The 2xx rows
    // after the first take away the cookie, the account id, the session information or the object
    // itself, and each ends in the same invalid error.
    const QByteArray complete = compact({ { "global_account_guid", "g-1" },
        { "home_vertical", "eu" },
        { "web_session",
            QJsonObject { { "persistent", false }, { "expires_at", qint64(4102444800) } } } });
    const QByteArray session_cookie = "vf_sid=s-1; Path=/; HttpOnly";
    const QString invalid = QStringLiteral("The sign-in response was invalid");
    // Error texts come from the error, detail or message member and are not trimmed: the challenge
    // code is recognised despite its outer spaces, yet returned with them. An empty body gives an
    // empty error. Redirects are not followed, so a 302 comes back as Unknown with its own status.
    const struct
    {
        const char *name;
        DevFault fault;
        LoginStatus status;
        QString error;
    } cases[] = {
        { "complete 2xx", reply_fault(200, complete, { { "Set-Cookie", session_cookie } }),
            LoginStatus::Success, {} },
        { "2xx without vf_sid",
            reply_fault(200, complete, { { "Set-Cookie", "vf_other=s-1; Path=/" } }),
            LoginStatus::InvalidRequest, invalid },
        { "2xx without account id",
            reply_fault(200, compact({ { "web_session", QJsonObject { { "persistent", true } } } }),
                { { "Set-Cookie", session_cookie } }),
            LoginStatus::InvalidRequest, invalid },
        { "2xx without session information",
            reply_fault(201, compact({ { "global_account_guid", "g-1" } }),
                { { "Set-Cookie", session_cookie } }),
            LoginStatus::InvalidRequest, invalid },
        { "2xx not an object",
            reply_fault(200, "[]", { { "Set-Cookie", session_cookie } }),
            LoginStatus::InvalidRequest, invalid },
        { "401", reply_fault(401, compact({ { "error", "invalid_credentials" } })),
            LoginStatus::Unauthorized, QStringLiteral("invalid_credentials") },
        { "challenge required",
            reply_fault(403, compact({ { "error", " native_login_challenge_required " } })),
            LoginStatus::HumanVerificationRequired,
            QStringLiteral(" native_login_challenge_required ") },
        { "other 4xx", reply_fault(429), LoginStatus::InvalidRequest, {} },
        { "5xx", reply_fault(503, compact({ { "detail", "down" } })),
            LoginStatus::ServerError, QStringLiteral("down") },
        { "302", reply_fault(302, {}, { { "Location", "http://127.0.0.1:1/elsewhere" } }),
            LoginStatus::Unknown, {} },
        { "302 with a message",
            reply_fault(302, compact({ { "message", "moved" } }), { { "Location", "/login" } }),
            LoginStatus::Unknown, QStringLiteral("moved") },
        { "stalled", stalled_fault(), LoginStatus::NetworkError,
            QStringLiteral("Network request timed out") },
    };
    for (const auto &c : cases) {
        // A new client for each row, so the cookie from the successful row cannot affect the
        // cookie check of the others.
        EndpointResolver resolver(host.base_url(), nullptr);
        SessionClient client(&resolver, &store, nullptr, &diagnostics);
        client.set_request_timeout_for_testing(300);
        host.service().queue_fault(kRegisterPath, c.fault);
        const LoginResult result = client.register_account(registration(QStringLiteral("c")));
        // Compared as text, so a mismatch prints the status by name.
        EXPECT_EQ(login_status_to_string(result.status), login_status_to_string(c.status))
            << c.name;
        // A stalled request never receives a status, and zero stands for that.
        EXPECT_EQ(result.http_status, c.fault.stall ? 0 : c.fault.status) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        // Only a valid sign-in hands its cookie to the client.
        EXPECT_EQ(client.session_cookie().isEmpty(), c.status != LoginStatus::Success) << c.name;
    }
}

TEST_F(NativeSessionClientTest, UnreachableServiceIsANetworkError)
{
    // Listening and closing again yields a port that was free a moment ago. A connection to it is
    // normally refused at once, which is a different failure from a timeout.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    EndpointResolver resolver(base, nullptr);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);
    const LoginResult result = client.register_account(registration(QStringLiteral("c")));
    EXPECT_EQ(result.status, LoginStatus::NetworkError);
    EXPECT_EQ(result.http_status, 0);
    // The transport's own words.
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_NE(result.error, QStringLiteral("Network request timed out"));
    ASSERT_EQ(diagnostics.records.size(), 1);
    EXPECT_EQ(diagnostics.records.front().level, DiagnosticLevel::Warning);
    // The record keeps the transport's error number, since the HTTP status of zero says nothing
    // about the cause.
    EXPECT_NE(diagnostics.records.front().fields.value("network_error").toInt(), 0);
}

TEST_F(NativeSessionClientTest, MfaRequiredWinsOverA401AndKeepsTheSignIn)
{
    EndpointResolver resolver(host.base_url(), nullptr);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);
    const LoginChallengeResult challenge = client.create_login_challenge(QStringLiteral("u"), true);
    ASSERT_TRUE(challenge.ok);
    // The same request is sent three times. The verifier is not part of it; the client adds it
    // from its own state, which is what the comparison at the end reveals.
    const LoginRequest request = registration(challenge.login_challenge_id);

    // This reply carries both a second-factor demand and an ordinary 401 error, so the result
    // shows which one is looked at first.
    host.service().queue_fault(kRegisterPath,
        reply_fault(401,
            compact({ { "mfa_required", true }, { "challenge_id", "m-1" },
                { "methods", QJsonArray { "totp", "", 7, "recovery_code" } },
                { "error", "unauthorized" } })));
    const LoginResult mfa = client.register_account(request);
    EXPECT_EQ(mfa.status, LoginStatus::MfaRequired);
    EXPECT_EQ(mfa.http_status, 401);
    EXPECT_EQ(mfa.challenge_id, QStringLiteral("m-1"));
    // The empty string and the number 7 are dropped, and the rest keep their order.
    EXPECT_EQ(
        mfa.methods, QStringList({ QStringLiteral("totp"), QStringLiteral("recovery_code") }));

    host.service().queue_fault(
        kRegisterPath, reply_fault(401, compact({ { "error", "invalid_credentials" } })));
    // The refusal ends the sign-in, and the client drops its verifier. The third call exists only
    // to show what is still sent after that.
    EXPECT_EQ(client.register_account(request).status, LoginStatus::Unauthorized);
    (void)client.register_account(request);

    // The proof key survives the second-factor reply and is gone after the refusal.
    const auto posts = host.service().requests_to(kRegisterPath);
    ASSERT_EQ(posts.size(), 3);
    const QString verifier = form_field(posts.at(0).body, QStringLiteral("code_verifier"));
    EXPECT_EQ(verifier.size(), 43);
    EXPECT_EQ(form_field(posts.at(1).body, QStringLiteral("code_verifier")), verifier);
    // An empty result from form_field means that the field is missing or has no value.
    EXPECT_TRUE(form_field(posts.at(2).body, QStringLiteral("code_verifier")).isEmpty());
}

TEST_F(NativeSessionClientTest, WrongVerticalRemembersTheAccountHome)
{
    FakeRoutingStore routes;
    EndpointResolver resolver(host.base_url(), &routes);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);
    const QString who = QStringLiteral("Kim@Example.test");
    // Rules out a route known beforehand, so the routed answer further down can only come from the
    // reply.
    ASSERT_FALSE(resolver.endpoint_for_login_identifier(who).routed);

    // A 403 with this error names the account's home. Its home_vertical is in capitals, while the
    // route learned from it reads us.
    host.service().queue_fault(kRegisterPath,
        reply_fault(403,
            compact({ { "error", "wrong_vertical" },
                { "redirect_url", "https://us.example.test/login" },
                { "global_account_guid", "g-7" }, { "home_vertical", "US" },
                { "home_app_host", "us.example.test" },
                { "home_vertical_display_name", "United States" } })));
    LoginRequest request = registration(QStringLiteral("c"));
    request.username = who;
    const LoginResult result = client.register_account(request);
    EXPECT_EQ(result.status, LoginStatus::WrongVertical);
    EXPECT_EQ(result.http_status, 403);
    EXPECT_EQ(result.redirect_url, QStringLiteral("https://us.example.test/login"));

    // The next sign-in of the same identifier goes to the account's home.
    const EndpointSelection next
        = resolver.endpoint_for_login_identifier(QStringLiteral(" kim@example.TEST "));
    EXPECT_TRUE(next.routed);
    EXPECT_EQ(next.vertical, QStringLiteral("us"));
    EXPECT_EQ(next.api_base_url.host(), QStringLiteral("us.example.test"));
}

TEST_F(NativeSessionClientTest, RememberedSessionRotatesIntoTheStore)
{
    FakeRoutingStore routes;
    EndpointResolver resolver(host.base_url(), &routes);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);
    ASSERT_NO_FATAL_FAILURE(register_and_verify(client, true));
    // Read once and used to the end: a rotated cookie replaces the old one under the same key, and
    // logout removes that entry.
    const QString key = client.session_secure_store_key();
    EXPECT_EQ(store.read_text(key, nullptr), client.session_cookie());

    // Makes the service replace the cookie during the next validation.
    DevFault rotate;
    rotate.rotate_cookie = true;
    host.service().queue_fault(QStringLiteral("/api/v1/native-session"), rotate);
    const QString before = client.session_cookie();
    ASSERT_TRUE(client.validate_session().ok);
    EXPECT_NE(client.session_cookie(), before);
    // The new cookie must be stored as soon as it arrives. The old one no longer works, so a store
    // left behind would hold a dead session at the next start.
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
    // The sign-in itself completes even though it cannot be remembered.
    ASSERT_NO_FATAL_FAILURE(register_and_verify(client, true));
    // Remembering takes both stores. Without a saved route the cookie could not be matched to its
    // service later, so it must not be left behind alone.
    EXPECT_FALSE(store.read_text(client.session_secure_store_key(), nullptr).has_value());
    QString error;
    EXPECT_FALSE(client.persist_session(&error));
    EXPECT_EQ(error, QStringLiteral("Routing store is unavailable"));
}

TEST_F(NativeSessionClientTest, RefusedBaseUrlGetsNoPasswordOrCookie)
{
    // Plain http works for the loopback address in the other tests, but not for a named host. The
    // client has to notice this before it sends the form.
    EndpointResolver resolver(QUrl(QStringLiteral("http://service.example.test")), nullptr);
    SessionClient client(&resolver, &store, nullptr, &diagnostics);
    const LoginResult result = client.register_account(registration(QStringLiteral("c")));
    EXPECT_EQ(result.status, LoginStatus::NetworkError);
    EXPECT_EQ(result.error, QStringLiteral("The service address is not allowed."));
    // The refusal is recorded like a failed request, with status zero because there was no reply.
    ASSERT_EQ(diagnostics.records.size(), 1);
    EXPECT_EQ(diagnostics.records.front().fields.value("status").toInt(), 0);
}

// Numbers a cast to 64 bits cannot hold read as invalid (0 in the session metadata), never
// as whatever the cast happens to give.
TEST(SessionClientParsing, OutOfRangeNumbersAreInvalid)
{
    // Wraps the number in an array, since it is not a document root by itself, and takes it out
    // again.
    const auto parsed = [](const char *json) {
        return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
    };
    // JSON text cannot spell NaN, but a value built in the process can hold one.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The range is lopsided: -2^63 fits and 2^63 does not. Doubles just below 2^63 are 1024 apart,
    // so 9223372036854774784 is the nearest one that fits. Text is not converted, even when it
    // spells a number.
    const struct
    {
        const char *name;
        QJsonValue value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        { "1e300", parsed("1e300"), std::nullopt },
        { "-1e300", parsed("-1e300"), std::nullopt },
        { "NaN", QJsonValue(nan), std::nullopt },
        { "2^63", parsed("9223372036854775808"), std::nullopt },
        { "-2^63", parsed("-9223372036854775808"), std::numeric_limits<std::int64_t>::min() },
        { "largest double below 2^63", parsed("9223372036854774784"), 9223372036854774784LL },
        { "fraction cut towards zero", parsed("-7.9"), -7 },
        { "text", QJsonValue(QStringLiteral("12")), std::nullopt },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_int64(c.value), c.expected) << c.name;
        const SessionMetadata metadata = session_metadata_from_body(
            { { "web_session", QJsonObject { { "expires_at", c.value }, { "rotated_at", c.value } } } });
        // The web_session object alone decides whether metadata is present; a bad number inside it
        // does not.
        EXPECT_TRUE(metadata.present) << c.name;
        // Zero also stands for a missing time, so metadata alone cannot tell an absent value from
        // an invalid one.
        EXPECT_EQ(metadata.expires_at, c.expected.value_or(0)) << c.name;
        EXPECT_EQ(metadata.rotated_at, c.expected.value_or(0)) << c.name;
    }
}

TEST(SessionClientParsing, SafeErrorAndMetadata)
{
    const QString long_message(600, QLatin1Char('m'));
    // 600 characters are cut to 500, which bounds what a service can put on the screen.
    EXPECT_EQ(safe_error_from_body({ { "message", long_message } }, QString()).size(), 500);
    // The message is a number and the detail is empty, so both are passed over. The text that is
    // used keeps its outer spaces.
    EXPECT_EQ(safe_error_from_body({ { "message", 5 }, { "detail", "" }, { "error", " e " } }, "f"),
        QStringLiteral(" e "));
    EXPECT_EQ(safe_error_from_body({}, QStringLiteral("f")), QStringLiteral("f"));
    const SessionMetadata metadata
        = session_metadata_from_body({ { "web_session", QJsonObject { { "rotated_at", 7 } } } });
    EXPECT_TRUE(metadata.present);
    EXPECT_EQ(metadata.rotated_at, 7);
    // A web_session that is not an object counts as absent.
    EXPECT_FALSE(session_metadata_from_body({ { "web_session", "x" } }).present);
    const QString key = generation_specific_session_key(QString());
    EXPECT_TRUE(key.startsWith(QStringLiteral("mobile.session.bootstrap.")));
    EXPECT_EQ(key.size(), QStringLiteral("mobile.session.bootstrap.").size() + 36);
    // Two calls with the same argument give different keys. A key cannot be worked out again
    // later, so whoever needs the entry has to keep the key.
    EXPECT_NE(key, generation_specific_session_key(QString()));
}

} // namespace
} // namespace vorlen::native
