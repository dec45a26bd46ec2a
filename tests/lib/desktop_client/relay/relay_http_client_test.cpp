/*
 * Runs RelayHttpClient against a development service hosted by the test itself, and checks both
 * sides of each exchange: the request that arrived there and the result the client made of the
 * reply. The fixture seeds accounts, a session, file passes and a team, and hands out client
 * settings that point at that host. Replies come from the service's own logic or, for shapes it
 * would not send, from a canned reply queued for one path. Local refusals show as HTTP status 0
 * with an error code of the client's own. Expiry is tested by moving the fixture's clock, without
 * waiting.
 */
#include "crypto_hash/digest.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_links.h"
#include "devservice/core/dev_service_host.h"

#include "support/qt_gtest_printers.h"

#include <QDateTime>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace vorlen::desktop::relay {
namespace {

using devservice::DevFault;
using devservice::DevRequest;
using devservice::DevServiceHost;
using C = RelayErrorCategory;

// The blank makes the encoding visible: the name travels as team%201 in a form and unchanged in
// JSON.
const QString kTeam = QStringLiteral("team 1");

// Each test has its own host, session and clock, so queued replies, the request log and ids from
// one test do not reach another.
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
        // The service asks this lambda for the time, so a test reaches an expiry by adding to now.
        host.service().set_clock([this] { return now.load(); });
        // Under the empty scope there are two passes: 7 for files up to 1000 bytes and 9 for files
        // up to 100000. The size tests below rest on these two limits.
        host.service().set_file_passes(QString(),
            R"([{"dero_zaru_id":"7","tier":"T2","max_file_size_raw_decimal":"1000"},)"
            R"({"dero_zaru_id":"9","tier":"T4","max_file_size_raw_decimal":"100000"}])");
        ASSERT_TRUE(host.service().teams_seed(kTeam, QStringLiteral("Team"), QStringLiteral("ada")));
        // The team starts without any file pass and with a limit of 50 bytes, so 51 bytes are too
        // many for it while the same size passes outside the team.
        host.service().set_entitlements(kTeam,
            { { QStringLiteral("plan"), QStringLiteral("Team") },
                { QStringLiteral("max_file_size"), QStringLiteral("50") } });
    }

    // An empty cookie gives a client without a session. Rotated cookies are collected in rotations
    // and not written to the fixture's cookie, which therefore keeps the value from SetUp. The
    // callback holds a pointer to the fixture, so a client must not outlive it.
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

    // The canned reply is used up by one request to the path, after which the service answers by
    // itself again. Loops therefore queue one reply per row, just before the call that takes it.
    void reply_once(const QString &path, int status, const QByteArray &body,
        devservice::HeaderPairs headers = {})
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        fault.headers = std::move(headers);
        host.service().queue_fault(path, fault);
    }

    // Gives an empty request when the path was never called, so a test then fails on a comparison
    // and does not read past the end of the list.
    DevRequest last_request(const QString &path)
    {
        const QList<DevRequest> log = host.service().requests_to(path);
        return log.isEmpty() ? DevRequest() : log.back();
    }

    // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. With
    // a code given, the session is bound to that code and spends it.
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
        // Goes around the client, so the cookie has to be added by hand and neither the body nor
        // the path is checked before it is sent.
        QNetworkAccessManager network;
        QNetworkRequest request(host.base_url().resolved(QUrl(path)));
        request.setRawHeader("Cookie", "vf_sid=" + cookie.toUtf8());
        request.setHeader(QNetworkRequest::ContentTypeHeader, type);
        QNetworkReply *reply = network.sendCustomRequest(request, verb, body);
        QEventLoop loop;
        // Connected before the loop starts, so the signal that ends the loop cannot be missed.
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A body that is not a JSON object gives an empty error here, since fromJson then yields
        // an empty document.
        const QString error
            = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("error")).toString();
        reply->deleteLater();
        return { status, error };
    }

    // Without a pass in the request the service picks one that fits the size. The optional
    // reservation gives the code a name under which it can be renewed or released.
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

    // Clients are pointed at the default address, whose replies name eu as the relay vertical. The
    // US address serves the tests as the target of redirects that must not be followed.
    DevServiceHost host { { QStringLiteral("EU"), QStringLiteral("US") } };
    QString cookie;
    QStringList rotations;
    // Counted in seconds, as the steps of 24 * 3600 show. Atomic, so the service's clock can read
    // it from any thread while a test changes it.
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
    // The blank in front and the one inside both arrive, so the client neither trims nor quotes
    // the value.
    EXPECT_EQ(request.header_values("Cookie"), QList<QByteArray> { "vf_sid= spa ced" });
    EXPECT_TRUE(request.header_values("Content-Type").isEmpty());

    // Without a cookie the header is left out altogether, rather than sent as an empty vf_sid. The
    // service then answers 401, which the client reports as an expired sign-in.
    RelayHttpClient anonymous(config(QString()));
    const RelayConnectionMetaResult result = anonymous.get_connection_meta();
    EXPECT_TRUE(last_request(QStringLiteral("/api/v1/get-conx-meta")).header_values("Cookie").isEmpty());
    EXPECT_EQ(result.http_status, 401);
    EXPECT_EQ(result.error_category, C::auth_expired);
    EXPECT_EQ(result.error, QStringLiteral("session_expired"));
}

// The service takes the request and does not answer, so the client's own limit of 300 ms ends the
// call. Status 0 says that no reply came, and the error text stays empty because there was no
// reply to take a code from.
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
    // One client is used for both calls, because the adopted cookie lives in the client and not in
    // the settings it was built from.
    RelayHttpClient client(config());
    ASSERT_TRUE(client.get_connection_meta().ok);
    // The callback is how the new cookie leaves the client. It must report the same value that
    // session_cookie() returns, or a caller that stores it would keep a session that no longer
    // works.
    ASSERT_EQ(rotations.size(), 1);
    EXPECT_NE(rotations.front(), cookie);
    EXPECT_EQ(client.session_cookie(), rotations.front());
    EXPECT_TRUE(client.get_connection_meta().ok); // the old cookie is gone on the service
    EXPECT_EQ(last_request(QStringLiteral("/api/v1/get-conx-meta")).header_values("Cookie"),
        QList<QByteArray> { "vf_sid=" + rotations.front().toUtf8() });
    // The second reply brought no new cookie, so the callback does not run again.
    EXPECT_EQ(rotations.size(), 1);
}

// Plain http to a host that is not local, a foreign scheme and an empty address are refused before
// a connection is tried. The own error code tells this apart from a network failure, which would
// be network_error with no text.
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

// The 302 itself becomes the result. The target is the host's other address, and the single logged
// request shows that the client did not go there with its cookie.
TEST_F(RelayHttpClientTest, RedirectIsNotFollowed)
{
    reply_once(QStringLiteral("/api/v1/cancel-transfer-session"), 302, {},
        { { "Location", host.base_url(QStringLiteral("US")).toString().toUtf8() + "api/v1/x" } });
    RelayHttpClient client(config());
    host.service().clear_requests();
    const CancelRelaySessionResult result = client.cancel_transfer_session({ QStringLiteral("x") });
    EXPECT_EQ(result.http_status, 302);
    EXPECT_EQ(result.error_category, C::invalid_transition);
    // Counts requests to any path, so a second request caused by the Location header would not be
    // overlooked.
    EXPECT_EQ(host.service().requests().size(), 1);
}

// Failure classification, through canned replies of one route.
TEST_F(RelayHttpClientTest, FailuresMapToCategories)
{
    // One row is one canned reply and what the client must make of it. The refresh route stands
    // for the others here; the classification itself looks at status, headers and body.
    struct Row
    {
        int status;
        QByteArray body;
        devservice::HeaderPairs headers;
        C category;
        const char *error;
    };
    // A known code in the body outranks the status: 401 with file_too_large is a size problem, and
    // 429 with quota_exceeded is a quota and not a rate limit. Without a code the status decides.
    // A 404 with an unfamiliar code becomes unknown, while a bare 404 is invalid_transition. The
    // code is also read from the key code and is trimmed. A 200 that holds no JSON is a failure
    // too.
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
        // The size 0 stands for unknown and is left out of the request, so these rows do not
        // depend on a file size.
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
    // Host and port without a scheme, the part the client has to put in front of a route that is
    // only a path.
    const QString authority = QStringLiteral("%1:%2").arg(base.host()).arg(base.port());
    RelayHttpClient client(config());
    RelayConnectionMetaResult result = client.get_connection_meta();
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.ws_url, QUrl(QStringLiteral("ws://%1/relay").arg(authority)));
    EXPECT_EQ(result.http_route, QUrl(QStringLiteral("http://%1").arg(authority)));

    // The service may send its route as a full address or in a shorter form; the client must
    // arrive at the same URL either way.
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
    // A route with host and port but no scheme gets http, a bare path is placed on the service's
    // own authority, and a full URL is taken as it is. An empty route stays empty and does not
    // fall back to the base address; the reply as a whole is still good.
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
    // The socket address is not optional: a ws_host that is not a string makes the reply a failure
    // in spite of its 200.
    reply_once(QStringLiteral("/api/v1/get-conx-meta"), 200, R"({"ws_host":5})");
    result = client.get_connection_meta();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_category, C::invalid_transition);
}

// --- Dero Zaru authorisation ---

TEST_F(RelayHttpClientTest, CreateAuthorizationRequestsAndRefusals)
{
    // The first four fields are passed to the client in the order of its request structure; the
    // rest is what must be seen on the wire and in the result.
    struct Row
    {
        qint64 size;
        QString team;
        QString pass;
        QString reservation;
        // Compared byte for byte, so the order of the fields counts. dero_zaru_id is sent even
        // when it is empty, while team_id and reservation_id appear only when they are set.
        QByteArray form;
        int status;
        C category;
        // The pass the service settled on, which need not have been named in the request; empty
        // when the request was refused.
        QString pass_used;
    };
    // With no pass named, 100 bytes get pass 7. For 5000 bytes pass 9 works and pass 7, with its
    // limit of 1000, gives 413; 10000000 bytes exceed both. Pass 8 is not held, and the team has
    // no pass at all. The blanks around 9 are trimmed, and the plus in r+1 is sent as %2B, since a
    // bare plus in a form means a blank.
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
    // A code without a usable pass id is of no use: a dero_zaru_id of blanks counts as missing, so
    // the call fails although the status is 200.
    reply_once(QStringLiteral("/api/v1/create-fp-auth-code"), 200, R"({"auth_code":"a","dero_zaru_id":" "})");
    RelayHttpClient client(config());
    const auto result = client.create_dero_zaru_authorization({ 1, {}, {}, {} });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_category, C::invalid_transition);
}

// The first request ties the reservation to account, scope and pass. Later requests under the same
// id must agree in all three, or they get 409.
TEST_F(RelayHttpClientTest, AReservationStaysWithItsAccountScopeAndPass)
{
    // The team gets a pass of its own here, so that the refusal in the team's scope is caused by
    // the reservation and not by a missing pass.
    host.service().set_file_passes(kTeam,
        R"([{"dero_zaru_id":"5","tier":"T2","max_file_size_raw_decimal":"1000"}])");
    RelayHttpClient ada(config());
    RelayHttpClient bob(config(host.service().open_session(QStringLiteral("bob"))));
    const QString reservation = QStringLiteral("res-b");
    ASSERT_TRUE(ada.create_dero_zaru_authorization({ 100, {}, QStringLiteral("7"), reservation }).ok);
    struct Row
    {
        RelayHttpClient *client;
        QString team;
        QString pass;
        int status;
    };
    // The rows change the pass, then the scope, then the account. The last one repeats the
    // original terms and succeeds, so a sender that lost the first reply may ask again.
    for (const Row &row : { Row { &ada, {}, QStringLiteral("9"), 409 },
             Row { &ada, kTeam, QStringLiteral("5"), 409 }, Row { &bob, {}, QStringLiteral("7"), 409 },
             Row { &ada, {}, QStringLiteral("7"), 200 } }) {
        SCOPED_TRACE(row.team.toStdString() + " " + row.pass.toStdString());
        const auto created
            = row.client->create_dero_zaru_authorization({ 100, row.team, row.pass, reservation });
        EXPECT_EQ(created.http_status, row.status);
        EXPECT_EQ(created.error,
            row.status == 409 ? QStringLiteral("dero_zaru_unavailable") : QString());
    }

    // Named under another scope, the reservation is not this request's.
    EXPECT_EQ(ada.renew_dero_zaru_authorization({ {}, reservation, kTeam }).http_status, 409);
    EXPECT_EQ(ada.release_dero_zaru_authorization({ {}, reservation, kTeam }).http_status, 409);
    // The refused renewal and release just above changed nothing, so under the right scope the
    // reservation is still alive.
    EXPECT_TRUE(ada.renew_dero_zaru_authorization({ {}, reservation, {} }).ok);
    const auto released = ada.release_dero_zaru_authorization({ {}, reservation, {} });
    EXPECT_TRUE(released.ok);
    EXPECT_TRUE(released.released);
    // Both calls run while the list is built, the renewal first. After the release neither of them
    // finds the reservation.
    for (const auto &again : { ada.renew_dero_zaru_authorization({ {}, reservation, {} }),
             ada.release_dero_zaru_authorization({ {}, reservation, {} }) }) {
        EXPECT_EQ(again.http_status, 409);
        EXPECT_EQ(again.error, QStringLiteral("dero_zaru_unavailable"));
    }
    // Once released, the id may be reserved afresh, on any pass.
    EXPECT_TRUE(ada.create_dero_zaru_authorization({ 100, {}, QStringLiteral("9"), reservation }).ok);
}

TEST_F(RelayHttpClientTest, ReleaseAndRenew)
{
    // This code is followed through the whole test: renewed by its reservation, left to lapse,
    // bound to a transfer and finally released.
    const QString code = create_code(100, QStringLiteral("res-1"));
    RelayHttpClient client(config());

    // Renew sends the reservation always, never the code.
    auto renewed = client.renew_dero_zaru_authorization({ code, QStringLiteral(" res-1 "), {} });
    EXPECT_TRUE(renewed.ok);
    // Renewing and releasing share a result type, so released has to stay false after a renewal
    // that worked.
    EXPECT_FALSE(renewed.released);
    EXPECT_EQ(last_request(QStringLiteral("/api/v1/renew-fp-auth-code")).body,
        "reservation_id=res-1&durable_restart_resume=true");
    // The code is passed in, but it does not stand in for the missing reservation: the field goes
    // out empty and the service refuses.
    renewed = client.renew_dero_zaru_authorization({ code, QString(), {} });
    EXPECT_EQ(last_request(QStringLiteral("/api/v1/renew-fp-auth-code")).body,
        "reservation_id=&durable_restart_resume=true");
    EXPECT_EQ(renewed.http_status, 409);
    EXPECT_EQ(renewed.error_category, C::pass_required);
    // Moves the clock beyond the lease. The reservation cannot be renewed after that, yet the code
    // still opens the transfer below.
    now += 601;
    renewed = client.renew_dero_zaru_authorization({ {}, QStringLiteral("res-1"), {} });
    EXPECT_EQ(renewed.http_status, 409) << "a lapsed lease is not renewed";

    // Bound to a transfer that still streams: not released yet.
    const QString transfer = create_session(100, code);
    // Streaming holds the code. A release is then accepted with 202 and released false, and the
    // same call frees the code once the transfer is complete, so a caller has to look at released
    // and not only at ok.
    ASSERT_TRUE(host.service().set_relay_transfer_streaming(transfer, true));
    // The blank in front of the code is trimmed, as the body below shows.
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
    // A release works once. Unlike cancelling a transfer, repeating it is an error with status
    // 409.
    released = client.release_dero_zaru_authorization({ code, {}, {} });
    EXPECT_FALSE(released.ok);
    EXPECT_EQ(released.http_status, 409);
    EXPECT_EQ(released.error, QStringLiteral("dero_zaru_unavailable"));

    // A reservation the service never made is neither renewed nor released.
    for (const auto &unknown : { client.renew_dero_zaru_authorization({ {}, QStringLiteral("never-made"), {} }),
             client.release_dero_zaru_authorization({ {}, QStringLiteral("never-made"), {} }) }) {
        EXPECT_EQ(unknown.http_status, 409);
        EXPECT_EQ(unknown.error, QStringLiteral("dero_zaru_unavailable"));
    }

    // Another account cannot release this account's code.
    const QString other = create_code();
    RelayHttpClient bob(config(host.service().open_session(QStringLiteral("bob"))));
    EXPECT_EQ(bob.release_dero_zaru_authorization({ other, {}, {} }).http_status, 409);

    // How released is worked out from a successful reply: 202 means not yet, and 200 means
    // released unless the field is the JSON value false. The text "false" is no boolean and so
    // counts as absent.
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
        // Without a code the reservation identifies what to release, and the team is added because
        // a reservation belongs to one scope.
        EXPECT_EQ(last_request(QStringLiteral("/api/v1/release-fp-auth-code")).body,
            "reservation_id=r&team_id=t");
        EXPECT_TRUE(released.ok);
        EXPECT_EQ(released.released, row.released) << row.body.toStdString();
    }
}

// --- transfer sessions ---

TEST_F(RelayHttpClientTest, CreateSessionRequestsAndRefusals)
{
    // Both codes are good for 500 bytes, but spent is used up at once by a session of 10 bytes, so
    // that the table can show that a code serves one session.
    const QString code = create_code(500);
    const QString spent = create_code(500);
    create_session(10, spent);
    struct Row
    {
        CreateRelaySessionRequest request;
        // Optional fields are absent when empty, not sent as empty strings. The keys come in
        // alphabetical order because QJsonObject sorts them, which makes a comparison by bytes
        // possible.
        QByteArray json;
        int status;
        C category;
    };
    // The file name keeps its leading blank, unlike ids in other requests. 51 bytes are one more
    // than the team may send, and the same error comes without a team for a size of six thousand
    // million. A negative size is sent as it is, so it is the service that refuses it and the
    // client reports unknown.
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
        // The remaining fields are filled from a successful reply only.
        if (row.status != 200)
            continue;
        EXPECT_TRUE(result.ok);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f-]{36}$"))
                        .match(result.transfer_id)
                        .hasMatch());
        EXPECT_FALSE(result.relay_session_token.isEmpty());
        // The token lasts one hour, much less than the day a link lasts, which is why a session
        // can be refreshed.
        EXPECT_EQ(result.relay_token_expires_at, now.load() + 3600);
        EXPECT_EQ(result.relay_vertical, QStringLiteral("eu"));
        EXPECT_EQ(result.relay_admission_mode, QStringLiteral("standard"));
        EXPECT_EQ(result.single_link_lookup, QStringLiteral("v1"));
    }

    // With no transfers left, a request of a single byte is refused. The status is 403, so it is
    // the error code that turns it into quota_exceeded.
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
    // An expiry of 1.5 is not a whole number and is read as 0, without failing the reply.
    EXPECT_EQ(result.relay_token_expires_at, 0);
    reply_once(QStringLiteral("/api/v1/create-transfer-session"), 200,
        R"({"relay_token_expires_at":"7","relay_vertical":3})");
    result = client.create_transfer_session({ 1, {}, {}, {} });
    // Text is not converted either: "7" gives 0, and a number in place of the vertical gives an
    // empty string.
    EXPECT_EQ(result.relay_token_expires_at, 0);
    EXPECT_TRUE(result.relay_vertical.isEmpty());
}

TEST_F(RelayHttpClientTest, RefreshAndCancel)
{
    const QString transfer = create_session(100);
    RelayHttpClient client(config());
    // The size 0 means that the caller does not know it, and the body then names the transfer
    // alone.
    RefreshRelaySessionResult refreshed = client.refresh_transfer_session({ transfer, 0 });
    EXPECT_EQ(last_request(QStringLiteral("/api/v1/refresh-transfer-session")).body,
        R"({"transfer_id":")" + transfer.toUtf8() + "\"}");
    ASSERT_TRUE(refreshed.ok);
    EXPECT_EQ(refreshed.transfer_id, transfer);
    const QUrl base = host.base_url();
    // The address for the upload is built from the service's own address, with the transfer id as
    // the last segment.
    EXPECT_EQ(refreshed.transfer_url,
        QUrl(QStringLiteral("ws://%1:%2/relay/%3").arg(base.host()).arg(base.port()).arg(transfer)));
    EXPECT_EQ(refreshed.relay_vertical, QStringLiteral("eu"));

    struct Row
    {
        QString transfer;
        qint64 size;
        // The session cookie under which the row's request is sent; empty for a client that is
        // signed out.
        QString as;
        int status;
        C category;
        const char *error;
    };
    const QString bob = host.service().open_session(QStringLiteral("bob"));
    // The session was made for 100 bytes, so 101 means that the file has changed since and gets a
    // category of its own. A transfer of another account is forbidden, while an id nobody has is
    // not found. The request without a cookie fails before ownership matters.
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
    // The last row passed the size 0 again, so the body is back to the transfer id alone, although
    // earlier rows sent a size.
    EXPECT_EQ(last_request(QStringLiteral("/api/v1/refresh-transfer-session")).body,
        R"({"transfer_id":")" + transfer.toUtf8() + "\"}");

    // A session whose link has run out is not resumed.
    now += 24 * 3600;
    refreshed = client.refresh_transfer_session({ transfer, 0 });
    EXPECT_EQ(refreshed.http_status, 409);
    EXPECT_EQ(refreshed.error, QStringLiteral("relay_transfer_not_resumable"));
    // The clock goes back, which makes the transfer live again for the cancel checks that follow.
    now -= 24 * 3600;

    RelayHttpClient other(config(bob));
    // Cancelling a transfer of another account gives 404, although refreshing it gave 403.
    EXPECT_EQ(other.cancel_transfer_session({ transfer }).http_status, 404);
    CancelRelaySessionResult cancelled = client.cancel_transfer_session({ transfer });
    EXPECT_TRUE(cancelled.ok);
    EXPECT_TRUE(client.cancel_transfer_session({ transfer }).ok) << "repeatable";
    // A cancelled transfer answers like an expired one, so from this error alone the caller cannot
    // tell the two apart.
    refreshed = client.refresh_transfer_session({ transfer, 0 });
    EXPECT_EQ(refreshed.http_status, 409);
    EXPECT_EQ(refreshed.error, QStringLiteral("relay_transfer_not_resumable"));

    // The reply names another transfer than the one asked for and brings no address for it, so it
    // is not taken as a success.
    reply_once(QStringLiteral("/api/v1/refresh-transfer-session"), 200, R"({"transfer_id":"x"})");
    refreshed = client.refresh_transfer_session({ transfer, 0 });
    EXPECT_FALSE(refreshed.ok);
    EXPECT_EQ(refreshed.error_category, C::invalid_transition);
}

// Bodies the service refuses without changing anything.
TEST_F(RelayHttpClientTest, MalformedBodiesAreRefused)
{
    // A live session whose state is compared at the end, to show that the refused requests left it
    // alone.
    const QString transfer = create_session(100);
    struct Row
    {
        const char *path;
        QByteArray type;
        QByteArray body;
    };
    // The rows cover broken JSON, wrong types, an array in place of an object, missing fields and
    // a valid body under the wrong content type. In the form rows the size 01 is refused for its
    // leading zero, and dero_zaru_id must be present even if it is empty.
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
    // Filler with the right length and alphabet, not something that could be decrypted. 41 bytes
    // give 55 characters without padding; the limits tested below are counted in bytes before
    // encoding.
    return relay_base64url_encode(QByteArray(bytes, fill));
}

// The path carries a hash of the locator, so the service is not told the locator itself by this
// request.
QString link_path(const QString &locator)
{
    return QStringLiteral("/api/v1/relay-single-links/") + relay_single_link_locator_hash(locator);
}

// Follows one link through its life: first write, replacement, refused writes, anonymous look-up,
// and a last write whose descriptor is opened again with the key that stayed with the sender.
TEST_F(RelayHttpClientTest, SingleLinkPublishReplaceAndLookUp)
{
    const QString transfer = create_session(100);
    const QString locator = relay_single_link_generate_locator();
    const QByteArray key = relay_single_link_generate_key();
    RelaySingleLinkDescriptor descriptor;
    descriptor.transfer_id = transfer;
    descriptor.direct_url_token = QStringLiteral("direct");
    descriptor.encryption = QStringLiteral("none");
    // Sealed for this locator and key, and with the transfer id inside; opening it below needs all
    // three again.
    const std::optional<QString> sealed
        = relay_single_link_encrypt_descriptor(descriptor, locator, key);
    ASSERT_TRUE(sealed);

    RelayHttpClient client(config());
    // An expected revision of 0 says that no link exists yet. The service then stores the first
    // one as revision 1.
    PutRelaySingleLinkResult put = client.put_single_link({ locator, transfer, *sealed, 0 });
    ASSERT_TRUE(put.ok) << put.error.toStdString();
    EXPECT_EQ(put.http_status, 200);
    EXPECT_EQ(put.transfer_id, transfer);
    EXPECT_EQ(put.revision, 1);
    // A link lasts 24 hours here, as long as the session it points to.
    EXPECT_EQ(put.expires_at, now.load() + 24 * 3600);
    DevRequest request = last_request(link_path(locator));
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.header_values("Content-Type"), QList<QByteArray> { "application/json" });
    // Publishing needs the owner's session; the look-up further down goes without.
    EXPECT_EQ(request.header_values("Cookie"), QList<QByteArray> { "vf_sid=" + cookie.toUtf8() });
    EXPECT_EQ(request.body,
        R"({"encrypted_descriptor":")" + sealed->toUtf8() + R"(","expected_revision":0,)"
            + R"("transfer_id":")" + transfer.toUtf8() + "\"}");

    // A replacement names the revision it replaces; a stale writer is refused.
    const QString second = descriptor_of(64);
    put = client.put_single_link({ locator, transfer, second, 1 });
    EXPECT_TRUE(put.ok);
    EXPECT_EQ(put.revision, 2);
    // The link is at revision 2. A writer that expects 0 believes there is none, 1 is out of date
    // and 3 is ahead; all three must be refused, so that no writer replaces a version it has not
    // seen.
    for (const qint64 stale : { 0, 1, 3 }) {
        put = client.put_single_link({ locator, transfer, *sealed, stale });
        EXPECT_FALSE(put.ok);
        EXPECT_EQ(put.http_status, 409);
        EXPECT_EQ(put.error, QStringLiteral("relay_single_link_conflict"));
        // The conflict has no category of its own, so a caller has to recognise it by the error
        // code.
        EXPECT_EQ(put.error_category, C::unknown);
    }
    // Another transfer of the same account cannot take the link over.
    put = client.put_single_link({ locator, create_session(5), second, 2 });
    // The revision given was the right one, so the refusal is due to the transfer alone.
    EXPECT_EQ(put.http_status, 409);

    host.service().clear_requests();
    GetRelaySingleLinkResult got = client.get_single_link(locator);
    ASSERT_TRUE(got.ok) << got.error.toStdString();
    EXPECT_EQ(got.transfer_id, transfer);
    // Still the second descriptor: none of the refused writes got through.
    EXPECT_EQ(got.encrypted_descriptor, second);
    EXPECT_EQ(got.revision, 2);
    EXPECT_EQ(got.expires_at, now.load() + 24 * 3600);
    request = last_request(link_path(locator));
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header_values("Accept"), QList<QByteArray> { "application/json" });
    // This client holds a valid cookie, so the missing header shows that the look-up leaves it out
    // on purpose and not for lack of one.
    EXPECT_TRUE(request.header_values("Cookie").isEmpty());

    // The first descriptor, sealed for this transfer, opens again from the look-up.
    ASSERT_TRUE(client.put_single_link({ locator, transfer, *sealed, 2 }).ok);
    got = client.get_single_link(locator);
    // The transfer id from outside is compared with the sealed one, which ties the descriptor to
    // the transfer it is looked up with.
    const auto opened
        = relay_single_link_decrypt_descriptor(got.encrypted_descriptor, locator, key, transfer);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->direct_url_token, QStringLiteral("direct"));
}

TEST_F(RelayHttpClientTest, SingleLinkRefusalsOfTheService)
{
    const QString transfer = create_session(100);
    // A second session, cancelled before the table runs, so that one row can try to publish a link
    // for it.
    const QString cancelled = create_session(100);
    const QString locator = relay_single_link_generate_locator();
    const QString descriptor = descriptor_of(41);
    const QString bob = host.service().open_session(QStringLiteral("bob"));
    struct Row
    {
        QString as;
        QString transfer;
        // Seconds by which the clock is moved ahead for this row's request only.
        std::int64_t clock_step;
        int status;
        C category;
        const char *error;
    };
    RelayHttpClient owner(config());
    ASSERT_TRUE(owner.cancel_transfer_session({ cancelled }).ok);
    // Who asks is settled first, then whose transfer it is, then whether it is still alive. An
    // unknown transfer gets the same answer as a foreign one, so a writer cannot find out which
    // ids exist.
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
        // Set back before the checks, so that the next row finds the transfer alive again.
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
    // Expiry is judged at the time of the look-up and hides the link without removing it: when the
    // clock is set back below, the same link resolves again.
    GetRelaySingleLinkResult got = owner.get_single_link(locator);
    EXPECT_EQ(got.http_status, 404);
    EXPECT_EQ(got.error_category, C::invalid_transition);
    EXPECT_EQ(got.error, QStringLiteral("relay_transfer_not_found"));
    now -= 24 * 3600;
    ASSERT_TRUE(owner.get_single_link(locator).ok);
    ASSERT_TRUE(owner.cancel_transfer_session({ transfer }).ok);
    // Cancelling the transfer takes the link with it; the owner does not have to withdraw the link
    // separately.
    EXPECT_EQ(owner.get_single_link(locator).http_status, 404);
    EXPECT_EQ(owner.get_single_link(relay_single_link_generate_locator()).http_status, 404);
}

// Sizes and spellings the client refuses before sending, which the service refuses too.
TEST_F(RelayHttpClientTest, SingleLinkBadInputFailsLocallyAndAtTheService)
{
    const QString transfer = create_session(100);
    const QString locator = relay_single_link_generate_locator();
    // 41 bytes is the smallest size that is accepted. The faulty spellings below are made from
    // this one, so each row differs from a good request in one point.
    const QString good = descriptor_of(41);
    struct Row
    {
        const char *what;
        QString locator;
        QString transfer;
        QString descriptor;
        qint64 revision;
    };
    // Descriptors of 41 to 16424 bytes are valid, so 40 and 16425 lie just outside. Padding, plus
    // and slash belong to ordinary base64. In the spare bits row, 41 bytes leave two bytes for the
    // last three characters, so the final one has two unused bits; B sets one of them, and a
    // strict decoder must refuse that.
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
        // Emptied per row, so that the empty log below shows that this very call sent nothing.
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
    // The look-up checks the locator by the same rule and does not trim it, so a blank after it is
    // an error and not overlooked.
    for (const QString &bad : { locator + QStringLiteral(" "), locator.left(21), QString() }) {
        RelayHttpClient client(config());
        const GetRelaySingleLinkResult got = client.get_single_link(bad);
        EXPECT_EQ(got.error, QStringLiteral("invalid_relay_single_link"));
        EXPECT_EQ(got.error_category, C::invalid_transition);
    }
    EXPECT_TRUE(host.service().requests().isEmpty());

    // The same mistakes written by hand reach the service, which refuses them and keeps nothing.
    const auto body = [&](const QString &descriptor, const QByteArray &revision) {
        // The revision is inserted as raw JSON text, which lets the rows write a string, a
        // fraction or a negative number.
        return R"({"transfer_id":")" + transfer.toUtf8() + R"(","encrypted_descriptor":")"
            + descriptor.toUtf8() + R"(","expected_revision":)" + revision + "}";
    };
    const QString path = link_path(locator);
    struct Raw
    {
        QString path;
        QByteArray body;
    };
    // After the descriptor sizes and spellings come three bad revisions and one that is missing.
    // The last two rows have a good body and a bad path.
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
    // The largest permitted descriptor is accepted. It becomes revision 1, which confirms that
    // none of the refused requests had stored a first version.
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
    // The revision must be a whole number from 1 to 9007199254740991, the largest whole number up
    // to which a double is exact; the row with one more is refused. The expiry may not be missing,
    // and the transfer id must come back in the same spelling, so upper case does not match.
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
        // A reply with status 200 and a wrong shape ends as invalid_transition, so the caller
        // cannot take the link for published.
        EXPECT_EQ(put.error_category, row.ok ? C::none : C::invalid_transition);
    }

    struct GetRow
    {
        int status;
        QByteArray body;
        bool ok;
        C category;
    };
    // Starts with the quote that closes the descriptor string, so each row can put its own
    // descriptor in front.
    const QByteArray tail = R"(","revision":2,"expires_at":9})";
    // The first row is valid, and the next four each break one rule: spelling of the id, padding,
    // a descriptor below 41 bytes, and no revision. For 408 the status wins and gives
    // network_error, although the body names a quota.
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
    // One reply tests two things at once: the redirect must not be followed, and the cookie it
    // sets must not be taken in.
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
    // The client still holds its own cookie and did not report a rotation, so a look-up cannot
    // change the session that other calls use.
    EXPECT_EQ(client.session_cookie(), cookie);
    EXPECT_TRUE(rotations.isEmpty());

    RelayClientConfig c = config();
    c.relay_http_base_url = QUrl(QStringLiteral("http://relay.example.test/"));
    RelayHttpClient refused(c);
    host.service().clear_requests();
    // With a refused base address the look-up reports a bad link, whereas publishing reports a bad
    // endpoint.
    EXPECT_EQ(refused.get_single_link(locator).error, QStringLiteral("invalid_relay_single_link"));
    EXPECT_EQ(refused.put_single_link({ locator, create_session(1), descriptor_of(41), 0 }).error,
        QStringLiteral("invalid_relay_endpoint"));
    // Counts this path only, because create_session above did reach the service through a client
    // with good settings.
    EXPECT_EQ(host.service().requests_to(path).size(), 0);
}

// --- bundles ---

QByteArray sha(const QByteArray &bytes)
{
    return crypto::sha256(bytes);
}

// Lower case, without braces: the one spelling of an id that the tests here expect client and
// service to take.
QString new_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A bundle as the sender registers it, with the capabilities it keeps for itself.
struct BundleFixture
{
    // Holds hashes in place of the secrets. Tests change single fields of it; the matching secrets
    // below are kept apart for finalizing, cancelling and looking up.
    CreateRelayBundleRequest request;
    QString locator = relay_bundle_generate_locator();
    QByteArray finalize = relay_bundle_generate_capability();
    QByteArray cancel = relay_bundle_generate_capability();
    QByteArray manifest = QByteArray(64, 'm');

    // Ordinals count from 0 in the order of the sizes, and the total is their sum, so { 100, 200 }
    // gives the ordinals 0 and 1 and a total of 300. The result is consistent, and a test that
    // breaks one field breaks only that.
    explicit BundleFixture(const QList<qint64> &sizes)
    {
        request.bundle_id = new_id();
        request.workspace_id = QStringLiteral("private");
        // Hashed as text, since the locator is a string, while the two capabilities are hashed as
        // raw bytes.
        request.locator_hash = sha(locator.toUtf8());
        request.manifest_ciphertext = manifest;
        request.finalize_capability_hash = sha(finalize);
        request.cancel_capability_hash = sha(cancel);
        int ordinal = 0;
        for (const qint64 size : sizes) {
            request.total_size += size;
            // Two filler hashes of 32 bytes, the length the client insists on, the same for each
            // child.
            request.children.append({ ordinal++, new_id(), size, sha(QByteArray(32, 'u')),
                sha(QByteArray(32, 'r')) });
        }
    }
};

// Inserts the id as it is. That is enough for ids from new_id(), which hold nothing that a path
// would have to encode.
QString bundle_path(const QString &id, const char *action)
{
    return QStringLiteral("/api/v1/relay-bundles/%1/%2").arg(id, QLatin1String(action));
}

// Takes a bundle of two files through its states: pending, one child delivered, finalizing,
// completed, and in the end no longer found. Each step checks what the sender, or a recipient
// without a session, gets to see.
TEST_F(RelayHttpClientTest, BundleLifecycleAgainstTheService)
{
    BundleFixture bundle({ 100, 200 });
    RelayHttpClient client(config());
    const CreateRelayBundleResult created = client.create_bundle(bundle.request);
    ASSERT_TRUE(created.ok) << created.error.toStdString();
    EXPECT_EQ(created.status, QStringLiteral("pending"));
    EXPECT_EQ(created.relay_vertical, QStringLiteral("eu"));
    EXPECT_EQ(created.transfer_url.scheme(), QStringLiteral("ws"));
    EXPECT_EQ(created.max_concurrent_relay_streams, 4);
    EXPECT_EQ(created.expires_at, now.load() + 24 * 3600);
    ASSERT_EQ(created.children.size(), 2);
    EXPECT_EQ(created.children[1].file_size, 200);
    EXPECT_FALSE(created.children[0].relay_session_token.isEmpty());

    // The request as the service saw it: sizes as decimal strings, ordinals as numbers.
    const DevRequest sent = last_request(QStringLiteral("/api/v1/relay-bundles"));
    EXPECT_EQ(sent.header_values("Content-Type"), QList<QByteArray> { "application/json" });
    EXPECT_EQ(sent.header_values("Cookie"), QList<QByteArray> { "vf_sid=" + cookie.toUtf8() });
    const QJsonObject body = QJsonDocument::fromJson(sent.body).object();
    // The total of 100 and 200 is sent as text, which keeps large sizes exact in readers that
    // treat JSON numbers as doubles.
    EXPECT_EQ(body.value(QStringLiteral("total_size")), QJsonValue(QStringLiteral("300")));
    // A bundle acts as the parent of its children under its own id, so the same value is sent
    // twice.
    EXPECT_EQ(body.value(QStringLiteral("parent_transfer_id")), body.value(QStringLiteral("bundle_id")));
    EXPECT_FALSE(body.contains(QStringLiteral("fp_auth_code")));
    // Hashes go out in hex, unlike the manifest and the capabilities, which are sent in base64url.
    EXPECT_EQ(body.value(QStringLiteral("locator_hash")).toString(),
        QString::fromLatin1(bundle.request.locator_hash.toHex()));
    const QJsonObject first = body.value(QStringLiteral("children")).toArray().at(0).toObject();
    EXPECT_TRUE(first.value(QStringLiteral("ordinal")).isDouble());
    EXPECT_EQ(first.value(QStringLiteral("file_size")), QJsonValue(QStringLiteral("100")));

    // The recipient's anonymous look-up.
    RelayHttpClient anonymous(config(QString()));
    const FetchRelayBundleManifestResult fetched = anonymous.fetch_bundle_manifest(bundle.locator);
    ASSERT_TRUE(fetched.ok) << fetched.error.toStdString();
    EXPECT_EQ(fetched.bundle_id, bundle.request.bundle_id);
    EXPECT_EQ(fetched.manifest_ciphertext, bundle.manifest);
    ASSERT_EQ(fetched.children.size(), 2);
    EXPECT_EQ(fetched.children[1].child_transfer_id, bundle.request.children[1].child_transfer_id);

    // With an empty reservation the body is an empty JSON object; the bundle is named by the path
    // alone.
    const RefreshRelayBundleRequest refresh { bundle.request.bundle_id, QString() };
    CreateRelayBundleResult refreshed = client.refresh_bundle(refresh);
    ASSERT_TRUE(refreshed.ok) << refreshed.error.toStdString();
    EXPECT_EQ(refreshed.status, QStringLiteral("pending"));
    ASSERT_EQ(refreshed.children.size(), 2);
    // A refresh issues new tokens for children that are still pending, so a caller must replace
    // the ones it kept.
    EXPECT_NE(refreshed.children[0].relay_session_token, created.children[0].relay_session_token);
    EXPECT_EQ(QJsonDocument::fromJson(last_request(bundle_path(bundle.request.bundle_id, "refresh")).body)
                  .object(),
        QJsonObject());

    // Finalizing too early lists what is missing.
    const FinalizeRelayBundleRequest finalize { bundle.request.bundle_id, bundle.finalize };
    // Just the first child is delivered at this point, which leaves the bundle incomplete for the
    // first attempt to finalize.
    host.service().set_relay_transfer_complete(created.children[0].child_transfer_id);
    RelayBundleOperationResult early = client.finalize_bundle(finalize);
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.http_status, 409);
    EXPECT_EQ(early.error, QStringLiteral("relay_bundle_incomplete"));
    EXPECT_EQ(early.error_category, C::unknown);
    // Tells a list that the service sent from none at all, since an empty list alone would not say
    // which it was.
    ASSERT_TRUE(early.children_reported);
    ASSERT_EQ(early.children.size(), 2);
    EXPECT_EQ(early.children[0].status, QStringLiteral("delivered"));
    EXPECT_EQ(early.children[1].status, QStringLiteral("pending"));

    refreshed = client.refresh_bundle(refresh);
    ASSERT_TRUE(refreshed.ok);
    EXPECT_EQ(refreshed.children[0].status, QStringLiteral("delivered"));
    // A delivered child needs no further upload and so gets no token.
    EXPECT_TRUE(refreshed.children[0].relay_session_token.isEmpty());
    host.service().set_relay_transfer_complete(created.children[1].child_transfer_id);
    refreshed = client.refresh_bundle(refresh);
    ASSERT_TRUE(refreshed.ok) << refreshed.error.toStdString();
    // With both children delivered the bundle waits to be finalized, and the reply carries neither
    // children nor tokens.
    EXPECT_EQ(refreshed.status, QStringLiteral("finalizing"));
    EXPECT_TRUE(refreshed.children.isEmpty());

    // Each capability fits one action: the one for cancelling does not finalize.
    EXPECT_EQ(client.finalize_bundle({ bundle.request.bundle_id, bundle.cancel }).error,
        QStringLiteral("relay_bundle_forbidden"));
    // No cookie is needed to finalize, and finalizing again is harmless.
    for (int round = 0; round < 2; ++round) {
        const RelayBundleOperationResult done = anonymous.finalize_bundle(finalize);
        EXPECT_TRUE(done.ok) << done.error.toStdString();
    }
    // A completed bundle can still be refreshed, so a sender that lost the final reply can learn
    // how it ended.
    refreshed = client.refresh_bundle(refresh);
    EXPECT_TRUE(refreshed.ok);
    EXPECT_EQ(refreshed.status, QStringLiteral("completed"));
    // Completion is final; even the right capability cannot cancel the bundle after that.
    const RelayBundleOperationResult late = client.cancel_bundle({ bundle.request.bundle_id, bundle.cancel });
    EXPECT_EQ(late.http_status, 409);
    EXPECT_EQ(late.error, QStringLiteral("relay_bundle_already_completed"));

    // A bundle lasts as long as its link.
    now += 24 * 3600;
    EXPECT_EQ(anonymous.fetch_bundle_manifest(bundle.locator).http_status, 404);
}

TEST_F(RelayHttpClientTest, BundleCancel)
{
    BundleFixture bundle({ 10 });
    RelayHttpClient client(config());
    ASSERT_TRUE(client.create_bundle(bundle.request).ok);
    RelayHttpClient other(config(host.service().open_session(QStringLiteral("bob"))));
    // Refreshing depends on the session, so another account is turned away although it knows the
    // bundle's id.
    const CreateRelayBundleResult foreign = other.refresh_bundle({ bundle.request.bundle_id, {} });
    EXPECT_EQ(foreign.http_status, 403);
    EXPECT_EQ(foreign.error_category, C::invalid_transition);

    // The counterpart of the check in the lifecycle test: the capability for finalizing does not
    // cancel.
    EXPECT_EQ(client.cancel_bundle({ bundle.request.bundle_id, bundle.finalize }).http_status, 403);
    // Cancelling takes the capability, not the session, and may be repeated.
    RelayHttpClient anonymous(config(QString()));
    EXPECT_TRUE(anonymous.cancel_bundle({ bundle.request.bundle_id, bundle.cancel }).ok);
    EXPECT_TRUE(anonymous.cancel_bundle({ bundle.request.bundle_id, bundle.cancel }).ok);
    const FetchRelayBundleManifestResult gone = anonymous.fetch_bundle_manifest(bundle.locator);
    // A cancelled bundle answers 410 and names the reason, while an unknown or expired one answers
    // 404. Neither is worth another try.
    EXPECT_EQ(gone.http_status, 410);
    EXPECT_EQ(gone.error, QStringLiteral("relay_bundle_cancelled"));
    EXPECT_FALSE(gone.retryable);
    const CreateRelayBundleResult refreshed = client.refresh_bundle({ bundle.request.bundle_id, {} });
    // Reading the state of a cancelled bundle works, so ok alone does not mean that uploads may go
    // on; the status has to be looked at.
    EXPECT_TRUE(refreshed.ok);
    EXPECT_EQ(refreshed.status, QStringLiteral("cancelled"));
    // The capability is the right one here, so 409 speaks of the bundle's state and not of a
    // missing right.
    EXPECT_EQ(client.finalize_bundle({ bundle.request.bundle_id, bundle.finalize }).http_status, 409);
    EXPECT_EQ(client.refresh_bundle({ new_id(), {} }).http_status, 404);
}

TEST_F(RelayHttpClientTest, BundleCreateRefusalsOfTheService)
{
    struct Row
    {
        const char *what;
        // Gets a valid bundle and spoils one thing in it, so that a refusal can be traced to that
        // change.
        std::function<void(BundleFixture &)> change;
        int status;
        QString error;
        C category;
    };
    // The first three rows are refused for what the account may do, each with its own status and
    // code. The others break the shape of the request; the client sends them unchecked, and the
    // service answers invalid_request.
    const Row rows[] = {
        { "over the scope's limit",
            [](BundleFixture &b) {
                b.request.workspace_id = kTeam;
                b.request.children[0].file_size = 60;
                // 60 and 20, kept equal to the sum of the children, so that the request fails on
                // the limit of 50 bytes and not on a wrong total.
                b.request.total_size = 80;
            },
            413, QStringLiteral("file_too_large"), C::file_too_large },
        { "unknown team", [](BundleFixture &b) { b.request.workspace_id = QStringLiteral("nope"); },
            403, QStringLiteral("team_access_denied"), C::invalid_transition },
        { "unknown auth code",
            [](BundleFixture &b) { b.request.fp_auth_code = QStringLiteral("made-up"); }, 403,
            QStringLiteral("dero_zaru_unavailable"), C::pass_required },
        { "total beside the children", [](BundleFixture &b) { b.request.total_size += 1; }, 400,
            QStringLiteral("invalid_request"), C::unknown },
        { "upper-case child id",
            [](BundleFixture &b) {
                b.request.children[0].child_transfer_id = b.request.children[0].child_transfer_id.toUpper();
            },
            400, QStringLiteral("invalid_request"), C::unknown },
        { "ordinals out of order", [](BundleFixture &b) { b.request.children[1].ordinal = 0; }, 400,
            QStringLiteral("invalid_request"), C::unknown },
        { "repeated child id",
            [](BundleFixture &b) {
                b.request.children[1].child_transfer_id = b.request.children[0].child_transfer_id;
            },
            400, QStringLiteral("invalid_request"), C::unknown },
        { "short manifest", [](BundleFixture &b) { b.request.manifest_ciphertext.resize(40); }, 400,
            QStringLiteral("invalid_request"), C::unknown },
        { "empty child", [](BundleFixture &b) { b.request.children[0].file_size = 0; }, 400,
            QStringLiteral("invalid_request"), C::unknown },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        BundleFixture bundle({ 10, 20 });
        row.change(bundle);
        RelayHttpClient client(config());
        const CreateRelayBundleResult result = client.create_bundle(bundle.request);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.http_status, row.status);
        EXPECT_EQ(result.error, row.error);
        EXPECT_EQ(result.error_category, row.category);
        // A refused bundle leaves no trace: the service does not know its id afterwards.
        EXPECT_EQ(client.refresh_bundle({ bundle.request.bundle_id, {} }).http_status, 404);
    }

    BundleFixture bundle({ 10 });
    RelayHttpClient client(config());
    // The code is bound to the bundle when it is created and stays bound to it for the checks that
    // follow.
    bundle.request.fp_auth_code = create_code(10);
    ASSERT_TRUE(client.create_bundle(bundle.request).ok);
    // The bundle's code stays held while one of its children streams.
    const QString child = bundle.request.children[0].child_transfer_id;
    ASSERT_TRUE(host.service().set_relay_transfer_streaming(child, true));
    const ReleaseFilePassAuthorizationRequest release { bundle.request.fp_auth_code, {}, {} };
    ReleaseFilePassAuthorizationResult held = client.release_dero_zaru_authorization(release);
    // As with a single transfer, 202 says that the release was noted while the code is still in
    // use.
    EXPECT_EQ(held.http_status, 202);
    EXPECT_FALSE(held.released);
    ASSERT_TRUE(host.service().set_relay_transfer_complete(child));
    // The same request again is refused for its id, although its code is taken by now as well.
    EXPECT_EQ(client.create_bundle(bundle.request).error, QStringLiteral("relay_bundle_exists"));
    BundleFixture again({ 10 });
    again.request.fp_auth_code = bundle.request.fp_auth_code; // bound to the first bundle
    EXPECT_EQ(client.create_bundle(again.request).error, QStringLiteral("dero_zaru_unavailable"));
    // The one child is complete, so nothing holds the code any longer and the same release goes
    // through.
    held = client.release_dero_zaru_authorization(release);
    EXPECT_EQ(held.http_status, 200);
    EXPECT_TRUE(held.released);

    // Works on a copy of the current settings and changes one field, so the others keep their
    // values.
    host.service().set_relay_settings([&] {
        auto settings = host.service().relay_settings();
        settings.transfers_left = 0;
        return settings;
    }());
    const CreateRelayBundleResult quota = client.create_bundle(BundleFixture({ 1 }).request);
    EXPECT_EQ(quota.http_status, 403);
    EXPECT_EQ(quota.error_category, C::quota_exceeded);

    // The cookie has the right form but belongs to no session of the service, which gives 401 as
    // for a client without one.
    RelayHttpClient signed_out(config(QStringLiteral("expired")));
    const CreateRelayBundleResult expired = signed_out.create_bundle(BundleFixture({ 1 }).request);
    EXPECT_EQ(expired.http_status, 401);
    EXPECT_EQ(expired.error_category, C::auth_expired);

    // Bodies the client never sends.
    for (const QByteArray &raw : { QByteArray("{"), QByteArray("[]"),
             QByteArray(R"({"bundle_id":1})"), QByteArray(R"({"bundle_id":"x","children":[]})") }) {
        SCOPED_TRACE(raw.toStdString());
        EXPECT_EQ(raw_request("POST", QStringLiteral("/api/v1/relay-bundles"), "application/json", raw),
            std::make_pair(400, QStringLiteral("invalid_request")));
    }
}

TEST_F(RelayHttpClientTest, BundleLocalPreconditionsSendNothing)
{
    struct Row
    {
        const char *what;
        std::function<void(CreateRelayBundleRequest &)> change;
    };
    // Hashes must have exactly 32 bytes. One byte short, one byte over and none at all are each
    // caught before sending, in the bundle's own fields and in those of its children.
    const Row rows[] = {
        { "31-byte cancel hash", [](CreateRelayBundleRequest &r) { r.cancel_capability_hash.chop(1); } },
        { "33-byte receiver hash",
            [](CreateRelayBundleRequest &r) { r.children[1].receiver_capability_hash.append('x'); } },
        { "empty locator hash", [](CreateRelayBundleRequest &r) { r.locator_hash.clear(); } },
    };
    // Cleared once for the whole first half: building a fixture makes no request, so the log has
    // to be empty until the check after both loops.
    host.service().clear_requests();
    RelayHttpClient client(config());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        BundleFixture bundle({ 1, 2 });
        row.change(bundle.request);
        const CreateRelayBundleResult result = client.create_bundle(bundle.request);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.http_status, 0);
        EXPECT_EQ(result.error, QStringLiteral("relay_hash_failed"));
        EXPECT_EQ(result.error_category, C::invalid_transition);
    }
    const QString locator = relay_bundle_generate_locator();
    // A locator is not repaired: too short, padded, with a blank in front, or of the right length
    // but with a character outside the alphabet, it is refused as it stands.
    for (const QString &bad : { locator.left(21), locator + QStringLiteral("=="),
             QStringLiteral(" ") + locator, locator.left(21) + QStringLiteral("+"), QString() }) {
        SCOPED_TRACE(bad.toStdString());
        const FetchRelayBundleManifestResult result = client.fetch_bundle_manifest(bad);
        EXPECT_EQ(result.error, QStringLiteral("invalid_relay_bundle_link"));
        EXPECT_EQ(result.error_category, C::invalid_transition);
        EXPECT_EQ(result.http_status, 0);
    }
    EXPECT_TRUE(host.service().requests().isEmpty());

    RelayClientConfig c = config();
    c.relay_http_base_url = QUrl(QStringLiteral("http://relay.example.test/"));
    RelayHttpClient refused(c);
    // The look-up reports a refused base address as a bad link, while the calls that need a bundle
    // request report the endpoint.
    EXPECT_EQ(refused.fetch_bundle_manifest(locator).error, QStringLiteral("invalid_relay_bundle_link"));
    EXPECT_EQ(refused.create_bundle(BundleFixture({ 1 }).request).error,
        QStringLiteral("invalid_relay_endpoint"));
    EXPECT_EQ(refused.finalize_bundle({ new_id(), QByteArray(32, 'f') }).error,
        QStringLiteral("invalid_relay_endpoint"));
    EXPECT_TRUE(host.service().requests().isEmpty());
}

// A bundle id is one path segment whatever it holds.
TEST_F(RelayHttpClientTest, BundleIdIsPercentEncodedInPaths)
{
    RelayHttpClient client(config());
    host.service().clear_requests();
    // The outer blanks are trimmed, the slash becomes %2F and the inner blank %20, while ~ . _ and
    // - stay as they are. Without the encoding the slash would split the id in two and address
    // another route.
    const QString id = QStringLiteral(" a/b c~d.e_f-g ");
    (void)client.refresh_bundle({ id, {} });
    (void)client.finalize_bundle({ id, QByteArray(32, 'f') });
    (void)client.cancel_bundle({ id, QByteArray(32, 'c') });
    const QList<DevRequest> log = host.service().requests();
    ASSERT_EQ(log.size(), 3);
    EXPECT_EQ(log[0].path, QStringLiteral("/api/v1/relay-bundles/a%2Fb%20c~d.e_f-g/refresh"));
    EXPECT_EQ(log[1].path, QStringLiteral("/api/v1/relay-bundles/a%2Fb%20c~d.e_f-g/finalize"));
    EXPECT_EQ(log[2].path, QStringLiteral("/api/v1/relay-bundles/a%2Fb%20c~d.e_f-g/cancel"));
    // The secret itself travels here, encoded as base64url; the service compares it with the hash
    // it got when the bundle was created.
    EXPECT_EQ(QJsonDocument::fromJson(log[1].body).object().value(QStringLiteral("finalize_capability")),
        QJsonValue(relay_base64url_encode(QByteArray(32, 'f'))));
    EXPECT_EQ(QJsonDocument::fromJson(log[2].body).object().value(QStringLiteral("cancel_capability")),
        QJsonValue(relay_base64url_encode(QByteArray(32, 'c'))));
    (void)client.refresh_bundle({ new_id(), QStringLiteral(" res ") });
    // The reservation is trimmed too, and it is the one key of the body.
    EXPECT_EQ(QJsonDocument::fromJson(host.service().requests().back().body).object(),
        (QJsonObject { { QStringLiteral("dero_zaru_reservation_id"), QStringLiteral("res") } }));
}

TEST_F(RelayHttpClientTest, BundleCreateReplyShapes)
{
    BundleFixture bundle({ 10, 20 });
    const QByteArray id = bundle.request.bundle_id.toUtf8();
    const QByteArray c0 = bundle.request.children[0].child_transfer_id.toUtf8();
    const QByteArray c1 = bundle.request.children[1].child_transfer_id.toUtf8();
    // The size is inserted as raw JSON text, so that a row can send it as a string or, wrongly, as
    // a number.
    const auto child = [](const QByteArray &cid, int ordinal, const QByteArray &size,
                           const QByteArray &extra = {}) {
        return R"({"ordinal":)" + QByteArray::number(ordinal) + R"(,"child_transfer_id":")" + cid
            + R"(","file_size":)" + size + R"(,"status":"pending","relay_session_token":"tok","relay_token_expires_at":9)"
            + extra + "}";
    };
    // The second argument replaces the number of streams only, which is 4 when it is left out; the
    // rest of the reply stays valid.
    const auto reply = [&](const QByteArray &children, const QByteArray &head = {}) {
        return R"({"bundle_id":")" + id + R"(","parent_transfer_id":")" + id
            + R"(","transfer_url":"https://relay.example.test/r","relay_vertical":"eu","status":"pending","expires_at":5,)"
            + R"("relay_admission_mode":"standard","max_concurrent_relay_streams":)"
            + (head.isEmpty() ? QByteArray("4") : head) + R"(,"children":[)" + children + "]}";
    };
    const QByteArray good = child(c0, 0, "\"10\"") + "," + child(c1, 1, "\"20\"");
    struct Row
    {
        const char *what;
        QByteArray body;
        bool ok;
        int streams;
    };
    // The children must mirror the request: same count, same order, sizes as strings, each pending
    // and with a token free of blanks. The parent id must match in spelling. Streams may run from
    // 1 to 256; a value outside that, or a fraction, fails the reply and is reported as 1, while
    // the other failures still show the 4 that was read.
    const Row rows[] = {
        { "valid", reply(good), true, 4 },
        { "reordered", reply(child(c1, 1, "\"20\"") + "," + child(c0, 0, "\"10\"")), false, 4 },
        { "repeated ordinal", reply(child(c0, 0, "\"10\"") + "," + child(c1, 0, "\"20\"")), false, 4 },
        { "size as number", reply(child(c0, 0, "10") + "," + child(c1, 1, "\"20\"")), false, 4 },
        { "token with a blank",
            reply(child(c0, 0, "\"10\"") + ","
                + QByteArray(child(c1, 1, "\"20\"")).replace("\"tok\"", "\"tok \"")),
            false, 4 },
        { "child not pending",
            reply(child(c0, 0, "\"10\"") + ","
                + QByteArray(child(c1, 1, "\"20\"")).replace("\"pending\"", "\"delivered\"")),
            false, 4 },
        { "one child short", reply(child(c0, 0, "\"10\"")), false, 4 },
        { "one child more", reply(good + "," + child(c0, 2, "\"10\"")), false, 4 },
        { "streams 0", reply(good, "0"), false, 1 },
        { "streams 257", reply(good, "257"), false, 1 },
        { "streams 2.5", reply(good, "2.5"), false, 1 },
        { "upper-case parent",
            QByteArray(reply(good)).replace(R"("parent_transfer_id":")" + id,
                R"("parent_transfer_id":")" + id.toUpper()),
            false, 4 },
    };
    RelayHttpClient client(config());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        reply_once(QStringLiteral("/api/v1/relay-bundles"), 200, row.body);
        const CreateRelayBundleResult result = client.create_bundle(bundle.request);
        EXPECT_EQ(result.ok, row.ok);
        EXPECT_EQ(result.error_category, row.ok ? C::none : C::invalid_transition);
        EXPECT_EQ(result.max_concurrent_relay_streams, row.streams);
        if (row.ok) {
            // The https address from the reply is turned into its socket form, since that is how
            // the caller will connect.
            EXPECT_EQ(result.transfer_url, QUrl(QStringLiteral("wss://relay.example.test/r")));
        }
    }

    struct RetryRow
    {
        QByteArray value;
        int expected;
    };
    // 5000000000 does not fit into an int and is held at 2147483647 rather than wrapping round. A
    // negative number and a number in quotes both give 0, meaning that no wait is known.
    for (const RetryRow &row : { RetryRow { "5000000000", 2147483647 }, RetryRow { "-1", 0 },
             RetryRow { "\"100\"", 0 }, RetryRow { "250", 250 } }) {
        SCOPED_TRACE(row.value.toStdString());
        reply_once(QStringLiteral("/api/v1/relay-bundles"), 503,
            R"({"error":"service_unavailable","retry_after_ms":)" + row.value + "}");
        const CreateRelayBundleResult result = client.create_bundle(bundle.request);
        EXPECT_EQ(result.retry_after_ms, row.expected);
        EXPECT_EQ(result.error_category, C::server_error);
    }

    struct RouteRow
    {
        QByteArray url;
        QUrl expected; // empty: absent
    };
    // http becomes ws, and a socket address is kept. A query, a fragment, a user name, a foreign
    // scheme or a missing host makes the address unusable, and the whole reply fails with it
    // because there would be nowhere to upload to.
    const RouteRow routes[] = {
        { "http://relay.example.test/r", QUrl(QStringLiteral("ws://relay.example.test/r")) },
        { "wss://relay.example.test/r", QUrl(QStringLiteral("wss://relay.example.test/r")) },
        { "https://relay.example.test/r?x=1", {} },
        { "https://relay.example.test/r#f", {} },
        { "https://user@relay.example.test/r", {} },
        { "ftp://relay.example.test/r", {} },
        { "https:///r", {} },
    };
    for (const RouteRow &row : routes) {
        SCOPED_TRACE(row.url.toStdString());
        reply_once(QStringLiteral("/api/v1/relay-bundles"), 200,
            QByteArray(reply(good)).replace("https://relay.example.test/r", row.url));
        const CreateRelayBundleResult result = client.create_bundle(bundle.request);
        EXPECT_EQ(result.ok, !row.expected.isEmpty());
        EXPECT_EQ(result.transfer_url, row.expected);
    }
}

TEST_F(RelayHttpClientTest, BundleRefreshAndFinalizeReplyShapes)
{
    const QString bundle_id = new_id();
    const QByteArray id = bundle_id.toUtf8();
    const QByteArray c0 = new_id().toUtf8();
    const QString path = bundle_path(bundle_id, "refresh");
    // Stops just before the value of status, so each row supplies the status and whatever follows
    // it.
    const QByteArray head = R"({"bundle_id":")" + id + R"(","parent_transfer_id":")" + id + R"(","status":)";
    // The fields that belong to an open bundle. It ends before the value of children, which the
    // rows add.
    const QByteArray open_tail
        = R"(,"transfer_url":"ws://relay.example.test/","relay_vertical":"eu","max_concurrent_relay_streams":2,"children":)";
    const QByteArray pending = R"({"ordinal":0,"child_transfer_id":")" + c0
        + R"(","file_size":"5","status":"pending","relay_session_token":"t","relay_token_expires_at":9})";
    const QByteArray delivered
        = R"({"ordinal":0,"child_transfer_id":")" + c0 + R"(","file_size":"5","status":"delivered"})";
    struct Row
    {
        const char *what;
        QByteArray body;
        bool ok;
    };
    // An open bundle needs its children. A pending child must have a token with an expiry, and a
    // delivered one must not have a token. In a closed state there may be no route, vertical or
    // children, not even an empty list. Chopping 12 characters removes ,"children": from the tail.
    const Row rows[] = {
        { "open, pending child", head + "\"pending\"" + open_tail + "[" + pending + "]}", true },
        { "open, delivered child", head + "\"pending\"" + open_tail + "[" + delivered + "]}", true },
        { "delivered child with a token",
            head + "\"pending\"" + open_tail + "["
                + QByteArray(delivered).replace("}", R"(,"relay_session_token":"t"})") + "]}",
            false },
        { "pending child without expiry",
            head + "\"pending\"" + open_tail + "["
                + QByteArray(pending).replace(R"(,"relay_token_expires_at":9)", "") + "]}",
            false },
        { "child of another status",
            head + "\"pending\"" + open_tail + "["
                + QByteArray(delivered).replace("delivered", "waiting") + "]}",
            false },
        { "open without children", head + "\"pending\"" + open_tail.chopped(12) + "}", false },
        { "completed", head + R"("completed","expires_at":3})", true },
        { "finalizing", head + R"("finalizing"})", true },
        { "completed with empty children", head + R"("completed","children":[]})", false },
        { "completed with a route", head + R"("completed","transfer_url":"ws://r.example.test/"})", false },
        { "completed with a vertical", head + R"("cancelled","relay_vertical":"eu"})", false },
        { "unknown status", head + R"("archived"})", false },
    };
    RelayHttpClient client(config());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        reply_once(path, 200, row.body);
        const CreateRelayBundleResult result = client.refresh_bundle({ bundle_id, {} });
        EXPECT_EQ(result.ok, row.ok);
        EXPECT_EQ(result.error_category, row.ok ? C::none : C::invalid_transition);
    }
    // Repeats the second row to look at the fields, since the table checks only whether a reply is
    // accepted.
    reply_once(path, 200, head + "\"pending\"" + open_tail + "[" + delivered + "]}");
    const CreateRelayBundleResult open = client.refresh_bundle({ bundle_id, {} });
    ASSERT_EQ(open.children.size(), 1);
    EXPECT_EQ(open.children[0].status, QStringLiteral("delivered"));
    EXPECT_EQ(open.max_concurrent_relay_streams, 2);

    const QString finalize = bundle_path(bundle_id, "finalize");
    const QByteArray states = R"([{"child_transfer_id":")" + c0 + R"(","ordinal":0,"status":"failed"}])";
    struct FinalRow
    {
        int status;
        QByteArray body;
        bool ok;
        bool reported;
        C category;
    };
    // Only the JSON value true counts as finalized; false and the text "true" both fail. The
    // children are read only for relay_bundle_incomplete and only when each entry is whole. A
    // spoiled or unwanted list is left out, and the error itself is still reported.
    const FinalRow finals[] = {
        { 200, R"({"finalized":true})", true, false, C::none },
        { 200, R"({"finalized":false})", false, false, C::invalid_transition },
        { 200, R"({"finalized":"true"})", false, false, C::invalid_transition },
        { 409, R"({"error":"relay_bundle_incomplete","children":)" + states + "}", false, true, C::unknown },
        { 409, R"({"error":"relay_bundle_incomplete","children":[{"ordinal":0}]})", false, false, C::unknown },
        { 409, R"({"error":"relay_bundle_cancelled","children":)" + states + "}", false, false, C::unknown },
    };
    for (const FinalRow &row : finals) {
        SCOPED_TRACE(row.body.toStdString());
        reply_once(finalize, row.status, row.body);
        const RelayBundleOperationResult result = client.finalize_bundle({ bundle_id, QByteArray(32, 'f') });
        EXPECT_EQ(result.ok, row.ok);
        EXPECT_EQ(result.children_reported, row.reported);
        EXPECT_EQ(result.error_category, row.category);
        if (row.reported) {
            // value(0) gives a default entry for an empty list, so a missing child fails the
            // comparison and does not end the test run.
            EXPECT_EQ(result.children.value(0).status, QStringLiteral("failed"));
        }
    }
}

TEST_F(RelayHttpClientTest, BundleManifestReplyShapesAndRetries)
{
    const QString locator = relay_bundle_generate_locator();
    // The look-up path is built by hand from the hex SHA-256 of the locator, so a canned reply is
    // taken only if the client derives the same path.
    const QString path = QStringLiteral("/api/v1/relay-bundles/")
        + QString::fromLatin1(sha(locator.toUtf8()).toHex());
    const QByteArray id = new_id().toUtf8();
    const QByteArray manifest = relay_base64url_encode(QByteArray(41, 'm')).toUtf8();
    const auto body = [&](const QByteArray &children, const QByteArray &extra = {}) {
        return R"({"bundle_id":")" + id + R"(","transfer_url":"ws://relay.example.test/","manifest_ciphertext":")"
            + manifest + R"(","max_concurrent_relay_streams":3,"children":)" + children + extra + "}";
    };
    // A recipient sees position, id and size of a child. There is no status and no token, as those
    // are meant for the sender.
    const auto child = [](int ordinal) {
        return R"({"ordinal":)" + QByteArray::number(ordinal) + R"(,"child_transfer_id":")"
            + new_id().toUtf8() + R"(","file_size":"7"})";
    };
    struct Row
    {
        const char *what;
        int status;
        QByteArray body;
        devservice::HeaderPairs headers;
        bool ok;
        // Tells the caller whether the same look-up may succeed later, apart from how long to wait
        // before it.
        bool retryable;
        int retry_after_ms; // -1: a wait of some seconds, checked by range
    };
    const QByteArray past
        = QDateTime::currentDateTimeUtc().addDays(-1).toString(Qt::RFC2822Date).toLatin1();
    // Put together by hand because an HTTP date ends in GMT, while Qt's RFC 2822 form, used for
    // the past date, ends in a numeric offset. The two rows thus cover both endings.
    const QByteArray ahead = QDateTime::currentDateTimeUtc()
                                 .addSecs(600)
                                 .toString(QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
                                 .toLatin1()
        + " GMT";
    // An empty list of children is valid, null is not, and ordinals must ascend. 404 is final,
    // while 408, 429 and 503 may be tried again. Of the two waits the longer one counts: 120 s
    // beats 5000 ms and gives 120000, but 2 s gives way to 5000. Seconds are capped at 2147483, so
    // that the value in milliseconds still fits into an int.
    const Row rows[] = {
        { "empty children", 200, body("[]"), {}, true, false, 0 },
        { "two children", 200, body("[" + child(0) + "," + child(1) + "]"), {}, true, false, 0 },
        { "ordinals 0, 2, 1", 200, body("[" + child(0) + "," + child(2) + "," + child(1) + "]"), {},
            false, false, 0 },
        { "no children", 200, body("null"), {}, false, false, 0 },
        { "manifest padded", 200, QByteArray(body("[]")).replace(manifest, manifest + "="), {}, false,
            false, 0 },
        { "404", 404, R"({"error":"relay_transfer_not_found"})", {}, false, false, 0 },
        { "503", 503, {}, {}, false, true, 0 },
        { "408", 408, {}, {}, false, true, 0 },
        { "429 with seconds and JSON", 429, R"({"retry_after_ms":5000})", { { "Retry-After", "120" } },
            false, true, 120000 },
        { "JSON above the header", 429, R"({"retry_after_ms":5000})", { { "Retry-After", "2" } }, false,
            true, 5000 },
        { "seconds beyond the cap", 503, {}, { { "Retry-After", "99999999" } }, false, true,
            2147483 * 1000 },
        { "date in the past", 503, {}, { { "Retry-After", past } }, false, true, 0 },
        { "date ahead in GMT", 503, {}, { { "Retry-After", ahead } }, false, true, -1 },
    };
    RelayHttpClient client(config());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        reply_once(path, row.status, row.body, row.headers);
        const FetchRelayBundleManifestResult result = client.fetch_bundle_manifest(locator);
        EXPECT_EQ(result.http_status, row.status);
        EXPECT_EQ(result.ok, row.ok);
        EXPECT_EQ(result.retryable, row.retryable);
        // A wait taken from a date depends on the moment it is read. For a date 600 seconds ahead
        // it can only be shorter, so the check leaves 100 seconds of room below.
        if (row.retry_after_ms >= 0) {
            EXPECT_EQ(result.retry_after_ms, row.retry_after_ms);
        } else {
            EXPECT_GT(result.retry_after_ms, 500 * 1000);
            EXPECT_LE(result.retry_after_ms, 600 * 1000);
        }
        if (!row.ok) {
            EXPECT_NE(result.error_category, C::none);
        }
    }

    // No reply at all: a refused connection is worth another try.
    RelayClientConfig c = config();
    QUrl closed = host.base_url();
    // Nothing is expected to listen on this port, so the connection is refused at once and no
    // timeout is involved.
    closed.setPort(1);
    c.relay_http_base_url = closed;
    c.allow_local_http = true;
    RelayHttpClient unreachable(c);
    const FetchRelayBundleManifestResult down = unreachable.fetch_bundle_manifest(locator);
    EXPECT_EQ(down.http_status, 0);
    EXPECT_TRUE(down.retryable);
    // Status 0 is shared by each call without a reply; the error number of the network layer says
    // more about the cause.
    EXPECT_NE(down.network_error, 0);
    EXPECT_EQ(down.error_category, C::network_error);

    DevFault stall;
    stall.stall = true;
    host.service().queue_fault(path, stall);
    c = config();
    c.http_timeout_ms = 300;
    RelayHttpClient impatient(c);
    const FetchRelayBundleManifestResult slow = impatient.fetch_bundle_manifest(locator);
    // Separates a service that did not answer in time from one that could not be reached; both may
    // be tried again.
    EXPECT_TRUE(slow.timed_out);
    EXPECT_TRUE(slow.retryable);
    EXPECT_EQ(slow.error_category, C::network_error);
    host.service().release_held();
}

// Like the single-link look-up: no cookie out, none taken in, no redirect followed.
TEST_F(RelayHttpClientTest, BundleManifestLookUpIsAnonymous)
{
    const QString locator = relay_bundle_generate_locator();
    const QString path = QStringLiteral("/api/v1/relay-bundles/")
        + QString::fromLatin1(sha(locator.toUtf8()).toHex());
    reply_once(path, 302, {},
        { { "Location", host.base_url(QStringLiteral("US")).toString().toUtf8() + "api/v1/x" },
            { "Set-Cookie", "vf_sid=planted; Path=/; HttpOnly" } });
    RelayHttpClient client(config());
    host.service().clear_requests();
    const FetchRelayBundleManifestResult got = client.fetch_bundle_manifest(locator);
    EXPECT_EQ(got.http_status, 302);
    // A redirect is an answer and not a passing fault, so the caller is told not to repeat the
    // look-up.
    EXPECT_FALSE(got.retryable);
    ASSERT_EQ(host.service().requests().size(), 1);
    const DevRequest sent = host.service().requests().front();
    // The client was built with a valid session, so the absent header shows that the manifest
    // look-up does not reveal who is asking.
    EXPECT_TRUE(sent.header_values("Cookie").isEmpty());
    EXPECT_EQ(sent.header_values("Accept"), QList<QByteArray> { "application/json" });
    EXPECT_EQ(client.session_cookie(), cookie);
    EXPECT_TRUE(rotations.isEmpty());
}

} // namespace
} // namespace vorlen::desktop::relay
