/*
 * Gives callers blocking HTTP calls while the network work runs on a separate thread, the lane.
 * Impl::perform() queues the request to the SerializedHttpWorker there, which wraps the reply in a
 * PendingNetworkReply; that object fills the shared PendingResponse and wakes the caller. Each
 * client handles one request at a time, because its mutex is held for the entire wait. The waiting
 * list is shared by all clients, so end_waits_of() can cancel whatever a given thread is waiting
 * for.
 */
#include "native_client/serialized_http_client.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace vorlen::native {

namespace {

enum class HttpMethod : int { Get = 0, Post = 1, Delete = 2 };

constexpr std::int32_t kUnknownNetworkError = QNetworkReply::UnknownNetworkError;
constexpr std::int32_t kUnknownContentError = QNetworkReply::UnknownContentError;
constexpr std::int32_t kCancelledError = QNetworkReply::OperationCanceledError;

class PendingNetworkReply;

// Shared between the waiting caller and the lane, and kept alive by whichever holds it last. The
// mutex guards every other field.
struct PendingResponse
{
    std::mutex mutex;
    std::condition_variable done_signal;
    SerializedHttpResponse response;
    bool done = false;
    bool cancelled = false;
    // On the lane, while not done: deleted only after its finish has set `done`.
    PendingNetworkReply *handler = nullptr;
};

SerializedHttpResponse lane_unavailable()
{
    SerializedHttpResponse response;
    response.network_error = kUnknownNetworkError;
    response.error_message = QStringLiteral("Native network lane is unavailable");
    return response;
}

const QString &cancelled_message()
{
    static const QString message = QStringLiteral("Network request was cancelled");
    return message;
}

SerializedHttpResponse cancelled_before_sending()
{
    SerializedHttpResponse response;
    response.network_error = kCancelledError;
    response.error_message = cancelled_message();
    return response;
}

// The requests each calling thread waits for, so end_waits_of can reach them.
std::mutex waiting_mutex;
std::vector<std::pair<QThread *, std::shared_ptr<PendingResponse>>> waiting;

// Lives on the lane as a child of its reply, so deleting the reply deletes it too. Completion,
// timeout, size limit and cancellation all end in finish(), which delivers one response.
class PendingNetworkReply : public QObject
{
public:
    PendingNetworkReply(QNetworkReply *reply, int timeout_ms, std::int64_t max_body_bytes,
        std::shared_ptr<PendingResponse> pending)
        : QObject(reply)
        , reply_(reply)
        , pending_(std::move(pending))
        , cap_(max_body_bytes)
    {
        elapsed_.start();
        if (cap_ >= 0) {
            // One byte beyond the cap is enough to notice an oversized body without buffering the
            // rest. A cap of 0 gives 1 here, since a buffer size of 0 would mean unlimited.
            reply_->setReadBufferSize(cap_ + 1);
            connect(reply_, &QIODevice::readyRead, this, [this] { read_body(); });
        }
        timeout_.setSingleShot(true);
        connect(&timeout_, &QTimer::timeout, this, [this] {
            // Set before abort(), which can run finish() before it returns; finish() picks its
            // error text from this flag.
            timed_out_ = true;
            reply_->abort();
        });
        // The timer is not restarted when data arrives, so it limits the exchange as a whole and
        // not just idle time. A timeout of 0 or less becomes 1 ms.
        timeout_.start(std::max(timeout_ms, 1));
        connect(reply_, &QNetworkReply::finished, this, [this] { finish(); });
        // A reply that finished before the connection above may not signal again. The call is
        // queued so that the worker can record the handler first; if the signal comes as well,
        // finished_ stops the second run.
        if (reply_->isFinished())
            QMetaObject::invokeMethod(
                this, [this] { finish(); }, Qt::QueuedConnection);
    }

    // On the lane.
    void cancel()
    {
        // A reply that has already finished keeps its real outcome, even if finish() has yet to
        // run.
        if (finished_ || reply_->isFinished())
            return;
        cancelled_ = true;
        reply_->abort();
    }

private:
    void read_body()
    {
        if (exceeded_ || !reply_->isOpen())
            return;
        if (cap_ < 0) {
            // Without a cap readyRead is not connected, so the whole body is read here once, from
            // finish().
            body_ += reply_->readAll();
            return;
        }
        // With a cap of 10 and 8 bytes held, up to 3 are requested: 2 bring the body to exactly 10
        // and are kept, 3 prove it too long. The chunk that goes over is not added.
        const std::int64_t remaining = cap_ - body_.size();
        const QByteArray chunk = reply_->read(remaining + 1);
        if (chunk.size() > remaining) {
            exceeded_ = true;
            reply_->abort();
            return;
        }
        body_ += chunk;
    }

    void finish()
    {
        if (finished_)
            return;
        finished_ = true;
        timeout_.stop();
        // Collects what arrived since the last readyRead. This read may itself find the body too
        // long and abort; finished_ is already set, so a nested finish() returns at once.
        read_body();

        SerializedHttpResponse response;
        response.body = body_;
        response.headers = reply_->rawHeaderPairs();
        response.url = reply_->url();
        response.http_status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A timeout and a cancellation both end in abort() and carry the reply's own error code,
        // so the message is what tells them apart. Exceeding the size gets a separate code and
        // takes precedence.
        response.network_error
            = exceeded_ ? kUnknownContentError : static_cast<std::int32_t>(reply_->error());
        if (exceeded_)
            response.error_message = QStringLiteral("Network response exceeded the allowed size");
        else if (cancelled_)
            response.error_message = cancelled_message();
        else if (timed_out_)
            response.error_message = QStringLiteral("Network request timed out");
        else
            response.error_message = reply_->errorString();
        response.elapsed_ms = elapsed_.elapsed();

        // Deletion waits until control is back in the lane's event loop, so this object can still
        // use its members below.
        reply_->deleteLater();
        {
            std::lock_guard lock(pending_->mutex);
            pending_->response = std::move(response);
            pending_->done = true;
            // Cleared together with done under the lock, so cancel_pending() can't post to a
            // handler that is about to go. A cancel queued earlier either returns on finished_ or
            // is discarded when the handler is deleted.
            pending_->handler = nullptr;
        }
        pending_->done_signal.notify_one();
    }

    QNetworkReply *reply_;
    std::shared_ptr<PendingResponse> pending_;
    QElapsedTimer elapsed_;
    QTimer timeout_;
    QByteArray body_;
    std::int64_t cap_;
    bool exceeded_ = false;
    bool timed_out_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
};

// Any thread. abort() reports `finished` at once, so the lane is asked, never the caller.
void cancel_pending(const std::shared_ptr<PendingResponse> &pending)
{
    std::lock_guard lock(pending->mutex);
    if (pending->done || pending->cancelled)
        return;
    // Recorded even when no handler exists yet; the worker reads the flag once it has created one
    // and cancels then.
    pending->cancelled = true;
    if (PendingNetworkReply *handler = pending->handler)
        QMetaObject::invokeMethod(handler, [handler] { handler->cancel(); }, Qt::QueuedConnection);
}

class SerializedHttpWorker : public QObject
{
public:
    explicit SerializedHttpWorker(QNetworkAccessManager *manager)
        : manager_(manager)
    {
    }

    void perform(HttpMethod method, QNetworkRequest request, const QByteArray &body, int timeout_ms,
        std::int64_t max_body_bytes, const std::shared_ptr<PendingResponse> &pending)
    {
        // Created on first use so that it belongs to the lane, as its requests must. As a child of
        // the worker it also moves and dies with it.
        if (!manager_)
            manager_ = new QNetworkAccessManager(this);
        // The session cookie travels only as the caller's own header, to the caller's origin.
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        // A policy chosen by the caller stands; otherwise a redirect comes back as an ordinary
        // response and is not followed.
        if (!request.attribute(QNetworkRequest::RedirectPolicyAttribute).isValid())
            request.setAttribute(
                QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = nullptr;
        switch (method) {
        case HttpMethod::Get:
            reply = manager_->get(request);
            break;
        case HttpMethod::Post:
            reply = manager_->post(request, body);
            break;
        case HttpMethod::Delete:
            reply = manager_->deleteResource(request);
            break;
        }
        auto *handler = new PendingNetworkReply(reply, timeout_ms, max_body_bytes, pending);
        bool cancelled = false;
        {
            // Pairs with cancel_pending(): either that call finds the handler stored here, or this
            // block sees its flag. The abort waits until the lock is released, because finish()
            // takes the same mutex and would deadlock.
            std::lock_guard lock(pending->mutex);
            cancelled = pending->cancelled;
            if (!cancelled)
                pending->handler = handler;
        }
        if (cancelled)
            handler->cancel();
    }

    QPointer<QNetworkAccessManager> manager_;
};

} // namespace

struct SerializedHttpClient::Impl
{
    QThread *owner_thread = nullptr;
    QPointer<QNetworkAccessManager> adopted_manager;
    // A QPointer, so the destructor can tell whether the former parent still exists before giving
    // the manager back.
    QPointer<QObject> adopted_manager_parent;
    QThread thread;
    SerializedHttpWorker *worker = nullptr;
    QMutex mutex;

    SerializedHttpResponse perform(HttpMethod method, const QNetworkRequest &request,
        const QByteArray &body, int timeout_ms, std::int64_t max_body_bytes)
    {
        // Checked before the lock: a call from the lane itself would otherwise wait for a
        // request that can only finish on this very thread.
        if (QThread::currentThread() == &thread)
            return lane_unavailable();
        // Held until the response is in. A second caller queues here before its own timeout
        // starts, and is not yet in the waiting list; an interruption requested meanwhile is
        // noticed when its turn comes.
        QMutexLocker lock(&mutex);
        if (!thread.isRunning())
            return lane_unavailable();
        auto pending = std::make_shared<PendingResponse>();
        QThread *caller = QThread::currentThread();
        {
            // Checked under the lock end_waits_of takes after raising the flag: a request
            // either sees the flag or is found by end_waits_of.
            std::lock_guard lock(waiting_mutex);
            if (caller->isInterruptionRequested())
                return cancelled_before_sending();
            waiting.emplace_back(caller, pending);
        }
        const auto forget = [&] {
            std::lock_guard lock(waiting_mutex);
            std::erase(waiting, std::pair<QThread *, std::shared_ptr<PendingResponse>>(caller,
                                                                                       pending));
        };
        SerializedHttpWorker *target = worker;
        // The request and body are captured by value, so the lane works on its own copies.
        const bool posted = QMetaObject::invokeMethod(
            worker,
            [target, method, request, body, timeout_ms, max_body_bytes, pending] {
                target->perform(method, request, body, timeout_ms, max_body_bytes, pending);
            },
            Qt::QueuedConnection);
        if (!posted) {
            forget();
            return lane_unavailable();
        }
        SerializedHttpResponse response;
        {
            std::unique_lock wait_lock(pending->mutex);
            // The predicate covers a response that arrived before the wait began as well as
            // spurious wake-ups. The wait has no limit of its own and relies on the handler's
            // timer to end the exchange.
            pending->done_signal.wait(wait_lock, [&] { return pending->done; });
            response = std::move(pending->response);
        }
        forget();
        return response;
    }
};

void SerializedHttpClient::end_waits_of(QThread *thread)
{
    if (!thread)
        return;
    // Qt clears the flag when the thread starts again, so a restarted thread sends anew.
    thread->requestInterruption();
    // Locks the list first and then each pending request. perform() takes the two mutexes one
    // after the other, never nested, so the order can't clash.
    std::lock_guard lock(waiting_mutex);
    for (const auto &[waiter, pending] : waiting) {
        if (waiter == thread)
            cancel_pending(pending);
    }
}

SerializedHttpClient::SerializedHttpClient(QNetworkAccessManager *manager)
    : d(std::make_unique<Impl>())
{
    d->owner_thread = QThread::currentThread();
    // Only a manager living on the calling thread is adopted, since an object can be pushed to
    // another thread only from its own. It has to lose its parent first because Qt refuses to move
    // an object that has one. In other cases the worker creates a manager itself.
    if (manager && manager->thread() == d->owner_thread) {
        d->adopted_manager = manager;
        d->adopted_manager_parent = manager->parent();
        manager->setParent(nullptr);
    }
    d->worker = new SerializedHttpWorker(d->adopted_manager.data());
    d->worker->moveToThread(&d->thread);
    if (d->adopted_manager)
        d->adopted_manager->moveToThread(&d->thread);
    d->thread.setObjectName(QStringLiteral("NativeHttp"));
    d->thread.start(QThread::InheritPriority);
}

SerializedHttpClient::~SerializedHttpClient()
{
    // Waits for an exchange in progress to end before the lane is taken down.
    QMutexLocker lock(&d->mutex);
    if (d->thread.isRunning()) {
        SerializedHttpWorker *worker = d->worker;
        QThread *owner = d->owner_thread;
        // The objects now live on the lane, so the move back has to run there. Blocking until it
        // is done lets the code below stop the thread and delete the worker from here.
        QMetaObject::invokeMethod(
            worker,
            [worker, owner] {
                // A manager the worker created is its child and moves along with it; an adopted
                // one has no parent and must be moved separately.
                if (worker->manager_ && worker->manager_->parent() != worker)
                    worker->manager_->moveToThread(owner);
                worker->moveToThread(owner);
            },
            Qt::BlockingQueuedConnection);
        d->thread.quit();
        d->thread.wait();
    }
    if (d->adopted_manager && d->adopted_manager_parent)
        d->adopted_manager->setParent(d->adopted_manager_parent);
    // The lane has stopped by now. This also deletes a manager that the worker created, while an
    // adopted one lives on.
    delete d->worker;
    d->worker = nullptr;
}

SerializedHttpResponse SerializedHttpClient::get(
    const QNetworkRequest &request, int timeout_ms, std::int64_t max_body_bytes)
{
    return d->perform(HttpMethod::Get, request, {}, timeout_ms, max_body_bytes);
}

SerializedHttpResponse SerializedHttpClient::post(const QNetworkRequest &request,
    const QByteArray &body, int timeout_ms, std::int64_t max_body_bytes)
{
    return d->perform(HttpMethod::Post, request, body, timeout_ms, max_body_bytes);
}

SerializedHttpResponse SerializedHttpClient::remove(
    const QNetworkRequest &request, int timeout_ms, std::int64_t max_body_bytes)
{
    return d->perform(HttpMethod::Delete, request, {}, timeout_ms, max_body_bytes);
}

} // namespace vorlen::native
