/*
 * Holds a queue of immediate-trash jobs in memory and runs them one at a time, each on a QThread
 * made for it, with the outcome handed over on the thread that owns the runtime. A job enters
 * through enqueue, moves from the pending vector to the running slot in startPendingFront and
 * leaves in finish_run, which frees the slot before calling the completion. The run sequence,
 * thread pointer and running slot together tell a current finish from a stale one. Nothing here
 * starts the next job by itself: the caller calls startPendingFront again. A free function waits
 * for an activity to stop while events keep flowing.
 */
#include "desktop_client/vault_sync/vault_sync_immediate_trash_runtime.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace vorlen::desktop::vault_sync {

namespace {

// Expects a job that is already normalised. The URL and the session cookie count only when the job
// requires remote authority, so a purely local job passes with both empty.
bool job_is_valid(const VaultSyncImmediateTrashJob &job)
{
    if (job.root.sync_root_id.isEmpty() || job.root.workspace_id.isEmpty()
        || job.root.vault_id.isEmpty() || job.root.local_path.isEmpty()
        || job.state_database_path.isEmpty() || job.storage_device_id.isEmpty()
        || !job.root_identity || job.requested_object_ids.isEmpty())
        return false;
    if (job.require_remote_authority) {
        const QUrl &url = job.client_config.api_base_url;
        if (job.remote_root_object_id.isEmpty() || url.isEmpty() || !url.isValid()
            || job.client_config.session_cookie.trimmed().isEmpty())
            return false;
    }
    return true;
}

// Called inside the worker's lambda on that lambda's own copy of the job, so the worker does not
// read running_job_, which belongs to the owner's thread. The flag is shared, so it outlives a
// reset of cancel_flag_.
VaultSyncImmediateTrashContext context_for(const VaultSyncImmediateTrashJob &job,
    std::shared_ptr<std::atomic_bool> cancel_flag, std::function<bool()> background_work_allowed)
{
    VaultSyncImmediateTrashContext context;
    context.root = job.root;
    context.state_database_path = job.state_database_path;
    context.batch_id = job.batch_id;
    context.storage_device_id = job.storage_device_id;
    context.root_identity = job.root_identity;
    context.remote_root_object_id = job.remote_root_object_id;
    context.client_config = job.client_config;
    context.require_remote_authority = job.require_remote_authority;
    context.targets = job.targets;
    context.captured_tracking_items = job.captured_tracking_items;
    context.cancel_flag = std::move(cancel_flag);
    context.background_work_allowed = std::move(background_work_allowed);
    return context;
}

} // namespace

VaultSyncImmediateTrashRuntime::VaultSyncImmediateTrashRuntime(QObject *parent)
    : QObject(parent)
{
}

VaultSyncImmediateTrashRuntime::~VaultSyncImmediateTrashRuntime()
{
    // Without the join the worker could go on running after its owner is gone. This blocks until
    // the worker returns.
    clearAndJoin();
}

bool VaultSyncImmediateTrashRuntime::enqueue(VaultSyncImmediateTrashJob job)
{
    // Comes first because the validity check and the binding comparison both read the job's fields
    // as they then stand.
    normalize_vault_sync_immediate_trash_job(&job);
    if (!job_is_valid(job))
        return false;
    for (VaultSyncImmediateTrashJob &pending : pending_jobs_) {
        if (vault_sync_immediate_trash_same_binding(pending, job)) {
            // The pending job takes the new one in and keeps its place in the queue. The running
            // job is not a candidate: its worker already has a copy, so a merge would not reach
            // it.
            merge_vault_sync_immediate_trash_jobs(&pending, std::move(job));
            return true;
        }
    }
    pending_jobs_.push_back(std::move(job));
    return true;
}

bool VaultSyncImmediateTrashRuntime::startPendingFront(VaultSyncImmediateTrashCompletion completion)
{
    // finish_run clears the slot and the thread pointer before it calls the completion, so a
    // completion may start the next job from inside itself.
    if (running_job_ || pending_jobs_.empty() || worker_thread_)
        return false;
    running_job_ = std::move(pending_jobs_.front());
    pending_jobs_.erase(pending_jobs_.begin());
    // A fresh flag for each run, so a flag set to stop an earlier job cannot cancel this one.
    cancel_flag_ = std::make_shared<std::atomic_bool>(false);
    auto result = std::make_shared<VaultSyncImmediateTrashResult>();
    const std::uint64_t sequence = ++run_sequence_;

    QThread *thread = QThread::create(
        [job = *running_job_, cancel = cancel_flag_, allowed = background_work_allowed_, result]() {
            *result = run_vault_sync_immediate_trash(context_for(job, cancel, allowed));
        });
    worker_thread_ = thread;
    QPointer<VaultSyncImmediateTrashRuntime> self(this);
    // `this` as the context object queues the call to the owner's thread, as finished is emitted
    // on the worker, and drops it once the runtime is destroyed. Connecting before start means
    // that even a very short run is noticed.
    connect(thread, &QThread::finished, this,
        [self, thread, sequence, result, completion = std::move(completion)]() {
            if (self)
                self->finish_run(thread, sequence, result, completion);
        });
    thread->start(QThread::NormalPriority);
    return true;
}

void VaultSyncImmediateTrashRuntime::finish_run(QThread *thread, std::uint64_t sequence,
    const std::shared_ptr<VaultSyncImmediateTrashResult> &result,
    const VaultSyncImmediateTrashCompletion &completion)
{
    // Say a run starts with sequence 1 and clearAndJoin raises it to 2: the finish still queued
    // carries 1 and returns here, before it touches the deleted thread. The pointer alone would
    // not do, since a later thread may get the same address.
    if (run_sequence_ != sequence || worker_thread_ != thread || !running_job_)
        return;
    VaultSyncImmediateTrashJob job = std::move(*running_job_);
    running_job_.reset();
    cancel_flag_.reset();
    worker_thread_ = nullptr;
    // `finished` is delivered while the thread may still be winding down.
    thread->wait();
    delete thread;
    // Called last, when running() is already false and the thread is gone, so the callback sees a
    // runtime ready for another start.
    if (completion)
        completion(std::move(job), std::move(*result));
}

// Pending jobs count as busy even when no worker has been started for them.
bool VaultSyncImmediateTrashRuntime::busy() const
{
    return running_job_.has_value() || !pending_jobs_.empty();
}

bool VaultSyncImmediateTrashRuntime::running() const
{
    return running_job_.has_value();
}

int VaultSyncImmediateTrashRuntime::pendingCount() const
{
    return static_cast<int>(pending_jobs_.size());
}

const VaultSyncImmediateTrashJob *VaultSyncImmediateTrashRuntime::frontJob() const
{
    // The pointer leads into the runtime's own storage: use it before the next call that adds,
    // starts, discards or clears jobs. It is null when nothing runs or waits.
    if (running_job_)
        return &*running_job_;
    return pendingFrontJob();
}

const VaultSyncImmediateTrashJob *VaultSyncImmediateTrashRuntime::pendingFrontJob() const
{
    return pending_jobs_.empty() ? nullptr : &pending_jobs_.front();
}

std::vector<VaultSyncImmediateTrashJob> VaultSyncImmediateTrashRuntime::jobs() const
{
    std::vector<VaultSyncImmediateTrashJob> all;
    all.reserve(pending_jobs_.size() + 1);
    if (running_job_)
        all.push_back(*running_job_);
    all.insert(all.end(), pending_jobs_.begin(), pending_jobs_.end());
    return all;
}

bool VaultSyncImmediateTrashRuntime::discardPendingFront()
{
    if (pending_jobs_.empty())
        return false;
    pending_jobs_.erase(pending_jobs_.begin());
    return true;
}

bool VaultSyncImmediateTrashRuntime::affectsRoot(const QString &sync_root_id) const
{
    const QString id = sync_root_id.trimmed();
    return !id.isEmpty() && affectedRootIds().contains(id);
}

bool VaultSyncImmediateTrashRuntime::affectsWorkspace(const QString &workspace_id) const
{
    const QString id = workspace_id.trimmed();
    return !id.isEmpty() && affectedWorkspaceIds().contains(id);
}

QSet<QString> VaultSyncImmediateTrashRuntime::affectedRootIds() const
{
    QSet<QString> ids;
    // Several jobs on one root give a single id, as the result is a set.
    const auto add = [&ids](const VaultSyncImmediateTrashJob &job) {
        if (!job.root.sync_root_id.isEmpty())
            ids.insert(job.root.sync_root_id);
    };
    if (running_job_)
        add(*running_job_);
    std::for_each(pending_jobs_.cbegin(), pending_jobs_.cend(), add);
    return ids;
}

QSet<QString> VaultSyncImmediateTrashRuntime::affectedWorkspaceIds() const
{
    QSet<QString> ids;
    const auto add = [&ids](const VaultSyncImmediateTrashJob &job) {
        if (!job.root.workspace_id.isEmpty())
            ids.insert(job.root.workspace_id);
    };
    if (running_job_)
        add(*running_job_);
    std::for_each(pending_jobs_.cbegin(), pending_jobs_.cend(), add);
    return ids;
}

bool VaultSyncImmediateTrashRuntime::intersectsRestore(
    const QString &workspace_id, const QStringList &object_ids) const
{
    const QString workspace = workspace_id.trimmed();
    QSet<QString> ids;
    for (const QString &id : object_ids) {
        // The caller's ids are trimmed and blank ones dropped; the ids in the jobs are compared as
        // stored. With no workspace or no usable id the answer is false.
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty())
            ids.insert(trimmed);
    }
    if (workspace.isEmpty() || ids.isEmpty())
        return false;
    const auto intersects = [&](const VaultSyncImmediateTrashJob &job) {
        return job.root.workspace_id == workspace
            && std::any_of(job.protected_object_ids.cbegin(), job.protected_object_ids.cend(),
                [&](const QString &id) { return ids.contains(id); });
    };
    if (running_job_ && intersects(*running_job_))
        return true;
    return std::any_of(pending_jobs_.cbegin(), pending_jobs_.cend(), intersects);
}

void VaultSyncImmediateTrashRuntime::setBackgroundWorkAllowed(std::function<bool()> predicate)
{
    // Takes effect with the next started job; a run in progress keeps the copy it was given.
    background_work_allowed_ = std::move(predicate);
}

void VaultSyncImmediateTrashRuntime::clearAndJoin()
{
    pending_jobs_.clear();
    // The flag must be set before the wait below, or the wait would last for the job's full
    // length.
    if (cancel_flag_)
        cancel_flag_->store(true);
    if (worker_thread_) {
        worker_thread_->requestInterruption();
        ++run_sequence_; // a completion already posted is stale now
        // The wait blocks this thread, so the queued finish cannot run in between. It arrives
        // later, finds the raised sequence and does nothing.
        worker_thread_->wait();
        delete worker_thread_;
        worker_thread_ = nullptr;
    } else {
        ++run_sequence_;
    }
    running_job_.reset();
    cancel_flag_.reset();
}

bool drain_vault_sync_immediate_trash_activity(const std::function<void()> &request_stop,
    const std::function<bool()> &busy, std::int32_t timeout_ms, std::int32_t poll_ms)
{
    // Without a way to ask, the activity counts as idle and request_stop is not called.
    if (!busy)
        return true;
    if (request_stop)
        request_stop();
    if (!busy())
        return true;

    // Begun while this thread delivers its queued calls, the wait does not deliver those queued
    // behind the current one (the end of the activity among them) until something new is
    // posted, which an idle thread may not do before the limit: it wakes itself for them.
    const auto deliver_queued = [] {
        if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
            dispatcher->wakeUp();
    };
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(std::max<std::int32_t>(poll_ms, 1));
    // The stop request is repeated at each poll, so it also reaches work that began after the
    // first one. With a limit of 500 ms and a poll of 50 ms that makes roughly ten rounds.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
        if (request_stop)
            request_stop();
        if (!busy())
            loop.quit();
        else
            deliver_queued();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setInterval(std::max<std::int32_t>(timeout_ms, 1));
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    deadline.start();
    deliver_queued();
    // The nested loop delivers this thread's other events too, so unrelated slots may run before
    // this function returns.
    loop.exec();
    // Asked once more, so an activity that ended between the last poll and the deadline still
    // counts as drained.
    return !busy();
}

} // namespace vorlen::desktop::vault_sync
