#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service.h"
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_host.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_runtime.h"

#include "desktop_client/state/desktop_vault_sync_condition.h"
#include "desktop_client/state/desktop_vault_sync_item.h"
#include "desktop_client/state/desktop_vault_sync_root.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "native_client/workspace_product_policy.h"

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::desktop::vault_sync {
struct VaultSyncWorkerResult;
}

namespace vorlen::desktop {
struct WorkspaceProductContextResult;
}

namespace vorlen::desktop::agent_detail {

class AgentVaultSyncReconcileService;
struct AgentVaultSyncControlPersistenceRequest;

// The engine's private object. It is shared: every job, timer slot and queued result holds it
// weakly and does nothing once it is gone. Runtime thread only, without locks; work that
// leaves the thread carries the counters it started with and is dropped when they moved on.
// Members are grouped by the source file that defines them.
struct AgentVaultSyncEngineService::Impl final : public AgentVaultSyncReconcileHost
{
    // One settings write waiting for its turn (at most one is held).
    struct PendingSettingWrite
    {
        std::uint64_t generation = 0;
        QString state_database_path;
        bool state_store_open = false;
        QString key;
        QString value;
        // Runs on the runtime thread after a successful write.
        std::function<void(Impl &)> apply;
        Completion completion;
        bool advance_sync_generation = false;
    };

    // The watcher's batched apply; the watcher service keeps its own, this stays empty.
    struct WatcherApplyState;

    explicit Impl(Dependencies dependencies);
    ~Impl() override;
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    // ---- State -------------------------------------------------------------------------
    std::weak_ptr<Impl> weak_self;
    Dependencies dependencies;
    AgentVaultTransferCoordinatorService *coordinator = nullptr;
    std::unique_ptr<AgentVaultSyncRuntime> runtime;
    // Shared so that its complete type is needed only where it is made.
    std::shared_ptr<AgentVaultSyncReconcileService> reconcile;
    std::function<void(const QString &)> background_bootstrap_handler;
    QMetaObject::Connection bootstrap_timer_connection;
    QMetaObject::Connection immediate_trash_timer_connection;
    std::shared_ptr<PendingSettingWrite> pending_setting_write;
    std::shared_ptr<WatcherApplyState> watcher_apply_state;
    bool initialized = false;
    // Workspaces whose plan is being loaded on the worker pool, one load at a time each, with
    // that load's number. A Vault reset forgets them, so a load that outlives it must find
    // its own number before it may take the mark away.
    QHash<QString, std::uint64_t> entitlement_loads_running;
    std::uint64_t last_entitlement_load = 0;

    // ---- desktop_agent_vault_sync_engine_service.cpp: construction, lifecycle, busy rule --
    [[nodiscard]] AgentVaultState &vault_state() const { return *dependencies.vault_state; }
    [[nodiscard]] AgentVaultSyncState &sync_state() const { return dependencies.vault_state->sync; }
    [[nodiscard]] AgentVaultSyncRuntime::Resources resources() const { return runtime->resources(); }
    [[nodiscard]] qint64 now_ms() const;
    [[nodiscard]] qint64 now_seconds() const { return now_ms() / 1000; }
    [[nodiscard]] bool state_store_open() const;
    [[nodiscard]] QString state_database_path() const;
    // The trimmed text, else the fallback.
    [[nodiscard]] QString safe_error(const QString &error, const QString &fallback) const;
    void broadcast_now();
    void schedule_broadcast();
    // Runs `apply` on the runtime thread while this object and the runtime context live.
    // Runtime thread: a worker job uses the static form with what it captured, never locking
    // the engine there, so that it can never be the last owner and destroy it off its thread.
    void post_to_runtime(std::function<void(Impl &)> apply) const;
    static void post_to_runtime(const std::weak_ptr<Impl> &weak, const QPointer<QObject> &context,
                                std::function<void(Impl &)> apply);
    // False when the pool takes no more work.
    bool enqueue_worker_job(std::function<void()> job);
    // The busy rule's refusal for the operation, or an empty text when none is busy.
    // `setter` picks the settings text of the four setters.
    [[nodiscard]] QString busy_refusal_text(bool setter) const;
    // Writes the refusal into the Vault Sync error and completes with false.
    void refuse(const QString &text, const Completion &completion);

    void initialize();
    void on_bootstrap_timer();
    void schedule_bootstrap(int delay_ms);
    void initialize_watcher();
    void schedule_replan_for_active_workspace(const vault::VaultWorkspace &workspace);
    std::uint64_t begin_context_transition();
    [[nodiscard]] bool context_is_current(std::uint64_t token) const;
    // A settings write still waiting is answered false and dropped.
    void drop_pending_setting_write();
    void clear_for_vault_state_reset();
    void stop_refresh_threads();
    // Interrupts every Sync Trash refresh thread and joins it, as quit does (h102-trash).
    void join_refresh_threads();
    // At quit each refresh thread gets this long before the warning and the wait without limit.
    int refresh_stop_wait_ms = 1500;
    // Tests: runs after a refresh thread outlived its wait at quit, before the wait without limit.
    std::function<void()> refresh_stop_timed_out;
    void shutdown_runtime();
    [[nodiscard]] bool interactive_operation_busy() const override;
    void begin_reconcile_watcher(const DesktopVaultSyncRoot &root) override;
    void end_reconcile_watcher(const QString &sync_root_id,
                               const QStringList &directories) override;
    void reconcile_finished() override;

    // ---- desktop_agent_vault_sync_engine_reconcile.cpp: the pass scheduler's wiring -------
    // Builds the scheduler over the runtime's timers and counters with this object as host.
    [[nodiscard]] std::shared_ptr<AgentVaultSyncReconcileService> make_reconcile_service();
    void reconcile_initialize();
    int seed_startup_roots();
    bool run_root(DesktopVaultSyncRoot root, bool user_requested);
    bool run_next_root(bool force);
    void schedule_poll(int delay_ms);
    void schedule_replan(const QString &sync_root_id);
    void schedule_debounced_run();
    [[nodiscard]] bool root_has_active_work(const QString &sync_root_id) const;
    void refresh_conditions_for_root(const QString &sync_root_id, bool notify);
    void reconcile_stop_for_lock();
    void reset_for_created_workspace(const QString &workspace_id, bool read_only);
    void prepare_for_workspace_activation(const vault::VaultWorkspace &workspace);
    void complete_workspace_activation(const vault::VaultWorkspace &workspace, bool reopened);
    // At quit: the running pass is cancelled and its thread joined.
    void reconcile_stop_for_shutdown();
    // A Vault state clear: the scheduler forgets its order, spacing and waiting roots.
    void reconcile_clear_for_vault_state_reset();
    // A change seen in the root's folder: its follow-up passes are no longer spaced out.
    void note_local_change(const QString &sync_root_id);
    // The watcher refused watches of the root: a later poll is brought forward to the degraded one.
    void note_root_degraded(const QString &sync_root_id);
    // A plan load of the workspace ended; `stored` when its result is in the cache.
    void entitlements_load_finished(const QString &workspace_id, bool stored);

    // ---- desktop_agent_vault_sync_engine_sync_trash.cpp: the Sync Trash (h102-trash) ------
    void clear_trash_snapshot() override;
    void refresh_trash_for_root(const DesktopVaultSyncRoot &root, bool allow_prune,
                                bool reload_settings) override;
    // `refresh_trash_for_root` with its answer: false when a settings reload it asked for found
    // a settings write running, so nothing started.
    bool start_trash_refresh(const DesktopVaultSyncRoot &root, bool allow_prune, bool reload_settings);
    void refresh_trash_interactive(Completion completion);
    void mutate_trash_interactive(InteractiveTrashMutation mutation, Completion completion);

    // ---- desktop_agent_vault_sync_engine_immediate_trash.cpp: "Delete now" (h102-deletenow)
    // Reserved roots and workspaces count, then the runtime's queued and running jobs.
    [[nodiscard]] bool immediate_trash_affects_root(const QString &sync_root_id) const override;
    [[nodiscard]] bool immediate_trash_affects_workspace(const QString &workspace_id) const;
    void restore_immediate_trash_jobs();
    void process_immediate_trash();
    [[nodiscard]] vault_sync::VaultSyncImmediateTrashRuntime *immediate_trash_runtime() const;
    [[nodiscard]] AgentVaultSyncImmediateTrashPreparation prepare_immediate_trash(
        const QString &workspace_id, const QList<QString> &object_ids);
    bool activate_immediate_trash_reservation(const vault_sync::VaultSyncImmediateTrashJob &job,
                                              QString *error);
    void abandon_immediate_trash_reservation(const vault_sync::VaultSyncImmediateTrashJob &job);
    void commit_immediate_trash_reservation(vault_sync::VaultSyncImmediateTrashJob job,
                                            const QString &session_cookie, const QString &account_guid);
    [[nodiscard]] bool immediate_trash_intersects_restore(const QString &workspace_id,
                                                          const QList<QString> &object_ids) const;
    void save_immediate_trash_warning(const DesktopVaultSyncRoot &root, const QString &reason,
                                      const QString &message, const QString &relative_path,
                                      const QString &local_relative_path, const QString &object_id);
    // Stops the root's pass and the transfers that touch the targets, then proves nothing
    // about the root, its tracking or its remote root changed meanwhile.
    bool quiesce_immediate_trash_activity(const vault_sync::VaultSyncImmediateTrashJob &job, QString *error);
    // A cancelled scan ends at its next step however slow a loaded machine makes that; only one
    // that has not ended after this long is taken as hung and fails the deletion.
    int immediate_trash_scan_stop_limit_ms = 60000;
    void enqueue_immediate_trash(vault_sync::VaultSyncImmediateTrashJob job);
    void finish_immediate_trash(const vault_sync::VaultSyncImmediateTrashJob &job,
                                const vault_sync::VaultSyncImmediateTrashResult &result,
                                const QStringList &watched_directories);
    void cancel_immediate_trash_activity(const vault_sync::VaultSyncImmediateTrashJob &job);
    [[nodiscard]] bool immediate_trash_worker_active(const vault_sync::VaultSyncImmediateTrashJob &job) const;
    bool persist_immediate_trash_jobs();
    void refresh_immediate_trash_runtime_state();
    // Empty without a signed-in account: nothing is then read or written.
    [[nodiscard]] QString immediate_trash_jobs_setting_key() const;
    void restart_immediate_trash_timer(qint64 delay_ms);

    // ---- desktop_agent_vault_sync_engine_enable.cpp -------------------------------------
    void enable_interactive(const QString &local_path, Completion completion);
    bool validate_local_folder(DesktopVaultSyncRoot *root, QString *error) override;
    bool pause_root_for_error(DesktopVaultSyncRoot root, const QString &error) override;
    // An enable that changes the folder of a root whose pass runs waits for
    // that pass to stop, so the pass cannot write tracking rows after the old ones are gone.
    struct PendingEnable;
    std::shared_ptr<PendingEnable> pending_enable;
    void start_pending_enable_if_ready();
    // A Vault state reset: the waiting enable completes with false.
    void fail_pending_enable();

    // ---- desktop_agent_vault_sync_engine_settings_ops.cpp -------------------------------
    void sync_now_interactive(Completion completion);
    void refresh_context_interactive(Completion completion);
    void set_pause_on_empty_scan_interactive(bool enabled, Completion completion);
    void set_restore_local_deletes_interactive(bool enabled, Completion completion);
    void set_trash_retention_days_interactive(int days, Completion completion);
    void set_trash_auto_prune_interactive(bool enabled, Completion completion);
    void enqueue_setting_persistence(QString key, QString value, std::function<void(Impl &)> apply,
                                     Completion completion, bool advance_sync_generation);
    void start_pending_setting_persistence_if_ready();
    void refresh_settings_from_store() override;
    // When each root's Sync Trash was last pruned on its own (ms); a retention
    // or pruning change empties it so the next refresh prunes at once.
    QHash<QString, qint64> last_prune_ms_by_root;

    // ---- desktop_agent_vault_sync_engine_controls.cpp -----------------------------------
    void control_interactive(InteractiveControl control, const QString &sync_root_id,
                             Completion completion);
    void enqueue_control_persistence(const AgentVaultSyncControlPersistenceRequest &request,
                                     Completion completion);
    // The root that the control or enable holding `control_busy` acts on, and what it does to
    // it; read only while `control_busy` is set. Its job runs on the worker pool, and a pass
    // result or a transfer end may reach the runtime thread before its outcome does.
    struct ControlTarget
    {
        QString root_id;
        // A pause, cancel, disable or change of folder: the root's ending pass is not acted on.
        bool stops_passes = false;
        // A disable or change of folder: the root's tracking is being released.
        bool releases_binding = false;
    };
    ControlTarget control_target;
    // A control or enable holds `control_busy` and acts on this root.
    [[nodiscard]] bool control_acts_on(const QString &sync_root_id) const;
    [[nodiscard]] bool control_stops_root(const QString &sync_root_id) const override;
    [[nodiscard]] bool control_releases_root(const QString &sync_root_id) const;

    // ---- desktop_agent_vault_sync_engine_watcher.cpp ------------------------------------
    // The watcher service's questions, answered by this object.
    [[nodiscard]] vault_sync::AgentVaultSyncWatcherService::Host watcher_host();
    void reset_watcher(const QString &reason) override;
    void rebuild_watcher() override;
    // A control, Sync Trash change or setting has let go of its busy flag.
    void interactive_operation_ended();
    void restore_watcher_after_reconcile(const DesktopVaultSyncRoot &root, const QString &local_path,
                                         const QStringList &directories, bool apply) override;
    void install_root_watcher(const DesktopVaultSyncRoot &root, const QString &reason);
    void schedule_from_watcher(const QString &path);
    [[nodiscard]] bool root_watch_degraded(const QString &sync_root_id) const override;

    // ---- desktop_agent_vault_sync_engine_queue.cpp --------------------------------------
    bool queue_worker_result(const vault_sync::VaultSyncWorkerResult &result, int *uploads_queued,
                             int *downloads_queued, int *skipped, int *deferred,
                             QString *error) override;

    // ---- desktop_agent_vault_sync_engine_conditions.cpp ---------------------------------
    [[nodiscard]] static DesktopVaultSyncCondition normalize_condition(DesktopVaultSyncCondition condition);
    bool save_conditions_and_resolve_stale(const DesktopVaultSyncRoot &root,
                                           const std::vector<DesktopVaultSyncCondition> &conditions) override;
    bool upsert_condition(DesktopVaultSyncCondition condition);
    void resolve_selected_conditions_for_root(const QString &sync_root_id);
    bool resolve_conditions_for_queue_record(const DesktopTransferQueueRecord &record, bool publish);
    // The condition names the record by its queue id, or by its transfer or resume id.
    [[nodiscard]] static bool condition_names_queue_record(const DesktopVaultSyncCondition &condition,
                                                           const DesktopTransferQueueRecord &record);

    // ---- desktop_agent_vault_sync_engine_hooks.cpp --------------------------------------
    bool upsert_failed_queue_condition(const DesktopTransferQueueRecord &record,
                                       const DesktopVaultResumeRecord *resume);
    bool resolve_queue_conditions(const DesktopTransferQueueRecord &record);
    void update_completed_transfer(const vault::VaultTransferSnapshot &snapshot,
                                   const DesktopVaultResumeRecord &resume);
    // The transfer belongs to the root's folder as it is bound now, and no disable or change of
    // folder is releasing it: only then does its end write a tracking row.
    [[nodiscard]] bool transfer_of_current_binding(const vault::VaultTransferSnapshot &snapshot,
        const DesktopVaultResumeRecord &resume, const QString &sync_root_id) const;
    // While the coordinator writes one group of completions: the roots read for them, so a
    // group of thousands reads its root once. Only roots found are kept.
    mutable std::optional<QHash<QString, DesktopVaultSyncRoot>> completion_roots;
    // A completion group's uploads as read from their own records before the group's write
    // lock, by transfer id; valid for the record text they were read from.
    struct PreparedCompletion
    {
        QString source_identity_json;
        QString finalize_upload_request_json;
        QString object_id;
        std::optional<DesktopUploadSourceIdentity> source;
        std::optional<std::int32_t> metadata_generation;
    };
    QHash<QString, PreparedCompletion> completion_prepared;
    void prepare_completed_transfers(
        const std::vector<std::pair<const vault::VaultTransferSnapshot *, const DesktopVaultResumeRecord *>> &completed);
    void track_completed_transfer(const vault::VaultTransferSnapshot &snapshot,
                                  const DesktopVaultResumeRecord &resume, const QString &sync_root_id);
    // The root's last queued or running sync transfer ended: its status and the downloads that
    // waited for its uploads are due now, not at the next poll.
    void replan_when_sync_transfers_ended(const QString &sync_root_id, const QString &ended_transfer_id);
    int reset_after_invalid_parent(const QString &sync_root_id, const QString &trigger_transfer_id,
                                   bool replan);
    // The vault answered a sync upload with 409: not a refusal for good. The root plans again
    // (the conflict rule keeps the vault's version beside), and a 409 that repeats backs off.
    void upload_met_vault_change(const QString &sync_root_id, const QString &transfer_id);
    [[nodiscard]] bool root_allows_resume(const QString &sync_root_id) const;
    void handle_vault_authorization_failure(const QString &sync_root_id, int http_status,
                                            const QString &error_code, const QString &error_category,
                                            bool generation_failure_context);
    int prune_invalid_parent_failures(const QString &sync_root_id, bool replan) override;
    // h101-perf: what a completed upload read, so the next pass does not read the file again.
    void remember_upload_receipt(const QString &sync_root_id, const DesktopVaultSyncItem &row,
                                 const vault::VaultTransferSnapshot &snapshot, const DesktopVaultResumeRecord &resume,
                                 const std::optional<DesktopUploadSourceIdentity> *resume_source = nullptr);
    vault_sync::VaultSyncUploadReceipts take_upload_receipts(const QString &sync_root_id) override;
    QHash<QString, vault_sync::VaultSyncUploadReceipts> upload_receipts_by_root;
    // Held batches of a first sync go out for minutes between two passes of a large folder: a
    // folder of 100,000 files completes every upload but the first pass's few hundred before the
    // next pass. Past this (some 40 MB of receipts) that pass reads the files again, and a file
    // read again holds more of the pass's heap (its candidate and its digest) than a receipt does.
    static constexpr int kUploadReceiptsPerRoot = 262144;

    // ---- desktop_agent_vault_sync_engine_context.cpp ------------------------------------
    void start_entitlements_load(const vault::VaultWorkspace &workspace) override;
    [[nodiscard]] std::optional<native::WorkspaceEntitlements>
    entitlements_for_workspace(const vault::VaultWorkspace &workspace, QString *error);
    // Starts the workspace's load on the worker pool; false when none could start.
    bool refresh_context_for_workspace(const vault::VaultWorkspace &workspace, bool publish);
    // What one load captured at its start, weighed again when it returns.
    struct EntitlementLoad
    {
        QString workspace_id;
        QString team_id;
        bool publish = false;
        std::uint64_t number = 0;
        std::uint64_t context_generation = 0;
        std::uint64_t workspaces_generation = 0;
        std::uint64_t worker_context_generation = 0;
    };
    void finish_entitlement_load(const EntitlementLoad &load, const WorkspaceProductContextResult &result);
};

} // namespace vorlen::desktop::agent_detail
