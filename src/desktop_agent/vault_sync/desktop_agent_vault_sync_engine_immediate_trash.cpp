// "Delete now" in the engine: until its jobs are built no job ever binds a root.
#include "desktop_agent/vault_sync/desktop_agent_vault_sync_engine_service_p.h"

namespace vorlen::desktop::agent_detail {

bool AgentVaultSyncEngineService::Impl::immediate_trash_affects_root(const QString &sync_root_id) const
{
    (void)sync_root_id;
    return false;
}

bool AgentVaultSyncEngineService::Impl::immediate_trash_affects_workspace(const QString &workspace_id) const
{
    (void)workspace_id;
    return false;
}

void AgentVaultSyncEngineService::Impl::restore_immediate_trash_jobs() {}

void AgentVaultSyncEngineService::Impl::process_immediate_trash() {}

} // namespace vorlen::desktop::agent_detail
