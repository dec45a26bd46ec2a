/*
 * Keeps a download connection's QWebSocket alive until no handler of its signals is running, even
 * if the handle that uses it goes away first. The creating thread gets a lease object that owns
 * the socket, and handle, lease and callback guards share one state. Dropping the handle only
 * queues the lease's retirement, and the lease then waits for the guard count to reach zero before
 * it deletes itself and the socket.
 */
#include "native_relay/receive/relay_receive_socket.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

namespace vorlen::native {

namespace relay_receive_socket_detail {

SocketLease::SocketLease(std::shared_ptr<RelayReceiveSocketState> state_in,
    std::shared_ptr<TransferMemoryReservation> reservation_in, QObject *parent)
    : QObject(parent)
    , state(std::move(state_in))
    , reservation(std::move(reservation_in))
{
}

SocketLease::~SocketLease()
{
    state->closing.store(true);
    {
        // reset() holds this mutex while it posts to the lease, so the lease cannot finish its
        // destruction while another thread still uses the pointer.
        std::lock_guard lock(state->mutex);
        state->lease = nullptr;
    }
    // The socket goes before the reservation that accounts for data it may still hold, and
    // `released` is set only after both are gone.
    delete socket;
    socket = nullptr;
    reservation.reset();
    state->released.store(true);
    state.reset();
}

void SocketLease::retire()
{
    {
        std::lock_guard lock(state->mutex);
        if (state->lease != this || retiring)
            return;
        retiring = true;
    }
    if (state->active_callbacks.load() == 0)
        deleteLater();
    else
        poll_retirement();
}

void SocketLease::poll_retirement()
{
    // The lease is the timer's context object, so a pending poll is dropped if the lease is
    // destroyed first.
    QTimer::singleShot(1, Qt::PreciseTimer, this, [this] {
        if (state->active_callbacks.load() == 0)
            deleteLater();
        else
            poll_retirement();
    });
}

} // namespace relay_receive_socket_detail

using relay_receive_socket_detail::SocketLease;

RelayReceiveSocketCallback::RelayReceiveSocketCallback(
    std::shared_ptr<RelayReceiveSocketState> state)
    : state_(std::move(state))
{
    if (state_)
        state_->active_callbacks.fetch_add(1);
}

RelayReceiveSocketCallback::~RelayReceiveSocketCallback()
{
    if (state_)
        state_->active_callbacks.fetch_sub(1);
}

RelayReceiveSocket RelayReceiveSocket::create(QString transfer_id,
    std::shared_ptr<TransferMemoryReservation> reservation)
{
    auto state = std::make_shared<RelayReceiveSocketState>();
    state->transfer_id = std::move(transfer_id);
    QThread *thread = QThread::currentThread();
    auto *lease = new SocketLease(state, std::move(reservation), thread->eventDispatcher());
    lease->socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, nullptr);
    {
        std::lock_guard lock(state->mutex);
        state->lease = lease;
    }
    // Deferred deletions still run after the thread's event loop has stopped, whereas a queued
    // call would not, hence the direct connection.
    QObject::connect(thread, &QThread::finished, lease, &QObject::deleteLater,
        Qt::DirectConnection);
    if (auto *application = QCoreApplication::instance())
        QObject::connect(application, &QCoreApplication::aboutToQuit, lease,
            [lease] { lease->retire(); });
    RelayReceiveSocket handle;
    handle.socket = lease->socket;
    handle.state = std::move(state);
    return handle;
}

void RelayReceiveSocket::reset()
{
    socket.clear();
    std::shared_ptr<RelayReceiveSocketState> taken = std::move(state);
    state.reset();
    if (!taken)
        return;
    std::lock_guard lock(taken->mutex);
    if (SocketLease *lease = taken->lease)
        QMetaObject::invokeMethod(lease, [lease, taken] { lease->retire(); },
            Qt::QueuedConnection);
}

RelayReceiveSocket::~RelayReceiveSocket()
{
    reset();
}

RelayReceiveSocket::RelayReceiveSocket(RelayReceiveSocket &&other) noexcept
    : socket(std::move(other.socket))
    , state(std::move(other.state))
{
    other.socket.clear();
    other.state.reset();
}

RelayReceiveSocket &RelayReceiveSocket::operator=(RelayReceiveSocket &&other) noexcept
{
    if (this == &other)
        return *this;
    // Retires the socket this handle held before; overwriting the members alone would leave its
    // lease without that request.
    reset();
    socket = std::move(other.socket);
    state = std::move(other.state);
    other.socket.clear();
    other.state.reset();
    return *this;
}

} // namespace vorlen::native
