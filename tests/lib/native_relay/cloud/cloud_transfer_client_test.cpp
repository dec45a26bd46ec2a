// The cloud transfers management client over real sockets: what each operation sends, what it
// refuses to send, and how every kind of reply comes back.

#include "native_relay/cloud/cloud_transfer_client.h"

#include "native_client/http_failure.h"

#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"
#include "support/qt_gtest_printers.h"

#include "core/init_logger.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTranslator>
#include <QUuid>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace vorlen::native {
namespace cloud_transfer_client_test {

using devservice::DevAccount;
using devservice::DevFault;
using devservice::DevRequest;
using devservice::DevServiceHost;

const QString kId = QStringLiteral("6f1c2b7e-3d4a-4c5b-9e8f-0a1b2c3d4e5f");
const QString kUpperId = QStringLiteral("6F1C2B7E-3D4A-4C5B-9E8F-0A1B2C3D4E5F");
const QString kFallback = QStringLiteral("Cloud transfer request failed. Try again.");
const QString kUnavailable = QStringLiteral("Cloud transfer service is unavailable.");
const QString kSignIn = QStringLiteral("Sign in to manage Cloud transfers.");
const QString kChooseTransfer = QStringLiteral("Choose a valid Cloud transfer.");

QString transfer_path(const QString &id, const QString &suffix = QString())
{
    return QStringLiteral("/api/v1/cloud-transfers/") + id + suffix;
}

DevFault canned(int status, const QByteArray &body, devservice::HeaderPairs headers = {})
{
    DevFault fault;
    fault.status = status;
    fault.body = body;
    fault.headers = std::move(headers);
    return fault;
}

using Operation = std::function<CloudTransferResult(CloudTransferClient &)>;

class CloudTransferClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        DevAccount account;
        account.username = QStringLiteral("cloud-owner");
        account.email = QStringLiteral("cloud-owner@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        cookie = host.service().open_session(account.username);
        ASSERT_FALSE(cookie.isEmpty());
        host.service().clear_requests();
    }

    CloudTransferClientConfig config(const QString &session_cookie) const
    {
        CloudTransferClientConfig made;
        made.api_base_url = host.base_url();
        made.session_cookie = session_cookie;
        made.allow_local_http = true;
        made.timeout_ms = 10000;
        return made;
    }

    // Every request the client made to the cloud routes, in order.
    QList<DevRequest> cloud_requests()
    {
        QList<DevRequest> found;
        for (const DevRequest &request : host.service().requests()) {
            if (request.path.startsWith(QLatin1String("/api/v1/cloud-transfers")))
                found.append(request);
        }
        return found;
    }

    DevServiceHost host;
    QString cookie;
};

// What a failed result may never carry: the service's own words, or any body.
void expect_clean_failure(const CloudTransferResult &result, const QString &service_text)
{
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.body.isEmpty());
    if (!service_text.isEmpty()) {
        EXPECT_FALSE(result.error_message.contains(service_text));
        EXPECT_FALSE(result.error_code.contains(service_text));
    }
}

TEST(CloudTransferOrigin, OnlyHttpsOrLocalHttpWhenAllowed)
{
    struct Case
    {
        const char *url;
        bool allow_local_http;
        bool usable;
    };
    const Case cases[] = {
        { "https://api.example.test", false, true },
        { "https://api.example.test:8443/base/", true, true },
        { "http://127.0.0.1:8080", true, true },
        { "http://[::1]:8080", true, true },
        { "http://localhost:8080", true, true },
        { "http://LOCALHOST", true, true },
        { "http://127.0.0.1:8080", false, false },
        { "http://localhost", false, false },
        { "http://198.51.100.7", true, false },
        { "http://127.0.0.2", true, false },
        { "http://localhost.example.test", true, false },
        { "https://user@api.example.test", false, false },
        { "https://user:secret@api.example.test", false, false },
        { "http://user:secret@127.0.0.1:8080", true, false },
        { "https://api.example.test/#frag", false, false },
        { "https://api.example.test#", false, false },
        { "http://127.0.0.1:8080/#x", true, false },
        { "wss://api.example.test", true, false },
        { "ftp://127.0.0.1", true, false },
        { "file:///etc/passwd", true, false },
        { "https://", false, false },
        { "/api/v1", true, false },
        { "", true, false },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(
            cloud_transfer_origin_is_usable(QUrl(QString::fromLatin1(c.url)), c.allow_local_http),
            c.usable)
            << c.url << " allow_local_http=" << c.allow_local_http;
    }
}

TEST_F(CloudTransferClientTest, EachOperationSendsExactlyItsRequest)
{
    struct Case
    {
        const char *name;
        bool with_cookie;
        Operation call;
        QByteArray method;
        QString path;
        QString query;
        QByteArray body; // empty: no body and no Content-Type
        int status;
        QByteArray reply;
    };
    const QByteArray record
        = R"({"transfer":{"transfer_id":"6f1c2b7e-3d4a-4c5b-9e8f-0a1b2c3d4e5f"}})";
    const std::vector<Case> cases = {
        { "options of the private workspace", true,
            [](CloudTransferClient &c) { return c.options(QStringLiteral("private")); }, "GET",
            QStringLiteral("/api/v1/cloud-transfers/options"),
            QStringLiteral("workspace_id=private_workspace"), {}, 200,
            R"({"enabled":{"dero_zaru":true},"min_retention_seconds":86400})" },
        { "options signed out, workspace trimmed", false,
            [](CloudTransferClient &c) { return c.options(QStringLiteral("  team-1 \t")); }, "GET",
            QStringLiteral("/api/v1/cloud-transfers/options"),
            QStringLiteral("workspace_id=team-1"), {}, 200, R"({"enabled":{}})" },
        { "options without a workspace sends no query", true,
            [](CloudTransferClient &c) { return c.options(QString()); }, "GET",
            QStringLiteral("/api/v1/cloud-transfers/options"), QString(), {}, 200, "{}" },
        { "only the private name itself is mapped", true,
            [](CloudTransferClient &c) { return c.options(QStringLiteral(" private ")); }, "GET",
            QStringLiteral("/api/v1/cloud-transfers/options"),
            QStringLiteral("workspace_id=private"), {}, 200, "{}" },
        { "list keeps six keys in order, a number in decimal", true,
            [](CloudTransferClient &c) {
                return c.list(QJsonObject { { "sort", "expiry" }, { "limit", 25 },
                    { "workspace_id", "private" }, { "other", "x" }, { "cursor", "" },
                    { "transfer_id", kId } });
            },
            "GET", QStringLiteral("/api/v1/cloud-transfers"),
            QStringLiteral("limit=25&sort=expiry&workspace_id=private_workspace"), {}, 200,
            R"({"items":[],"cursor":null})" },
        { "list values cannot add parameters", true,
            [](CloudTransferClient &c) {
                return c.list(QJsonObject { { "cursor", "a&b=c+d e" }, { "funding", "1" },
                    { "cleanup_state", "2" }, { "limit", 2.5 }, { "sort", true },
                    { "workspace_id", " team&x=1 " } });
            },
            "GET", QStringLiteral("/api/v1/cloud-transfers"),
            QStringLiteral("cleanup_state=2&cursor=a%26b%3Dc%2Bd%20e&funding=1&limit=0&"
                           "workspace_id=team%26x%3D1"),
            {}, 200, R"({"items":[{}]})" },
        { "get with an upper-case id sends it as given", true,
            [](CloudTransferClient &c) { return c.metadata(kUpperId, QStringLiteral("team-7")); },
            "GET", transfer_path(kUpperId), QStringLiteral("workspace_id=team-7"), {}, 200,
            record },
        { "rename posts the name compactly", true,
            [](CloudTransferClient &c) {
                return c.rename(
                    kId, QStringLiteral("private"), QStringLiteral("Q3 <report> \"final\" \u00e9"));
            },
            "POST", transfer_path(kId, QStringLiteral("/name")),
            QStringLiteral("workspace_id=private_workspace"),
            "{\"friendly_name\":\"Q3 <report> \\\"final\\\" \xc3\xa9\"}", 200, record },
        { "expiry posts the integer unchanged", true,
            [](CloudTransferClient &c) {
                return c.extend_expiry(kId, QString(), std::int64_t { 1893456000123 });
            },
            "POST", transfer_path(kId, QStringLiteral("/expiry")), QString(),
            R"({"expires_at":1893456000123})", 200, record },
        { "an expiry past 2^53 keeps every digit", true,
            [](CloudTransferClient &c) {
                return c.extend_expiry(
                    kUpperId, QStringLiteral("team-3"), std::int64_t { 9007199254740993 });
            },
            "POST", transfer_path(kUpperId, QStringLiteral("/expiry")),
            QStringLiteral("workspace_id=team-3"), R"({"expires_at":9007199254740993})", 200,
            record },
        { "revoke answered 204 is ok with an empty body", true,
            [](CloudTransferClient &c) { return c.revoke(kId, QStringLiteral("private")); },
            "DELETE", transfer_path(kId), QStringLiteral("workspace_id=private_workspace"), {}, 204,
            {} },
        { "revoke answered 200 with the record", true,
            [](CloudTransferClient &c) { return c.revoke(kUpperId, QStringLiteral("team-2")); },
            "DELETE", transfer_path(kUpperId), QStringLiteral("workspace_id=team-2"), {}, 200,
            record },
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.service().clear_requests();
        host.service().queue_fault(c.path, canned(c.status, c.reply));
        CloudTransferClient client(config(c.with_cookie ? cookie : QString()));
        const CloudTransferResult result = c.call(client);

        EXPECT_TRUE(result.ok) << result.error_code.toStdString();
        EXPECT_FALSE(result.authentication_required);
        EXPECT_EQ(result.http_status, c.status);
        EXPECT_TRUE(result.error_code.isEmpty());
        EXPECT_TRUE(result.error_message.isEmpty());
        const QJsonObject expected_body
            = c.reply.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(c.reply).object();
        EXPECT_EQ(result.body, expected_body);

        const QList<DevRequest> sent = cloud_requests();
        ASSERT_EQ(sent.size(), 1);
        const DevRequest &request = sent.front();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.query, c.query);
        EXPECT_EQ(request.header_values("Accept"), QList<QByteArray> { "application/json" });
        const QList<QByteArray> cookies = request.header_values("Cookie");
        if (c.with_cookie)
            EXPECT_EQ(cookies, QList<QByteArray> { "vf_sid=" + cookie.toUtf8() });
        else
            EXPECT_TRUE(cookies.isEmpty());
        EXPECT_TRUE(request.header_values("Authorization").isEmpty());
        if (c.body.isEmpty()) {
            EXPECT_TRUE(request.header_values("Content-Type").isEmpty());
            EXPECT_TRUE(request.body.isEmpty());
        } else {
            EXPECT_EQ(
                request.header_values("Content-Type"), QList<QByteArray> { "application/json" });
            EXPECT_EQ(request.body, c.body);
        }
    }
}

TEST_F(CloudTransferClientTest, RefusedInputSendsNothing)
{
    const quint16 port = static_cast<quint16>(host.base_url().port());
    const auto local
        = [port](const char *form) { return QUrl(QString::fromLatin1(form).arg(port)); };
    struct Case
    {
        const char *name;
        QUrl base;
        bool allow_local_http;
        bool with_cookie;
        Operation call;
        QString code;
        QString message;
        bool authentication_required;
    };
    const Operation options
        = [](CloudTransferClient &c) { return c.options(QStringLiteral("private")); };
    const Operation get = [](CloudTransferClient &c) { return c.metadata(kId, QString()); };
    const Operation get_nil = [](CloudTransferClient &c) {
        return c.metadata(QUuid().toString(QUuid::WithoutBraces), QString());
    };
    const QUrl good = host.base_url();
    const QString endpoint = QStringLiteral("endpoint_unavailable");
    const QString auth = QStringLiteral("authentication_required");
    const QString invalid = QStringLiteral("invalid_request");
    const std::vector<Case> cases = {
        { "local http without allow_local_http", local("http://127.0.0.1:%1"), false, true, options,
            endpoint, kUnavailable, false },
        { "plain http off loopback even when allowed", QUrl(QStringLiteral("http://198.51.100.7")),
            true, true, get, endpoint, kUnavailable, false },
        { "user info", local("http://owner:pw@127.0.0.1:%1"), true, true, options, endpoint,
            kUnavailable, false },
        { "a fragment", local("http://127.0.0.1:%1/#x"), true, true, get, endpoint, kUnavailable,
            false },
        { "no address at all", QUrl(), true, true, options, endpoint, kUnavailable, false },
        { "the origin is checked before the session", local("http://127.0.0.1:%1"), false, false,
            get, endpoint, kUnavailable, false },
        { "list without a cookie", good, true, false,
            [](CloudTransferClient &c) {
                return c.list(QJsonObject { { "limit", 5 } });
            },
            auth, kSignIn, true },
        { "get without a cookie", good, true, false, get, auth, kSignIn, true },
        { "rename without a cookie", good, true, false,
            [](CloudTransferClient &c) { return c.rename(kId, QString(), QStringLiteral("n")); },
            auth, kSignIn, true },
        { "expiry without a cookie", good, true, false,
            [](CloudTransferClient &c) { return c.extend_expiry(kId, QString(), 1); }, auth,
            kSignIn, true },
        { "revoke without a cookie", good, true, false,
            [](CloudTransferClient &c) { return c.revoke(kId, QString()); }, auth, kSignIn, true },
        { "an id in braces", good, true, true,
            [](CloudTransferClient &c) {
                return c.metadata(QLatin1Char('{') + kId + QLatin1Char('}'), QString());
            },
            invalid, kChooseTransfer, false },
        { "an id without hyphens", good, true, true,
            [](CloudTransferClient &c) {
                return c.revoke(QString(kId).remove(QLatin1Char('-')), QString());
            },
            invalid, kChooseTransfer, false },
        { "the nil id", good, true, true, get_nil, invalid, kChooseTransfer, false },
        { "an empty id", good, true, true,
            [](CloudTransferClient &c) {
                return c.rename(QString(), QString(), QStringLiteral("n"));
            },
            invalid, kChooseTransfer, false },
        { "an id with a trailing path", good, true, true,
            [](CloudTransferClient &c) {
                return c.extend_expiry(kId + QStringLiteral("/../options"), QString(), 1);
            },
            invalid, kChooseTransfer, false },
        { "an id with blanks", good, true, true,
            [](CloudTransferClient &c) { return c.metadata(QLatin1Char(' ') + kId, QString()); },
            invalid, kChooseTransfer, false },
        { "the id is checked before the origin", local("http://127.0.0.1:%1"), false, true, get_nil,
            invalid, kChooseTransfer, false },
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CloudTransferClientConfig made = config(c.with_cookie ? cookie : QString());
        made.api_base_url = c.base;
        made.allow_local_http = c.allow_local_http;
        CloudTransferClient client(std::move(made));
        const CloudTransferResult result = c.call(client);
        expect_clean_failure(result, QString());
        EXPECT_EQ(result.http_status, 0);
        EXPECT_EQ(result.error_code, c.code);
        EXPECT_EQ(result.error_message, c.message);
        EXPECT_EQ(result.authentication_required, c.authentication_required);
    }
    EXPECT_TRUE(host.service().requests().isEmpty());
}

TEST_F(CloudTransferClientTest, EveryFailedReplyGetsAFixedSentence)
{
    const QByteArray at_cap = "{\"a\":\"" + QByteArray(2097152 - 8, 'x') + "\"}";
    ASSERT_EQ(at_cap.size(), 2097152);
    const QByteArray over_cap = "{\"a\":\"" + QByteArray(2097152 - 7, 'x') + "\"}";
    struct Case
    {
        const char *name;
        DevFault fault;
        bool ok;
        int status;
        QString code;
        QString message;
        QString service_text; // must appear nowhere in the result
        bool authentication_required = false;
    };
    DevFault stall;
    stall.stall = true;
    DevFault over_by_filler = canned(200, "{\"a\":\"");
    over_by_filler.filler_bytes = 2097152;
    const QString failed = QStringLiteral("cloud_transfer_request_failed");
    const std::vector<Case> cases = {
        { "a JSON array", canned(200, "[{\"transfer_id\":1}]"), false, 200, failed, kFallback, {} },
        { "a 2xx that is not JSON", canned(200, "ok"), false, 200, failed, kFallback, {} },
        { "an empty 200", canned(200, {}), false, 200, failed, kFallback, {} },
        { "an object with trailing text", canned(200, "{} trailing"), false, 200, failed, kFallback,
            {} },
        { "a 204 with a body", canned(204, R"({"error":"odd","message":"secret words"})"), false,
            204, failed, kFallback, QStringLiteral("secret words") },
        { "a 204 announcing a body it does not send",
            canned(204, {}, { { "Transfer-Encoding", "chunked" } }), false, 204, failed, kFallback,
            {} },
        { "an empty 204 on a get is ok", canned(204, {}), true, 204, {}, {}, {} },
        { "a redirect is not followed",
            canned(302, {}, { { "Location", "/api/v1/cloud-transfers/options" } }), false, 302,
            failed, kFallback, {} },
        { "a 201 object is ok", canned(201, R"({"transfer_id":"x"})"), true, 201, {}, {}, {} },
        { "a body at the cap is ok", canned(200, at_cap), true, 200, {}, {}, {} },
        { "a body over the cap", canned(200, over_cap), false, 200, failed, kFallback, {} },
        { "filler past the cap", over_by_filler, false, 200, failed, kFallback, {} },
        { "401 needs a sign-in",
            canned(401, R"({"error":"session_expired","message":"<b>expired</b>"})"), false, 401,
            QStringLiteral("session_expired"), QStringLiteral("Sign in required"),
            QStringLiteral("<b>expired</b>"), true },
        { "429 asks to wait", canned(429, R"({"error":"rate_limited","message":"slow down"})"),
            false, 429, QStringLiteral("rate_limited"),
            QStringLiteral("Request was rate limited. Wait a moment and try again."),
            QStringLiteral("slow down") },
        { "an edge challenge page", canned(403, "<html><title>Just a moment...</title></html>"),
            false, 403, failed, cloudflare_challenge_message(), {} },
        { "a challenge told by its header",
            canned(403, R"({"error":"forbidden","message":"edge says no"})",
                { { "cf-mitigated", "challenge" } }),
            false, 403, QStringLiteral("forbidden"), cloudflare_challenge_message(),
            QStringLiteral("edge says no") },
        { "the service's message is never passed on",
            canned(400, R"({"error":"invalid_friendly_name","message":"<b>bad</b>"})"), false, 400,
            QStringLiteral("invalid_friendly_name"), kFallback, QStringLiteral("<b>bad</b>") },
        { "nor its detail", canned(409, R"({"detail":"quota of team 7 is 5 GB"})"), false, 409,
            failed, kFallback, QStringLiteral("quota of team 7") },
        { "nor a plain text body", canned(500, "trace at /srv/app/cloud.py:12"), false, 500, failed,
            kFallback, QStringLiteral("/srv/app") },
        // The code is outside input too: only a plain token is kept, else ours stands for it.
        { "a code with spaces", canned(400, R"({"error":"drop table transfers"})"), false, 400,
            failed, kFallback, QStringLiteral("drop table") },
        { "a code with quotes", canned(400, R"({"error":"a\"b"})"), false, 400, failed,
            kFallback, QStringLiteral("a\"b") },
        { "a code of 200 characters", canned(400, "{\"error\":\"" + QByteArray(200, 'c') + "\"}"),
            false, 400, failed, kFallback, QString(200, u'c') },
        { "a code of 128 characters is kept",
            canned(400, "{\"error\":\"" + QByteArray(128, 'k') + "\"}"), false, 400,
            QString(128, u'k'), kFallback, {} },
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.service().clear_requests();
        host.service().queue_fault(transfer_path(kId), c.fault);
        CloudTransferClient client(config(cookie));
        const CloudTransferResult result = client.metadata(kId, QStringLiteral("private"));
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.http_status, c.status);
        EXPECT_EQ(result.error_code, c.code);
        EXPECT_EQ(result.error_message, c.message);
        EXPECT_EQ(result.authentication_required, c.authentication_required);
        if (!c.ok)
            expect_clean_failure(result, c.service_text);
        // Exactly one request, whatever came back: a redirect included.
        EXPECT_EQ(cloud_requests().size(), 1);
    }

    // A reply that never comes ends at the time-out, with no status.
    host.service().queue_fault(transfer_path(kId), stall);
    CloudTransferClientConfig quick = config(cookie);
    quick.timeout_ms = 200;
    CloudTransferClient client(std::move(quick));
    const CloudTransferResult stalled = client.metadata(kId, QString());
    expect_clean_failure(stalled, QString());
    EXPECT_EQ(stalled.http_status, 0);
    EXPECT_EQ(stalled.error_code, failed);
    EXPECT_EQ(stalled.error_message, kFallback);

    // Nobody listening: the transport's failure, in the same fixed words.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    CloudTransferClientConfig nowhere = config(cookie);
    nowhere.api_base_url = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    CloudTransferClient unreachable(std::move(nowhere));
    const CloudTransferResult refused = unreachable.options(QString());
    expect_clean_failure(refused, QString());
    EXPECT_EQ(refused.http_status, 0);
    EXPECT_EQ(refused.error_code, failed);
    EXPECT_EQ(refused.error_message, kFallback);
}

TEST_F(CloudTransferClientTest, ARotatedCookieIsAdoptedOnceAndSentNext)
{
    const QByteArray rotated = "vf_sid=rotated-cookie-2; Path=/; HttpOnly; SameSite=Lax";
    QStringList reported;
    CloudTransferClientConfig made = config(cookie);
    made.session_cookie_rotated = [&reported](const QString &fresh) { reported.append(fresh); };
    CloudTransferClient client(std::move(made));

    host.service().queue_fault(QStringLiteral("/api/v1/cloud-transfers"),
        canned(200, R"({"items":[]})", { { "Set-Cookie", rotated } }));
    ASSERT_TRUE(client.list(QJsonObject()).ok);
    EXPECT_EQ(reported, QStringList { QStringLiteral("rotated-cookie-2") });
    EXPECT_EQ(client.session_cookie(), QStringLiteral("rotated-cookie-2"));

    // The same cookie set again is no rotation; a failed reply's headers count as well.
    host.service().queue_fault(transfer_path(kId),
        canned(404, R"({"error":"cloud_transfer_not_found"})", { { "Set-Cookie", rotated } }));
    EXPECT_FALSE(client.metadata(kId, QString()).ok);
    host.service().queue_fault(
        QStringLiteral("/api/v1/cloud-transfers/options"), canned(200, "{}"));
    ASSERT_TRUE(client.options(QString()).ok);
    EXPECT_EQ(reported.size(), 1);

    const QList<DevRequest> sent = cloud_requests();
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(
        sent.at(0).header_values("Cookie"), QList<QByteArray> { "vf_sid=" + cookie.toUtf8() });
    for (int i = 1; i < 3; ++i)
        EXPECT_EQ(sent.at(i).header_values("Cookie"),
            QList<QByteArray> { QByteArrayLiteral("vf_sid=rotated-cookie-2") });
}

TEST_F(CloudTransferClientTest, ASignedOutLookUpNeverPicksUpACookie)
{
    int reported = 0;
    CloudTransferClientConfig made = config(QString());
    made.session_cookie_rotated = [&reported](const QString &) { ++reported; };
    CloudTransferClient client(std::move(made));
    for (int i = 0; i < 2; ++i)
        host.service().queue_fault(QStringLiteral("/api/v1/cloud-transfers/options"),
            canned(200, "{}", { { "Set-Cookie", "vf_sid=planted; Path=/" } }));
    ASSERT_TRUE(client.options(QString()).ok);
    ASSERT_TRUE(client.options(QString()).ok);
    EXPECT_EQ(reported, 0);
    EXPECT_TRUE(client.session_cookie().isEmpty());
    for (const DevRequest &request : cloud_requests())
        EXPECT_TRUE(request.header_values("Cookie").isEmpty());
}

// A log line names the transfer by fingerprint and the service's code through diagnostic_text;
// the service's message, the id and the cookie never reach it.
TEST_F(CloudTransferClientTest, LogLinesCarryNoIdCookieOrServiceText)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Logger::ResetForTesting();
    initLogger("VorlenFileTest", dir.path().toStdString(), false, 1ull << 30);
    CloudTransferClient client(config(cookie));
    host.service().queue_fault(transfer_path(kId, QStringLiteral("/name")),
        canned(400, R"({"error":"invalid_friendly_name","message":"<b>bad</b>"})"));
    EXPECT_FALSE(client.rename(kId, QString(), QStringLiteral("the secret name")).ok);
    host.service().queue_fault(
        transfer_path(kId), canned(409, R"({"error":"see https://evil.example/x","message":"m"})"));
    EXPECT_FALSE(client.metadata(kId, QString()).ok);
    host.service().queue_fault(transfer_path(kId), canned(200, R"({"transfer":{}})"));
    EXPECT_TRUE(client.revoke(kId, QString()).ok);
    Logger::ResetForTesting();

    std::ifstream in(dir.filePath(QStringLiteral("VorlenFileTest.log")).toStdString());
    std::stringstream read;
    read << in.rdbuf();
    const std::string log = read.str();
    EXPECT_NE(log.find("error_code=invalid_friendly_name"), std::string::npos) << log;
    EXPECT_NE(log.find("op=revoke"), std::string::npos) << log;
    EXPECT_NE(log.find("transfer_fp="), std::string::npos) << log;
    for (const QString &secret : { kId, cookie, QStringLiteral("<b>bad</b>"),
             QStringLiteral("secret name"), QStringLiteral("evil.example") })
        EXPECT_EQ(log.find(secret.toStdString()), std::string::npos) << secret.toStdString();
}

// Marks each text of one context, so a test sees which texts went through the catalogue.
class MarkingTranslator : public QTranslator
{
public:
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        if (QLatin1String(context) != QLatin1String("CloudTransferClient"))
            return {};
        return QStringLiteral("[t] ") + QString::fromUtf8(source);
    }
    bool isEmpty() const override { return false; }
};

TEST_F(CloudTransferClientTest, FixedTextsTranslateUnderTheirContext)
{
    MarkingTranslator translator;
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    CloudTransferClient signed_out(config(QString()));
    EXPECT_EQ(signed_out.list(QJsonObject()).error_message, QStringLiteral("[t] ") + kSignIn);
    EXPECT_EQ(signed_out.metadata(QStringLiteral("x"), QString()).error_message,
        QStringLiteral("[t] ") + kChooseTransfer);
    CloudTransferClientConfig far = config(cookie);
    far.allow_local_http = false;
    CloudTransferClient refused(std::move(far));
    EXPECT_EQ(refused.options(QString()).error_message, QStringLiteral("[t] ") + kUnavailable);

    CloudTransferClient client(config(cookie));
    host.service().queue_fault(transfer_path(kId), canned(400, R"({"error":"x","message":"m"})"));
    EXPECT_EQ(client.revoke(kId, QString()).error_message, QStringLiteral("[t] ") + kFallback);
    host.service().queue_fault(transfer_path(kId), canned(401, "{}"));
    EXPECT_EQ(client.revoke(kId, QString()).error_message, QStringLiteral("[t] Sign in required"));
    QCoreApplication::removeTranslator(&translator);
}

} // namespace cloud_transfer_client_test
} // namespace vorlen::native
