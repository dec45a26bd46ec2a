/*
 * Drives DesktopSessionClient over HTTP against a devservice with a US and an EU region, using an
 * account whose home is EU. The first test walks the whole road: browser challenge, being sent to
 * the home region, password, second factor, cookie custody, rotation, restore and logout. Its
 * stages depend on their order, because later ones read what earlier ones left in the state store
 * and the secure store. Most of the other tests queue a DevFault on a path, make a call and
 * compare the status and error text the client derives from that reply. The last one needs no
 * service and checks the JSON form of a session.
 */
#include "lib/desktop_client/session/desktop_session_test_support.h"

#include "support/in_memory_secure_store.h"
#include "support/qt_gtest_printers.h"

#include <QDateTime>
#include <QJsonDocument>

#include <limits>

namespace vorlen::desktop {
namespace {

using devservice::DevAccount;
using devservice::DevFault;
using devservice::DevService;

// Shared by the account and by the test's own call to totp_code, so both sides derive the same
// code.
const QByteArray kTotpSecret = QByteArray::fromHex("3132333435363738393031323334353637383930");

class DesktopSessionClientTest : public testing::DesktopSessionFixture
{
protected:
    // The base SetUp has to run first: it checks that the host started, opens the state database
    // and builds the resolver that the tests hand to their clients.
    void SetUp() override
    {
        DesktopSessionFixture::SetUp();
        DevAccount account;
        account.username = QStringLiteral("alice");
        account.email = QStringLiteral("alice@example.test");
        // The spaces, the ampersand and the equals sign are there for the form body check in
        // SignInEndToEnd: left unescaped, they would split or alter the password field.
        account.password = QStringLiteral("correct horse & battery=staple");
        account.home_vertical = QStringLiteral("EU");
        account.totp_secret = kTotpSecret;
        account.recovery_codes = { QStringLiteral("rc-1111") };
        guid = host.service().add_account(account);
        password = account.password;
    }

    // A verified browser challenge at whatever region the client routes the identifier to.
    QString verified_challenge(DesktopSessionClient &client)
    {
        // The checks in this helper are EXPECT and not ASSERT because gtest's fatal assertions
        // return from the function without a value, which does not compile in one that returns a
        // QString.
        const DesktopLoginChallengeResult challenge
            = client.create_login_challenge(QStringLiteral("alice"));
        EXPECT_TRUE(challenge.ok) << challenge.error.toStdString();
        EXPECT_EQ(challenge.status, DesktopLoginChallengeStatus::Pending);
        // Polled once before the page is opened and once after, so the move from Pending to
        // Verified is tied to the browser visit and not to the creation of the challenge.
        EXPECT_EQ(client.desktop_login_challenge_status(challenge.challenge_id).status,
            DesktopLoginChallengeStatus::Pending);
        EXPECT_EQ(open_in_browser(challenge.challenge_url), 200);
        const DesktopLoginChallengeStatusResult polled
            = client.desktop_login_challenge_status(challenge.challenge_id);
        EXPECT_TRUE(polled.ok);
        EXPECT_EQ(polled.status, DesktopLoginChallengeStatus::Verified);
        return challenge.challenge_id;
    }

    // The third value is the remember flag, posted as remember_me=true. Tests that queue a canned
    // sign-in reply pass a null challenge id, since that reply does not depend on one.
    LoginRequest login_request(const QString &challenge_id) const
    {
        return { QStringLiteral("alice"), password, true, challenge_id };
    }

    QString guid;
    QString password;
    // Clients are given a raw pointer to this store. As a fixture member it outlives those made
    // inside a test body, and it lets one client find what another has saved.
    test::InMemorySecureStore secrets;
};

TEST_F(DesktopSessionClientTest, SignInEndToEnd)
{
    // Built on the resolver, so the region can change between calls as the state store learns
    // more. With no secure store, this client has nowhere but itself to keep the cookie.
    DesktopSessionClient client(resolver.get(), nullptr, nullptr);

    // The bootstrap region is not the account's home: it says where to go.
    const QString first = verified_challenge(client);
    // A correct password does not help here: the US region answers WrongVertical, and the client
    // records the EU endpoint and the account's home in the state store. The next challenge is
    // routed by those two records.
    const LoginResult wrong = client.login(login_request(first));
    ASSERT_EQ(wrong.status, LoginStatus::WrongVertical);
    // Ports are compared because each region of the devservice listens on its own, so the port
    // alone tells which region an address belongs to.
    EXPECT_EQ(QUrl(wrong.redirect_url).port(), host.base_url(QStringLiteral("EU")).port());
    const auto endpoint = state.vertical_endpoint(QStringLiteral("EU"));
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->api_base_url.port(), host.base_url(QStringLiteral("EU")).port());
    const auto home = state.account_home_for_identifier(QStringLiteral("alice"));
    ASSERT_TRUE(home);
    EXPECT_EQ(home->home_vertical, QStringLiteral("EU"));
    EXPECT_EQ(home->global_account_guid, guid);

    // Now routed home: a new challenge there, then password and second factor.
    const QString challenge_id = verified_challenge(client);
    // Shows that the address now comes from the state store and no longer from the bootstrap
    // configuration, which still names US.
    EXPECT_TRUE(client.endpoint_selection().from_state);
    EXPECT_EQ(client.api_base_url().port(), host.base_url(QStringLiteral("EU")).port());
    // The refused attempt posted to the same path in the US region. Dropping it from the log makes
    // the count of one below stand for this sign-in alone.
    host.service().clear_requests();
    const LoginResult mfa = client.login(login_request(challenge_id));
    ASSERT_EQ(mfa.status, LoginStatus::MfaRequired) << mfa.error.toStdString();
    EXPECT_EQ(
        mfa.methods, (QStringList { QStringLiteral("totp"), QStringLiteral("recovery_code") }));
    // The password alone yields no session: the cookie stays empty until the second factor has
    // been accepted.
    EXPECT_TRUE(client.session_cookie().isEmpty());
    const auto posted = host.service().requests_to(QStringLiteral("/api/v1/desktop-login"));
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted.front().region, QStringLiteral("EU"));
    // The body is compared byte for byte, so field order counts as well as escaping. A space must
    // become %20 and not a plus sign, the ampersand %26 and the equals sign %3D.
    EXPECT_EQ(posted.front().body,
        "username=alice&password=correct%20horse%20%26%20battery%3Dstaple&remember_me=true"
        "&desktop_login_challenge_id="
            + challenge_id.toUtf8().toPercentEncoding());
    EXPECT_TRUE(posted.front().header_values("Cookie").isEmpty());

    // Computed from the current clock just before use, because a time-based code is good for a
    // short while only.
    const QString code = DevService::totp_code(kTotpSecret, QDateTime::currentSecsSinceEpoch());
    const LoginResult success = client.complete_totp_login(mfa.challenge_id, code);
    ASSERT_EQ(success.status, LoginStatus::Success) << success.error.toStdString();
    ASSERT_FALSE(success.session_cookie.isEmpty());
    EXPECT_EQ(client.session_cookie(), success.session_cookie);
    const auto totp = host.service().requests_to(QStringLiteral("/api/v1/mfa/totp/verify-login"));
    ASSERT_EQ(totp.size(), 1);
    EXPECT_EQ(totp.front().body,
        R"({"challenge_id":")" + mfa.challenge_id.toUtf8() + R"(","code":")" + code.toUtf8()
            + R"("})");
    // The session is recorded although this client has no secure store. The record holds the name
    // of the key, vf_sid plus the home region, under which another client can look up the cookie.
    const auto session = state.active_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->secure_store_key, QStringLiteral("vf_sid:EU"));
    EXPECT_EQ(session->global_account_guid, guid);
    EXPECT_TRUE(session->remembered);

    // The agent's long-lived client takes the cookie into custody under the region's key.
    DesktopSessionClient agent(resolver.get(), &secrets, nullptr);
    QString error;
    ASSERT_TRUE(agent.adopt_rotated_session_cookie(success.session_cookie, &error, true));
    EXPECT_EQ(secrets.value(QStringLiteral("vf_sid:EU")), success.session_cookie);

    // Makes the next reply from this path hand out a new cookie. The request itself must still
    // carry the old one, which the header check below confirms.
    DevFault rotate;
    rotate.rotate_cookie = true;
    host.service().queue_fault(QStringLiteral("/api/v1/me"), rotate);
    const SessionValidationResult valid = agent.validate_session();
    ASSERT_TRUE(valid.ok) << valid.error.toStdString();
    EXPECT_TRUE(valid.web_session.present);
    const auto me = host.service().requests_to(QStringLiteral("/api/v1/me"));
    ASSERT_EQ(me.size(), 1);
    EXPECT_EQ(me.front().header_values("Cookie"),
        QList<QByteArray> { "vf_sid=" + success.session_cookie.toUtf8() });
    // Rotation has to reach both places. If the store kept the earlier value, a client restored
    // later would start from a cookie that has been replaced.
    const QString rotated = agent.session_cookie();
    EXPECT_NE(rotated, success.session_cookie);
    EXPECT_EQ(secrets.value(QStringLiteral("vf_sid:EU")), rotated);

    // A third client that shares nothing with the agent but the resolver and the store, so the
    // cookie it ends up with can only have been read back from there.
    DesktopSessionClient restored(resolver.get(), &secrets, nullptr);
    ASSERT_TRUE(restored.restore_session(&error));
    EXPECT_EQ(restored.session_cookie(), rotated);

    // A logout the server did not confirm changes nothing locally: cookie, stored secret and
    // active session all stay, so the call can be repeated.
    DevFault broken;
    broken.status = 500;
    host.service().queue_fault(QStringLiteral("/api/v1/logout"), broken);
    EXPECT_FALSE(agent.logout(&error));
    EXPECT_EQ(error, QStringLiteral("Logout failed with HTTP status 500"));
    EXPECT_EQ(agent.session_cookie(), rotated);
    EXPECT_EQ(secrets.value(QStringLiteral("vf_sid:EU")), rotated);
    EXPECT_TRUE(state.active_session());

    // The queued fault was used up by the first attempt, so this one reaches the real handler.
    // Success clears the client, the store and the state record, and ends the session on the
    // service too.
    EXPECT_TRUE(agent.logout(&error)) << error.toStdString();
    EXPECT_TRUE(agent.session_cookie().isEmpty());
    EXPECT_FALSE(secrets.value(QStringLiteral("vf_sid:EU")));
    EXPECT_FALSE(state.active_session());
    EXPECT_FALSE(host.service().session_is_valid(rotated));
}

// The client is given the EU address directly instead of the resolver, so the first sign-in
// already lands in the account's home region and no WrongVertical step is needed.
TEST_F(DesktopSessionClientTest, RecoveryCodeWorksOnce)
{
    DesktopSessionClient client(host.base_url(QStringLiteral("EU")), nullptr, nullptr);
    const LoginResult mfa = client.login(login_request(verified_challenge(client)));
    ASSERT_EQ(mfa.status, LoginStatus::MfaRequired);
    const LoginResult wrong = client.complete_recovery_code_login(mfa.challenge_id, "rc-0000");
    EXPECT_EQ(wrong.status, LoginStatus::Unauthorized);
    EXPECT_EQ(wrong.error, QStringLiteral("invalid_code"));
    // Uses the same challenge id as the refused attempt: a wrong code does not use up the
    // challenge.
    const LoginResult ok = client.complete_recovery_code_login(mfa.challenge_id, "rc-1111");
    EXPECT_EQ(ok.status, LoginStatus::Success);
}

// Maps raw sign-in replies to a LoginStatus and an error text. A known marker in the JSON body
// decides before the status code does: desktop_login_challenge_required is recognised even under
// 418. An error text from the server is kept, as in "bad password", while an empty object under
// 401 falls back to "Sign in required". A 200 that sets no cookie is no success and ends as
// Unknown.
TEST_F(DesktopSessionClientTest, SignInReplyLadder)
{
    DesktopSessionClient client(host.base_url(QStringLiteral("EU")), nullptr, nullptr);
    const QString path = QStringLiteral("/api/v1/desktop-login");
    const struct
    {
        const char *name;
        int status;
        devservice::HeaderPairs headers;
        QByteArray body;
        LoginStatus expected;
        QString error;
    } cases[] = {
        { "401 keeps the server text", 401, {}, R"({"error":"bad password"})",
            LoginStatus::Unauthorized, QStringLiteral("bad password") },
        { "401 without text is classified", 401, {}, "{}", LoginStatus::Unauthorized,
            QStringLiteral("Sign in required") },
        { "edge challenge", 403, { { "cf-mitigated", "challenge" } }, "<html></html>",
            LoginStatus::InvalidRequest,
            QStringLiteral("Cloudflare blocked the app request before VorlenFile could process it. "
                           "Try again. If this continues, contact VorlenFile Support.") },
        { "429", 429, {}, "", LoginStatus::InvalidRequest,
            QStringLiteral("Request was rate limited. Wait a moment and try again.") },
        { "503", 503, {}, "<html>down</html>", LoginStatus::ServerError,
            QStringLiteral("Sign in failed.") },
        { "2xx without cookie", 200, {}, R"({"global_account_guid":"g"})", LoginStatus::Unknown,
            QStringLiteral("Sign in failed.") },
        { "human verification at any status", 418, {},
            R"({"error":"desktop_login_challenge_required"})",
            LoginStatus::HumanVerificationRequired,
            QStringLiteral("desktop_login_challenge_required") },
        { "wrong region with a refused redirect", 403, {},
            R"({"error":"wrong_vertical","redirect_url":"http://evil.example/login"})",
            LoginStatus::WrongVertical, QStringLiteral("wrong_vertical") },
        { "e-mail not verified", 403, {}, R"({"email_verification_required":true})",
            LoginStatus::EmailVerificationRequired, QString() },
        { "not json", 302, {}, "Found", LoginStatus::Unknown, QStringLiteral("Found") },
    };
    for (const auto &c : cases) {
        DevFault fault;
        fault.status = c.status;
        fault.headers = c.headers;
        fault.body = c.body;
        // A queued fault answers one request, so every pass of the loop queues its own before
        // calling login.
        host.service().queue_fault(path, fault);
        const LoginResult result = client.login(login_request(QString()));
        EXPECT_EQ(result.status, c.expected) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        // Matters most for the wrong region row: the status stays WrongVertical, but the plain
        // http address on a foreign host is dropped and not passed on to the caller.
        EXPECT_TRUE(result.redirect_url.isEmpty()) << c.name;
    }
}

TEST_F(DesktopSessionClientTest, FailureReplySettingTheCookieStillReplacesIt)
{
    DesktopSessionClient client(host.base_url(QStringLiteral("EU")), nullptr, nullptr);
    // The value is trimmed on adoption, so the blanks around "old" never become part of the
    // session cookie.
    ASSERT_TRUE(client.adopt_rotated_session_cookie(QStringLiteral(" old "), nullptr, false));
    EXPECT_EQ(client.session_cookie(), QStringLiteral("old"));
    DevFault fault;
    fault.status = 401;
    // The cookie is taken from the header whatever the status says. Only the value up to the
    // semicolon counts, so the result is "fresh" without the path attribute.
    fault.headers = { { "Set-Cookie", "vf_sid=fresh; Path=/" } };
    host.service().queue_fault(QStringLiteral("/api/v1/desktop-login"), fault);
    EXPECT_EQ(client.login(login_request(QString())).status, LoginStatus::Unauthorized);
    EXPECT_EQ(client.session_cookie(), QStringLiteral("fresh"));
}

TEST_F(DesktopSessionClientTest, ChallengeExpiryBeyondSixtyFourBitsReadsAsNone)
{
    DesktopSessionClient client(host.base_url(QStringLiteral("EU")), nullptr, nullptr);
    const QString path = QStringLiteral("/api/v1/desktop-login-challenges/c1/status");
    // The edge lies at two to the power of 63. 9223372036854775808 is one more than the largest
    // 64-bit value and reads as 0, while its negative is exactly the smallest one and is kept. The
    // largest value itself has no exact double and rounds up to that same power, so a range check
    // made in doubles must exclude the upper bound. A fraction is cut off: 1700000000.5 gives
    // 1700000000.
    const struct
    {
        const char *expires_at;
        std::int64_t expected;
    } cases[] = {
        { "1e300", 0 },
        { "-1e300", 0 },
        { "9223372036854775808", 0 },
        { "-9223372036854775808", std::numeric_limits<std::int64_t>::min() },
        { "1700000000.5", 1700000000 },
    };
    for (const auto &c : cases) {
        DevFault fault;
        fault.status = 200;
        // The number is spliced in as text so that the client's own JSON parsing meets it
        // unchanged.
        fault.body = QByteArray(R"({"status":"pending","expires_at":)") + c.expires_at + "}";
        host.service().queue_fault(path, fault);
        const DesktopLoginChallengeStatusResult result
            = client.desktop_login_challenge_status(QStringLiteral("c1"));
        // An unusable expiry must not spoil the rest of the reply: the status is still read as
        // Pending.
        EXPECT_EQ(result.status, DesktopLoginChallengeStatus::Pending) << c.expires_at;
        EXPECT_EQ(result.expires_at, c.expected) << c.expires_at;
    }
}

TEST_F(DesktopSessionClientTest, ChallengePollFailures)
{
    DesktopSessionClient client(host.base_url(QStringLiteral("EU")), nullptr, nullptr);
    // Keeps the stalled row short: that request ends when these 200 milliseconds run out and is
    // reported as a NetworkError.
    client.set_request_timeout_for_testing(200);
    // The blank and the slash must be escaped to %20 and %2F, keeping the id within one path
    // segment. Otherwise the requests would miss the path on which the faults are queued.
    const QString id = QStringLiteral("a b/c");
    const QString path = QStringLiteral("/api/v1/desktop-login-challenges/a%20b%2Fc/status");
    // Status words are matched with their case, so "Pending" is Unknown, and a true verified flag
    // wins over the word "consumed". A 429 counts as a NetworkError, whereas a 502 is a
    // ServerError.
    const struct
    {
        const char *name;
        DevFault fault;
        DesktopLoginChallengeStatus expected;
        QString error;
    } cases[] = {
        { "rate limited", { 429, {}, "", 0, 0, false, false },
            DesktopLoginChallengeStatus::NetworkError,
            QStringLiteral("Request was rate limited. Wait a moment and try again.") },
        { "bad gateway", { 502, {}, "<html>x</html>", 0, 0, false, false },
            DesktopLoginChallengeStatus::ServerError,
            QStringLiteral("Could not check browser verification.") },
        { "unknown word", { 200, {}, R"({"status":"Pending"})", 0, 0, false, false },
            DesktopLoginChallengeStatus::Unknown, QString() },
        { "verified overrides",
            { 200, {}, R"({"status":"consumed","verified":true})", 0, 0, false, false },
            DesktopLoginChallengeStatus::Verified, QString() },
        { "stalled", { 0, {}, "", 0, 0, true, false }, DesktopLoginChallengeStatus::NetworkError,
            QStringLiteral("Operation canceled") },
    };
    for (const auto &c : cases) {
        host.service().queue_fault(path, c.fault);
        const DesktopLoginChallengeStatusResult result = client.desktop_login_challenge_status(id);
        EXPECT_EQ(result.status, c.expected) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
    }
    // Five rows, five requests: none of these failures makes the client poll again by itself.
    EXPECT_EQ(host.service().requests_to(path).size(), 5);
    const auto missing = client.desktop_login_challenge_status(QStringLiteral(" "));
    EXPECT_EQ(missing.status, DesktopLoginChallengeStatus::Failed);
    EXPECT_EQ(missing.error, QStringLiteral("Missing challenge id"));
}

TEST_F(DesktopSessionClientTest, ValidationFailuresAndCookieCustody)
{
    DesktopSessionClient client(host.base_url(QStringLiteral("EU")), &secrets, nullptr);
    EXPECT_EQ(client.validate_session().error, QStringLiteral("No session cookie"));
    QString error;
    EXPECT_FALSE(client.adopt_rotated_session_cookie(QStringLiteral("  "), &error, true));
    EXPECT_EQ(error, QStringLiteral("No session cookie"));
    ASSERT_TRUE(client.adopt_rotated_session_cookie(QStringLiteral("stale"), &error, true));
    // Adopting a value already held succeeds without touching the store again, which is why the
    // write count stays at 1.
    ASSERT_TRUE(client.adopt_rotated_session_cookie(QStringLiteral("stale"), &error, true));
    EXPECT_EQ(secrets.calls(test::InMemorySecureStore::Operation::write), 1);
    // A client built on a fixed address stores under the bare name, without the region suffix seen
    // in vf_sid:EU.
    EXPECT_EQ(secrets.value(QStringLiteral("vf_sid")), QStringLiteral("stale"));

    // The service never issued "stale", so its refusal shows up as authentication_required, which
    // sets a lost session apart from other failures.
    const SessionValidationResult expired = client.validate_session();
    EXPECT_FALSE(expired.ok);
    EXPECT_TRUE(expired.authentication_required);
    EXPECT_EQ(expired.error, QStringLiteral("Sign in required"));

    DevFault challenge;
    challenge.status = 403;
    // No cf-mitigated header is set here, so the challenge has to be recognised from the page
    // itself.
    challenge.body = "<html><title>Just a moment...</title></html>";
    host.service().queue_fault(QStringLiteral("/api/v1/me"), challenge);
    EXPECT_TRUE(client.validate_session().cloudflare_challenge);

    DesktopSessionClient no_store(host.base_url(QStringLiteral("EU")), nullptr, nullptr);
    EXPECT_FALSE(no_store.restore_session(&error));
    EXPECT_EQ(error, QStringLiteral("No secure store configured"));
}

TEST(DesktopActiveSessionSafeJson, NeverCarriesTheKey)
{
    DesktopActiveSession session;
    session.home_vertical = QStringLiteral("EU");
    session.secure_store_key = QStringLiteral("vf_sid:EU");
    session.app_base_url = QUrl(QStringLiteral("https://eu.example.test/a b"));
    const QJsonObject json = desktop_active_session_to_safe_json(session);
    // Pins the number of fields, even though most of this session is left unset, so adding one to
    // the JSON makes this test fail and calls for a look at what is exposed.
    EXPECT_EQ(json.keys().size(), 10);
    // Searches the whole serialized text for the key's value, so it would be found under any field
    // name.
    EXPECT_FALSE(QJsonDocument(json).toJson().contains("vf_sid:EU"));
    EXPECT_EQ(
        json.value("app_base_url").toString(), QStringLiteral("https://eu.example.test/a%20b"));
}

} // namespace
} // namespace vorlen::desktop
