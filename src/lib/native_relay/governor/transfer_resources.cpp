/*
 * Schedules CPU, I/O, checkpoint and network stages onto one thread pool per kind, with the
 * bookkeeping in a shared State under one mutex. Submitting queues a task and wakes the governor's
 * thread, where capacityChanged leads to drain(). drain() picks by free slot, free lane and least
 * recent dispatch; a StageRunnable then runs the work, frees the slot and posts the completion to
 * the owner's object. An accounted task gives back its outstanding count in its destructor, which
 * locks the mutex, so last references must be dropped outside the lock. Cancelling discards queued
 * stages, but reserved retirements still run.
 */
#include "native_relay/governor/transfer_resources.h"

#include "native_relay/governor/transfer_resources_p.h"

#include "core/thread_sanitizer_handoff.h"

#include <QCoreApplication>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtGlobal>

#include <stdexcept>

namespace vorlen::native {

using namespace transfer_resource_detail;

namespace transfer_resource_detail {

// Above zero while this thread runs stage work, whether on a pool thread or inside run_here().
thread_local int execution_depth = 0;

TransferResourcesSnapshot State::snapshot_locked() const
{
    TransferResourcesSnapshot s;
    s.limits = limits;
    s.effective_cpu_workers = effective_cpu_workers;
    s.memory_budget_bytes = memory_budget_bytes;
    s.managed_reserved_bytes = managed_reserved_bytes;
    s.managed_resident_bytes = managed_resident_bytes;
    // The per-kind arrays and the pools share one index order: 0 CPU, 1 I/O, 2 checkpoint, 3
    // network. activate_retirement_locked() writes index 1 directly.
    s.queued_cpu = queued[0];
    s.running_cpu = running[0];
    s.outstanding_cpu = outstanding[0];
    s.admission_sample_valid = admission_sample_valid;
    // Stays false until a host sample has been applied, so a governor that has not sampled yet is
    // not reported as constrained.
    s.memory_constrained = host_sample_applied && !admission_sample_valid;
    s.closed = closed;
    s.sample_generation = sample_generation;
    s.queued_io = queued[1];
    s.running_io = running[1];
    s.outstanding_io = outstanding[1];
    s.queued_checkpoint = queued[2];
    s.running_checkpoint = running[2];
    s.outstanding_checkpoint = outstanding[2];
    s.retirement_records = retirement_records;
    s.unrequested_retirements = unrequested_retirements;
    s.reservation_records = reservation_records;
    s.memory_waiters = memory_waiters;
    s.network_workers = network_workers;
    s.queued_network = queued[3];
    s.running_network = running[3];
    s.outstanding_network = outstanding[3];
    return s;
}

namespace {

// One posted capacity notification; at most one is in flight per governor.
struct Notification
{
    Notification(std::shared_ptr<State> s, std::uint64_t g) : state(std::move(s)), generation(g) {}

    // Runs whether the posted call was delivered or dropped with its event. Clearing the pending
    // flag here, not in run(), means a dropped call cannot block later wakes for good.
    ~Notification()
    {
        state->destroyed_generation.store(generation);
        // A failed post destroys us inside wake_locked, which holds the mutex.
        if (state->notification_posting.load())
            return;
        std::lock_guard lock(state->mutex);
        // The generation check keeps an old notification from clearing the flags of a newer one.
        if (state->notification_pending && state->notification_generation == generation) {
            state->notification_pending = false;
            state->notification_emitting = false;
            // A wake that came during the emit was only recorded, because this notification was
            // still pending; it is posted now.
            if (state->wake_requested && state->governor)
                wake_locked(*state);
        }
    }

    void run()
    {
        TransferResources *governor = nullptr;
        {
            std::lock_guard lock(state->mutex);
            if (!state->notification_pending || state->notification_generation != generation)
                return;
            state->notification_emitting = true;
            // Cleared before the emit, so a wake requested while slots run sets it again and is
            // not lost.
            state->wake_requested = false;
            governor = state->governor;
        }
        // Emitted without the mutex, because drain() is connected to this signal and locks it
        // itself. This runs as a call queued to the governor, hence on its thread.
        if (governor)
            emit governor->capacityChanged();
        std::lock_guard lock(state->mutex);
        if (state->notification_generation == generation)
            state->notification_emitting = false;
    }

    std::shared_ptr<State> state;
    std::uint64_t generation;
};

} // namespace

// Waiters compare the counter, so a thread that was not yet waiting at the notify still notices
// the change.
void signal_waiters_locked(State &state)
{
    ++state.stages_ended;
    state.stage_ended.notify_all();
}

// Merges wakes; the caller holds the mutex. Of three submissions in a row, the first posts a
// notification and the others set wake_requested. If they come before run(), its one emit serves
// all three; if they come during the emit, the notification's destructor posts another.
void wake_locked(State &state)
{
    state.wake_requested = true;
    if (!state.notifications_enabled || !state.governor || state.notification_pending)
        return;
    // The notification needs shared ownership of the State, so that a call still queued keeps it
    // alive.
    auto self = state.self.lock();
    if (!self)
        return;
    const std::uint64_t generation = ++state.notification_generation;
    state.notification_pending = true;
    // Tells the notification's destructor that this thread already holds the mutex, should the
    // post fail and destroy it here.
    state.notification_posting.store(true);
    bool posted = false;
    try {
        auto notification = std::make_shared<Notification>(self, generation);
        posted = QMetaObject::invokeMethod(
            state.governor, [notification] { notification->run(); }, Qt::QueuedConnection);
    } catch (...) {
        posted = false;
    }
    state.notification_posting.store(false);
    // Covers a post that failed or threw, and one whose event was destroyed before this point. A
    // delivered call cannot have finished yet, since run() needs the mutex held here.
    // wake_requested stays set, so service_pending() can try again.
    if (!posted || state.destroyed_generation.load() == generation) {
        state.notification_pending = false;
        state.notification_emitting = false;
    }
}

// The early return makes repeated calls harmless: memory_waiters goes down once per wait.
void clear_memory_wait_locked(State &state, Owner &owner)
{
    if (!owner.waiting_for_memory)
        return;
    owner.waiting_for_memory = false;
    owner.request_bytes = 0;
    owner.request_admission_bytes = 0;
    owner.request_transfer_bytes.reset();
    owner.request_job_bytes = 0;
    --state.memory_waiters;
}

// Gives back whatever the task still counts for. It locks the mutex, so whoever drops the last
// reference to an accounted task must not hold it; tasks refused before accounting return at once.
Task::~Task()
{
    if (!accounted || !state)
        return;
    std::lock_guard lock(state->mutex);
    const std::size_t k = kind_index(stage);
    if (counted_for_owner)
        --owner->active_by_stage[k];
    // Still set only when the task was dispatched but did not pass through finish_locked(), which
    // clears it.
    if (running) {
        --state->running[k];
        if (lane)
            lane->lane_busy[k] = false;
    }
    if (retirement) {
        --state->retirement_records;
        owner->has_retirement = false;
        // Activation moves a retirement from unrequested to outstanding, so just one of the two is
        // undone. outstanding_stages is left alone, because retirements are not counted in it.
        if (retirement->activated.load()) {
            --state->outstanding[k];
            --owner->outstanding;
        } else {
            --state->unrequested_retirements;
        }
        retirement->settled.store(true);
    } else {
        --state->outstanding[k];
        --state->outstanding_stages;
        --owner->outstanding;
    }
    wake_locked(*state);
}

} // namespace transfer_resource_detail

namespace {

// Moves an owner with nothing active of this kind up to the current dispatch number. Without this,
// an owner last served at 20 that returns when the sequence is at 500 would outrank owners served
// at 480 until it caught up.
void count_active_locked(State &state, Owner &owner, std::size_t kind)
{
    if (owner.active_by_stage[kind] == 0)
        owner.last_dispatch[kind] = state.dispatch_sequence;
    ++owner.active_by_stage[kind];
}

std::shared_ptr<Task> stage_task(const std::shared_ptr<State> &state,
                                 const std::shared_ptr<TransferResourceOwner> &owner,
                                 const std::shared_ptr<TransferResourceOwner> &lane,
                                 TransferWorkStage stage)
{
    auto task = std::make_shared<Task>();
    task->state = state;
    task->owner = owner->record();
    task->lane = lane ? lane->record() : nullptr;
    task->stage = stage;
    return task;
}

// Whether the task's owner and lane may take a stage at all; the mutex is held.
bool admissible_locked(const State &state, const Task &task)
{
    const Owner &record = *task.owner;
    // The lane is checked as well, because another owner may submit into it. Refusing stages once
    // retiring is set keeps the retirement behind the I/O already queued in that lane.
    return !state.closed && !record.stopped.load() && !record.retiring && record.object
           && state.outstanding_stages < max_outstanding_stages
           && !(task.lane && (task.lane->stopped.load() || task.lane->retiring));
}

// Counts a taken stage as outstanding for its kind and its owner; the mutex is held.
void account_locked(State &state, Task &task)
{
    const std::size_t k = kind_index(task.stage);
    ++state.outstanding[k];
    ++state.outstanding_stages;
    ++task.owner->outstanding;
    count_active_locked(state, *task.owner, k);
    task.accounted = true;
    task.counted_for_owner = true;
    // From here on configure_network_workers() refuses a different count.
    if (task.stage == TransferWorkStage::network)
        state.network_used = true;
}

// Moves a reserved retirement into the queue; the mutex is held.
void activate_retirement_locked(State &state, const std::shared_ptr<Task> &task)
{
    // Handles, cancel_owner() and close() may each try to activate the same retirement; the
    // activated flag lets the first one through and turns the rest into no-ops.
    if (!task->accounted || !task->retirement || task->retirement->activated.load())
        return;
    auto it = std::find(state.retirements.begin(), state.retirements.end(), task);
    if (it == state.retirements.end())
        return;
    Owner &owner = *task->owner;
    owner.retiring = true;
    clear_memory_wait_locked(state, owner);
    task->retirement->activated.store(true);
    --state.unrequested_retirements;
    // Retirements are I/O stages, index 1. They bypass admissible_locked() and its limit on
    // outstanding stages, so a full governor cannot turn one away.
    ++state.queued[1];
    ++state.outstanding[1];
    ++owner.outstanding;
    count_active_locked(state, owner, 1);
    task->counted_for_owner = true;
    state.retirements.erase(it);
    state.queue.push_back(task);
    wake_locked(state);
}

// Stops an owner and withdraws its queued stages, along with other owners' stages queued in its
// lane. Running work is not interrupted; it can see the stopped flag, and its completion is
// dropped. Calling this again finds nothing left to remove.
void cancel_owner(const std::shared_ptr<Owner> &owner)
{
    if (!owner)
        return;
    // Set before waiting for the mutex, so running work can notice it without delay.
    owner->stopped.store(true);
    auto state = owner->resources.lock();
    if (!state)
        return;
    std::vector<std::shared_ptr<Task>> removed;
    QMetaObject::Connection connection;
    {
        std::lock_guard lock(state->mutex);
        // Workers read this pointer under the mutex before posting a completion, so after this
        // line nothing is posted to the object. For an owner whose object is being destroyed, that
        // is what keeps the post valid.
        owner->object = nullptr;
        clear_memory_wait_locked(*state, *owner);
        connection = std::exchange(owner->destroyed_connection, {});
        for (auto it = state->queue.begin(); it != state->queue.end();) {
            const auto &task = *it;
            if (!task->retirement && (task->owner == owner || task->lane == owner)) {
                --state->queued[kind_index(task->stage)];
                // Moved out instead of destroyed here, because the Task destructor would lock the
                // mutex already held.
                removed.push_back(std::move(*it));
                it = state->queue.erase(it);
            } else {
                ++it;
            }
        }
        // Collected first, since activation erases from state->retirements and would upset a loop
        // over it.
        std::vector<std::shared_ptr<Task>> own_retirements;
        for (const auto &task : state->retirements) {
            if (task->owner == owner)
                own_retirements.push_back(task);
        }
        for (const auto &task : own_retirements)
            activate_retirement_locked(*state, task);
        wake_locked(*state);
    }
    QObject::disconnect(connection);
    removed.clear();
}

// Frees the slot and lane but leaves the outstanding counts, which drop when the task is
// destroyed. An owner whose work has run is therefore not idle until its completion has returned
// or been dropped.
void finish_locked(State &state, Task &task)
{
    const std::size_t k = kind_index(task.stage);
    --state.running[k];
    if (task.counted_for_owner) {
        --task.owner->active_by_stage[k];
        // Cleared so that the Task destructor does not lower the owner's count a second time.
        task.counted_for_owner = false;
    }
    if (task.lane)
        task.lane->lane_busy[k] = false;
    task.running = false;
    signal_waiters_locked(state);
    wake_locked(state);
}

bool lane_stopped(const Task &task)
{
    return task.lane && task.lane->stopped.load();
}

// A posted completion's stage. The call lets go of it as soon as the completion returned, so the
// owner is idle before its thread handles anything posted later, however long the poster (or
// the posting machinery) still holds the call.
struct Delivery
{
    std::shared_ptr<Task> task;
};

// Runs on the thread of the owner's object. The stopped check catches a cancellation that came
// between post and arrival, so a cancelled owner's retirement does its work without a completion.
void deliver(Delivery &delivery)
{
    const std::shared_ptr<Task> task = std::move(delivery.task);
    if (!task || task->owner->stopped.load() || lane_stopped(*task))
        return;
    try {
        task->completion(task->error);
    } catch (...) {
        qWarning("Transfer completion callback failed.");
        // An exception from a completion stops the whole owner and withdraws its queued stages.
        cancel_owner(task->owner);
    }
}

// Test hooks; the flag keeps their mutex off the common path.
struct StageHook
{
    std::mutex mutex;
    std::function<void()> hook;
    std::atomic_bool set{false};

    // An empty function removes the hook.
    void install(std::function<void()> f)
    {
        std::lock_guard lock(mutex);
        set.store(static_cast<bool>(f));
        hook = std::move(f);
    }
    void run()
    {
        if (!set.load())
            return;
        // Called from a copy, outside the hook's mutex, so a hook may install or clear a hook
        // itself.
        std::function<void()> f;
        {
            std::lock_guard lock(mutex);
            f = hook;
        }
        if (f)
            f();
    }
};

StageHook completion_posted_hook;
StageHook stage_dispatched_hook;
StageHook stage_ran_hook;

// Frees the task's slot and lane and posts its completion in one hold of the lock: the next
// task of the lane cannot be picked before this completion is queued, so a file's callbacks
// arrive in the order its work ran.
void finish_and_deliver(std::shared_ptr<Task> task)
{
    State &state = *task->state;
    // Kept apart because the task is moved into the delivery below, while the owner is still
    // needed for the post and for a cancel.
    const std::shared_ptr<Owner> owner = task->owner;
    // Ours as well as the call's: a call dropped under the lock never destroys the task there.
    std::shared_ptr<Delivery> delivery;
    bool cancel = false;
    {
        std::lock_guard lock(state.mutex);
        finish_locked(state, *task);
        // Without a post the task stays in this function and is destroyed at its end, after the
        // lock is released.
        const bool post = state.notifications_enabled && !owner->stopped.load() && owner->object
                          && task->completion && !lane_stopped(*task);
        if (post) {
            try {
                delivery = std::make_shared<Delivery>();
                delivery->task = std::move(task);
                // A completion that cannot be queued would be lost without a sign, so the owner is
                // cancelled instead. That waits until the block ends, as cancel_owner() takes the
                // same mutex.
                cancel = !QMetaObject::invokeMethod(
                    owner->object, [delivery] { deliver(*delivery); }, Qt::QueuedConnection);
            } catch (...) {
                cancel = true;
            }
        }
    }
    if (delivery && !cancel)
        completion_posted_hook.run();
    if (cancel)
        cancel_owner(owner);
    // These may be the last references to the task, so they go while the mutex is free.
    delivery.reset();
    task.reset();
}

class StageRunnable : public QRunnable
{
public:
    // What the dispatching thread wrote into the task comes before its work on the pool's thread.
    explicit StageRunnable(std::shared_ptr<Task> task) : task_(std::move(task))
    {
        desktop::thread_sanitizer_handoff_release(this);
    }

    void run() override
    {
        desktop::thread_sanitizer_handoff_acquire(this);
        if (!task_)
            return;
        ++execution_depth;
        Task &task = *task_;
        // A retirement runs even for a stopped owner. A skipped stage still goes through
        // finish_and_deliver(), or its slot and lane would stay taken.
        const bool skip = !task.retirement && (task.owner->stopped.load() || lane_stopped(task));
        if (!skip) {
            try {
                if (task.retirement)
                    task.retirement_work();
                else
                    task.work(task.owner->stopped);
            } catch (...) {
                // Kept for the completion, which receives it as its argument; it is null when the
                // work returned normally.
                task.error = std::current_exception();
            }
        }
        stage_ran_hook.run();
        // Whatever the work captured is released on this thread, before the completion is posted
        // and the owner can react to it.
        task.work = {};
        task.retirement_work = {};
        finish_and_deliver(std::move(task_));
        --execution_depth;
    }

    // Hands the task back when the pool refused to take the runnable.
    std::shared_ptr<Task> take() { return std::move(task_); }

private:
    std::shared_ptr<Task> task_;
};

} // namespace

// The hook runs after a completion has been queued and the mutex released; by then the completion
// itself may already have run.
void transfer_resource_detail::set_completion_posted_hook(std::function<void()> hook)
{
    completion_posted_hook.install(std::move(hook));
}

void transfer_resource_detail::set_stage_dispatched_hook(std::function<void()> hook)
{
    stage_dispatched_hook.install(std::move(hook));
}

void transfer_resource_detail::set_stage_ran_hook(std::function<void()> hook)
{
    stage_ran_hook.install(std::move(hook));
}

// ---- TransferResourceOwner, TransferRetirement ----

TransferResourceOwner::TransferResourceOwner(std::shared_ptr<Owner> owner)
    : owner_(std::move(owner))
{}

// Dropping the last handle cancels the owner. Tasks hold the inner record, not this handle, so
// queued work does not keep it alive.
TransferResourceOwner::~TransferResourceOwner()
{
    cancel_owner(owner_);
}

bool TransferResourceOwner::stopped() const
{
    return owner_->stopped.load();
}

bool TransferResourceOwner::idle() const
{
    // Counts queued and running stages and those whose completion has not returned. A reserved
    // retirement adds nothing until it is activated.
    return owner_->outstanding.load() == 0;
}

bool TransferResourceOwner::has_memory_reservations() const
{
    return owner_->reservations.load() != 0;
}

TransferRetirement::TransferRetirement(std::weak_ptr<Task> task,
                                       std::shared_ptr<RetirementStatus> status)
    : task_(std::move(task)), status_(std::move(status))
{}

// Letting go of the handle requests the retirement, so a reserved one is not left waiting for a
// request that can no longer come.
TransferRetirement::~TransferRetirement()
{
    request();
}

bool TransferRetirement::request()
{
    // An expired task has already ended; the shared status still holds the answer then.
    if (auto task = task_.lock()) {
        {
            std::lock_guard lock(task->state->mutex);
            activate_retirement_locked(*task->state, task);
        }
        // This may be the last reference by now, and the Task destructor locks the mutex, so it
        // goes after the lock.
        task.reset();
    }
    return status_->activated.load();
}

bool TransferRetirement::settled() const
{
    // Set by the Task destructor, hence after the work has run and the completion has returned or
    // been dropped.
    return status_->settled.load();
}

// ---- TransferResources ----

TransferResources::TransferResources(TransferResourceLimits limits,
                                     TransferHostMemorySource host_memory, QObject *parent)
    : QObject(parent)
{
    state_ = std::make_shared<State>();
    // Lets functions that get a plain State reference, such as wake_locked(), obtain shared
    // ownership.
    state_->self = state_;
    if (!limits.valid())
        throw std::invalid_argument("Invalid transfer resource limits");
    state_->governor = this;
    if (auto *app = QCoreApplication::instance()) {
        std::weak_ptr<State> weak = state_;
        // Once the application object is gone, neither notifications nor completions are posted.
        // The weak pointer keeps this connection from prolonging the State's life.
        QObject::connect(app, &QObject::destroyed, [weak] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                state->notifications_enabled = false;
            }
        });
    }
    probe_ = std::make_shared<ProbeState>();
    probe_->state = state_;
    probe_->source = host_memory ? std::move(host_memory) : TransferHostMemorySource(&probe_host_memory);
    for (int i = 0; i < 4; ++i) {
        pools_[i] = new QThreadPool(this);
        // Idle pool threads do not expire, so later stages can reuse them.
        pools_[i]->setExpiryTimeout(-1);
        // Starting values only: drain() sets the limit again before it starts a task.
        pools_[i]->setMaxThreadCount(i == 3 ? 1 : 4);
    }
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &TransferResources::refresh_memory);
    connect(this, &TransferResources::capacityChanged, this, &TransferResources::drain);
    // Limits go first, so that worker counts and budget are in place when the first memory sample
    // is taken.
    set_limits(limits);
    refresh_memory();
    timer_->start();
}

// close() leaves only retirements in the queue, and these must run before the pools go. One pass
// may not take them all: with ten waiting and room for four, the rounds take four, four and two.
// The wait has no time limit, so running work must end by itself.
TransferResources::~TransferResources()
{
    close();
    while (true) {
        drain();
        for (QThreadPool *pool : pools_)
            pool->waitForDone(-1);
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty())
            break;
    }
    std::lock_guard lock(state_->mutex);
    // Tasks and notifications may outlive the governor through the shared State; a null pointer
    // here stops their wakes from posting to it.
    state_->governor = nullptr;
}

bool TransferResources::set_limits(TransferResourceLimits limits)
{
    if (!limits.valid())
        return false;
    std::lock_guard lock(state_->mutex);
    if (state_->closed)
        return false;
    state_->limits = limits;
    const int available = std::max(1, QThread::idealThreadCount());
    // Zero means every available thread, and larger requests are capped. With 8 threads available,
    // 0 gives 8, 4 gives 4 and 64 gives 8.
    state_->effective_cpu_workers = limits.cpu_workers == 0
                                        ? available
                                        : std::min(limits.cpu_workers, available);
    apply_budget_locked(*state_);
    return true;
}

bool TransferResources::configure_network_workers(std::int32_t count)
{
    if (count < 1 || count > 256)
        return false;
    std::lock_guard lock(state_->mutex);
    // Once a network stage has been accepted the count is fixed; repeating the same value still
    // succeeds.
    if (state_->closed || (state_->network_used && count != state_->network_workers))
        return false;
    state_->network_workers = count;
    wake_locked(*state_);
    return true;
}

TransferResourcesSnapshot TransferResources::snapshot() const
{
    std::lock_guard lock(state_->mutex);
    return state_->snapshot_locked();
}

bool TransferResources::owned_here(const std::shared_ptr<TransferResourceOwner> &owner) const
{
    // An owner of another governor is refused, since its stages would be counted in a State it
    // does not belong to.
    return owner && owner->record()->resources.lock() == state_;
}

std::shared_ptr<TransferResourceOwner> TransferResources::register_owner(QObject *object,
                                                                         std::uint64_t limit)
{
    // Being on the object's own thread keeps the object from being destroyed there between this
    // check and the connect below.
    if (!object || limit < 1 || limit > 256 || QThread::currentThread() != object->thread())
        return {};
    auto owner = std::make_shared<Owner>();
    owner->resources = state_;
    owner->object = object;
    owner->reservation_limit = limit;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed)
            return {};
    }
    std::weak_ptr<Owner> weak = owner;
    // Destroying the object cancels the owner. The closure holds a weak pointer, so the connection
    // does not keep the record alive.
    auto connection = QObject::connect(object, &QObject::destroyed,
                                       [weak] { cancel_owner(weak.lock()); });
    {
        std::lock_guard lock(state_->mutex);
        // Checked again because close() may have run while the mutex was free for the connect. An
        // owner added after it would not be stopped.
        if (state_->closed) {
            QObject::disconnect(connection);
            return {};
        }
        // Expired entries are cleared at each registration, so the list does not grow with owners
        // long gone.
        std::erase_if(state_->owners, [](const std::weak_ptr<Owner> &w) { return w.expired(); });
        state_->owners.push_back(owner);
        owner->destroyed_connection = connection;
    }
    return std::make_shared<TransferResourceOwner>(owner);
}

void TransferResources::cancel(const std::shared_ptr<TransferResourceOwner> &owner)
{
    if (owned_here(owner))
        cancel_owner(owner->record());
}

bool TransferResources::submit_cpu(const std::shared_ptr<TransferResourceOwner> &owner,
                                   TransferStageWork work, TransferStageCompletion completion)
{
    // No lane: stages of one owner may run side by side and finish in a different order.
    return submit_stage(owner, {}, TransferWorkStage::cpu, std::move(work), std::move(completion));
}

bool TransferResources::submit_io(const std::shared_ptr<TransferResourceOwner> &owner,
                                  TransferStageWork work, TransferStageCompletion completion)
{
    // The owner serves as its own lane, so its I/O stages run one at a time in the order
    // submitted.
    return submit_stage(owner, owner, TransferWorkStage::io, std::move(work),
                        std::move(completion));
}

bool TransferResources::submit_io(const std::shared_ptr<TransferResourceOwner> &owner,
                                  const std::shared_ptr<TransferResourceOwner> &lane,
                                  TransferStageWork work, TransferStageCompletion completion)
{
    // Owners that name the same lane take turns in it, and a null lane means no ordering.
    // Cancelling the lane's owner also withdraws these stages.
    return submit_stage(owner, lane, TransferWorkStage::io, std::move(work),
                        std::move(completion));
}

bool TransferResources::submit_checkpoint(const std::shared_ptr<TransferResourceOwner> &owner,
                                          TransferStageWork work,
                                          TransferStageCompletion completion)
{
    // Busy flags are kept per kind, so a checkpoint waits for the owner's earlier checkpoints but
    // may run beside its I/O.
    return submit_stage(owner, owner, TransferWorkStage::checkpoint, std::move(work),
                        std::move(completion));
}

bool TransferResources::submit_network(const std::shared_ptr<TransferResourceOwner> &owner,
                                       TransferStageWork work, TransferStageCompletion completion)
{
    // Without a lane, one owner's network stages may run in parallel, up to the configured worker
    // count.
    return submit_stage(owner, {}, TransferWorkStage::network, std::move(work),
                        std::move(completion));
}

bool TransferResources::submit_stage(const std::shared_ptr<TransferResourceOwner> &owner,
                                     const std::shared_ptr<TransferResourceOwner> &lane,
                                     TransferWorkStage stage, TransferStageWork work,
                                     TransferStageCompletion completion)
{
    if (!owner || !work || !owned_here(owner) || (lane && !owned_here(lane)))
        return false;
    auto task = stage_task(state_, owner, lane, stage);
    task->work = std::move(work);
    task->completion = std::move(completion);
    std::lock_guard lock(state_->mutex);
    if (!admissible_locked(*state_, *task))
        return false; // the unaccounted task changes no counter when it goes
    // Queued before anything is counted: should push_back throw, the task is still unaccounted and
    // no counter is off.
    state_->queue.push_back(task);
    ++state_->queued[kind_index(stage)];
    account_locked(*state_, *task);
    wake_locked(*state_);
    return true;
}

// Runs the work on the calling thread while counting it like a pooled stage. False means the work
// was not called, so the caller may submit it instead. There is no completion; an exception from
// the work reaches the caller.
bool TransferResources::run_here(const std::shared_ptr<TransferResourceOwner> &owner,
                                 const std::shared_ptr<TransferResourceOwner> &lane,
                                 TransferWorkStage stage, const TransferStageWork &work)
{
    // Refused inside stage work, where the thread already occupies one slot and would take a
    // second.
    if (!owner || !work || !owned_here(owner) || (lane && !owned_here(lane))
        || is_execution_worker())
        return false;
    auto task = stage_task(state_, owner, lane, stage);
    const std::size_t k = kind_index(stage);
    {
        std::lock_guard lock(state_->mutex);
        // A queued stage of the kind goes first: it waits for the slot this would take.
        if (!admissible_locked(*state_, *task) || state_->queued[k] > 0
            || state_->running[k] >= static_cast<std::uint64_t>(state_->capacity(k))
            || (task->lane && task->lane->lane_busy[k]))
            return false;
        account_locked(*state_, *task);
        ++state_->running[k];
        task->running = true;
        if (task->lane)
            task->lane->lane_busy[k] = true;
        // Counts as a dispatch, so running work this way also moves the owner back in the order
        // drain() uses.
        task->owner->last_dispatch[k] = ++state_->dispatch_sequence;
    }
    // As on a pool thread: what the work calls may not wait for stages of its own.
    std::exception_ptr error;
    ++execution_depth;
    try {
        work(task->owner->stopped);
    } catch (...) {
        // Held until the slot, the lane and the counters are released, then rethrown.
        error = std::current_exception();
    }
    --execution_depth;
    {
        std::lock_guard lock(state_->mutex);
        finish_locked(*state_, *task);
    }
    // Destroyed before returning or rethrowing, so the owner's outstanding count has already
    // dropped when the caller goes on.
    task.reset();
    if (error)
        std::rethrow_exception(error);
    return true;
}

// Sets aside one final I/O stage per owner. It stays out of the queue until the handle requests
// it, the owner is cancelled or the governor closes. Its work takes no stopped flag, because it
// runs after cancellation too.
std::shared_ptr<TransferRetirement>
TransferResources::reserve_retirement(const std::shared_ptr<TransferResourceOwner> &owner,
                                      std::function<void()> work,
                                      TransferStageCompletion completion)
{
    if (!owner || !work || !owned_here(owner))
        return {};
    auto task = std::make_shared<Task>();
    task->state = state_;
    task->owner = owner->record();
    // In the owner's own lane it runs after the owner's I/O stages queued earlier in that lane.
    // Its CPU, checkpoint and network stages are not ordered against it.
    task->lane = owner->record();
    task->stage = TransferWorkStage::io;
    task->retirement = std::make_shared<RetirementStatus>();
    task->retirement_work = std::move(work);
    task->completion = std::move(completion);
    std::lock_guard lock(state_->mutex);
    Owner &record = *task->owner;
    if (state_->closed || record.stopped.load() || record.retiring || record.has_retirement
        || state_->retirement_records >= max_retirement_records)
        return {};
    state_->retirements.push_back(task);
    record.has_retirement = true;
    ++state_->retirement_records;
    ++state_->unrequested_retirements;
    task->accounted = true;
    return std::make_shared<TransferRetirement>(task, task->retirement);
}

// Starts tasks one by one until none can run. A task qualifies when its kind has a free slot and
// it is the first queued task of that kind in an idle lane, or has no lane. Among those, the owner
// served longest ago wins.
void TransferResources::drain()
{
    while (true) {
        std::shared_ptr<Task> picked;
        int capacity = 0;
        {
            std::lock_guard lock(state_->mutex);
            std::array<std::vector<const Owner *>, kind_count> lanes_seen;
            auto best = state_->queue.end();
            for (auto it = state_->queue.begin(); it != state_->queue.end(); ++it) {
                const Task &task = **it;
                const std::size_t k = kind_index(task.stage);
                // After close() only retirements are still dispatched.
                bool skip = (state_->closed && !task.retirement)
                            || state_->running[k] >= static_cast<std::uint64_t>(state_->capacity(k));
                if (task.lane) {
                    auto &seen = lanes_seen[k];
                    if (task.lane->lane_busy[k]
                        || std::find(seen.begin(), seen.end(), task.lane.get()) != seen.end())
                        skip = true;
                    // Noted even when the task itself is skipped, so a later one cannot overtake
                    // it in the lane.
                    seen.push_back(task.lane.get());
                }
                if (skip)
                    continue;
                // The strict comparison leaves ties to the earlier task. With CPU tasks A1, A2, B1
                // queued, A last served at 6, B at 3 and the sequence at 7, B1 goes first and sets
                // B to 8; A1 follows and sets A to 9, then A2.
                if (best == state_->queue.end()
                    || task.owner->last_dispatch[k]
                           < (*best)->owner->last_dispatch[kind_index((*best)->stage)])
                    best = it;
            }
            if (best == state_->queue.end())
                return;
            picked = std::move(*best);
            state_->queue.erase(best);
            const std::size_t k = kind_index(picked->stage);
            --state_->queued[k];
            ++state_->running[k];
            picked->running = true;
            if (picked->lane)
                picked->lane->lane_busy[k] = true;
            picked->owner->last_dispatch[k] = ++state_->dispatch_sequence;
            capacity = state_->capacity(k);
        }
        QThreadPool *pool = pools_[kind_index(picked->stage)];
        // The pool's limit follows the governor's capacity; with a lower one, tasks counted as
        // running would wait in the pool's own queue.
        pool->setMaxThreadCount(capacity);
        // The runnable holds the task alone: a reference kept here could outlive the completion.
        auto *runnable = new StageRunnable(std::move(picked));
        try {
            pool->start(runnable, 0);
        } catch (...) {
            // A refused start is treated as a stage that ended with an error, which frees the slot
            // and lane and tells the owner through its completion.
            picked = runnable->take();
            picked->error = std::current_exception();
            picked->work = {};
            picked->retirement_work = {};
            finish_and_deliver(std::move(picked));
            continue;
        }
        stage_dispatched_hook.run();
    }
}

// Lets the governor's thread dispatch without returning to its event loop; other threads get
// false. It also retries a wake whose post failed, recognizable by a request with no notification
// pending.
bool TransferResources::service_pending()
{
    if (QThread::currentThread() != thread())
        return false;
    drain();
    std::lock_guard lock(state_->mutex);
    if (state_->wake_requested && !state_->notification_pending)
        wake_locked(*state_);
    return true;
}

void TransferResources::wake_waiters()
{
    std::lock_guard lock(state_->mutex);
    // Advances the counter although no stage ended, so a thread that wakes must check its own
    // condition again.
    signal_waiters_locked(*state_);
}

// Returns on a stage end, a wake_waiters() call or the time limit without saying which, so callers
// look for themselves. If a thread last saw 5 ends and the count is now 7, it returns at once and
// remembers 7.
void TransferResources::wait_for_stage_end(std::chrono::microseconds limit)
{
    // What this thread saw at its last wait: an end between that wait and this one (the
    // awaited stage finishing while its future was being looked at) returns at once.
    thread_local const State *seen_state = nullptr;
    thread_local std::uint64_t seen_ends = 0;
    std::unique_lock lock(state_->mutex);
    // The remembered count belongs to one State; on a change of governor it starts afresh from the
    // current count.
    if (seen_state != state_.get()) {
        seen_state = state_.get();
        seen_ends = state_->stages_ended;
    }
    state_->stage_ended.wait_for(lock, limit, [this] { return state_->stages_ended != seen_ends; });
    seen_ends = state_->stages_ended;
}

bool TransferResources::is_execution_worker()
{
    return execution_depth > 0;
}

// Refuses new work, drops queued stages and activates the reserved retirements, but does not wait
// for what is running; the destructor does that. A second call finds no owners or ordinary stages
// left.
void TransferResources::close()
{
    if (timer_)
        timer_->stop();
    std::vector<std::shared_ptr<Owner>> taken;
    std::vector<std::shared_ptr<Task>> removed;
    {
        std::lock_guard lock(state_->mutex);
        // Set in the same hold of the lock that empties the queue, so no stage can be submitted in
        // between and stay behind.
        state_->closed = true;
        for (const auto &weak : state_->owners) {
            if (auto owner = weak.lock()) {
                owner->stopped.store(true);
                taken.push_back(std::move(owner));
            }
        }
        state_->owners.clear();
        for (auto it = state_->queue.begin(); it != state_->queue.end();) {
            if (!(*it)->retirement) {
                --state_->queued[kind_index((*it)->stage)];
                removed.push_back(std::move(*it));
                it = state_->queue.erase(it);
            } else {
                ++it;
            }
        }
        // Copied, because activation removes entries from state_->retirements.
        const std::vector<std::shared_ptr<Task>> reserved(state_->retirements.begin(),
                                                          state_->retirements.end());
        for (const auto &task : reserved)
            activate_retirement_locked(*state_, task);
    }
    // Done after the lock is released, since cancel_owner() takes it. This clears the object
    // pointers, memory waits and destroyed connections.
    for (const auto &owner : taken)
        cancel_owner(owner);
    removed.clear();
}

} // namespace vorlen::native
