#pragma once

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QByteArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QString>

#include <cstdint>

namespace vorlen::desktop::ipc {

// Sized for a full proof window of traffic at well above the agent's busiest rate (deltas
// every 250 ms per kind, snapshots, completions), so a healthy stream is never locked out.
inline constexpr std::int64_t kClientReplayCacheCapacity = 32768;

// Verifies any inbound object of an authenticated channel as an event or a response and
// commits its nonce; false with the verifier's message.
[[nodiscard]] bool verify_inbound_object_auth(const QJsonObject &object, const QByteArray &secret,
                                              IpcReplayCache &cache, QString *error,
                                              const IpcClock &clock = {});

// Seals the object and writes it as one frame; false with the sealing or write error.
[[nodiscard]] bool write_sealed_frame(QLocalSocket &socket, IpcCryptoSession &session,
                                      const QJsonObject &object, QString *error);

// One request against the agent, waiting on the calling thread without an event loop. Used
// before the window exists, to identify a running agent or ask it to exit.
class LocalRpcClient
{
public:
    LocalRpcClient();
    LocalRpcClient(const LocalRpcClient &) = delete;
    LocalRpcClient &operator=(const LocalRpcClient &) = delete;
    ~LocalRpcClient();

    [[nodiscard]] static RpcResponse call_once(const QString &endpoint, const QString &method,
                                               const QJsonObject &params, int connect_timeout_ms,
                                               int response_timeout_ms, const QByteArray &secret);

    void set_auth_secret(const QByteArray &secret);
    [[nodiscard]] bool connect_to_endpoint(const QString &endpoint, int timeout_ms,
                                           QString *error);
    void disconnect_from_endpoint();
    [[nodiscard]] bool ensure_crypto_session(int timeout_ms, QString *error);
    [[nodiscard]] RpcResponse call(const QString &method, const QJsonObject &params,
                                   int timeout_ms);
    [[nodiscard]] bool write_outbound_object(const QJsonObject &object, int timeout_ms,
                                             QString *error);
    [[nodiscard]] FrameDecodeResult try_take_inbound_object();

    // Lets tests pretend the object was inherited by another process.
    void set_owner_pid_for_test(std::int64_t pid) { owner_pid_ = pid; }

private:
    [[nodiscard]] bool secret_valid() const;

    QLocalSocket socket_;
    QByteArray receive_buffer_;
    QString endpoint_name_;
    QByteArray auth_secret_;
    IpcReplayCache replay_cache_{kClientReplayCacheCapacity};
    IpcCryptoSession crypto_session_;
    std::int64_t owner_pid_ = 0;
    bool secure_connect_attempted_ = false;
    bool peer_enrolled_ = false;
    bool identity_retry_done_ = false;
};

} // namespace vorlen::desktop::ipc
