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

// ---- desktop_agent_vault_sync_engine_queue.cpp (h101-queue) --------------------------------

bool AgentVaultSyncEngineService::Impl::queue_worker_result(const vault_sync::VaultSyncWorkerResult &, int *,
                                                            int *, int *, int *, QString *error)
{
    if (error)
        *error = QStringLiteral("Could not queue Vault Sync transfers.");
    return false;
}

// ---- desktop_agent_vault_sync_engine_conditions.cpp (h101-queue) ---------------------------

DesktopVaultSyncCondition AgentVaultSyncEngineService::Impl::normalize_condition(DesktopVaultSyncCondition condition)
{
    return condition;
}
bool AgentVaultSyncEngineService::Impl::save_conditions_and_resolve_stale(
    const DesktopVaultSyncRoot &, const std::vector<DesktopVaultSyncCondition> &)
{
    return false;
}
bool AgentVaultSyncEngineService::Impl::upsert_condition(DesktopVaultSyncCondition)
{
    return false;
}
void AgentVaultSyncEngineService::Impl::resolve_selected_conditions_for_root(const QString &) {}
bool AgentVaultSyncEngineService::Impl::resolve_conditions_for_queue_record(const DesktopTransferQueueRecord &,
                                                                            bool)
{
    return false;
}

// ---- desktop_agent_vault_sync_engine_hooks.cpp (h101-queue) --------------------------------

bool AgentVaultSyncEngineService::Impl::upsert_failed_queue_condition(const DesktopTransferQueueRecord &,
                                                                      const DesktopVaultResumeRecord *)
{
    return false;
}
bool AgentVaultSyncEngineService::Impl::resolve_queue_conditions(const DesktopTransferQueueRecord &)
{
    return false;
}
void AgentVaultSyncEngineService::Impl::update_completed_transfer(const vault::VaultTransferSnapshot &,
                                                                  const DesktopVaultResumeRecord &)
{
}
int AgentVaultSyncEngineService::Impl::reset_after_invalid_parent(const QString &, const QString &, bool)
{
    return 0;
}
bool AgentVaultSyncEngineService::Impl::root_allows_resume(const QString &) const
{
    return false;
}
void AgentVaultSyncEngineService::Impl::handle_vault_authorization_failure(const QString &, int, const QString &,
                                                                           const QString &, bool)
{
}
int AgentVaultSyncEngineService::Impl::prune_invalid_parent_failures(const QString &, bool)
{
    return 0;
}

// ---- desktop_agent_vault_sync_engine_context.cpp (h101-queue) ------------------------------

void AgentVaultSyncEngineService::Impl::start_entitlements_load(const vault::VaultWorkspace &) {}
std::optional<native::WorkspaceEntitlements>
AgentVaultSyncEngineService::Impl::entitlements_for_workspace(const vault::VaultWorkspace &, QString *error)
{
    if (error)
        *error = QStringLiteral("Vault Sync is not available for this plan.");
    return std::nullopt;
}
bool AgentVaultSyncEngineService::Impl::refresh_context_for_workspace(const vault::VaultWorkspace &, bool)
{
    return false;
}

} // namespace vorlen::desktop::agent_detail
