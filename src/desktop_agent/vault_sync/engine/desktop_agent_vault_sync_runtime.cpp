/*
 * Owns the timers, counters, busy flags and helper services that the sync engine works with, and
 * hands them out as pointers through resources(). Starting timers and setting busy flags is left
 * to the holders of those pointers; what happens here is construction, moving to a thread and
 * teardown. invalidate_for_vault_clear() is the common teardown step: it bumps the counters so
 * that results of earlier work can be recognised as stale, then stops timers and watches. Shutdown
 * and the destructor run it first and then close the watcher.
 */
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_runtime.h"

#include <QThread>
#include <QTimer>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

// The timer is returned stopped and fires once per start, so periodic work must start it again. A
// configured interval of 0 or -5 becomes 1.
std::unique_ptr<QTimer> make_vault_sync_single_shot_timer(int interval_ms)
{
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    // A timer of 0 ms would spin the runtime thread.
    timer->setInterval(std::max(interval_ms, 1));
    return timer;
}

} // namespace

AgentVaultSyncRuntime::AgentVaultSyncRuntime(
    Configuration configuration,
    std::shared_ptr<vault_sync::VaultSyncWatcherScheduler> watcher_scheduler,
    std::shared_ptr<vault_sync::VaultSyncInotifySystem> watcher_system)
    : configuration_(configuration)
    , poll_timer_(make_vault_sync_single_shot_timer(configuration.timer_interval_ms))
    , bootstrap_timer_(make_vault_sync_single_shot_timer(configuration.timer_interval_ms))
    , debounce_timer_(make_vault_sync_single_shot_timer(configuration.debounce_interval_ms))
    , trash_(configuration.immediate_trash_interval_ms)
    , watcher_(std::move(watcher_scheduler), std::move(watcher_system))
{
}

// Threads are asked to stop while the set still lists them. Clearing the set afterwards drops
// pointers alone: it neither waits for the threads nor deletes them.
AgentVaultSyncRuntime::~AgentVaultSyncRuntime()
{
    invalidate_for_vault_clear();
    watcher_.shutdown();
    refresh_threads_.clear();
}

// Nearly all of these are borrowed pointers. The worker-context generation is a shared pointer
// copy instead, so a worker holding it can still compare after this object is gone.
AgentVaultSyncRuntime::Resources AgentVaultSyncRuntime::resources()
{
    Resources r;
    r.poll_timer = poll_timer_.get();
    r.bootstrap_timer = bootstrap_timer_.get();
    r.debounce_timer = debounce_timer_.get();
    r.immediate_trash_timer = trash_.timer();
    r.immediate_trash_runtime = trash_.runtime_slot();
    r.reserved_root_ids = &trash_.reserved_root_ids();
    r.reserved_workspace_ids = &trash_.reserved_workspace_ids();
    r.watcher_owner = &watcher_;
    r.watched_paths = &watcher_.watched_paths();
    r.run_sequence = &run_sequence_;
    r.trash_refresh_generation = &trash_refresh_generation_;
    r.trash_operation_generation = &trash_operation_generation_;
    r.trash_operation_busy = &trash_operation_busy_;
    r.settings_generation = &settings_generation_;
    r.settings_busy = &settings_busy_;
    r.settings_refresh_pending = &settings_refresh_pending_;
    r.worker_context_generation = worker_context_generation_;
    r.control_generation = &control_generation_;
    r.control_busy = &control_busy_;
    r.refresh_threads = &refresh_threads_;
    r.context_generation = &context_generation_;
    return r;
}

void AgentVaultSyncRuntime::set_background_work_allowed(std::function<bool()> predicate)
{
    trash_.set_background_work_allowed(std::move(predicate));
}

void AgentVaultSyncRuntime::initialize_watcher(QObject *context,
                                               vault_sync::AgentVaultSyncWatcherService::Host host)
{
    watcher_.initialize(context, std::move(host));
}

// Qt lets an object be pushed to another thread only from the thread it lives in, so call this
// from the timers' current thread.
void AgentVaultSyncRuntime::move_runtime_objects_to_thread(QThread *thread)
{
    poll_timer_->moveToThread(thread);
    bootstrap_timer_->moveToThread(thread);
    debounce_timer_->moveToThread(thread);
    trash_.move_runtime_objects_to_thread(thread);
}

// Bumping a counter and clearing its busy flag belong together: the cleared flag lets a new
// operation start, and the new number lets the old one's late result be told from it.
void AgentVaultSyncRuntime::invalidate_for_vault_clear()
{
    ++run_sequence_;
    ++trash_refresh_generation_;
    ++trash_operation_generation_;
    trash_operation_busy_ = false;
    ++settings_generation_;
    settings_busy_ = false;
    settings_refresh_pending_ = false;
    // Atomic because passes on other threads read it while this thread writes.
    worker_context_generation_->fetch_add(1);
    ++control_generation_;
    control_busy_ = false;
    ++context_generation_;
    for (QThread *thread : std::as_const(refresh_threads_))
        thread->requestInterruption();
    poll_timer_->stop();
    bootstrap_timer_->stop();
    debounce_timer_->stop();
    trash_.invalidate();
    watcher_.invalidate();
}

// Leaves counters, flags and timers alone, unlike the full invalidation, so other work stays
// valid.
void AgentVaultSyncRuntime::stop_refresh_threads()
{
    for (QThread *thread : std::as_const(refresh_threads_))
        thread->requestInterruption();
}

// The destructor repeats both steps. The watcher accepts that because its invalidation checks
// whether an owner still exists.
void AgentVaultSyncRuntime::shutdown_runtime()
{
    invalidate_for_vault_clear();
    watcher_.shutdown();
}

} // namespace vorlen::desktop::agent_detail
