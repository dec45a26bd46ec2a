#pragma once

#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_control_delivery.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_row_index.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_unfinished_rows.h"

#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/state/desktop_vault_upload_checkpoint_receipt.h"
#include "native_relay/vault/vault_transfer_requests.h"

#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QSet>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vorlen::desktop::agent_detail {

// The receipt of an upload run's prepare commit, handed from the lane that saved it to the
// thread that runs the run's first progress checkpoint.
class AgentVaultPreparedReceipt
{
public:
    void put(const DesktopVaultUploadCheckpointReceipt &receipt)
    {
        const std::lock_guard locker(m_mutex);
        m_receipt = receipt;
    }
    // Once: a later checkpoint of the run finds it gone.
    [[nodiscard]] std::optional<DesktopVaultUploadCheckpointReceipt> take()
    {
        const std::lock_guard locker(m_mutex);
        return std::exchange(m_receipt, std::nullopt);
    }
    // The run saves its session only with its finalization: until then the row holds nothing
    // of the session, so its progress, none yet, is already what the row says.
    void defer() { m_deferred.store(true); }
    [[nodiscard]] bool deferred() const { return m_deferred.load(); }

private:
    std::mutex m_mutex;
    std::optional<DesktopVaultUploadCheckpointReceipt> m_receipt;
    std::atomic_bool m_deferred {false};
};

struct AgentVaultTransferCoordinatorService::Impl
    : std::enable_shared_from_this<AgentVaultTransferCoordinatorService::Impl>
{
    explicit Impl(Dependencies dependencies);
    ~Impl();

    void initialize();

    AgentVaultState &state() const { return *deps.runtime.state; }
    bool state_store_open() const;
    [[nodiscard]] qint64 now_seconds() const;
    static QString transfer_key_of(const DesktopTransferQueueRecord &record);

    // Records.
    [[nodiscard]] std::optional<DesktopTransferQueueRecord> queue_record(const QString &queue_id) const;
    [[nodiscard]] QString queue_id_for_transfer(const QString &transfer_id) const;
    [[nodiscard]] DesktopTransferQueueRecord make_queue_record(const DesktopVaultResumeRecord &resume,
                                                               DesktopTransferQueueState state) const;
    void publish_durable_admission(const std::vector<DesktopVaultResumeRecord> &resumes,
                                   const std::vector<DesktopTransferQueueRecord> &queue_records);
    void upsert_queue_record(DesktopTransferQueueRecord record, bool persist, bool notify_sync);
    // Writes the row as it is to the open store; a failure is logged, the held row stays.
    void save_queue_record(const DesktopTransferQueueRecord &record);
    void remove_queue_record(const QString &queue_id, bool persist, bool notify_sync);
    // Deletes the stored row, keeping it for a later pass when the database refuses.
    void remove_stored_queue_row(const QString &queue_id);
    void retry_stored_queue_removals();
    // Where a row or snapshot sits in the runtime state's vectors; none when it is absent.
    [[nodiscard]] std::optional<std::size_t> queue_row_position(const QString &queue_id) const;
    [[nodiscard]] int unfinished_sync_rows(const QString &sync_root_id, const QString &leaving_out_transfer_id) const;
    [[nodiscard]] std::optional<std::size_t> snapshot_position(const QString &transfer_id) const;
    void upsert_transfer_snapshot(vault::VaultTransferSnapshot snapshot);
    void erase_transfer_snapshot(const QString &transfer_id);
    // A completed Vault Sync transfer whose resume record is gone: its outcome lives in the
    // root's tracking row, so its queue row (stored too) and snapshot go. False when kept. With
    // `stored_removal_owed` the stored row's delete is the caller's, under the id written there.
    bool prune_completed_sync_record(const QString &transfer_id, QString *stored_removal_owed = nullptr);
    // The same for many at once, each vector compacted once; the stored rows' deletes are the
    // caller's. Answers the queue ids of the rows it pruned.
    QStringList prune_completed_sync_records(const QStringList &transfer_ids);
    bool remove_resume_record_and_secrets(const QString &transfer_id, bool remove_partial_download);
    // What an applied snapshot still has to write: its queue row and, at its end, its sync
    // tracking row and resume row removal.
    struct SnapshotRows
    {
        vault::VaultTransferSnapshot snapshot;
        std::uint64_t control = 0;
        QString key;
        QString queue_id;
        DesktopVaultResumeRecord updated;
    };
    // A grouped completed transfer's resume row removal and queue row prune, owed until the
    // group's members have all been written: then done for all of them at once.
    struct CompletedRowsOwed
    {
        QString key;
        QString queue_id;
        std::optional<DesktopTransferQueueRecord> completed_save_owed;
    };
    void remove_completed_group_rows(const std::vector<CompletedRowsOwed> &owed);
    // Commits the group the completed transfers' rows were written in, then lets go of what
    // waited for it; a refused commit leaves every member's writes owed to the retries.
    void finish_completion_group(const std::vector<const SnapshotRows *> &members,
                                 std::vector<std::function<void()>> &after_commit);
    // For a transfer that ended: a clean-up that fails is tried again by later scheduling passes.
    void remove_resume_record_or_retry(const QString &transfer_id, bool remove_partial_download);
    void retry_resume_cleanups();
    void retry_final_snapshots();
    [[nodiscard]] bool final_snapshot_refused(const vault::VaultTransferSnapshot &snapshot) const;
    void keep_final_snapshot_if_refused(const vault::VaultTransferSnapshot &snapshot, std::uint64_t control,
                                        std::uint64_t generation);
    bool cancel_queue_record(const QString &queue_id);
    [[nodiscard]] QSet<QString> active_sync_paths(const QString &sync_root_id) const;
    int remove_sync_transfer_records(const QString &sync_root_id, bool cancel_workers,
                                     bool include_unfinished);
    int prune_failed_sync_records_superseded_by(const std::vector<DesktopVaultResumeRecord> &resumes);

    // Upload file keys.
    [[nodiscard]] std::optional<AgentVaultKey> resolve_upload_file_key(const DesktopVaultResumeRecord &record,
                                                                       QString *error, QString *bundle_id);
    void fail_upload_key_resolution(const DesktopVaultResumeRecord &record, const QString &bundle_id,
                                    const QString &message);
    int pause_upload_bundle_after_shared_key_failure(const QString &bundle_id, const QString &reason);

    // Scheduling and launch.
    void schedule();
    // One pass at the next loop turn for every lane given on meanwhile: the lanes' completions
    // arrive one event each, and a pass each cost them all a launch round of their own.
    void schedule_soon();
    bool launch_queued_transfer(const QString &queue_id);
    [[nodiscard]] vault::VaultClientConfig pass_client_config(const vault::VaultWorkspace &workspace);
    [[nodiscard]] QString fallback_error(const QString &error, const QString &fallback) const;
    void fail_queue_launch(const QString &transfer_key, const QString &message, bool source_changed);
    // An upload whose saved session is gone for good: a sync upload is planned again, any other
    // fails saying to start it again. Never paused, which nothing would ever lift.
    void fail_lost_upload_session(const QString &transfer_key);
    // A sync upload's rows go and its root plans it again; false when it is no sync upload.
    bool discard_sync_upload_for_replan(const QString &transfer_key, const char *why);
    // Rows sealed under a key the keyring no longer holds: said before any new key is made.
    void report_missing_seal_key(const std::vector<DesktopVaultResumeRecord> &records);
    [[nodiscard]] vault::VaultTransferParallelConfig adaptive_parallel_config(qint64 file_size, qint64 chunk_size,
                                                                              int chunk_count) const;
    [[nodiscard]] int active_transfer_count() const;
    void start_queue_timer();
    void stop_queue_timer();

    // Worker requests and start.
    bool start_upload_worker(vault::VaultUploadTransferRequest request, DesktopVaultResumeRecord record);
    bool start_vault_intake_upload_worker(vault::VaultIntakeUploadTransferRequest request,
                                          DesktopVaultResumeRecord record);
    bool start_download_worker(vault::VaultDownloadTransferRequest request, DesktopVaultResumeRecord record,
                               bool persist);
    void attach_download_checkpoints(vault::VaultDownloadTransferRequest &request) const;

    // Wiring.
    enum class WorkerKind { upload = 0, intake_upload = 1, download = 2 };
    [[nodiscard]] bool lane_free_for(const QString &transfer_id, const char *what, bool brief = false) const;
    // A small one-block upload: it may wait on a busy lane behind another (`startBehind`).
    [[nodiscard]] static bool brief_upload(const DesktopVaultResumeRecord &record);
    bool launch_on_lane(vault::VaultTransferWorker *worker, WorkerKind kind, const QString &transfer_id,
                        std::uint64_t generation, const DesktopVaultResumeRecord &record, bool persist,
                        const char *what);
    // `prepared`, shared by one run's persisters: the receipt of its prepare commit, which the
    // progress persister takes once instead of committing progress the row already holds.
    // `shared`: one request for all of a run's persisters, built once at its launch; none:
    // each builds its own.
    [[nodiscard]] std::shared_ptr<const DesktopVaultUploadCheckpointRequest>
    make_checkpoint_request(const DesktopVaultResumeRecord &record, bool with_secure_store);
    [[nodiscard]] vault::VaultPersistUploadProgress
    make_progress_persister(const DesktopVaultResumeRecord &record, std::uint64_t generation,
                            std::shared_ptr<AgentVaultPreparedReceipt> prepared = nullptr,
                            std::shared_ptr<const DesktopVaultUploadCheckpointRequest> shared = nullptr);
    [[nodiscard]] vault::VaultPersistSessionAndFinalize
    make_session_and_finalize_persister(const DesktopVaultResumeRecord &record, std::uint64_t generation,
                                        std::shared_ptr<const DesktopVaultUploadCheckpointRequest> shared = nullptr);
    // A brief upload of which nothing is saved yet: no session, block or finalization.
    [[nodiscard]] static bool fresh_brief_upload(const DesktopVaultResumeRecord &record);
    // A new file's brief sync upload that has saved nothing of a run: a run of it saves no
    // session or finalization, so one that started (here, or before a restart) may have landed
    // its finalization unrecorded. Such a row is never sent again, which would open a new upload
    // of a name already there, but handed back to its pass, whose compare keeps what landed or
    // sends the file once.
    [[nodiscard]] static bool sent_unsaved(const DesktopVaultResumeRecord &record);
    // True: the row was one whose run may have landed, and is handed back to its pass.
    bool discard_unsaved_run_for_replan(const QString &transfer_key, const DesktopVaultResumeRecord &record);
    // For such an upload: saves nothing and only answers whether its checkpoints may still land.
    [[nodiscard]] static vault::VaultPersistSessionAndFinalize
    make_unsaved_session_and_finalize(std::shared_ptr<const DesktopVaultUploadCheckpointRequest> shared);
    [[nodiscard]] vault::VaultPersistTransferText
    make_checkpoint_persister(const DesktopVaultResumeRecord &record, std::uint64_t generation,
                              DesktopVaultUploadCheckpointField field,
                              std::shared_ptr<AgentVaultPreparedReceipt> prepared = nullptr,
                              std::shared_ptr<const DesktopVaultUploadCheckpointRequest> shared = nullptr);
    // Takes what a lane's checkpoint commit handed back into the held resume record.
    void adopt_checkpoint(std::uint64_t generation, const QString &transfer_id,
                          const DesktopVaultUploadCheckpointReceipt &receipt,
                          vault::VaultTransferState state);
    // From a lane: queues the adoption of a committed checkpoint on the runtime thread.
    static void post_adopt_checkpoint(const QPointer<AgentIpcRuntimeCommandService> &context,
                                      const std::weak_ptr<Impl> &weak, std::uint64_t generation,
                                      const QString &transfer_id,
                                      const DesktopVaultUploadCheckpointReceipt &receipt,
                                      vault::VaultTransferState state);
    void connect_worker(vault::VaultTransferWorker *worker, std::uint64_t generation, WorkerKind kind,
                        const QString &transfer_id);
    [[nodiscard]] std::uint64_t control_generation(const QString &transfer_key);
    [[nodiscard]] bool control_supersedes_snapshot(const QString &transfer_id, std::uint64_t captured);
    void install_committed_batch_cancel_fence(const QString &transfer_key);
    [[nodiscard]] bool committed_batch_cancel_fence_allows_snapshot(const QString &transfer_key,
                                                                    vault::VaultTransferState state);
    void deliver_worker_snapshot(vault::VaultTransferSnapshot snapshot, std::uint64_t generation,
                                 std::uint64_t control);
    bool defer_control_event(const QString &transfer_id, bool durable, std::function<void()> deliver);
    // Whether `defer_control_event` would hold an event now: its delivery, a copy of the
    // snapshot each, is built only then.
    [[nodiscard]] bool control_events_held();
    [[nodiscard]] std::uint64_t current_worker_generation() const;

    // Completion.
    void sync_resume_record(const vault::VaultTransferSnapshot &snapshot, std::uint64_t control);
    // A final upload snapshot's policy save, when its row already holds that policy: `locked`
    // still takes the write lock, so a database that takes no writes refuses the snapshot (kept
    // for a later pass); `when_changed` only reads, where the rows' write group follows at once.
    enum class PolicySave { locked, when_changed };
    // The record and the published snapshot; nothing when the snapshot is not for a row here.
    [[nodiscard]] std::optional<SnapshotRows> apply_snapshot_record(const vault::VaultTransferSnapshot &snapshot,
                                                                    std::uint64_t control, PolicySave policy_save);
    [[nodiscard]] bool snapshot_rows_groupable(const SnapshotRows &rows) const;
    // The completed ones in one write group, the others each as it comes.
    void write_snapshot_rows(std::vector<SnapshotRows> &batch);
    void write_rows_of_snapshot(const SnapshotRows &rows);
    // A completed snapshot waits for the next completion drain, and every later event of its
    // transfer behind it; true when the event was kept for the drain.
    // `make_deliver` builds the event's delivery, only for an event that is kept.
    bool hold_for_completion_drain(const QString &transfer_id, const vault::VaultTransferSnapshot *completed,
                                   std::uint64_t generation, std::uint64_t control,
                                   const std::function<std::function<void()>()> &make_deliver);
    // Applies the completed snapshots that arrived since the last drain, writes their rows in
    // one group, then hands on the events held behind them in arrival order.
    void drain_completions();
    // Every registered worker has its completion waiting for the drain, or has handed on its
    // lane at its completion: no other end can join the wait.
    [[nodiscard]] bool only_drained_transfers_under_way() const;
    void finish_worker(const vault::VaultTransferSnapshot &snapshot, QPointer<vault::VaultTransferWorker> guard,
                       QObject *worker, std::uint64_t generation, std::uint64_t control, WorkerKind kind);
    [[nodiscard]] const vault::VaultWorkspace *workspace_for_transfer(const vault::VaultTransferSnapshot &snapshot) const;
    // A completed upload's snapshot: its lane takes the next transfer before the rows are
    // written, since the worker only has its end left to report.
    // `gathered`: its rows wait for the completion drain, so the pass may wait for the next turn.
    void free_lane_of_completed_upload(const vault::VaultTransferSnapshot &snapshot, QObject *worker,
                                       std::uint64_t generation, bool gathered);

    // Controls.
    void apply_persisted_queue_update(const DesktopTransferQueueRecord &record,
                                      AgentVaultTransferQueueControlOperation operation, bool persist,
                                      bool upsert_first);
    void mark_snapshot_cancelled(const QString &key);

    // Restore.
    void restore_from_state();
    void try_auto_resume();
    void prune_unpublished_failed_sync_record(const DesktopTransferQueueRecord &record);

    Dependencies deps;
    // Lent to the checkpoints of uploads (the lanes' and the governor pool threads'), each only
    // while it leads a grouped commit; closed with the service.
    std::shared_ptr<DesktopVaultCheckpointConnections> checkpoint_connections =
        std::make_shared<DesktopVaultCheckpointConnections>();
    AgentVaultTransferCoordinatorSyncObserver *sync_observer = nullptr;
    QMetaObject::Connection queue_timer_connection;
    QHash<QString, QString> bundle_key_errors;
    QSet<QString> committed_batch_cancel_fences;
    // mutable: look-ups from const members refresh them.
    mutable AgentVaultRowIndex queue_row_index;
    mutable AgentVaultRowIndex snapshot_row_index;
    mutable AgentVaultUnfinishedRows unfinished_rows;
    std::uint64_t cancel_fence_generation = 0;
    AgentVaultControlDelivery control_delivery;
    // The transfers a queue control may hold events of with the lanes' own workers alone; the
    // registered workers raise the hold's bound past it (`defer_control_event`).
    int lane_event_floor = 1;
    QHash<QString, std::uint64_t> control_generations;
    std::uint64_t control_table_generation = 0;
    // Transfer keys whose resume clean-up failed, with whether their partial download goes too.
    QHash<QString, bool> resume_cleanups_pending;
    // Transfer keys of unsaved brief sync uploads whose run may have started, here or before a
    // restart.
    QSet<QString> unsaved_runs_started;
    // Queue rows announced removed whose delete the database refused: deleted again by every
    // scheduler pass (a row left in the file would come back at the next start).
    QSet<QString> stored_queue_removals_pending;
    // Set while a completed transfer's rows are written in one write group: what may only follow
    // their commit (secrets and partial files let go) waits here until it is durable.
    std::vector<std::function<void()>> *after_group_commit = nullptr;
    // Set with it: where the members' removals wait for `remove_completed_group_rows`.
    std::vector<CompletedRowsOwed> *completed_rows_owed = nullptr;
    // Ends of workers whose final snapshot the database refused, kept until a pass applies them.
    struct PendingFinal
    {
        vault::VaultTransferSnapshot snapshot;
        std::uint64_t control = 0;
        std::uint64_t generation = 0;
    };
    QHash<QString, PendingFinal> final_snapshots_pending;
    // Worker events waiting for the completion drain, in arrival order. The first of each
    // transfer is its completed snapshot; its later events wait behind it.
    struct DrainEvent
    {
        QString key;
        bool completion = false;
        vault::VaultTransferSnapshot snapshot;
        std::uint64_t generation = 0;
        std::uint64_t control = 0;
        std::function<void()> deliver;
    };
    std::vector<DrainEvent> drain_events;
    QSet<QString> drain_keys;
    bool drain_posted = false;
    // Counts the drains run, so that a wait's timer firing after its drain ran early does
    // nothing; `drain_check_posted`: a look at whether the wait may end at once is on its way.
    std::uint64_t drain_round = 0;
    bool drain_check_posted = false;
    // Set by tests only: the drains wait, so that completions gather as on a busy thread.
    bool drain_held_for_testing = false;
    // While a drain hands on the ends it held, their passes wait for its one pass at its end.
    bool passes_held_by_drain = false;
    bool pass_owed_by_drain = false;
    bool pass_posted = false;
    // The client configuration of the workspace the running pass launched into last.
    struct PassConfig
    {
        QString workspace_id;
        vault::VaultClientConfig config;
    };
    std::optional<PassConfig> pass_config;
    // The passes that launched since the last "queue_schedule" line.
    struct ScheduleLine
    {
        std::chrono::steady_clock::time_point last;
        int passes = 0;
        int launched = 0;
    };
    ScheduleLine schedule_line;
    int pass_depth = 0;
    // Completed uploads whose lane was freed at their completed snapshot: still registered until
    // their end arrives, so controls and passes find them running, but holding no lane.
    QSet<QString> lanes_freed_before_end;
};

vault::VaultTransferSnapshot snapshot_from_resume_record(const DesktopVaultResumeRecord &resume);
bool vault_batch_id_is_sync_batch(const QString &batch_id);

} // namespace vorlen::desktop::agent_detail
