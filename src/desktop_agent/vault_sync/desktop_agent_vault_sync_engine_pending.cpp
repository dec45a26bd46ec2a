// Placeholders that keep the agent linking while the rest of the engine is written; each
// group goes when the file that defines it arrives.
#include "desktop_agent/vault_sync/desktop_agent_vault_sync_engine_service_p.h"

namespace vorlen::desktop::agent_detail {

// ---- desktop_agent_vault_sync_engine_reconcile.cpp (spine, once the scheduler exists) ------

std::shared_ptr<AgentVaultSyncReconcileService> AgentVaultSyncEngineService::Impl::make_reconcile_service()
{
    return {};
}
void AgentVaultSyncEngineService::Impl::reconcile_initialize() {}
int AgentVaultSyncEngineService::Impl::seed_startup_roots()
{
    return 0;
}
bool AgentVaultSyncEngineService::Impl::run_root(DesktopVaultSyncRoot, bool)
{
    return false;
}
bool AgentVaultSyncEngineService::Impl::run_next_root(bool)
{
    return false;
}
void AgentVaultSyncEngineService::Impl::schedule_poll(int) {}
void AgentVaultSyncEngineService::Impl::schedule_replan(const QString &) {}
void AgentVaultSyncEngineService::Impl::schedule_debounced_run() {}
bool AgentVaultSyncEngineService::Impl::root_has_active_work(const QString &) const
{
    return false;
}
void AgentVaultSyncEngineService::Impl::refresh_conditions_for_root(const QString &, bool) {}
void AgentVaultSyncEngineService::Impl::reconcile_stop_for_lock() {}
void AgentVaultSyncEngineService::Impl::reset_for_created_workspace(const QString &, bool) {}
void AgentVaultSyncEngineService::Impl::prepare_for_workspace_activation(const vault::VaultWorkspace &) {}
void AgentVaultSyncEngineService::Impl::complete_workspace_activation(const vault::VaultWorkspace &, bool) {}
void AgentVaultSyncEngineService::Impl::reconcile_stop_for_shutdown() {}

// ---- merge bridge (h101-e2e): the scheduler asks for a load by this name ------------------

void AgentVaultSyncEngineService::Impl::start_entitlements_load(const vault::VaultWorkspace &workspace)
{
    if (!entitlement_loads_running.contains(workspace.workspace_id))
        refresh_context_for_workspace(workspace, workspace.workspace_id == vault_state().selected_workspace_id);
}

} // namespace vorlen::desktop::agent_detail
