/*
 * Runs memory sampling on a low-priority thread: a timer there calls the governor's refresh
 * callback through tick(). Closures posted to that thread capture the shared Record rather than
 * the sampler. mutex_ serializes starting, stopping and querying, while the record's worker_mutex
 * guards the worker pointer that resume() reads from other threads. In resting mode a tick may
 * stop the timer, and the callback given to the governor in start() starts it again.
 */
#include "native_relay/governor/transfer_memory_sampler.h"

#include "native_relay/governor/transfer_resources.h"

#include <QObject>
#include <QThread>
#include <QTimer>

#include <stdexcept>

namespace vorlen::native {

namespace {

// Runs on the sampling thread. Exceptions must not escape into Qt's event loop, so a failed
// refresh invalidates the sample instead.
void tick(TransferMemorySampler::Record &record)
{
    if (record.stop->load())
        return;
    try {
        record.refresh();
    } catch (...) {
        try {
            record.invalidate();
        } catch (...) {
        }
    }
    // Nobody to sample for: rest until a memory request asks for a sample and resumes us.
    QTimer *timer = record.timer.load();
    // Stop is read again because it may have been set during the refresh. park() comes last, so it
    // is asked only when there is a timer to stop on its answer.
    if (record.park && timer && !record.stop->load() && record.park())
        timer->stop();
}

// Called by the governor from any thread; the worker lives while its mutex says so.
void resume(const std::shared_ptr<TransferMemorySampler::Record> &record)
{
    // Held across the post: stop() nulls the worker under this mutex before it ends the thread, so
    // the object cannot go between check and post.
    std::lock_guard lock(record->worker_mutex);
    if (!record->worker || record->stop->load())
        return;
    // A QTimer must be started from its own thread. Queuing also puts this after a tick in
    // progress, whose timer->stop() therefore cannot undo the resume.
    QMetaObject::invokeMethod(
        record->worker,
        [record] {
            QTimer *timer = record->timer.load();
            // Starting an active timer would restart its interval, so frequent requests could keep
            // pushing the next sample back.
            if (timer && !record->stop->load() && !timer->isActive())
                timer->start();
        },
        Qt::QueuedConnection);
}

} // namespace

TransferMemorySampler::TransferMemorySampler(TransferResources &governor,
                                             std::shared_ptr<std::atomic_bool> stop,
                                             int interval_ms, bool rest_while_idle)
{
    if (interval_ms < 1 || QThread::currentThread() != governor.thread())
        throw std::invalid_argument("Invalid transfer memory sampler owner or interval.");
    // The governor's periodic sampling is turned off at construction, before start() is called,
    // and this class does not turn it on again.
    if (!governor.set_periodic_memory_sampling(false))
        throw std::invalid_argument("Transfer memory sampler owner is closed.");
    owner_thread_ = QThread::currentThread();
    record_ = std::make_shared<Record>();
    record_->refresh = governor.memory_refresh_callback();
    record_->invalidate = governor.memory_invalidation_callback();
    // A caller's flag is shared, not copied: start() clears it and stop() sets it, and ticks
    // return early while it is set.
    record_->stop = stop ? std::move(stop) : std::make_shared<std::atomic_bool>(false);
    record_->interval_ms = interval_ms;
    if (rest_while_idle) {
        record_->park = governor.memory_park_callback();
        governor_ = &governor;
    }
}

TransferMemorySampler::~TransferMemorySampler()
{
    stop();
}

bool TransferMemorySampler::start()
{
    if (QThread::currentThread() != owner_thread_)
        return false;
    // Ends a previous run first, before mutex_ is taken, because stop() locks it too.
    stop();
    std::lock_guard lock(mutex_);
    record_->stop->store(false);
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("NativeTransferMemory"));
    worker_ = new QObject;
    worker_->moveToThread(thread_);
    // The worker is deleted as its thread finishes, and the timer goes with it as its child.
    QObject::connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_->start(QThread::LowPriority);
    // The first tick may rest at once; a request that ends that rest must already find the
    // worker to wake, or the timer stays stopped while the governor counts it as running.
    {
        std::lock_guard worker_lock(record_->worker_mutex);
        record_->worker = worker_;
    }
    if (governor_)
        governor_->set_memory_sampling_resume([record = record_] { resume(record); });
    bool ready = false;
    if (thread_->isRunning()) {
        auto record = record_;
        QObject *worker = worker_;
        try {
            // Blocks until the timer exists, so a true result means sampling is set up.
            ready = QMetaObject::invokeMethod(
                worker_,
                [record, worker] {
                    auto *timer = new QTimer(worker);
                    timer->setInterval(record->interval_ms);
                    QObject::connect(timer, &QTimer::timeout, worker, [record] { tick(*record); });
                    record->timer.store(timer);
                    timer->start();
                    // Gives a first sample on the next event loop pass, not after a whole
                    // interval, without making start() wait for it.
                    QTimer::singleShot(0, worker, [record] { tick(*record); });
                },
                Qt::BlockingQueuedConnection);
        } catch (...) {
            record_->stop->store(true);
            ready = false;
        }
    }
    if (ready)
        return true;
    record_->stop->store(true);
    {
        std::lock_guard worker_lock(record_->worker_mutex);
        record_->worker = nullptr;
    }
    thread_->quit();
    thread_->wait();
    delete thread_;
    worker_ = nullptr;
    thread_ = nullptr;
    return false;
}

// Returns false on the sampling thread, which cannot wait for itself: it only asks the loop to
// quit, and a later call from another thread joins it. Without a running thread it still sets the
// flag, invalidates and returns true.
bool TransferMemorySampler::stop()
{
    if (thread_ && QThread::currentThread() == thread_) {
        record_->stop->store(true);
        record_->invalidate();
        thread_->quit();
        return false;
    }
    std::lock_guard lock(mutex_);
    record_->stop->store(true);
    record_->invalidate();
    {
        std::lock_guard worker_lock(record_->worker_mutex);
        record_->worker = nullptr;
    }
    if (thread_) {
        thread_->quit();
        thread_->wait();
        delete thread_;
        worker_ = nullptr;
        thread_ = nullptr;
        record_->timer.store(nullptr);
    }
    return true;
}

} // namespace vorlen::native

namespace vorlen::native {

bool TransferMemorySampler::periodic_sampling_active()
{
    std::lock_guard lock(mutex_);
    if (!thread_ || !worker_)
        return false;
    bool active = false;
    // Blocking keeps the reference to the local valid while the lambda runs; the caller must
    // therefore not be on the sampling thread.
    QMetaObject::invokeMethod(
        worker_,
        [record = record_, &active] {
            const QTimer *timer = record->timer.load();
            active = timer && timer->isActive();
        },
        Qt::BlockingQueuedConnection);
    return active;
}

} // namespace vorlen::native
