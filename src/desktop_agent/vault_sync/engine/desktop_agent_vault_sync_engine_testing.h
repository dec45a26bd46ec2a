#pragma once

#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"

namespace vorlen::desktop::agent_detail {

// The engine's private object, for tests that drive its parts directly.
class AgentVaultSyncEngineTesting
{
public:
    static AgentVaultSyncEngineService::Impl &impl(AgentVaultSyncEngineService &engine) { return *engine.d; }
};

} // namespace vorlen::desktop::agent_detail
