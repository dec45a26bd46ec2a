#pragma once

#include "native_relay/governor/transfer_resources.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class QWebSocket;

namespace vorlen::native {

namespace relay_receive_socket_detail {
class SocketLease;
}

// What the handle, the lease and the transport's bookkeeping share about one receive socket.
struct RelayReceiveSocketState
{
    QString transfer_id;
    std::mutex mutex;
    relay_receive_socket_detail::SocketLease *lease = nullptr; // guarded by `mutex`
    std::atomic<std::int32_t> active_callbacks {0};
    std::atomic_bool released {false};
    std::atomic_bool closing {false};
};

// Held by a socket signal handler for its whole run, so the socket outlives the handler.
class RelayReceiveSocketCallback
{
public:
    explicit RelayReceiveSocketCallback(std::shared_ptr<RelayReceiveSocketState> state);
    ~RelayReceiveSocketCallback();
    RelayReceiveSocketCallback(const RelayReceiveSocketCallback &) = delete;
    RelayReceiveSocketCallback &operator=(const RelayReceiveSocketCallback &) = delete;

private:
    std::shared_ptr<RelayReceiveSocketState> state_;
};

// The transport's handle on the WebSocket of one download connection. Dropping it never
// destroys the socket on the spot: a lease on the creating thread destroys it once no handler
// of its signals runs, and keeps the memory for data the socket may still hold until then.
class RelayReceiveSocket
{
public:
    RelayReceiveSocket() = default;
    ~RelayReceiveSocket();
    RelayReceiveSocket(RelayReceiveSocket &&other) noexcept;
    RelayReceiveSocket &operator=(RelayReceiveSocket &&other) noexcept;
    RelayReceiveSocket(const RelayReceiveSocket &) = delete;
    RelayReceiveSocket &operator=(const RelayReceiveSocket &) = delete;

    static RelayReceiveSocket create(QString transfer_id,
        std::shared_ptr<TransferMemoryReservation> reservation);

    void reset();

    QPointer<QWebSocket> socket;
    std::shared_ptr<RelayReceiveSocketState> state;
};

namespace relay_receive_socket_detail {

// Owns the socket on its thread; see RelayReceiveSocket.
class SocketLease : public QObject
{
public:
    SocketLease(std::shared_ptr<RelayReceiveSocketState> state,
        std::shared_ptr<TransferMemoryReservation> reservation, QObject *parent);
    ~SocketLease() override;

    void retire();
    void poll_retirement();

    std::shared_ptr<RelayReceiveSocketState> state;
    std::shared_ptr<TransferMemoryReservation> reservation;
    QWebSocket *socket = nullptr;
    bool retiring = false;
};

} // namespace relay_receive_socket_detail

} // namespace vorlen::native
