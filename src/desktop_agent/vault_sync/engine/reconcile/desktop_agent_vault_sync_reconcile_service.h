#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_host.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"

#include "desktop_client/state/desktop_vault_resume_record.h"
#include "desktop_client/state/desktop_vault_sync_safety_event.h"
#include "desktop_client/teams/teams_client.h"
#include "desktop_client/teams/teams_types.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_workspace.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QThread;
class QTimer;

namespace vorlen::native {
class TransferResources;
}

namespace vorlen::desktop {
class SecureStore;
class SqliteDesktopStateStore;
} // namespace vorlen::desktop

namespace vorlen::desktop::agent_detail {

class AgentVaultTransferCoordinatorService;
class AgentVaultWorkspaceActivationService;
class AgentVaultWorkspaceContextService;

// Decides when a sync root's pass runs, starts it on a low-priority thread of its own (one
// for the whole agent at a time) and turns its progress and result into the Vault Sync
// state, the saved root, the pending safety review and the next poll. Runtime thread only.
class AgentVaultSyncReconcileService
{
public:
    struct Dependencies
    {
        explicit Dependencies(AgentVaultState &state)
            : vault_state(state)
        {
        }

        AgentVaultState &vault_state;
        const std::uint64_t *workspaces_generation = nullptr;
        const bool *state_store_available = nullptr;
        SqliteDesktopStateStore *state_store = nullptr;
        // Lives on the runtime thread: the timers' receiver and the target of posted results.
        QObject *context_object = nullptr;
        // May be null; then no resume record counts as an active transfer.
        AgentVaultTransferCoordinatorService *transfer_coordinator = nullptr;
        std::shared_ptr<native::TransferResources> transfer_resources;
        SecureStore *secure_store = nullptr;
        std::int32_t hash_concurrency = 1;
        std::int64_t parallel_hash_min_bytes = 67108864;
        std::int64_t hash_memory_budget_bytes = 268435456;
        std::int32_t poll_interval_ms = 60000;
        // Also called on the pass thread, so it must be safe to call from there.
        std::function<bool()> background_work_allowed;
        std::function<bool()> ensure_session_cookie;
        AgentVaultWorkspaceContextService *workspace_context = nullptr;
        AgentVaultWorkspaceActivationService *workspace_activation = nullptr;
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace &)>
            vault_config_for_workspace;
        std::function<const teams::TeamWorkspace *(const QString &)> team_workspace_for_id;
        std::function<teams::TeamsClientConfig(const teams::TeamWorkspace &)>
            teams_config_for_workspace;
        std::function<void()> schedule_transfers;
        // A pass changed the open workspace's vault: its listing is fetched again.
        std::function<void()> vault_changed;
        std::function<DesktopTransferQueueRecord(
            const DesktopVaultResumeRecord &, DesktopTransferQueueState)>
            make_queue_record;
        std::function<void(QList<QString>, const QString &)> enqueue_secure_removes;
        std::function<void()> schedule_snapshot_broadcast;
        std::function<QJsonObject()> broadcast_snapshot;
        std::function<QString(const QString &, const QString &)> safe_error_text;
        QTimer *sync_timer = nullptr;
        QTimer *debounce_timer = nullptr;
        std::uint64_t *run_sequence = nullptr;
        std::uint64_t *context_generation = nullptr;
        // May be absent; bumped only when the Vault state is cleared.
        std::shared_ptr<std::atomic<std::uint64_t>> runtime_generation;
        AgentVaultSyncReconcileHost *host = nullptr;
        // Monotonic milliseconds; empty: the system's steady clock.
        std::function<std::int64_t()> clock_ms;
        // Sees each pass's context as the pass is handed to its thread; for tests.
        std::function<void(const vault_sync::VaultSyncWorkerContext &)> pass_starting;
    };

    // Counts of the root's unfinished vault transfer queue records.
    struct QueueSummary
    {
        int total = 0;
        int running = 0;
        int waiting = 0;
        int paused = 0;
    };

    explicit AgentVaultSyncReconcileService(Dependencies dependencies);
    // Stops a running pass first (see `stop_for_shutdown`).
    ~AgentVaultSyncReconcileService();
    AgentVaultSyncReconcileService(const AgentVaultSyncReconcileService &) = delete;
    AgentVaultSyncReconcileService &operator=(const AgentVaultSyncReconcileService &) = delete;

    void initialize();
    int seed_startup_roots();
    void refresh_conditions_for_root(const QString &sync_root_id, bool notify);
    bool run_root(DesktopVaultSyncRoot root, bool user_requested);
    bool run_next_root(bool force);
    void schedule_debounced_run();
    void schedule_poll(int ms);
    void schedule_replan(const QString &sync_root_id);
    // The root's queue ran low: with uploads held from its last pass (or the one running) the
    // next batch of them goes out, each file looked at again, instead of a pass. A run is
    // planned either way; true when held uploads were left. With the queue empty and nothing
    // held, the pass that confirms the root waits only what is left of the passes' minimum
    // since the last one ended.
    bool schedule_held_batch(const QString &sync_root_id, bool queue_empty = false);
    // What may have changed the root's held uploads: the next run plans the whole root.
    void drop_held_uploads(const QString &sync_root_id);
    // Held uploads of the root not handed out yet.
    [[nodiscard]] std::size_t held_upload_count(const QString &sync_root_id) const;
    // A request for a pass of the root that arrived while one of it runs: true when the root
    // was marked so that one more pass runs right after the running one ends.
    bool request_pass_after_running(const QString &sync_root_id);
    // A change the watcher holds back until its suppression window ends: the idle root's status
    // says another pass is coming instead of that it is current.
    void note_change_waiting(const QString &sync_root_id);
    [[nodiscard]] bool root_has_active_work(const QString &sync_root_id) const;
    void stop_for_lock();
    std::uint64_t begin_context_transition();
    [[nodiscard]] bool context_is_current(std::uint64_t generation) const;
    void reset_for_created_workspace(const QString &workspace_id, bool read_only);
    void prepare_for_workspace_activation(const vault::VaultWorkspace &workspace);
    void complete_workspace_activation(
        const vault::VaultWorkspace &workspace, bool rebuild_watcher);

    // A change seen in the root's folder: its follow-up passes are no longer spaced out.
    void note_local_change(const QString &sync_root_id);
    // The watcher found the root degraded after its pass's result had armed the poll: a poll
    // due later than the degraded idle poll is brought forward to it.
    void note_root_degraded(const QString &sync_root_id);
    // An entitlement load of the workspace ended; `stored` when its result is in the cache.
    void entitlements_load_finished(const QString &workspace_id, bool stored);
    // The Vault state was cleared: forgets which roots wait for a pass and how their
    // follow-ups are spaced. Results of passes still running are stale by their counters.
    void clear_for_vault_state_reset();
    // At quit: cancels a running pass and waits for its thread (1500 ms, then a warning and
    // no limit). Its result is dropped and no pass starts afterwards. Safe to call twice.
    void stop_for_shutdown();

    // A pass's progress as it reaches the runtime thread; ignored unless it is the running
    // pass's (its run id and run sequence).
    void apply_progress(const vault_sync::VaultSyncProgressUpdate &update, const QString &run_id,
        std::uint64_t run_sequence);
    void finish_worker_result(
        const vault_sync::VaultSyncWorkerResult &result, std::uint64_t run_sequence);
    void set_pending_safety_event(DesktopVaultSyncSafetyEvent event);
    void clear_pending_safety_event(const QString &sync_root_id);
    void schedule_after_result(bool ok, int uploads_queued, int downloads_queued, int deletions,
        int skipped, int uploads_remaining, int downloads_remaining, int folder_deletions_pending);

    [[nodiscard]] QueueSummary queue_summary(const QString &sync_root_id) const;
    // A vault product record of a Vault Sync batch; of that root when the id is not blank.
    [[nodiscard]] static bool is_queue_record(
        const DesktopTransferQueueRecord &record, const QString &sync_root_id);
    // What the failed row of an upload the vault answered with 409 says from then on: it marks
    // the row as no refusal for good, also for the agent's next start.
    [[nodiscard]] static QString vault_changed_upload_text();
    // The root's failed uploads that no retry will mend (not a passing network fault, not a
    // vault that changed under them): each normalized path to the local fingerprint of the
    // source the vault refused.
    [[nodiscard]] static QHash<QString, QString> refused_upload_fingerprints(
        const std::vector<DesktopTransferQueueRecord> &records,
        const QHash<QString, DesktopVaultResumeRecord> &resume_records, const QString &sync_root_id);
    [[nodiscard]] bool root_is_selected_by_id(const QString &sync_root_id) const;
    // A pass thread has not ended yet: also one stopped by a lock or a control and still
    // winding down, during which no other pass starts.
    [[nodiscard]] bool pass_thread_running() const;
    [[nodiscard]] QStringList pending_root_ids() const;
    [[nodiscard]] QString last_root_id() const;
    // How far apart the root's last follow-up was put because the same items stayed skipped;
    // 1000 when its follow-ups are not spaced out.
    [[nodiscard]] int follow_up_delay_ms(const QString &sync_root_id) const;

    // The vault answered an upload of the root with 409: it changed under the upload, which is
    // no refusal for good. The first such answer for a source plans the root again at once;
    // each further one for the same unchanged source holds it back twice as long (up to the
    // idle poll) before a pass offers it again. Answers how often the source met one in a row.
    int note_upload_met_vault_change(const QString &sync_root_id, const DesktopVaultResumeRecord &resume);
    // The user asked for a pass: what waits out a repeated 409 is offered by the next one; a
    // further 409 still waits longer than the last. True when anything waited.
    bool offer_held_uploads_now(const QString &sync_root_id);
    // An upload of the path completed: a later 409 counts from the first again.
    void forget_upload_vault_change(const QString &sync_root_id, const QString &relative_path);
    // Paths of the root whose upload waits out a repeated 409, with the time left in ms.
    [[nodiscard]] QHash<QString, std::int64_t> uploads_held_after_vault_change(
        const QString &sync_root_id) const;

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

// The one thread every pass runs on, one job after another, with no event loop of its own (a
// pass's blocking calls run their local loops as on a thread of its own). A thread made for
// each pass took the allocator's next heap, so passes alternated between the heaps and each
// grew to hold a whole pass's tables; on one thread a pass reuses what the last one freed.
class VaultSyncPassHost
{
public:
    VaultSyncPassHost() = default;
    VaultSyncPassHost(const VaultSyncPassHost &) = delete;
    VaultSyncPassHost &operator=(const VaultSyncPassHost &) = delete;
    ~VaultSyncPassHost();

    // Runs `job` on the thread after the jobs queued before it; starts the thread on first use.
    void post(std::function<void()> job);
    // Lets the thread end once its queued jobs have run and joins it: true when it ended
    // within `wait_ms` (negative: without limit). Posting afterwards starts a new thread.
    bool stop(int wait_ms);
    [[nodiscard]] QThread *thread() const { return thread_.get(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    std::unique_ptr<QThread> thread_;
};

// Passes on a pass's progress at most every 250 ms while nothing but the counts changes; a
// change of texts or of the memory wait, and the final update, go at once. Pass thread only.
class VaultSyncProgressThrottle
{
public:
    [[nodiscard]] bool admit(
        const vault_sync::VaultSyncProgressUpdate &update, std::int64_t now_ms);

private:
    QString phase_;
    QString detail_;
    bool waiting_for_memory_ = false;
    bool forwarded_ = false;
    std::int64_t forwarded_at_ms_ = 0;
};

// The skipped items of a pass by reason and path fingerprint, sorted: equal for two passes
// that skipped the same items for the same reasons.
[[nodiscard]] QString vault_sync_skip_signature(
    const std::vector<DesktopVaultSyncCondition> &conditions);

} // namespace vorlen::desktop::agent_detail
