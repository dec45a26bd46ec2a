#include "devservice/core/dev_service.h"
#include "devservice/account/dev_service_accounts.h"
#include "devservice/account/dev_service_product.h"
#include "devservice/cloud/dev_service_cloud.h"
#include "devservice/core/dev_http_listener.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/core/dev_service_state.h"
#include "devservice/core/dev_streaming_http_server.h"
#include "devservice/relay/dev_relay_broker.h"
#include "devservice/relay/dev_service_relay.h"
#include "devservice/teams/dev_service_teams.h"
#include "devservice/vault/dev_service_vault.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <deque>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <mutex>
#include <optional>
#include <thread>

namespace vorlen::devservice {

void keep_relay_messages_in_heap()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

QList<QByteArray> DevRequest::header_values(const QByteArray &name) const
{
    QList<QByteArray> values;
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            values.append(value);
    }
    return values;
}

struct DevService::Held
{
    QPointer<QTcpSocket> socket;
    std::unique_ptr<QHttpServerResponder> responder;
    QByteArray rest; // body bytes still to send after release_held()
    std::optional<DevReply> pending; // a whole reply sent by release_held()
    // A release came while its answer was still being made: the answer is not held then.
    bool released = false;
    std::function<void()> settled; // once the whole answer is out, or never will be
    // Where the request sits in the log, found again by these when its answer is dropped.
    QString logged_path;
    std::int64_t logged_received_ms = 0;
    // The client sent "Connection: close": once the answer is out the connection ends, as an
    // HTTP/1.1 server must, instead of waiting for a next request that will not come.
    bool close_after = false;
    void settle()
    {
        if (auto done = std::exchange(settled, {}))
            done();
    }
    ~Held() { settle(); }
};

namespace {

// Closed once the listener is done with this request, so it never sees a gone socket. The
// responder goes only after the socket, so nothing of an answer can be written.
template <typename Held>
void close_unanswered(QObject *service, const std::shared_ptr<Held> &held)
{
    QMetaObject::invokeMethod(
        service, [held] {
            if (held->socket)
                held->socket->abort();
            held->responder.reset();
        },
        Qt::QueuedConnection);
}

} // namespace

// One thread that makes the vault API's replies in the order they came. One is enough: the
// replies queue on one lock anyway, and more threads would pass the state's memory from core
// to core. A standard mutex and condition hand the work over, so a thread sanitizer sees the
// order a pool inside Qt would keep out of its sight.
struct DevService::RequestWorker
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs; // with mutex
    bool stopping = false; // with mutex
    clockid_t clock {};
    bool clock_known = false;
    std::thread thread; // last: it starts once the rest is made

    RequestWorker()
        : thread([this] { run(); })
    {
        clock_known = ::pthread_getcpuclockid(thread.native_handle(), &clock) == 0;
    }
    // Makes what was handed over, then ends.
    ~RequestWorker()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        thread.join();
    }
    void post(std::function<void()> job)
    {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }
    [[nodiscard]] double cpu_seconds() const
    {
        timespec used {};
        if (!clock_known || ::clock_gettime(clock, &used) != 0)
            return 0;
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !jobs.empty(); });
                if (jobs.empty())
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

DevService::DevService(QObject *parent)
    : QObject(parent)
    , state_(std::make_unique<State>())
    , accounts_(std::make_unique<Accounts>(*state_))
    , product_(std::make_unique<Product>())
    , relay_(std::make_unique<Relay>())
    , cloud_(std::make_unique<Cloud>())
    , vault_(std::make_unique<Vault>())
    , teams_(std::make_unique<Teams>())
    , request_worker_(std::make_unique<RequestWorker>())
{
}

DevService::~DevService()
{
    // A worker's answer comes back through this object's events: none may still be made when
    // it goes. Those already posted are dropped with it.
    request_worker_.reset();
    // A clean stop writes the last changes of a kept state.
    save_state();
    {
        QMutexLocker lock(&mutex_);
        stopping_ = true;
    }
    block_release_.notify_all();
    block_servers_.clear();
    listeners_.clear();
    broker_.reset();
}

void DevService::on_service_thread(const std::function<void()> &fn) const
{
    if (QThread::currentThread() == thread())
        fn();
    else
        QMetaObject::invokeMethod(const_cast<DevService *>(this), fn, Qt::BlockingQueuedConnection);
}

bool DevService::start(const QStringList &regions, const QHostAddress &address, quint16 first_port)
{
    QMutexLocker lock(&mutex_);
    if (regions.isEmpty())
        return false;
    if (data_dir_.isEmpty()) {
        // A QObject owner keeps QTemporaryDir out of the header; it is removed with the service.
        struct TempDir : QObject
        {
            QTemporaryDir dir;
        };
        auto owner = std::make_unique<TempDir>();
        if (!owner->dir.isValid())
            return false;
        data_dir_ = owner->dir.path();
        temp_dir_owner_ = std::move(owner);
    }
    if (!QDir().mkpath(data_dir_ + QStringLiteral("/blocks"))
        || !QFile::setPermissions(data_dir_ + QStringLiteral("/blocks"),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    // One broker behind every listener, on this thread like the listeners' socket servers.
    broker_ = make_relay_broker();
    broker_->restore_streams(kept_relay_streams_);
    kept_relay_streams_.clear();
    for (int i = 0; i < regions.size(); ++i) {
        const QString code = regions.at(i).trimmed().toUpper();
        auto listener = std::make_unique<DevHttpListener>(this, code);
        const quint16 wanted = first_port == 0 ? 0 : static_cast<quint16>(first_port + i);
        const quint16 port = listener->listen(address, wanted);
        if (port == 0)
            return false;
        listener->set_authority(QStringLiteral("%1:%2").arg(address.toString()).arg(port));
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(address.toString());
        url.setPort(port);
        state_->regions.append(code);
        state_->base_urls.insert(code, url);
        listeners_.push_back(std::move(listener));
        auto blocks = std::make_unique<DevStreamingHttpServer>(
            [this, code](DevStreamExchange &exchange) { serve_block(code, exchange); });
        const quint16 block_port = blocks->listen(address, 0);
        if (block_port == 0)
            return false;
        url.setPort(block_port);
        state_->block_urls.insert(code, url);
        block_servers_.push_back(std::move(blocks));
    }
    start_cloud_data_locked(address);
    if (!cloud_->store)
        return false;
    restore_cloud_objects_locked();
    if (keep_state_) {
        // Changes also come from the block store's and the cloud's background work, not only
        // from requests: a written copy is compared, so an unchanged state costs no write.
        auto *saver = new QTimer(this);
        connect(saver, &QTimer::timeout, this, [this] { save_state(); });
        saver->start(kStateSaveIntervalMs);
        QTimer::singleShot(0, this, [this] { save_state(); });
    }
    return true;
}

QUrl DevService::base_url(const QString &region) const
{
    QMutexLocker lock(&mutex_);
    return base_url_locked(region);
}

bool DevService::set_data_dir(const QString &path)
{
    QMutexLocker lock(&mutex_);
    if (path.isEmpty() || !QDir().mkpath(path)
        || !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    data_dir_ = QDir(path).absolutePath();
    return true;
}

QString DevService::data_dir() const
{
    QMutexLocker lock(&mutex_);
    return data_dir_;
}

QUrl DevService::block_url(const QString &region) const
{
    QMutexLocker lock(&mutex_);
    if (state_->regions.isEmpty())
        return {};
    return state_->block_urls.value(region.isEmpty() ? state_->regions.front() : region.trimmed().toUpper());
}

QUrl DevService::base_url_locked(const QString &region) const
{
    if (state_->regions.isEmpty())
        return {};
    return state_->base_urls.value(
        region.isEmpty() ? state_->regions.front() : region.trimmed().toUpper());
}

QStringList DevService::regions() const
{
    QMutexLocker lock(&mutex_);
    return state_->regions;
}

void DevService::queue_fault(const QString &path, const DevFault &fault)
{
    QMutexLocker lock(&mutex_);
    state_->faults[path].append(fault);
}

void DevService::clear_faults(const QString &path)
{
    QMutexLocker lock(&mutex_);
    state_->faults.remove(path);
}

void DevService::set_clock(std::function<std::int64_t()> now_seconds)
{
    QMutexLocker lock(&mutex_);
    state_->now = std::move(now_seconds);
}

QList<DevRequest> DevService::requests() const
{
    QMutexLocker lock(&mutex_);
    return state_->log;
}

QList<DevRequest> DevService::requests_to(const QString &path) const
{
    QMutexLocker lock(&mutex_);
    QList<DevRequest> out;
    for (const DevRequest &request : state_->log) {
        if (request.path == path)
            out.append(request);
    }
    return out;
}

void DevService::clear_requests()
{
    QMutexLocker lock(&mutex_);
    state_->log.clear();
}

void DevService::handle(
    const QString &region, const QHttpServerRequest &request, QTcpSocket *socket)
{
    DevRequest recorded;
    recorded.region = region;
    recorded.method = QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(
        static_cast<int>(request.method()));
    recorded.method = recorded.method.toUpper();
    recorded.path = request.url().path(QUrl::FullyEncoded);
    recorded.query = request.url().query(QUrl::FullyEncoded);
    recorded.headers = request.headers();
    recorded.body = request.body();
    recorded.body_size = recorded.body.size();
    recorded.received_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    recorded.peer_port = socket ? socket->peerPort() : 0;

    // An upgrade belongs to the broker: a reply written here would go out before the 101 and
    // break the handshake, so it is only recorded.
    if (request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
        recorded.method = "UPGRADE";
        upgraded_.append(socket);
        QMutexLocker lock(&mutex_);
        state_->log.append(recorded);
        return;
    }

    auto held = std::make_shared<Held>();
    held->socket = socket;
    held->responder
        = std::make_unique<QHttpServerResponder>(DevHttpListener::responder(request, socket));
    held->logged_path = recorded.path;
    held->logged_received_ms = recorded.received_ms;
    for (const QByteArray &value : recorded.header_values("Connection")) {
        for (const QByteArray &token : value.split(','))
            held->close_after = held->close_after || token.trimmed().compare("close", Qt::CaseInsensitive) == 0;
    }

    if (recorded.path.startsWith(QLatin1String("/__dev/"))) {
        // The control surface answers this machine only, also when the service listens on an
        // address other machines can reach.
        const QHostAddress peer = socket->peerAddress();
        const bool local = peer.isLoopback() || peer.isEqual(socket->localAddress(), QHostAddress::TolerantConversion);
        send(held, local ? control(recorded) : error_reply(403, QStringLiteral("forbidden")));
        return;
    }

    // Only the vault API's replies are made off this thread: every other route may start timers,
    // reach the relay broker or hand its reply to a worker of its own.
    if (vault_api_path(recorded.path)) {
        // Counted as answering until the worker's answer is back, so no idle close cuts it.
        held_.push_back(held);
        request_worker_->post([this, region, recorded = std::move(recorded), held]() mutable {
            const std::optional<DevFault> fault = admit(region, recorded, *held);
            DevReply reply;
            if (fault && fault->status != 0) {
                reply.status = fault->status;
                reply.body = fault->body;
            } else if (!fault || (!fault->stall && !fault->drop)) {
                reply = dispatch(region, recorded, fault && fault->rotate_cookie);
                if (fault && !fault->patch.isEmpty())
                    reply = patched_reply(reply, fault->patch);
            }
            // Moved, so the answer and its connection's objects end on the service's thread.
            QMetaObject::invokeMethod(
                this, [this, held = std::move(held), fault, reply] {
                    std::erase(held_, held);
                    answer(held, fault, reply);
                },
                Qt::QueuedConnection);
        });
        return;
    }

    const std::optional<DevFault> fault = admit(region, recorded, *held);
    if (fault && (fault->stall || fault->drop)) {
        answer(held, fault, {});
        return;
    }
    DevReply reply;
    if (fault && fault->status != 0) {
        reply.status = fault->status;
        reply.body = fault->body;
    } else {
        reply = dispatch(region, recorded, fault && fault->rotate_cookie);
        // A reply made on a worker (a stored object checked again) comes back here later and
        // goes the same way from there.
        if (auto later = take_deferred_reply()) {
            held_.push_back(held);
            later([this, held, fault](const DevReply &made) {
                std::erase(held_, held);
                DevReply patched = made;
                if (fault && !fault->patch.isEmpty())
                    patched = patched_reply(made, fault->patch);
                deliver(held, fault, patched);
            });
            return;
        }
        if (fault && !fault->patch.isEmpty())
            reply = patched_reply(reply, fault->patch);
    }
    answer(held, fault, reply);
}

std::optional<DevFault> DevService::admit(const QString &region, const DevRequest &recorded, Held &held)
{
    std::optional<DevFault> fault;
    CountedLocker lock(*this, reply_lock_wait_ns_);
    DevRequest logged = recorded;
    logged.body.truncate(kMaxRecordedBodyBytes);
    state_->log.append(std::move(logged));
    auto it = state_->faults.find(recorded.path);
    if (it != state_->faults.end() && !it->isEmpty()) {
        std::optional<QString> sign_in; // looked up only when a fault names one
        for (qsizetype i = 0; i < it->size(); ++i) {
            const QString &wanted = it->at(i).sign_in;
            if (!wanted.isEmpty() && !sign_in) {
                const Accounts::Session *session = accounts_->valid_session(recorded);
                sign_in = session ? session->sign_in_id : QString();
            }
            if (wanted.isEmpty() || wanted == *sign_in) {
                fault = it->takeAt(i);
                break;
            }
        }
        if (it->isEmpty())
            state_->faults.erase(it);
    }
    if (!fault)
        fault = take_cloud_fault_locked(region, recorded);
    held.settled = track_cloud_request_locked(region, recorded);
    return fault;
}

void DevService::answer(std::shared_ptr<Held> held, const std::optional<DevFault> &fault, const DevReply &reply)
{
    if (fault && fault->stall) {
        held_.push_back(held);
        return;
    }
    if (fault && fault->drop) {
        close_unanswered(this, held);
        return;
    }
    deliver(std::move(held), fault, reply);
}

double DevService::request_worker_cpu_seconds() const
{
    return request_worker_->cpu_seconds();
}

double DevService::reply_lock_wait_seconds() const
{
    return static_cast<double>(reply_lock_wait_ns_.load()) / 1e9;
}

double DevService::block_lock_wait_seconds() const
{
    return static_cast<double>(block_lock_wait_ns_.load()) / 1e9;
}

void DevService::CountedLocker::relock()
{
    if (held_)
        return;
    // Timed only when it has to wait, so an untaken lock costs what it did.
    if (!service_.mutex_.tryLock()) {
        QElapsedTimer waited;
        waited.start();
        service_.mutex_.lock();
        waited_ns_ += waited.nsecsElapsed();
    }
    held_ = true;
}

void DevService::CountedLocker::unlock()
{
    if (!held_)
        return;
    held_ = false;
    service_.mutex_.unlock();
}

void DevService::deliver(std::shared_ptr<Held> held, const std::optional<DevFault> &fault, DevReply reply)
{
    if (fault && fault->drop_after_apply) {
        {
            QMutexLocker lock(&mutex_);
            for (qsizetype i = state_->log.size() - 1; i >= 0; --i) {
                DevRequest &entry = state_->log[i];
                if (entry.path == held->logged_path && entry.received_ms == held->logged_received_ms
                    && entry.unanswered_status == 0) {
                    entry.unanswered_status = reply.status;
                    break;
                }
            }
        }
        // The change is made; only the answer is lost, as when a link fails after the write.
        close_unanswered(this, held);
        return;
    }
    const bool hold = fault && !held->released;
    if (hold && fault->hold_reply) {
        held->pending = reply;
        held_.push_back(held);
        return;
    }
    if (fault) {
        reply.headers.append(fault->headers);
        if (fault->filler_bytes > 0)
            reply.body.append(QByteArray(fault->filler_bytes, fault->filler_byte));
        if (fault->corrupt_body && !reply.body.isEmpty())
            reply.body.back() = static_cast<char>(reply.body.back() ^ 0x5a);
        if (fault->truncate_body >= 0)
            reply.body.truncate(static_cast<qsizetype>(fault->truncate_body));
    }
    if (hold && fault->hold_after_bytes >= 0 && reply.body.size() <= fault->hold_after_bytes) {
        // Nothing of the body would wait: the whole reply waits instead.
        held->pending = reply;
        held_.push_back(held);
        return;
    }
    if (hold && fault->hold_after_bytes >= 0) {
        const qsizetype sent = std::min<qsizetype>(reply.body.size(), fault->hold_after_bytes);
        held->rest = reply.body.mid(sent);
        DevReply head = reply;
        head.body.truncate(sent);
        send(held, head, reply.body.size());
        held_.push_back(held);
        return;
    }
    if (fault && fault->delay_ms > 0) {
        held_.push_back(held);
        QTimer::singleShot(fault->delay_ms, this, [this, held, reply] {
            send(held, reply);
            std::erase(held_, held);
        });
        return;
    }
    send(held, reply);
}

void DevService::send(std::shared_ptr<Held> held, const DevReply &reply, qsizetype announced)
{
    if (!held->socket || !held->responder)
        return; // the client gave up
    QHttpServerResponder &responder = *held->responder;
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(reply.status));
    for (const auto &[name, value] : reply.headers)
        responder.writeHeader(name, value);
    responder.writeHeader(
        "Content-Length", QByteArray::number(announced >= 0 ? announced : reply.body.size()));
    if (held->close_after)
        responder.writeHeader("Connection", "close");
    responder.writeBody(reply.body);
    if (held->rest.isEmpty())
        finish_answer(*held);
}

void DevService::finish_answer(Held &held)
{
    held.responder.reset();
    // What is written still goes out before the connection ends.
    if (held.close_after && held.socket)
        held.socket->disconnectFromHost();
    held.settle();
}

int DevService::close_idle_connections()
{
    if (QThread::currentThread() != thread()) {
        int closed = 0;
        QMetaObject::invokeMethod(
            this, [this, &closed] { closed = close_idle_connections(); }, Qt::BlockingQueuedConnection);
        return closed;
    }
    upgraded_.removeAll(nullptr);
    int closed = 0;
    for (const auto &listener : listeners_) {
        for (QTcpSocket *socket : listener->findChildren<QTcpSocket *>()) {
            const bool answering = std::any_of(held_.begin(), held_.end(),
                [socket](const std::shared_ptr<Held> &held) { return held->socket == socket; });
            if (answering || upgraded_.contains(socket) || socket->state() != QAbstractSocket::ConnectedState
                || socket->bytesAvailable() > 0 || socket->bytesToWrite() > 0)
                continue;
            // Our end only: the client sees the close and ends its own, which open_connections()
            // then counts no more.
            ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
            ++closed;
        }
    }
    return closed;
}

int DevService::open_connections()
{
    if (QThread::currentThread() != thread()) {
        int open = 0;
        QMetaObject::invokeMethod(this, [this, &open] { open = open_connections(); }, Qt::BlockingQueuedConnection);
        return open;
    }
    int open = 0;
    for (const auto &listener : listeners_) {
        for (QTcpSocket *socket : listener->findChildren<QTcpSocket *>())
            open += socket->state() == QAbstractSocket::ConnectedState && !upgraded_.contains(socket);
    }
    return open;
}

void DevService::release_held()
{
    {
        QMutexLocker lock(&mutex_);
        ++block_release_epoch_;
    }
    block_release_.notify_all();
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this] { release_held(); }, Qt::QueuedConnection);
        return;
    }
    std::vector<std::shared_ptr<Held>> waiting;
    std::erase_if(held_, [&waiting](const std::shared_ptr<Held> &held) {
        if (held->rest.isEmpty() && !held->pending) {
            held->released = true;
            return false;
        }
        waiting.push_back(held);
        return true;
    });
    for (const std::shared_ptr<Held> &held : waiting) {
        if (held->pending) {
            const DevReply reply = *held->pending;
            held->pending.reset();
            send(held, reply);
            continue;
        }
        if (held->socket && held->responder)
            held->responder->writeBody(held->rest);
        held->rest.clear();
        finish_answer(*held);
    }
}

std::int64_t DevService::product_clock() const
{
    return state_->now();
}

DevReply DevService::control(const DevRequest &request)
{
    if (auto reply = control_product(request))
        return *reply;
    if (auto reply = control_relay(request))
        return *reply;
    if (auto reply = control_cloud(request))
        return *reply;
    if (auto reply = control_teams(request))
        return *reply;
    if (auto reply = control_vault(request))
        return *reply;
    if (auto reply = control_accounts(request))
        return *reply;
    if (auto reply = control_mailbox(request))
        return *reply;
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString &path = request.path;
    if (request.method != "POST" && path != QLatin1String("/__dev/requests"))
        return error_reply(405, QStringLiteral("method_not_allowed"));
    if (path == QLatin1String("/__dev/faults")) {
        const std::optional<DevFault> parsed = fault_from_json(body);
        if (!parsed)
            return error_reply(400, QStringLiteral("invalid_request"));
        const DevFault &fault = *parsed;
        const QString target = body.value(QStringLiteral("path")).toString();
        if (!target.startsWith(QLatin1Char('/')))
            return error_reply(400, QStringLiteral("invalid_request"));
        queue_fault(target, fault);
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/clock")) {
        // The standalone program's clock: the wall clock moved by an offset.
        const QJsonValue offset = body.value(QStringLiteral("offset_seconds"));
        if (!offset.isDouble() || offset.toDouble() != static_cast<double>(offset.toInteger()))
            return error_reply(400, QStringLiteral("invalid_request"));
        const std::int64_t seconds = offset.toInteger();
        set_clock([seconds] { return QDateTime::currentSecsSinceEpoch() + seconds; });
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/held/release")) {
        release_held();
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/requests")) {
        if (request.method == "POST") {
            clear_requests();
            return json_reply(200, {});
        }
        QJsonArray list;
        for (const DevRequest &entry : requests()) {
            QJsonArray headers;
            for (const auto &[name, value] : entry.headers)
                headers.append(QJsonArray { QString::fromLatin1(name), QString::fromUtf8(value) });
            list.append(QJsonObject { { QStringLiteral("region"), entry.region },
                { QStringLiteral("method"), QString::fromLatin1(entry.method) },
                { QStringLiteral("path"), entry.path }, { QStringLiteral("query"), entry.query },
                { QStringLiteral("headers"), headers },
                { QStringLiteral("body"), QString::fromUtf8(entry.body) },
                { QStringLiteral("body_size"), static_cast<qint64>(entry.body_size) },
                { QStringLiteral("unanswered_status"), entry.unanswered_status } });
        }
        return json_reply(200, { { QStringLiteral("requests"), list } });
    }
    return error_reply(404, QStringLiteral("not_found"));
}

} // namespace vorlen::devservice
