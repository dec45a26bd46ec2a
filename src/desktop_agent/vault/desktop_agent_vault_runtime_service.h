#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include <QHash>
#include <QSet>
#include <QString>

class QObject;
class QThread;
class QTimer;

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vorlen::desktop {
class DesktopVaultCheckpointLifetime;
}

namespace vorlen::desktop::vault {
class VaultTransferWorker;
}

namespace vorlen::desktop::agent_detail {

class AgentVaultRuntimeServiceTesting;
class AgentVaultTransferLanePool;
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
        // Brief uploads that may wait behind each lane's running one.
        int brief_behind = 1;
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

    struct PublicVaultIntakeReferences
    {
        AgentVaultState *state = nullptr;
        QTimer *public_intake_poll_timer = nullptr;
        std::uint64_t *worker_generation = nullptr;
        std::uint64_t *public_intake_load_generation = nullptr;
        std::uint64_t *public_intake_upload_generation = nullptr;
        std::uint64_t *public_intake_verification_generation = nullptr;
        bool *public_intake_poll_in_flight = nullptr;
    };

    struct PresentationRefreshReferences
    {
        AgentVaultState *state = nullptr;
        QTimer *presentation_refresh_timer = nullptr;
        // Lives on the refresh thread: background refresh work is posted to it.
        QObject *refresh_context = nullptr;
        bool *presentation_refresh_requested = nullptr;
        bool *presentation_refresh_running = nullptr;
        std::uint64_t *presentation_refresh_generation = nullptr;
        // What the refresh thread reads of the generation above.
        std::shared_ptr<std::atomic<std::uint64_t>> presentation_refresh_generation_mirror;
        QString *presentation_refresh_workspace_id = nullptr;
        std::uint64_t *browser_revision = nullptr;
        std::uint64_t *vault_state_epoch = nullptr;
        std::uint64_t *workspace_metadata_revision = nullptr;
        bool *workspace_metadata_refresh_pending = nullptr;
        std::int64_t *workspace_metadata_retry_at = nullptr;
        std::int64_t *presentation_refresh_started_at = nullptr;
    };

    // The admission service's record and the verification export's, the same references each.
    struct TransferAdmissionReferences
    {
        ActionReferences admission;
        ActionReferences verification_export;
    };

    struct TransferCoordinatorReferences
    {
        AgentVaultState *state = nullptr;
        QHash<QString, AgentVaultKey> *transfer_key_cache = nullptr;
        QTimer *transfer_queue_timer = nullptr;
        AgentVaultTransferLanePool *lane_pool = nullptr;
        std::uint64_t *worker_generation = nullptr;
        bool *workspace_metadata_refresh_pending = nullptr;
    };

    struct TransferQueueIpcReferences
    {
        AgentVaultState *state = nullptr;
        std::uint64_t *worker_generation = nullptr;
    };

    // What the agent lifecycle starts and stops beside the runtime thread.
    struct RuntimeThreadResources
    {
        AgentVaultTransferLanePool &lane_pool;
        QThread &refresh_thread;
        QObject &refresh_context;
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
    [[nodiscard]] TransferAdmissionReferences transfer_admission_runtime_references();
    [[nodiscard]] PublicVaultIntakeReferences public_vault_intake_runtime_references();
    [[nodiscard]] PresentationRefreshReferences presentation_refresh_runtime_references();
    [[nodiscard]] TransferCoordinatorReferences transfer_coordinator_runtime_references();
    [[nodiscard]] TransferQueueIpcReferences transfer_queue_ipc_runtime_references();
    [[nodiscard]] RuntimeThreadResources runtime_thread_resources();

    // Shared with every checkpoint persister of vault uploads.
    [[nodiscard]] std::shared_ptr<DesktopVaultCheckpointLifetime> checkpoint_lifetime() const;
    // Cancels every running transfer worker, which stays registered, and refuses every
    // checkpoint commit begun before.
    void invalidate_checkpoint_lifetime();
    // Every result in flight becomes stale, running workers are cancelled, the runtime timers
    // stop, and the state returns to its defaults. Neither waits for nor ends any thread.
    void clear_state();
    void cancel_verification_export();
    void stop_runtime_timers();
    // The three runtime timers; called on the thread they live on.
    void move_runtime_objects_to_thread(QThread *thread);

private:
    friend class AgentVaultRuntimeServiceTesting;
    void cancel_transfer_workers();

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
