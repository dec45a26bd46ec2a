/*
 * Drives running services over HTTP and raw sockets to check where they listen, who may use the
 * /__dev control surface, how connections end, how faults are handed out and what the request log
 * keeps. The DevServiceHostTest cases start hosts of their own, while the DevServiceTest cases use
 * the fixture's `host` and its caller `eu`. Those queue a fault with one request and see it in a
 * later one. A fault is used up by the request that takes it, so the order of the calls is part of
 * each test.
 */
#include "support/qt_gtest_printers.h"
#include "tools/devservice/dev_service_test_support.h"

#include "devservice/core/dev_service_reply.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <set>

namespace vorlen::devservice {
namespace {

using test::DevServiceTest;
using test::Reply;

TEST(DevServiceHostTest, ListensOnLoopbackUnlessGivenAnotherAddress)
{
    DevServiceHost loopback;
    ASSERT_TRUE(loopback.started());
    EXPECT_TRUE(QHostAddress(loopback.base_url().host()).isLoopback());
    // Blocks are served under a URL of their own, so its address is checked apart from the base
    // URL.
    EXPECT_TRUE(QHostAddress(loopback.service().block_url().host()).isLoopback());

    const QHostAddress address = DevServiceHost::non_loopback_ipv4();
    // The loopback half has been checked by now; a machine without another address skips just the
    // rest.
    if (address.isNull())
        GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    EXPECT_FALSE(address.isLoopback());
    EXPECT_EQ(address.protocol(), QAbstractSocket::IPv4Protocol);
    DevServiceHost remote({ QStringLiteral("EU"), QStringLiteral("US") }, address);
    ASSERT_TRUE(remote.started());
    for (const QString &region : { QStringLiteral("EU"), QStringLiteral("US") }) {
        EXPECT_EQ(remote.base_url(region).host(), address.toString());
        EXPECT_EQ(remote.service().block_url(region).host(), address.toString());
        native::SerializedHttpClient http;
        // Reached over that address, and refusing as ever: no session, no account.
        EXPECT_EQ(http.get(QNetworkRequest(remote.base_url(region).resolved(QUrl(QStringLiteral("/api/v1/me")))), 5000, -1)
                      .http_status,
            401);
    }
}

// The status line of one request to the loopback service from a socket bound to `from`.
QByteArray status_line_from(const QHostAddress &from, const QUrl &base, const QByteArray &head)
{
    // Binding before connecting fixes the source address, which is what the service sees as its
    // peer, while the destination stays the loopback service. The texts returned on failure match
    // no status line, so the caller's comparison fails and prints the cause.
    QTcpSocket socket;
    if (!socket.bind(from))
        return "bind failed";
    socket.connectToHost(QHostAddress(base.host()), static_cast<quint16>(base.port()));
    if (!socket.waitForConnected(5000))
        return "not connected";
    // `head` has to end with its own line break, because the Host line follows directly. The empty
    // line that ends the request is added here.
    socket.write(head + "Host: " + base.authority().toLatin1() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    // An answer may arrive in pieces, so reading goes on until the first line is complete or five
    // seconds pass without new data.
    while (!answer.contains("\r\n") && socket.waitForReadyRead(5000))
        answer += socket.readAll();
    return answer.left(answer.indexOf("\r\n"));
}

// Other machines reach the service when it listens off loopback; its control surface still
// answers this machine only.
TEST(DevServiceHostTest, TheControlSurfaceRefusesPeersOfOtherAddresses)
{
    DevServiceHost host;
    ASSERT_TRUE(host.started());
    const QHostAddress other = DevServiceHost::non_loopback_ipv4();
    if (other.isNull())
        GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    // Both calls send the same request to the same listener and differ in the source address
    // alone, so 200 against 403 can come from nothing else.
    const QByteArray control = "GET /__dev/requests HTTP/1.1\r\n";
    EXPECT_EQ(status_line_from(QHostAddress::LocalHost, host.base_url(), control), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line_from(other, host.base_url(), control), "HTTP/1.1 403 Forbidden");
    // The service's own routes answer as ever.
    EXPECT_EQ(status_line_from(other, host.base_url(), "GET /api/v1/me HTTP/1.1\r\n"), "HTTP/1.1 401 Unauthorized");
}

// A client that sends "Connection: close" and reads to the end of the connection gets its
// answer and the end, not a connection kept open for a request that never comes; a client that
// keeps its connection sends a second request over it.
TEST(DevServiceHostTest, AnAnswerToConnectionCloseEndsTheConnection)
{
    DevServiceHost host;
    ASSERT_TRUE(host.started());
    const QUrl base = host.base_url();
    // The second value is a list with different capitals. The service has to find `close` as one
    // element and ignore case, not compare the whole header.
    for (const QByteArray &connection : { QByteArray("close"), QByteArray("keep-alive, Close") }) {
        SCOPED_TRACE(connection.toStdString());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(base.host()), static_cast<quint16>(base.port()));
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write("GET /api/v1/me HTTP/1.1\r\nHost: " + base.authority().toLatin1()
            + "\r\nConnection: " + connection + "\r\n\r\n");
        QByteArray answer;
        // Both waits end on the service's close; their limits only bound a broken service.
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
            answer += socket.readAll();
        // Bytes that arrived together with the close may still be buffered when the loop ends, so
        // they are collected here.
        answer += socket.readAll();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 401 Unauthorized\r\n")) << answer.toStdString();
        EXPECT_TRUE(answer.toLower().contains("\r\nconnection: close\r\n")) << answer.toStdString();
        EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState);
    }

    QTcpSocket kept;
    kept.connectToHost(QHostAddress(base.host()), static_cast<quint16>(base.port()));
    ASSERT_TRUE(kept.waitForConnected(5000));
    // No Connection header is sent, and in HTTP/1.1 that means that the connection stays open.
    const QByteArray request = "GET /api/v1/me HTTP/1.1\r\nHost: " + base.authority().toLatin1() + "\r\n\r\n";
    for (int round = 0; round < 2; ++round) {
        kept.write(request);
        // The head, then as many body bytes as it announces.
        QByteArray answer;
        // -1 stands for not known yet. While the length is unknown the loop keeps reading, so a
        // head that arrives in two pieces is handled.
        qsizetype head_end = -1;
        qsizetype length = -1;
        // The 4 is the empty line's "\r\n\r\n" between head and body. With the head ending at 120
        // and a length of 30, the answer is complete at 154 bytes.
        while ((length < 0 || answer.size() < head_end + 4 + length) && kept.waitForReadyRead(30000)) {
            answer += kept.readAll();
            head_end = answer.indexOf("\r\n\r\n");
            const QByteArray head = answer.left(head_end).toLower();
            // The search text is 18 characters long, hence the mid() below. Its leading line break
            // ties the match to the start of a header line, and the head is in lower case because
            // header names ignore case.
            const qsizetype at = head.indexOf("\r\ncontent-length: ");
            if (head_end >= 0 && at >= 0)
                length = head.mid(at + 18).split('\r').value(0).trimmed().toLongLong();
        }
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 401 Unauthorized\r\n")) << round << answer.toStdString();
        // Exactly the announced bytes must have come. A surplus would be read as the start of the
        // second round's answer.
        EXPECT_EQ(answer.size(), head_end + 4 + length) << round << answer.toStdString();
        EXPECT_FALSE(answer.toLower().contains("\r\nconnection: close\r\n")) << round;
        EXPECT_EQ(kept.state(), QAbstractSocket::ConnectedState) << round;
    }
}

TEST(DevServiceTokenTest, ATokenCarriesAllItsBytesAndNeverRepeats)
{
    // Sizes either side of a whole 4-byte draw, as the tokens are drawn in words.
    for (const int bytes : { 1, 12, 16, 18, 24, 32, 33 }) {
        std::set<QString> seen;
        for (int i = 0; i < 64; ++i) {
            const QString token = random_token(bytes);
            // Decoding to the requested size shows that no byte is lost, also where the size is no
            // multiple of four: 33 bytes are eight words and one byte more.
            const QByteArray raw = QByteArray::fromBase64(token.toLatin1(), QByteArray::Base64UrlEncoding);
            EXPECT_EQ(raw.size(), bytes) << token.toStdString();
            EXPECT_FALSE(token.contains(QLatin1Char('=')));
            // A repeat among 64 draws of 12 bytes or more means the draw is not random.
            if (bytes >= 12) {
                // One byte has 256 values, so among 64 draws a repeat is close to certain and says
                // nothing; the check therefore starts at 12 bytes.
                EXPECT_TRUE(seen.insert(token).second) << "token repeated at " << bytes << " bytes";
            }
        }
    }
    EXPECT_TRUE(random_token(0).isEmpty());
}

TEST_F(DevServiceTest, ControlSurfaceOverHttp)
{
    const Reply created = eu.post_json(QStringLiteral("/__dev/accounts"),
        { { "username", "kim" }, { "password", "kim-password" }, { "email", "kim@example.test" } });
    ASSERT_EQ(created.status, 201);
    EXPECT_FALSE(created.body.value("global_account_guid").toString().isEmpty());
    // Headers are given as a list of name and value pairs. The inner pair is wrapped in a
    // QJsonValue because an array built from a single array may be taken as a copy of it, which
    // would lose one level.
    ASSERT_EQ(eu.post_json(QStringLiteral("/__dev/faults"),
                    { { "path", "/api/v1/me" }, { "status", 403 },
                        { "headers", QJsonArray { QJsonValue(QJsonArray { "cf-mitigated", "challenge" }) } },
                        { "body", "<html>Just a moment</html>" } })
                  .status,
        200);
    const Reply faulted = eu.call("GET", QStringLiteral("/api/v1/me"));
    EXPECT_EQ(faulted.status, 403);
    EXPECT_EQ(faulted.raw, QByteArray("<html>Just a moment</html>"));
    // The fault was used up by the request before, so the route gives its ordinary answer to a
    // caller without a session.
    EXPECT_EQ(eu.call("GET", QStringLiteral("/api/v1/me")).status, 401);

    const Reply log = eu.call("GET", QStringLiteral("/__dev/requests"));
    const QJsonArray requests = log.body.value("requests").toArray();
    // The two calls to /api/v1/me are counted. The control requests that made the account and the
    // fault are not in the log.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests.at(0).toObject().value("path").toString(), QStringLiteral("/api/v1/me"));
    // A GET reads the log and a POST to the same path empties it.
    EXPECT_EQ(eu.call("POST", QStringLiteral("/__dev/requests")).status, 200);
    EXPECT_TRUE(host.service().requests().isEmpty());
}

// A one-off reply meant for one of two devices on one account was taken by the other, whichever
// asked first: a fault naming a sign-in waits for that sign-in's request.
TEST_F(DevServiceTest, AFaultForOneSignInIsNotTakenByAnotherSignInsRequest)
{
    ASSERT_EQ(eu.post_json(QStringLiteral("/__dev/accounts"),
                    { { "username", "kim" }, { "password", "kim-password" }, { "email", "kim@example.test" } })
                  .status,
        201);
    const QByteArray x_cookie = host.service().open_session(QStringLiteral("kim")).toUtf8();
    // The first sign-in is listed while it is the only one, which makes its id certain. Once the
    // second exists, the test relies on no order in the list.
    const QStringList x_only = host.service().sign_ins(QStringLiteral("kim"));
    ASSERT_EQ(x_only.size(), 1);
    const QString x = x_only.front();
    const QByteArray y_cookie = host.service().open_session(QStringLiteral("kim")).toUtf8();
    const QStringList both = host.service().sign_ins(QStringLiteral("kim"));
    ASSERT_EQ(both.size(), 2);
    ASSERT_TRUE(both.contains(x));

    // A sign-in given as a number is refused and must queue nothing; a fault left behind here
    // would show up as a 418 in the loop below.
    EXPECT_EQ(eu.post_json(QStringLiteral("/__dev/faults"), { { "path", "/api/v1/me" }, { "status", 418 }, { "sign_in", 7 } })
                  .status,
        400);
    ASSERT_EQ(eu.post_json(QStringLiteral("/__dev/faults"),
                    { { "path", "/api/v1/me" }, { "status", 418 }, { "body", "for x" }, { "sign_in", x } })
                  .status,
        200);
    // The other sign-in and a caller without a session both ask before the one the fault is meant
    // for, so being first must not be enough to take it.
    for (const QByteArray &other : { y_cookie, QByteArray() }) {
        const Reply passed = eu.call("GET", QStringLiteral("/api/v1/me"), {}, {}, other);
        EXPECT_NE(passed.status, 418) << passed.raw.toStdString();
    }
    EXPECT_EQ(eu.call("GET", QStringLiteral("/api/v1/me"), {}, {}, y_cookie).status, 200);
    const Reply taken = eu.call("GET", QStringLiteral("/api/v1/me"), {}, {}, x_cookie);
    EXPECT_EQ(taken.status, 418);
    EXPECT_EQ(taken.raw, QByteArray("for x"));
    // The fault was good for one request, so the same session is answered normally afterwards.
    EXPECT_EQ(eu.call("GET", QStringLiteral("/api/v1/me"), {}, {}, x_cookie).status, 200);
}

TEST_F(DevServiceTest, OversizeFillerIsRefusedNotAllocated)
{
    // JSON numbers are doubles, so a size can lie far outside the integers. 1e11 fits into 64 bits
    // but is above the cap, while 1e300 fits into no 64-bit integer, and converting it unchecked
    // is undefined in C++.
    const struct
    {
        const char *name;
        QJsonValue filler;
        int status;
    } cases[] = {
        { "1e11 once crashed the service", 1e11, 400 },
        { "one byte over the cap", static_cast<double>(kMaxFillerBytes + 1), 400 },
        { "beyond 64 bits", 1e300, 400 },
        { "at the cap", static_cast<double>(kMaxFillerBytes), 200 },
        { "small", 3, 200 },
    };
    for (const auto &c : cases) {
        // A refused fault must not be queued either, or the first GET below would receive it
        // instead of the one at the cap.
        EXPECT_EQ(eu.post_json(QStringLiteral("/__dev/faults"),
                        { { "path", "/filler" }, { "status", 200 }, { "body", "ab" },
                            { "filler_bytes", c.filler } })
                      .status,
            c.status)
            << c.name;
    }
    // The accepted faults are queued in order: the one at the cap first, then the small one.
    EXPECT_EQ(eu.call("GET", QStringLiteral("/filler")).raw.size(), 2 + kMaxFillerBytes);
    // The filler follows the body as 'x' characters, so "ab" with 3 filler bytes gives "abxxx",
    // and the answer at the cap is two bytes longer than the cap.
    EXPECT_EQ(eu.call("GET", QStringLiteral("/filler")).raw, QByteArray("abxxx"));
}

TEST_F(DevServiceTest, RecordedBodiesAreCappedWithTheirFullLength)
{
    QByteArray upload(200000, 'u');
    // A first byte unlike the rest shows that the recorded part is the beginning of the upload.
    // With equal bytes throughout, a piece from the middle would look the same.
    upload[0] = 'a';
    eu.call("POST", QStringLiteral("/upload"), upload, "application/octet-stream");
    eu.call("POST", QStringLiteral("/upload"), "small", "text/plain");
    const QList<DevRequest> recorded = host.service().requests_to(QStringLiteral("/upload"));
    ASSERT_EQ(recorded.size(), 2);
    EXPECT_EQ(recorded.at(0).body, upload.left(kMaxRecordedBodyBytes));
    // The full length is kept beside the shortened body, so a reader can tell a cut record from a
    // complete one such as the small upload.
    EXPECT_EQ(recorded.at(0).body_size, 200000);
    EXPECT_EQ(recorded.at(1).body, QByteArray("small"));
    EXPECT_EQ(recorded.at(1).body_size, 5);

    const QJsonArray log = eu.call("GET", QStringLiteral("/__dev/requests"))
                               .body.value("requests")
                               .toArray();
    ASSERT_EQ(log.size(), 2);
    // The body is plain ASCII, so the number of characters in the JSON string equals the number of
    // bytes recorded.
    EXPECT_EQ(log.at(0).toObject().value("body").toString().size(), kMaxRecordedBodyBytes);
    EXPECT_EQ(log.at(0).toObject().value("body_size").toInteger(), 200000);
    EXPECT_EQ(log.at(1).toObject().value("body_size").toInteger(), 5);
}

} // namespace
} // namespace vorlen::devservice
