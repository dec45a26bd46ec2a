/*
 * Moves one local socket through connect, handshake and message exchange. Received bytes collect
 * in a single buffer that wait_until fills, and the frame decoders take from it. Sending and
 * receiving choose sealed or plain frames by whether the session is active, so the handshake has
 * to finish before a client with a secret sends requests. A frame that cannot be opened or
 * verified yields no message and leaves its reason in failures.
 */
#pragma once

// A desktop-side peer for server tests, built on the channel functions only: it handshakes,
// signs and seals requests, and opens and verifies what the server sends. Waits spin a local
// event loop on real socket signals, so a server on the same thread keeps running.

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QEventLoop>
#include <QLocalSocket>
#include <QTimer>

#include <optional>

namespace vorlen::desktop::ipc::testing {

inline constexpr int kWaitMs = 10000;

class IpcTestClient
{
public:
    // socket_path: where to connect when it is not the endpoint itself (a granted ingress).
    IpcTestClient(QString endpoint, QByteArray secret, QString socket_path = {})
        : endpoint_(std::move(endpoint)), secret_(std::move(secret)),
          socket_path_(socket_path.isEmpty() ? endpoint_ : std::move(socket_path))
    {}

    QLocalSocket &socket() { return socket_; }
    IpcCryptoSession &session() { return session_; }

    // A refused connection ends the wait as soon as the socket is unconnected, not after kWaitMs.
    // A socket that connects inside connectToServer is noticed before the event loop is entered.
    bool connect_only()
    {
        socket_.connectToServer(socket_path_);
        return wait_until([&] { return socket_.state() == QLocalSocket::ConnectedState; },
                          kWaitMs)
               || socket_.state() == QLocalSocket::ConnectedState;
    }

    // With an empty secret this stops after connecting and leaves the session inactive, so later
    // frames travel plain. The handshake is bound to endpoint_ even when the socket itself went to
    // a different socket_path_.
    bool connect_and_handshake()
    {
        if (!connect_only())
            return false;
        if (secret_.isEmpty())
            return true;
        IpcCryptoClientHandshake handshake;
        QJsonObject hello;
        QString error;
        if (!make_ipc_crypto_client_hello(endpoint_, secret_, &handshake, &hello, &error))
            return false;
        socket_.write(encode_frame(hello));
        std::optional<QJsonObject> reply;
        if (!wait_until(
                [&] {
                    const FrameDecodeResult frame =
                        try_take_frame(buffer_, kMaxHandshakeFramePayload);
                    // Both a complete and a broken frame end the wait, but only a complete one
                    // sets reply, so a broken hello fails at once.
                    if (frame.status == FrameDecodeStatus::Complete)
                        reply = frame.object;
                    return frame.status != FrameDecodeStatus::Incomplete;
                },
                kWaitMs)
            || !reply)
            return false;
        return finish_ipc_crypto_client_handshake(handshake, *reply, endpoint_, secret_,
                                                  &session_, &error);
    }

    QJsonObject signed_request(const QString &id, const QString &method,
                               const QJsonObject &params = {}, const IpcClock &clock = {}) const
    {
        const QJsonObject request = make_request(id, method, params);
        return secret_.isEmpty() ? request : sign_ipc_request(request, secret_, clock);
    }

    // Returns the bytes without writing them, so a test can split, join or alter a frame before it
    // goes out.
    QByteArray frame_for(const QJsonObject &object)
    {
        if (!session_.active())
            return encode_frame(object);
        QString error;
        return encode_raw_frame(session_.encrypt_object(object, &error));
    }

    void send(const QJsonObject &object)
    {
        socket_.write(frame_for(object));
        socket_.flush();
    }

    void request(const QString &id, const QString &method, const QJsonObject &params = {})
    {
        send(signed_request(id, method, params));
    }

    // The next frame, opened and with its proof checked; nothing on time-out or disconnect.
    std::optional<QJsonObject> next(int timeout_ms = kWaitMs)
    {
        // Stays empty also when a frame was taken but rejected; failures tells that case from
        // silence.
        std::optional<QJsonObject> message;
        wait_until([&] { return take_one(&message); }, timeout_ms);
        return message;
    }

    bool wait_disconnected(int timeout_ms = kWaitMs)
    {
        return wait_until([&] { return socket_.state() == QLocalSocket::UnconnectedState; },
                          timeout_ms);
    }

    QStringList failures;

private:
    // True means the wait is over, with or without a message; false is kept for a frame that is
    // still incomplete, whose bytes remain in buffer_ for the next pass.
    bool take_one(std::optional<QJsonObject> *message)
    {
        QJsonObject object;
        if (session_.active()) {
            const RawFrameDecodeResult frame = try_take_raw_frame(buffer_, kMaxSealedFramePayload);
            if (frame.status == FrameDecodeStatus::Incomplete)
                return false;
            QString error;
            if (frame.status == FrameDecodeStatus::Error
                || !session_.decrypt_object(frame.payload, &object, &error)) {
                failures << QStringLiteral("bad frame: %1").arg(error);
                return true;
            }
            const IpcAuthVerifyResult verified =
                object_is_event(object)
                    ? verify_ipc_event_auth(object, secret_, cache_, kIpcAuthWindowMs)
                    : verify_ipc_response_auth(object, secret_, cache_, kIpcAuthWindowMs);
            if (!verified.ok) {
                failures << QStringLiteral("bad proof: %1").arg(verified.error_code);
                return true;
            }
        } else {
            const FrameDecodeResult frame = try_take_frame(buffer_);
            if (frame.status == FrameDecodeStatus::Incomplete)
                return false;
            if (frame.status == FrameDecodeStatus::Error) {
                failures << frame.error;
                return true;
            }
            object = frame.object;
        }
        *message = object;
        return true;
    }

    // Drains the socket before it asks done, so done only needs to look at buffer_ or the socket
    // state. It can ask more than once in a pass, so done must cope with repeated calls.
    template <typename Done>
    bool wait_until(Done done, int timeout_ms)
    {
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.start(timeout_ms);
        while (true) {
            if (socket_.isOpen())
                buffer_.append(socket_.readAll());
            if (done())
                return true;
            // A stopped single-shot timer marks the time-out. A closed socket with nothing left to
            // read ends the wait early, as no further data would come.
            if (!deadline.isActive() || (socket_.state() == QLocalSocket::UnconnectedState
                                         && socket_.bytesAvailable() == 0
                                         && !done()))
                return done();
            QEventLoop loop;
            QObject::connect(&socket_, &QLocalSocket::readyRead, &loop, &QEventLoop::quit);
            QObject::connect(&socket_, &QLocalSocket::connected, &loop, &QEventLoop::quit);
            QObject::connect(&socket_, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
            QObject::connect(&socket_, &QLocalSocket::errorOccurred, &loop, &QEventLoop::quit);
            QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
            // Bytes that came in after readAll may have raised readyRead before loop was connected
            // to it; going round again reads them instead of sleeping on a signal that has passed.
            if (socket_.bytesAvailable() > 0)
                continue;
            loop.exec();
        }
    }

    QString endpoint_;
    QByteArray secret_;
    QString socket_path_;
    QLocalSocket socket_;
    QByteArray buffer_;
    IpcCryptoSession session_;
    IpcReplayCache cache_{kIpcReplayCacheCapacity};
};

} // namespace vorlen::desktop::ipc::testing
