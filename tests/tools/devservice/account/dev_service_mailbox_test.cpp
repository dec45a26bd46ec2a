/*
 * Exercises the dev service's try-out mode: the registration page, mailed verification links, the
 * mailbox page and ready-made accounts. Requests go through the eu client, while setup goes
 * straight to host.service(). Once turn_on() has set the callback, the service reports mails as
 * "mail <address> <link>" and browser check pages as "check <url>", and the tests read those lines
 * back from the shared, locked list. Without turn_on() the mode's pages answer 404 and nothing is
 * announced, so a test that needs them calls it first.
 */
#include "support/qt_gtest_printers.h"
#include "tools/devservice/dev_service_test_support.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

namespace vorlen::devservice {
namespace {

using test::DevServiceTest;
using test::Reply;

constexpr auto kForm = "application/x-www-form-urlencoded";

// The lines the service announces arrive on its listeners' threads.
struct Announced
{
    // Returns a copy taken under the lock, so a test can walk the list while a listener thread is
    // still adding to it.
    QStringList lines() const
    {
        QMutexLocker lock(&mutex);
        return list;
    }
    void add(const QString &line)
    {
        QMutexLocker lock(&mutex);
        list.append(line);
    }
    // Mutable so that the const lines() can lock it.
    mutable QMutex mutex;
    QStringList list;
};

class DevServiceTryOutTest : public DevServiceTest
{
protected:
    void turn_on()
    {
        host.service().set_try_out([this](const QString &line) { announced.add(line); });
    }
    // Signs in with a bare form post and returns just the HTTP status. Both arguments go into the
    // form as they are, so a value containing "&", "+" or "%" would have to be percent-encoded by
    // the caller.
    int sign_in_status(const QByteArray &username, const QByteArray &password)
    {
        // The form sends an empty challenge id, so the requirement has to be off. It stays off for
        // the rest of the test.
        host.service().set_require_desktop_login_challenge(false);
        return eu.call("POST", QStringLiteral("/api/v1/desktop-login"),
                     "username=" + username + "&password=" + password
                         + "&remember_me=false&desktop_login_challenge_id=",
                     kForm)
            .status;
    }
    Announced announced;
};

TEST_F(DevServiceTryOutTest, OffUnlessTurnedOn)
{
    EXPECT_EQ(eu.call("GET", QStringLiteral("/auth?mode=register")).status, 404);
    EXPECT_EQ(eu.call("POST", QStringLiteral("/auth/register"), "username=a&email=a%40b&password=12345678", kForm).status, 404);
    EXPECT_EQ(eu.call("GET", QStringLiteral("/__dev/mailbox")).status, 404);
    // The ordinary challenge endpoint still works with the mode off; what is missing is the
    // announcement, which the empty list below confirms.
    EXPECT_EQ(eu.call("POST", QStringLiteral("/api/v1/desktop-login-challenges")).status, 201);
    EXPECT_TRUE(announced.lines().isEmpty());
}

TEST_F(DevServiceTryOutTest, TheRegistrationPageCreatesAnAccountThatSignsInOnceItsMailedLinkIsOpened)
{
    turn_on();
    const Reply page = eu.call("GET", QStringLiteral("/auth?mode=register"));
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.raw.contains("action=\"/auth/register\"")) << page.raw.toStdString();

    const Reply created = eu.call("POST", QStringLiteral("/auth/register"),
        "username=mia&email=mia%40example.test&password=mia-password", kForm);
    ASSERT_EQ(created.status, 200) << created.raw.toStdString();
    EXPECT_TRUE(created.raw.contains("mia@example.test"));
    EXPECT_EQ(sign_in_status("mia", "mia-password"), 403); // not verified yet

    const QStringList lines = announced.lines();
    // Exactly one line means that the registration was mailed once and the refused sign-in added
    // nothing. It also guards the first() below.
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    // Splitting on spaces into exactly three words also checks that the link itself contains no
    // space.
    const QStringList words = lines.first().split(QLatin1Char(' '));
    ASSERT_EQ(words.size(), 3);
    EXPECT_EQ(words.at(0), QStringLiteral("mail"));
    EXPECT_EQ(words.at(1), QStringLiteral("mia@example.test"));
    const QUrl link(words.at(2));
    EXPECT_EQ(link.port(), host.base_url(QStringLiteral("EU")).port());

    // The mailbox shows the same link, escaped as HTML.
    const Reply mailbox = eu.call("GET", QStringLiteral("/__dev/mailbox"));
    ASSERT_EQ(mailbox.status, 200);
    // The link is escaped before the search, because a "&" in it would stand in the page as
    // "&amp;".
    EXPECT_TRUE(mailbox.raw.contains(words.at(2).toHtmlEscaped().toUtf8())) << mailbox.raw.toStdString();

    // The client is given a path, not a whole URL, so the link is cut down to path and query. The
    // encoded form keeps any percent escapes of the token as they were mailed.
    const QString path_and_query = link.path() + QLatin1Char('?') + link.query(QUrl::FullyEncoded);
    EXPECT_EQ(eu.call("GET", path_and_query).status, 200);
    EXPECT_EQ(sign_in_status("mia", "mia-password"), 200);
    EXPECT_EQ(eu.call("GET", path_and_query).status, 404); // used once
}

TEST_F(DevServiceTryOutTest, TheRegistrationPageRefusesWhatTheAppsRegistrationRefuses)
{
    turn_on();
    ASSERT_FALSE(host.service().add_ready_account(QStringLiteral("taken")).isEmpty());
    const struct
    {
        const char *name;
        QByteArray method;
        QByteArray body;
        QByteArray type;
        int status;
    } cases[] = {
        { "short password", "POST", "username=a&email=a%40b.test&password=1234567", kForm, 422 },
        { "no e-mail address", "POST", "username=a&email=ab.test&password=12345678", kForm, 422 },
        { "blank username", "POST", "username=%20&email=a%40b.test&password=12345678", kForm, 422 },
        { "taken username", "POST", "username=taken&email=a%40b.test&password=12345678", kForm, 409 },
        { "taken e-mail address", "POST", "username=b&email=taken%40example.test&password=12345678", kForm, 409 },
        { "JSON body", "POST", R"({"username":"a"})", "application/json", 415 },
        { "GET", "GET", {}, {}, 405 },
    };
    // The short password has 7 characters where the other form cases have 8, so each case is
    // refused for the reason its name gives.
    for (const auto &c : cases)
        EXPECT_EQ(eu.call(c.method, QStringLiteral("/auth/register"), c.body, c.type).status, c.status)
            << c.name;
    // Has to be checked before the next registration, which succeeds.
    EXPECT_TRUE(announced.lines().isEmpty());
    // A hostile name comes back escaped.
    const Reply hostile = eu.call("POST", QStringLiteral("/auth/register"),
        "username=%3Cb%3E&email=%3Cscript%3E%40x.test&password=12345678", kForm);
    // The form decodes to the username <b> and the address <script>@x.test. The registration must
    // succeed, or the two checks below would look at pages that never had the name to show.
    ASSERT_EQ(hostile.status, 200);
    EXPECT_FALSE(hostile.raw.contains("<script>"));
    EXPECT_FALSE(eu.call("GET", QStringLiteral("/__dev/mailbox")).raw.contains("<script>"));
    EXPECT_EQ(eu.call("GET", QStringLiteral("/verify-email?token=nope")).status, 404);
    EXPECT_EQ(eu.call("GET", QStringLiteral("/verify-email")).status, 404);
}

// scripts/run's ready account could not try Vault Sync: its plan did not include it.
TEST_F(DevServiceTryOutTest, AReadyAccountsPlanIncludesVaultSyncUnlessAPlanWasSet)
{
    turn_on();
    // Opens a session directly on the service instead of signing in, so no password is needed. The
    // status is checked with EXPECT because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    const auto plan_of = [this](const QString &name) {
        const QByteArray cookie = host.service().open_session(name).toUtf8();
        const Reply reply = eu.call("GET", QStringLiteral("/api/v1/get-user-entitlements"), {}, {}, cookie);
        EXPECT_EQ(reply.status, 200);
        return reply.body;
    };
    ASSERT_FALSE(host.service().add_ready_account(QStringLiteral("demo")).isEmpty());
    const QJsonObject plan = plan_of(QStringLiteral("demo"));
    EXPECT_EQ(plan.value("vault_sync_enabled"), QJsonValue(true));
    EXPECT_EQ(plan.value("plan").toString(), QStringLiteral("Brenmoor"));
    EXPECT_EQ(plan.value("resume_enabled"), QJsonValue(true)); // the rest of the plan as before

    const QJsonObject chosen { { "plan", "Free" }, { "vault_sync_enabled", false } };
    // The plan is set before demo2 is added, and the result is compared as a whole: adding a ready
    // account must neither switch vault_sync_enabled back on nor add other members.
    host.service().set_entitlements(QString(), chosen);
    ASSERT_FALSE(host.service().add_ready_account(QStringLiteral("demo2")).isEmpty());
    EXPECT_EQ(plan_of(QStringLiteral("demo2")), chosen);
}

TEST_F(DevServiceTryOutTest, ReadyAccountsSignInAndEachSignInCheckPageIsAnnounced)
{
    turn_on();
    const QString password = host.service().add_ready_account(QStringLiteral("demo"));
    // Twelve characters from a to z and 2 to 9, so 0 and 1 do not occur and the password can go
    // into a form without encoding.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z2-9]{12}$")).match(password).hasMatch())
        << password.toStdString();
    EXPECT_NE(host.service().add_ready_account(QStringLiteral("demo2")), password);
    EXPECT_EQ(sign_in_status("demo@example.test", password.toUtf8()), 200);

    const Reply challenge = eu.call("POST", QStringLiteral("/api/v1/desktop-login-challenges"));
    ASSERT_EQ(challenge.status, 201);
    const QStringList lines = announced.lines();
    // Adding two accounts and signing in announced nothing; the one line comes from the challenge.
    ASSERT_EQ(lines.size(), 1);
    const QString expected = host.base_url(QStringLiteral("EU"))
                                 .resolved(QUrl(challenge.body.value("challenge_url").toString()))
                                 .toString();
    EXPECT_EQ(lines.first(), QStringLiteral("check ") + expected);
}

TEST_F(DevServiceTryOutTest, TheAppsOwnRegistrationAndAResendAreMailed)
{
    turn_on();
    // PKCE asks for a verifier of at least 43 characters; this one has 46. Its hash goes out with
    // the challenge request, and the verifier itself only with the registration, which ties the
    // two together.
    const QString verifier = QStringLiteral("verifier-verifier-verifier-verifier-verifier-x");
    const QString challenge = QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const Reply created = eu.post_json(QStringLiteral("/api/v1/native-login-challenges"),
        { { "code_challenge", challenge }, { "code_challenge_method", "S256" },
            { "purpose", "registration" } });
    ASSERT_EQ(created.status, 201);
    const QString id = created.body.value("login_challenge_id").toString();
    // Stands in for the user passing the browser check; the registration below relies on a
    // verified challenge.
    ASSERT_TRUE(host.service().set_challenge_status(id, QStringLiteral("verified")));
    const Reply registered = eu.call("POST", QStringLiteral("/api/v1/native-register"),
        "username=noa&email=noa%40example.test&password=noa-password&remember_me=false"
        "&login_challenge_id=" + QUrl::toPercentEncoding(id) + "&code_verifier=" + verifier.toLatin1(),
        kForm);
    ASSERT_EQ(registered.status, 200) << registered.raw.toStdString();
    QByteArray cookie;
    // Cuts the session value out of the header: "vf_sid=abc; Path=/" is split at the semicolon,
    // and mid(7) drops the seven characters of "vf_sid=", leaving "abc".
    for (const auto &[name, value] : registered.headers)
        if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0)
            cookie = value.split(';').first().mid(7);
    ASSERT_FALSE(cookie.isEmpty());
    EXPECT_EQ(eu.post_json(QStringLiteral("/api/v1/resend-verification-email"),
                    { { "return_to", "/mobile/auth/complete" } }, cookie)
                  .status,
        200);
    // The registration's browser check page comes first, as a sign-in's would, then both mails.
    QStringList lines = announced.lines();
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    // takeFirst() also removes the check line, so that the loop and the comparison below see just
    // the two mails.
    EXPECT_EQ(lines.takeFirst(), QStringLiteral("check ") + created.body.value("verification_url").toString());
    for (const QString &line : lines)
        EXPECT_TRUE(line.startsWith(QStringLiteral("mail noa@example.test http://"))) << line.toStdString();
    // Both lines carry the same address, so a difference means that the resend mailed a new link.
    EXPECT_NE(lines.at(0), lines.at(1));
}

} // namespace
} // namespace vorlen::devservice
