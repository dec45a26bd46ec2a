// A client and a server built on the channel functions meet over a real local socket:
// handshake, then sealed and signed envelopes both ways.

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include "ipc_test_application.h"
#include "qt_gtest_print.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace desktop_ipc_channel_test {

using namespace vorlen::desktop::ipc;

// Handshake input only, which both sides must give alike. The socket itself listens on a path in a
// temporary directory.
const QString kEndpoint = QStringLiteral("/run/user/1000/io.vorlen.desktop.agent.test");

// The agent's half: plain frames until the hello, sealed records after it.
struct Server
{
    QByteArray secret;
    QLocalSocket *socket = nullptr;
    QByteArray buffer;
    IpcCryptoSession session;
    IpcReplayCache cache{kIpcReplayCacheCapacity};
    QStringList failures;

    // One readyRead may bring part of a frame or several frames, so bytes collect in the buffer
    // and the loop takes frames until one is incomplete. Whether the session is active selects the
    // frame format on each pass.
    void on_ready_read()
    {
        buffer.append(socket->readAll());
        while (true) {
            if (!session.active()) {
                const FrameDecodeResult frame = try_take_frame(buffer, kMaxHandshakeFramePayload);
                if (frame.status == FrameDecodeStatus::Incomplete)
                    return;
                QJsonObject hello;
                QString error;
                // The order matters: the frame must have decoded before its object is looked at,
                // and it must be a client hello before it is answered. Success also activates the
                // session.
                if (frame.status == FrameDecodeStatus::Error
                    || !object_is_ipc_crypto_client_hello(frame.object)
                    || !make_ipc_crypto_server_hello(frame.object, kEndpoint, secret, &session,
                                                     &hello, &error)) {
                    failures << error;
                    socket->abort();
                    return;
                }
                // Sent as a plain frame although the session is already active on this side,
                // because the client can't open sealed records until it has read this hello.
                socket->write(encode_frame(hello));
                continue;
            }
            const RawFrameDecodeResult frame = try_take_raw_frame(buffer, kMaxSealedFramePayload);
            if (frame.status == FrameDecodeStatus::Incomplete)
                return;
            QJsonObject request;
            QString error;
            if (frame.status == FrameDecodeStatus::Error
                || !session.decrypt_object(frame.payload, &request, &error)) {
                failures << error;
                socket->abort();
                return;
            }
            // Runs before the validity check, but its result is looked at after it: a request that
            // is both malformed and badly signed is answered with invalid_request.
            const IpcAuthVerifyResult auth =
                verify_ipc_request_auth(request, secret, cache, kIpcAuthWindowMs);
            QJsonObject reply;
            if (!request_is_valid(request, &error))
                reply = make_error_response(request_id(request), "invalid_request", error, false);
            else if (!auth.ok)
                reply = make_error_response(request_id(request), auth.error_code,
                                            auth.error_message, false);
            else
                reply = make_success_response(request_id(request), request_params(request));
            // Signs first and seals second; the receiver undoes this in reverse, decrypting and
            // then verifying.
            socket->write(encode_raw_frame(
                session.encrypt_object(sign_ipc_response(reply, secret), &error)));
            // Each request is answered by two records, the response and then this event. The event
            // repeats sequence 1 each time, but signing gives it a new nonce, so the client's
            // replay cache accepts it.
            socket->write(encode_raw_frame(session.encrypt_object(
                sign_ipc_event(make_event("agent.snapshotChanged", 1, {{"echo", true}}), secret),
                &error)));
        }
    }
};

// The desktop application's half.
struct Client
{
    QByteArray secret;
    QLocalSocket socket;
    QByteArray buffer;
    // State kept from making the client hello until the server's answer is processed.
    IpcCryptoClientHandshake handshake;
    IpcCryptoSession session;
    IpcReplayCache cache{kIpcReplayCacheCapacity};
    QList<QJsonObject> received;
    QStringList failures;
    // Must be set before the event loop runs: it is called as soon as the handshake finishes, and
    // calling an empty std::function throws.
    std::function<void()> on_sealed;

    void on_ready_read()
    {
        buffer.append(socket.readAll());
        while (true) {
            if (!session.active()) {
                const FrameDecodeResult frame = try_take_frame(buffer, kMaxHandshakeFramePayload);
                if (frame.status == FrameDecodeStatus::Incomplete)
                    return;
                QString error;
                const bool finished = frame.status == FrameDecodeStatus::Complete
                                      && finish_ipc_crypto_client_handshake(
                                          handshake, frame.object, kEndpoint, secret, &session,
                                          &error);
                // Cleared on success and on failure alike, as the handshake state serves for one
                // answer only.
                handshake.clear();
                if (!finished) {
                    failures << error;
                    socket.abort();
                    return;
                }
                // Called once the session is active, so the callback can send sealed requests
                // right away.
                on_sealed();
                continue;
            }
            const RawFrameDecodeResult frame = try_take_raw_frame(buffer, kMaxSealedFramePayload);
            if (frame.status == FrameDecodeStatus::Incomplete)
                return;
            QJsonObject object;
            QString error;
            if (!session.decrypt_object(frame.payload, &object, &error)) {
                failures << error;
                socket.abort();
                return;
            }
            // Responses and events have separate verifiers, so the kind of envelope has to be
            // determined first. Both use one replay cache.
            const IpcAuthVerifyResult auth =
                object_is_event(object)
                    ? verify_ipc_event_auth(object, secret, cache, kIpcAuthWindowMs)
                    : verify_ipc_response_auth(object, secret, cache, kIpcAuthWindowMs);
            if (!auth.ok)
                failures << auth.error_message;
            // Kept even if verification failed, so a test has to check failures as well as the
            // number of objects received.
            received << object;
        }
    }

    // Needs an active session. Sealing and writing happen in one step, so records leave in the
    // order in which they were sealed.
    void send(const QJsonObject &request)
    {
        QString error;
        socket.write(encode_raw_frame(session.encrypt_object(sign_ipc_request(request, secret),
                                                             &error)));
    }
};

struct Fixture
{
    QTemporaryDir dir;
    QLocalServer listener;
    Server server;
    Client client;

    // Takes one secret for each side so that a test can make them differ. The connected lambdas
    // hold this, so the fixture has to stay in place.
    explicit Fixture(const QByteArray &server_secret, const QByteArray &client_secret)
    {
        ipc_test_application();
        server.secret = server_secret;
        client.secret = client_secret;
        const QString path = dir.filePath(QStringLiteral("agent.sock"));
        EXPECT_TRUE(listener.listen(path)) << listener.errorString().toStdString();
        QObject::connect(&listener, &QLocalServer::newConnection, [this] {
            // The listener remains the parent of this socket and deletes it, so Server keeps a
            // plain pointer.
            server.socket = listener.nextPendingConnection();
            QObject::connect(server.socket, &QLocalSocket::readyRead,
                             [this] { server.on_ready_read(); });
        });
        QObject::connect(&client.socket, &QLocalSocket::readyRead,
                         [this] { client.on_ready_read(); });
        QObject::connect(&client.socket, &QLocalSocket::connected, [this] {
            QJsonObject hello;
            QString error;
            EXPECT_TRUE(make_ipc_crypto_client_hello(kEndpoint, client.secret, &client.handshake,
                                                     &hello, &error));
            client.socket.write(encode_frame(hello));
        });
        // Comes after all the connects, because a local socket may connect, and emit connected,
        // within this call.
        client.socket.connectToServer(path);
    }

    // Runs the event loop until done() holds or the client's socket closes.
    void run_until(const std::function<bool()> &done)
    {
        // Also stops on a closed socket, so a dropped connection ends the wait and the test's own
        // checks then report what is wrong.
        run_event_loop_until(
            [&] { return done() || client.socket.state() == QLocalSocket::UnconnectedState; });
    }
};

TEST(DesktopIpcChannel, HandshakeThenSignedSealedEnvelopesBothWays)
{
    const QByteArray secret(32, 'c');
    Fixture f(secret, secret);
    f.client.on_sealed = [&] {
        f.client.send(make_request("r-1", "agent.hello", {{"n", 1}}));
        f.client.send(make_request("r-2", "agent.status", {{"n", 2}}));
    };
    // Two requests with a response and an event each make four objects.
    f.run_until([&] { return f.client.received.size() == 4; });

    // ASSERT ends the test here if objects are missing, since the indexing below needs all four.
    ASSERT_EQ(f.client.received.size(), 4);
    EXPECT_TRUE(f.client.failures.isEmpty()) << f.client.failures.join("; ").toStdString();
    EXPECT_TRUE(f.server.failures.isEmpty()) << f.server.failures.join("; ").toStdString();
    const RpcResponse first = parse_response(f.client.received[0]);
    EXPECT_TRUE(first.valid && first.ok);
    EXPECT_EQ(first.id, QStringLiteral("r-1"));
    // The server returns the params as the result, so this shows that the content survived sealing
    // in both directions.
    EXPECT_EQ(first.result, (QJsonObject{{"n", 1}}));
    // Arrival order is response, event, response, event, which puts the second response at index
    // 2.
    EXPECT_TRUE(parse_event(f.client.received[1]).valid);
    EXPECT_EQ(parse_response(f.client.received[2]).id, QStringLiteral("r-2"));
    // Only sealed records count, not the hellos: the server received two requests and the client
    // four replies.
    EXPECT_EQ(f.server.session.receive_sequence(), 2u);
    EXPECT_EQ(f.client.session.receive_sequence(), 4u);
}

TEST(DesktopIpcChannel, AClientWithAnotherSecretIsDroppedAtTheHello)
{
    Fixture f(QByteArray(32, 's'), QByteArray(32, 'x'));
    f.client.on_sealed = [] {};
    // The condition never holds, so the wait is for the client's socket to close after the server
    // aborts the connection.
    f.run_until([] { return false; });
    // The server aborts without answering the hello, so the client has nothing to finish its
    // handshake with.
    EXPECT_FALSE(f.client.session.active());
    EXPECT_EQ(f.server.failures,
              QStringList{QStringLiteral("IPC crypto client handshake authentication failed.")});
}

} // namespace desktop_ipc_channel_test
