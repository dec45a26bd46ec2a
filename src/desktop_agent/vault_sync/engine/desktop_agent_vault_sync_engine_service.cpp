/*
 * Runs the life cycle of the sync engine and forwards the public service's calls to its Impl,
 * which holds the state, the runtime and the pass scheduler. Construction builds the runtime, then
 * the scheduler on top of it; initialize connects the timers and registers the service with the
 * transfer coordinator, and destruction undoes this in the opposite direction. Timer slots and
 * posted work hold only a weak reference to Impl, so a late one finds nothing to act on once the
 * engine is gone. Context changes are tracked by a shared counter whose value serves as a token.
 * Clearing and shutdown first answer callers that still wait, then stop or reset what lies
 * beneath.
 */
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"

#include "core/desktop_diagnostics.h"

#include <QDateTime>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <utility>

namespace vorlen::desktop::agent_detail {

namespace {

// Floor in milliseconds for the bootstrap timer; shorter delays are raised to it.
constexpr int kEngineMinimumBootstrapMs = 1000;

} // namespace

// ---- Impl: construction and destruction -----------------------------------------------

AgentVaultSyncEngineService::Impl::Impl(Dependencies deps)
    : dependencies(std::move(deps))
    , coordinator(dependencies.transfer_coordinator)
    , runtime(std::make_unique<AgentVaultSyncRuntime>(dependencies.runtime_configuration,
                                                      dependencies.watcher_scheduler,
                                                      dependencies.watcher_system))
{
    // The initialisers above read from dependencies, not from the moved-from parameter. Members
    // are initialised in the order they are declared, so dependencies has to stay declared ahead
    // of coordinator and runtime.
    runtime->set_background_work_allowed(dependencies.background_work_allowed);
    // Has to follow the runtime's creation, since the scheduler is given pointers to the runtime's
    // timers and counters.
    reconcile = make_reconcile_service();
}

AgentVaultSyncEngineService::Impl::~Impl()
{
    // The receiver of both connections is the runtime context, which outlives the engine, so its
    // destruction cannot be relied on to end them.
    QObject::disconnect(bootstrap_timer_connection);
    QObject::disconnect(immediate_trash_timer_connection);
    // A write still waiting is dropped without its completion: nobody is left to answer.
    pending_setting_write.reset();
    watcher_apply_state.reset();
    background_bootstrap_handler = {};
    // A refresh thread reads what its engine's owner gave it; none outlives the engine.
    if (runtime)
        join_refresh_threads();
    // The scheduler goes before the runtime because it holds raw pointers to the runtime's timers
    // and counters, and to this Impl as its host.
    reconcile.reset();
    runtime.reset();
}

// ---- Impl: shared helpers -------------------------------------------------------------

qint64 AgentVaultSyncEngineService::Impl::now_ms() const
{
    return dependencies.clock_ms ? dependencies.clock_ms() : QDateTime::currentMSecsSinceEpoch();
}

bool AgentVaultSyncEngineService::Impl::state_store_open() const
{
    // The flag alone is not enough: the store pointer must be set too, so a caller that gets true
    // may use state_store.
    return dependencies.session_state && dependencies.session_state->state_store_open
           && dependencies.state_store;
}

QString AgentVaultSyncEngineService::Impl::state_database_path() const
{
    return dependencies.session_state ? dependencies.session_state->state_store_path : QString();
}

QString AgentVaultSyncEngineService::Impl::safe_error(const QString &error,
                                                      const QString &fallback) const
{
    // An injected formatter decides alone, including when to use the fallback. Without one the
    // text is trimmed: " disk full " becomes "disk full", and a text of spaces only gives the
    // fallback.
    if (dependencies.safe_error_text)
        return dependencies.safe_error_text(error, fallback);
    const QString trimmed = error.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

void AgentVaultSyncEngineService::Impl::broadcast_now()
{
    if (dependencies.broadcast_snapshot)
        (void)dependencies.broadcast_snapshot();
}

void AgentVaultSyncEngineService::Impl::schedule_broadcast()
{
    if (dependencies.schedule_snapshot_broadcast)
        dependencies.schedule_snapshot_broadcast();
}

// Uses weak_self, which the service sets right after construction. Work posted before that would
// find no Impl and be dropped.
void AgentVaultSyncEngineService::Impl::post_to_runtime(std::function<void(Impl &)> apply) const
{
    post_to_runtime(weak_self, QPointer<QObject>(dependencies.runtime_context), std::move(apply));
}

// Queues work for the thread the context lives on. It needs only a weak reference and a guarded
// context pointer, so a caller need not keep Impl alive. The work is dropped silently when the
// context or Impl is gone, so it must not be the only place where something essential is released.
void AgentVaultSyncEngineService::Impl::post_to_runtime(const std::weak_ptr<Impl> &weak,
                                                        const QPointer<QObject> &context,
                                                        std::function<void(Impl &)> apply)
{
    if (!context || !apply)
        return;
    // The queued connection defers the work to the event loop even when the caller is already on
    // that thread, so apply never runs inside this call.
    QMetaObject::invokeMethod(
        context.data(),
        [weak, context, apply = std::move(apply)] {
            if (!context)
                return;
            // The locked pointer keeps Impl alive until apply returns, even if the service is
            // destroyed meanwhile.
            if (const std::shared_ptr<Impl> self = weak.lock())
                apply(*self);
        },
        Qt::QueuedConnection);
}

// False means there is no pool or the pool did not take the job. The job will then not run, so the
// caller has to undo any busy flag or answer any completion itself.
bool AgentVaultSyncEngineService::Impl::enqueue_worker_job(std::function<void()> job)
{
    return dependencies.ipc_worker_pool && dependencies.ipc_worker_pool->enqueue(std::move(job));
}

// Gives the reason a new operation must wait, or an empty string when none of the three flags is
// set. The first match wins: with a control update and a settings update both marked busy, the
// control text is returned. The setter argument changes only the wording for settings.
QString AgentVaultSyncEngineService::Impl::busy_refusal_text(bool setter) const
{
    const AgentVaultSyncRuntime::Resources r = resources();
    if (*r.control_busy)
        return QStringLiteral("A Vault Sync control update is already in progress.");
    if (*r.trash_operation_busy)
        return QStringLiteral("Wait for the active Sync Trash operation to finish.");
    if (*r.settings_busy)
        return setter ? QStringLiteral("A Vault Sync settings update is already in progress.")
                      : QStringLiteral("Wait for the active Vault Sync settings update to finish.");
    return {};
}

void AgentVaultSyncEngineService::Impl::refuse(const QString &text, const Completion &completion)
{
    // The text is stored before the completion runs, so a completion that reads the sync state
    // finds the reason. No broadcast is made here.
    sync_state().error = text;
    if (completion)
        completion(false);
}

// ---- Impl: lifecycle ------------------------------------------------------------------

void AgentVaultSyncEngineService::Impl::initialize()
{
    // A second call returns here; otherwise each timeout would be connected twice and handled
    // twice.
    if (initialized)
        return;
    reconcile_initialize();
    const AgentVaultSyncRuntime::Resources r = resources();
    const std::weak_ptr<Impl> weak = weak_self;
    QObject *context = dependencies.runtime_context;
    if (context) {
        // Naming the context as receiver makes the slot run on the context's thread, also after
        // the timers move to another one. The weak capture avoids a cycle that would keep Impl
        // alive through its own timer.
        bootstrap_timer_connection = QObject::connect(r.bootstrap_timer, &QTimer::timeout, context, [weak] {
            if (const std::shared_ptr<Impl> self = weak.lock())
                self->on_bootstrap_timer();
        });
        immediate_trash_timer_connection =
            QObject::connect(r.immediate_trash_timer, &QTimer::timeout, context, [weak] {
                if (const std::shared_ptr<Impl> self = weak.lock())
                    self->process_immediate_trash();
            });
    }
    // Set even when there is no context and no timer was connected, so a later call does not try
    // again.
    initialized = true;
}

// Replaces a bootstrap that is already waiting instead of adding another: the timer is stopped and
// starts over with the new delay.
void AgentVaultSyncEngineService::Impl::schedule_bootstrap(int delay_ms)
{
    QTimer *timer = resources().bootstrap_timer;
    timer->stop();
    // Takes the larger of the two values: 25 and -1 both give 1000, while 5000 stays 5000.
    timer->setInterval(delay_ms <= kEngineMinimumBootstrapMs ? kEngineMinimumBootstrapMs : delay_ms);
    timer->start();
}

void AgentVaultSyncEngineService::Impl::on_bootstrap_timer()
{
    // While background work is not allowed, the attempt is put off, not lost. The 25 asked for is
    // raised to the floor, so the next check comes after 1000 ms.
    if (dependencies.background_work_allowed && !dependencies.background_work_allowed()) {
        schedule_bootstrap(25);
        return;
    }
    if (!background_bootstrap_handler)
        return;
    // The broadcast follows the handler so that the snapshot shows what the retry changed.
    background_bootstrap_handler(QStringLiteral("retry"));
    broadcast_now();
}

void AgentVaultSyncEngineService::Impl::initialize_watcher()
{
    runtime->initialize_watcher(dependencies.runtime_context, watcher_host());
}

// Asks for a new plan only if the workspace is the selected one and the current root is enabled
// and belongs to it. Any mismatch ends the call quietly.
void AgentVaultSyncEngineService::Impl::schedule_replan_for_active_workspace(
    const vault::VaultWorkspace &workspace)
{
    const QString workspace_id = workspace.workspace_id.trimmed();
    const QString vault_id = workspace.vault_id.trimmed();
    if (workspace_id.isEmpty() || vault_id.isEmpty())
        return;
    const AgentVaultSyncState &sync = sync_state();
    // Guards against a workspace that is no longer selected; the optional root is also tested
    // here, before it is dereferenced below.
    if (vault_state().selected_workspace_id.trimmed() != workspace_id || !sync.root)
        return;
    const DesktopVaultSyncRoot &root = *sync.root;
    if (!root.enabled)
        return;
    // Both ids must match: a root with the same workspace but another vault is left alone. The ids
    // are trimmed for the comparison, while the scheduler receives the root id as stored.
    if (root.sync_root_id.trimmed().isEmpty() || root.workspace_id.trimmed() != workspace_id
        || root.vault_id.trimmed() != vault_id)
        return;
    schedule_replan(root.sync_root_id);
}

// Raises the shared counter and returns the new value as the token, which makes all earlier tokens
// stale. From 4 it returns 5, and context_is_current(5) holds until the counter moves again.
std::uint64_t AgentVaultSyncEngineService::Impl::begin_context_transition()
{
    return ++*resources().context_generation;
}

bool AgentVaultSyncEngineService::Impl::context_is_current(std::uint64_t token) const
{
    return token == *resources().context_generation;
}

// Answers the caller of a waiting setting write with false and forgets the write. Does nothing
// when none waits.
void AgentVaultSyncEngineService::Impl::drop_pending_setting_write()
{
    if (!pending_setting_write)
        return;
    // Taken out first: the completion may queue the next write.
    const Completion completion = std::exchange(pending_setting_write->completion, {});
    pending_setting_write.reset();
    if (completion)
        completion(false);
}

void AgentVaultSyncEngineService::Impl::clear_for_vault_state_reset()
{
    // The waiting callers are answered before anything is cleared, so their completions still run
    // against the old state.
    drop_pending_setting_write();
    fail_pending_enable();
    reconcile_clear_for_vault_state_reset();
    upload_receipts_by_root.clear();
    // A plan load still out is stale now; the next run must not wait for it.
    entitlement_loads_running.clear();
    last_prune_ms_by_root.clear();
    // Comes last, after the scheduler and the per-root records have been cleared.
    runtime->invalidate_for_vault_clear();
}

void AgentVaultSyncEngineService::Impl::join_refresh_threads()
{
    // Called for all threads before the first wait, so they can wind down side by side instead of
    // one after another.
    runtime->stop_refresh_threads();
    QSet<QThread *> &threads = *resources().refresh_threads;
    // The loop removes entries from the set, so it walks a copy; changing the set while iterating
    // over it would invalidate the iterator.
    const QSet<QThread *> copy = threads;
    for (QThread *thread : copy) {
        // The first wait is bounded only so that a slow stop can be logged and reported. The
        // second has no limit, so this call can block for as long as a thread keeps running.
        if (!thread->wait(refresh_stop_wait_ms)) {
            VF_LOG_WARNING("desktop_agent vault_sync_trash_refresh_stop_timeout");
            if (refresh_stop_timed_out)
                refresh_stop_timed_out();
            thread->wait();
        }
        threads.remove(thread);
        // Reached only after a wait has seen the thread finish; destroying a QThread that is still
        // running ends the process.
        delete thread;
    }
}

// Does more than join the refresh threads: it then stops the scheduler for shutdown as well.
void AgentVaultSyncEngineService::Impl::stop_refresh_threads()
{
    join_refresh_threads();
    reconcile_stop_for_shutdown();
}

void AgentVaultSyncEngineService::Impl::shutdown_runtime()
{
    // A waiting setting write and a pending enable are failed first, so their callers get an
    // answer before the runtime shuts down.
    drop_pending_setting_write();
    fail_pending_enable();
    runtime->shutdown_runtime();
}

bool AgentVaultSyncEngineService::Impl::interactive_operation_busy() const
{
    const AgentVaultSyncRuntime::Resources r = resources();
    // Tests the same three flags as busy_refusal_text. A new kind of operation has to be added in
    // both places, or one would report busy while the other gives no reason.
    return *r.control_busy || *r.trash_operation_busy || *r.settings_busy;
}

void AgentVaultSyncEngineService::Impl::begin_reconcile_watcher(const DesktopVaultSyncRoot &root)
{
    install_root_watcher(root, QStringLiteral("reconcile-start-root-only"));
}

// Gives a setting write that waits in pending_setting_write its chance to start once a pass is
// over.
void AgentVaultSyncEngineService::Impl::reconcile_finished()
{
    start_pending_setting_persistence_if_ready();
}

// ---- The service ----------------------------------------------------------------------

AgentVaultSyncEngineService::AgentVaultSyncEngineService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
    // Impl cannot do this in its own constructor, because no shared_ptr owns it until make_shared
    // returns.
    d->weak_self = d;
}

AgentVaultSyncEngineService::~AgentVaultSyncEngineService()
{
    // The coordinator holds a plain pointer to this service, so it is taken back before Impl goes;
    // otherwise a later transfer event would reach a destroyed object.
    if (d && d->coordinator)
        d->coordinator->set_sync_observer(nullptr);
    // Releases the service's own reference. If posted work has Impl locked at this moment, Impl is
    // destroyed when that work ends.
    d.reset();
}

void AgentVaultSyncEngineService::initialize()
{
    // Read before the call below, which sets the flag. The service registers as observer once, and
    // only after Impl is ready to take its calls.
    const bool first = !d->initialized;
    d->initialize();
    if (first && d->coordinator)
        d->coordinator->set_sync_observer(this);
}

void AgentVaultSyncEngineService::move_runtime_objects_to_thread(QThread *thread)
{
    d->runtime->move_runtime_objects_to_thread(thread);
}

// Replaces the earlier handler. With an empty one, a bootstrap timeout neither retries nor
// broadcasts.
void AgentVaultSyncEngineService::set_background_bootstrap_handler(
    std::function<void(const QString &)> handler)
{
    d->background_bootstrap_handler = std::move(handler);
}

void AgentVaultSyncEngineService::initialize_watcher()
{
    d->initialize_watcher();
}

std::uint64_t AgentVaultSyncEngineService::begin_context_transition()
{
    return d->begin_context_transition();
}

bool AgentVaultSyncEngineService::context_is_current(std::uint64_t token) const
{
    return d->context_is_current(token);
}

void AgentVaultSyncEngineService::prepare_for_workspace_activation(const vault::VaultWorkspace &workspace)
{
    d->prepare_for_workspace_activation(workspace);
}

void AgentVaultSyncEngineService::complete_workspace_activation(const vault::VaultWorkspace &workspace,
                                                                bool reopened)
{
    // The stored settings are read before the scheduler completes the activation, so that it does
    // not go on with those of the workspace left behind.
    d->refresh_settings_from_store();
    d->complete_workspace_activation(workspace, reopened);
}

void AgentVaultSyncEngineService::stop_for_lock()
{
    // A bootstrap still waiting would otherwise fire after the lock.
    d->resources().bootstrap_timer->stop();
    d->reconcile_stop_for_lock();
}

void AgentVaultSyncEngineService::schedule_bootstrap(int delay_ms)
{
    d->schedule_bootstrap(delay_ms);
}

bool AgentVaultSyncEngineService::cancel_bootstrap()
{
    QTimer *timer = d->resources().bootstrap_timer;
    // Must be read before the stop, which clears it. The result tells the caller whether a
    // bootstrap was really waiting.
    const bool armed = timer->isActive();
    timer->stop();
    return armed;
}

int AgentVaultSyncEngineService::seed_startup_roots()
{
    return d->seed_startup_roots();
}

bool AgentVaultSyncEngineService::run_next_root(bool interactive)
{
    return d->run_next_root(interactive);
}

void AgentVaultSyncEngineService::schedule_poll(int delay_ms)
{
    d->schedule_poll(delay_ms);
}

void AgentVaultSyncEngineService::upsert_failed_queue_condition(const DesktopTransferQueueRecord &record,
                                                                const DesktopVaultResumeRecord *resume)
{
    (void)d->upsert_failed_queue_condition(record, resume);
}

void AgentVaultSyncEngineService::resolve_queue_conditions(const DesktopTransferQueueRecord &record)
{
    (void)d->resolve_queue_conditions(record);
}

void AgentVaultSyncEngineService::update_completed_transfer(const vault::VaultTransferSnapshot &snapshot,
                                                            const DesktopVaultResumeRecord &resume)
{
    d->update_completed_transfer(snapshot, resume);
}

// Opens a group of completed transfers by giving completion_roots a fresh, empty value; anything
// left from an earlier group is replaced. An engaged optional marks the group as open, and
// completion_group_ends has to follow.
void AgentVaultSyncEngineService::completion_group_begins()
{
    d->completion_roots.emplace();
}

void AgentVaultSyncEngineService::prepare_completed_transfers(
    const std::vector<std::pair<const vault::VaultTransferSnapshot *, const DesktopVaultResumeRecord *>> &completed)
{
    d->prepare_completed_transfers(completed);
}

void AgentVaultSyncEngineService::completion_group_ends()
{
    // What was prepared is valid for this group only; keeping it would let the next group work
    // with outdated entries.
    d->completion_prepared.clear();
    d->completion_roots.reset();
}

int AgentVaultSyncEngineService::reset_after_invalid_parent(const QString &sync_root_id,
                                                            const QString &transfer_id, bool upload)
{
    return d->reset_after_invalid_parent(sync_root_id, transfer_id, upload);
}

void AgentVaultSyncEngineService::schedule_replan(const QString &sync_root_id)
{
    d->schedule_replan(sync_root_id);
}

void AgentVaultSyncEngineService::upload_met_vault_change(const QString &sync_root_id,
                                                          const QString &transfer_id)
{
    d->upload_met_vault_change(sync_root_id, transfer_id);
}

bool AgentVaultSyncEngineService::root_allows_resume(const QString &sync_root_id) const
{
    return d->root_allows_resume(sync_root_id);
}

void AgentVaultSyncEngineService::handle_vault_authorization_failure(
    const QString &sync_root_id, int http_status, const QString &error_code,
    const QString &error_category, bool generation_failure_context)
{
    d->handle_vault_authorization_failure(sync_root_id, http_status, error_code, error_category,
                                          generation_failure_context);
}

void AgentVaultSyncEngineService::schedule_replan_for_active_workspace(const vault::VaultWorkspace &workspace)
{
    d->schedule_replan_for_active_workspace(workspace);
}

void AgentVaultSyncEngineService::reset_for_created_workspace(const QString &workspace_id, bool read_only)
{
    d->reset_for_created_workspace(workspace_id, read_only);
}

bool AgentVaultSyncEngineService::interactive_operation_busy() const
{
    return d->interactive_operation_busy();
}

void AgentVaultSyncEngineService::clear_for_vault_state_reset()
{
    d->clear_for_vault_state_reset();
}

void AgentVaultSyncEngineService::stop_refresh_threads()
{
    d->stop_refresh_threads();
}

void AgentVaultSyncEngineService::shutdown_runtime()
{
    d->shutdown_runtime();
}

// As with the other interactive calls, nothing is returned here: the outcome arrives through the
// completion, whose ownership passes to Impl.
void AgentVaultSyncEngineService::enable_interactive(const QString &local_path, Completion completion)
{
    d->enable_interactive(local_path, std::move(completion));
}

void AgentVaultSyncEngineService::sync_now_interactive(Completion completion)
{
    d->sync_now_interactive(std::move(completion));
}

void AgentVaultSyncEngineService::refresh_context_interactive(Completion completion)
{
    d->refresh_context_interactive(std::move(completion));
}

void AgentVaultSyncEngineService::set_pause_on_empty_scan_interactive(bool enabled, Completion completion)
{
    d->set_pause_on_empty_scan_interactive(enabled, std::move(completion));
}

void AgentVaultSyncEngineService::set_restore_local_deletes_interactive(bool enabled, Completion completion)
{
    d->set_restore_local_deletes_interactive(enabled, std::move(completion));
}

void AgentVaultSyncEngineService::set_trash_retention_days_interactive(int days, Completion completion)
{
    d->set_trash_retention_days_interactive(days, std::move(completion));
}

void AgentVaultSyncEngineService::set_trash_auto_prune_interactive(bool enabled, Completion completion)
{
    d->set_trash_auto_prune_interactive(enabled, std::move(completion));
}

void AgentVaultSyncEngineService::control_interactive(InteractiveControl control, const QString &sync_root_id,
                                                      Completion completion)
{
    d->control_interactive(control, sync_root_id, std::move(completion));
}

void AgentVaultSyncEngineService::refresh_trash_interactive(Completion completion)
{
    d->refresh_trash_interactive(std::move(completion));
}

void AgentVaultSyncEngineService::mutate_trash_interactive(InteractiveTrashMutation mutation,
                                                           Completion completion)
{
    // The mutation is moved with its batch id and path list, so neither argument may be read after
    // this call.
    d->mutate_trash_interactive(std::move(mutation), std::move(completion));
}

void AgentVaultSyncEngineService::restore_immediate_trash_jobs()
{
    d->restore_immediate_trash_jobs();
}

} // namespace vorlen::desktop::agent_detail
