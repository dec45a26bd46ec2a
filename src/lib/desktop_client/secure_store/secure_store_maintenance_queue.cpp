/*
 * Removes retired secrets and owned files on one background thread, so callers only queue work and
 * return. Transfer secrets become rows in the state database, which repeated passes read, check
 * for live references, remove from the secure store and mark finished; other secrets and files run
 * as one-off in-memory batches. Each pass reports when the next is due and a single-shot timer is
 * set from that. Counters, the stop flag and the durable count sit in a mutex-guarded shared
 * state, while stores and retry times belong to the worker thread. A stop that times out leaves
 * both old states to the old thread and installs fresh ones.
 */
#include "desktop_client/secure_store/secure_store_maintenance_queue.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/secure_store/cloud_checkpoint_store.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutexLocker>
#include <QObject>
#include <QReadWriteLock>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <limits>

namespace vorlen::desktop {

namespace {

using Queue = SecureStoreMaintenanceQueue;

constexpr std::int64_t kRetryDelayMs = 1000;
// 24 hours, counted from the start of the last sweep that succeeded.
constexpr std::int64_t kSweepIntervalMs = 86400000;
constexpr std::int64_t kSweepMaxDelayMs = 300000;
// The shortest delay a pass asks for before the next one, and the polling step while work is not
// allowed.
constexpr int kTimerIntervalMs = 500;
constexpr std::int32_t kMaxCount = std::numeric_limits<std::int32_t>::max();
const QString kBundleKeyPrefix = QStringLiteral("vf_vault_upload_bundle_key:");
const QString kSingleKeyPrefix = QStringLiteral("vf_vault_upload_key:");
// Must stay a common start of both key prefixes above: the sweep lists the secure store once with
// it, and durable rows are matched against it to decide whether the publication lock is needed.
const QString kUploadSecretPrefix = QStringLiteral("vf_vault_upload_");
const QString kCloudContextPrefix = QStringLiteral("cloud-context:");

std::int32_t clamp_count(qsizetype n)
{
    return static_cast<std::int32_t>(std::min<qsizetype>(n, kMaxCount));
}

// The sum is formed in 64 bits because signed 32-bit overflow is undefined. With value at
// 2147483647 and n at 1 the result stays 2147483647.
std::int32_t saturating_add(std::int32_t value, std::int32_t n)
{
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(value) + n, kMaxCount));
}

std::int64_t now_ms(const Queue::WorkerState &worker)
{
    return worker.clock_ms ? worker.clock_ms() : QDateTime::currentMSecsSinceEpoch();
}

// Used for the log lines of in-memory batches, so a blank reason such as "  " still shows as a
// word. Durable rows get the caller's reason as it was given.
QString reason_or_unspecified(const QString &reason)
{
    const QString trimmed = reason.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("unspecified") : trimmed;
}

// Non-blocking form: passes, rows and the sweep never wait.
bool work_allowed(Queue::SharedState &shared)
{
    // The predicate is copied under the mutex and called after it is released. Called inside, one
    // that takes a snapshot of the queue would lock the same non-recursive mutex again and hang.
    Queue::Predicate predicate;
    {
        QMutexLocker lock(&shared.mutex);
        if (shared.stop_requested)
            return false;
        predicate = shared.background_work_allowed;
    }
    return !predicate || predicate();
}

// Waiting form, with the predicate current when the batch was queued; false means stopped.
bool wait_until_allowed(Queue::SharedState &shared, const Queue::Predicate &predicate)
{
    // Polls every 10 ms and looks at the stop flag between tries, so a predicate that stays false
    // cannot hold up a stop. The sleep blocks the thread's event loop: later batches and durable
    // passes wait behind this one.
    while (predicate && !predicate()) {
        {
            QMutexLocker lock(&shared.mutex);
            if (shared.stop_requested)
                return false;
        }
        QThread::msleep(10);
    }
    QMutexLocker lock(&shared.mutex);
    return !shared.stop_requested;
}

// Durable work's errors go through here so a later pass knows which error is its own to clear.
void report_durable_error(
    Queue::SharedState &shared, Queue::WorkerState &worker, const QString &text)
{
    // Remembered on the worker as well as in the counters; the end of a durable pass compares the
    // two to tell its own message from one a batch has written since. Only the counters need the
    // mutex.
    worker.reported_error = text;
    QMutexLocker lock(&shared.mutex);
    shared.counters.last_error = text;
}

// The pass cannot reach its database; it waits a second before the next try.
void persist_failed(Queue::SharedState &shared, Queue::WorkerState &worker)
{
    worker.next_drain_at = now_ms(worker) + kRetryDelayMs;
    report_durable_error(shared, worker, QStringLiteral("Could not persist secure-store cleanup."));
}

bool is_canonical_upload_key(const QString &key, const QString &prefix)
{
    if (!key.startsWith(prefix))
        return false;
    const QString rest = key.mid(prefix.size());
    // The round trip accepts exactly one spelling. QUuid::fromString also reads braces and capital
    // letters, but toString gives lower case without braces, so "{…}" or a capitalised id parses
    // and then fails the comparison. Keys refused here are left alone by the sweep.
    const QUuid uuid = QUuid::fromString(rest);
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == rest;
}

// Holds the publication lock for writing when it could be taken without waiting.
class PublicationWriteLock
{
public:
    PublicationWriteLock()
        : lock_(desktop_vault_upload_key_publication_lock())
        , held_(lock_.tryLockForWrite())
    {
    }
    ~PublicationWriteLock()
    {
        if (held_)
            lock_.unlock();
    }
    // A copy would unlock the same lock a second time in its destructor.
    PublicationWriteLock(const PublicationWriteLock &) = delete;
    PublicationWriteLock &operator=(const PublicationWriteLock &) = delete;

    bool held() const { return held_; }

private:
    // Declared before held_, because members are initialised in this order and held_ is set by a
    // call on lock_.
    QReadWriteLock &lock_;
    bool held_;
};

// False when the whole pass must end (work stopped being allowed mid-sweep).
bool run_orphan_sweep(Queue::SharedState &shared, Queue::WorkerState &worker,
    const Queue::Factory &factory)
{
    // Read once, so the next sweep time counts from the start of this one however long the listing
    // takes.
    const std::int64_t now = now_ms(worker);
    if (!worker.secure_store && factory)
        worker.secure_store = factory();
    // Without a store that can list its keys a sweep can find nothing. It is switched off rather
    // than retried, until a new start or enable_orphan_reconciliation() sets the flag again.
    if (!worker.secure_store || !worker.secure_store->supports_key_listing()) {
        worker.sweep_enabled = false;
        return true;
    }
    // A publisher between writing a bundle key and committing its row holds the lock for
    // reading; judging its key now would call it an orphan.
    const PublicationWriteLock publication;
    // next_sweep_at is left as it was, so the sweep remains due and the next pass tries again. It
    // does not count as a failure and adds no backoff.
    if (!publication.held())
        return true;

    QString error;
    // Bundle keys and single-file keys, listed in one call: a kill between a key's write and
    // its row's commit leaves either one without an owner.
    std::optional<QStringList> keys = worker.secure_store->keys_with_prefix(kUploadSecretPrefix, &error);
    if (keys) {
        // Drops all names that share the prefix but are not one of the two exact key forms, so an
        // unfamiliar entry can never be queued for removal as an orphan.
        keys->erase(std::remove_if(keys->begin(), keys->end(),
                        [](const QString &key) {
                            return !is_canonical_upload_key(key, kBundleKeyPrefix)
                                && !is_canonical_upload_key(key, kSingleKeyPrefix);
                        }),
            keys->end());
    }
    QStringList orphans;
    if (keys) {
        for (const QString &key : *keys) {
            // Giving up here discards the orphans found so far and leaves the sweep due; a later
            // pass starts again from a new listing.
            if (!work_allowed(shared))
                return false;
            // Starts as live, so a key is called an orphan only when the query has said so.
            bool live = true;
            if (!worker.state_store->secure_store_ref_is_live(key, &live, &error)) {
                // The error text doubles as the failure flag below. Left empty, a failed query
                // would let a half-checked list through as a finished sweep.
                if (error.isEmpty())
                    error = QStringLiteral("SQLite query failed");
                break;
            }
            if (!live)
                orphans.append(key);
        }
    }
    // Orphans are only queued here. Their removal goes through handle_durable_row, which asks once
    // more whether the key is live. The publication lock is still held, so no publisher can commit
    // a row between the check and the queueing.
    if (keys && error.isEmpty()
        && worker.state_store->enqueue_secure_store_cleanup(
            orphans, QStringLiteral("orphan-upload-bundle"), &error)) {
        worker.next_sweep_at = now + kSweepIntervalMs;
        worker.sweep_failures = 0;
        {
            QMutexLocker lock(&shared.mutex);
            shared.counters.completed_key_sweeps += 1;
            shared.counters.orphaned_keys_queued += orphans.size();
        }
        VF_LOG_INFO("secure_store_maintenance key_sweep inspected={} orphaned={}", keys->size(),
            orphans.size());
        return true;
    }
    // Doubles with each failure in a row: 1 s, 2 s, 4 s and so on. The shift stops at 8, which
    // gives 1000 << 8 = 256000 ms, about 4 minutes, and keeps the shift itself from overflowing.
    const std::int64_t delay = std::min<std::int64_t>(
        kRetryDelayMs << std::min(worker.sweep_failures, 8), kSweepMaxDelayMs);
    worker.sweep_failures += 1;
    worker.next_sweep_at = now + delay;
    report_durable_error(shared, worker, QStringLiteral("Keystore reconciliation will retry."));
    VF_LOG_WARNING("secure_store_maintenance key_sweep_failed retry_seconds={}",
        (worker.next_sweep_at - now) / 1000);
    return true;
}

// One row of the durable queue; false stops the pass.
bool handle_durable_row(Queue::SharedState &shared, Queue::WorkerState &worker,
    const DesktopSecureStoreCleanupIntent &row, std::int64_t now_s)
{
    if (!work_allowed(shared))
        return false;
    const QString &ref = row.secret_ref;
    // Declared outside the if so that the lock lasts until the function returns. It has to cover
    // both the live check and the removal; released between them, a publisher could commit a row
    // for a key that is about to go.
    std::optional<PublicationWriteLock> publication;
    if (ref.startsWith(kUploadSecretPrefix)) {
        publication.emplace();
        if (!publication->held())
            return false; // a publisher is mid-write; a later pass comes back
    }
    SqliteDesktopStateStore &store = *worker.state_store;
    QString error;
    if (!desktop_is_transfer_secret_ref(ref)) {
        // Never removed on a guess; looked at again later, so the rows behind it go on.
        return store.defer_secure_store_cleanup(ref, now_s, &error);
    }
    // Live by default, as in the sweep. A failed query leaves the row untouched and ends the pass;
    // a live secret is deferred, and the pass goes on with the next row if that was stored.
    bool live = true;
    if (!store.secure_store_ref_is_live(ref, &live, &error))
        return false;
    if (live)
        return store.defer_secure_store_cleanup(ref, now_s, &error);
    if (ref.startsWith(kCloudContextPrefix)) {
        // The clean-up record names the partial file; it must outlive its context secret.
        const QString marker = native::cloud_cleanup_checkpoint_ref(ref);
        if (marker.isEmpty() || !store.enqueue_secure_store_cleanup({marker}, row.reason, &error))
            return false;
    }
    {
        // Set to 1 rather than added to: rows are handled one at a time, and batches run on this
        // same thread, so nothing else is active in this state. The mutex is not held during the
        // removal, so snapshots stay quick even when the secure store is slow.
        QMutexLocker lock(&shared.mutex);
        shared.counters.active_secure_remove_batches = 1;
        shared.counters.active_secure_remove_refs = 1;
    }
    // True only when the secret is gone and its row is finished too. If the removal works but the
    // row cannot be finished, the ref counts as failed and stays in failed_refs for a later pass.
    bool done = false;
    if (worker.secure_store && worker.secure_store->remove(ref, &error))
        done = store.finish_secure_store_cleanup(ref, &error);
    else
        store.retry_secure_store_cleanup(ref, now_s, &error);
    {
        QMutexLocker lock(&shared.mutex);
        shared.counters.active_secure_remove_batches = 0;
        shared.counters.active_secure_remove_refs = 0;
        if (done)
            shared.counters.completed_secure_removes += 1;
        else
            shared.counters.failed_secure_removes += 1;
    }
    if (done) {
        worker.failed_refs.removeAll(ref);
    } else {
        if (!worker.failed_refs.contains(ref))
            worker.failed_refs.append(ref);
        report_durable_error(shared, worker, QStringLiteral("Secure-store cleanup will retry."));
        // Together with the false result this ends the pass and holds back the following ones for
        // a second, so a secure store that refuses one ref is not asked about all the others
        // straight away.
        worker.next_drain_at = now_ms(worker) + kRetryDelayMs;
    }
    return done;
}

// Where one kind of batch keeps its counters.
struct BatchCounters
{
    // Pointers to members let begin_batch, end_batch and forget_queued_work serve both kinds of
    // batch with the same code; kSecureBatch and kFileBatch choose the fields.
    std::int32_t SecureStoreMaintenanceSnapshot::*pending;
    std::int32_t SecureStoreMaintenanceSnapshot::*active_batches;
    std::int32_t SecureStoreMaintenanceSnapshot::*active_items;
    std::int64_t SecureStoreMaintenanceSnapshot::*completed;
    std::int64_t SecureStoreMaintenanceSnapshot::*failed;
};

using Counters = SecureStoreMaintenanceSnapshot;
constexpr BatchCounters kSecureBatch{&Counters::pending_secure_removes,
    &Counters::active_secure_remove_batches, &Counters::active_secure_remove_refs,
    &Counters::completed_secure_removes, &Counters::failed_secure_removes};
constexpr BatchCounters kFileBatch{&Counters::pending_file_removes,
    &Counters::active_file_remove_batches, &Counters::active_file_remove_paths,
    &Counters::completed_file_removes, &Counters::failed_file_removes};

// Takes a queued batch of n once work is allowed; false when a stop came first. Either way
// the batch is no longer pending.
bool begin_batch(Queue::SharedState &shared, const BatchCounters &c, std::int32_t n,
    const Queue::Predicate &predicate)
{
    const bool allowed = wait_until_allowed(shared, predicate);
    QMutexLocker lock(&shared.mutex);
    Counters &k = shared.counters;
    // Undoes what the enqueue call added, so n must be the same clamped size. The floor of 0
    // covers a sum that was saturated before.
    k.*c.pending = std::max(0, k.*c.pending - n);
    if (allowed) {
        k.*c.active_batches += 1;
        k.*c.active_items = saturating_add(k.*c.active_items, n);
    }
    return allowed;
}

// Must follow each begin_batch that returned true, with the same n. Items a stop cut off count as
// neither removed nor failed: for 5 refs stopped after 2 good removals, completed rises by 2,
// failed by 0 and active drops by 5.
void end_batch(Queue::SharedState &shared, const BatchCounters &c, std::int32_t n,
    std::int64_t removed, std::int64_t failed, const QString &error)
{
    QMutexLocker lock(&shared.mutex);
    Counters &k = shared.counters;
    k.*c.active_batches = std::max(0, k.*c.active_batches - 1);
    k.*c.active_items = std::max(0, k.*c.active_items - n);
    k.*c.completed += removed;
    k.*c.failed += failed;
    if (!error.isEmpty())
        k.last_error = error;
}

// Work queued to a thread that is gone will not run: it is neither pending nor active.
void forget_queued_work(Counters &k)
{
    // Completed and failed totals are kept, since that work did happen, and the durable count is
    // not touched because its rows are still in the database.
    for (const BatchCounters &c : {kSecureBatch, kFileBatch}) {
        k.*c.pending = 0;
        k.*c.active_batches = 0;
        k.*c.active_items = 0;
    }
}

// Handles refs that have no database row. A failed removal is counted and logged but not tried
// again here.
void run_secure_batch(Queue::SharedState &shared, Queue::WorkerState &worker,
    const Queue::Factory &factory, const QStringList &refs, const QString &reason,
    const Queue::Predicate &predicate)
{
    const std::int32_t n = clamp_count(refs.size());
    if (!begin_batch(shared, kSecureBatch, n, predicate))
        return;
    QElapsedTimer elapsed;
    elapsed.start();
    if (!worker.secure_store && factory)
        worker.secure_store = factory();
    std::int64_t removed = 0;
    std::int64_t failed = 0;
    QString batch_error;
    if (!worker.secure_store) {
        // Without a secure store the whole batch counts as failed at once, n refs in one step.
        batch_error = QStringLiteral("Secure storage is not available.");
        failed = n;
    } else {
        for (const QString &ref : refs) {
            // Asked again before each ref, so work that stops being allowed pauses the batch in
            // the middle, and a stop ends it after the removal in progress.
            if (!wait_until_allowed(shared, predicate))
                break;
            QString error;
            if (worker.secure_store->remove(ref, &error)) {
                ++removed;
            } else {
                ++failed;
                // The last non-empty message wins; a failure without text raises the count but
                // leaves the earlier message.
                if (!error.trimmed().isEmpty())
                    batch_error = error.trimmed();
            }
        }
    }
    end_batch(shared, kSecureBatch, n, removed, failed, batch_error);
    if (failed == 0)
        VF_LOG_INFO("secure_store_maintenance remove_batch reason={} refs={} removed={} "
                    "elapsed_ms={}",
            reason, n, removed, elapsed.elapsed());
    else
        VF_LOG_WARNING("secure_store_maintenance remove_batch reason={} refs={} removed={} "
                       "failed={} elapsed_ms={} error={}",
            reason, n, removed, failed, elapsed.elapsed(), batch_error);
}

// True when nothing is left at `path`. A directory is never removed here: each path names one
// file, and a folder at that place is not ours to delete.
bool remove_owned_file(const QString &path)
{
    const QFileInfo info(path);
    // Comes first because exists() and isDir() follow a link. A dangling link would otherwise look
    // already gone and be left behind, and a link to a folder would be refused; here the link
    // itself is removed.
    if (info.isSymLink())
        return QFile::remove(path);
    if (!info.exists())
        return true;
    if (info.isDir())
        return false;
    return QFile::remove(path);
}

// Needs no worker state, since files do not involve either store. It follows the same begin,
// per-item wait and end steps as the secure batch.
void run_file_batch(Queue::SharedState &shared, const QStringList &paths, const QString &reason,
    const Queue::Predicate &predicate)
{
    const std::int32_t n = clamp_count(paths.size());
    if (!begin_batch(shared, kFileBatch, n, predicate))
        return;
    QElapsedTimer elapsed;
    elapsed.start();
    std::int64_t removed = 0;
    std::int64_t failed = 0;
    QString batch_error;
    for (const QString &path : paths) {
        if (!wait_until_allowed(shared, predicate))
            break;
        if (remove_owned_file(path)) {
            ++removed;
        } else {
            ++failed;
            // The text leaves the path out; it ends up in last_error and from there in the JSON
            // snapshot.
            batch_error = QStringLiteral("Could not remove a maintenance file.");
        }
    }
    end_batch(shared, kFileBatch, n, removed, failed, batch_error);
    if (failed == 0)
        VF_LOG_INFO("secure_store_maintenance file_remove_batch reason={} paths={} removed={} "
                    "elapsed_ms={}",
            reason, n, removed, elapsed.elapsed());
    else
        VF_LOG_WARNING("secure_store_maintenance file_remove_batch reason={} paths={} "
                       "removed={} failed={} elapsed_ms={}",
            reason, n, removed, failed, elapsed.elapsed());
}

} // namespace

// For example {" a", "a", "", "A"} gives {"a", "A"}. Each value is searched for in the result so
// far, so the cost grows with the square of the list's length.
QStringList normalized_unique_values(const QStringList &values)
{
    QStringList result;
    for (const QString &value : values) {
        const QString trimmed = value.trimmed();
        if (!trimmed.isEmpty() && !result.contains(trimmed))
            result.append(trimmed);
    }
    return result;
}

// The 64-bit counters are cast to qint64 because std::int64_t can be a different type of the same
// width on some platforms, which would make the choice of QJsonValue constructor ambiguous.
QJsonObject secure_store_maintenance_snapshot_to_json(const SecureStoreMaintenanceSnapshot &s)
{
    return {
        {QStringLiteral("pending_secure_removes"), s.pending_secure_removes},
        {QStringLiteral("active_secure_remove_batches"), s.active_secure_remove_batches},
        {QStringLiteral("active_secure_remove_refs"), s.active_secure_remove_refs},
        {QStringLiteral("completed_secure_removes"), qint64(s.completed_secure_removes)},
        {QStringLiteral("failed_secure_removes"), qint64(s.failed_secure_removes)},
        {QStringLiteral("pending_file_removes"), s.pending_file_removes},
        {QStringLiteral("active_file_remove_batches"), s.active_file_remove_batches},
        {QStringLiteral("active_file_remove_paths"), s.active_file_remove_paths},
        {QStringLiteral("completed_file_removes"), qint64(s.completed_file_removes)},
        {QStringLiteral("failed_file_removes"), qint64(s.failed_file_removes)},
        {QStringLiteral("completed_key_sweeps"), qint64(s.completed_key_sweeps)},
        {QStringLiteral("orphaned_keys_queued"), qint64(s.orphaned_keys_queued)},
        {QStringLiteral("last_error"), s.last_error},
    };
}

// Defined here and not in the header, where SqliteDesktopStateStore is only declared: the
// unique_ptr member needs the complete type to destroy it.
SecureStoreMaintenanceQueue::WorkerState::WorkerState() = default;
SecureStoreMaintenanceQueue::WorkerState::~WorkerState() = default;

// Starts no thread; the first start, enqueue or enable call does. The given store is used for
// enqueueing from the caller's side, while the worker opens a store of its own from the path kept
// here.
SecureStoreMaintenanceQueue::SecureStoreMaintenanceQueue(
    Factory factory, SqliteDesktopStateStore *state_store)
    : shared_(std::make_shared<SharedState>())
    , worker_(std::make_shared<WorkerState>())
    , factory_(std::move(factory))
    , state_store_(state_store)
    , database_path_(state_store ? state_store->database_path() : QString())
{
}

SecureStoreMaintenanceQueue::~SecureStoreMaintenanceQueue()
{
    // One 3-second budget shared by the stop and the waits below, not 3 seconds for each thread.
    // Once it is used up, each remaining thread is logged and then waited for without limit.
    const QDeadlineTimer deadline(3000);
    stop(3000);
    // Every thread the queue started ends before it does, however long its last secure-store
    // call takes: one left running past the process's teardown closes its database connection
    // after Qt's globals are gone and corrupts the heap at exit. Its stop is already asked, so
    // only the call in progress is left to finish.
    QMutexLocker control(&control_mutex_);
    for (const QPointer<QThread> &thread : abandoned_) {
        // The pointer clears itself when the thread object has already been deleted through its
        // deleteLater.
        if (!thread)
            continue;
        if (!thread->wait(deadline)) {
            VF_LOG_WARNING("secure_store_maintenance final_stop_waits_for_thread");
            thread->wait();
        }
        delete thread.data();
    }
}

// Returns a copy of the pointer, so the state a caller works on stays alive even if a stop
// replaces it meanwhile.
std::shared_ptr<SecureStoreMaintenanceQueue::SharedState>
SecureStoreMaintenanceQueue::shared() const
{
    QMutexLocker lock(&shared_pointer_mutex_);
    return shared_;
}

// The caller holds control_mutex_ and has run start_locked, so context_ is set. Jobs run one after
// another on the context's thread in the order posted, and those still queued when the context is
// destroyed never run.
void SecureStoreMaintenanceQueue::post_locked(std::function<void()> job)
{
    QMetaObject::invokeMethod(context_, std::move(job), Qt::QueuedConnection);
}

bool SecureStoreMaintenanceQueue::start(QString *error)
{
    if (error)
        error->clear();
    QMutexLocker control(&control_mutex_);
    return start_locked();
}

bool SecureStoreMaintenanceQueue::start_locked()
{
    if (thread_)
        return true;
    const std::shared_ptr<SharedState> shared = this->shared();
    {
        QMutexLocker lock(&shared->mutex);
        // After a clean stop the same state is used again with its flag still set, and new jobs
        // would end at once. After a timed-out stop this is a fresh state, so the abandoned thread
        // does not see its own request withdrawn.
        shared->stop_requested = false;
    }
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("vf-secure-store-maintenance"));
    context_ = new QObject;
    // Done before the thread starts. Jobs posted from now on wait in its queue until the event
    // loop runs.
    context_->moveToThread(thread_);
    const std::shared_ptr<WorkerState> worker = worker_;
    // The connection and the store were made on the maintenance thread: release them there.
    QObject::connect(
        thread_, &QThread::finished, thread_,
        [worker] {
            // The direct connection makes this run on the ending thread, where finished is
            // emitted. The QThread object itself belongs to the thread that created it, so an
            // automatic connection would queue the release over there.
            worker->state_store.reset();
            worker->secure_store.reset();
        },
        Qt::DirectConnection);
    QObject::connect(thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_->start(QThread::LowPriority);
    // Without a database there are no durable passes and no timer, and the thread runs only
    // in-memory batches.
    if (!database_path_.isEmpty()) {
        // Captures copies and not `this`: after a timed-out stop the members point to new states
        // while this thread must go on using its own.
        post_locked([shared, worker, factory = factory_, path = database_path_,
                        sweep = orphan_sweep_wanted_, context = context_] {
            worker->state_store = std::make_unique<SqliteDesktopStateStore>(path);
            worker->sweep_enabled = sweep;
            // Each pass sets when the next one is due; idle, the timer does not run.
            auto *timer = new QTimer(context);
            timer->setSingleShot(true);
            worker->pass_timer = timer;
            QObject::connect(timer, &QTimer::timeout, context,
                [shared, worker, factory] { drain_durable_removes(*shared, *worker, factory); });
            // The first pass runs at once and picks up rows that an earlier run left in the
            // database.
            drain_durable_removes(*shared, *worker, factory);
        });
    }
    return true;
}

void SecureStoreMaintenanceQueue::stop(std::int32_t wait_ms)
{
    QMutexLocker control(&control_mutex_);
    if (!thread_)
        return;
    const std::shared_ptr<SharedState> shared = this->shared();
    {
        QMutexLocker lock(&shared->mutex);
        // Set before quit(), which only ends the event loop once the current job has returned. The
        // flag is what makes a running batch or pass give up between items.
        shared->stop_requested = true;
    }
    QThread *thread = thread_;
    thread_ = nullptr;
    context_ = nullptr;
    thread->quit();
    // The floor of 1 matters for negative values, which would turn into a very long wait when cast
    // to unsigned.
    if (thread->wait(static_cast<unsigned long>(std::max(wait_ms, 1)))) {
        delete thread;
        worker_->secure_store.reset();
        QMutexLocker lock(&shared->mutex);
        forget_queued_work(shared->counters);
        return;
    }
    VF_LOG_WARNING("secure_store_maintenance stop_timeout wait_ms={}", wait_ms);
    // The old thread keeps the old states until it sees its stop request, then deletes itself.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // The thread may have ended between the timed-out wait and the connect. The signal has then
    // already passed, so the object is deleted here.
    if (thread->isFinished())
        delete thread;
    else
        abandoned_.emplace_back(thread);
    // Totals, last error and the durable count carry over, so the diagnostics do not fall back to
    // zero. What the old thread counts from now on goes to the old state and no longer shows in
    // snapshots.
    auto fresh = std::make_shared<SharedState>();
    {
        QMutexLocker lock(&shared->mutex);
        fresh->counters = shared->counters;
        forget_queued_work(fresh->counters);
        fresh->durable_pending = shared->durable_pending;
        fresh->background_work_allowed = shared->background_work_allowed;
    }
    {
        QMutexLocker lock(&shared_pointer_mutex_);
        shared_ = std::move(fresh);
    }
    auto worker = std::make_shared<WorkerState>();
    // Only the clock is taken over; the new worker opens its own stores on its own thread.
    worker->clock_ms = worker_->clock_ms;
    worker_ = std::move(worker);
}

// Kept in two places: durable passes read the shared copy each time they ask, while a batch
// captures the member when it is queued, so batches already waiting keep the old predicate. It is
// called on the maintenance thread, possibly every 10 ms. Locks are taken in the order
// control_mutex_, then the shared state's mutex.
void SecureStoreMaintenanceQueue::set_background_work_allowed(Predicate predicate)
{
    QMutexLocker control(&control_mutex_);
    background_work_allowed_ = predicate;
    const std::shared_ptr<SharedState> shared = this->shared();
    QMutexLocker lock(&shared->mutex);
    shared->background_work_allowed = std::move(predicate);
}

void SecureStoreMaintenanceQueue::enable_orphan_reconciliation()
{
    QMutexLocker control(&control_mutex_);
    if (!state_store_)
        return;
    // Remembered for later starts, which read it when they set up the worker.
    orphan_sweep_wanted_ = true;
    start_locked();
    // Needed when the thread was already running, as start_locked then does nothing. After a new
    // start it brings a second pass, which sweeps only if a sweep is still due.
    post_locked([shared = shared(), worker = worker_, factory = factory_] {
        worker->sweep_enabled = true;
        drain_durable_removes(*shared, *worker, factory);
    });
}

void SecureStoreMaintenanceQueue::enqueue_secure_removes(
    const QStringList &refs, const QString &reason)
{
    QStringList remaining = normalized_unique_values(refs);
    if (remaining.isEmpty())
        return;
    QMutexLocker control(&control_mutex_);
    start_locked();
    const std::shared_ptr<SharedState> shared = this->shared();
    // Transfer secrets go to the database and survive a restart; the other refs live only in the
    // posted job and are lost at a stop. Of three refs with two transfer secrets, two become rows
    // and one is counted as pending below. Without a state store all three go by batch.
    if (state_store_) {
        QStringList durable;
        QStringList others;
        for (const QString &ref : std::as_const(remaining))
            (desktop_is_transfer_secret_ref(ref) ? durable : others).append(ref);
        if (!durable.isEmpty()) {
            // Off the store's own thread this fails and the refs take the recovery path.
            const bool queued = state_store_->enqueue_secure_store_cleanup(durable, reason);
            // recovery_refs belongs to the maintenance thread, so the failed write is passed on
            // through the job. The job is posted on success too, since an idle queue has no timer
            // running and would not notice the new rows.
            post_locked([shared, worker = worker_, factory = factory_, durable, queued] {
                if (!queued)
                    worker->recovery_refs.append(durable);
                drain_durable_removes(*shared, *worker, factory);
            });
        }
        remaining = others;
        if (remaining.isEmpty())
            return;
    }
    {
        QMutexLocker lock(&shared->mutex);
        // Counted before the job is posted, so the batch cannot begin and subtract its share
        // first.
        shared->counters.pending_secure_removes = saturating_add(
            shared->counters.pending_secure_removes, clamp_count(remaining.size()));
    }
    post_locked([shared, worker = worker_, factory = factory_, remaining,
                    why = reason_or_unspecified(reason), predicate = background_work_allowed_] {
        run_secure_batch(*shared, *worker, factory, remaining, why, predicate);
    });
}

// Paths are held in memory only, whether or not there is a state store, so a stop drops the
// batches that have not begun.
void SecureStoreMaintenanceQueue::enqueue_file_removes(
    const QStringList &paths, const QString &reason)
{
    const QStringList list = normalized_unique_values(paths);
    if (list.isEmpty())
        return;
    QMutexLocker control(&control_mutex_);
    start_locked();
    const std::shared_ptr<SharedState> shared = this->shared();
    {
        QMutexLocker lock(&shared->mutex);
        shared->counters.pending_file_removes
            = saturating_add(shared->counters.pending_file_removes, clamp_count(list.size()));
    }
    post_locked([shared, list, why = reason_or_unspecified(reason),
                    predicate = background_work_allowed_] {
        run_file_batch(*shared, list, why, predicate);
    });
}

SecureStoreMaintenanceSnapshot SecureStoreMaintenanceQueue::snapshot() const
{
    return snapshot_of(*shared());
}

SecureStoreMaintenanceSnapshot SecureStoreMaintenanceQueue::snapshot_of(const SharedState &s)
{
    QMutexLocker lock(&s.mutex);
    SecureStoreMaintenanceSnapshot copy = s.counters;
    // With 3 refs in memory and 4 rows at the last completed pass this shows 7. Rows added since
    // then appear once the next pass has counted them.
    copy.pending_secure_removes = saturating_add(copy.pending_secure_removes, s.durable_pending);
    return copy;
}

namespace {

// One durable pass; returns when the next is due, in ms from now, or nothing when only new
// work brings one: a queue with nothing left to retry is not looked at again on a timer.
std::optional<std::int64_t> run_durable_pass(
    Queue::SharedState &shared, Queue::WorkerState &worker, const Queue::Factory &factory)
{
    if (!work_allowed(shared)) {
        QMutexLocker lock(&shared.mutex);
        if (shared.stop_requested)
            return std::nullopt;
        // Nothing tells the queue when work is allowed again.
        return kTimerIntervalMs;
    }
    // Time left until next_drain_at, but at least 500 ms: 1000 ms ahead gives 1000, while 200 ms
    // ahead or a time already past gives 500.
    const auto retry_after = [&worker]() -> std::int64_t {
        return std::max<std::int64_t>(kTimerIntervalMs, worker.next_drain_at - now_ms(worker));
    };
    // Applies to passes brought by new work as well, so a burst of enqueue calls does not get
    // round the delay after a failure.
    if (now_ms(worker) < worker.next_drain_at)
        return retry_after();
    QString error;
    if (!worker.state_store->open(&error)) {
        persist_failed(shared, worker);
        return retry_after();
    }
    // Refs the caller's thread could not write are written here through the worker's own store.
    // The list is cleared only after that succeeds, so a failure keeps them for the next try.
    if (!worker.recovery_refs.isEmpty()) {
        if (!worker.state_store->enqueue_secure_store_cleanup(
                worker.recovery_refs, QStringLiteral("cleanup-recovery"), &error)) {
            persist_failed(shared, worker);
            return retry_after();
        }
        worker.recovery_refs.clear();
    }
    // A failed sweep still lets this pass handle its rows; the sweep has its own backoff.
    if (worker.sweep_enabled && now_ms(worker) >= worker.next_sweep_at
        && !run_orphan_sweep(shared, worker, factory))
        return retry_after();
    // The queue's times are in whole seconds. One value serves the read and all rows of the pass,
    // so each defer or retry counts from the same moment.
    const std::int64_t now_s = now_ms(worker) / 1000;
    const std::vector<DesktopSecureStoreCleanupIntent> rows
        = worker.state_store->pending_secure_store_cleanup(now_s, &error);
    if (!error.isEmpty())
        return retry_after();
    // The secure store is opened only when there are rows to remove, so an idle pass does not
    // touch it.
    if (!rows.empty() && !worker.secure_store && factory)
        worker.secure_store = factory();
    for (const DesktopSecureStoreCleanupIntent &row : rows) {
        if (!handle_durable_row(shared, worker, row, now_s))
            break;
    }
    const std::int32_t count = worker.state_store->secure_store_cleanup_count(&error);
    // A negative count means the query failed; the last known durable count and error stay as they
    // are.
    if (count < 0)
        return retry_after();
    // An empty queue means no ref can still be failing, even one whose row went away without a
    // successful removal by this worker.
    if (count == 0)
        worker.failed_refs.clear();
    // The database opened and took what it had to: the durable work that failed has gone
    // through once no removal is still failing, even while rows it never touched stay deferred.
    const bool durable_work_recovered = worker.failed_refs.isEmpty() && worker.sweep_failures == 0;
    {
        QMutexLocker lock(&shared.mutex);
        shared.durable_pending = count;
        if (durable_work_recovered) {
            // While rows remain, only the text this worker reported is cleared, so a batch's newer
            // error stays visible. With no rows left the last error is cleared whoever wrote it.
            if (count == 0 || shared.counters.last_error == worker.reported_error)
                shared.counters.last_error.clear();
            worker.reported_error.clear();
        }
    }
    // Rows held back or backing off come due on their own; they are looked at as before.
    if (count > 0)
        return retry_after();
    // A sweep still due here was skipped for a publisher holding the lock.
    if (worker.sweep_enabled)
        return std::max<std::int64_t>(kTimerIntervalMs, worker.next_sweep_at - now_ms(worker));
    return std::nullopt;
}

} // namespace

void SecureStoreMaintenanceQueue::drain_durable_removes(
    SharedState &shared, WorkerState &worker, const Factory &factory)
{
    // Nothing to drain: the queue has no database, or the worker's store has not been made.
    if (!worker.state_store)
        return;
    worker.next_pass_in_ms = run_durable_pass(shared, worker, factory);
    if (!worker.pass_timer)
        return;
    // Starting a running timer restarts it, so however many jobs bring passes, one next pass is
    // scheduled. The value is capped because QTimer takes an int here; a full day, 86400000 ms,
    // still fits.
    if (worker.next_pass_in_ms)
        worker.pass_timer->start(static_cast<int>(
            std::min<std::int64_t>(*worker.next_pass_in_ms, std::numeric_limits<int>::max())));
    else
        worker.pass_timer->stop();
}

} // namespace vorlen::desktop
