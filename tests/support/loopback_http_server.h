/*
 * Listens on a free loopback port and gathers each connection's bytes until a whole request is
 * there, then records it and lets the handler's answer decide what becomes of the socket. It all
 * runs in Qt signal handlers, so the thread that owns the server must run its event loop for a
 * request to be answered.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace vf::test_support {

// A loopback HTTP/1.1 server for client tests. It reads each request's head and the body its
// Content-Length states, records both, and writes what the handler answers: a null answer holds
// the request open, an empty one closes the connection unanswered. The handler takes the head,
// and may also take the body or the socket.
class LoopbackHttpServer
{
public:
    enum class AfterAnswer { keep_open, close };

    template <typename Handler>
    explicit LoopbackHttpServer(Handler handler, AfterAnswer after = AfterAnswer::keep_open)
        : handler_(adapt(std::move(handler)))
        , after_(after)
    {
        // Port 0 lets the system choose a free port, which url reads back.
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this]() {
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                // Each connection has its own buffer, kept alive by the lambda that holds it,
                // since a request may arrive in several pieces.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() {
                    buffer->append(socket->readAll());
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QByteArray head = buffer->left(end);
                    const qsizetype length = length_of(head);
                    // The 4 is the blank line's "\r\n\r\n". With a head of 40 bytes and a length
                    // of 5, nothing is recorded before 49 bytes are in.
                    if (buffer->size() - end - 4 < length)
                        return;
                    requests.push_back(head);
                    bodies.push_back(buffer->mid(end + 4, length));
                    // Emptied so that the next request on a kept-open connection starts at its own
                    // head.
                    buffer->clear();
                    const QByteArray answer = handler_(requests.back(), bodies.back(), socket);
                    // A null QByteArray is empty too, so this test has to come before isEmpty.
                    if (answer.isNull())
                        return;
                    if (answer.isEmpty()) {
                        socket->abort();
                        return;
                    }
                    socket->write(answer);
                    // disconnectFromHost first lets the pending answer go out, whereas abort drops
                    // the connection at once.
                    if (after_ == AfterAnswer::close)
                        socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QUrl url(const char *path) const
    {
        // The path goes in last, so an escape in it such as %20 is not taken for a place marker.
        // It needs its leading slash.
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(QLatin1String(path)));
    }

    std::vector<QByteArray> requests; // the heads, in arrival order
    std::vector<QByteArray> bodies;

private:
    using Handler = std::function<QByteArray(const QByteArray &, const QByteArray &, QTcpSocket *)>;

    // Wraps the handler in the one three-argument form by testing what it can be called with: head
    // and body first, then head and socket, else the head alone. The wrappers are mutable so a
    // handler may change its own state.
    template <typename F>
    static Handler adapt(F f)
    {
        if constexpr (std::is_invocable_r_v<QByteArray, F &, const QByteArray &, const QByteArray &>)
            return [f = std::move(f)](const QByteArray &head, const QByteArray &body, QTcpSocket *) mutable {
                return QByteArray(f(head, body));
            };
        else if constexpr (std::is_invocable_r_v<QByteArray, F &, const QByteArray &, QTcpSocket *>)
            return [f = std::move(f)](const QByteArray &head, const QByteArray &, QTcpSocket *socket) mutable {
                return QByteArray(f(head, socket));
            };
        else
            return [f = std::move(f)](const QByteArray &head, const QByteArray &, QTcpSocket *) mutable {
                return QByteArray(f(head));
            };
    }

    static qsizetype length_of(const QByteArray &head)
    {
        for (const QByteArray &line : head.split('\n')) {
            // The name matches in any case, and 15 is its length with the colon. "Content-Length:
            // 12\r" leaves " 12\r", which trims to 12. A head without the field, or with a value
            // that is no number, counts as having no body.
            if (line.toLower().startsWith("content-length:"))
                return line.mid(15).trimmed().toLongLong();
        }
        return 0;
    }

    QTcpServer server_;
    Handler handler_;
    AfterAnswer after_;
};

} // namespace vf::test_support
