#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_links.h"
#include "devservice/dev_service_host.h"

#include "support/qt_gtest_printers.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>

namespace vorlen::desktop::relay {
namespace {

using devservice::DevFault;
using devservice::DevRequest;
using devservice::DevServiceHost;
using C = RelayErrorCategory;

const QString kTeam = QStringLiteral("team 1");

class RelayHttpClientTest : public ::testing::Test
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
        account.username = QStringLiteral("bob");
        account.email = QStringLiteral("bob@example.test");
        host.service().add_account(account);
        cookie = host.service().open_session(QStringLiteral("ada"));
        ASSERT_FALSE(cookie.isEmpty());
        host.service().set_clock([this] { return now.load(); });
        host.service().set_file_passes(QString(),
            R"([{"dero_zaru_id":"7","tier":"T2","max_file_size_raw_decimal":"1000"},)"
            R"({"dero_zaru_id":"9","tier":"T4","max_file_size_raw_decimal":"100000"}])");
        host.service().set_entitlements(kTeam,
            { { QStringLiteral("plan"), QStringLiteral("Team") },
                { QStringLiteral("max_file_size"), QStringLiteral("50") } });
    }

    RelayClientConfig config(const QString &with_cookie)
    {
        RelayClientConfig c;
        c.relay_http_base_url = host.base_url();
        c.session_cookie = with_cookie;
        c.http_timeout_ms = 5000;
        c.on_session_cookie_rotated = [this](const QString &rotated) { rotations.append(rotated); };
        return c;
    }
    RelayClientConfig config() { return config(cookie); }

    void reply_once(const QString &path, int status, const QByteArray &body,
        devservice::HeaderPairs headers = {})
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        fault.headers = std::move(headers);
        host.service().queue_fault(path, fault);
    }

    DevRequest last_request(const QString &path)
    {
        const QList<DevRequest> log = host.service().requests_to(path);
        return log.isEmpty() ? DevRequest() : log.back();
    }

    QString create_session(qint64 size = 100, const QString &code = QString())
    {
        RelayHttpClient client(config());
        CreateRelaySessionRequest request;
        request.file_size = size;
        request.fp_auth_code = code;
        const CreateRelaySessionResult result = client.create_transfer_session(request);
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        return result.transfer_id;
    }

    // A request written by hand, for bodies the client never sends; status and error code.
    std::pair<int, QString> raw_request(const QByteArray &verb, const QString &path,
        const QByteArray &type, const QByteArray &body)
    {
        QNetworkAccessManager network;
        QNetworkRequest request(host.base_url().resolved(QUrl(path)));
        request.setRawHeader("Cookie", "vf_sid=" + cookie.toUtf8());
        request.setHeader(QNetworkRequest::ContentTypeHeader, type);
        QNetworkReply *reply = network.sendCustomRequest(request, verb, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QString error
            = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("error")).toString();
        reply->deleteLater();
        return { status, error };
    }

    QString create_code(qint64 size = 100, const QString &reservation = QString())
    {
        RelayHttpClient client(config());
        CreateFilePassAuthorizationRequest request;
        request.file_size = size;
        request.reservation_id = reservation;
        const auto result = client.create_dero_zaru_authorization(request);
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        return result.auth_code;
    }

    DevServiceHost host { { QStringLiteral("EU"), QStringLiteral("US") } };
    QString cookie;
    QStringList rotations;
    std::atomic<std::int64_t> now { 1'800'000'000 };
};

// --- the mechanics every operation shares ---

TEST_F(RelayHttpClientTest, SendsAcceptAndOwnCookieOnly)
{
    // Sent as held; only a trailing blank would be lost, to the HTTP parser of the service.
    RelayHttpClient client(config(QStringLiteral(" spa ced")));
    (void)client.get_connection_meta();
    const DevRequest request = last_request(QStringLiteral("/api/v1/get-conx-meta"));
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header_values("Accept"), QList<QByteArray> { "application/json" });
    EXPECT_EQ(request.header_values("Cookie"), QList<QByteArray> { "vf_sid= spa ced" });
    EXPECT_TRUE(request.header_values("Content-Type").isEmpty());

    RelayHttpClient anonymous(config(QString()));
    const RelayConnectionMetaResult result = anonymous.get_connection_meta();
    EXPECT_TRUE(last_request(QStringLiteral("/api/v1/get-conx-meta")).header_values("Cookie").isEmpty());
    EXPECT_EQ(result.http_status, 401);
    EXPECT_EQ(result.error_category, C::auth_expired);
    EXPECT_EQ(result.error, QStringLiteral("session_expired"));
}

TEST_F(RelayHttpClientTest, StalledReplyEndsAsNetworkError)
{
    DevFault stall;
    stall.stall = true;
    host.service().queue_fault(QStringLiteral("/api/v1/get-conx-meta"), stall);
    RelayClientConfig c = config();
    c.http_timeout_ms = 300;
    RelayHttpClient client(c);
    const RelayConnectionMetaResult result = client.get_connection_meta();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.http_status, 0);
    EXPECT_EQ(result.error_category, C::network_error);
    EXPECT_TRUE(result.error.isEmpty());
}

TEST_F(RelayHttpClientTest, RotatedCookieIsAdoptedOnceAndSentNext)
{
    DevFault rotate;
    rotate.rotate_cookie = true;
    host.service().queue_fault(QStringLiteral("/api/v1/get-conx-meta"), rotate);
    RelayHttpClient client(config());
    ASSERT_TRUE(client.get_connection_meta().ok);
    ASSERT_EQ(rotations.size(), 1);
    EXPECT_NE(rotations.front(), cookie);
    EXPECT_EQ(client.session_cookie(), rotations.front());
    EXPECT_TRUE(client.get_connection_meta().ok); // the old cookie is gone on the service
    EXPECT_EQ(last_request(QStringLiteral("/api/v1/get-conx-meta")).header_values("Cookie"),
        QList<QByteArray> { "vf_sid=" + rotations.front().toUtf8() });
    EXPECT_EQ(rotations.size(), 1);
}

TEST_F(RelayHttpClientTest, RefusedBaseUrlSendsNothing)
{
    for (const char *base : { "http://relay.example.test/", "ftp://127.0.0.1/", "" }) {
        SCOPED_TRACE(base);
        RelayClientConfig c = config();
        c.relay_http_base_url = QUrl(QString::fromLatin1(base));
        RelayHttpClient client(c);
        host.service().clear_requests();
        const CancelRelaySessionResult result = client.cancel_transfer_session({ QStringLiteral("x") });
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.http_status, 0);
        EXPECT_EQ(result.error_category, C::invalid_transition);
        EXPECT_EQ(result.error, QStringLiteral("invalid_relay_endpoint"));
        EXPECT_TRUE(host.service().requests().isEmpty());
    }
}

TEST_F(RelayHttpClientTest, RedirectIsNotFollowed)
{
    reply_once(QStringLiteral("/api/v1/cancel-transfer-session"), 302, {},
        { { "Location", host.base_url(QStringLiteral("US")).toString().toUtf8() + "api/v1/x" } });
    RelayHttpClient client(config());
    host.service().clear_requests();
    const CancelRelaySessionResult result = client.cancel_transfer_session({ QStringLiteral("x") });
    EXPECT_EQ(result.http_status, 302);
    EXPECT_EQ(result.error_category, C::invalid_transition);
    EXPECT_EQ(host.service().requests().size(), 1);
}

// Failure classification, through canned replies of one route.
TEST_F(RelayHttpClientTest, FailuresMapToCategories)
{
    struct Row
    {
        int status;
        QByteArray body;
        devservice::HeaderPairs headers;
        C category;
        const char *error;
    };
    const Row rows[] = {
        { 401, {}, {}, C::auth_expired, "" },
        { 401, R"({"error":"file_too_large"})", {}, C::file_too_large, "file_too_large" },
        { 429, {}, {}, C::rate_limited, "" },
        { 429, R"({"error":"quota_exceeded"})", {}, C::quota_exceeded, "quota_exceeded" },
        { 503, R"({"error":"dero_zaru_unavailable"})", {}, C::pass_required,
            "dero_zaru_unavailable" },
        { 503, {}, {}, C::server_error, "" },
        { 404, {}, {}, C::invalid_transition, "" },
        { 404, R"({"error":"no_such_thing"})", {}, C::unknown, "no_such_thing" },
        { 404, R"({"code":" relay_transfer_not_found "})", {}, C::invalid_transition,
            "relay_transfer_not_found" },
        { 403, "<html>Just a moment</html>", { { "Content-Type", "text/html" } },
            C::cloudflare_challenge, "" },
        { 403, {}, { { "cf-mitigated", "challenge" } }, C::cloudflare_challenge, "" },
        { 200, "<html>", {}, C::invalid_transition, "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.status);
        SCOPED_TRACE(row.body.toStdString());
        reply_once(QStringLiteral("/api/v1/refresh-transfer-session"), row.status, row.body,
            row.headers);
        RelayHttpClient client(config());
        const RefreshRelaySessionResult result
            = client.refresh_transfer_session({ QStringLiteral("x"), 0 });
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.http_status, row.status);
        EXPECT_EQ(result.error_category, row.category);
        EXPECT_EQ(result.error, QString::fromLatin1(row.error));
    }
}

// --- connection metadata ---

TEST_F(RelayHttpClientTest, ConnectionMetaRoutes)
{
    const QUrl base = host.base_url();
    const QString authority = QStringLiteral("%1:%2").arg(base.host()).arg(base.port());
    RelayHttpClient client(config());
    RelayConnectionMetaResult result = client.get_connection_meta();
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.ws_url, QUrl(QStringLiteral("ws://%1/relay").arg(authority)));
    EXPECT_EQ(result.http_route, QUrl(QStringLiteral("http://%1").arg(authority)));

    devservice::DevRelaySettings settings;
    settings.absolute_lb_http_route = true;
    host.service().set_relay_settings(settings);
    result = client.get_connection_meta();
    EXPECT_EQ(result.http_route, QUrl(QStringLiteral("http://%1").arg(authority)));

    struct Row
    {
        const char *route;
        QString expected;
    };
    const Row rows[] = {
        { "relay.example.test:8443/r", QStringLiteral("http://relay.example.test:8443/r") },
        { "/lb/1", QStringLiteral("http://%1/lb/1").arg(authority) },
        { "https://lb.example.test/x", QStringLiteral("https://lb.example.test/x") },
        { "", QString() },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.route);
        reply_once(QStringLiteral("/api/v1/get-conx-meta"), 200,
            QJsonDocument(QJsonObject { { QStringLiteral("ws_host"), QStringLiteral("ws://h/") },
                              { QStringLiteral("lb_http_route"), QString::fromLatin1(row.route) } })
                .toJson());
        result = client.get_connection_meta();
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.http_route, QUrl(row.expected));
    }
    reply_once(QStringLiteral("/api/v1/get-conx-meta"), 200, R"({"ws_host":5})");
    result = client.get_connection_meta();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_category, C::invalid_transition);
}

// --- Dero Zaru authorisation ---

TEST_F(RelayHttpClientTest, CreateAuthorizationRequestsAndRefusals)
{
    struct Row
    {
        qint64 size;
        QString team;
        QString pass;
        QString reservation;
        QByteArray form;
        int status;
        C category;
        QString pass_used;
    };
    const Row rows[] = {
        { 100, {}, {}, {}, "file_size=100&dero_zaru_id=&durable_restart_resume=true", 200, C::none,
            QStringLiteral("7") },
        { 5000, {}, QStringLiteral(" 9 "), QStringLiteral("r+1"),
            "file_size=5000&dero_zaru_id=9&durable_restart_resume=true&reservation_id=r%2B1", 200,
            C::none, QStringLiteral("9") },
        { 5000, {}, QStringLiteral("7"), {},
            "file_size=5000&dero_zaru_id=7&durable_restart_resume=true", 413, C::file_too_large,
            {} },
        { 10'000'000, {}, {}, {}, "file_size=10000000&dero_zaru_id=&durable_restart_resume=true",
            413, C::file_too_large, {} },
        { 10, {}, QStringLiteral("8"), {}, "file_size=10&dero_zaru_id=8&durable_restart_resume=true",
            403, C::pass_required, {} },
        { 10, kTeam, {}, {},
            "file_size=10&team_id=team%201&dero_zaru_id=&durable_restart_resume=true", 403,
            C::pass_required, {} },
        { 10, QStringLiteral("nobody"), {}, {},
            "file_size=10&team_id=nobody&dero_zaru_id=&durable_restart_resume=true", 403,
            C::invalid_transition, {} },
        { 0, {}, {}, {}, "file_size=0&dero_zaru_id=&durable_restart_resume=true", 400, C::unknown,
            {} },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.form.toStdString());
        RelayHttpClient client(config());
        const auto result
            = client.create_dero_zaru_authorization({ row.size, row.team, row.pass, row.reservation });
        const DevRequest request = last_request(QStringLiteral("/api/v1/create-fp-auth-code"));
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, row.form);
        EXPECT_EQ(request.header_values("Content-Type"),
            QList<QByteArray> { "application/x-www-form-urlencoded" });
        EXPECT_EQ(result.http_status, row.status);
        EXPECT_EQ(result.ok, row.status == 200);
        EXPECT_EQ(result.error_category, row.category);
        EXPECT_EQ(result.dero_zaru_id, row.pass_used);
        EXPECT_EQ(result.auth_code.isEmpty(), row.status != 200);
    }
    reply_once(QStringLiteral("/api/v1/create-fp-auth-code"), 200, R"({"auth_code":"a","dero_zaru_id":" "})");
    RelayHttpClient client(config());
    const auto result = client.create_dero_zaru_authorization({ 1, {}, {}, {} });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_category, C::invalid_transition);
}

TEST_F(RelayHttpClientTest, ReleaseAndRenew)
{
    const QString code = create_code(100, QStringLiteral("res-1"));
    RelayHttpClient client(config());

    // Renew sends the reservation always, never the code.
    auto renewed = client.renew_dero_zaru_authorization({ code, QStringLiteral(" res-1 "), {} });
    EXPECT_TRUE(renewed.ok);
    EXPECT_FALSE(renewed.released);
    EXPECT_EQ(last_request(QStringLiteral("/api/v1/renew-fp-auth-code")).body,
        "reservation_id=res-1&durable_restart_resume=true");
    renewed = client.renew_dero_zaru_authorization({ code, QString(), {} });
    EXPECT_EQ(last_request(QStringLiteral("/api/v1/renew-fp-auth-code")).body,
        "reservation_id=&durable_restart_resume=true");
    EXPECT_EQ(renewed.http_status, 409);
    EXPECT_EQ(renewed.error_category, C::pass_required);
    now += 601;
    renewed = client.renew_dero_zaru_authorization({ {}, QStringLiteral("res-1"), {} });
    EXPECT_EQ(renewed.http_status, 409) << "a lapsed lease is not renewed";

    // Bound to a transfer that still streams: not released yet.
    const QString transfer = create_session(100, code);
    ASSERT_TRUE(host.service().set_relay_transfer_streaming(transfer, true));
    auto released = client.release_dero_zaru_authorization({ QStringLiteral(" ") + code, {}, {} });
    EXPECT_EQ(last_request(QStringLiteral("/api/v1/release-fp-auth-code")).body,
        "auth_code=" + code.toUtf8());
    EXPECT_TRUE(released.ok);
    EXPECT_EQ(released.http_status, 202);
    EXPECT_FALSE(released.released);
    ASSERT_TRUE(host.service().set_relay_transfer_complete(transfer));
    released = client.release_dero_zaru_authorization({ code, {}, {} });
    EXPECT_TRUE(released.ok);
    EXPECT_TRUE(released.released);
    released = client.release_dero_zaru_authorization({ code, {}, {} });
    EXPECT_FALSE(released.ok);
    EXPECT_EQ(released.http_status, 409);
    EXPECT_EQ(released.error, QStringLiteral("dero_zaru_unavailable"));

    // Another account cannot release this account's code.
    const QString other = create_code();
    RelayHttpClient bob(config(host.service().open_session(QStringLiteral("bob"))));
    EXPECT_EQ(bob.release_dero_zaru_authorization({ other, {}, {} }).http_status, 409);

    struct Row
    {
        int status;
        QByteArray body;
        bool released;
    };
    for (const Row &row : { Row { 202, "{}", false }, Row { 200, "{}", true },
             Row { 200, R"({"released":"false"})", true }, Row { 200, R"({"released":false})", false } }) {
        reply_once(QStringLiteral("/api/v1/release-fp-auth-code"), row.status, row.body);
        released = client.release_dero_zaru_authorization({ {}, QStringLiteral("r"), QStringLiteral("t") });
        EXPECT_EQ(last_request(QStringLiteral("/api/v1/release-fp-auth-code")).body,
            "reservation_id=r&team_id=t");
        EXPECT_TRUE(released.ok);
        EXPECT_EQ(released.released, row.released) << row.body.toStdString();
    }
}

// --- transfer sessions ---

TEST_F(RelayHttpClientTest, CreateSessionRequestsAndRefusals)
{
    const QString code = create_code(500);
    const QString spent = create_code(500);
    create_session(10, spent);
    struct Row
    {
        CreateRelaySessionRequest request;
        QByteArray json;
        int status;
        C category;
    };
    const Row rows[] = {
        { { 100, {}, {}, {} }, R"({"file_size":100})", 200, C::none },
        { { 500, QStringLiteral(" a b.txt"), QString(), code },
            R"({"file_name":" a b.txt","file_size":500,"fp_auth_code":")" + code.toUtf8() + "\"}",
            200, C::none },
        { { 51, {}, kTeam, {} }, R"({"file_size":51,"team_id":"team 1"})", 413, C::file_too_large },
        { { 6'000'000'000, {}, {}, {} }, R"({"file_size":6000000000})", 413, C::file_too_large },
        { { 10, {}, {}, spent }, R"({"file_size":10,"fp_auth_code":")" + spent.toUtf8() + "\"}",
            403, C::pass_required },
        { { 10, {}, {}, QStringLiteral("nope") }, R"({"file_size":10,"fp_auth_code":"nope"})", 403,
            C::pass_required },
        { { -1, {}, {}, {} }, R"({"file_size":-1})", 400, C::unknown },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.json.toStdString());
        RelayHttpClient client(config());
        const CreateRelaySessionResult result = client.create_transfer_session(row.request);
        const DevRequest request = last_request(QStringLiteral("/api/v1/create-transfer-session"));
        EXPECT_EQ(request.body, row.json);
        EXPECT_EQ(request.header_values("Content-Type"), QList<QByteArray> { "application/json" });
        EXPECT_EQ(result.http_status, row.status);
        EXPECT_EQ(result.error_category, row.category);
        if (row.status != 200)
            continue;
        EXPECT_TRUE(result.ok);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f-]{36}$"))
                        .match(result.transfer_id)
                        .hasMatch());
        EXPECT_FALSE(result.relay_session_token.isEmpty());
        EXPECT_EQ(result.relay_token_expires_at, now.load() + 3600);
        EXPECT_EQ(result.relay_vertical, QStringLiteral("eu"));
        EXPECT_EQ(result.relay_admission_mode, QStringLiteral("standard"));
        EXPECT_EQ(result.single_link_lookup, QStringLiteral("v1"));
    }

    devservice::DevRelaySettings settings;
    settings.transfers_left = 0;
    host.service().set_relay_settings(settings);
    RelayHttpClient client(config());
    CreateRelaySessionResult result = client.create_transfer_session({ 1, {}, {}, {} });
    EXPECT_EQ(result.http_status, 403);
    EXPECT_EQ(result.error_category, C::quota_exceeded);

    // Replies the client reads as they come: a success without an id is the caller's to judge.
    reply_once(QStringLiteral("/api/v1/create-transfer-session"), 200,
        R"({"relay_session_token":"t","relay_token_expires_at":1.5})");
    result = client.create_transfer_session({ 1, {}, {}, {} });
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.transfer_id.isEmpty());
    EXPECT_EQ(result.relay_token_expires_at, 0);
    reply_once(QStringLiteral("/api/v1/create-transfer-session"), 200,
        R"({"relay_token_expires_at":"7","relay_vertical":3})");
    result = client.create_transfer_session({ 1, {}, {}, {} });
    EXPECT_EQ(result.relay_token_expires_at, 0);
    EXPECT_TRUE(result.relay_vertical.isEmpty());
}

TEST_F(RelayHttpClientTest, RefreshAndCancel)
{
    const QString transfer = create_session(100);
    RelayHttpClient client(config());
    RefreshRelaySessionResult refreshed = client.refresh_transfer_session({ transfer, 0 });
    EXPECT_EQ(last_request(QStringLiteral("/api/v1/refresh-transfer-session")).body,
        R"({"transfer_id":")" + transfer.toUtf8() + "\"}");
    ASSERT_TRUE(refreshed.ok);
    EXPECT_EQ(refreshed.transfer_id, transfer);
    const QUrl base = host.base_url();
    EXPECT_EQ(refreshed.transfer_url,
        QUrl(QStringLiteral("ws://%1:%2/relay/%3").arg(base.host()).arg(base.port()).arg(transfer)));
    EXPECT_EQ(refreshed.relay_vertical, QStringLiteral("eu"));

    struct Row
    {
        QString transfer;
        qint64 size;
        QString as;
        int status;
        C category;
        const char *error;
    };
    const QString bob = host.service().open_session(QStringLiteral("bob"));
    const Row rows[] = {
        { transfer, 100, cookie, 200, C::none, "" },
        { transfer, 101, cookie, 409, C::local_file_changed, "relay_session_file_size_mismatch" },
        { transfer, 0, bob, 403, C::invalid_transition, "relay_transfer_forbidden" },
        { QStringLiteral("00000000-0000-0000-0000-000000000000"), 0, cookie, 404,
            C::invalid_transition, "relay_transfer_not_found" },
        { transfer, 0, QString(), 401, C::auth_expired, "session_expired" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.error);
        RelayHttpClient as(config(row.as));
        refreshed = as.refresh_transfer_session({ row.transfer, row.size });
        EXPECT_EQ(refreshed.http_status, row.status);
        EXPECT_EQ(refreshed.error_category, row.category);
        EXPECT_EQ(refreshed.error, QString::fromLatin1(row.error));
    }
    EXPECT_EQ(last_request(QStringLiteral("/api/v1/refresh-transfer-session")).body,
        R"({"transfer_id":")" + transfer.toUtf8() + "\"}");

    RelayHttpClient other(config(bob));
    EXPECT_EQ(other.cancel_transfer_session({ transfer }).http_status, 404);
    CancelRelaySessionResult cancelled = client.cancel_transfer_session({ transfer });
    EXPECT_TRUE(cancelled.ok);
    EXPECT_TRUE(client.cancel_transfer_session({ transfer }).ok) << "repeatable";
    refreshed = client.refresh_transfer_session({ transfer, 0 });
    EXPECT_EQ(refreshed.http_status, 409);
    EXPECT_EQ(refreshed.error, QStringLiteral("relay_transfer_not_resumable"));

    reply_once(QStringLiteral("/api/v1/refresh-transfer-session"), 200, R"({"transfer_id":"x"})");
    refreshed = client.refresh_transfer_session({ transfer, 0 });
    EXPECT_FALSE(refreshed.ok);
    EXPECT_EQ(refreshed.error_category, C::invalid_transition);
}

// Bodies the service refuses without changing anything.
TEST_F(RelayHttpClientTest, MalformedBodiesAreRefused)
{
    const QString transfer = create_session(100);
    struct Row
    {
        const char *path;
        QByteArray type;
        QByteArray body;
    };
    const Row rows[] = {
        { "/api/v1/create-transfer-session", "application/json", "{" },
        { "/api/v1/create-transfer-session", "application/json", R"({"file_size":"100"})" },
        { "/api/v1/create-transfer-session", "application/json", R"({"file_size":1.5})" },
        { "/api/v1/create-transfer-session", "application/json", R"({"file_size":1,"file_name":2})" },
        { "/api/v1/create-transfer-session", "text/plain", R"({"file_size":1})" },
        { "/api/v1/refresh-transfer-session", "application/json", R"({"transfer_id":1})" },
        { "/api/v1/refresh-transfer-session", "application/json", "[]" },
        { "/api/v1/cancel-transfer-session", "application/json", "{}" },
        { "/api/v1/create-fp-auth-code", "application/x-www-form-urlencoded",
            "file_size=01&dero_zaru_id=&durable_restart_resume=true" },
        { "/api/v1/create-fp-auth-code", "application/x-www-form-urlencoded",
            "file_size=1&durable_restart_resume=true" },
        { "/api/v1/create-fp-auth-code", "application/json", "{}" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body.toStdString());
        EXPECT_EQ(raw_request("POST", QString::fromLatin1(row.path), row.type, row.body),
            std::make_pair(400, QStringLiteral("invalid_request")));
    }
    RelayHttpClient client(config());
    EXPECT_TRUE(client.refresh_transfer_session({ transfer, 100 }).ok) << "nothing changed";
}

// --- single-file links ---

QString descriptor_of(qsizetype bytes, char fill = 'd')
{
    return relay_base64url_encode(QByteArray(bytes, fill));
}

QString link_path(const QString &locator)
{
    return QStringLiteral("/api/v1/relay-single-links/") + relay_single_link_locator_hash(locator);
}

TEST_F(RelayHttpClientTest, SingleLinkPublishReplaceAndLookUp)
{
    const QString transfer = create_session(100);
    const QString locator = relay_single_link_generate_locator();
    const QByteArray key = relay_single_link_generate_key();
    RelaySingleLinkDescriptor descriptor;
    descriptor.transfer_id = transfer;
    descriptor.direct_url_token = QStringLiteral("direct");
    descriptor.encryption = QStringLiteral("none");
    const std::optional<QString> sealed
        = relay_single_link_encrypt_descriptor(descriptor, locator, key);
    ASSERT_TRUE(sealed);

    RelayHttpClient client(config());
    PutRelaySingleLinkResult put = client.put_single_link({ locator, transfer, *sealed, 0 });
    ASSERT_TRUE(put.ok) << put.error.toStdString();
    EXPECT_EQ(put.http_status, 200);
    EXPECT_EQ(put.transfer_id, transfer);
    EXPECT_EQ(put.revision, 1);
    EXPECT_EQ(put.expires_at, now.load() + 24 * 3600);
    DevRequest request = last_request(link_path(locator));
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.header_values("Content-Type"), QList<QByteArray> { "application/json" });
    EXPECT_EQ(request.header_values("Cookie"), QList<QByteArray> { "vf_sid=" + cookie.toUtf8() });
    EXPECT_EQ(request.body,
        R"({"encrypted_descriptor":")" + sealed->toUtf8() + R"(","expected_revision":0,)"
            + R"("transfer_id":")" + transfer.toUtf8() + "\"}");

    // A replacement names the revision it replaces; a stale writer is refused.
    const QString second = descriptor_of(64);
    put = client.put_single_link({ locator, transfer, second, 1 });
    EXPECT_TRUE(put.ok);
    EXPECT_EQ(put.revision, 2);
    for (const qint64 stale : { 0, 1, 3 }) {
        put = client.put_single_link({ locator, transfer, *sealed, stale });
        EXPECT_FALSE(put.ok);
        EXPECT_EQ(put.http_status, 409);
        EXPECT_EQ(put.error, QStringLiteral("relay_single_link_conflict"));
        EXPECT_EQ(put.error_category, C::unknown);
    }
    // Another transfer of the same account cannot take the link over.
    put = client.put_single_link({ locator, create_session(5), second, 2 });
    EXPECT_EQ(put.http_status, 409);

    host.service().clear_requests();
    GetRelaySingleLinkResult got = client.get_single_link(locator);
    ASSERT_TRUE(got.ok) << got.error.toStdString();
    EXPECT_EQ(got.transfer_id, transfer);
    EXPECT_EQ(got.encrypted_descriptor, second);
    EXPECT_EQ(got.revision, 2);
    EXPECT_EQ(got.expires_at, now.load() + 24 * 3600);
    request = last_request(link_path(locator));
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header_values("Accept"), QList<QByteArray> { "application/json" });
    EXPECT_TRUE(request.header_values("Cookie").isEmpty());

    // The first descriptor, sealed for this transfer, opens again from the look-up.
    ASSERT_TRUE(client.put_single_link({ locator, transfer, *sealed, 2 }).ok);
    got = client.get_single_link(locator);
    const auto opened
        = relay_single_link_decrypt_descriptor(got.encrypted_descriptor, locator, key, transfer);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->direct_url_token, QStringLiteral("direct"));
}

TEST_F(RelayHttpClientTest, SingleLinkRefusalsOfTheService)
{
    const QString transfer = create_session(100);
    const QString cancelled = create_session(100);
    const QString locator = relay_single_link_generate_locator();
    const QString descriptor = descriptor_of(41);
    const QString bob = host.service().open_session(QStringLiteral("bob"));
    struct Row
    {
        QString as;
        QString transfer;
        std::int64_t clock_step;
        int status;
        C category;
        const char *error;
    };
    RelayHttpClient owner(config());
    ASSERT_TRUE(owner.cancel_transfer_session({ cancelled }).ok);
    const Row rows[] = {
        { QString(), transfer, 0, 401, C::auth_expired, "session_expired" },
        { QStringLiteral("stale"), transfer, 0, 401, C::auth_expired, "session_expired" },
        { bob, transfer, 0, 403, C::invalid_transition, "relay_transfer_forbidden" },
        { cookie, QStringLiteral("00000000-0000-4000-8000-000000000000"), 0, 403,
            C::invalid_transition, "relay_transfer_forbidden" },
        { cookie, cancelled, 0, 409, C::invalid_transition, "relay_transfer_not_resumable" },
        { cookie, transfer, 24 * 3600, 409, C::invalid_transition, "relay_transfer_not_resumable" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.error);
        now += row.clock_step;
        RelayHttpClient client(config(row.as));
        const PutRelaySingleLinkResult put
            = client.put_single_link({ locator, row.transfer, descriptor, 0 });
        now -= row.clock_step;
        EXPECT_FALSE(put.ok);
        EXPECT_EQ(put.http_status, row.status);
        EXPECT_EQ(put.error_category, row.category);
        EXPECT_EQ(put.error, QString::fromLatin1(row.error));
    }
    // Nothing of the refused writes was kept.
    EXPECT_EQ(owner.get_single_link(locator).http_status, 404);

    // A link stops resolving when its transfer expires or is cancelled.
    ASSERT_TRUE(owner.put_single_link({ locator, transfer, descriptor, 0 }).ok);
    EXPECT_TRUE(owner.get_single_link(locator).ok);
    now += 24 * 3600;
    GetRelaySingleLinkResult got = owner.get_single_link(locator);
    EXPECT_EQ(got.http_status, 404);
    EXPECT_EQ(got.error_category, C::invalid_transition);
    EXPECT_EQ(got.error, QStringLiteral("relay_transfer_not_found"));
    now -= 24 * 3600;
    ASSERT_TRUE(owner.get_single_link(locator).ok);
    ASSERT_TRUE(owner.cancel_transfer_session({ transfer }).ok);
    EXPECT_EQ(owner.get_single_link(locator).http_status, 404);
    EXPECT_EQ(owner.get_single_link(relay_single_link_generate_locator()).http_status, 404);
}

// Sizes and spellings the client refuses before sending, which the service refuses too.
TEST_F(RelayHttpClientTest, SingleLinkBadInputFailsLocallyAndAtTheService)
{
    const QString transfer = create_session(100);
    const QString locator = relay_single_link_generate_locator();
    const QString good = descriptor_of(41);
    struct Row
    {
        const char *what;
        QString locator;
        QString transfer;
        QString descriptor;
        qint64 revision;
    };
    const Row rows[] = {
        { "40 bytes", locator, transfer, descriptor_of(40), 0 },
        { "16425 bytes", locator, transfer, descriptor_of(16425), 0 },
        { "padding", locator, transfer, descriptor_of(41) + QStringLiteral("="), 0 },
        { "plus", locator, transfer, QStringLiteral("+") + good.mid(1), 0 },
        { "slash", locator, transfer, QStringLiteral("/") + good.mid(1), 0 },
        { "spare bits", locator, transfer, good.left(good.size() - 1) + QStringLiteral("B"), 0 },
        { "upper-case id", locator, transfer.toUpper(), good, 0 },
        { "braced id", locator, QStringLiteral("{") + transfer + QStringLiteral("}"), good, 0 },
        { "blank after locator", locator + QStringLiteral(" "), transfer, good, 0 },
        { "short locator", locator.left(20), transfer, good, 0 },
        { "negative revision", locator, transfer, good, -1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        host.service().clear_requests();
        RelayHttpClient client(config());
        const PutRelaySingleLinkResult put
            = client.put_single_link({ row.locator, row.transfer, row.descriptor, row.revision });
        EXPECT_FALSE(put.ok);
        EXPECT_EQ(put.http_status, 0);
        EXPECT_EQ(put.error_category, C::invalid_transition);
        EXPECT_EQ(put.error, QStringLiteral("invalid_relay_single_link"));
        EXPECT_TRUE(host.service().requests().isEmpty());
    }
    for (const QString &bad : { locator + QStringLiteral(" "), locator.left(21), QString() }) {
        RelayHttpClient client(config());
        const GetRelaySingleLinkResult got = client.get_single_link(bad);
        EXPECT_EQ(got.error, QStringLiteral("invalid_relay_single_link"));
        EXPECT_EQ(got.error_category, C::invalid_transition);
    }
    EXPECT_TRUE(host.service().requests().isEmpty());

    // The same mistakes written by hand reach the service, which refuses them and keeps nothing.
    const auto body = [&](const QString &descriptor, const QByteArray &revision) {
        return R"({"transfer_id":")" + transfer.toUtf8() + R"(","encrypted_descriptor":")"
            + descriptor.toUtf8() + R"(","expected_revision":)" + revision + "}";
    };
    const QString path = link_path(locator);
    struct Raw
    {
        QString path;
        QByteArray body;
    };
    const Raw raws[] = {
        { path, body(descriptor_of(40), "0") },
        { path, body(descriptor_of(16425), "0") },
        { path, body(descriptor_of(41) + QStringLiteral("="), "0") },
        { path, body(QStringLiteral("+") + good.mid(1), "0") },
        { path, body(good, "\"0\"") },
        { path, body(good, "-1") },
        { path, body(good, "0.5") },
        { path, R"({"transfer_id":")" + transfer.toUtf8() + R"(","encrypted_descriptor":")"
                + good.toUtf8() + "\"}" },
        { path.toUpper().replace(QStringLiteral("/API/V1/RELAY-SINGLE-LINKS/"),
              QStringLiteral("/api/v1/relay-single-links/")),
            body(good, "0") },
        { path.chopped(1), body(good, "0") },
    };
    for (const Raw &raw : raws) {
        SCOPED_TRACE(raw.body.left(120).toStdString());
        EXPECT_EQ(raw_request("PUT", raw.path, "application/json", raw.body),
            std::make_pair(400, QStringLiteral("invalid_request")));
    }
    RelayHttpClient client(config());
    EXPECT_EQ(client.get_single_link(locator).http_status, 404);
    EXPECT_EQ(client.put_single_link({ locator, transfer, descriptor_of(16424), 0 }).revision, 1);
}

TEST_F(RelayHttpClientTest, SingleLinkReplyShapes)
{
    const QString transfer = create_session(100);
    const QString locator = relay_single_link_generate_locator();
    const QString descriptor = descriptor_of(41);
    const QString path = link_path(locator);
    const QByteArray id = transfer.toUtf8();
    const QByteArray sealed = descriptor.toUtf8();
    RelayHttpClient client(config());

    struct PutRow
    {
        QByteArray body;
        bool ok;
    };
    const PutRow puts[] = {
        { R"({"transfer_id":")" + id + R"(","revision":7,"expires_at":9})", true },
        { R"({"transfer_id":")" + id + R"(","revision":0,"expires_at":9})", false },
        { R"({"transfer_id":")" + id + R"(","revision":"7","expires_at":9})", false },
        { R"({"transfer_id":")" + id + R"(","revision":1.5,"expires_at":9})", false },
        { R"({"transfer_id":")" + id + R"(","revision":9007199254740992,"expires_at":9})", false },
        { R"({"transfer_id":")" + id + R"(","revision":9007199254740991,"expires_at":9})", true },
        { R"({"transfer_id":")" + id + R"(","revision":7})", false },
        { R"({"transfer_id":")" + transfer.toUpper().toUtf8() + R"(","revision":7,"expires_at":9})",
            false },
    };
    for (const PutRow &row : puts) {
        SCOPED_TRACE(row.body.toStdString());
        reply_once(path, 200, row.body);
        const PutRelaySingleLinkResult put = client.put_single_link({ locator, transfer, descriptor, 0 });
        EXPECT_EQ(put.ok, row.ok);
        EXPECT_EQ(put.error_category, row.ok ? C::none : C::invalid_transition);
    }

    struct GetRow
    {
        int status;
        QByteArray body;
        bool ok;
        C category;
    };
    const QByteArray tail = R"(","revision":2,"expires_at":9})";
    const GetRow gets[] = {
        { 200, R"({"transfer_id":")" + id + R"(","encrypted_descriptor":")" + sealed + tail, true,
            C::none },
        { 200, R"({"transfer_id":")" + transfer.toUpper().toUtf8() + R"(","encrypted_descriptor":")"
                + sealed + tail,
            false, C::invalid_transition },
        { 200, R"({"transfer_id":")" + id + R"(","encrypted_descriptor":")" + sealed + "=" + tail,
            false, C::invalid_transition },
        { 200, R"({"transfer_id":")" + id + R"(","encrypted_descriptor":")"
                + descriptor_of(40).toUtf8() + tail,
            false, C::invalid_transition },
        { 200, R"({"transfer_id":")" + id + R"(","encrypted_descriptor":")" + sealed + "\"}", false,
            C::invalid_transition },
        { 408, R"({"error":"quota_exceeded"})", false, C::network_error },
        { 429, {}, false, C::rate_limited },
        { 404, R"({"error":"relay_transfer_not_found"})", false, C::invalid_transition },
    };
    for (const GetRow &row : gets) {
        SCOPED_TRACE(row.body.toStdString());
        reply_once(path, row.status, row.body);
        const GetRelaySingleLinkResult got = client.get_single_link(locator);
        EXPECT_EQ(got.http_status, row.status);
        EXPECT_EQ(got.ok, row.ok);
        EXPECT_EQ(got.error_category, row.category);
    }
}

// The look-up is anonymous: no cookie out, none taken in, no redirect followed.
TEST_F(RelayHttpClientTest, SingleLinkLookUpIsAnonymous)
{
    const QString locator = relay_single_link_generate_locator();
    const QString path = link_path(locator);
    reply_once(path, 302, {},
        { { "Location", host.base_url(QStringLiteral("US")).toString().toUtf8() + "api/v1/x" },
            { "Set-Cookie", "vf_sid=planted; Path=/; HttpOnly" } });
    RelayHttpClient client(config());
    host.service().clear_requests();
    const GetRelaySingleLinkResult got = client.get_single_link(locator);
    EXPECT_EQ(got.http_status, 302);
    EXPECT_EQ(got.error_category, C::invalid_transition);
    ASSERT_EQ(host.service().requests().size(), 1);
    EXPECT_TRUE(host.service().requests().front().header_values("Cookie").isEmpty());
    EXPECT_EQ(client.session_cookie(), cookie);
    EXPECT_TRUE(rotations.isEmpty());

    RelayClientConfig c = config();
    c.relay_http_base_url = QUrl(QStringLiteral("http://relay.example.test/"));
    RelayHttpClient refused(c);
    host.service().clear_requests();
    EXPECT_EQ(refused.get_single_link(locator).error, QStringLiteral("invalid_relay_single_link"));
    EXPECT_EQ(refused.put_single_link({ locator, create_session(1), descriptor_of(41), 0 }).error,
        QStringLiteral("invalid_relay_endpoint"));
    EXPECT_EQ(host.service().requests_to(path).size(), 0);
}

} // namespace
} // namespace vorlen::desktop::relay
