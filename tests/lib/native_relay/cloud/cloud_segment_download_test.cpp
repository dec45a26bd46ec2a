/*
 * Runs segment downloads against a loopback HTTP server and checks what is sent, collected and
 * refused. Small helpers build the server's answers, pick apart the request it recorded and make
 * the grant the request is built from. A test hands the reply to a response object with begin(),
 * spins the event loop until the reply finishes, then calls finish(), after which the body, the
 * overflow flag and the reservation can be checked. The pool of kept buffers and the reservation's
 * owner may span several downloads, so the order of cases can matter. The closing test needs no
 * network and checks delays and a log line.
 */
#include "native_relay/cloud/cloud_segment_download.h"

#include "native_relay/governor/transfer_resources.h"
#include "support/transfer_host_memory_samples.h"
#include "support/loopback_http_server.h"
#include "support/wait_until.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

using namespace vorlen::native;
using vf::test_support::wait_until;

namespace cloud_segment_download_test {

using Server = vf::test_support::LoopbackHttpServer;

// The extra headers are spliced in before Content-Length, so each must bring its own CRLF. The
// stated length is separate from the body, because the header is not computed from the bytes sent.
QByteArray object_answer(const QByteArray &body, qint64 stated, const QByteArray &extra = {})
{
    return "HTTP/1.1 200 OK\r\nETag: \"e1\"\r\n" + extra
           + "Content-Length: " + QByteArray::number(stated) + "\r\n\r\n" + body;
}

// Starts at index 1 to step over the request line. Names come back in lower case, so lookups must
// be lower case too.
QList<QByteArray> header_names(const QByteArray &head)
{
    QList<QByteArray> names;
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i)
        names.append(lines.at(i).left(lines.at(i).indexOf(':')).trimmed().toLower());
    return names;
}

// The name must be given in lower case, and the first match wins. The request line "GET /o/1
// HTTP/1.1" has no colon and is passed over. Trimming also drops the CR that splitting at LF
// leaves behind. An absent header gives an empty array.
QByteArray header_value(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// Carries the tag both bare and quoted; the quoted form equals the ETag that object_answer sends.
cloud_replies::DownloadGrant grant_for(const QUrl &url)
{
    cloud_replies::DownloadGrant grant;
    grant.url = url;
    grant.object_etag = QStringLiteral("e1");
    grant.if_match = "\"e1\"";
    return grant;
}

class CloudSegmentDownloadTest : public ::testing::Test
{
public:
    // Declared first and so destroyed last, after the network manager and the resources.
    QObject context;
    QNetworkAccessManager network;
    std::shared_ptr<TransferResources> resources = std::make_shared<TransferResources>(
        TransferResourceLimits{}, [] { return vf::test_support::host_memory(); });
};

// The GET carries its If-Match and "identity" and nothing of the account: no cookie from the
// jar, none taken from the answer, and a redirect is not followed.
TEST_F(CloudSegmentDownloadTest, TheObjectGetCarriesOnlyItsGrantAndFollowsNothing)
{
    Server server([](const QByteArray &, QTcpSocket *) {
        return QByteArray("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\n"
                          "Set-Cookie: vf_sid=stolen; Path=/\r\nContent-Length: 0\r\n\r\n");
    });
    // The cookie matches the server's host and path, so an ordinary request would send it. Without
    // such a cookie, finding no Cookie header would prove nothing.
    auto *jar = new QNetworkCookieJar(&network);
    network.setCookieJar(jar);
    QNetworkCookie cookie("vf_sid", "secret");
    cookie.setDomain(QStringLiteral("127.0.0.1"));
    cookie.setPath(QStringLiteral("/"));
    ASSERT_TRUE(jar->insertCookie(cookie));

    QNetworkReply *reply = network.get(cloud_object_get_request(grant_for(server.url("/o/1"))));
    ASSERT_TRUE(wait_until([&] { return reply->isFinished(); }));
    // A followed redirect would go to port 1 and never reach this server's request list, so it is
    // the 302 status that shows it was not followed.
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
    ASSERT_EQ(server.requests.size(), 1u);
    const QByteArray head = server.requests.front();
    EXPECT_EQ(header_value(head, "if-match"), QByteArray("\"e1\""));
    EXPECT_EQ(header_value(head, "accept-encoding"), QByteArray("identity"));
    const QList<QByteArray> names = header_names(head);
    EXPECT_FALSE(names.contains("cookie"));
    EXPECT_FALSE(names.contains("authorization"));
    // The answer's cookie has the same name, host and path, so storing it would replace the old
    // one and leave the count at 1. The value is what tells the two apart.
    const auto kept = jar->cookiesForUrl(server.url("/"));
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept.front().value(), QByteArray("secret"));
    delete reply;
}

TEST_F(CloudSegmentDownloadTest, ABodyIsTakenWithinItsLimitAndOneByteMoreAbortsIt)
{
    const QByteArray object(70000, 'x');
    // Large enough to arrive in many pieces, each placed after the last, through a read buffer
    // a sixth of its size.
    QByteArray pieces(6 * 1048576 + 3, Qt::Uninitialized);
    // The first term repeats every 256 bytes; the second shifts the pattern at each 4096-byte
    // block. Byte 4096 is therefore 1 where byte 0 is 0, and a lost or repeated block shows in the
    // comparison.
    for (qsizetype i = 0; i < pieces.size(); ++i)
        pieces[i] = char((i * 131 + i / 4096) & 0xff);
    struct Case
    {
        const char *name;
        QByteArray body;
        // An upper bound, not an expected size: 69999 bytes under a limit of 70000 pass.
        qint64 limit;
        bool ok;
    };
    const Case cases[] = {
        {"exact", object, 70000, true},
        {"one byte more", object + 'y', 70000, false},
        {"shorter", object.left(69999), 70000, true},
        {"a negative limit takes nothing", object, -1, false},
        {"many pieces", pieces, pieces.size(), true},
        {"many pieces, one byte over", pieces, pieces.size() - 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The stated length is the body's true one, so a refusal comes from the limit and not from
        // a malformed answer.
        Server server([&c](const QByteArray &, QTcpSocket *) {
            return object_answer(c.body, c.body.size());
        });
        auto owner = resources->register_owner(&context, 4);
        // 8 MiB, enough for the largest body of 6 MiB and 3 bytes.
        auto reservation = resources->reserve_memory(owner, 8 << 20);
        CloudSegmentResponse response(&context);
        QNetworkReply *reply = network.get(cloud_object_get_request(grant_for(server.url("/o"))));
        response.begin(reply, c.limit, 30000, true, reservation);
        // With no kept buffers set, begin() makes the room at once. The read buffer allows one
        // byte past the limit, so an excess byte can be seen: 70000 gives 70001, -1 counts as 0
        // and gives 1, and the large bodies are capped at 1048576.
        EXPECT_GE(response.body.capacity(), c.limit > 0 ? c.limit : 0);
        // The network thread runs at most 1 MiB ahead of collection, however large the body.
        EXPECT_EQ(
            reply->readBufferSize(), std::min<qint64>(std::max<qint64>(c.limit, 0) + 1, 1048576));
        ASSERT_TRUE(wait_until([&] { return reply->isFinished(); }));
        EXPECT_EQ(response.finish(reply), c.ok);
        EXPECT_EQ(response.overflow, !c.ok);
        if (c.ok) {
            EXPECT_EQ(response.body, c.body);
            EXPECT_EQ(reservation->resident_bytes(), quint64(c.body.size()));
            const auto answer = cloud_object_answer(reply, true, response.body.size());
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(*answer.etag, QByteArray("\"e1\""));
            EXPECT_EQ(*answer.content_length, QByteArray::number(c.body.size()));
        } else {
            // An overflow discards the whole body rather than cutting it at the limit, and the
            // reservation's resident count falls back to zero.
            EXPECT_TRUE(response.body.isEmpty());
            EXPECT_EQ(reservation->resident_bytes(), 0u);
        }
        delete reply;
    }
}

// A fetch queued behind the connections in use holds no buffer: it takes one of the job's kept
// buffers when its first bytes arrive, so an answer without a body takes none and the next
// segment's fetch gets the memory the last one gave back.
TEST_F(CloudSegmentDownloadTest, WithKeptBuffersABodyTakesOneOnlyWhenItsBytesArrive)
{
    const QByteArray object(3 * 1048576 + 5, 'k');
    struct Case
    {
        const char *name;
        QByteArray answer;
        bool ok;
        QByteArray body;
        // Both counts are running totals over the cases, not figures for one case. The oversized
        // body still raises reused from 1 to 2, since it takes the kept buffer before its last
        // byte is found to be too many.
        std::uint64_t made;
        std::uint64_t reused;
    };
    const Case cases[] = {
        {"an answer without a body takes none", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         true, {}, 0, 0},
        {"a body takes one when it arrives", object_answer(object, object.size()), true, object, 1, 0},
        {"the next body takes the one given back", object_answer(object, object.size()), true, object, 1, 1},
        {"one byte over lets it go", object_answer(object + 'y', object.size() + 1), false, {}, 1, 2},
    };
    // Shared by all the cases, so reordering them would change the expected counts.
    auto buffers = std::make_shared<CloudSegmentBuffers>(4);
    auto owner = resources->register_owner(&context, 4);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Server server([&c](const QByteArray &, QTcpSocket *) { return c.answer; });
        auto reservation = resources->reserve_memory(owner, 8 << 20);
        CloudSegmentResponse response(&context);
        // Must be set before begin(), which then leaves the body without capacity until bytes
        // arrive.
        response.buffers = buffers;
        QNetworkReply *reply = network.get(cloud_object_get_request(grant_for(server.url("/o"))));
        response.begin(reply, object.size(), 30000, true, reservation);
        EXPECT_EQ(response.body.capacity(), 0);
        ASSERT_TRUE(wait_until([&] { return reply->isFinished(); }));
        EXPECT_EQ(response.finish(reply), c.ok);
        EXPECT_EQ(response.body, c.body);
        if (!c.body.isEmpty()) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(response.body.constData()) % 4096, 0u);
        }
        EXPECT_EQ(buffers->counts().made, c.made);
        EXPECT_EQ(buffers->counts().reused, c.reused);
        // The next case's reuse depends on this, and it comes after the checks because giving a
        // buffer back empties the array.
        buffers->give_back(response.body);
        delete reply;
    }
}

// One deadline for the whole response; a deadline of a reply already replaced does nothing.
TEST_F(CloudSegmentDownloadTest, TheDeadlineAbortsOnlyTheReplyItWasArmedFor)
{
    QTcpSocket *held = nullptr;
    // The return type is spelled out because the two branches return different types. The held
    // answer promises 10 bytes and sends 2, so its reply stays open until something aborts it.
    Server server([&](const QByteArray &head, QTcpSocket *socket) -> QByteArray {
        if (head.contains("/held")) {
            held = socket;
            // Headers and a trickle, never the whole body.
            return "HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nContent-Length: 10\r\n\r\nab";
        }
        return object_answer("0123456789", 10);
    });
    CloudSegmentResponse response(&context);
    QNetworkReply *first = network.get(cloud_object_get_request(grant_for(server.url("/held"))));
    // The 50 ms deadline is what ends this reply; an aborted reply reports OperationCanceledError.
    response.begin(first, 10, 50, true);
    ASSERT_TRUE(wait_until([&] { return first->isFinished(); }));
    EXPECT_EQ(first->error(), QNetworkReply::OperationCanceledError);
    EXPECT_TRUE(response.finish(first)); // the error, not an overflow, is what fails it
    EXPECT_TRUE(cloud_object_answer(first, true, response.body.size()).network_error);

    // Armed with 50 ms and replaced at once by the second begin() on the same response, which has
    // its own 30 second deadline.
    QNetworkReply *old_reply = network.get(cloud_object_get_request(grant_for(server.url("/held"))));
    response.begin(old_reply, 10, 50, true);
    QNetworkReply *next = network.get(cloud_object_get_request(grant_for(server.url("/next"))));
    response.begin(next, 10, 30000, true);
    ASSERT_TRUE(wait_until([&] { return next->isFinished(); }));
    EXPECT_TRUE(response.finish(next));
    // Exactly the new reply's bytes: the "ab" collected from the first held answer is gone.
    EXPECT_EQ(response.body, QByteArray("0123456789"));
    // The replaced reply is neither collected nor aborted by the deadline it was armed with.
    EXPECT_FALSE(response.finish(old_reply));
    EXPECT_FALSE(old_reply->isFinished());
    // The server never completes this answer, so the test ends it by hand before deleting it.
    old_reply->abort();
    delete old_reply;
    delete next;
    delete first;
    Q_UNUSED(held);
}

TEST(CloudDownloadRenewalTest, DelaysDoubleFromTheBaseUpToAMinute)
{
    // One entry per renewal, so the table must be at least as long as the renewal limit. The
    // seventh delay would be 64000 and is cut to 60000.
    const int expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000};
    for (int renewals = 0; renewals < k_cloud_download_renewal_limit; ++renewals) {
        SCOPED_TRACE(renewals);
        EXPECT_EQ(cloud_download_renewal_delay_ms(renewals), expected[renewals]);
    }
    // The second argument replaces the base: 10 doubled three times is 80.
    EXPECT_EQ(cloud_download_renewal_delay_ms(3, 10), 80);
    // 999 doubled 40 times is far beyond a 32-bit int, so the cap has to hold without the product
    // overflowing.
    EXPECT_EQ(cloud_download_renewal_delay_ms(40, 999), 60000);
    EXPECT_EQ(cloud_download_retry_line(3, 403, 4000),
              QStringLiteral("vorlenfile.cloud.retry direction=receive retry=3 status=403 "
                             "expired_authorization=true delay_ms=4000"));
}

} // namespace cloud_segment_download_test
