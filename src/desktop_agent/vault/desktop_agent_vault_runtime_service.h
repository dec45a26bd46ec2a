#pragma once

#include "desktop_agent/runtime/desktop_agent_runtime_state.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vorlen::desktop::agent_detail {

struct AgentVaultWorkspaceRefreshOperation;

using AgentVaultKey = std::array<std::uint8_t, 32>;

// The single owner of the agent's vault state and of the counters by which every vault
// service recognises a background result that something newer has overtaken. It holds no
// vault logic; the services reach its members through the reference records below, which
// stay valid for the runtime's whole life. Runtime thread only, except the shared atomics
// and mutexes, which worker jobs also touch.
class AgentVaultRuntimeService
{
public:
    struct Configuration
    {
        int lane_count = 1;
        int public_intake_poll_ms = 1000;
        int transfer_queue_ms = 250;
        int presentation_refresh_ms = 1250;
    };

    struct WorkspaceReferences
    {
        AgentVaultState *state = nullptr;
        std::uint64_t *worker_generation = nullptr;
        std::uint64_t *activity_refresh_generation = nullptr;
        std::uint64_t *browser_revision = nullptr;
        std::uint64_t *action_generation = nullptr;
        std::uint64_t *workspaces_generation = nullptr;
        std::uint64_t *workspace_selection_generation = nullptr;
        std::shared_ptr<std::atomic<std::uint64_t>> selection_persistence_generation;
        std::shared_ptr<std::mutex> selection_persistence_mutex;
        bool *workspace_selection_saving = nullptr;
        bool *workspaces_refresh_running = nullptr;
        bool *workspaces_refresh_queued = nullptr;
        std::shared_ptr<AgentVaultWorkspaceRefreshOperation> *workspaces_refresh_operation = nullptr;
        std::uint64_t *settings_refresh_generation = nullptr;
        std::uint64_t *vault_intakes_refresh_generation = nullptr;
        std::uint64_t *side_refresh_sequence = nullptr;
        QSet<std::uint64_t> *side_refresh_pending = nullptr;
        std::uint64_t *workspace_metadata_revision = nullptr;
        bool *workspace_metadata_refresh_pending = nullptr;
        std::int64_t *workspace_metadata_retry_at = nullptr;
    };

    struct ActivationReferences
    {
        AgentVaultState *state = nullptr;
        QHash<QString, AgentVaultKey> *transfer_key_cache = nullptr;
        std::uint64_t *worker_generation = nullptr;
        std::uint64_t *activity_refresh_generation = nullptr;
        std::uint64_t *settings_refresh_generation = nullptr;
        std::uint64_t *vault_intakes_refresh_generation = nullptr;
        std::uint64_t *side_refresh_sequence = nullptr;
        QSet<std::uint64_t> *side_refresh_pending = nullptr;
        std::uint64_t *browser_revision = nullptr;
        std::uint64_t *action_generation = nullptr;
        std::shared_ptr<std::atomic<std::uint64_t>> remembered_unlock_generation;
        std::shared_ptr<std::mutex> remembered_unlock_mutex;
        std::uint64_t *workspaces_generation = nullptr;
        std::uint64_t *workspace_selection_generation = nullptr;
        std::uint64_t *workspace_activation_generation = nullptr;
    };

    struct LifecycleReferences
    {
        AgentVaultState *state = nullptr;
        std::uint64_t *worker_generation = nullptr;
        std::uint64_t *action_generation = nullptr;
        std::uint64_t *workspaces_generation = nullptr;
        std::shared_ptr<std::atomic<std::uint64_t>> remembered_unlock_generation;
        std::shared_ptr<std::mutex> remembered_unlock_mutex;
    };

    struct AdminReferences
    {
        AgentVaultState *state = nullptr;
        std::uint64_t *worker_generation = nullptr;
        std::uint64_t *action_generation = nullptr;
        std::uint64_t *workspace_metadata_revision = nullptr;
    };

    // Vault creation: it selects the new vault, so it moves the list's counters too.
    struct ProvisioningReferences
    {
        AgentVaultState *state = nullptr;
        std::uint64_t *worker_generation = nullptr;
        std::uint64_t *action_generation = nullptr;
        std::uint64_t *workspaces_generation = nullptr;
        std::uint64_t *workspace_metadata_revision = nullptr;
    };

    // The browser mutations, the transfer admission and the verification export.
    struct ActionReferences
    {
        AgentVaultState *state = nullptr;
        std::uint64_t *worker_generation = nullptr;
        std::uint64_t *action_generation = nullptr;
    };

    explicit AgentVaultRuntimeService(Configuration configuration);
    ~AgentVaultRuntimeService();
    AgentVaultRuntimeService(const AgentVaultRuntimeService &) = delete;
    AgentVaultRuntimeService &operator=(const AgentVaultRuntimeService &) = delete;

    [[nodiscard]] AgentVaultState &state();
    [[nodiscard]] const Configuration &configuration() const;
    [[nodiscard]] std::uint64_t &worker_generation();
    [[nodiscard]] std::uint64_t &workspaces_generation();
    [[nodiscard]] std::uint64_t &workspace_selection_generation();

    [[nodiscard]] WorkspaceReferences workspace_runtime_references();
    [[nodiscard]] ActivationReferences workspace_activation_runtime_references();
    [[nodiscard]] LifecycleReferences lifecycle_runtime_references();
    [[nodiscard]] AdminReferences admin_runtime_references();
    [[nodiscard]] ProvisioningReferences provisioning_runtime_references();
    [[nodiscard]] ActionReferences browser_mutation_runtime_references();
    [[nodiscard]] ActionReferences transfer_admission_runtime_references();

    // Every result in flight becomes stale, a pending remembered-password write stops, and the
    // state returns to its defaults.
    void clear_state();
    void cancel_verification_export();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
