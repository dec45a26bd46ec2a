#pragma once

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUuid>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

// A stand-in agent on its own thread, built on the channel library, that plays a script per
// accepted connection with blocking socket calls. It listens on a fresh temporary socket or on
// a given endpoint (a profile's, to stand where the real agent would), and speaks the
// encrypted protocol (handshake, read_sealed, send_sealed) or the older signed plain frames
// (read_plain, send_plain with signed objects).
class ScriptedAgent
{
public:
    class Peer
    {
    public:
        Peer(QLocalSocket &socket, QString endpoint, QByteArray secret,
             std::function<void()> release = {})
            : socket_(socket)
            , endpoint_(std::move(endpoint))
            , secret_(std::move(secret))
            , release_(std::move(release))
        {
        }

        // Stops listening (the socket file goes) as an agent does when it exits; the script
        // still finishes this connection, and no further connection is served.
        void release_endpoint()
        {
            if (release_)
                release_();
        }

        QJsonObject read_plain()
        {
            for (;;) {
                FrameOut taken = vorlen::desktop::ipc::try_take_frame(buffer_);
                if (taken.status == vorlen::desktop::ipc::FrameDecodeStatus::Complete)
                    return taken.object;
                if (taken.status == vorlen::desktop::ipc::FrameDecodeStatus::Error
                    || !wait_readable())
                    return {};
            }
        }
        QJsonObject read_sealed()
        {
            for (;;) {
                auto raw = vorlen::desktop::ipc::try_take_raw_frame(
                    buffer_, vorlen::desktop::ipc::kMaxSealedFramePayload);
                if (raw.status == vorlen::desktop::ipc::FrameDecodeStatus::Complete) {
                    QJsonObject object;
                    QString error;
                    if (!session_.decrypt_object(raw.payload, &object, &error))
                        return {};
                    return object;
                }
                if (raw.status == vorlen::desktop::ipc::FrameDecodeStatus::Error
                    || !wait_readable())
                    return {};
            }
        }
        void send_plain(const QJsonObject &object) { write(vorlen::desktop::ipc::encode_frame(object)); }
        // Bytes as they are, e.g. a broken frame.
        void send_bytes(const QByteArray &bytes) { write(bytes); }
        void send_sealed(const QJsonObject &object)
        {
            QString error;
            write(vorlen::desktop::ipc::encode_raw_frame(session_.encrypt_object(object, &error)));
        }
        // Answers the client hello as the agent does; false when the client sent none.
        using Tamper = std::function<void(QJsonObject &server_hello, const QJsonObject &client)>;
        bool handshake(const Tamper &tamper = {})
        {
            const QJsonObject hello = read_plain();
            if (!vorlen::desktop::ipc::object_is_ipc_crypto_client_hello(hello))
                return false;
            QJsonObject answer;
            QString error;
            if (!vorlen::desktop::ipc::make_ipc_crypto_server_hello(hello, endpoint_, secret_,
                                                                     &session_, &answer, &error))
                return false;
            if (tamper)
                tamper(answer, hello);
            send_plain(answer);
            return true;
        }
        QJsonObject signed_response(const QJsonObject &response)
        {
            return vorlen::desktop::ipc::sign_ipc_response(response, secret_);
        }
        QJsonObject signed_event(const QJsonObject &event)
        {
            return vorlen::desktop::ipc::sign_ipc_event(event, secret_);
        }
        // Waits for the peer to go away, so the script does not close first.
        void wait_closed(int limit_ms = 5000)
        {
            if (socket_.state() == QLocalSocket::ConnectedState)
                socket_.waitForDisconnected(limit_ms);
        }

    private:
        using FrameOut = vorlen::desktop::ipc::FrameDecodeResult;
        bool wait_readable()
        {
            if (!socket_.waitForReadyRead(5000))
                return false;
            buffer_.append(socket_.readAll());
            return true;
        }
        void write(const QByteArray &bytes)
        {
            socket_.write(bytes);
            socket_.waitForBytesWritten(5000);
        }

        QLocalSocket &socket_;
        QString endpoint_;
        QByteArray secret_;
        std::function<void()> release_;
        QByteArray buffer_;
        vorlen::desktop::ipc::IpcCryptoSession session_;
    };

    using Script = std::function<void(int connection, Peer &peer)>;

    // Serves up to `connections` connections, one at a time, on `endpoint` (a fresh temporary
    // socket when empty; a stale socket file of that name is replaced).
    ScriptedAgent(QByteArray secret, int connections, Script script, QString endpoint = {})
        : endpoint_(endpoint.isEmpty()
                        ? QDir::tempPath() + QStringLiteral("/vf-scripted-")
                              + QUuid::createUuid().toString(QUuid::Id128).left(16)
                        : std::move(endpoint))
    {
        auto ready = std::make_shared<std::promise<bool>>();
        auto listening = ready->get_future();
        thread_ = std::thread([this, secret, connections, script, ready] {
            QLocalServer server;
            QLocalServer::removeServer(endpoint_);
            ready->set_value(server.listen(endpoint_));
            const auto release = [this, &server] {
                released_ = true;
                server.close();
            };
            for (int i = 0; i < connections && !done_ && !released_; ++i) {
                while (!done_ && !server.waitForNewConnection(20)) {
                }
                if (done_)
                    return;
                std::unique_ptr<QLocalSocket> socket(server.nextPendingConnection());
                Peer peer(*socket, endpoint_, secret, release);
                script(i, peer);
                peer.wait_closed();
                ++served_;
            }
        });
        listening_ = listening.get();
    }
    // Connections the script was not given are not waited for.
    ~ScriptedAgent()
    {
        done_ = true;
        thread_.join();
    }

    int served() const { return served_; }
    const QString &endpoint() const { return endpoint_; }
    bool listening() const { return listening_; }
    bool released() const { return released_; }

private:
    QString endpoint_;
    bool listening_ = false;
    std::atomic<bool> done_{false};
    std::atomic<bool> released_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};
