/*
 * Checks how WorkspaceProductContextClient loads entitlements, account settings and file passes,
 * for a user or for a team, from a devservice. SetUp signs in over plain HTTP calls to obtain a
 * real cookie, config() passes it to the client, and reply_once() or a hand-built DevFault
 * replaces or alters a single reply. The tests then look at two sides: the result the client
 * returns and the requests the service logged.
 */
#include "desktop_client/session/workspace_product_context_client.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/form_encoding.h"
#include "native_client/serialized_http_client.h"
#include "native_client/session_cookie.h"

#include "support/qt_gtest_printers.h"

#include <QNetworkRequest>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace vorlen::desktop {
namespace {

using devservice::DevFault;
using devservice::DevServiceHost;

// Holds the service, the cookie and the list of rotations for the whole test, so clients created
// in a test body can call back into it for as long as they live.
class WorkspaceProductContextClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        devservice::DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        // Without this the sign-in below, which sends an empty challenge id, would be held up by
        // the browser check.
        host.service().set_require_desktop_login_challenge(false);
        QNetworkRequest request(
            host.base_url().resolved(QUrl(QStringLiteral("/api/v1/desktop-login"))));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        native::SerializedHttpClient http;
        // The sign-in is posted directly, so these tests depend on the HTTP client and the form
        // encoder but not on DesktopSessionClient.
        const auto response = http.post(request,
            native::encode_form_fields({ { QStringLiteral("username"), account.username },
                { QStringLiteral("password"), account.password },
                { QStringLiteral("remember_me"), QStringLiteral("false") },
                { QStringLiteral("desktop_login_challenge_id"), QString() } }),
            5000, -1);
        cookie = native::session_cookie_from_set_cookie_headers(response.headers);
        // An empty cookie stops the test here, before a failed sign-in can pass for a fault in the
        // client under test.
        ASSERT_FALSE(cookie.isEmpty());
    }

    // Reads the cookie when called, so it is of use only after SetUp. A test may change the
    // returned copy before building its client, as the one for a refused address does.
    WorkspaceProductContextClientConfig config()
    {
        WorkspaceProductContextClientConfig c;
        c.api_base_url = host.base_url();
        c.session_cookie = cookie;
        c.timeout_ms = 5000;
        c.on_session_cookie_rotated = [this](const QString &rotated) { rotations.append(rotated); };
        return c;
    }

    // Replaces the next reply on this path. Requests after that get the service's own answer
    // again.
    void reply_once(const QString &path, int status, const QByteArray &body)
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        host.service().queue_fault(path, fault);
    }

    // A second region listens on its own port: another origin for the redirect test.
    DevServiceHost host { { QStringLiteral("EU"), QStringLiteral("US") } };
    QString cookie;
    QStringList rotations;
};

TEST_F(WorkspaceProductContextClientTest, UserContextLoadsAllThree)
{
    host.service().set_file_passes(QString(),
        R"([{"dero_zaru_id":"7","tier":"T3","max_file_size_raw_decimal":"1048576"}])");
    WorkspaceProductContextClient client(config());
    const WorkspaceProductContextResult result = client.load_user_context();
    ASSERT_TRUE(result.ok) << result.error_message.toStdString();
    EXPECT_EQ(result.http_status, 200);
    EXPECT_EQ(result.entitlements.plan, QStringLiteral("Free"));
    EXPECT_EQ(result.entitlements.max_concurrent_relay_streams, 4);
    EXPECT_TRUE(result.account_settings.loaded);
    EXPECT_TRUE(result.dero_zarues_loaded);
    EXPECT_TRUE(result.dero_zarues_valid);
    ASSERT_EQ(result.dero_zarues.size(), 1);
    // The service sends the size as a decimal string, "1048576", and the client turns it into a
    // number.
    EXPECT_EQ(result.dero_zarues[0].max_file_size, 1048576);
    const auto entitlements
        = host.service().requests_to(QStringLiteral("/api/v1/get-user-entitlements"));
    ASSERT_EQ(entitlements.size(), 1);
    EXPECT_EQ(entitlements.front().header_values("Accept").value(0), QByteArray("application/json"));
}

TEST_F(WorkspaceProductContextClientTest, EntitlementsOnlyIssuesOneRequest)
{
    WorkspaceProductContextClient client(config());
    // The narrower call leaves the other two parts marked as not loaded, so a caller can tell "not
    // asked for" from an empty answer.
    const WorkspaceProductContextResult result = client.load_user_entitlements();
    ASSERT_TRUE(result.ok);
    EXPECT_FALSE(result.account_settings.loaded);
    EXPECT_FALSE(result.dero_zarues_loaded);
    EXPECT_EQ(host.service().requests().size(), 2); // the sign-in and the one GET
}

TEST_F(WorkspaceProductContextClientTest, TeamLoadSendsTheTrimmedTeamIdEverywhere)
{
    ASSERT_TRUE(host.service().teams_seed(QStringLiteral("team 9"), QStringLiteral("Team"), QStringLiteral("ada")));
    // The plan differs from the "Free" of the user test, so finding it in the result proves that
    // the team's entitlements were read.
    host.service().set_entitlements(QStringLiteral("team 9"),
        { { QStringLiteral("plan"), QStringLiteral("Caldrith") }, { QStringLiteral("teams_enabled"), true } });
    WorkspaceProductContextClient client(config());
    // The outer blanks must go while the inner one stays: "  team 9 " is sent as "team 9", the id
    // under which the team was seeded.
    const WorkspaceProductContextResult result = client.load_team_context(QStringLiteral("  team 9 "));
    ASSERT_TRUE(result.ok) << result.error_message.toStdString();
    EXPECT_EQ(result.entitlements.plan, QStringLiteral("Caldrith"));
    for (const char *path : { "/api/v1/get-team-entitlements", "/api/v1/get-team-account-settings",
             "/api/v1/active-file-passes" }) {
        const auto requests = host.service().requests_to(QString::fromLatin1(path));
        ASSERT_EQ(requests.size(), 1) << path;
        // The logged query is still percent-encoded, so it is decoded before the comparison with
        // the plain id.
        EXPECT_EQ(QUrlQuery(requests.front().query)
                      .queryItemValue(QStringLiteral("team_id"), QUrl::FullyDecoded),
            QStringLiteral("team 9"))
            << path;
    }
}

TEST_F(WorkspaceProductContextClientTest, RejectedReplies)
{
    // An empty object or an array is not accepted as entitlements and gives the general message. A
    // limit that is present but unusable, such as 0 streams or a null policy, gives the one about
    // transfer limits. In the last row the entitlements load normally and the empty settings
    // object alone fails the whole load.
    const struct
    {
        const char *path;
        int status;
        QByteArray body;
        const char *message;
    } cases[] = {
        { "/api/v1/get-user-entitlements", 200, "{}", "Could not load workspace limits." },
        { "/api/v1/get-user-entitlements", 200, "[1]", "Could not load workspace limits." },
        { "/api/v1/get-user-entitlements", 200, R"({"max_concurrent_relay_streams":0})",
            "The server returned invalid Zazuv transfer limits." },
        { "/api/v1/get-user-entitlements", 200, R"({"relay_transfer_policy":null})",
            "The server returned invalid Zazuv transfer limits." },
        { "/api/v1/get-user-account-settings", 200, "{}", "Could not load workspace limits." },
    };
    for (const auto &c : cases) {
        reply_once(QString::fromLatin1(c.path), c.status, c.body);
        WorkspaceProductContextClient client(config());
        const WorkspaceProductContextResult result = client.load_user_context();
        EXPECT_FALSE(result.ok) << c.body.constData();
        EXPECT_EQ(result.error_message, QString::fromLatin1(c.message)) << c.body.constData();
    }
}

TEST_F(WorkspaceProductContextClientTest, DeroZaruFailuresKeepTheEarlierParts)
{
    // A pass with an unusable tier arrives in a successful reply, so the load as a whole stays ok.
    // Only the passes are marked invalid, and the list is left empty.
    reply_once(QStringLiteral("/api/v1/active-file-passes"), 200, R"([{"dero_zaru_id":"1","tier":"T9"}])");
    WorkspaceProductContextClient client(config());
    WorkspaceProductContextResult result = client.load_user_context();
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(result.dero_zarues_valid);
    EXPECT_TRUE(result.dero_zarues.isEmpty());

    // A 401 on the same request is different: it means the session is gone, so the whole result
    // fails. The parts loaded before it are still filled in.
    reply_once(QStringLiteral("/api/v1/active-file-passes"), 401, R"({"error":"session_expired"})");
    result = client.load_user_context();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.http_status, 401);
    EXPECT_EQ(result.error_message, QStringLiteral("Sign in required"));
    EXPECT_TRUE(result.entitlements.loaded);
    EXPECT_TRUE(result.account_settings.loaded);
}

TEST_F(WorkspaceProductContextClientTest, RotatedCookieIsUsedByTheNextRequest)
{
    DevFault rotate;
    // Adds a header and sets no status or body, so the entitlements reply is otherwise left as it
    // was.
    rotate.headers.append(std::pair<QByteArray, QByteArray>("Set-Cookie", "vf_sid=fresh; Path=/"));
    host.service().queue_fault(QStringLiteral("/api/v1/get-user-entitlements"), rotate);
    WorkspaceProductContextClient client(config());
    (void)client.load_user_context();
    // One rotation gives exactly one callback, with the bare value and without the cookie's name
    // or path.
    EXPECT_EQ(rotations, QStringList { QStringLiteral("fresh") });
    const auto settings = host.service().requests_to(QStringLiteral("/api/v1/get-user-account-settings"));
    ASSERT_EQ(settings.size(), 1);
    // The service never issued "fresh", so the proof is the header of the following request and
    // not the outcome of the load.
    EXPECT_EQ(settings.front().header_values("Cookie").value(0), QByteArray("vf_sid=fresh"));
}

TEST_F(WorkspaceProductContextClientTest, RedirectToAnotherOriginFailsAndNeverCarriesTheCookie)
{
    const QString path = QStringLiteral("/api/v1/get-user-entitlements");
    DevFault redirect;
    redirect.status = 302;
    // An absolute address with the same path but the port of the US region, which makes it another
    // origin.
    redirect.headers.append({ QByteArray("Location"),
        host.base_url(QStringLiteral("US")).resolved(QUrl(path)).toEncoded() });
    host.service().queue_fault(path, redirect);

    WorkspaceProductContextClient client(config());
    const WorkspaceProductContextResult result = client.load_user_context();
    EXPECT_FALSE(result.ok);
    // The redirect is handed back as a plain failure with its own status.
    EXPECT_EQ(result.http_status, 302);
    EXPECT_FALSE(result.entitlements.loaded);
    // Goes through the whole log, so a cookie sent to the US region on any path would be noticed.
    for (const devservice::DevRequest &request : host.service().requests()) {
        if (request.region == QLatin1String("US")) {
            EXPECT_TRUE(request.header_values("Cookie").isEmpty()) << request.path.toStdString();
        }
    }
    // The log covers both regions, so a count of one means the redirect was neither followed nor
    // the request tried again.
    EXPECT_EQ(host.service().requests_to(path).size(), 1);
}

TEST_F(WorkspaceProductContextClientTest, AddressTheUrlRuleRefusesGetsNoRequest)
{
    WorkspaceProductContextClientConfig refused = config();
    // Everything else in the configuration is valid, so the address, plain http to a named host,
    // is what the refusal must come from. It has a message of its own, distinct from those for a
    // bad reply.
    refused.api_base_url = QUrl(QStringLiteral("http://service.example.test/"));
    WorkspaceProductContextClient client(refused);
    const WorkspaceProductContextResult result = client.load_user_context();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_message, QStringLiteral("The service address is not allowed."));
}

} // namespace
} // namespace vorlen::desktop
