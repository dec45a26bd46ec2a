#pragma once

// A seam for the coordinator's tests: its private operations, called as its own Parts do.

#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service_p.h"

namespace vorlen::desktop::agent_detail {

class AgentVaultTransferCoordinatorTesting
{
public:
    using Impl = AgentVaultTransferCoordinatorService::Impl;

    static Impl &impl(AgentVaultTransferCoordinatorService &coordinator)
    {
        return *coordinator.d;
    }
};

} // namespace vorlen::desktop::agent_detail
