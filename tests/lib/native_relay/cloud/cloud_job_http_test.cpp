/*
 * Runs CloudJobHttp against a loopback HTTP server and checks what it enforces on a reply: body
 * size, deadline, credentials, redirects, cookies and the release of memory funding. The request
 * path selects the canned response in route(), so a test picks the server's behaviour through the
 * URL it asks for. Exchange::get() sends a request and records its reply as the job's current one;
 * fetch() then buffers that reply and waits for its end. That order matters, because
 * finish_response() answers false for a reply the job no longer holds.
 */
#include "native_relay/cloud/cloud_job_http.h"

#include "native_relay/governor/transfer_resources.h"
#include "support/transfer_host_memory_samples.h"
#include "support/loopback_http_server.h"
#include "support/wait_until.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace vorlen::native;
using vf::test_support::wait_until;

namespace cloud_job_http_test {

using LoopbackServer = vf::test_support::LoopbackHttpServer;

// `extra` is spliced in between two header lines, so each header in it must carry its own trailing
// CRLF. Content-Length comes from the body itself: a body of "{}" announces 2, an empty one 0.
QByteArray answer(int status, const QByteArray &body, const QByteArray &extra = {})
{
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n"
           + extra + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray path_of(const QByteArray &head)
{
    // "GET /size/3 HTTP/1.1" splits into three words with the path at index 1; a request line with
    // fewer than two words gives an empty path.
    const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
    return words.size() >= 2 ? words.at(1) : QByteArray();
}

// Lower-cases both sides, so header values are compared without regard to case too. As it is a
// prefix match, "Cookie:" alone asks whether the header is there with whatever value.
bool has_header(const QByteArray &head, const QByteArray &prefix)
{
    for (const QByteArray &line : head.split('\n'))
        if (line.trimmed().toLower().startsWith(prefix.toLower()))
            return true;
    return false;
}

// Answers /size/N with an N-byte body, /redirect with a 302, /cookie with a Set-Cookie, /hold
// never.
QByteArray route(const QByteArray &head)
{
    const QByteArray path = path_of(head);
    // "/size/" is 6 characters long, so "/size/11" leaves "11" and yields 11 bytes; "/size/0" is a
    // valid empty body.
    if (path.startsWith("/size/"))
        return answer(200, QByteArray(path.mid(6).toLongLong(), 'x'));
    // The target is a path that would answer 200, so a followed redirect would show up both as a
    // second request and as a different status.
    if (path == "/redirect")
        return answer(302, "{}", "Location: /size/1\r\n");
    if (path == "/cookie")
        return answer(200, "{}", "Set-Cookie: vf_sid=rotated; Path=/; HttpOnly\r\n");
    // Same shape as /cookie but under another name, to tell the session cookie apart from cookies
    // that must be ignored.
    if (path == "/other-cookie")
        return answer(200, "{}", "Set-Cookie: theme=dark; Path=/\r\n");
    return {};
}

// `context` is declared before `http`, which takes its address; members are destroyed in reverse
// order, so the context outlives the object using it.
struct Exchange
{
    QObject context;
    CloudJobHttp http{&context};

    QNetworkReply *get(const QUrl &url, bool cookie = true)
    {
        QNetworkRequest request(url);
        EXPECT_TRUE(http.headers(request, cookie));
        QNetworkReply *reply = http.network->get(request);
        http.reply = reply;
        return reply;
    }

    // Sends, buffers under the limit and waits for the end; answers finish_response.
    bool fetch(QNetworkReply *reply, qint64 limit, int deadline_ms = 30000)
    {
        // Limit and deadline are set before the wait below lets the event loop deliver any of the
        // body.
        http.begin_response(reply, limit, deadline_ms);
        // An aborted reply is finished as well, so an overflow ends this wait early and only
        // finish_response() tells success from failure.
        EXPECT_TRUE(wait_until([reply] { return reply->isFinished(); }, 30000));
        return http.finish_response(reply);
    }
};


TEST(CloudJobHttpTest, BodiesUpToTheLimitAreKeptAndOneByteMoreAborts)
{
    LoopbackServer server(route);
    struct Case
    {
        qint64 size;
        qint64 limit;
        bool kept;
    };
    // The first two rows pin the default limit to exactly 2097152 bytes. With a limit of -1 even
    // an empty body is refused and flagged as overflow.
    const Case cases[] = {
        {2097152, CloudJobHttp::k_reply_body_limit, true},
        {2097153, CloudJobHttp::k_reply_body_limit, false},
        {0, CloudJobHttp::k_reply_body_limit, true},
        {10, 10, true},
        {11, 10, false},
        {10, -1, false},
        {0, -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " under " << c.limit);
        Exchange exchange;
        const QByteArray path = "/size/" + QByteArray::number(c.size);
        QNetworkReply *reply = exchange.get(server.url(path.constData()));
        const bool ok = exchange.fetch(reply, c.limit);
        EXPECT_EQ(ok, c.kept);
        EXPECT_EQ(exchange.http.response_overflow, !c.kept);
        if (c.kept) {
            EXPECT_EQ(exchange.http.response_body.size(), c.size);
            EXPECT_EQ(reply->error(), QNetworkReply::NoError);
        } else {
            // After an overflow a partial body may remain, but never beyond the limit: at most 10
            // bytes for the 11-byte row. The max() turns a limit of -1 into a bound of 0.
            EXPECT_LE(exchange.http.response_body.size(), std::max<qint64>(c.limit, 0));
            if (c.limit < 0) {
                EXPECT_TRUE(exchange.http.response_body.isEmpty());
            }
            // For size 0 under -1 the reply's own error is left unchecked; the overflow flag and
            // the false result are what count there.
            if (c.size > 0) {
                EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
            }
        }
        delete reply;
    }
}

TEST(CloudJobHttpTest, DeadlineAbortsOnlyTheReplyItWasArmedFor)
{
    LoopbackServer server(route);
    Exchange exchange;
    QNetworkReply *first = exchange.get(server.url("/hold"));
    exchange.http.begin_response(first, CloudJobHttp::k_reply_body_limit, 30000);
    QNetworkReply *second = exchange.get(server.url("/hold"));
    exchange.http.begin_response(second, CloudJobHttp::k_reply_body_limit, 30000);
    // Both requests must have reached the server, so that the checks below concern two live
    // replies, neither of which will be answered.
    ASSERT_TRUE(wait_until([&] { return server.requests.size() == 2; }));

    exchange.http.expire_response(first); // stale: the job has moved on
    EXPECT_FALSE(first->isFinished());
    EXPECT_FALSE(second->isFinished());
    EXPECT_FALSE(exchange.http.finish_response(first)); // not the job's reply any more

    // The real timer fires for the reply it was armed for.
    exchange.http.response_timer.start(1);
    ASSERT_TRUE(wait_until([&] { return second->isFinished(); }));
    EXPECT_EQ(second->error(), QNetworkReply::OperationCanceledError);
    EXPECT_FALSE(first->isFinished());
    first->abort();
    delete first;
    delete second;
}

TEST(CloudJobHttpTest, FundingIsReleasedOnlyAfterTheDisposerRan)
{
    LoopbackServer server(route);
    auto governor = std::make_shared<TransferResources>(
        TransferResourceLimits{}, [] { return vf::test_support::host_memory(); });
    QObject holder;
    auto owner = governor->register_owner(&holder, 64);
    ASSERT_TRUE(owner);

    auto job = std::make_shared<Exchange>();
    job->http.resources = governor;
    // Weak pointers observe the job, reservation and payload without prolonging their lives.
    std::weak_ptr<Exchange> job_alive = job;
    auto reservation = governor->reserve_memory(owner, vf::test_support::kMiB);
    ASSERT_TRUE(reservation);
    std::weak_ptr<TransferMemoryReservation> reservation_alive = reservation;
    auto payload = std::make_shared<int>(7);
    std::weak_ptr<int> payload_alive = payload;

    QPointer<QNetworkReply> reply = job->get(server.url("/size/3"));
    job->http.fund_reply(reply, reservation);
    job->http.fund_reply(reply, reservation); // a second funding changes nothing
    // With the local reference gone, the reservation lives on only through the funding, so its
    // expiry later marks the release.
    reservation.reset();
    EXPECT_EQ(job->http.outstanding_bodies->load(), 1u);
    ASSERT_TRUE(job->fetch(reply, CloudJobHttp::k_reply_body_limit));

    int capacity = 0;
    QObject::connect(governor.get(), &TransferResources::capacityChanged, &holder,
                     [&capacity]() { ++capacity; });
    // Held separately because the count is still read after the job has been destroyed.
    auto counter = job->http.outstanding_bodies;
    CloudJobHttp::retire_reply(job->http, job, reply, std::move(payload));
    job.reset(); // the custody keeps the job alive
    // No event loop has turned since the retirement, so job, reservation, payload and reply must
    // all still exist and no capacity may have been announced.
    EXPECT_FALSE(job_alive.expired());
    EXPECT_FALSE(reservation_alive.expired());
    EXPECT_FALSE(payload_alive.expired());
    EXPECT_FALSE(reply.isNull());
    EXPECT_EQ(counter->load(), 1u);
    EXPECT_EQ(capacity, 0);

    // Retired here, outside any event loop, it is still disposed of by the next loop turn.
    ASSERT_TRUE(wait_until([&] { return counter->load() == 0; }));
    EXPECT_TRUE(reply.isNull());
    EXPECT_TRUE(payload_alive.expired());
    EXPECT_TRUE(job_alive.expired());
    EXPECT_TRUE(reservation_alive.expired());
    EXPECT_EQ(counter->load(), 0u);
    // The capacity signal gets its own wait, as it need not have arrived by the time the counter
    // reaches 0.
    EXPECT_TRUE(wait_until([&] { return capacity >= 1; }));

    // An unfunded reply is not retired a second time.
    Exchange other;
    QNetworkReply *unfunded = other.get(server.url("/size/1"));
    ASSERT_TRUE(other.fetch(unfunded, 10));
    CloudJobHttp::retire_reply(other.http, nullptr, unfunded, nullptr);
    QCoreApplication::processEvents();
    // Still being a child of the network manager shows that the reply was left alone; it is
    // destroyed along with `other`.
    EXPECT_EQ(unfunded->parent(), other.http.network.get());
}

TEST(CloudJobHttpTest, CookieAndBearerFormsExcludeEachOtherAndNoRedirectIsFollowed)
{
    LoopbackServer server(route);
    Exchange exchange;
    // Both credentials are set at once, so each case below proves that the flag makes the choice,
    // not the absence of the other credential.
    exchange.http.session_cookie = QStringLiteral("held-cookie");
    exchange.http.receive_session_token = QStringLiteral("receive-token");

    struct Case
    {
        bool cookie;
        const char *present;
        const char *absent;
    };
    const Case cases[] = {
        {true, "Cookie: vf_sid=held-cookie", "Authorization:"},
        {false, "Authorization: Bearer receive-token", "Cookie:"},
    };
    for (const auto &c : cases) {
        // Emptied on each pass so that index 0 is this pass's request and a size of 1 rules out
        // extra ones.
        server.requests.clear();
        QNetworkReply *reply = exchange.get(server.url("/size/2"), c.cookie);
        ASSERT_TRUE(exchange.fetch(reply, 10));
        ASSERT_EQ(server.requests.size(), 1u);
        EXPECT_TRUE(has_header(server.requests[0], c.present)) << server.requests[0].constData();
        EXPECT_FALSE(has_header(server.requests[0], c.absent)) << server.requests[0].constData();
        EXPECT_TRUE(has_header(server.requests[0], "Accept: application/json"));
        delete reply;
    }

    server.requests.clear();
    QNetworkReply *redirected = exchange.get(server.url("/redirect"));
    ASSERT_TRUE(exchange.fetch(redirected, 10));
    EXPECT_EQ(redirected->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
    ASSERT_EQ(server.requests.size(), 1u); // the Location was never asked for
    delete redirected;

    // Cookies a reply sets never reach the jar, and so never go out on their own.
    QNetworkReply *sets = exchange.get(server.url("/other-cookie"));
    ASSERT_TRUE(exchange.fetch(sets, 10));
    delete sets;
    EXPECT_TRUE(exchange.http.network->cookieJar()->cookiesForUrl(server.url("/")).isEmpty());
    server.requests.clear();
    QNetworkReply *after = exchange.get(server.url("/size/1"));
    ASSERT_TRUE(exchange.fetch(after, 10));
    EXPECT_FALSE(server.requests[0].contains("theme=dark"));
    delete after;

    // An address the service may not be asked at is refused before anything is built.
    QNetworkRequest remote_http(QUrl(QStringLiteral("http://files.example.net/x")));
    // Plain http was accepted for the loopback server but is refused for this host, and the held
    // cookie must not have been written into the request.
    EXPECT_FALSE(exchange.http.headers(remote_http, true));
    EXPECT_TRUE(remote_http.rawHeader("Cookie").isEmpty());
}

TEST(CloudJobHttpTest, RotatedCookiesAreAdoptedOnceFromReplies)
{
    LoopbackServer server(route);
    Exchange exchange;
    QString held = QStringLiteral("first");
    std::vector<QString> reported;
    auto rotated = [&](const QString &cookie) { reported.push_back(cookie); };

    // A null reply is answered with false, leaving `held` and the callback untouched.
    EXPECT_FALSE(adopt_session_cookie_from_reply(nullptr, &held, rotated));
    QNetworkReply *plain = exchange.get(server.url("/other-cookie"));
    ASSERT_TRUE(exchange.fetch(plain, 10));
    EXPECT_FALSE(adopt_session_cookie_from_reply(plain, &held, rotated));
    EXPECT_EQ(held, QStringLiteral("first"));
    // Both passes receive "rotated". The first replaces "first" and returns true; the second finds
    // the value already held, returns false and reports nothing, hence the single entry in
    // `reported`.
    for (int i = 0; i < 2; ++i) {
        QNetworkReply *reply = exchange.get(server.url("/cookie"));
        ASSERT_TRUE(exchange.fetch(reply, 10));
        EXPECT_EQ(adopt_session_cookie_from_reply(reply, &held, rotated), i == 0);
        delete reply;
    }
    EXPECT_EQ(held, QStringLiteral("rotated"));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], QStringLiteral("rotated"));
    delete plain;
}
} // namespace cloud_job_http_test
