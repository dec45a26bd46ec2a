#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vorlen::desktop::agent_detail {

// One save of the selected workspace, as the selection builds it on the runtime thread.
struct AgentVaultWorkspaceSelectionPersistenceRequest
{
    QString state_store_path;
    bool enabled = false; // the agent's state database opened at start
    QString key;
    QString value;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::shared_ptr<std::mutex> mutex;
    std::uint64_t expected_generation = 0;
};

struct AgentVaultWorkspaceSelectionPersistenceResult
{
    bool ok = true;
    bool stale = false; // a newer selection took over; nothing was written
    QString error;
};

// Worker-side vault work that touches no agent state.
class AgentVaultWorkerService
{
public:
    // Blocking; runs on a pool thread with a state-store connection of its own.
    [[nodiscard]] static AgentVaultWorkspaceSelectionPersistenceResult persist_workspace_selection(
        const AgentVaultWorkspaceSelectionPersistenceRequest &request);
};

} // namespace vorlen::desktop::agent_detail
