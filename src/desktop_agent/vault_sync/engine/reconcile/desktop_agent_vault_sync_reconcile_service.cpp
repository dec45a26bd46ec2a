/*
 * Decides when a sync pass of a root may run, gathers what the pass needs, runs it on one
 * background thread and takes its outcome back on the context object's thread. The poll and
 * debounce timers, or a direct request, lead to run_root, which either refuses or marks the pass
 * as running and posts it; progress and result come back as queued calls that carry the run
 * sequence they were started with. Scheduling state has no lock, so it belongs to the context
 * object's thread, and only the pass host's job queue is guarded by a mutex. The public handle
 * forwards to a shared Impl, which callbacks hold weakly. The timers act only once initialize has
 * connected them, and the pass thread must be stopped before Impl goes.
 */
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service_p.h"

#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"
#include "desktop_client/vault_sync/vault_sync_agent_bootstrap.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <optional>
#include <chrono>
#include <utility>

namespace vorlen::desktop::agent_detail {

namespace {

// From this many on, a pass's upload receipts wait in a file until its comparison: fewer are a
// few hundred kilobytes, read faster from memory.
constexpr qsizetype kUploadReceiptsSetAsideFrom = 2000;

// When the engine supplies safe_error_text, that function alone decides the wording. Otherwise the
// trimmed error is shown as it is, and the fallback stands in for a blank one: an error of two
// spaces yields the fallback.
QString reconcile_fallback_text(const AgentVaultSyncReconcileService::Dependencies &deps,
    const QString &error, const QString &fallback)
{
    if (deps.safe_error_text)
        return deps.safe_error_text(error, fallback);
    const QString trimmed = error.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

AgentVaultSyncProgressState reconcile_fresh_progress()
{
    return AgentVaultSyncProgressState {};
}

} // namespace

// Where a counter falls back to a member, deps points into this very object, so an Impl must stay
// where it was built; the handle keeps it behind a shared_ptr. Later code increments both counters
// without a null check and relies on what is settled here.
AgentVaultSyncReconcileService::Impl::Impl(Dependencies dependencies)
    : deps(std::move(dependencies))
{
    // Counters the engine did not hand over are kept here, so every check still works.
    if (!deps.run_sequence)
        deps.run_sequence = &own_run_sequence;
    if (!deps.context_generation)
        deps.context_generation = &own_context_generation;
}

// Both halves count: the unlocked flag can be set while the master key itself is absent, and then
// no pass can be run. The timer helpers use this test to choose between arming the poll and
// stopping it.
bool AgentVaultSyncReconcileService::Impl::key_material_held() const
{
    return deps.vault_state.key_material_unlocked && deps.vault_state.user_master_key.has_value();
}

// Compares workspaces, not root ids, so it also works for a root that has not been put into the
// state yet. run_root uses it to decide whether its errors and status may be written to the
// displayed state.
bool AgentVaultSyncReconcileService::Impl::root_is_selected(const DesktopVaultSyncRoot &root) const
{
    return root.workspace_id.trimmed() == deps.vault_state.selected_workspace_id.trimmed();
}

// Stricter than root_is_selected: the id must be that of the root now held in the state, and that
// root must belong to the selected workspace. An empty id or a state without a root gives false.
bool AgentVaultSyncReconcileService::Impl::root_is_selected_by_id(const QString &sync_root_id) const
{
    const QString id = sync_root_id.trimmed();
    const std::optional<DesktopVaultSyncRoot> &root = sync().root;
    return !id.isEmpty() && root && root->sync_root_id.trimmed() == id
        && root->workspace_id.trimmed() == deps.vault_state.selected_workspace_id.trimmed();
}

// The availability is a flag behind a pointer, read anew at each call, so the store may come or go
// after construction. Callers test this before they dereference state_store.
bool AgentVaultSyncReconcileService::Impl::store_available() const
{
    return deps.state_store && deps.state_store_available && *deps.state_store_available;
}

bool AgentVaultSyncReconcileService::Impl::background_allowed() const
{
    return !deps.background_work_allowed || deps.background_work_allowed();
}

// The built-in clock is monotonic, so changing the system time does not disturb the waits. Its
// values have no calendar meaning: compare them with each other only, not with file modification
// times.
std::int64_t AgentVaultSyncReconcileService::Impl::now_ms() const
{
    if (deps.clock_ms)
        return deps.clock_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool AgentVaultSyncReconcileService::Impl::host_busy() const
{
    return deps.host && deps.host->interactive_operation_busy();
}

// The countdown begins anew at each call, even when the running one would have ended sooner. A
// caller that wants the earlier of two deadlines has to compare remainingTime first, as
// arm_changed_upload_retry and note_root_degraded do. No minimum is applied here either: 0 fires
// as soon as the event loop gets to it, which schedule_held_batch uses.
void AgentVaultSyncReconcileService::Impl::restart_sync_timer(int ms) const
{
    if (!deps.sync_timer)
        return;
    deps.sync_timer->stop();
    deps.sync_timer->setInterval(ms);
    deps.sync_timer->start();
}

void AgentVaultSyncReconcileService::Impl::stop_sync_timer() const
{
    if (deps.sync_timer)
        deps.sync_timer->stop();
}

void AgentVaultSyncReconcileService::Impl::stop_timers() const
{
    stop_sync_timer();
    if (deps.debounce_timer)
        deps.debounce_timer->stop();
}

// Each branch settles what the timer does next. Without key material it stops, since run_next_root
// would refuse anyway; while background work is not allowed it keeps ticking, so that work resumes
// soon after permission returns. When a pass starts, nothing is armed here, because run_root has
// stopped both timers.
void AgentVaultSyncReconcileService::Impl::on_sync_timer()
{
    if (stopped)
        return;
    if (!background_allowed()) {
        if (key_material_held())
            restart_sync_timer(vault_sync_reconcile::minimum_poll_ms);
        else
            stop_sync_timer();
        return;
    }
    if (!key_material_held()) {
        stop_sync_timer();
        return;
    }
    if (sync().pass_running) {
        restart_sync_timer(vault_sync_reconcile::active_poll_ms);
        return;
    }
    if (sync().immediate_trash_running || host_busy()) {
        restart_sync_timer(vault_sync_reconcile::minimum_poll_ms);
        return;
    }
    if (!run_next_root(false))
        schedule_poll(vault_sync_reconcile::active_poll_ms);
}

// Separates a change that must wait from one that is let go. Busy work or a running pass starts
// the debounce again, so the change still gets its pass; a disabled or paused root, or a locked
// vault, ends the chain without rearming.
void AgentVaultSyncReconcileService::Impl::on_debounce_timer()
{
    if (stopped || !deps.debounce_timer)
        return;
    if (!background_allowed()) {
        // Kept for later starts too: local changes retry quickly once work is allowed again.
        deps.debounce_timer->setInterval(vault_sync_reconcile::background_debounce_ms);
        deps.debounce_timer->start();
        return;
    }
    if (sync().immediate_trash_running || host_busy()) {
        deps.debounce_timer->start();
        return;
    }
    const std::optional<DesktopVaultSyncRoot> &root = sync().root;
    if (!root || !root->enabled)
        return;
    if (root->paused || !deps.vault_state.unlocked)
        return;
    if (sync().pass_running) {
        deps.debounce_timer->start();
        return;
    }
    // run_root may refuse because an earlier pass is still winding down. It then notes the root,
    // and pass_thread_finished plans it again, so the poll can be stopped here without losing the
    // change.
    stop_sync_timer();
    run_root(*root, false);
}

// Starting a running QTimer restarts it, so a burst of changes ends in one pass after the last of
// them. With an interval of 500 ms, changes at 0, 200 and 400 ms lead to one timeout at about 900
// ms. The held plan and the follow-up go even when the timer may not start, because they are
// outdated by the change either way.
void AgentVaultSyncReconcileService::Impl::schedule_debounced_run()
{
    if (stopped || !deps.debounce_timer)
        return;
    const std::optional<DesktopVaultSyncRoot> &root = sync().root;
    if (!root)
        return;
    // A change in the folder may have cleared what kept items skipped, or changed what a held
    // plan would upload.
    reset_follow_up(root->sync_root_id);
    drop_held_plan(root->sync_root_id);
    (void)mark_pass_again_if_running(root->sync_root_id);
    if (root->enabled && !root->paused && deps.vault_state.unlocked && !host_busy()) {
        deps.debounce_timer->start();
        VF_LOG_DEBUG("desktop_agent vault_sync debounce_started sync_root_fp={} interval_ms={}",
                     diagnostic_fingerprint(root->sync_root_id), deps.debounce_timer->interval());
    }
}

// Marks live in a set, so any number of changes during one pass asks for a single further pass.
// The result is true for a repeated mark as well: it says the running pass covers this root and
// the change is remembered. A pass of another root gives false.
bool AgentVaultSyncReconcileService::Impl::mark_pass_again_if_running(const QString &sync_root_id)
{
    const QString id = sync_root_id.trimmed();
    const AgentVaultSyncState &s = sync();
    if (stopped || id.isEmpty() || !s.pass_running || s.pass_root_id.trimmed() != id)
        return false;
    // Needed here too, because request_pass_after_running arrives directly, without the drop that
    // schedule_debounced_run makes first.
    drop_held_plan(id);
    if (!pass_again_after_running.contains(id)) {
        pass_again_after_running.insert(id);
        VF_LOG_INFO("desktop_agent vault_sync pass_again_marked sync_root_fp={}",
            diagnostic_fingerprint(id));
    }
    return true;
}

// The mark is taken out before the other checks, so a root that has since been disabled, paused or
// replaced spends its mark instead of carrying it into some later pass. Clearing the follow-up
// makes the next delay start from the minimum again.
void AgentVaultSyncReconcileService::Impl::run_pass_again_if_marked(const QString &sync_root_id)
{
    const QString id = sync_root_id.trimmed();
    if (!pass_again_after_running.remove(id) || stopped)
        return;
    const std::optional<DesktopVaultSyncRoot> &root = sync().root;
    if (!root || root->sync_root_id.trimmed() != id || !root->enabled || root->paused
        || !deps.vault_state.unlocked)
        return;
    VF_LOG_INFO("desktop_agent vault_sync pass_again sync_root_fp={}", diagnostic_fingerprint(id));
    reset_follow_up(id);
    replan(id, vault_sync_reconcile::minimum_poll_ms);
}

// Sets only the time of the next poll; which root it takes is left to the pending list and the
// rotation. Anything at or below the minimum becomes the minimum, so 0 does not mean at once here,
// as it does in restart_sync_timer.
void AgentVaultSyncReconcileService::Impl::schedule_poll(int ms)
{
    if (!key_material_held()) {
        stop_sync_timer();
        return;
    }
    restart_sync_timer(
        ms <= vault_sync_reconcile::minimum_poll_ms ? vault_sync_reconcile::minimum_poll_ms : ms);
}

// Moves the root to the front of the pending list and keeps each id there once: replanning c in a,
// b, c gives c, a, b. Without key material the timer stops but the list keeps the root, so it is
// first when polling resumes. A repeated call starts the wait over.
void AgentVaultSyncReconcileService::Impl::replan(const QString &sync_root_id, int ms)
{
    const QString id = sync_root_id.trimmed();
    if (id.isEmpty())
        return;
    pending_root_ids.removeAll(id);
    pending_root_ids.prepend(id);
    if (key_material_held())
        restart_sync_timer(std::max(ms, vault_sync_reconcile::minimum_poll_ms));
    else
        stop_sync_timer();
}

void AgentVaultSyncReconcileService::Impl::reset_follow_up(const QString &sync_root_id)
{
    follow_ups.remove(sync_root_id.trimmed());
}

// Called whenever something the held plan assumed may have changed. The batch request goes along
// with the plan, otherwise the next run_root would try to hand out uploads from a plan that is
// gone.
void AgentVaultSyncReconcileService::Impl::drop_held_plan(const QString &sync_root_id)
{
    const QString id = sync_root_id.trimmed();
    held_batch_wanted.remove(id);
    const auto found = held_plans.find(id);
    if (found == held_plans.end())
        return;
    // The sizes are unsigned, so the position is capped at the list's length before subtracting;
    // without that, a position past the end would wrap to a huge count. With 500 uploads and next
    // at 128, 372 are left.
    const std::size_t left = found->uploads
        ? found->uploads->size() - std::min(found->next, found->uploads->size())
        : 0;
    held_plans.erase(found);
    VF_LOG_INFO("desktop_agent vault_sync held_plan_dropped sync_root_fp={} left={}",
        diagnostic_fingerprint(id), left);
}

void AgentVaultSyncReconcileService::Impl::remove_startup_pending_root(const QString &sync_root_id)
{
    const QString id = sync_root_id.trimmed();
    if (!id.isEmpty())
        pending_root_ids.removeAll(id);
}

// Fills the pending list and arms no timer. The list is emptied first, so an unavailable store or
// a failed read leaves it empty and returns 0 rather than keeping ids from before.
int AgentVaultSyncReconcileService::Impl::seed_startup_roots()
{
    pending_root_ids.clear();
    if (!store_available())
        return 0;
    QString error;
    const std::vector<DesktopVaultSyncRoot> roots = deps.state_store->vault_sync_roots(&error);
    if (!error.trimmed().isEmpty()) {
        VF_LOG_WARNING("desktop_agent vault_sync startup_seed_failed error={}", error);
        return 0;
    }
    pending_root_ids = vault_sync_agent_runnable_root_ids(roots);
    VF_LOG_INFO("desktop_agent vault_sync startup_seed roots={}", pending_root_ids.size());
    return static_cast<int>(pending_root_ids.size());
}

// Force lifts only the background-work check and is passed on to run_root as a user's request;
// locks, busy work, a running pass and the store check still refuse. True means that one root was
// started, and the roots after it wait for a later call.
bool AgentVaultSyncReconcileService::Impl::run_next_root(bool force)
{
    if (stopped)
        return false;
    if (!force && !background_allowed())
        return false;
    // These refusals come before the store is read and before the pending list is touched, so an
    // attempt made at a bad moment costs no root its turn.
    if (sync().pass_running || sync().immediate_trash_running || host_busy() || !store_available()
        || !key_material_held())
        return false;
    // A pass stopped by a lock or a control may still be winding down: every root would be
    // refused, and trying them would use up the pending list and move the rotation on.
    if (pass_thread_alive()) {
        next_root_waiting_for_old_pass = true;
        return false;
    }
    QString error;
    const std::vector<DesktopVaultSyncRoot> roots = deps.state_store->vault_sync_roots(&error);
    if (!error.trimmed().isEmpty()) {
        sync().error = reconcile_fallback_text(
            deps, error, QStringLiteral("Could not load Vault Sync settings."));
        VF_LOG_WARNING("desktop_agent vault_sync roots_load_failed error={}", error);
        return false;
    }
    // The store lists the most recently updated first, and every pass updates its root: a
    // rotation over that order would alternate between two roots and starve the rest.
    std::vector<DesktopVaultSyncRoot> stable = roots;
    // With roots a, b and c, the store would list whichever ran last first. Sorted by id they
    // stand as a, b, c each time, so last_root_id marks a fixed place in the order.
    std::stable_sort(stable.begin(), stable.end(),
        [](const DesktopVaultSyncRoot &l, const DesktopVaultSyncRoot &r) {
            return l.sync_root_id.trimmed() < r.sync_root_id.trimmed();
        });
    const VaultSyncAgentScheduleRootsResult order
        = vault_sync_agent_schedule_roots({ std::move(stable), pending_root_ids, last_root_id });
    pending_root_ids = order.pending_root_ids;
    // A root leaves the pending list and becomes the last one before it is tried, so one that
    // refuses does not hold up those behind it. A refusal that needs another turn has to arrange
    // it, as the wait for entitlements does through its own list.
    for (const DesktopVaultSyncRoot &root : order.roots) {
        const QString id = root.sync_root_id.trimmed();
        if (!id.isEmpty()) {
            last_root_id = id;
            remove_startup_pending_root(id);
        }
        if (run_root(root, force))
            return true;
    }
    return false;
}

// Counts jobs posted and not yet reported as ended, not threads: the thread itself stays between
// passes. It can be true while pass_running is false, when the state was cleared but the job is
// still winding down.
bool AgentVaultSyncReconcileService::Impl::pass_thread_alive() const
{
    return !pass_threads.empty();
}

// Runs from cheap refusals to costly ones and changes lasting state only near the end. The root is
// a copy on purpose: the folder validation receives its address and may alter it, and that copy
// goes into the context and the state. True means a pass was started or a held batch went out.
bool AgentVaultSyncReconcileService::Impl::run_root(DesktopVaultSyncRoot root, bool user_requested)
{
    if (stopped || !deps.host)
        return false;
    AgentVaultSyncState &s = sync();
    const QString id = root.sync_root_id.trimmed();
    // A refusal here leaves the timers as they were, so an armed poll still brings the root
    // another chance.
    if (s.pass_running || s.immediate_trash_running || host_busy()
        || deps.host->immediate_trash_affects_root(id))
        return false;
    // A pass stopped by a lock or a control may still be winding down; one pass at a time.
    if (pass_thread_alive()) {
        // Holds one id, so a later refusal replaces an earlier one. pass_thread_finished plans
        // this root again once the old job has ended.
        root_waiting_for_old_pass = id;
        return false;
    }
    // From here on a refusal leaves both timers stopped, and a caller that wants another try has
    // to arm one. on_sync_timer does so when run_next_root returns false, and
    // entitlements_load_finished does so for roots that waited for their plan.
    stop_timers();
    // Roots of other workspaces are tried too; their refusals must not overwrite the error shown
    // for the selected one.
    const bool selected = root_is_selected(root);
    if (!store_available()) {
        if (selected)
            s.error = QStringLiteral("Local state storage is required for Vault Sync.");
        return false;
    }
    const vault::VaultWorkspace *listed = deps.workspace_context
        ? deps.workspace_context->workspace_by_id(root.workspace_id)
        : nullptr;
    // The workspace id alone is not enough: the vault must also be the one the root was set up
    // with, otherwise the folder would be compared with the contents of a different vault.
    if (!listed || listed->vault_id.trimmed() != root.vault_id.trimmed()) {
        if (selected)
            s.error = QStringLiteral("Select the matching Vault before syncing.");
        return false;
    }
    // The list may change under the unlock below; keep a copy.
    const vault::VaultWorkspace workspace = *listed;
    QString unlock_error;
    const std::optional<AgentVaultWorkspaceKeyContext> key = deps.workspace_activation
        ? deps.workspace_activation->unlock_workspace_from_cached_key_material(
            workspace, &unlock_error)
        : std::nullopt;
    if (!key) {
        if (selected)
            s.error = reconcile_fallback_text(
                deps, unlock_error, QStringLiteral("Unlock the matching Vault before syncing."));
        return false;
    }
    const auto entitlements = s.entitlements_by_workspace.constFind(workspace.workspace_id);
    if (entitlements == s.entitlements_by_workspace.cend() || !entitlements->loaded) {
        // Loaded off this thread; its end brings the root back.
        QStringList &waiting = roots_waiting_for_entitlements[workspace.workspace_id];
        if (!id.isEmpty() && !waiting.contains(id))
            waiting.append(id);
        // Only a load that already failed has something to say; a first load says nothing.
        const QString failed
            = s.entitlement_errors_by_workspace.value(workspace.workspace_id).trimmed();
        // Only a load that already failed is spaced out, counted from when it was asked for, not
        // from when it ended. With a wait of 30000 ms and a load asked for at 100000, a poll at
        // 110000 does not ask again and one at 130000 does. Without a recorded failure each
        // refusal asks, and the host keeps to one load per workspace at a time.
        const std::int64_t now = now_ms();
        const auto asked = entitlement_load_asked_ms.constFind(workspace.workspace_id);
        // The user asking again is worth another load; the polls are spaced out.
        const bool retry_too_soon = !user_requested && !failed.isEmpty()
            && asked != entitlement_load_asked_ms.cend()
            && now - *asked
                < std::max(deps.poll_interval_ms, vault_sync_reconcile::minimum_poll_ms);
        if (!retry_too_soon) {
            entitlement_load_asked_ms.insert(workspace.workspace_id, now);
            deps.host->start_entitlements_load(workspace);
        }
        if (selected && !failed.isEmpty())
            s.error = failed;
        return false;
    }
    if (!entitlements->vault_sync_enabled) {
        if (selected)
            s.error = QStringLiteral("Vault Sync is not available for this workspace or plan.");
        return false;
    }
    if (root.paused) {
        if (selected)
            s.error = QStringLiteral("Resume Vault Sync before syncing.");
        return false;
    }
    QString folder_error;
    // pause_root_for_error returns false by its contract, so the caller learns that no pass
    // started while the host deals with the folder's error.
    if (!deps.host->validate_local_folder(&root, &folder_error))
        return deps.host->pause_root_for_error(root, folder_error);

    // Someone who asks for a sync should not sit out a back-off: the follow-up delay is forgotten,
    // and edits held after a vault change become due for this very pass.
    if (user_requested) {
        reset_follow_up(id);
        (void)offer_held_changed_uploads(id);
    }
    const QString run_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString batch = vault_sync::batch_id(id);
    // run_next_root has already done this for the roots it picks; a direct call or the debounce
    // has not. Without it, the next poll would run the same root again from the pending list.
    remove_startup_pending_root(id);
    last_root_id = id;
    deps.host->prune_invalid_parent_failures(id, false);

    // Transfers in progress come from two places, the snapshots of this root's batch and the
    // coordinator, and a path known to only one of them still counts. The set goes to the pass,
    // lowers how many transfers it may admit, and decides below whether the root counts as idle.
    QSet<QString> active_paths;
    for (const vault::VaultTransferSnapshot &snapshot : deps.vault_state.transfers) {
        if (snapshot.batch_id.trimmed() == batch
            && !vault::vault_transfer_is_terminal_state(snapshot.state))
            active_paths.insert(vault_sync::normalize_relative_path(snapshot.relative_path));
    }
    if (deps.transfer_coordinator)
        active_paths.unite(deps.transfer_coordinator->active_sync_paths(id));
    // The batch request is removed by the test that reads it, so a user's request uses it up and
    // still gets a whole pass. If run_held_batch returns false, control falls through to a whole
    // pass as well.
    const QueueSummary summary = queue_summary(id);
    // The queue ran low and the last pass left uploads planned: the next of them go out
    // without scanning and planning the whole folder again.
    if (held_batch_wanted.remove(id) && !user_requested
        && run_held_batch(root, active_paths, summary.total))
        return true;
    // This pass plans the root afresh; its result holds what it leaves.
    drop_held_plan(id);

    // Has to come before the empty-scan and local-delete settings are copied into the context
    // further down, since the pass works with those copies.
    deps.host->refresh_settings_from_store();
    vault_sync::VaultSyncWorkerContext context;
    context.run_id = run_id;
    context.root = root;
    context.workspace = workspace;
    if (deps.vault_config_for_workspace)
        context.vault_config = deps.vault_config_for_workspace(workspace);
    context.state_database_path = deps.state_store->database_path();
    context.search_scope_object_id = deps.workspace_context->search_scope_object_id(workspace);
    context.metadata_key = key->vault_key;
    context.intake_key_context = key->vault_intake_key_context;
    context.active_transfer_paths = active_paths;
    // The host hands the receipts over once, so they are taken only after the last point where
    // this call could refuse or send a held batch instead. Taken earlier, a refusal would lose
    // them for the next pass.
    if (vault_sync::VaultSyncUploadReceipts receipts = deps.host->take_upload_receipts(id);
        !receipts.isEmpty()) {
        // A first sync's end hands the pass tens of thousands: they wait in a file of the
        // agent's own until its comparison reads them, instead of in its peak.
        if (receipts.size() >= kUploadReceiptsSetAsideFrom) {
            (void)receipts.set_aside(context.aside_folder());
            // The uploads' completions filled this connection's cache with their rows' pages,
            // which it would hold through the pass's peak: the pass reads on a connection of its own.
            deps.state_store->release_cached_pages();
        }
        context.upload_receipts
            = std::make_shared<const vault_sync::VaultSyncUploadReceipts>(std::move(receipts));
    }
    // The order matters. The refusals are first rebuilt from the failed queue records, then
    // apply_changed_uploads lifts those now due and adds those still waiting. It also sets the
    // retry time of each offered edit to 0, so the loop after it collects just the paths still
    // held.
    context.refused_upload_fingerprints
        = refused_upload_fingerprints(deps.vault_state.vault_records, deps.vault_state.resume_records, id);
    apply_changed_uploads(id, &context.refused_upload_fingerprints);
    if (const auto held = changed_uploads.constFind(id); held != changed_uploads.cend()) {
        for (auto it = held->cbegin(); it != held->cend(); ++it) {
            if (it->retry_at_ms > 0)
                context.held_upload_paths.insert(it.key());
        }
    }
    context.cancel_flag = std::make_shared<std::atomic_bool>(false);
    context.transfer_resources = deps.transfer_resources;
    // Transfers already active use up part of the limit, and the floor of 0 keeps a crowded queue
    // from giving a negative allowance. With a limit of 100, 30 active paths leave 70 and 120
    // leave 0.
    context.transfer_admission_limit = std::max(
        0, vault_sync_reconcile::transfer_admission_limit - static_cast<int>(active_paths.size()));
    context.hash_concurrency = std::max(1, deps.hash_concurrency);
    context.parallel_hash_min_bytes = deps.parallel_hash_min_bytes;
    context.hash_memory_budget_bytes = deps.hash_memory_budget_bytes;
    // Sizes remembered from an earlier scan serve as expectations only; a root without them leaves
    // the context's defaults in place.
    if (const auto size = last_scan_sizes.constFind(id); size != last_scan_sizes.cend()) {
        context.expected_local_files = size->files;
        context.expected_local_dirs = size->dirs;
    }
    context.pause_on_empty_scan = s.pause_on_empty_scan;
    context.restore_local_deletes = s.restore_local_deletes;
    context.context_generation = deps.runtime_generation ? deps.runtime_generation->load() : 0;
    // Both flags ask for a root with nothing in flight. The summary's total is the sum of running,
    // waiting and paused, so the two tests agree; finished, failed and cancelled records block
    // neither.
    context.remote_delete_reconcile = active_paths.isEmpty() && summary.running <= 0
        && summary.waiting <= 0 && summary.paused <= 0;
    context.transfer_queue_empty = active_paths.isEmpty() && summary.total == 0;
    context.background_work_allowed = deps.background_work_allowed;
    // The check captures the generation counter alone, not this object, so the pass can ask on its
    // own thread without keeping the service alive.
    if (deps.runtime_generation) {
        context.context_generation_is_current
            = [generation = deps.runtime_generation](
                  std::uint64_t value) { return generation->load() == value; };
    }

    // Set before the watcher is told and before the job is posted: a folder change reported from
    // now on finds a running pass, and mark_pass_again_if_running can remember it.
    s.pass_running = true;
    s.pass_root_id = id;
    s.pass_workspace_id = root.workspace_id;
    if (selected) {
        s.root = root;
        s.error.clear();
        s.status_text = QStringLiteral("Loading remote snapshot");
        deps.host->begin_reconcile_watcher(root);
    }
    // The state, the context and the pass_threads entry share one flag, so setting it through any
    // of them reaches the worker. clear_pass_state gives up only the state's reference.
    s.pass_cancel = context.cancel_flag;
    s.progress = reconcile_fresh_progress();
    s.progress.active = true;
    s.progress.job_id = run_id;
    s.progress.sync_root_id = id;
    s.progress.workspace_id = root.workspace_id;
    s.progress.phase_text = QStringLiteral("Loading remote snapshot");
    s.progress.detail_text = QStringLiteral("Reading Vault updates");
    s.progress.indeterminate = true;

    // Each pass gets a number of its own, and its callbacks carry it. If this pass is 8 and a lock
    // then raises the counter to 9, what still arrives with 8 can be recognised as outdated.
    const std::uint64_t sequence = ++*deps.run_sequence;
    if (deps.broadcast_snapshot)
        (void)deps.broadcast_snapshot();
    // Must run before the context is moved into the thread call below, which leaves nothing
    // dependable in it.
    if (deps.pass_starting)
        deps.pass_starting(context);
    start_pass_thread(std::move(context), sequence);
    VF_LOG_INFO("desktop_agent vault_sync start sync_root_fp={} user_requested={}",
        diagnostic_fingerprint(id), user_requested);
    return true;
}

// Posts two jobs, the pass and then a marker for its end. The host runs them in order on one
// thread, so the marker is reached only after the worker has returned.
void AgentVaultSyncReconcileService::Impl::start_pass_thread(
    vault_sync::VaultSyncWorkerContext context, std::uint64_t sequence)
{
    const std::weak_ptr<Impl> weak = self;
    QObject *const target = deps.context_object;
    std::shared_ptr<std::atomic_bool> cancel = context.cancel_flag;
    // The job is registered before it is posted, so pass_thread_alive is already true when the
    // thread picks it up. The entry keeps its own hold on the cancel flag, which lets a shutdown
    // reach a pass whose state has been cleared.
    const std::uint64_t job = ++pass_jobs_started;
    pass_threads.push_back({ job, std::move(cancel) });
    pass_host.post([weak, target, context = std::move(context), sequence]() mutable {
        QElapsedTimer clock;
        clock.start();
        VaultSyncProgressThrottle throttle;
        const QString run_id = context.run_id;
        // Only asks whether the service is gone: owning it here could end it on this thread.
        const vault_sync::VaultSyncProgressCallback progress
            = [&](const vault_sync::VaultSyncProgressUpdate &update) {
                  if (!throttle.admit(update, clock.elapsed()) || weak.expired() || !target)
                      return;
                  // This callback runs on the pass thread, so the update is copied into a queued
                  // call for the target's thread. Posted events for one object keep their order,
                  // so progress sent before the result is also applied before it. The check for
                  // expiry above is just a shortcut; the lock inside the queued call is what
                  // decides.
                  QMetaObject::invokeMethod(
                      target,
                      [weak, update, run_id, sequence]() {
                          if (const std::shared_ptr<Impl> impl = weak.lock())
                              impl->apply_progress(update, run_id, sequence);
                      },
                      Qt::QueuedConnection);
              };
        // The result leaves before the pass's tables are freed, here on this thread.
        vault_sync::run_vault_sync_worker(std::move(context), progress,
            [&weak, target, sequence](vault_sync::VaultSyncWorkerResult result) {
                if (weak.expired() || !target)
                    return;
                QMetaObject::invokeMethod(
                    target,
                    [weak, result = std::move(result), sequence]() {
                        if (const std::shared_ptr<Impl> impl = weak.lock())
                            impl->finish_worker_result(result, sequence);
                    },
                    Qt::QueuedConnection);
            });
    });
    // The job's end, after its result: the host's thread object lives on this thread.
    pass_host.post([weak, job, host = QPointer<QThread>(pass_host.thread())]() {
        // The thread exists when it is captured, because the first post has created it. Going
        // through the thread object instead of the context object means the job is also reported
        // as ended when there is no context object to receive results.
        if (host)
            QMetaObject::invokeMethod(
                host.data(),
                [weak, job]() {
                    if (const std::shared_ptr<Impl> impl = weak.lock())
                        impl->pass_thread_finished(job);
                },
                Qt::QueuedConnection);
    });
}

// Runs on the service's thread after a job's end. While another job remains, the notes about
// waiting roots stay for that job's end to settle.
void AgentVaultSyncReconcileService::Impl::pass_thread_finished(std::uint64_t job)
{
    pass_threads.erase(std::remove_if(pass_threads.begin(), pass_threads.end(),
                           [job](const PassThread &entry) { return entry.job == job; }),
        pass_threads.end());
    if (stopped || pass_thread_alive())
        return;
    // Both notes are taken and cleared together, so one wind-down gives at most one new poll. If
    // another pass is already running they are simply used up. A particular root that was refused
    // goes to the front; otherwise just the rotation's poll is armed.
    const QString waiting = std::exchange(root_waiting_for_old_pass, QString());
    const bool next_waiting = std::exchange(next_root_waiting_for_old_pass, false);
    if (sync().pass_running)
        return;
    // Either way the next poll, a second from now, takes the roots in their order.
    if (!waiting.isEmpty())
        replan(waiting, vault_sync_reconcile::minimum_poll_ms);
    else if (next_waiting)
        schedule_poll(vault_sync_reconcile::minimum_poll_ms);
}

// The stopped flag comes first, so queued callbacks and timer events that arrive later find the
// service closed. The destructor calls this again after an explicit call, which does no harm: with
// no thread left, stopping the host returns at once.
void AgentVaultSyncReconcileService::Impl::stop_for_shutdown()
{
    stopped = true;
    stop_timers();
    held_plans.clear();
    held_batch_wanted.clear();
    for (const PassThread &entry : pass_threads) {
        if (entry.cancel)
            entry.cancel->store(true);
    }
    // The first wait is limited only so that a slow stop gets logged. The second has no limit,
    // because the thread must have ended before the objects around it are destroyed.
    if (!pass_host.stop(vault_sync_reconcile::pass_stop_limit_ms)) {
        VF_LOG_WARNING("desktop_agent vault_sync pass_stop_timeout");
        pass_host.stop(-1);
    }
    // Its posted result is dropped: `stopped` is set.
    pass_threads.clear();
    if (sync().pass_running)
        clear_pass_state();
}

// Resets what the state says about the pass and nothing more: it neither sets the cancel flag nor
// removes the pass_threads entry, so pass_thread_alive still holds back a new pass until the job
// ends.
void AgentVaultSyncReconcileService::Impl::clear_pass_state()
{
    AgentVaultSyncState &s = sync();
    s.pass_running = false;
    s.pass_root_id.clear();
    s.pass_workspace_id.clear();
    s.pass_cancel.reset();
    s.progress = reconcile_fresh_progress();
}

// Does nothing for a root other than the current one. The old list is emptied first, so without a
// store no conditions of an earlier load stay on display. When asked to notify, it does so after a
// failed load as well.
void AgentVaultSyncReconcileService::Impl::load_conditions_for_root(
    const QString &sync_root_id, bool notify)
{
    if (!root_is_selected_by_id(sync_root_id))
        return;
    AgentVaultSyncState &s = sync();
    s.conditions.clear();
    const QString id = sync_root_id.trimmed();
    if (!id.isEmpty() && store_available()) {
        QString error;
        s.conditions = deps.state_store->vault_sync_conditions(id, &error);
        if (!error.trimmed().isEmpty())
            VF_LOG_WARNING(
                "desktop_agent vault_sync conditions_load_failed sync_root_fp={} error={}",
                diagnostic_fingerprint(id), error);
    }
    if (notify && deps.schedule_snapshot_broadcast)
        deps.schedule_snapshot_broadcast();
}

// An empty id must return here, because is_queue_record takes an empty id as matching every root.
// For one record each of queued, retrying, running, paused and completed, the summary has 2
// waiting, 1 running, 1 paused and a total of 4.
AgentVaultSyncReconcileService::QueueSummary AgentVaultSyncReconcileService::Impl::queue_summary(
    const QString &sync_root_id) const
{
    QueueSummary summary;
    const QString id = sync_root_id.trimmed();
    if (id.isEmpty())
        return summary;
    for (const DesktopTransferQueueRecord &record : deps.vault_state.vault_records) {
        if (!AgentVaultSyncReconcileService::is_queue_record(record, id))
            continue;
        switch (record.state) {
        // The continue goes on with the next record, not merely out of the switch, so finished
        // records skip the total below.
        case DesktopTransferQueueState::completed:
        case DesktopTransferQueueState::failed:
        case DesktopTransferQueueState::cancelled:
            continue;
        case DesktopTransferQueueState::running:
            ++summary.running;
            break;
        case DesktopTransferQueueState::paused:
            ++summary.paused;
            break;
        case DesktopTransferQueueState::queued:
        case DesktopTransferQueueState::retrying:
            ++summary.waiting;
            break;
        }
        ++summary.total;
    }
    return summary;
}

// Empties what is displayed about the previous root, not the schedule: pending roots and held
// edits of other roots survive a change of workspace. Progress also stays when a pass of a
// different workspace is running.
void AgentVaultSyncReconcileService::Impl::reset_for_created_workspace(
    const QString &workspace_id, bool read_only)
{
    if (deps.host)
        deps.host->reset_watcher(QStringLiteral("vault-created"));
    // Remembers when the poll was due before the timers stop, so that switching vaults does not
    // push it out by a full interval each time. With 40000 ms left at time 100000 the due time is
    // 140000, and a second reset before the activation completes keeps the earlier of the two.
    if (deps.sync_timer && deps.sync_timer->isActive() && deps.sync_timer->remainingTime() >= 0) {
        // A coarse timer may report a little more than its interval.
        const std::int64_t due = now_ms()
            + std::min(deps.sync_timer->remainingTime(), deps.sync_timer->interval());
        poll_due_before_reset_ms = std::min(poll_due_before_reset_ms.value_or(due), due);
    }
    stop_timers();
    held_plans.clear();
    held_batch_wanted.clear();
    AgentVaultSyncState &s = sync();
    s.root.reset();
    s.conditions.clear();
    s.error.clear();
    if (!s.pass_running || s.progress.workspace_id == workspace_id)
        s.progress = reconcile_fresh_progress();
    s.context_workspace_id = workspace_id;
    s.context_loading = false;
    s.entitlements = vorlen::native::WorkspaceEntitlements {};
    s.context_error.clear();
    s.read_only = read_only;
    s.status_text = QStringLiteral("Choose a local folder to sync this Vault");
    if (deps.host)
        deps.host->clear_trash_snapshot();
}

void AgentVaultSyncReconcileService::Impl::complete_workspace_activation(bool rebuild_watcher)
{
    const std::optional<DesktopVaultSyncRoot> &root = sync().root;
    const AgentVaultState &v = deps.vault_state;
    int interval = std::max(deps.poll_interval_ms, vault_sync_reconcile::minimum_poll_ms);
    // Uses up the due time saved by the reset. With an interval of 60000 and a due time of 140000,
    // finishing at 125000 arms 15000 ms; finishing at 150000 gives a negative rest, which becomes
    // the minimum. Without a saved time the full interval applies.
    if (const std::optional<std::int64_t> due = std::exchange(poll_due_before_reset_ms, std::nullopt))
        interval = static_cast<int>(std::clamp<std::int64_t>(
            *due - now_ms(), vault_sync_reconcile::minimum_poll_ms, interval));
    if (root && root->enabled && !root->paused && v.key_material_unlocked) {
        if (key_material_held())
            restart_sync_timer(interval);
        else
            stop_sync_timer();
        if (rebuild_watcher && deps.host)
            deps.host->rebuild_watcher();
        return;
    }
    // The new workspace has no root to run, yet the poll is armed when the key is held: the
    // rotation also serves roots of other workspaces.
    if (!v.key_material_unlocked)
        return;
    if (v.user_master_key)
        restart_sync_timer(interval);
    else
        stop_sync_timer();
}

// ---- the pass thread -------------------------------------------------------------------------

VaultSyncPassHost::~VaultSyncPassHost()
{
    // Destroying a QThread that still runs ends the process, so this waits without limit. Jobs
    // already queued are run first.
    stop(-1);
}

// The mutex covers only the queue and the closing flag; thread_ is read and set outside it, so
// post and stop belong to one calling thread. The job is queued before a thread is created, so a
// new thread finds it at once.
void VaultSyncPassHost::post(std::function<void()> job)
{
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    if (thread_)
        return;
    {
        const std::lock_guard lock(mutex_);
        closing_ = false;
    }
    // Created with the first job and kept for later ones, so passes follow each other on the same
    // thread. After a completed stop, the next post creates a new one.
    thread_.reset(QThread::create([this] { run(); }));
    thread_->setObjectName(QStringLiteral("vault-sync-pass"));
    thread_->start(QThread::LowPriority);
}

// Closing discards nothing: the loop works off the queue and then returns. False means the wait
// ran out with the thread still there, so stop can be called again, as stop_for_shutdown does. It
// must not be called from the pass thread, which cannot wait for itself.
bool VaultSyncPassHost::stop(int wait_ms)
{
    if (!thread_)
        return true;
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    if (!thread_->wait(wait_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(wait_ms)))
        return false;
    thread_.reset();
    return true;
}

// The lock is held only while a job is taken, so post does not block behind a running pass. The
// loop ends only when the queue is empty and closing is set; an empty queue alone just waits.
void VaultSyncPassHost::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        // Frees the job's captures before the deferred deletions are carried out, so objects they
        // release for later deletion go in the same round. This thread runs no event loop that
        // would do it otherwise.
        job = nullptr;
        // What a pass's objects left to be deleted goes now, as when a pass's thread ended.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// ---- the handle ------------------------------------------------------------------------------

AgentVaultSyncReconcileService::AgentVaultSyncReconcileService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
    // Impl cannot get at its own shared_ptr while it is being constructed, so the handle supplies
    // it here. start_pass_thread takes its weak pointer from it, which requires this to be set
    // before the first pass.
    d->self = d;
}

AgentVaultSyncReconcileService::~AgentVaultSyncReconcileService()
{
    // The pass thread has ended before d is released. The timers belong to the engine and may
    // outlive this object, so their connections are cut as well.
    d->stop_for_shutdown();
    QObject::disconnect(d->sync_timer_connection);
    QObject::disconnect(d->debounce_timer_connection);
    d.reset();
}

// A second call returns early, since connecting again would make each timeout act twice. The
// context object is the receiver, so the handlers run on its thread and the connections end with
// it. Without it, or without a timer, that connection is left out.
void AgentVaultSyncReconcileService::initialize()
{
    if (d->initialized)
        return;
    const std::weak_ptr<Impl> weak = d;
    QObject *const context = d->deps.context_object;
    if (d->deps.sync_timer && context) {
        d->sync_timer_connection
            = QObject::connect(d->deps.sync_timer, &QTimer::timeout, context, [weak]() {
                  if (const std::shared_ptr<Impl> impl = weak.lock())
                      impl->on_sync_timer();
              });
    }
    if (d->deps.debounce_timer && context) {
        d->debounce_timer_connection
            = QObject::connect(d->deps.debounce_timer, &QTimer::timeout, context, [weak]() {
                  if (const std::shared_ptr<Impl> impl = weak.lock())
                      impl->on_debounce_timer();
              });
    }
    d->initialized = true;
}

int AgentVaultSyncReconcileService::seed_startup_roots()
{
    return d->seed_startup_roots();
}

void AgentVaultSyncReconcileService::refresh_conditions_for_root(
    const QString &sync_root_id, bool notify)
{
    d->load_conditions_for_root(sync_root_id, notify);
}

bool AgentVaultSyncReconcileService::run_root(DesktopVaultSyncRoot root, bool user_requested)
{
    return d->run_root(std::move(root), user_requested);
}

bool AgentVaultSyncReconcileService::run_next_root(bool force)
{
    return d->run_next_root(force);
}

void AgentVaultSyncReconcileService::schedule_debounced_run()
{
    d->schedule_debounced_run();
}

void AgentVaultSyncReconcileService::schedule_poll(int ms)
{
    d->schedule_poll(ms);
}

// Besides moving the root to the front, this forgets its follow-up, so the next delay starts from
// the minimum instead of a grown one.
void AgentVaultSyncReconcileService::schedule_replan(const QString &sync_root_id)
{
    const QString id = sync_root_id.trimmed();
    if (id.isEmpty())
        return;
    d->reset_follow_up(id);
    d->replan(id, vault_sync_reconcile::minimum_poll_ms);
}

// Leaves a mark and lets the normal path do the work: the timer fires, run_next_root takes the
// root from the front, and run_root finds the mark and tries the held batch before a whole pass.
// Returns whether the plan still had uploads to hand out when asked.
bool AgentVaultSyncReconcileService::schedule_held_batch(const QString &sync_root_id, bool queue_empty)
{
    const QString id = sync_root_id.trimmed();
    if (id.isEmpty())
        return false;
    const auto held = d->held_plans.constFind(id);
    const bool left = held != d->held_plans.cend() && held->uploads
        && held->next < held->uploads->size();
    // Also while a pass of the root runs: the plan its result holds is the one handed out.
    d->held_batch_wanted.insert(id);
    schedule_replan(id);
    // Held uploads need no pass, so they skip the passes' minimum wait: behind it the lanes ran
    // dry at every batch, and a second call (the queue empty) pushed that wait out again.
    if (left && !d->sync().pass_running && d->key_material_held()) {
        // Comes after schedule_replan, which has just armed the minimum wait, and replaces that
        // wait with the next turn of the event loop.
        d->restart_sync_timer(0);
    } else if (!left && queue_empty && !d->sync().pass_running && d->key_material_held()) {
        // The minimum spaces passes out; the last transfer's end is no reason to wait it again
        // when the last pass ended long before, as at the end of a first sync.
        const auto ended = d->last_pass_ended_ms.constFind(id);
        // What remains of the minimum since this root's last pass. With a minimum of 1000 ms, a
        // pass that ended 300 ms ago leaves 700, one that ended 5000 ms ago leaves 0, and no
        // recorded end also gives 0.
        const std::int64_t left_of_minimum = ended == d->last_pass_ended_ms.cend()
            ? 0
            : std::clamp<std::int64_t>(vault_sync_reconcile::minimum_poll_ms - (d->now_ms() - *ended), 0,
                vault_sync_reconcile::minimum_poll_ms);
        d->restart_sync_timer(static_cast<int>(left_of_minimum));
    }
    return left;
}

void AgentVaultSyncReconcileService::drop_held_uploads(const QString &sync_root_id)
{
    d->drop_held_plan(sync_root_id);
}

std::size_t AgentVaultSyncReconcileService::held_upload_count(const QString &sync_root_id) const
{
    const auto held = d->held_plans.constFind(sync_root_id.trimmed());
    if (held == d->held_plans.cend() || !held->uploads)
        return 0;
    return held->uploads->size() - std::min(held->next, held->uploads->size());
}

bool AgentVaultSyncReconcileService::request_pass_after_running(const QString &sync_root_id)
{
    return d->mark_pass_again_if_running(sync_root_id);
}

// Adds the notice to the status at most once. A blank status, or one that says the root is
// current, is replaced, because it would contradict the waiting change; any other text stays and
// the notice follows after a dash. The held plan is dropped even for a root that is not on
// display.
void AgentVaultSyncReconcileService::note_change_waiting(const QString &sync_root_id)
{
    const QString id = sync_root_id.trimmed();
    AgentVaultSyncState &s = d->sync();
    // The change waits for its window to end; no held batch goes out before the pass it asks for.
    d->drop_held_plan(id);
    if (id.isEmpty() || d->stopped || s.pass_running || !d->root_is_selected_by_id(id))
        return;
    const QString part = vault_sync_reconcile::checking_again_part();
    if (s.status_text.contains(part))
        return;
    s.status_text
        = s.status_text.isEmpty() || s.status_text == vault_sync::vault_sync_current_text()
        ? part
        : s.status_text + QStringLiteral(" - ") + part;
    if (d->deps.schedule_snapshot_broadcast)
        d->deps.schedule_snapshot_broadcast();
}

bool AgentVaultSyncReconcileService::root_has_active_work(const QString &sync_root_id) const
{
    const QString id = sync_root_id.trimmed();
    if (id.isEmpty())
        return false;
    const AgentVaultSyncState &s = d->sync();
    // The host's busy answer does not name a root, so it counts only for the one held in the
    // state; other roots are judged by the checks below.
    if (d->host_busy() && s.root && s.root->sync_root_id.trimmed() == id)
        return true;
    if (s.pass_running && s.pass_root_id.trimmed() == id)
        return true;
    if (d->deps.host && d->deps.host->immediate_trash_affects_root(id))
        return true;
    const QueueSummary summary = d->queue_summary(id);
    return summary.running > 0 || summary.waiting > 0 || summary.paused > 0;
}

// Raising both counters makes results and loads started before the lock outdated. Pending roots
// and held edits are kept for the time after the unlock, whereas clear_for_vault_state_reset
// forgets them too. This does not wait for a running pass; run_root refuses until its job has
// ended.
void AgentVaultSyncReconcileService::stop_for_lock()
{
    d->stop_timers();
    d->poll_due_before_reset_ms.reset();
    d->pass_again_after_running.clear();
    d->held_plans.clear();
    d->held_batch_wanted.clear();
    ++*d->deps.run_sequence;
    ++*d->deps.context_generation;
    if (d->deps.host)
        d->deps.host->reset_watcher(QStringLiteral("vault-locked"));
}

// The number returned is a ticket for work that finishes later. If one transition gets 5 and
// another then gets 6, context_is_current(5) is false, so the slower first one can tell that it no
// longer applies.
std::uint64_t AgentVaultSyncReconcileService::begin_context_transition()
{
    return ++*d->deps.context_generation;
}

bool AgentVaultSyncReconcileService::context_is_current(std::uint64_t generation) const
{
    return generation == *d->deps.context_generation;
}

void AgentVaultSyncReconcileService::reset_for_created_workspace(
    const QString &workspace_id, bool read_only)
{
    d->reset_for_created_workspace(workspace_id, read_only);
}

void AgentVaultSyncReconcileService::prepare_for_workspace_activation(
    const vault::VaultWorkspace &workspace)
{
    // A shared scope is treated as read-only here even when the workspace itself may be written.
    d->reset_for_created_workspace(
        workspace.workspace_id, !workspace.can_write || workspace.is_shared_scope);
}

void AgentVaultSyncReconcileService::complete_workspace_activation(
    const vault::VaultWorkspace &, bool rebuild_watcher)
{
    d->complete_workspace_activation(rebuild_watcher);
}

// Only drops what the change made outdated; it starts no pass and arms no timer.
void AgentVaultSyncReconcileService::note_local_change(const QString &sync_root_id)
{
    d->reset_follow_up(sync_root_id);
    d->drop_held_plan(sync_root_id);
}

// Can only bring the poll forward. With a degraded interval of 30000 ms, 120000 left becomes
// 30000, while 10000 left stays as it is.
void AgentVaultSyncReconcileService::note_root_degraded(const QString &sync_root_id)
{
    // Watches that may miss a change cannot vouch for a held plan.
    d->drop_held_plan(sync_root_id);
    QTimer *const timer = d->deps.sync_timer;
    // A stopped poll stays stopped: a pass runs, or the root may not run at all.
    if (d->stopped || !timer || !timer->isActive() || !d->key_material_held()
        || timer->remainingTime() <= vault_sync_reconcile::degraded_idle_poll_ms)
        return;
    d->restart_sync_timer(vault_sync_reconcile::degraded_idle_poll_ms);
    VF_LOG_INFO("desktop_agent vault_sync poll_shortened sync_root_fp={} interval_ms={} "
                "degraded_root=true",
        diagnostic_fingerprint(sync_root_id.trimmed()),
        vault_sync_reconcile::degraded_idle_poll_ms);
}

// The waiting list is taken out on success and on failure alike. After a failure the roots enter
// it again when a later poll tries them and run_root refuses once more.
void AgentVaultSyncReconcileService::entitlements_load_finished(
    const QString &workspace_id, bool stored)
{
    if (d->stopped)
        return;
    const QStringList waiting = d->roots_waiting_for_entitlements.take(workspace_id.trimmed());
    if (!stored) {
        // The refusal that asked for the load stopped the timers: without a poll a failed load
        // would leave its roots waiting for good.
        if (!waiting.isEmpty() && d->deps.sync_timer && !d->deps.sync_timer->isActive())
            d->schedule_poll(std::max(d->deps.poll_interval_ms, vault_sync_reconcile::minimum_poll_ms));
        return;
    }
    // Back to the front in the order they asked, each once.
    for (auto it = waiting.crbegin(); it != waiting.crend(); ++it) {
        // Walking backwards while prepending keeps the order of asking. With a, b waiting and c, b
        // pending, b goes first to give b, c, and then a to give a, b, c.
        d->pending_root_ids.removeAll(*it);
        d->pending_root_ids.prepend(*it);
    }
    d->schedule_poll(vault_sync_reconcile::minimum_poll_ms);
}

// Forgets what was planned or held back for the roots, including the notes that would make an
// ending pass bring a root back. Timers and a pass that still runs are not touched here, so the
// caller has to stop those itself.
void AgentVaultSyncReconcileService::clear_for_vault_state_reset()
{
    d->pending_root_ids.clear();
    d->last_root_id.clear();
    d->follow_ups.clear();
    d->changed_uploads.clear();
    d->roots_waiting_for_entitlements.clear();
    d->entitlement_load_asked_ms.clear();
    d->root_waiting_for_old_pass.clear();
    d->next_root_waiting_for_old_pass = false;
    d->pass_again_after_running.clear();
    d->held_plans.clear();
    d->held_batch_wanted.clear();
    d->poll_due_before_reset_ms.reset();
}

void AgentVaultSyncReconcileService::stop_for_shutdown()
{
    d->stop_for_shutdown();
}

void AgentVaultSyncReconcileService::apply_progress(
    const vault_sync::VaultSyncProgressUpdate &update, const QString &run_id,
    std::uint64_t run_sequence)
{
    d->apply_progress(update, run_id, run_sequence);
}

void AgentVaultSyncReconcileService::finish_worker_result(
    const vault_sync::VaultSyncWorkerResult &result, std::uint64_t run_sequence)
{
    d->finish_worker_result(result, run_sequence);
}

void AgentVaultSyncReconcileService::set_pending_safety_event(DesktopVaultSyncSafetyEvent event)
{
    d->set_pending_safety_event(std::move(event));
}

void AgentVaultSyncReconcileService::clear_pending_safety_event(const QString &sync_root_id)
{
    d->clear_pending_safety_event(sync_root_id);
}

void AgentVaultSyncReconcileService::schedule_after_result(bool ok, int uploads_queued,
    int downloads_queued, int deletions, int skipped, int uploads_remaining,
    int downloads_remaining, int folder_deletions_pending)
{
    d->schedule_after_result(ok, uploads_queued, downloads_queued, deletions, skipped,
        uploads_remaining, downloads_remaining, folder_deletions_pending);
}

AgentVaultSyncReconcileService::QueueSummary AgentVaultSyncReconcileService::queue_summary(
    const QString &sync_root_id) const
{
    return d->queue_summary(sync_root_id);
}

// The root is read out of the record's batch id; a batch id that yields none is not a sync
// transfer. An empty sync_root_id matches any root, so callers that mean one root must rule out an
// empty id themselves.
bool AgentVaultSyncReconcileService::is_queue_record(
    const DesktopTransferQueueRecord &record, const QString &sync_root_id)
{
    if (record.product != DesktopTransferQueueProduct::vault)
        return false;
    const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(record.batch_id);
    if (!root)
        return false;
    const QString wanted = sync_root_id.trimmed();
    return wanted.isEmpty() || wanted == root->trimmed();
}

// Also serves as a marker: refused_upload_fingerprints compares stored error messages with this
// text. A new wording would make records stored with the old one count as lasting refusals.
QString AgentVaultSyncReconcileService::vault_changed_upload_text()
{
    return QStringLiteral("The vault changed while this file was uploaded; Vault Sync offers it again.");
}

// Maps each path to the size and modification time its file had when the upload failed for good.
// An edited file has another fingerprint and no longer matches, so the refusal applies to that
// version only. Transient failures and uploads that met a vault change are left out, the latter
// because changed_uploads handles them.
QHash<QString, QString> AgentVaultSyncReconcileService::refused_upload_fingerprints(
    const std::vector<DesktopTransferQueueRecord> &records,
    const QHash<QString, DesktopVaultResumeRecord> &resume_records, const QString &sync_root_id)
{
    QHash<QString, QString> refused;
    const QString id = sync_root_id.trimmed();
    if (id.isEmpty())
        return refused;
    for (const DesktopTransferQueueRecord &record : records) {
        if (record.state != DesktopTransferQueueState::failed
            || record.direction != DesktopTransferQueueDirection::upload || !is_queue_record(record, id)
            || vault::vault_transfer_error_is_retryable_transient(record.safe_error_message)
            || record.safe_error_message.trimmed() == vault_changed_upload_text())
            continue;
        // The resume record supplies the path and file stamp, and it is found by the resume id or,
        // when that is blank, by the transfer id. A failure without an upload resume record cannot
        // be tied to a file and is skipped.
        const QString key
            = record.resume_id.trimmed().isEmpty() ? record.transfer_id.trimmed() : record.resume_id.trimmed();
        const auto resume = resume_records.constFind(key);
        if (key.isEmpty() || resume == resume_records.cend()
            || resume->direction != vault::VaultTransferDirection::upload)
            continue;
        const QString path = vault_sync::normalize_relative_path(resume->relative_path);
        if (!path.isEmpty())
            refused.insert(path, vault_sync::local_fingerprint(resume->file_size, resume->file_last_modified_ms));
    }
    return refused;
}

// In these entries a retry time of 0 means offered to a pass, and a positive one means held until
// that time. All entries are set to 0, but the result is true only if at least one was still
// waiting; one already due would have gone out with the next pass anyway.
bool AgentVaultSyncReconcileService::Impl::offer_held_changed_uploads(const QString &sync_root_id)
{
    const auto held = changed_uploads.find(sync_root_id.trimmed());
    if (held == changed_uploads.end())
        return false;
    const std::int64_t now = now_ms();
    bool waited = false;
    for (VaultSyncChangedUpload &upload : *held) {
        waited = waited || upload.retry_at_ms > now;
        upload.retry_at_ms = 0;
    }
    return waited;
}

// Reconciles the held edits with the files as they are now and corrects the refusals to match. At
// time 10000, an entry due at 9000 leaves the refusals and is marked as offered, while one due at
// 15000 is put among them and stays held.
void AgentVaultSyncReconcileService::Impl::apply_changed_uploads(
    const QString &sync_root_id, QHash<QString, QString> *refused)
{
    const auto root = changed_uploads.find(sync_root_id.trimmed());
    if (root == changed_uploads.end())
        return;
    const std::int64_t now = now_ms();
    for (auto it = root->begin(); it != root->end();) {
        // The file is looked at again because it may have changed since the upload. One that is
        // gone, replaced by a symbolic link, or different in size or time no longer is the version
        // that was held.
        const QFileInfo info(it->local_path);
        const bool same_source = info.isFile() && !info.isSymLink()
            && vault_sync::local_fingerprint(info.size(), info.lastModified().toMSecsSinceEpoch())
                == it->fingerprint;
        if (!same_source) {
            // Only a refusal of this same version is lifted. One recorded for a different
            // fingerprint of the path comes from another failure and stays.
            if (refused->value(it.key()) == it->fingerprint)
                refused->remove(it.key());
            it = root->erase(it);
            continue;
        }
        if (it->retry_at_ms <= now) {
            refused->remove(it.key());
            // Offered by this pass: only a new refusal holds it again.
            it->retry_at_ms = 0;
        } else {
            refused->insert(it.key(), it->fingerprint);
        }
        ++it;
    }
    if (root->isEmpty())
        changed_uploads.erase(root);
}

// Gives the milliseconds left for each path, and leaves out entries whose time has come.
QHash<QString, std::int64_t> AgentVaultSyncReconcileService::Impl::held_changed_uploads(
    const QString &sync_root_id) const
{
    QHash<QString, std::int64_t> held;
    const auto root = changed_uploads.constFind(sync_root_id.trimmed());
    if (root == changed_uploads.cend())
        return held;
    const std::int64_t now = now_ms();
    for (auto it = root->cbegin(); it != root->cend(); ++it) {
        if (it->retry_at_ms > now)
            held.insert(it.key(), it->retry_at_ms - now);
    }
    return held;
}

// Unlike held_changed_uploads, this also counts an edit whose wait is over but which no pass has
// offered yet. With a retry time of 9000 at 10000 it counts here and is absent there, so the root
// does not pass for current too early.
int AgentVaultSyncReconcileService::Impl::changed_uploads_not_offered(
    const QString &sync_root_id) const
{
    const auto root = changed_uploads.constFind(sync_root_id.trimmed());
    if (root == changed_uploads.cend())
        return 0;
    return static_cast<int>(std::count_if(root->cbegin(), root->cend(),
        [](const VaultSyncChangedUpload &upload) { return upload.retry_at_ms > 0; }));
}

// Makes sure a poll comes for the earliest held edit of this root. With a minimum of 1000 ms, one
// due in 500 ms or already overdue waits 1000; a distant one is cut to the idle interval.
void AgentVaultSyncReconcileService::Impl::arm_changed_upload_retry(const QString &sync_root_id)
{
    const QString id = sync_root_id.trimmed();
    const auto root = changed_uploads.constFind(id);
    if (root == changed_uploads.cend() || !key_material_held())
        return;
    // Every edit no pass has offered since its hold, also one whose hold ran out while the pass
    // that held it back ran (a timer may fire early): that one waits no longer than a second.
    const std::int64_t now = now_ms();
    std::optional<std::int64_t> first;
    for (const VaultSyncChangedUpload &upload : *root) {
        if (upload.retry_at_ms > 0)
            first = std::min(first.value_or(upload.retry_at_ms), upload.retry_at_ms);
    }
    if (!first)
        return;
    *first -= now;
    const int delay = static_cast<int>(std::clamp<std::int64_t>(
        *first, vault_sync_reconcile::minimum_poll_ms, vault_sync_reconcile::idle_poll_ms));
    // Added at the back, unlike replan: a waiting edit gives the root a turn but does not put it
    // ahead of the others.
    if (!pending_root_ids.contains(id))
        pending_root_ids.append(id);
    // Whatever pass comes sooner holds the upload back again and arms this anew.
    if (deps.sync_timer && deps.sync_timer->isActive() && deps.sync_timer->remainingTime() >= 0
        && deps.sync_timer->remainingTime() <= delay)
        return;
    restart_sync_timer(delay);
}

// Records that an upload failed because the vault had moved on, and returns how often this version
// of the file has met that. 0 means the root id or the path was blank and nothing was recorded.
int AgentVaultSyncReconcileService::note_upload_met_vault_change(
    const QString &sync_root_id, const DesktopVaultResumeRecord &resume)
{
    const QString id = sync_root_id.trimmed();
    const QString path = vault_sync::normalize_relative_path(resume.relative_path);
    if (id.isEmpty() || path.isEmpty())
        return 0;
    const QString fingerprint = vault_sync::local_fingerprint(resume.file_size, resume.file_last_modified_ms);
    // The vault moved under an upload: what the held plan assumed of it may no longer hold.
    d->drop_held_plan(id);
    // Creates the entry on first use; its blank fingerprint then differs, so the block below fills
    // it in. An edited file differs too and starts again from zero refusals. The reference points
    // into changed_uploads, so nothing called further down may add or remove entries there.
    VaultSyncChangedUpload &entry = d->changed_uploads[id][path];
    if (entry.fingerprint != fingerprint)
        entry = VaultSyncChangedUpload { fingerprint, resume.local_path, 0, 0 };
    entry.local_path = resume.local_path;
    entry.refusals = std::min(entry.refusals + 1, 32);
    // A first refusal is due at once and brings the root to the front. The time is kept at 1 or
    // more because 0 would mean already offered.
    if (entry.refusals <= 1) {
        // The vault moved on: the next pass keeps its version beside and offers this one after.
        // Due at once, yet held until a pass has begun since: one already running planned
        // around the upload, and its end must not say the root is current.
        entry.retry_at_ms = std::max<std::int64_t>(1, d->now_ms());
        d->replan(id, vault_sync_reconcile::minimum_poll_ms);
    } else {
        // The same source met a 409 again: spaced out as skips that stay are, no loop of
        // requests.
        const std::int64_t wait = std::min<std::int64_t>(
            std::int64_t(vault_sync_reconcile::minimum_poll_ms) << std::min(entry.refusals - 1, 20),
            vault_sync_reconcile::idle_poll_ms);
        // The wait doubles with each refusal of the same version: with a minimum of 1000 ms the
        // second gives 2000, the third 4000, up to the idle interval. The capped shift keeps the
        // value well inside 64 bits however often it is refused.
        entry.retry_at_ms = d->now_ms() + wait;
        VF_LOG_INFO("desktop_agent vault_sync changed_upload_backoff sync_root_fp={} path_fp={} "
                    "refusals={} delay_ms={}",
            diagnostic_fingerprint(id), diagnostic_fingerprint(path, 12), entry.refusals, wait);
        d->arm_changed_upload_retry(id);
    }
    // The last pass's "queued" is over once nothing of the root is left to run; until a pass
    // offers the edit again the root says what it waits for, never that it is current. The
    // caller publishes it, with the condition that says why.
    AgentVaultSyncState &s = d->sync();
    // Rewritten only when the root is on display, no pass runs and its queue is empty; until then
    // the existing text about queued work still holds.
    if (d->root_is_selected_by_id(id) && !s.pass_running && d->queue_summary(id).total == 0) {
        vault_sync::VaultSyncRootStatusInput waiting;
        waiting.uploads_held_by_vault = d->changed_uploads_not_offered(id);
        s.status_text = vault_sync::vault_sync_root_status(waiting).text;
    }
    return entry.refusals;
}

// Makes the held edits due but starts no pass; the result tells the caller whether any of them was
// still waiting.
bool AgentVaultSyncReconcileService::offer_held_uploads_now(const QString &sync_root_id)
{
    return d->offer_held_changed_uploads(sync_root_id);
}

void AgentVaultSyncReconcileService::forget_upload_vault_change(
    const QString &sync_root_id, const QString &relative_path)
{
    const auto root = d->changed_uploads.find(sync_root_id.trimmed());
    if (root == d->changed_uploads.end())
        return;
    root->remove(vault_sync::normalize_relative_path(relative_path));
    // A root without entries is removed altogether, as apply_changed_uploads also does, so finding
    // a root here normally means that something is recorded for it.
    if (root->isEmpty())
        d->changed_uploads.erase(root);
}

QHash<QString, std::int64_t> AgentVaultSyncReconcileService::uploads_held_after_vault_change(
    const QString &sync_root_id) const
{
    return d->held_changed_uploads(sync_root_id);
}

bool AgentVaultSyncReconcileService::root_is_selected_by_id(const QString &sync_root_id) const
{
    return d->root_is_selected_by_id(sync_root_id);
}

bool AgentVaultSyncReconcileService::pass_thread_running() const
{
    return d->pass_thread_alive();
}

QStringList AgentVaultSyncReconcileService::pending_root_ids() const
{
    return d->pending_root_ids;
}

QString AgentVaultSyncReconcileService::last_root_id() const
{
    return d->last_root_id;
}

// A root without a recorded follow-up answers with the minimum, which is why reset_follow_up only
// needs to remove the entry.
int AgentVaultSyncReconcileService::follow_up_delay_ms(const QString &sync_root_id) const
{
    const auto found = d->follow_ups.constFind(sync_root_id.trimmed());
    return found == d->follow_ups.cend() ? vault_sync_reconcile::minimum_poll_ms : found->delay_ms;
}

} // namespace vorlen::desktop::agent_detail
