/*
 * Checks the sign-in rules of the dev service over HTTP: which native challenge requests it
 * accepts, how long and in which region a desktop challenge is valid, and how a second factor
 * leads to a session that logout ends. The eu and us clients talk to two regions of one host,
 * which shows that a challenge from one is unknown to the other. The later tests are sequences in
 * which each answer supplies the id or cookie for the next request, so their steps cannot be
 * reordered freely.
 */
#include "support/qt_gtest_printers.h"
#include "tools/devservice/dev_service_test_support.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace vorlen::devservice {
namespace {

using test::DevServiceTest;
using test::Reply;

// Derives the PKCE S256 challenge from a verifier: SHA-256, then URL-safe base64 without padding,
// which turns the 32 digest bytes into 43 characters.
QString s256(const QString &verifier)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

TEST_F(DevServiceTest, NativeChallengeRequestsAreChecked)
{
    // The one-letter verifier does no harm here, because only its hash is sent and no case goes on
    // to redeem the challenge.
    const QString challenge = s256(QStringLiteral("v"));
    const struct
    {
        const char *name;
        QJsonObject body;
        int status;
    } cases[] = {
        { "well formed",
            { { "code_challenge", challenge }, { "code_challenge_method", "S256" },
                { "purpose", "registration" } },
            201 },
        { "short challenge",
            { { "code_challenge", "abc" }, { "code_challenge_method", "S256" },
                { "purpose", "login" } },
            400 },
        { "plain method",
            { { "code_challenge", challenge }, { "code_challenge_method", "plain" },
                { "purpose", "login" } },
            400 },
        { "unknown purpose",
            { { "code_challenge", challenge }, { "code_challenge_method", "S256" },
                { "purpose", "admin" } },
            400 },
        { "extra member",
            { { "code_challenge", challenge }, { "code_challenge_method", "S256" },
                { "purpose", "login" }, { "x", 1 } },
            400 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(eu.post_json(QStringLiteral("/api/v1/native-login-challenges"), c.body).status,
            c.status)
            << c.name;
    // The body "{}" lacks the members the endpoint needs, yet the answer is 415 and not 400: the
    // content type decides first.
    EXPECT_EQ(eu.call("POST", QStringLiteral("/api/v1/native-login-challenges"), "{}", "text/plain")
                  .status,
        415);
}

TEST_F(DevServiceTest, ChallengesExpireAndBelongToTheirRegion)
{
    std::int64_t now = 1'000'000;
    // The lambda holds now by reference, so adding to the variable moves the service's time
    // without any waiting.
    host.service().set_clock([&now] { return now; });
    const Reply created = eu.call("POST", QStringLiteral("/api/v1/desktop-login-challenges"));
    ASSERT_EQ(created.status, 201);
    const QString id = created.body.value("desktop_login_challenge_id").toString();
    const QString status_path
        = QStringLiteral("/api/v1/desktop-login-challenges/%1/status").arg(id);
    EXPECT_EQ(us.call("GET", status_path).status, 404);
    EXPECT_EQ(
        eu.call("GET", status_path).body.value("status").toString(), QStringLiteral("pending"));
    // From 1,000,000 to 1,000,601 seconds, by which time the challenge must have run out.
    now += 601;
    EXPECT_EQ(
        eu.call("GET", status_path).body.value("status").toString(), QStringLiteral("expired"));
    // An expired challenge can still be asked for its status, but its page is gone. An id that
    // never existed gets 404 for the status too.
    EXPECT_EQ(eu.call("GET", created.body.value("challenge_url").toString()).status, 404);
    EXPECT_EQ(
        eu.call("GET", QStringLiteral("/api/v1/desktop-login-challenges/nope/status")).status, 404);
}

TEST_F(DevServiceTest, SecondFactorAndSessionsAreEnforced)
{
    const QByteArray secret("12345678901234567890");
    DevAccount account;
    account.username = QStringLiteral("zoe");
    account.email = QStringLiteral("zoe@example.test");
    account.password = QStringLiteral("zoe-password");
    // With a secret set, the right password alone gives no session: the answer is mfa_required and
    // a challenge id.
    account.totp_secret = secret;
    host.service().add_account(account);
    host.service().set_require_desktop_login_challenge(false);
    const QByteArray form = "username=zoe&password=zoe-password&remember_me=false"
                            "&desktop_login_challenge_id=";
    const Reply mfa = eu.call(
        "POST", QStringLiteral("/api/v1/desktop-login"), form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(mfa.body.value("mfa_required").toBool());
    // The code is computed for the current system time; this test sets no clock on the service.
    const QString code = DevService::totp_code(secret, QDateTime::currentSecsSinceEpoch());
    const QString challenge = mfa.body.value("challenge_id").toString();
    const QString path = QStringLiteral("/api/v1/mfa/totp/verify-login");
    // The wrong region and the wrong code are tried before the right one, which shows that neither
    // failure uses up the challenge.
    EXPECT_EQ(us.post_json(path, { { "challenge_id", challenge }, { "code", code } }).status, 401);
    // The next number always differs from the right code. The modulo turns 999999 into 0, and the
    // padding restores six digits, so "000041" gives "000042" and 0 gives "000000".
    const QString wrong
        = QStringLiteral("%1").arg((code.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
    EXPECT_EQ(eu.post_json(path, { { "challenge_id", challenge }, { "code", wrong } }).status, 401);
    const Reply ok = eu.post_json(path, { { "challenge_id", challenge }, { "code", code } });
    ASSERT_EQ(ok.status, 200);
    // The same challenge and code a second time: a success uses them up.
    EXPECT_EQ(eu.post_json(path, { { "challenge_id", challenge }, { "code", code } }).status, 401);

    QByteArray cookie;
    for (const auto &[name, value] : ok.headers) {
        if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0)
            cookie = value.split(';').front().mid(7);
    }
    ASSERT_FALSE(cookie.isEmpty());
    EXPECT_EQ(eu.call("GET", QStringLiteral("/api/v1/me"), {}, {}, cookie).status, 200);
    EXPECT_EQ(eu.call("GET", QStringLiteral("/api/v1/me"), {}, {}, "forged").status, 401);
    // Logout without a cookie is refused and leaves the session alone, as the 204 on the next line
    // shows.
    EXPECT_EQ(eu.call("POST", QStringLiteral("/api/v1/logout")).status, 401);
    EXPECT_EQ(eu.call("POST", QStringLiteral("/api/v1/logout"), {}, {}, cookie).status, 204);
    // The cookie value is unchanged, so the 401 shows that the service itself ended the session.
    EXPECT_EQ(eu.call("GET", QStringLiteral("/api/v1/me"), {}, {}, cookie).status, 401);
}

} // namespace
} // namespace vorlen::devservice
