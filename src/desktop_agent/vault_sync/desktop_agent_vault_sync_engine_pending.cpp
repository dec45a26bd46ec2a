// Placeholders that keep the agent linking while the rest of the engine is written; each
// group goes when the file that defines it arrives.
#include "desktop_agent/vault_sync/desktop_agent_vault_sync_engine_service_p.h"

namespace vorlen::desktop::agent_detail {

// ---- desktop_agent_vault_sync_engine_context.cpp (h101-queue): the scheduler's load call ----

void AgentVaultSyncEngineService::Impl::start_entitlements_load(const vault::VaultWorkspace &workspace)
{
    if (!entitlement_loads_running.contains(workspace.workspace_id))
        refresh_context_for_workspace(workspace, false);
}

} // namespace vorlen::desktop::agent_detail
