/*
 * Runs CloudDirectObjectReply against loopback servers that answer with scripted bytes, well
 * formed or not. The constructor given a body sends a PUT, the one given a size limit a GET. A
 * test builds a server, a request and a reply, lets watch() gather the signals into an Outcome,
 * and compares that and the recorded request with what is expected. The tests own their replies
 * and delete them once finished, while the server is still in scope. The choice between this reply
 * and the manager is tested without traffic.
 */
#include "native_relay/cloud/cloud_direct_object_reply.h"

#include "support/loopback_http_server.h"
#include "support/wait_until.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using vorlen::native::CloudDirectObjectReply;
using vf::test_support::wait_until;

namespace cloud_direct_object_reply_test {

// Each answer closes its connection, as the direct reply expects of a server that is done.
struct Server : vf::test_support::LoopbackHttpServer
{
    // Closing after the answer is also what ends the bodies sent without a length: for those the
    // close is the sole end marker.
    template <typename Handler>
    explicit Server(Handler handler)
        : LoopbackHttpServer(std::move(handler), AfterAnswer::close)
    {
    }
};

// 3 * 1048576 + 896 = 3146624 bytes, so the body cannot pass in one small read or write. The
// values run 7, 38, 69 and so on and repeat after 256 bytes, so a lost, doubled or shifted piece
// shows up in the comparison unless it is a multiple of 256 long.
QByteArray payload()
{
    QByteArray bytes(3 * 1024 * 1024 + 896, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 31 + 7);
    return bytes;
}

// The signal count is kept beside the flag so that a reply finishing twice is noticed. The status
// stays 0 when no status line could be read, because an unset attribute converts to 0.
struct Outcome
{
    bool finished = false;
    int finished_signals = 0;
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};

// Reads one reply as the transport does: what readyRead brings, then the rest at its end.
std::shared_ptr<Outcome> watch(CloudDirectObjectReply *reply)
{
    auto outcome = std::make_shared<Outcome>();
    // With the reply as context object, the connections end with it. The lambdas share the
    // outcome, so it stays valid for them even if the caller has let go of its pointer.
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [reply, outcome]() { outcome->body += reply->readAll(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, outcome]() {
        // Bytes that came without a last readyRead are still in the reply, so the body is complete
        // only after this read.
        outcome->body += reply->readAll();
        outcome->finished = true;
        ++outcome->finished_signals;
        outcome->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        outcome->error = reply->error();
    });
    return outcome;
}

// Returns a copy. After 20 seconds without an end the copy has zero finished signals, so the
// caller's own checks fail as well.
Outcome run(CloudDirectObjectReply *reply)
{
    const auto outcome = watch(reply);
    EXPECT_TRUE(wait_until([&] { return outcome->finished; }, 20000));
    return *outcome;
}

// Content-Length and Host are left out on purpose of these headers: the tests look for them on the
// wire, where the reply has to add them itself.
QNetworkRequest put_request(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setRawHeader("content-type", "application/octet-stream");
    request.setRawHeader("if-none-match", "*");
    return request;
}

} // namespace cloud_direct_object_reply_test

using namespace cloud_direct_object_reply_test;

// The body goes whole on a connection of its own, with the grant's headers and nothing of the
// account, and the answer reads as a manager's reply would: status, error and body.
TEST(CloudDirectObjectReply, AnswersReadAsTheNetworkAccessManagersWould)
{
    struct Case
    {
        const char *name;
        QByteArray answer;
        int status;
        QNetworkReply::NetworkError error;
        QByteArray body;
    };
    // A status of 200 does not mean stored: with 40 bytes stated and 2 sent, the status is 200 and
    // the error RemoteHostClosedError. In the chunked case, pieces of 4 and 7 bytes join to the
    // same 11-byte body as the first case. Status 0 goes with answers that have no HTTP status
    // line.
    const Case cases[] = {
        { "stored, with a length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}", 200,
          QNetworkReply::NoError, "{\"ok\":true}" },
        { "stored, chunked",
          "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"ok\r\n7\r\n\":true}\r\n0\r\n\r\n",
          201, QNetworkReply::NoError, "{\"ok\":true}" },
        { "stored, read to the close", "HTTP/1.1 200 OK\r\n\r\n{}", 200, QNetworkReply::NoError, "{}" },
        { "already stored", "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n", 412,
          QNetworkReply::UnknownContentError, "" },
        { "grant expired", "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\n{}", 403,
          QNetworkReply::ContentAccessDenied, "{}" },
        { "a service fault", "HTTP/1.1 503 Unavailable\r\nContent-Length: 0\r\n\r\n", 503,
          QNetworkReply::ServiceUnavailableError, "" },
        { "closed unanswered", "", 0, QNetworkReply::RemoteHostClosedError, "" },
        { "closed within its stated body", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{}", 200,
          QNetworkReply::RemoteHostClosedError, "{}" },
        { "not HTTP", "SSH-2.0-x\r\n\r\n", 0, QNetworkReply::ProtocolFailure, "" },
    };
    const QByteArray bytes = payload();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server server([&](const QByteArray &, const QByteArray &) { return c.answer; });
        // The escaped slash in the query must reach the server still escaped, since a signed
        // address is no longer the same once decoded. No keepalive is passed here.
        auto *reply = new CloudDirectObjectReply(put_request(server.url("/objects/s0?sig=a%2Fb")),
                                                 bytes, nullptr);
        const Outcome outcome = run(reply);
        EXPECT_EQ(outcome.finished_signals, 1);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.body, c.body);
        ASSERT_EQ(server.requests.size(), 1U);
        // Lowered because header names may come in any case. This also turns %2F into %2f, which
        // is why the expected request line is in small letters.
        const QByteArray head = server.requests.front().toLower();
        EXPECT_TRUE(head.startsWith("put /objects/s0?sig=a%2fb http/1.1\r\n"));
        EXPECT_TRUE(head.contains("\r\ncontent-length: " + QByteArray::number(bytes.size())));
        EXPECT_TRUE(head.contains("\r\nif-none-match: *"));
        EXPECT_TRUE(head.contains("\r\nhost: 127.0.0.1:"));
        EXPECT_FALSE(head.contains("cookie"));
        EXPECT_EQ(server.bodies.front(), bytes);
        delete reply;
    }
}

// The segment's buffer goes back to the job's buffers at commit only when nothing else holds
// it: a finished reply lets go of the body and of what it kept alive, and an abort does too.
TEST(CloudDirectObjectReply, AFinishedOrAbortedReplyLetsGoOfTheBodyAndItsKeepalive)
{
    for (const bool abort : { false, true }) {
        SCOPED_TRACE(abort ? "aborted" : "finished");
        Server server([&](const QByteArray &, const QByteArray &) {
            return abort ? QByteArray() : QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        });
        // Held open, so only the abort ends it.
        Server holding([](const QByteArray &, const QByteArray &) { return QByteArray(); });
        // QByteArray shares its buffer between copies, so the reply's copy points at these same
        // bytes until it is dropped.
        QByteArray body = payload();
        auto keepalive = std::make_shared<int>(1);
        const std::weak_ptr<int> watched = keepalive;
        const QUrl url = abort ? holding.url("/o") : server.url("/o");
        // The shared pointer is moved in, leaving the test with the weak one alone. From here the
        // reply decides how long the object lives.
        auto *reply = new CloudDirectObjectReply(put_request(url), body, std::move(keepalive));
        const auto watched_outcome = watch(reply);
        if (abort) {
            // Waits until the server has recorded the request, so the abort hits an exchange under
            // way and not one that never began.
            ASSERT_TRUE(wait_until([&] { return holding.requests.size() == 1; }, 20000));
            reply->abort();
        }
        ASSERT_TRUE(wait_until([&] { return watched_outcome->finished; }, 20000));
        const Outcome outcome = *watched_outcome;
        EXPECT_EQ(outcome.finished_signals, 1);
        EXPECT_EQ(outcome.error, abort ? QNetworkReply::OperationCanceledError : QNetworkReply::NoError);
        // Checked before the delete: the release has to happen when the reply finishes, and a
        // destructor that let go would hide a late one. `isDetached` is true when no other copy
        // shares the buffer.
        EXPECT_TRUE(watched.expired());
        EXPECT_TRUE(body.isDetached());
        delete reply;
    }
}

// A connection of its own would bypass a proxy, so a proxy on the manager or on the whole
// application rules it out. So does an address that is not absolute http or https.
TEST(CloudDirectObjectReply, GoesOnItsOwnConnectionOnlyWhereNoProxyIsToBeHonoured)
{
    QNetworkAccessManager plain;
    EXPECT_TRUE(CloudDirectObjectReply::usable_for(QUrl("http://127.0.0.1:8080/o"), plain));
    EXPECT_TRUE(CloudDirectObjectReply::usable_for(QUrl("https://edge.example.test/o"), plain));
    EXPECT_FALSE(CloudDirectObjectReply::usable_for(QUrl("ftp://edge.example.test/o"), plain));
    EXPECT_FALSE(CloudDirectObjectReply::usable_for(QUrl("/o"), plain));

    QNetworkAccessManager proxied;
    proxied.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128));
    EXPECT_FALSE(CloudDirectObjectReply::usable_for(QUrl("https://edge.example.test/o"), proxied));

    // The application proxy is global to the process. It is put back at the end, and the check
    // between is an EXPECT, which does not return early and so cannot leave the proxy set for
    // later tests.
    const QNetworkProxy before = QNetworkProxy::applicationProxy();
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), 1080));
    EXPECT_FALSE(CloudDirectObjectReply::usable_for(QUrl("https://edge.example.test/o"), plain));
    QNetworkProxy::setApplicationProxy(before);
}

// A segment's GET: the body is read from the connection as the reader asks, many times the
// connection's read-ahead, stops at its stated length, and a short or overlong one fails.
TEST(CloudDirectObjectReply, AGetReadsItsBodyFromTheConnectionAsTheManagerWould)
{
    const QByteArray bytes = payload();
    // The head shared by the answers with a stated length, and the one place an ETag is sent; the
    // check on that header below relies on this.
    const QByteArray sized = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(bytes.size())
                             + "\r\nETag: \"e1\"\r\n\r\n";
    struct Case
    {
        const char *name;
        QByteArray answer;
        qint64 limit;
        int status;
        QNetworkReply::NetworkError error;
        QByteArray body;
    };
    // The 8 trailing bytes past the stated length are dropped without an error, while a body cut
    // at 2 MiB is handed over with one. The overlong case sends three payloads, 9439872 bytes,
    // with no length against a limit of 16, and fails although its status is 200.
    const Case cases[] = {
        { "a segment with its length", sized + bytes, bytes.size(), 200, QNetworkReply::NoError, bytes },
        { "bytes past its length", sized + bytes + "trailing", bytes.size(), 200, QNetworkReply::NoError,
          bytes },
        { "read to the close", "HTTP/1.1 200 OK\r\n\r\n" + bytes, bytes.size(), 200,
          QNetworkReply::NoError, bytes },
        { "chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
          bytes.size(), 200, QNetworkReply::NoError, "abc" },
        { "closed within its stated body", sized + bytes.left(2 * 1024 * 1024), bytes.size(), 200,
          QNetworkReply::RemoteHostClosedError, bytes.left(2 * 1024 * 1024) },
        { "longer than any segment, with no length", "HTTP/1.1 200 OK\r\n\r\n" + bytes + bytes + bytes,
          16, 200, QNetworkReply::ProtocolFailure, {} },
        { "grant expired", "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\n{}", bytes.size(), 403,
          QNetworkReply::ContentAccessDenied, "{}" },
        { "not HTTP", "SSH-2.0-x\r\n\r\n", bytes.size(), 0, QNetworkReply::ProtocolFailure, "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server server([&](const QByteArray &, const QByteArray &) { return c.answer; });
        QNetworkRequest request(server.url("/objects/s0?sig=a%2Fb"));
        request.setRawHeader("If-Match", "\"e1\"");
        auto *reply = new CloudDirectObjectReply(request, c.limit);
        const Outcome outcome = run(reply);
        EXPECT_EQ(outcome.finished_signals, 1);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.error, c.error);
        // How much was handed out before a protocol failure is not fixed, so the body is left
        // uncompared there.
        if (c.error != QNetworkReply::ProtocolFailure) {
            EXPECT_EQ(outcome.body, c.body);
        }
        // Selects the two cases that carry the ETag and arrive whole: the one of exact length and
        // the one with trailing bytes.
        if (c.status == 200 && c.error == QNetworkReply::NoError && c.body == bytes
            && c.answer.startsWith(sized)) {
            EXPECT_EQ(reply->rawHeader("ETag"), "\"e1\"");
        }
        ASSERT_EQ(server.requests.size(), 1U);
        const QByteArray head = server.requests.front().toLower();
        EXPECT_TRUE(head.startsWith("get /objects/s0?sig=a%2fb http/1.1\r\n"));
        // A GET has no body, so it must neither state a length nor send bytes after its head.
        EXPECT_FALSE(head.contains("content-length"));
        EXPECT_TRUE(head.contains("\r\nif-match: \"e1\""));
        EXPECT_FALSE(head.contains("cookie"));
        EXPECT_TRUE(server.bodies.front().isEmpty());
        delete reply;
    }
}
