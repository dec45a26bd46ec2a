#pragma once

#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_runtime.h"

#include "desktop_client/state/desktop_vault_resume_record.h"
#include "desktop_client/teams/teams_client.h"
#include "desktop_client/teams/teams_types.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QThread;

namespace vorlen::native {
class TransferResources;
}

namespace vorlen::desktop {
class SecureStore;
class SqliteDesktopStateStore;
namespace ipc {
class LocalRpcServer;
}
namespace vault_sync {
class VaultSyncInotifySystem;
class VaultSyncWatcherScheduler;
} // namespace vault_sync
} // namespace vorlen::desktop

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;
class AgentVaultSyncEngineTesting;
class AgentVaultWorkspaceContextService;
struct AgentSessionState;
struct AgentVaultState;

// What a "Delete now" needs of Vault Sync: `applies` when a synchronised folder holds copies of
// the deleted items; then `prepared` with the job to reserve and commit, else the reason why
// the deletion may not go ahead.
struct AgentVaultSyncImmediateTrashPreparation
{
    bool applies = false;
    bool prepared = true;
    vault_sync::VaultSyncImmediateTrashJob job;
    QString message;
};

// Owns the life of the Vault Sync roots: enabling a folder, the controls and settings, the
// watcher, the scheduling of one pass at a time and what a pass's result and the transfers it
// queued mean for the root. Built once by the composition; after the runtime objects moved,
// every call and completion runs on the runtime thread.
class AgentVaultSyncEngineService final : public AgentVaultTransferCoordinatorSyncObserver,
                                          public AgentVaultWorkspaceActivationSyncObserver
{
public:
    enum class InteractiveControl {
        disable = 0,
        pause = 1,
        resume = 2,
        cancel = 3,
        safety_apply = 4,
        safety_revert = 5,
    };

    struct InteractiveTrashMutation
    {
        bool restore = false;
        QString batch_id;
        QList<QString> relative_paths;
    };

    // Called once, on the runtime thread, with the outcome the caller shows.
    using Completion = std::function<void(bool)>;

    // Everything referred to is owned by the composition and outlives the engine.
    struct Dependencies
    {
        AgentVaultState *vault_state = nullptr;
        const std::uint64_t *worker_generation = nullptr;
        const std::uint64_t *workspaces_generation = nullptr;
        const std::uint64_t *workspace_selection_generation = nullptr;
        // Its store-open flag, database path and signed-in flag.
        const AgentSessionState *session_state = nullptr;
        SqliteDesktopStateStore *state_store = nullptr;
        // Lives on the runtime thread: timer slots and queued results run there.
        QObject *runtime_context = nullptr;
        AgentIpcBlockingWorkerPool *ipc_worker_pool = nullptr;
        ipc::LocalRpcServer *ipc_server = nullptr;
        AgentVaultTransferCoordinatorService *transfer_coordinator = nullptr;
        std::shared_ptr<native::TransferResources> transfer_resources;
        SecureStore *secure_store = nullptr;
        std::int32_t hash_concurrency = 8;
        std::int64_t parallel_hash_min_bytes = 67108864;
        std::int64_t hash_memory_budget_bytes = 268435456;
        AgentVaultSyncRuntime::Configuration runtime_configuration;
        std::function<bool()> background_work_allowed;
        // Set when the agent shuts down; background Sync Trash walks end at their next check.
        std::shared_ptr<std::atomic_bool> runtime_stopping;
        std::function<QString()> active_account_guid;
        std::function<QString()> session_cookie;
        // False when no session cookie can be had; the Vault error then says to sign in.
        std::function<bool()> ensure_session_cookie;
        AgentVaultWorkspaceContextService *workspace_context = nullptr;
        AgentVaultWorkspaceActivationService *workspace_activation = nullptr;
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace &)> vault_config_for_workspace;
        std::function<void(vault::VaultClientConfig *, const QString &)> bind_vault_sync_session;
        // Null when unknown.
        std::function<const teams::TeamWorkspace *(const QString &)> team_workspace_for_id;
        std::function<teams::TeamsClientConfig(const teams::TeamWorkspace &)> teams_config_for_workspace;
        std::function<void()> schedule_transfers;
        // A pass changed the open workspace's vault: its listing is fetched again.
        std::function<void()> vault_changed;
        std::function<DesktopTransferQueueRecord(const DesktopVaultResumeRecord &, DesktopTransferQueueState)>
            make_queue_record;
        std::function<void(const QStringList &, const QString &)> enqueue_secure_removes;
        std::function<void(const QStringList &, const QString &)> enqueue_file_removes;
        std::function<void(int)> schedule_auth_rejection_confirmation;
        std::function<void()> schedule_snapshot_broadcast;
        std::function<QJsonObject()> broadcast_snapshot;
        std::function<QString(const QString &, const QString &)> safe_error_text;
        // The agent's own data, log and configuration folders: no sync root may hold or lie
        // inside one of them.
        QStringList own_file_folders;
        // Milliseconds since the epoch; empty: the system clock.
        std::function<qint64()> clock_ms;
        // The watcher's clock and kernel calls; empty: the real ones.
        std::shared_ptr<vault_sync::VaultSyncWatcherScheduler> watcher_scheduler;
        std::shared_ptr<vault_sync::VaultSyncInotifySystem> watcher_system;
    };

    struct Impl;

    explicit AgentVaultSyncEngineService(Dependencies dependencies);
    ~AgentVaultSyncEngineService() override;
    AgentVaultSyncEngineService(const AgentVaultSyncEngineService &) = delete;
    AgentVaultSyncEngineService &operator=(const AgentVaultSyncEngineService &) = delete;

    // Once, before the runtime objects move: connects the timers and registers with the
    // transfer coordinator.
    void initialize();
    void move_runtime_objects_to_thread(QThread *thread);
    void set_background_bootstrap_handler(std::function<void(const QString &)> handler);
    // Once, on the runtime thread.
    void initialize_watcher();

    // Workspace activation.
    std::uint64_t begin_context_transition() override;
    [[nodiscard]] bool context_is_current(std::uint64_t token) const override;
    void prepare_for_workspace_activation(const vault::VaultWorkspace &workspace) override;
    void complete_workspace_activation(const vault::VaultWorkspace &workspace, bool reopened) override;
    void stop_for_lock() override;
    // Fires after max(delay_ms, 1000) ms.
    void schedule_bootstrap(int delay_ms) override;
    bool cancel_bootstrap() override;
    int seed_startup_roots() override;
    bool run_next_root(bool interactive) override;
    void schedule_poll(int delay_ms) override;

    // Transfer coordinator.
    void upsert_failed_queue_condition(const DesktopTransferQueueRecord &record,
                                       const DesktopVaultResumeRecord *resume) override;
    void resolve_queue_conditions(const DesktopTransferQueueRecord &record) override;
    void update_completed_transfer(const vault::VaultTransferSnapshot &snapshot,
                                   const DesktopVaultResumeRecord &resume) override;
    void completion_group_begins() override;
    void completion_group_ends() override;
    void prepare_completed_transfers(
        const std::vector<std::pair<const vault::VaultTransferSnapshot *, const DesktopVaultResumeRecord *>> &completed)
        override;
    int reset_after_invalid_parent(const QString &sync_root_id, const QString &transfer_id,
                                   bool upload) override;
    void schedule_replan(const QString &sync_root_id) override;
    void upload_met_vault_change(const QString &sync_root_id, const QString &transfer_id) override;
    [[nodiscard]] bool root_allows_resume(const QString &sync_root_id) const override;
    void handle_vault_authorization_failure(const QString &sync_root_id, int http_status,
                                            const QString &error_code, const QString &error_category,
                                            bool generation_failure_context) override;

    void schedule_replan_for_active_workspace(const vault::VaultWorkspace &workspace);
    void reset_for_created_workspace(const QString &workspace_id, bool read_only);

    // A control, settings or Sync Trash operation is in progress.
    [[nodiscard]] bool interactive_operation_busy() const;
    void clear_for_vault_state_reset();
    // At quit, before the pool stops: Sync Trash refresh threads and the running pass end.
    void stop_refresh_threads();
    // At quit, on the runtime thread, before the runtime objects move back.
    void shutdown_runtime();

    void enable_interactive(const QString &local_path, Completion completion);
    void sync_now_interactive(Completion completion);
    // Loads the open workspace's plan again, as opening it does; the window's retry after a
    // failed or missing plan check.
    void refresh_context_interactive(Completion completion);
    void set_pause_on_empty_scan_interactive(bool enabled, Completion completion);
    void set_restore_local_deletes_interactive(bool enabled, Completion completion);
    void set_trash_retention_days_interactive(int days, Completion completion);
    void set_trash_auto_prune_interactive(bool enabled, Completion completion);
    void control_interactive(InteractiveControl control, const QString &sync_root_id,
                             Completion completion);
    void refresh_trash_interactive(Completion completion);
    void mutate_trash_interactive(InteractiveTrashMutation mutation, Completion completion);
    void restore_immediate_trash_jobs();

    // "Delete now", in this order: prepare; when it applies and was prepared, activate (the
    // root's scan and matching transfers stop); the vault deletion; then commit or abandon.
    [[nodiscard]] AgentVaultSyncImmediateTrashPreparation prepare_immediate_trash(
        const QString &workspace_id, const QList<QString> &object_ids);
    bool activate_immediate_trash_reservation(const vault_sync::VaultSyncImmediateTrashJob &job,
                                              QString *error);
    void abandon_immediate_trash_reservation(const vault_sync::VaultSyncImmediateTrashJob &job);
    void commit_immediate_trash_reservation(vault_sync::VaultSyncImmediateTrashJob job,
                                            const QString &session_cookie, const QString &account_guid);
    // A queued or running job still protects one of the objects a restore would bring back.
    [[nodiscard]] bool immediate_trash_intersects_restore(const QString &workspace_id,
                                                          const QList<QString> &object_ids) const;

private:
    friend class AgentVaultSyncEngineTesting;
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
