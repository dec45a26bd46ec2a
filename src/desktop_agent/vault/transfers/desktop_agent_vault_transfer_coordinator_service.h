#pragma once

#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"

#include "desktop_client/state/desktop_vault_resume_record.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::desktop {
class DesktopVaultCheckpointLifetime;
class SecureStore;
class SqliteDesktopStateStore;
namespace vault {
struct VaultClientConfig;
struct VaultWorkspace;
} // namespace vault
} // namespace vorlen::desktop

namespace vorlen::native {
class TransferResources;
}

namespace vorlen::desktop::agent_detail {

class AgentIpcRuntimeCommandService;
class AgentVaultTransferCoordinatorTesting;
class AgentVaultWorkspaceActivationService;
class AgentVaultWorkspaceContextService;
struct AgentSessionState;

// What the Vault Sync engine learns of its transfers. Every call is skipped while no engine
// has registered.
class AgentVaultTransferCoordinatorSyncObserver
{
public:
    virtual ~AgentVaultTransferCoordinatorSyncObserver() = default;
    virtual void upsert_failed_queue_condition(const DesktopTransferQueueRecord &record,
                                               const DesktopVaultResumeRecord *resume) = 0;
    virtual void resolve_queue_conditions(const DesktopTransferQueueRecord &record) = 0;
    virtual void update_completed_transfer(const vault::VaultTransferSnapshot &snapshot,
                                           const DesktopVaultResumeRecord &resume) = 0;
    // Around the completed transfers whose rows one commit writes: what the engine reads of a
    // root for the first of them holds for the others, since nothing between them changes it.
    virtual void completion_group_begins() { }
    virtual void completion_group_ends() { }
    // Before the group takes the write lock: what the engine can make of each completed
    // transfer from its own records alone, so the lock is held only for the rows.
    virtual void prepare_completed_transfers(
        const std::vector<std::pair<const vault::VaultTransferSnapshot *, const DesktopVaultResumeRecord *>> &completed)
    {
        (void)completed;
    }
    // Above 0 when the engine took over re-planning the root.
    virtual int reset_after_invalid_parent(const QString &sync_root_id, const QString &transfer_id,
                                           bool upload) = 0;
    virtual void schedule_replan(const QString &sync_root_id) = 0;
    // A sync upload the vault answered with 409: the vault changed under it, so the engine
    // plans the root again instead of taking the refusal for good.
    virtual void upload_met_vault_change(const QString &sync_root_id, const QString &transfer_id)
    {
        (void)sync_root_id;
        (void)transfer_id;
    }
    [[nodiscard]] virtual bool root_allows_resume(const QString &sync_root_id) const = 0;
    virtual void handle_vault_authorization_failure(const QString &sync_root_id, int http_status,
                                                    const QString &error_code,
                                                    const QString &error_category,
                                                    bool generation_failure_context) = 0;
};

// A queue control the transfer-queue service has already made durable.
enum class AgentVaultTransferQueueControlOperation {
    pause = 0,
    resume = 1,
    cancel = 2,
    clear_completed = 3,
    clear_failed = 4,
};

// Owns the life of every vault upload and download after admission: the in-memory queue, the
// resume records and the published snapshots, kept in line with each other and with the state
// database. Runtime thread only; results of other threads arrive by queued invocation.
class AgentVaultTransferCoordinatorService
{
public:
    struct Tuning
    {
        int max_active_transfers = 1;
        int transient_retry_limit = 3;
        int max_block_workers = 8;
        int max_blocks_per_transfer = 4;
        std::int64_t parallel_min_file_size = 67108864;
        std::int64_t buffer_budget_bytes = 268435456;
        int request_timeout_ms = 15000;
        int transient_retry_delay_ms = 60000;
        // Completions that arrive this long after the first one waiting share its one commit of
        // their rows; each lane took its next transfer already. 0: drained at the next loop turn.
        // 25 rather than 8: a 10,000-file first sync took 5 % less time and processor time per
        // file, with fewer commits on the runtime thread; 50 gained nothing more.
        int completion_gather_ms = 25;
    };

    struct Dependencies
    {
        AgentVaultRuntimeService::TransferCoordinatorReferences runtime;
        // Its store-open flag, database path and secure-store service name.
        AgentSessionState *state_store_status = nullptr;
        SqliteDesktopStateStore *state_store = nullptr;
        SecureStore *secure_store = nullptr;
        AgentIpcRuntimeCommandService *runtime_context = nullptr;
        Tuning tuning;
        std::function<bool()> work_admission_allowed;
        AgentVaultWorkspaceContextService *workspace_context = nullptr;
        AgentVaultWorkspaceActivationService *workspace_activation = nullptr;
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace &)> vault_config_for_workspace;
        // While the answer lives, the configurations made for one round of launches read the
        // active session once.
        std::function<std::shared_ptr<void>()> hold_session_read;
        std::function<DesktopTransferQueueRecord(const DesktopVaultResumeRecord &, DesktopTransferQueueState)>
            build_queue_record;
        std::function<void(const vault::VaultTransferSnapshot &)> publish_transfer_snapshot;
        // A snapshot taken out of the list, so a window holding it lets it go too.
        std::function<void(const QString &)> publish_transfer_removal;
        std::function<void(const DesktopTransferQueueRecord &)> publish_queue_record;
        std::function<void(const QString &)> publish_queue_removal;
        std::function<void(const QStringList &, const QString &)> queue_secret_removals;
        std::function<void(const QStringList &, const QString &)> queue_file_removals;
        // The presentation refresh's schedule(immediate) after a completed transfer.
        std::function<void(bool)> schedule_presentation_refresh;
        std::function<void()> schedule_snapshot_broadcast;
        std::function<QString(const QString &, const QString &)> safe_error_text;
        std::function<bool()> update_allows_transfers;
        std::shared_ptr<DesktopVaultCheckpointLifetime> shared_checkpoint_lifetime;
        int secure_store_timeout_ms = 3500;
        // The configuration's plain-http rule, for an intake upload's own service address.
        bool allow_local_http = false;
        std::function<bool()> queue_control_in_flight;
        std::shared_ptr<native::TransferResources> transfer_resources;
        // The secure store a checkpoint commit opens on its lane; empty: the platform store.
        std::function<std::unique_ptr<SecureStore>()> make_lane_secure_store;
        // Seconds since the epoch for the rows' stamps; empty: the system clock.
        std::function<qint64()> clock_seconds;
        // Starts the wait of waiting completions; empty: a single-shot on the runtime thread.
        std::function<void(int delay_ms, std::function<void()> fire)> start_completion_gather_timer;
    };

    explicit AgentVaultTransferCoordinatorService(Dependencies dependencies);
    ~AgentVaultTransferCoordinatorService();
    AgentVaultTransferCoordinatorService(const AgentVaultTransferCoordinatorService &) = delete;
    AgentVaultTransferCoordinatorService &operator=(const AgentVaultTransferCoordinatorService &) = delete;

    // "vault:<transfer id>", in the given state, carrying the record's last error.
    [[nodiscard]] static DesktopTransferQueueRecord make_queue_record(const DesktopVaultResumeRecord &resume,
                                                                      DesktopTransferQueueState state);

    void set_sync_observer(AgentVaultTransferCoordinatorSyncObserver *observer);

    // A bundle key just written to the secure store, kept with the keys read from it, so the
    // first launch of the bundle's uploads does not read it back.
    void remember_upload_key_bundle_key(const QString &secret_ref, const AgentVaultKey &key);

    // For rows the caller has already saved; publishes them and does not schedule.
    void publish_durable_admission(const std::vector<DesktopVaultResumeRecord> &resumes,
                                   const std::vector<DesktopTransferQueueRecord> &queue_records);
    [[nodiscard]] std::optional<DesktopTransferQueueRecord> queue_record(const QString &queue_id) const;
    // Queued, running and retrying rows of the sync root, but for the given transfer's own row.
    [[nodiscard]] int unfinished_sync_rows(const QString &sync_root_id, const QString &leaving_out_transfer_id) const;
    // The normalized paths of the sync root whose transfers are still under way: a transfer not
    // in a final state, or a resume row whose queue row is missing or unfinished.
    [[nodiscard]] QSet<QString> active_sync_paths(const QString &sync_root_id) const;
    int remove_sync_transfer_records(const QString &sync_root_id, bool cancel_workers,
                                     bool include_unfinished);
    void upsert_queue_record(DesktopTransferQueueRecord record, bool persist, bool notify_sync);
    void remove_queue_record(const QString &queue_id, bool persist, bool notify_sync);
    bool cancel_queue_record(const QString &queue_id);

    // Once at start, before the runtime objects move to their thread.
    void restore_from_state();
    // Re-queues the paused transfers that may continue on their own, then schedules.
    void try_auto_resume();
    // One scheduling pass: launches what may run now and keeps the queue timer going.
    void schedule();

    // After a committed queue control: bring memory, workers and snapshots in line with the
    // database, which already holds the outcome.
    void apply_persisted_queue_update(const DesktopTransferQueueRecord &record,
                                      AgentVaultTransferQueueControlOperation operation);
    void apply_committed_batch_cancel_queue_update(const DesktopTransferQueueRecord &record);
    void apply_persisted_queue_removal(const DesktopTransferQueueRecord &record,
                                       AgentVaultTransferQueueControlOperation operation);
    // `kept_partial_ids`: completed downloads, whose partial file is already gone.
    void apply_persisted_resume_removals(const std::vector<DesktopVaultResumeRecord> &resumes,
                                         AgentVaultTransferQueueControlOperation operation,
                                         const QStringList &kept_partial_ids);

private:
    friend class AgentVaultTransferCoordinatorTesting;
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
