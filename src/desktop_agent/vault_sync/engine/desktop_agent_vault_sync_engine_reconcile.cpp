// The engine's pass scheduler: built over the runtime's timers and counters with the engine as
// its host, and the engine's operations that are the scheduler's.
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service.h"

namespace vorlen::desktop::agent_detail {

// Collects what the pass scheduler needs from two sources: the runtime's timers and counters, and
// the engine's own dependencies. The Impl constructor calls it once the runtime exists, because
// the first statement already reads the runtime's resources.
std::shared_ptr<AgentVaultSyncReconcileService> AgentVaultSyncEngineService::Impl::make_reconcile_service()
{
    const AgentVaultSyncRuntime::Resources r = runtime->resources();
    const Dependencies &e = dependencies;
    // The vault state is dereferenced without a test, so it must be set before the engine is
    // built. The session state may be null and is tested below.
    AgentVaultSyncReconcileService::Dependencies deps(*e.vault_state);
    deps.workspaces_generation = e.workspaces_generation;
    // The address of the flag is handed over, not its value at this moment, so the scheduler can
    // see the store open or close later. Without a session state the pointer is null.
    deps.state_store_available = e.session_state ? &e.session_state->state_store_open : nullptr;
    deps.state_store = e.state_store;
    deps.context_object = e.runtime_context;
    deps.transfer_coordinator = e.transfer_coordinator;
    deps.transfer_resources = e.transfer_resources;
    deps.secure_store = e.secure_store;
    deps.hash_concurrency = e.hash_concurrency;
    deps.parallel_hash_min_bytes = e.parallel_hash_min_bytes;
    deps.hash_memory_budget_bytes = e.hash_memory_budget_bytes;
    deps.poll_interval_ms = e.runtime_configuration.timer_interval_ms;
    deps.background_work_allowed = e.background_work_allowed;
    deps.ensure_session_cookie = e.ensure_session_cookie;
    deps.workspace_context = e.workspace_context;
    deps.workspace_activation = e.workspace_activation;
    deps.vault_config_for_workspace = e.vault_config_for_workspace;
    deps.team_workspace_for_id = e.team_workspace_for_id;
    deps.teams_config_for_workspace = e.teams_config_for_workspace;
    deps.schedule_transfers = e.schedule_transfers;
    deps.vault_changed = e.vault_changed;
    deps.make_queue_record = e.make_queue_record;
    // The wrapper is made only around a callback that is set. A lambda holding an empty
    // std::function would itself count as set, and calling it would throw std::bad_function_call.
    if (e.enqueue_secure_removes) {
        deps.enqueue_secure_removes = [removes = e.enqueue_secure_removes](QList<QString> references,
                                                                          const QString &reason) {
            removes(references, reason);
        };
    }
    deps.schedule_snapshot_broadcast = e.schedule_snapshot_broadcast;
    deps.broadcast_snapshot = e.broadcast_snapshot;
    deps.safe_error_text = e.safe_error_text;
    // From here on the scheduler is given the runtime's own timers and counters, not copies. The
    // context counter is the one begin_context_transition raises, so both sides see the same
    // number. This is also why the destructor releases the scheduler before the runtime.
    deps.sync_timer = r.poll_timer;
    deps.debounce_timer = r.debounce_timer;
    deps.run_sequence = r.run_sequence;
    deps.context_generation = r.context_generation;
    deps.runtime_generation = r.worker_context_generation;
    // A plain pointer back to this Impl, which is still under construction here: weak_self is not
    // set yet, so nothing may be posted through it while the scheduler is being built.
    deps.host = this;
    return std::make_shared<AgentVaultSyncReconcileService>(std::move(deps));
}

void AgentVaultSyncEngineService::Impl::reconcile_initialize()
{
    reconcile->initialize();
}

int AgentVaultSyncEngineService::Impl::seed_startup_roots()
{
    return reconcile->seed_startup_roots();
}

bool AgentVaultSyncEngineService::Impl::run_root(DesktopVaultSyncRoot root, bool user_requested)
{
    return reconcile->run_root(std::move(root), user_requested);
}

// The service passes its interactive argument as force, so a pass the user asked for arrives here
// with true.
bool AgentVaultSyncEngineService::Impl::run_next_root(bool force)
{
    return reconcile->run_next_root(force);
}

// The delay is passed on as given; the floor of one second belongs to schedule_bootstrap alone.
void AgentVaultSyncEngineService::Impl::schedule_poll(int delay_ms)
{
    reconcile->schedule_poll(delay_ms);
}

void AgentVaultSyncEngineService::Impl::schedule_replan(const QString &sync_root_id)
{
    reconcile->schedule_replan(sync_root_id);
}

void AgentVaultSyncEngineService::Impl::schedule_debounced_run()
{
    reconcile->schedule_debounced_run();
}

bool AgentVaultSyncEngineService::Impl::root_has_active_work(const QString &sync_root_id) const
{
    return reconcile->root_has_active_work(sync_root_id);
}

void AgentVaultSyncEngineService::Impl::refresh_conditions_for_root(const QString &sync_root_id, bool notify)
{
    reconcile->refresh_conditions_for_root(sync_root_id, notify);
}

void AgentVaultSyncEngineService::Impl::reconcile_stop_for_lock()
{
    reconcile->stop_for_lock();
}

// Resets the scheduler first and only then refreshes the context, so the reset cannot wipe what
// the refresh brings in.
void AgentVaultSyncEngineService::Impl::reset_for_created_workspace(const QString &workspace_id, bool read_only)
{
    reconcile->reset_for_created_workspace(workspace_id, read_only);
    // A vault just created opens without the unlock that would have loaded its plan.
    const vault::VaultWorkspace *selected =
        dependencies.workspace_context ? dependencies.workspace_context->selected_workspace() : nullptr;
    // The refresh is for the selected workspace only. With nothing selected, or another workspace
    // selected, the reset is all that happens.
    if (selected && selected->workspace_id == workspace_id) {
        // Copied because the pointer leads into storage the context service owns, and the refresh
        // should not depend on that entry staying in place while it runs.
        const vault::VaultWorkspace workspace = *selected;
        (void)refresh_context_for_workspace(workspace, true);
    }
}

void AgentVaultSyncEngineService::Impl::prepare_for_workspace_activation(const vault::VaultWorkspace &workspace)
{
    reconcile->prepare_for_workspace_activation(workspace);
}

void AgentVaultSyncEngineService::Impl::complete_workspace_activation(const vault::VaultWorkspace &workspace,
                                                                      bool reopened)
{
    reconcile->complete_workspace_activation(workspace, reopened);
}

// Reached through the engine's stop_refresh_threads, after the Sync Trash refresh threads have
// been joined.
void AgentVaultSyncEngineService::Impl::reconcile_stop_for_shutdown()
{
    reconcile->stop_for_shutdown();
}

// One step of the engine's larger clearing: the waiting setting write and the pending enable are
// dealt with before it, and the runtime is invalidated after it.
void AgentVaultSyncEngineService::Impl::reconcile_clear_for_vault_state_reset()
{
    reconcile->clear_for_vault_state_reset();
}

void AgentVaultSyncEngineService::Impl::note_local_change(const QString &sync_root_id)
{
    reconcile->note_local_change(sync_root_id);
}

void AgentVaultSyncEngineService::Impl::note_root_degraded(const QString &sync_root_id)
{
    reconcile->note_root_degraded(sync_root_id);
}

void AgentVaultSyncEngineService::Impl::entitlements_load_finished(const QString &workspace_id, bool stored)
{
    reconcile->entitlements_load_finished(workspace_id, stored);
}

} // namespace vorlen::desktop::agent_detail
