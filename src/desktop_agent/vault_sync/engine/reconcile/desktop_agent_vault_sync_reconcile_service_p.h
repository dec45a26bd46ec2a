#pragma once

#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service.h"

#include "desktop_client/vault_sync/vault_sync_root_status.h"

#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::desktop::agent_detail {

namespace vault_sync_reconcile {
// No poll runs sooner than this.
inline constexpr int minimum_poll_ms = 1000;
// While a pass runs, and after a pass that left work behind.
inline constexpr int active_poll_ms = 60000;
inline constexpr int idle_poll_ms = 900000;
// A root whose watcher may miss changes is looked at more often when idle.
inline constexpr int degraded_idle_poll_ms = 60000;
inline constexpr int pass_stop_limit_ms = 1500;
inline constexpr int background_debounce_ms = 25;
inline constexpr int transfer_admission_limit = 500;
inline constexpr std::int64_t progress_throttle_ms = 250;
// A held plan older than this is planned afresh: the vault is read again at least this often
// while a large first sync goes out in batches (or a tenth later, for a plan's last files; below).
inline constexpr std::int64_t held_plan_max_age_ms = 60000;
// ... or after this many times as long as the pass that made the plan took, when that is longer:
// a pass costs as much as the folder holds, so at a fixed age the passes of a large first sync
// would take an ever larger share of its time.
inline constexpr std::int64_t held_plan_age_per_pass_ms = 30;
[[nodiscard]] inline std::int64_t held_plan_age_limit_ms(std::int64_t pass_elapsed_ms)
{
    constexpr std::int64_t longest_counted
        = std::numeric_limits<std::int64_t>::max() / held_plan_age_per_pass_ms;
    const std::int64_t counted = std::clamp<std::int64_t>(pass_elapsed_ms, 0, longest_counted);
    return std::max(held_plan_max_age_ms, counted * held_plan_age_per_pass_ms);
}
// A plan past its age still hands out its rest when, at the pace its batches have gone out, that
// rest is out before the age is overrun by a tenth: the pass after a plan's last batch reads the
// vault a few seconds later anyway, where one made now would scan and plan the whole folder again
// for its last few hundred files, and hold a whole tree's tables beside the uploads in flight.
inline constexpr std::int64_t held_plan_overrun_parts = 10;
[[nodiscard]] inline bool held_plan_aged(
    std::int64_t age_ms, std::int64_t max_age_ms, std::size_t handed_out, std::size_t left)
{
    if (age_ms <= max_age_ms)
        return false;
    if (handed_out == 0)
        return true;
    using Ms = long double;
    const Ms rest_ms = Ms(age_ms) * Ms(left) / Ms(handed_out);
    return Ms(age_ms) + rest_ms > Ms(max_age_ms) + Ms(max_age_ms) / held_plan_overrun_parts;
}
// The status part of a root whose change seen during or just after a pass waits for one more.
inline QString checking_again_part()
{
    return vault_sync::vault_sync_checking_again_text();
}
} // namespace vault_sync_reconcile

// The follow-up spacing of one root whose skipped items keep asking for another pass.
struct VaultSyncFollowUpBackoff
{
    QString signature;
    int delay_ms = 1000;
};

// The uploads a root's last pass planned beyond what it queued, handed out in batches from
// `next` on.
struct VaultSyncHeldPlan
{
    std::shared_ptr<const vault_sync::VaultSyncHeldUploads> uploads;
    std::size_t next = 0;
    std::int64_t made_at_ms = 0;
    std::int64_t max_age_ms = vault_sync_reconcile::held_plan_max_age_ms;
    // The root's folder as that pass had it.
    QString local_path;
};

// An upload the vault answered with 409, kept until one of its path completes.
struct VaultSyncChangedUpload
{
    // The source as it was offered, and where it lies: another fingerprint is another edit.
    QString fingerprint;
    QString local_path;
    int refusals = 0;
    std::int64_t retry_at_ms = 0;
};

struct AgentVaultSyncReconcileService::Impl
{
    explicit Impl(Dependencies dependencies);

    std::weak_ptr<Impl> self;
    Dependencies deps;
    bool initialized = false;
    QMetaObject::Connection sync_timer_connection;
    QMetaObject::Connection debounce_timer_connection;
    // Unpublished scheduling state.
    QStringList pending_root_ids;
    QString last_root_id;
    QHash<QString, VaultSyncFollowUpBackoff> follow_ups;
    // By root id, then by normalized relative path.
    QHash<QString, QHash<QString, VaultSyncChangedUpload>> changed_uploads;
    // Roots refused while their workspace's entitlements load, by workspace id.
    QHash<QString, QStringList> roots_waiting_for_entitlements;
    // When a load was last asked for, by workspace id: a failed one is not asked again sooner
    // than the ordinary poll.
    QHash<QString, std::int64_t> entitlement_load_asked_ms;
    // A pass whose end has not reached this thread yet, kept so that a stopped pass still
    // counts and quit can stop it.
    struct PassThread
    {
        std::uint64_t job = 0;
        std::shared_ptr<std::atomic_bool> cancel;
    };
    std::vector<PassThread> pass_threads;
    std::uint64_t pass_jobs_started = 0;
    // Declared after what the jobs' ends touch: it is joined first when the service goes.
    VaultSyncPassHost pass_host;
    // Asked for while a stopped pass's thread still ran: a root refused by `run_root`, and
    // whether `run_next_root` was; the thread's end asks again.
    QString root_waiting_for_old_pass;
    bool next_root_waiting_for_old_pass = false;
    // Roots asked for (Sync now, a folder change) while their pass ran: its scan may have been
    // taken before the change, so one more pass follows its end.
    QSet<QString> pass_again_after_running;
    // By root id. A root's plan is dropped on anything that may have changed what it planned: a
    // change seen in the folder, watches that may miss one, a vault that refused an upload as
    // changed, a control, a lock; and whenever a pass of the root starts.
    QHash<QString, VaultSyncHeldPlan> held_plans;
    // Roots whose queue ran low since their last pass: their next run hands out a held batch.
    QSet<QString> held_batch_wanted;
    // By root id: when its last pass's result arrived (now_ms).
    QHash<QString, std::int64_t> last_pass_ended_ms;
    // By root id: how many files and folders its last completed pass found in the folder. The
    // next pass's scan makes its lists that large from the start.
    struct ScanSize
    {
        std::int32_t files = 0;
        std::int32_t dirs = 0;
    };
    QHash<QString, ScanSize> last_scan_sizes;
    // When the poll a reopen's reset stopped was due (now_ms): the activation that brings the
    // root back keeps a replan asked for before it, e.g. after a 409, instead of the full poll.
    std::optional<std::int64_t> poll_due_before_reset_ms;
    bool stopped = false;
    std::uint64_t own_run_sequence = 0;
    std::uint64_t own_context_generation = 0;

    // Scheduling and launch (desktop_agent_vault_sync_reconcile_service.cpp).
    AgentVaultSyncState &sync() const { return deps.vault_state.sync; }
    // True when a pass of the root runs and the root is marked to be passed again after it.
    bool mark_pass_again_if_running(const QString &sync_root_id);
    void run_pass_again_if_marked(const QString &sync_root_id);
    [[nodiscard]] bool key_material_held() const;
    [[nodiscard]] bool root_is_selected(const DesktopVaultSyncRoot &root) const;
    [[nodiscard]] bool root_is_selected_by_id(const QString &sync_root_id) const;
    [[nodiscard]] bool store_available() const;
    [[nodiscard]] bool background_allowed() const;
    [[nodiscard]] bool host_busy() const;
    [[nodiscard]] std::int64_t now_ms() const;
    void restart_sync_timer(int ms) const;
    void stop_sync_timer() const;
    void stop_timers() const;
    void on_sync_timer();
    void on_debounce_timer();
    void schedule_debounced_run();
    int seed_startup_roots();
    bool run_root(DesktopVaultSyncRoot root, bool user_requested);
    bool run_next_root(bool force);
    void schedule_poll(int ms);
    void drop_held_plan(const QString &sync_root_id);
    // The next batch of the root's held uploads, each file looked at again, queued in place of
    // a pass: false (nothing queued, the plan dropped) when there is none or it cannot go out
    // as planned, and a pass runs instead (desktop_agent_vault_sync_reconcile_service_results.cpp).
    bool run_held_batch(const DesktopVaultSyncRoot &root, const QSet<QString> &active_paths,
        int earlier_unfinished);
    // The root goes first and the sync timer runs at `ms` (1000 for every ordinary replan).
    void replan(const QString &sync_root_id, int ms);
    void remove_startup_pending_root(const QString &sync_root_id);
    void load_conditions_for_root(const QString &sync_root_id, bool notify);
    [[nodiscard]] QueueSummary queue_summary(const QString &sync_root_id) const;
    void reset_follow_up(const QString &sync_root_id);
    // Ends the 409 waits of the root's uploads; true when one was still waiting.
    bool offer_held_changed_uploads(const QString &sync_root_id);
    // Offers again the uploads whose 409 wait is over and holds back the others; forgets those
    // whose file changed or went, which the planner then sees afresh.
    void apply_changed_uploads(const QString &sync_root_id, QHash<QString, QString> *refused);
    // Paths held back after a repeated 409 and the time left for each.
    [[nodiscard]] QHash<QString, std::int64_t> held_changed_uploads(const QString &sync_root_id) const;
    // Edits held back after a 409 that no pass has offered again since, their wait over or not:
    // each is only on this disk until a pass offers it.
    [[nodiscard]] int changed_uploads_not_offered(const QString &sync_root_id) const;
    // A pass is due when the first held upload may go again, unless one is due sooner anyway.
    void arm_changed_upload_retry(const QString &sync_root_id);
    [[nodiscard]] bool pass_thread_alive() const;
    void start_pass_thread(vault_sync::VaultSyncWorkerContext context, std::uint64_t sequence);
    void pass_thread_finished(std::uint64_t job);
    void stop_for_shutdown();
    void reset_for_created_workspace(const QString &workspace_id, bool read_only);
    void complete_workspace_activation(bool rebuild_watcher);

    // Progress and results (desktop_agent_vault_sync_reconcile_service_results.cpp).
    void apply_progress(const vault_sync::VaultSyncProgressUpdate &update, const QString &run_id,
        std::uint64_t sequence);
    void finish_worker_result(
        const vault_sync::VaultSyncWorkerResult &result, std::uint64_t sequence);
    // The outcome of a current pass's result; `finish_worker_result` has checked it is current.
    void handle_result(const vault_sync::VaultSyncWorkerResult &result);
    void set_pending_safety_event(DesktopVaultSyncSafetyEvent event);
    void clear_pending_safety_event(const QString &sync_root_id);
    // `idle_poll_ms`: the interval after a pass that found nothing left to do.
    void schedule_after_result(bool ok, int uploads_queued, int downloads_queued, int deletions,
        int skipped, int uploads_remaining, int downloads_remaining, int folder_deletions_pending,
        int idle_poll_ms = vault_sync_reconcile::idle_poll_ms);
    // The follow-up a result asked for, spaced out while the same items stay skipped.
    void schedule_follow_up(
        const DesktopVaultSyncRoot &root, const vault_sync::VaultSyncWorkerResult &result);
    void clear_pass_state();
};

} // namespace vorlen::desktop::agent_detail
