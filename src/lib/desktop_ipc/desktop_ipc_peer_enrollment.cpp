/*
 * Lets a local process that knows the shared secret obtain a private ingress endpoint from the
 * agent. Both sides derive a side socket's path and a signing key from the main endpoint, then
 * exchange one signed JSON line each way. The server records the connecting process in a ticket on
 * accept, checks the request and the process, and asks a callback for the grant. The client runs
 * the same attempt either blocking or from the event loop. On both sides a request gets one try,
 * and work left over from a stopped run is recognised and dropped.
 */
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"

#include "client_side_crypto/crypto_labels.h"
#include "crypto_hash/digest.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_peer_lock_file.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include "desktop_client/secure_store/ipc_auth_secret_codec.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::desktop::ipc::peer_enrollment {

namespace {

// An empty clock means the real wall clock.
std::int64_t now_ms(const IpcClock &clock)
{
    return clock ? clock() : ipc_wall_clock_ms();
}

} // namespace

QByteArray key(const QByteArray &secret, const QString &endpoint)
{
    const std::string_view label = vorlen::crypto::labels::kIpcPeerEnrollmentKey;
    QByteArray message(label.data(), static_cast<qsizetype>(label.size()));
    // The zero byte marks where the label ends and the endpoint begins. With the endpoint in the
    // message, a signature made for one endpoint doesn't verify for another.
    message.append('\0');
    message.append(endpoint.toUtf8());
    return vorlen::crypto::hmac_sha256(secret, message);
}

QString directory()
{
    return QStringLiteral("/tmp/vf-peer-%1").arg(static_cast<qulonglong>(::geteuid()));
}

// Hashing keeps the path short however long the endpoint is: for user 1000 it is 18 characters of
// directory plus 32 hex digits, 50 in all. Client and server compute it separately, so a change
// here must reach both.
QString auxiliary(const QString &endpoint)
{
    return directory() + QLatin1Char('/')
           + QString::fromLatin1(vorlen::crypto::sha256(endpoint.toUtf8()).toHex().left(32));
}

QByteArray encode(const QJsonObject &object)
{
    // Compact JSON writes a line break inside a string as an escape, so the one raw newline can
    // only be the end of the message.
    return compact_json(object) + '\n';
}

std::optional<QJsonObject> decode(const QByteArray &bytes)
{
    // Exactly one newline, at the very end: a message followed by further bytes is refused as a
    // whole, not parsed up to its first line.
    if (bytes.isEmpty() || bytes.size() > kPeerEnrollmentMaxMessageBytes
        || bytes.count('\n') != 1 || !bytes.endsWith('\n'))
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes.left(bytes.size() - 1), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QJsonObject make_request(const QString &endpoint, const QByteArray &enrollment_key,
                         const QString &request_id, std::int64_t deadline_utc_ms,
                         const IpcClock &clock)
{
    return sign_ipc_request(
        ipc::make_request(request_id, QString::fromLatin1(kPeerEnrollmentMethod),
                          QJsonObject{{QLatin1String("endpoint"), endpoint},
                                      {QLatin1String("deadline_utc_ms"),
                                       static_cast<qint64>(deadline_utc_ms)}}),
        enrollment_key, clock);
}

// Returns the milliseconds the request still has to live, or nothing if any check fails. The cheap
// checks come first, so a request for another endpoint or past its deadline never reaches the
// signature check and the replay cache.
std::optional<std::int64_t> check_request(const QJsonObject &request, const QString &endpoint,
                                          const QByteArray &enrollment_key,
                                          IpcReplayCache &cache, const IpcClock &clock)
{
    if (request_method(request) != QLatin1String(kPeerEnrollmentMethod))
        return std::nullopt;
    const QJsonObject params = request_params(request);
    const std::int64_t now = now_ms(clock);
    // An integral number only; anything else counts as no deadline at all.
    const std::int64_t deadline = params.value(QLatin1String("deadline_utc_ms")).toInteger(0);
    // The deadline comes from the peer and isn't verified yet; subtracting the clock from an
    // extreme value could overflow 64 bits, which is undefined for signed numbers.
    const __int128 remaining = static_cast<__int128>(deadline) - now;
    // The upper bound stops a peer from asking for more than the normal lifetime, and it also
    // guarantees that the narrowing cast below fits.
    if (remaining <= 0 || remaining > kPeerEnrollmentLifetimeMs)
        return std::nullopt;
    const QJsonValue requested_endpoint = params.value(QLatin1String("endpoint"));
    if (!requested_endpoint.isString() || requested_endpoint.toString() != endpoint)
        return std::nullopt;
    if (!verify_ipc_request_auth(request, enrollment_key, cache, kIpcAuthWindowMs, clock).ok)
        return std::nullopt;
    return static_cast<std::int64_t>(remaining);
}

QJsonObject make_response(const QString &request_id, const QString &endpoint,
                          const QString &ingress_endpoint, const QString &grant_id,
                          const QByteArray &enrollment_key, const IpcClock &clock)
{
    return sign_ipc_response(
        make_success_response(request_id,
                              QJsonObject{{QLatin1String("domain"),
                                           QLatin1String(kPeerEnrollmentMethod)},
                                          {QLatin1String("endpoint_context"), endpoint},
                                          {QLatin1String("endpoint"), ingress_endpoint},
                                          {QLatin1String("grant_id"), grant_id}}),
        enrollment_key, clock);
}

std::optional<QString> check_response(const QJsonObject &response, const QString &endpoint,
                                      const QByteArray &enrollment_key,
                                      const QString &request_id, IpcReplayCache &cache,
                                      const IpcClock &clock)
{
    if (!verify_ipc_response_auth(response, enrollment_key, cache, kIpcAuthWindowMs, clock).ok)
        return std::nullopt;
    const QJsonValue id = response.value(QLatin1String("id"));
    // Ties the answer to this request; a correctly signed answer to a different one is refused.
    if (!id.isString() || id.toString() != request_id
        || response.value(QLatin1String("ok")) != QJsonValue(true))
        return std::nullopt;
    const QJsonObject result = response.value(QLatin1String("result")).toObject();
    const QString ingress = result.value(QLatin1String("endpoint")).toString();
    // The path must have the shape fresh_peer_ingress_endpoint gives it. Missing or mistyped
    // fields read as empty strings, and an empty path already fails the prefix test.
    if (result.value(QLatin1String("domain")).toString() != QLatin1String(kPeerEnrollmentMethod)
        || result.value(QLatin1String("endpoint_context")).toString() != endpoint
        || !ingress.startsWith(QLatin1String(kPeerIngressEndpointPrefix))
        || ingress.size() != kPeerIngressEndpointLength
        || result.value(QLatin1String("grant_id")).toString().size()
               != kPeerEnrollmentGrantIdLength)
        return std::nullopt;
    return ingress;
}

} // namespace vorlen::desktop::ipc::peer_enrollment

namespace vorlen::desktop::ipc {

namespace {

QByteArray path_bytes(const QString &path)
{
    return path.toUtf8();
}

bool is_own_socket(const struct stat &st)
{
    return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// Listens on path; a socket file left behind by a dead listener is removed first, but only
// when it is ours, nobody answers on it and it is still the same file when removed.
bool listen_replacing_stale_socket(QLocalServer &listener, const QString &path)
{
    if (listener.listen(path))
        return true;
    if (listener.serverError() != QAbstractSocket::AddressInUseError)
        return false;
    const QByteArray bytes = path_bytes(path);
    struct stat before{};
    // lstat looks at the path itself, so a symbolic link counts as a link and is left alone even
    // if it leads to a socket.
    if (::lstat(bytes.constData(), &before) != 0 || !is_own_socket(before))
        return false;
    {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(100)) {
            probe.abort();
            return false;
        }
        // Only a refused connection shows that the file has no listener. A timeout or a permission
        // error may come from a live one, so the file stays.
        if (probe.error() != QLocalSocket::ConnectionRefusedError)
            return false;
    }
    struct stat after{};
    // Device and inode must be unchanged, since another process may have put its own socket at the
    // path during the probe.
    if (::lstat(bytes.constData(), &after) != 0 || !is_own_socket(after)
        || after.st_dev != before.st_dev || after.st_ino != before.st_ino)
        return false;
    if (::unlink(bytes.constData()) != 0)
        return false;
    return listener.listen(path);
}

// Keeps the ticket alive at least as long as its socket.
class CaptureCustody : public QObject
{
public:
    // As a child of the socket this object is deleted with it, which is when its reference to the
    // ticket goes.
    CaptureCustody(std::shared_ptr<PeerEnrollmentTicket> ticket, QObject *socket)
        : QObject(socket), ticket_(std::move(ticket))
    {
    }

private:
    std::shared_ptr<PeerEnrollmentTicket> ticket_;
};

} // namespace

// Counts a ticket for as long as the reservation exists, not just while its connection is open, so
// a ticket kept after the grant still takes up a slot. The counter is shared because a ticket may
// outlive the server.
PeerEnrollmentTicket::Reservation::Reservation(std::shared_ptr<std::atomic<int>> capacity)
    : capacity_(std::move(capacity))
{
    capacity_->fetch_add(1);
}

PeerEnrollmentTicket::Reservation::~Reservation()
{
    capacity_->fetch_sub(1);
}

struct PeerEnrollmentServer::Impl
{
    using Generation = std::shared_ptr<std::atomic<bool>>;

    struct Pending
    {
        // Tells whether the socket still exists; the raw pointer used as the table's key can't.
        QPointer<QLocalSocket> socket;
        std::shared_ptr<PeerEnrollmentTicket> ticket;
        QByteArray buffer;
    };

    PeerEnrollmentServer *q = nullptr;
    QPointer<QObject> owner;
    QPointer<QLocalServer> listener;
    std::unique_ptr<PeerLockFile> lock;
    std::shared_ptr<std::atomic<int>> capacity = std::make_shared<std::atomic<int>>(0);
    // One flag per run, shared with the run's signal handlers and timers. stop sets it to false,
    // and they test it before they touch this object.
    Generation generation;
    QHash<QLocalSocket *, Pending> pending;
    // Neither stop nor start resets this, so a restart doesn't make the server forget requests it
    // has seen.
    IpcReplayCache replay_cache{kPeerEnrollmentServerReplayCapacity};
    IpcClock clock;

    QString endpoint;
    QByteArray enrollment_key;
    QString listener_generation;
    QString enrollment_generation;
    PeerEnrollmentGrantCallback grant_callback;

    void accept_pending(const Generation &current);
    void serve_request(const Generation &current, QLocalSocket *socket);
    void refuse(QLocalSocket *socket, PeerEnrollmentTicket &ticket);
    void wipe_key()
    {
        // Clearing alone would release the memory with the key still in it. fill detaches from a
        // shared buffer first, so a second QByteArray sharing these bytes would keep them.
        enrollment_key.fill('\0');
        enrollment_key.clear();
    }
};

void PeerEnrollmentServer::Impl::accept_pending(const Generation &current)
{
    // Tested again on each round because serving a request runs the grant callback, which may stop
    // the server.
    while (*current && listener && listener->isListening()) {
        QLocalSocket *socket = listener->nextPendingConnection();
        if (!socket)
            return;
        socket->setParent(listener);
        // The limit counts live tickets, including those whose connection has already ended.
        if (capacity->load() >= kPeerEnrollmentMaxTickets) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        std::shared_ptr<PeerEnrollmentTicket> ticket;
        try {
            ticket = std::make_shared<PeerEnrollmentTicket>();
            ticket->reservation = std::make_shared<PeerEnrollmentTicket::Reservation>(capacity);
            // The process is captured on accept, before any of its data is read, so that
            // serve_request can later compare the socket with it.
            ticket->capture = vf::process_memory::capture_connected_process(
                static_cast<std::int64_t>(socket->socketDescriptor()));
        } catch (...) {
            // Without memory for one ticket no enrolment can be served safely.
            socket->abort();
            socket->deleteLater();
            q->stop();
            return;
        }
        // 0 stands for a connection whose process could not be captured.
        ticket->process_identity =
            ticket->capture.process ? ticket->capture.process->identity().as_int64() : 0;
        ticket->listener_generation = listener_generation;
        ticket->enrollment_generation = enrollment_generation;
        ticket->deadline = QDeadlineTimer(kPeerEnrollmentLifetimeMs, Qt::CoarseTimer);

        new CaptureCustody(ticket, socket);
        pending.insert(socket, Pending{socket, ticket, {}});
        socket->setReadBufferSize(kPeerEnrollmentReadBufferBytes);

        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, current, socket] {
            if (*current)
                serve_request(current, socket);
        });
        // Dropping the entry gives up the table's reference to the ticket. The deletion is outside
        // the test because the socket has to go even after stop.
        QObject::connect(socket, &QLocalSocket::disconnected, socket, [this, current, socket] {
            if (*current)
                pending.remove(socket);
            socket->deleteLater();
        });
        // The listener is the context here, as the socket is already being destroyed; its pointer
        // serves only as a key.
        QObject::connect(socket, &QObject::destroyed, listener.data(), [this, current, socket] {
            if (*current)
                pending.remove(socket);
        });
        QPointer<QLocalSocket> guarded(socket);
        // A weak reference, so that the timer doesn't hold the ticket and its slot until it fires.
        std::weak_ptr<PeerEnrollmentTicket> weak_ticket = ticket;
        QTimer::singleShot(kPeerEnrollmentLifetimeMs, Qt::CoarseTimer, socket,
                           [current, guarded, weak_ticket] {
                               if (!*current || !guarded)
                                   return;
                               // A ticket whose request was never taken ends with the connection.
                               // One already taken is left open here, because a grant may depend
                               // on it.
                               if (auto t = weak_ticket.lock(); t && !t->request_taken)
                                   t->closed = true;
                               guarded->abort();
                               guarded->deleteLater();
                           });
        // Data that came before readyRead was connected would raise no signal of its own.
        if (socket->bytesAvailable() > 0)
            serve_request(current, socket);
    }
}

// Gives no answer and no reason: the peer just sees the connection close.
void PeerEnrollmentServer::Impl::refuse(QLocalSocket *socket, PeerEnrollmentTicket &ticket)
{
    ticket.closed = true;
    socket->abort();
    socket->deleteLater();
}

void PeerEnrollmentServer::Impl::serve_request(const Generation &current, QLocalSocket *socket)
{
    if (!*current)
        return;
    const auto it = pending.find(socket);
    if (it == pending.end() || !it->socket)
        return;
    // A reference of its own, because aborting the socket can erase the table entry while the
    // ticket is still in use.
    const std::shared_ptr<PeerEnrollmentTicket> ticket = it->ticket;
    if (ticket->closed || ticket->request_taken)
        return;
    it->buffer.append(socket->read(kPeerEnrollmentReadBufferBytes - it->buffer.size()));
    // Waits for a newline, but not past the size limit. An overlong message goes on to decode,
    // which rejects it by size.
    if (it->buffer.size() <= kPeerEnrollmentMaxMessageBytes && !it->buffer.contains('\n'))
        return;

    // Set before the checks, so a connection gets one attempt and later data on it is ignored.
    ticket->request_taken = true;
    const std::optional<QJsonObject> request = peer_enrollment::decode(it->buffer);
    it->buffer.clear();
    const QPointer<QLocalSocket> guarded(socket);

    std::optional<std::int64_t> remaining;
    if (request && !ticket->deadline.hasExpired())
        remaining = peer_enrollment::check_request(*request, endpoint, enrollment_key,
                                                   replay_cache, clock);
    // A valid signature proves knowledge of the key; this also requires the socket to match the
    // process captured on accept.
    if (!remaining
        || !vf::process_memory::socket_matches_process(
            static_cast<std::int64_t>(socket->socketDescriptor()), ticket->capture)) {
        refuse(socket, *ticket);
        return;
    }
    // The shorter time wins: with 2000 ms left in the request and 4500 ms on the ticket, the grant
    // has 2000 ms.
    ticket->deadline = QDeadlineTimer(std::min<std::int64_t>(*remaining,
                                                             ticket->deadline.remainingTime()),
                                      Qt::CoarseTimer);
    // The callback may stop the server or destroy the socket, so both are tested again before
    // anything else is touched. The table iterator must not be used after this call either.
    const std::optional<PeerEnrollmentGrant> grant =
        grant_callback ? grant_callback(ticket) : std::nullopt;
    if (!guarded || !*current)
        return;
    if (!grant || ticket->closed || ticket->deadline.hasExpired()) {
        refuse(guarded, *ticket);
        return;
    }
    const QByteArray message = peer_enrollment::encode(peer_enrollment::make_response(
        request_id(*request), endpoint, grant->endpoint, grant->grant_id, enrollment_key, clock));
    if (guarded->write(message) < message.size())
        ticket->closed = true;
    // Unlike abort, this sends what is still waiting to be written before it closes.
    guarded->disconnectFromServer();
}

PeerEnrollmentServer::PeerEnrollmentServer(QObject *owner) : d(std::make_unique<Impl>())
{
    d->q = this;
    d->owner = owner;
}

PeerEnrollmentServer::~PeerEnrollmentServer()
{
    stop();
}

void PeerEnrollmentServer::set_clock(IpcClock clock)
{
    d->clock = std::move(clock);
}

// Can stay above zero after stop, while someone still holds a ticket.
int PeerEnrollmentServer::live_tickets() const
{
    return d->capacity->load();
}

// Replaces a running listener, if there is one. On false the server is stopped, with its key wiped
// and its lock released.
bool PeerEnrollmentServer::start(const QString &endpoint, const QByteArray &secret,
                                 const QString &listener_generation,
                                 const QString &enrollment_generation,
                                 PeerEnrollmentGrantCallback grant_callback)
{
    stop();
    if (!ipc_auth_secret_is_valid(secret))
        return false;

    auto *listener = new QLocalServer(d->owner);
    listener->setSocketOptions(QLocalServer::NoOptions);
    listener->setMaxPendingConnections(kPeerEnrollmentMaxTickets);
    listener->setListenBacklogSize(kPeerEnrollmentMaxTickets);
    // All state is filled in before listening begins, so the first connection finds the key,
    // generation names and callback ready.
    d->listener = listener;
    d->generation = std::make_shared<std::atomic<bool>>(true);
    d->endpoint = endpoint;
    d->enrollment_key = peer_enrollment::key(secret, endpoint);
    d->listener_generation = listener_generation;
    d->enrollment_generation = enrollment_generation;
    d->grant_callback = std::move(grant_callback);
    const Impl::Generation current = d->generation;
    QObject::connect(listener, &QLocalServer::newConnection, listener,
                     [impl = d.get(), current] {
                         if (*current)
                             impl->accept_pending(current);
                     });

    const QString path = peer_enrollment::auxiliary(endpoint);
    bool ok = true;
    if (::getuid() == ::geteuid()) {
        // The lock makes this process the only enrolment listener of the endpoint.
        d->lock = PeerLockFile::acquire(
            path_bytes(path.section(QLatin1Char('/'), -1) + QStringLiteral(".lock")));
        ok = d->lock != nullptr;
    }
    // Skipped without the lock, so a socket that belongs to the lock's holder is neither probed
    // nor removed.
    ok = ok && listen_replacing_stale_socket(*listener, path);
    if (!ok) {
        stop();
        return false;
    }
    return true;
}

// May be called repeatedly and from inside a handler. The flag falls first, so whatever the steps
// below trigger does nothing more to this object.
void PeerEnrollmentServer::stop()
{
    if (d->generation) {
        *d->generation = false;
        d->generation.reset();
    }
    // The table is emptied before any socket is aborted, and the loop runs over a separate copy
    // that no handler can change.
    const QHash<QLocalSocket *, Impl::Pending> pending = std::exchange(d->pending, {});
    if (QLocalServer *listener = d->listener) {
        QObject::disconnect(listener, nullptr, nullptr, nullptr);
        listener->close();
        d->listener = nullptr;
        for (const Impl::Pending &entry : pending) {
            // Reaches only tickets whose connection is still in the table; the others were removed
            // on disconnect.
            entry.ticket->closed = true;
            if (entry.socket) {
                // Cuts only the connections that have the listener as context. The socket's own
                // disconnected handler stays and schedules its deletion.
                QObject::disconnect(entry.socket, nullptr, listener, nullptr);
                entry.socket->abort();
            }
        }
        // Deferred because stop may be running inside a signal of this listener.
        listener->deleteLater();
    }
    // Released after the listener has closed, so the next holder of the lock doesn't meet a socket
    // still being served.
    d->lock.reset();
    d->grant_callback = nullptr;
    d->wipe_key();
}

// ---- Client ----

struct PeerEnrollmentClient::Attempt
{
    QString endpoint;
    QByteArray enrollment_key;
    QString request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    IpcReplayCache cache{kPeerEnrollmentClientReplayCapacity};
    QDeadlineTimer deadline;
    QLocalSocket socket;
    QByteArray buffer;
    // Empty while the attempt runs, then set once by finish.
    std::optional<PeerEnrollmentResult> result;

    Attempt(const QString &main_endpoint, const QByteArray &secret, int timeout_ms)
        : endpoint(main_endpoint), enrollment_key(peer_enrollment::key(secret, main_endpoint)),
          deadline(std::clamp(timeout_ms, 1, kPeerEnrollmentLifetimeMs), Qt::CoarseTimer)
    {
        socket.setReadBufferSize(kPeerEnrollmentReadBufferBytes);
    }

    ~Attempt()
    {
        enrollment_key.fill('\0');
        socket.abort();
    }

    void finish(PeerEnrollmentStatus status, const QString &granted = {})
    {
        // The first outcome stands. It is stored before the abort, whose signals may lead back
        // here.
        if (result)
            return;
        result = PeerEnrollmentResult{status, granted};
        socket.abort();
    }

    void connect_to_server() { socket.connectToServer(peer_enrollment::auxiliary(endpoint)); }

    void on_connected()
    {
        if (result)
            return;
        // The remaining time becomes a wall-clock deadline the server can compare with its own
        // clock: at 10000 with 1500 ms left, it is 11500.
        const std::int64_t now = ipc_wall_clock_ms();
        const QByteArray message = peer_enrollment::encode(peer_enrollment::make_request(
            endpoint, enrollment_key, request_id, now + deadline.remainingTime()));
        if (socket.write(message) < message.size())
            finish(PeerEnrollmentStatus::Failed);
    }

    void on_ready_read()
    {
        if (result)
            return;
        buffer.append(socket.read(kPeerEnrollmentReadBufferBytes - buffer.size()));
        if (buffer.size() > kPeerEnrollmentMaxMessageBytes) {
            finish(PeerEnrollmentStatus::Failed);
            return;
        }
        if (!buffer.contains('\n'))
            return;
        const std::optional<QJsonObject> response = peer_enrollment::decode(buffer);
        const std::optional<QString> granted =
            response ? peer_enrollment::check_response(*response, endpoint, enrollment_key,
                                                       request_id, cache)
                     : std::nullopt;
        // The deadline is tested once more, so a valid answer that arrives too late still counts
        // as failed.
        if (granted && !deadline.hasExpired())
            finish(PeerEnrollmentStatus::Granted, *granted);
        else
            finish(PeerEnrollmentStatus::Failed);
    }

    void on_error(QLocalSocket::LocalSocketError error)
    {
        // In these two cases nobody listens on the side socket, which callers can tell apart from
        // a refusal or a timeout.
        if (error == QLocalSocket::ConnectionRefusedError
            || error == QLocalSocket::ServerNotFoundError)
            finish(PeerEnrollmentStatus::Unavailable);
        else
            finish(PeerEnrollmentStatus::Failed);
    }
};

// Blocks the calling thread for up to the clamped timeout and drives the attempt by hand, without
// signals.
PeerEnrollmentResult enroll_peer_sync(const QString &endpoint, const QByteArray &secret,
                                      int timeout_ms)
{
    PeerEnrollmentClient::Attempt attempt(endpoint, secret, timeout_ms);
    attempt.connect_to_server();
    if (!attempt.socket.waitForConnected(static_cast<int>(attempt.deadline.remainingTime()))) {
        attempt.on_error(attempt.socket.error());
        return *attempt.result;
    }
    attempt.on_connected();
    while (!attempt.result && !attempt.deadline.hasExpired()) {
        // Bytes already buffered are handled first, because waitForReadyRead would wait for new
        // ones.
        if (attempt.socket.bytesAvailable() > 0
            || attempt.socket.waitForReadyRead(
                static_cast<int>(std::max<qint64>(1, attempt.deadline.remainingTime())))) {
            attempt.on_ready_read();
            continue;
        }
        if (attempt.socket.state() != QLocalSocket::ConnectedState)
            attempt.finish(PeerEnrollmentStatus::Failed); // disconnected before a result
    }
    // Has no effect if there is a result; otherwise the loop ran out of time, and the line below
    // needs one to read.
    attempt.finish(PeerEnrollmentStatus::Failed);
    return *attempt.result;
}

PeerEnrollmentClient::PeerEnrollmentClient() = default;

PeerEnrollmentClient::~PeerEnrollmentClient()
{
    cancel();
}

// An attempt still running is cancelled, and its callback is not called.
void PeerEnrollmentClient::start(const QString &endpoint, const QByteArray &secret,
                                 int timeout_ms, Callback callback)
{
    cancel();
    attempt_ = std::make_unique<Attempt>(endpoint, secret, timeout_ms);
    Attempt *attempt = attempt_.get();
    // Reports once, then lets the attempt go outside its own signal handler.
    const auto report = [this, attempt, callback = std::move(callback)] {
        // Does nothing until the attempt has a result, so each handler below can call it after its
        // own step.
        if (!attempt->result || attempt_.get() != attempt)
            return;
        const PeerEnrollmentResult result = *attempt->result;
        attempt->socket.disconnect();
        // Ownership is given up before the callback, so running is already false and the callback
        // may start another attempt. Deletion waits for the event loop, because the socket may
        // still be emitting the signal that led here.
        attempt_.release();
        QTimer::singleShot(0, [attempt] { delete attempt; });
        if (callback)
            callback(result);
    };
    QObject::connect(&attempt->socket, &QLocalSocket::connected, &attempt->socket,
                     [attempt, report] {
                         attempt->on_connected();
                         report();
                     });
    QObject::connect(&attempt->socket, &QLocalSocket::readyRead, &attempt->socket,
                     [attempt, report] {
                         attempt->on_ready_read();
                         report();
                     });
    QObject::connect(&attempt->socket, &QLocalSocket::errorOccurred, &attempt->socket,
                     [attempt, report](QLocalSocket::LocalSocketError error) {
                         attempt->on_error(error);
                         report();
                     });
    QObject::connect(&attempt->socket, &QLocalSocket::disconnected, &attempt->socket,
                     [attempt, report] {
                         // Counts only if no answer was accepted before the connection closed.
                         attempt->finish(PeerEnrollmentStatus::Failed);
                         report();
                     });
    // A child of the socket, so it ends with the attempt.
    auto *timer = new QTimer(&attempt->socket);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::CoarseTimer);
    QObject::connect(timer, &QTimer::timeout, &attempt->socket, [attempt, report] {
        attempt->finish(PeerEnrollmentStatus::Failed);
        report();
    });
    timer->start(static_cast<int>(attempt->deadline.remainingTime()));
    // From the event loop, so that even an immediate failure is reported after start returns.
    QTimer::singleShot(0, &attempt->socket, [attempt] { attempt->connect_to_server(); });
}

void PeerEnrollmentClient::cancel()
{
    if (!attempt_)
        return;
    Attempt *attempt = attempt_.release();
    // Signals are cut before the abort, which would otherwise report a failure for an attempt the
    // caller has given up.
    attempt->socket.disconnect();
    attempt->socket.abort();
    // Deferred because cancel may be called from one of the socket's own handlers.
    QTimer::singleShot(0, [attempt] { delete attempt; });
}

bool PeerEnrollmentClient::running() const
{
    return attempt_ != nullptr;
}

} // namespace vorlen::desktop::ipc
