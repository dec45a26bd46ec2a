#include "desktop_ipc/desktop_ipc_server.h"

#include "desktop_ipc/desktop_ipc_server_p.h"
#include "desktop_ipc/desktop_ipc_server_testing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include "crypto_hash/digest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>
#include <QUuid>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::desktop::ipc {

namespace {

struct IpcWorkerPools
{
    std::mutex mutex;
    std::array<std::unique_ptr<QThreadPool>, 5> pools;
    bool owned = false;
    bool ending = false;
    // The application whose end ended the pools: it gets no new ones while it is destroyed.
    const QCoreApplication *ended_with = nullptr;
};

IpcWorkerPools &ipc_worker_pools()
{
    static IpcWorkerPools pools;
    return pools;
}

int ipc_worker_threads(IpcWorkerPool pool)
{
    const int shared = QThread::idealThreadCount() < 2 ? 1 : 2;
    switch (pool) {
    case IpcWorkerPool::InboundDecode:
        return kDecodeSlots;
    case IpcWorkerPool::AcceptedEncoder:
        return 1;
    case IpcWorkerPool::EventPreflight:
    case IpcWorkerPool::ReplyEncoder:
    case IpcWorkerPool::EventEncoder:
        break;
    }
    return shared;
}

// Called by the application's destructor, on its thread; a job that starts another meanwhile
// is refused, so waiting ends.
void end_ipc_worker_pools()
{
    IpcWorkerPools &owner = ipc_worker_pools();
    std::array<std::unique_ptr<QThreadPool>, 5> ending;
    {
        std::lock_guard lock(owner.mutex);
        owner.ending = true;
        ending = std::move(owner.pools);
    }
    for (std::unique_ptr<QThreadPool> &pool : ending) {
        if (pool)
            pool->waitForDone();
        pool.reset(); // joins its threads
    }
    std::lock_guard lock(owner.mutex);
    owner.ending = false;
    owner.owned = false;
    owner.ended_with = QCoreApplication::instance();
}

} // namespace

bool start_ipc_worker_job(IpcWorkerPool pool, std::function<void()> job)
{
    IpcWorkerPools &owner = ipc_worker_pools();
    std::lock_guard lock(owner.mutex);
    const QCoreApplication *application = QCoreApplication::instance();
    if (owner.ending || !application || application == owner.ended_with)
        return false;
    if (!owner.owned) {
        qAddPostRoutine(end_ipc_worker_pools);
        owner.owned = true;
    }
    std::unique_ptr<QThreadPool> &slot = owner.pools.at(static_cast<std::size_t>(pool));
    if (!slot) {
        slot = std::make_unique<QThreadPool>();
        slot->setMaxThreadCount(ipc_worker_threads(pool));
        slot->setExpiryTimeout(-1);
    }
    slot->start(std::move(job));
    return true;
}

namespace {

QString new_uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void set_error(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QString socket_path_for(const QString &endpoint)
{
    if (QDir::isAbsolutePath(endpoint))
        return endpoint;
    return QDir(QDir::tempPath()).filePath(endpoint);
}

// One agent per socket file: an exclusive lock on a private per-user file named after the
// socket's canonical path, so two names of one file share one lock.
std::shared_ptr<ListenerLease> acquire_endpoint_lease(const QString &socket_path)
{
    const QFileInfo info(socket_path);
    const QString directory = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (directory.isEmpty())
        return {};
    if (::getuid() != ::geteuid())
        return {};
    const QByteArray key = (directory + QLatin1Char('/') + info.fileName()).toUtf8();
    std::unique_ptr<PeerLockFile> lock =
        PeerLockFile::acquire(vorlen::crypto::sha256(key).toHex() + ".listener-lock");
    if (!lock)
        return {};
    auto lease = std::make_shared<ListenerLease>();
    lease->lock = std::move(lock);
    return lease;
}

// Owner-only without following a link planted at the path.
bool restrict_socket_file(const QByteArray &path)
{
    if (::fchmodat(AT_FDCWD, path.constData(), 0600, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOTSUP)
        return false;
    const int fd = ::open(path.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    if (ok)
        ok = ::chmod(QByteArrayLiteral("/proc/self/fd/").append(QByteArray::number(fd)).constData(),
                     0600)
             == 0;
    ::close(fd);
    return ok;
}

struct SocketFileStat
{
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<SocketFileStat> own_socket_file(const QByteArray &path)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        return std::nullopt;
    return SocketFileStat{st.st_dev, st.st_ino};
}

} // namespace

namespace {
std::atomic<int> handshake_deadline_for_tests{0};
}

void set_handshake_deadline_for_tests(int milliseconds)
{
    handshake_deadline_for_tests = std::max(milliseconds, 0);
}

int handshake_deadline_ms()
{
    const int shortened = handshake_deadline_for_tests.load();
    return shortened > 0 ? shortened : kHandshakeDeadlineMs;
}

std::int64_t steady_now_us()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void post_to(QObject *context, std::function<void()> fn)
{
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

bool post_via_target(const TargetPtr &target, std::function<void(LocalRpcServer *)> fn,
                     std::function<void()> on_inactive)
{
    if (!target)
        return false;
    std::lock_guard lock(target->mutex);
    if (!target->active || !target->server)
        return false;
    LocalRpcServer *server = target->server;
    post_to(server, [target, server, fn = std::move(fn), on_inactive = std::move(on_inactive)] {
        bool active = false;
        {
            std::lock_guard relock(target->mutex);
            active = target->active && target->server == server;
        }
        if (active)
            fn(server);
        else if (on_inactive)
            on_inactive();
    });
    return true;
}

void TargetRegistry::add(const TargetPtr &target)
{
    if (!target)
        return;
    std::lock_guard lock(mutex_);
    std::erase_if(targets_, [](const auto &entry) { return entry.expired(); });
    for (const auto &entry : targets_)
        if (entry.lock() == target)
            return;
    targets_.push_back(target);
}

void TargetRegistry::remove(const TargetPtr &target)
{
    if (!target)
        return;
    std::lock_guard lock(mutex_);
    std::erase_if(targets_, [&](const auto &entry) {
        const TargetPtr live = entry.lock();
        return !live || live == target;
    });
}

std::vector<TargetPtr> TargetRegistry::live()
{
    std::vector<TargetPtr> result;
    std::lock_guard lock(mutex_);
    std::erase_if(targets_, [](const auto &entry) { return entry.expired(); });
    for (const auto &entry : targets_)
        if (TargetPtr target = entry.lock())
            result.push_back(std::move(target));
    return result;
}

LocalRpcServerPrivate *server_private(LocalRpcServer *server)
{
    return server->d.get();
}

LocalRpcServerPrivate::LocalRpcServerPrivate(LocalRpcServer *owner) : q(owner)
{
    local_server = new QLocalServer(q);
    listener_generation = new_uuid();
}

LocalRpcServerPrivate::~LocalRpcServerPrivate() = default;

LocalRpcServer::LocalRpcServer(QObject *parent)
    : QObject(parent), d(std::make_unique<LocalRpcServerPrivate>(this))
{
    d->activate_reply_dispatch_target();
    connect(d->local_server, &QLocalServer::newConnection, this,
            [this] { d->handle_new_connection(); });
}

LocalRpcServer::~LocalRpcServer()
{
    close();
    d->invalidate_reply_dispatch_target();
    // The listener goes last: sockets still parented to this object go with QObject's clean-up.
    disconnect(d->local_server, nullptr, this, nullptr);
}

bool LocalRpcServerPrivate::dedicated_parts_exist() const
{
    return io_server || io_thread || control_context || control_thread || runtime_context
           || runtime_thread;
}

bool LocalRpcServer::listen(const QString &endpoint, QString *error)
{
    if (d->dedicated_parts_exist())
        d->close_dedicated();
    else
        d->close_local();
    if (!ipc_auth_secret_is_valid(d->auth_secret) && !d->unauthenticated_allowed) {
        set_error(error, QStringLiteral("IPC auth secret is missing or invalid"));
        return false;
    }
    if (d->dedicated_io_enabled)
        return d->listen_dedicated(endpoint, error);
    return d->listen_local(endpoint, error);
}

void LocalRpcServer::close()
{
    if (d->dedicated_parts_exist())
        d->close_dedicated();
    else
        d->close_local();
}

bool LocalRpcServerPrivate::listen_local(const QString &endpoint, QString *error)
{
    listener_generation = new_uuid();
    endpoint_name = endpoint.trimmed();
    if (endpoint_name.isEmpty()) {
        set_error(error, QStringLiteral("IPC endpoint name is empty"));
        return false;
    }
    const QString socket_path = socket_path_for(endpoint_name);
    const std::shared_ptr<ListenerLease> lease = acquire_endpoint_lease(socket_path);
    if (!lease) {
        set_error(error,
                  QStringLiteral("IPC endpoint is already owned or its lease is unavailable."));
        return false;
    }
    local_server->setSocketOptions(QLocalServer::NoOptions);
    if (!listen_attempt(lease)) {
        const QString first_error = local_server->errorString();
        const QByteArray native_path = socket_path.toUtf8();
        const std::optional<SocketFileStat> before = own_socket_file(native_path);
        if (!before) {
            set_error(error, first_error);
            return false;
        }
        const QString uncertain =
            QStringLiteral("IPC endpoint is already owned or its liveness is uncertain.");
        QLocalSocket probe;
        probe.connectToServer(endpoint_name, QIODevice::ReadWrite);
        const bool connected = probe.waitForConnected(150);
        const QLocalSocket::LocalSocketError probe_error = probe.error();
        probe.abort();
        if (connected || probe_error != QLocalSocket::ConnectionRefusedError) {
            set_error(error, uncertain);
            return false;
        }
        const std::optional<SocketFileStat> after = own_socket_file(native_path);
        if (!after || after->device != before->device || after->inode != before->inode) {
            set_error(error, uncertain);
            return false;
        }
        QLocalServer::removeServer(endpoint_name);
        if (!listen_attempt(lease)) {
            set_error(error, QStringLiteral("%1; retry after stale cleanup failed with: %2")
                                 .arg(first_error, local_server->errorString()));
            return false;
        }
    }
    activate_reply_dispatch_target();
    start_peer_enrollment();
    return true;
}

bool LocalRpcServerPrivate::listen_attempt(const std::shared_ptr<ListenerLease> &lease)
{
    if (!local_server->listen(endpoint_name))
        return false;
    if (!restrict_socket_file(local_server->fullServerName().toUtf8())) {
        local_server->close();
        return false;
    }
    listener_lease = lease;
    return true;
}

void LocalRpcServerPrivate::close_local()
{
    listener_generation = new_uuid();
    stop_peer_enrollment();
    invalidate_reply_dispatch_target();
    const QList<QLocalSocket *> sockets = admitted_sockets();
    for (QLocalSocket *socket : sockets) {
        socket->disconnectFromServer();
        socket->deleteLater();
    }
    receive_buffers.clear();
    handshaking_sockets.clear();
    receive_started_at_us.clear();
    read_dispatch_scheduled.clear();
    reset_connection_security();
    if (local_server->isListening())
        local_server->close();
    listener_lease.reset();
}

void LocalRpcServerPrivate::reset_connection_security()
{
    authenticated_sockets.clear();
    event_sockets.clear();
    peer_captures.clear();
    published_identities.clear();
    missing_identities.clear();
    replay_cache.clear();
    for (const OutboundStatePtr &state : std::as_const(outbound_states))
        stop_outbound_socket(state);
    outbound_states.clear();
    for (EncoderWaiters &waiters : encoder_waiters)
        waiters.clear();
    for (const InboundStatePtr &state : std::as_const(inbound_crypto_states))
        drop_inbound_state(state);
    inbound_crypto_states.clear();
    inbound_crypto_decode_waiters.clear();
    abandon_pending_requests();
}

void LocalRpcServer::set_control_handler(ControlHandler handler)
{
    std::lock_guard lock(d->handler_mutex);
    d->control_handler = std::move(handler);
}

void LocalRpcServer::set_deferred_handler(DeferredHandler handler, QObject *context)
{
    std::lock_guard lock(d->handler_mutex);
    d->transport_async_handler = {};
    d->request_handler = {};
    d->deferred_handler = std::move(handler);
    d->deferred_context = context;
}

void LocalRpcServer::set_transport_async_handler(TransportAsyncHandler handler)
{
    std::lock_guard lock(d->handler_mutex);
    d->request_handler = {};
    d->deferred_handler = {};
    d->deferred_context = nullptr;
    d->transport_async_handler = std::move(handler);
}

void LocalRpcServer::set_request_handler(RequestHandler handler)
{
    std::lock_guard lock(d->handler_mutex);
    d->request_handler = std::move(handler);
}

void LocalRpcServer::enable_immediate_acknowledgements(bool on)
{
    d->immediate_acknowledgements = on;
}

void LocalRpcServer::enable_dedicated_io_thread(bool on)
{
    if (d->io_server || d->local_server->isListening())
        return;
    d->dedicated_io_enabled = on;
}

void LocalRpcServer::allow_unauthenticated_for_tests(bool on)
{
    d->unauthenticated_allowed = on;
}

void LocalRpcServer::set_unauthenticated_methods(QSet<QString> methods)
{
    d->unauthenticated_methods = methods;
    if (LocalRpcServer *io = d->io_server)
        post_to(io, [io, methods] { io->set_unauthenticated_methods(methods); });
}

bool LocalRpcServer::set_process_memory_registry(
    std::shared_ptr<vf::process_memory::Registry> registry)
{
    if (d->local_server->isListening() || d->io_server || !d->receive_buffers.isEmpty())
        return false;
    d->process_memory_registry = std::move(registry);
    return true;
}

void LocalRpcServer::set_auth_secret(QByteArray secret)
{
    d->enrollment_generation = new_uuid();
    d->stop_peer_enrollment();
    d->auth_secret.fill('\0');
    d->auth_secret = secret;
    if (LocalRpcServer *io = d->io_server) {
        post_to(io, [io, secret] { io->set_auth_secret(secret); });
        return;
    }
    d->reset_connection_security();
    if (d->local_server->isListening())
        d->start_peer_enrollment();
}

int LocalRpcServer::connected_client_count() const
{
    if (d->dedicated_io_enabled)
        return d->dedicated_client_count.load();
    return static_cast<int>(d->receive_buffers.size());
}

bool LocalRpcServer::endpoint_is_alive(const QString &endpoint, int timeout_ms)
{
    QLocalSocket socket;
    socket.connectToServer(endpoint, QIODevice::ReadWrite);
    const bool connected = socket.waitForConnected(std::max(timeout_ms, 1));
    if (connected) {
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState)
            socket.waitForDisconnected(100);
    }
    return connected;
}

} // namespace vorlen::desktop::ipc
