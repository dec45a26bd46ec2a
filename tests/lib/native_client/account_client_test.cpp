/*
 * Runs account clients against a local development service and checks both ends: the result a
 * client returns and the requests the service recorded. The fixture signs one user in before each
 * test and passes the session cookie to the clients through their configuration. Tests change what
 * the service answers either through its account data or by queueing a fault for one path just
 * before the read that should meet it. A request the client refuses by itself leaves no trace in
 * the service's log, which is how local refusals are told from remote ones.
 */
#include "account_test_support.h"
#include "native_client/account_client.h"

#include "support/qt_gtest_printers.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace vorlen::native {
namespace {

using devservice::DevFault;
using devservice::DevServiceHost;

class AccountClientTest : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a running
    // service and a non-empty cookie.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        cookie = testing::sign_in(host, QStringLiteral("ada"), QStringLiteral("correct horse"));
        ASSERT_FALSE(cookie.isEmpty());
    }

    // Each call builds a fresh configuration, so a test can change one field without affecting its
    // other clients. The rotation callback keeps a pointer to the fixture; that holds because the
    // clients are locals of the test body and die before it.
    AccountClientConfig config()
    {
        AccountClientConfig c;
        c.api_base_url = host.base_url();
        c.session_cookie = cookie;
        c.timeout_ms = 5000;
        c.on_session_cookie_rotated = [this](const QString &rotated) { rotations.append(rotated); };
        return c;
    }

    DevServiceHost host;
    QString cookie;
    // Cookie values in the order in which the callback reported them, from every client built with
    // config().
    QStringList rotations;
};

// The accepted save and the refused ones share one client, so the request log at the end shows
// that only the first reached the service.
TEST_F(AccountClientTest, SettingsSaveSendsCompactJsonAndRefusesTexts)
{
    AccountClient client(config());
    const AccountResult saved = client.execute(QStringLiteral("settings.save"),
        { { QStringLiteral("resumable_transfers_enabled"), false } });
    ASSERT_TRUE(saved.ok) << saved.error_message.toStdString();
    const auto posts = host.service().requests_to(QStringLiteral("/api/v1/save-user-account-settings"));
    ASSERT_EQ(posts.size(), 1);
    // The comparison is byte for byte: no spaces, and false stays a JSON boolean instead of
    // becoming text.
    EXPECT_EQ(posts.front().body, QByteArray(R"({"resumable_transfers_enabled":false})"));
    // value(0) gives an empty default when the header is absent, so a missing cookie fails the
    // comparison instead of reading past the list.
    EXPECT_EQ(posts.front().header_values("Cookie").value(0), "vf_sid=" + cookie.toUtf8());

    // One case each for no setting at all, a known setting with the string "true" instead of a
    // boolean, and a key that is not a setting.
    const struct
    {
        QJsonObject parameters;
        const char *message;
    } refused[] = {
        { {}, "Choose a setting to change." },
        { { { QStringLiteral("resumable_transfers_enabled"), QStringLiteral("true") } },
            "The settings change is invalid." },
        { { { QStringLiteral("dark_mode"), true } }, "The settings change is invalid." },
    };
    for (const auto &c : refused) {
        const AccountResult result = client.execute(QStringLiteral("settings.save"), c.parameters);
        EXPECT_FALSE(result.ok);
        // Status 0 together with an empty error code marks a refusal made before any HTTP
        // exchange.
        EXPECT_EQ(result.http_status, 0);
        EXPECT_TRUE(result.error_code.isEmpty());
        EXPECT_EQ(result.error_message, QString::fromLatin1(c.message));
    }
    // Still the one request from the valid save: the three refusals added nothing.
    EXPECT_EQ(host.service().requests_to(QStringLiteral("/api/v1/save-user-account-settings")).size(), 1);
}

TEST_F(AccountClientTest, SettingsSaveRefusals)
{
    AccountClient client(config());
    const AccountResult entitlement = client.execute(QStringLiteral("settings.save"),
        { { QStringLiteral("detailed_transfer_tracking_enabled"), true } });
    EXPECT_EQ(entitlement.error_code, QStringLiteral("transfer_history_entitlement_required"));
    EXPECT_EQ(entitlement.error_message, QStringLiteral("This setting requires Brenmoor or Caldrith."));

    host.service().set_account_moving_region(QStringLiteral("ada"), true);
    const AccountResult moving = client.execute(QStringLiteral("settings.save"),
        { { QStringLiteral("store_file_names_enabled"), true } });
    // The 409 comes from the service, unlike the local refusals in the previous test, which report
    // status 0.
    EXPECT_EQ(moving.http_status, 409);
    EXPECT_EQ(moving.error_message,
        QStringLiteral("Account settings cannot be changed while your account is moving regions."));
}

// The settings operation joins two things, the account switches and whether the plan allows
// transfer history. Each can fail with its own message, and both share one time limit.
TEST_F(AccountClientTest, CompositeSettingsRead)
{
    AccountClient client(config());
    AccountResult result = client.execute(QStringLiteral("settings"), {});
    ASSERT_TRUE(result.ok) << result.error_message.toStdString();
    EXPECT_FALSE(result.data.value(QStringLiteral("transfer_history_available")).toBool());
    EXPECT_TRUE(result.data.value(QStringLiteral("settings")).toObject()
                    .value(QStringLiteral("client_side_encryption_enabled")).toBool());

    // Only the plan changes between the two reads, so the flag turning true is due to the plan
    // alone.
    host.service().set_entitlements(QString(), { { QStringLiteral("plan"), QStringLiteral("Caldrith") } });
    result = client.execute(QStringLiteral("settings"), {});
    EXPECT_TRUE(result.data.value(QStringLiteral("transfer_history_available")).toBool());

    // Three members are proper booleans and one is the string "true". That single wrong type makes
    // the whole read invalid although the status is 200.
    DevFault text_switch;
    text_switch.status = 200;
    text_switch.body = R"({"client_side_encryption_enabled":"true","resumable_transfers_enabled":true,)"
                       R"("detailed_transfer_tracking_enabled":true,"store_file_names_enabled":true})";
    host.service().queue_fault(QStringLiteral("/api/v1/get-user-account-settings"), text_switch);
    EXPECT_EQ(client.execute(QStringLiteral("settings"), {}).error_message,
        QStringLiteral("The server returned invalid account settings. Try again."));

    // The settings fault was used up by the previous read, so the error now comes from the plan
    // half of the operation.
    host.service().set_entitlements(QString(), { { QStringLiteral("plan"), QString() } });
    EXPECT_EQ(client.execute(QStringLiteral("settings"), {}).error_message,
        QStringLiteral("Account eligibility could not be loaded. Try again."));

    // The first read used up the whole time limit.
    std::int64_t now = 0;
    AccountClientConfig slow = config();
    // Two successive readings differ by 5000, which equals the timeout_ms of 5000 from config(),
    // so no time is left after the first step. The test therefore reaches the timeout without
    // waiting. The counter is captured by reference and has to outlive the client.
    slow.clock_ms = [&now] { return now += 5000; }; // each read of the clock: 5 s later
    AccountClient timed(std::move(slow));
    EXPECT_EQ(timed.execute(QStringLiteral("settings"), {}).error_message,
        QStringLiteral("Loading account settings timed out. Try again."));
}

TEST_F(AccountClientTest, FormRoutesSendFormBodies)
{
    AccountClient client(config());
    const AccountResult email = client.execute(QStringLiteral("email"),
        { { QStringLiteral("email"), QStringLiteral("ada+new@example.test") },
            { QStringLiteral("current_password"), QStringLiteral("correct horse") },
            { QStringLiteral("return_to"), QStringLiteral("/elsewhere") } });
    ASSERT_TRUE(email.ok) << email.error_message.toStdString();
    const auto posts = host.service().requests_to(QStringLiteral("/api/v1/update-email"));
    ASSERT_EQ(posts.size(), 1);
    // The caller asked for "/elsewhere", but the client's fixed return path wins. Its slashes
    // travel as %2F.
    EXPECT_TRUE(posts.front().body.contains("return_to=%2Fmobile%2Fauth%2Fcomplete"));
    // A space is written as %20, not as a plus sign.
    EXPECT_TRUE(posts.front().body.contains("current_password=correct%20horse"));
    // The address contains a plus sign, which a form decoder reads as a space when it is sent
    // bare. Getting it back unchanged shows that it was escaped on the way.
    EXPECT_EQ(client.execute(QStringLiteral("profile"), {}).data.value(QStringLiteral("pending_email")),
        QJsonValue(QStringLiteral("ada+new@example.test")));

    const AccountResult wrong = client.execute(QStringLiteral("password"),
        { { QStringLiteral("new_password"), QStringLiteral("another one") },
            { QStringLiteral("current_password"), QStringLiteral("wrong") } });
    EXPECT_EQ(wrong.http_status, 401);
    EXPECT_EQ(wrong.error_code, QStringLiteral("invalid_credentials"));
    EXPECT_EQ(wrong.error_message, QStringLiteral("Your credentials were not accepted."));

    const AccountResult renamed = client.execute(
        QStringLiteral("username"), { { QStringLiteral("username"), QStringLiteral("ada l") } });
    EXPECT_TRUE(renamed.ok);
    EXPECT_EQ(host.service().requests_to(QStringLiteral("/api/v1/update-username")).front().body,
        QByteArray("username=ada%20l"));
}

// Goes around AccountClient, which picks the encoding itself, to send the wrong content type on
// purpose. Because the service answers 415 to a mismatch, the successful calls in the other tests
// also prove that the client used the right encoding.
TEST_F(AccountClientTest, DevserviceRefusesTheOtherEncoding)
{
    SerializedHttpClient http;
    QNetworkRequest request(host.base_url().resolved(QUrl(QStringLiteral("/api/v1/update-username"))));
    // The session is sent along so that a missing sign-in cannot be the cause of the refusal.
    request.setRawHeader("Cookie", "vf_sid=" + cookie.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    EXPECT_EQ(http.post(request, R"({"username":"x"})", 5000, -1).http_status, 415);
    // The reverse case: a route that takes JSON is given a form body.
    QNetworkRequest json_route(
        host.base_url().resolved(QUrl(QStringLiteral("/api/v1/mfa/totp/enroll/start"))));
    json_route.setRawHeader("Cookie", "vf_sid=" + cookie.toUtf8());
    json_route.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    EXPECT_EQ(http.post(json_route, "current_password=x", 5000, -1).http_status, 415);
}

TEST_F(AccountClientTest, JsonRoutesAddTheirFixedMembers)
{
    AccountClient client(config());
    EXPECT_TRUE(client.execute(QStringLiteral("verification.resend"), {}).ok);
    // The caller passed no parameters, so the whole body is what the client adds by itself.
    EXPECT_EQ(host.service().requests_to(QStringLiteral("/api/v1/resend-verification-email")).front().body,
        QByteArray(R"({"return_to":"/mobile/auth/complete"})"));

    const AccountResult status = client.execute(QStringLiteral("deletion.status"), {});
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.data.value(QStringLiteral("action")).toString(), QStringLiteral("close_account"));
    const QJsonObject credential { { QStringLiteral("type"), QStringLiteral("password") },
        { QStringLiteral("value"), QStringLiteral("correct horse") } };
    // The caller passes native_flow as false to show that it cannot override the member the client
    // sets; the recorded body below must hold true.
    const AccountResult requested = client.execute(QStringLiteral("deletion.request"),
        { { QStringLiteral("credential"), credential }, { QStringLiteral("native_flow"), false } });
    ASSERT_TRUE(requested.ok) << requested.error_message.toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(
        host.service().requests_to(QStringLiteral("/api/v1/account-deletion/request")).front().body)
                    .object().value(QStringLiteral("native_flow")).toBool());
    EXPECT_TRUE(client.execute(QStringLiteral("deletion.confirm"), {}).ok);

    const AccountResult sessions = client.execute(QStringLiteral("sessions"), {});
    ASSERT_TRUE(sessions.ok);
    const QJsonArray list = sessions.data.value(QStringLiteral("sessions")).toArray();
    // SetUp signed in exactly once, so the list has one entry and it is the session making this
    // request.
    ASSERT_EQ(list.size(), 1);
    EXPECT_TRUE(list.at(0).toObject().value(QStringLiteral("current")).toBool());

    const AccountResult mfa = client.execute(QStringLiteral("mfa.status"), {});
    // The default of true makes a missing or mistyped member fail here instead of passing as "not
    // enabled".
    EXPECT_FALSE(mfa.data.value(QStringLiteral("totp_enabled")).toBool(true));
    const AccountResult enroll = client.execute(
        QStringLiteral("mfa.enroll"), { { QStringLiteral("current_password"), QStringLiteral("correct horse") } });
    ASSERT_TRUE(enroll.ok);
    EXPECT_TRUE(enroll.data.value(QStringLiteral("otpauth_uri")).toString().startsWith(QStringLiteral("otpauth://")));
    // The set-up key is base32 without padding, as authenticator apps read it, in both places.
    const QString key = enroll.data.value(QStringLiteral("manual_entry_key")).toString();
    // 32 characters of 5 bits each are 160 bits, a 20-byte secret. The pattern has no "=", so
    // padding would fail it.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Z2-7]{32}$")).match(key).hasMatch()) << key.toStdString();
    EXPECT_TRUE(enroll.data.value(QStringLiteral("otpauth_uri")).toString().contains(QStringLiteral("secret=") + key));
}

// Each character carries 5 bits. "f" is 01100110, which splits into 01100 (M) and 110 filled up to
// 11000 (Y), giving "MY"; padding would have extended it to eight characters.
TEST(DevServiceBase32, MatchesTheStandardsVectorsUnpadded)
{
    const std::pair<const char *, const char *> vectors[] = { { "", "" }, { "f", "MY" },
        { "fo", "MZXQ" }, { "foo", "MZXW6" }, { "foob", "MZXW6YQ" }, { "fooba", "MZXW6YTB" },
        { "foobar", "MZXW6YTBOI" } };
    for (const auto &[input, expected] : vectors)
        EXPECT_EQ(vorlen::devservice::DevService::base32(QByteArray(input)), QString::fromLatin1(expected)) << input;
}

TEST_F(AccountClientTest, SignedOutAndUnusableEndpoints)
{
    AccountClientConfig signed_out = config();
    // Without a cookie, operations that need an account end in signed_out, while the policy read
    // still works.
    signed_out.session_cookie.clear();
    AccountClient anonymous(signed_out);
    EXPECT_EQ(anonymous.execute(QStringLiteral("profile"), {}).error_code, QStringLiteral("signed_out"));
    EXPECT_EQ(anonymous.execute(QStringLiteral("profile"), {}).error_message,
        QStringLiteral("Sign in to manage your account."));
    const AccountResult policy = anonymous.execute(QStringLiteral("policy"), {});
    EXPECT_TRUE(policy.ok);
    // The header must be absent altogether, not present with an empty value.
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/native-account-policy"))
                    .front().header_values("Cookie").isEmpty());

    // Plain HTTP to a remote host, a user name inside the URL, a scheme other than HTTP even on
    // loopback, and an empty URL.
    const QUrl refused[] = { QUrl(QStringLiteral("http://example.test")),
        QUrl(QStringLiteral("https://user@example.test")), QUrl(QStringLiteral("ftp://127.0.0.1")),
        QUrl() };
    for (const QUrl &url : refused) {
        AccountClientConfig c = config();
        c.api_base_url = url;
        AccountClient client(c);
        const AccountResult result = client.execute(QStringLiteral("profile"), {});
        // A refused address gives the same code as an unknown operation, so callers cannot tell
        // the two apart by it.
        EXPECT_EQ(result.error_code, QStringLiteral("invalid_account_operation")) << url.toString().toStdString();
        EXPECT_EQ(result.error_message, QStringLiteral("Account operation is unavailable."));
    }
    AccountClient client(config());
    // The address is valid here, so the operation name alone causes the refusal.
    EXPECT_EQ(client.execute(QStringLiteral("teams.list"), {}).error_code,
        QStringLiteral("invalid_account_operation"));
}

TEST_F(AccountClientTest, ServerFailuresAndCookieRotation)
{
    AccountClient client(config());
    // A JSON error code such as rate_limited is passed on, while a body that is not JSON falls
    // back to the general code. The last case answers 200 with "{}" but adds 2097152 bytes (2 MiB)
    // of filler, so a good status is not enough for success.
    const struct
    {
        int status;
        QByteArray body;
        std::int64_t filler;
        const char *code;
        const char *message;
    } cases[] = {
        { 429, R"({"error":"rate_limited"})", 0, "rate_limited", "Please wait before trying again." },
        { 500, "oops", 0, "account_request_failed",
            "The account request could not be completed. Try again." },
        { 200, "{}", 2097152, "account_request_failed",
            "The account request could not be completed. Try again." },
    };
    for (const auto &c : cases) {
        DevFault fault;
        fault.status = c.status;
        fault.body = c.body;
        fault.filler_bytes = c.filler;
        host.service().queue_fault(QStringLiteral("/api/v1/account/profile"), fault);
        const AccountResult result = client.execute(QStringLiteral("profile"), {});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error_code, QString::fromLatin1(c.code));
        EXPECT_EQ(result.error_message, QString::fromLatin1(c.message));
    }

    // Sets only the header. The outcome of the read is ignored below because just the cookie
    // matters.
    DevFault rotate;
    rotate.headers.append(std::pair<QByteArray, QByteArray>("Set-Cookie", "vf_sid=rotated-cookie; Path=/"));
    host.service().queue_fault(QStringLiteral("/api/v1/account/profile"), rotate);
    (void)client.execute(QStringLiteral("profile"), {});
    // The callback gets the bare value, without the cookie's name or its Path attribute. A single
    // entry also shows that the three failures above reported no rotation.
    EXPECT_EQ(rotations, QStringList { QStringLiteral("rotated-cookie") });
    // The client takes over the new cookie itself; the fixture's own copy keeps the old value.
    EXPECT_EQ(client.session_cookie(), QStringLiteral("rotated-cookie"));
}

} // namespace
} // namespace vorlen::native
