#pragma once

// A seam for the runtime's tests: each cancel the runtime hands a registered transfer worker.

#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"

#include <functional>
#include <utility>

namespace vorlen::desktop::agent_detail {

class AgentVaultRuntimeServiceTesting
{
public:
    static void observe_worker_cancels(AgentVaultRuntimeService &runtime,
                                       std::function<void(vault::VaultTransferWorker *)> observer);
};

} // namespace vorlen::desktop::agent_detail
