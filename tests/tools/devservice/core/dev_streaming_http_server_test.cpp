#include "devservice/core/dev_streaming_http_server.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>

namespace vorlen::devservice {
namespace dev_streaming_http_server_test {

// Reads one reply: the head and a body of its Content-Length.
std::pair<QByteArray, QByteArray> read_reply(QTcpSocket &socket, QByteArray &buffer)
{
    qsizetype end = -1;
    while ((end = buffer.indexOf("\r\n\r\n")) < 0 && socket.waitForReadyRead(10000))
        buffer += socket.readAll();
    if (end < 0)
        return {};
    const QByteArray head = buffer.left(end);
    qint64 length = 0;
    for (const QByteArray &line : head.split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    }
    buffer.remove(0, end + 4);
    while (buffer.size() < length && socket.waitForReadyRead(10000))
        buffer += socket.readAll();
    const QByteArray body = buffer.left(length);
    buffer.remove(0, length);
    return { head, body };
}

// The server routes by one callback on the connection's thread; bodies are read piecewise.
TEST(DevStreamingHttpServer, KeepAlivePipelinedRequestsAndUnreadBodies)
{
    std::atomic<int> handled { 0 };
    DevStreamingHttpServer server([&handled](DevStreamExchange &exchange) {
        ++handled;
        QByteArray body;
        char piece[7];
        if (exchange.request().path != QLatin1String("/skip")) {
            for (qint64 n = 0; (n = exchange.read_body(piece, sizeof piece)) > 0;)
                body.append(piece, n);
        }
        exchange.respond(200, { { "X-Path", exchange.request().path.toLatin1() } },
            exchange.request().method + ' ' + QByteArray::number(body.size()) + ' ' + body);
    });
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    ASSERT_NE(port, 0);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(socket.waitForConnected(10000));
    // Two requests in one write: each gets its own reply on the same connection.
    socket.write("PUT /a?x=1 HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij"
                 "GET /b HTTP/1.1\r\n\r\n");
    QByteArray buffer;
    const auto [head_a, body_a] = read_reply(socket, buffer);
    EXPECT_TRUE(head_a.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(head_a.contains("X-Path: /a"));
    EXPECT_EQ(body_a, "PUT 20 0123456789abcdefghij");
    const auto [head_b, body_b] = read_reply(socket, buffer);
    EXPECT_EQ(body_b, "GET 0 ");
    // A body the handler leaves unread cannot be told from the next request: the reply says
    // so and the connection ends.
    socket.write("PUT /skip HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    const auto [head_skip, body_skip] = read_reply(socket, buffer);
    EXPECT_TRUE(head_skip.contains("Connection: close"));
    EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || !socket.waitForReadyRead(10000));
    EXPECT_EQ(handled.load(), 3);
    server.close();
    // Closed: nothing listens any more.
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_FALSE(late.waitForConnected(2000) && late.waitForReadyRead(2000));
}

} // namespace dev_streaming_http_server_test
} // namespace vorlen::devservice
