/*
 * Turns what a sync pass reports into the agent's visible state, its saved records and the time of
 * the next pass. Progress updates change the progress fields while a pass runs; its result then
 * goes through `finish_worker_result`, which rejects stale ones, to `handle_result`, which takes
 * one of four ways: stopped, completed, failed, or refused for lack of authorization. Between
 * passes `run_held_batch` queues leftovers of the last plan through the same host call a pass
 * result uses. All of them share one sync timer, so order matters: the general poll is set first,
 * and a follow-up, a 409 retry or a marked extra pass may then change it.
 */
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service_p.h"

#include "desktop_agent/runtime_core/desktop_agent_runtime_snapshot_builder.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "desktop_client/vault_sync/vault_sync_safety_event.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

// Wall-clock seconds, for the times saved with a root. Ages and delays in this code are measured
// with `now_ms()` instead, so a changed system clock does not disturb them.
std::int64_t reconcile_now_seconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The inputs of the root's status from a pass that queued its work; the waiting counts the
// engine keeps itself are the caller's.
vault_sync::VaultSyncRootStatusInput reconcile_status_input(
    const vault_sync::VaultSyncWorkerResult &result, int uploads_queued, int downloads_queued,
    int skipped, int deferred)
{
    vault_sync::VaultSyncRootStatusInput input;
    input.uploads_queued = uploads_queued;
    input.downloads_queued = downloads_queued;
    input.local_tree_trash_ops = result.local_tree_trash_ops;
    input.remote_authoritative_preserves = result.remote_authoritative_preserves;
    // Folder-tree trash moves are part of `deletions` and have their own field, so they are taken
    // out here: 5 deletions with 2 tree moves give 3 others.
    input.other_deletions = result.deletions - result.local_tree_trash_ops;
    input.folder_deletions_pending_retry = result.tombstones_retained;
    // A name's skip is counted as that, not again among the other skips.
    input.skipped = std::max(0, skipped - result.name_skips);
    // Everything the pass planned but did not queue: what the queue put off as well as what the
    // pass itself held back. With 10 put off by the queue, 700 uploads and 20 downloads deferred,
    // the status speaks of 730.
    input.remaining = deferred + result.deferred_uploads + result.deferred_downloads;
    input.entries_waiting_for_vault = result.entries_waiting_for_vault;
    input.local_deletions_waiting = result.local_deletions_waiting;
    input.refused_uploads = result.refused_uploads;
    input.name_skips = result.name_skips;
    input.pending_delete_folder_entries = result.pending_delete_folder_entries;
    input.folder_not_looked_at = !result.entries_counted;
    return input;
}

} // namespace

// Compares with the last update that was let through, not the last one seen. After one forwarded
// at 1000 ms, a mere count change at 1200 is dropped and one at 1250 goes out, since the limit is
// strict. A dropped update is not kept for later; the next admitted one carries newer counts.
bool VaultSyncProgressThrottle::admit(
    const vault_sync::VaultSyncProgressUpdate &update, std::int64_t now_ms)
{
    // A total of 0 means the amount is not known yet, so 0 of 0 must not count as final; otherwise
    // each such update would get past the time limit.
    const bool final_update = update.total >= 1 && update.completed >= update.total;
    if (forwarded_ && update.phase == phase_ && update.detail == detail_
        && update.waiting_for_memory == waiting_for_memory_ && !final_update
        && now_ms - forwarded_at_ms_ < vault_sync_reconcile::progress_throttle_ms)
        return false;
    // Reached by admitted updates alone. Were the time also stored for dropped ones, a steady
    // stream of updates 100 ms apart would push the limit ahead of itself and nothing more would
    // go out.
    phase_ = update.phase;
    detail_ = update.detail;
    waiting_for_memory_ = update.waiting_for_memory;
    forwarded_ = true;
    forwarded_at_ms_ = now_ms;
    return true;
}

// Serves `schedule_follow_up` as the test for "the same items again". An empty result means that
// no condition was a skip, and the follow-up is then not spaced out.
QString vault_sync_skip_signature(const std::vector<DesktopVaultSyncCondition> &conditions)
{
    QStringList entries;
    for (const DesktopVaultSyncCondition &condition : conditions) {
        if (condition.severity.trimmed().compare(QLatin1String("skipped"), Qt::CaseInsensitive)
            != 0)
            continue;
        // Conditions without a vault path fall back to the local one, so two such items with the
        // same reason still give different entries.
        const QString path = condition.relative_path.trimmed().isEmpty()
            ? condition.local_relative_path
            : condition.relative_path;
        // The reason is part of the entry: an item skipped first for one reason and then for
        // another counts as a change and starts the spacing over.
        entries.append(QStringLiteral("%1:%2").arg(condition.reason.trimmed(),
            diagnostic_fingerprint(vault_sync::normalize_relative_path(path))));
    }
    // Sorting and removing repeats make the text independent of the order in which a pass met the
    // items and of how often it reported one.
    entries.sort();
    entries.removeDuplicates();
    return entries.join(QLatin1Char('\n'));
}

void AgentVaultSyncReconcileService::Impl::apply_progress(
    const vault_sync::VaultSyncProgressUpdate &update, const QString &run_id,
    std::uint64_t sequence)
{
    AgentVaultSyncState &s = sync();
    // Updates are posted from the pass thread and can arrive after the pass was stopped or
    // replaced. The sequence, the run id and the running flag must all match, or an old pass would
    // overwrite the progress of a newer one.
    if (stopped || sequence != *deps.run_sequence || s.progress.job_id != run_id || !s.pass_running)
        return;
    AgentVaultSyncProgressState &p = s.progress;
    p.phase_text = update.phase;
    p.waiting_for_transfer_memory = update.waiting_for_memory;
    p.detail_text = update.detail;
    p.done = update.completed;
    p.total = update.total;
    // Keeps the fraction within 0 and 1: 3 of 4 gives 0.75, 5 of 4 gives 1.0, and a total below 1
    // gives 0.0 rather than a division by zero.
    p.progress = update.total < 1
        ? 0.0
        : std::clamp(
            static_cast<double>(update.completed) / static_cast<double>(update.total), 0.0, 1.0);
    p.indeterminate = update.indeterminate;
    // The pass may belong to a workspace that is not the open one. Its progress fields are still
    // updated, but the status line belongs to the selected workspace.
    if (p.workspace_id == deps.vault_state.selected_workspace_id)
        s.status_text = update.phase;
    if (deps.schedule_snapshot_broadcast)
        deps.schedule_snapshot_broadcast();
}

void AgentVaultSyncReconcileService::Impl::finish_worker_result(
    const vault_sync::VaultSyncWorkerResult &result, std::uint64_t sequence)
{
    // After a lock, a clear, a pause or a newer launch the pass no longer speaks for its root.
    if (stopped || sequence != *deps.run_sequence || !deps.host)
        return;
    // Ends the watcher's reconcile phase before the result is handled, because each outcome in
    // `handle_result` then restores the watcher in its own way.
    deps.host->end_reconcile_watcher(result.root.sync_root_id, result.watch_directories);
    // Noted for failed and cancelled passes as well: it marks when a result arrived, not that it
    // was good.
    last_pass_ended_ms.insert(result.root.sync_root_id.trimmed(), now_ms());
    handle_result(result);
    // After the result's own poll: the pass asked for during this one comes first.
    run_pass_again_if_marked(result.root.sync_root_id);
    // Read after everything that may have set the timer, so the log shows the interval that really
    // applies; 0 means no poll is armed.
    const bool armed = deps.sync_timer && deps.sync_timer->isActive();
    VF_LOG_INFO(
        "desktop_agent vault_sync poll_armed sync_root_fp={} interval_ms={} degraded_root={}",
        diagnostic_fingerprint(result.root.sync_root_id.trimmed()),
        armed ? deps.sync_timer->interval() : 0,
        deps.host->root_watch_degraded(result.root.sync_root_id.trimmed()));
}

void AgentVaultSyncReconcileService::Impl::handle_result(
    const vault_sync::VaultSyncWorkerResult &result)
{
    AgentVaultSyncState &s = sync();
    s.unreadable_remote_metadata_count = result.metadata_unreadable;
    s.unreadable_remote_metadata_fingerprints = result.unreadable_metadata_fingerprints;

    // The result carries the root as it was when the pass began. The copy takes over what has
    // changed since, and is what gets saved and shown from here on.
    DesktopVaultSyncRoot copy = result.root;
    if (s.root && s.root->sync_root_id == copy.sync_root_id) {
        // The user may have paused or moved the root while the pass ran; that wins.
        copy.enabled = s.root->enabled;
        copy.local_path = s.root->local_path;
        // A pause from any side holds: the pass's own root, its result, or the current state. None
        // of them can undo another's pause here.
        copy.paused = copy.paused || result.paused || s.root->paused;
    } else if (result.paused) {
        copy.paused = true;
    }
    const std::int64_t now = reconcile_now_seconds();
    if (result.ok) {
        // The scan time moves forward for a successful result alone; after a failure the saved
        // root keeps the time of its last good scan beside the new error.
        copy.last_scan_at = now;
        copy.last_error.clear();
    } else {
        copy.last_error = result.message;
    }
    copy.updated_at = now;
    // A control saved while the pass ended (its result not yet applied here) keeps its flags.
    if (store_available())
        (void)deps.state_store->save_vault_sync_root_after_pass(copy);

    const bool selected = root_is_selected(copy);
    if (selected) {
        s.root = copy;
        s.read_only = copy.read_only;
    }
    // A control saved while the pass ended stops the root: what the pass planned goes no
    // further than a cancelled pass's would, so no transfer, condition or review of a folder
    // being paused, cancelled, disabled or left outlives it.
    const bool stopped_by_control = deps.host->control_stops_root(copy.sync_root_id);
    if (stopped_by_control && !result.cancelled)
        VF_LOG_INFO("desktop_agent vault_sync result_set_aside_for_control sync_root_fp={} ok={}",
            diagnostic_fingerprint(copy.sync_root_id.trimmed()), result.ok);
    // Done before the outcomes branch, since each of them returns on its own. Every snapshot
    // broadcast below therefore already shows the pass as ended.
    clear_pass_state();
    deps.host->reconcile_finished();
    // What the pass moved in the vault shows in the open listing as the user's own changes do,
    // a cancelled or failed pass's included.
    if (selected && result.vault_changed && deps.vault_changed)
        deps.vault_changed();
    if (selected)
        deps.host->refresh_trash_for_root(copy, result.ok, true);

    const QString id = copy.sync_root_id.trimmed();
    // Counts from a pass that broke off could be too small, so the sizes of the last completed
    // scan stay in place as the hint for the next one.
    if (result.ok && !result.cancelled)
        last_scan_sizes.insert(id, ScanSize{result.local_files, result.local_dirs});
    const auto broadcast = [this]() {
        if (deps.broadcast_snapshot)
            (void)deps.broadcast_snapshot();
    };
    // Hands over the folder the pass worked in next to the copy, whose `local_path` may be a newer
    // one. Each way out of this method calls it once, before its broadcast.
    const auto restore_watcher = [&](const QStringList &directories, bool apply) {
        deps.host->restore_watcher_after_reconcile(
            copy, result.root.local_path, directories, apply);
    };

    // Only a completed pass's result holds uploads for later batches; it replaces any before.
    // A queue that ran low while the pass ran still wants the batch its result holds.
    held_plans.remove(id);
    if (!result.ok || result.cancelled || stopped_by_control)
        drop_held_plan(id);
    // Tested before `result.ok`, so that a pass which succeeded but was overtaken by a control
    // does not reach the queue.
    if (result.cancelled || stopped_by_control) {
        reset_follow_up(id);
        if (selected) {
            s.error.clear();
            s.status_text = copy.paused ? QStringLiteral("Vault Sync is paused")
                                        : QStringLiteral("Vault Sync canceled");
        }
        // A root that may still run is looked at again in 60 seconds, provided the keys are held.
        // For a paused or disabled root this branch sets no poll.
        if (copy.enabled && !copy.paused) {
            if (key_material_held())
                restart_sync_timer(vault_sync_reconcile::active_poll_ms);
            else
                stop_sync_timer();
        }
        restore_watcher({}, false);
        broadcast();
        return;
    }

    const int idle_poll = deps.host->root_watch_degraded(id)
        ? vault_sync_reconcile::degraded_idle_poll_ms
        : vault_sync_reconcile::idle_poll_ms;
    if (result.ok) {
        int uploads_queued = 0;
        int downloads_queued = 0;
        int skipped = result.skipped;
        int deferred = 0;
        QString queue_error;
        // Counted before the result is queued. Afterwards the new records would be in this sum
        // too, and the status would count them twice.
        const int earlier_unfinished = queue_summary(id).total;
        if (deps.host->queue_worker_result(
                result, &uploads_queued, &downloads_queued, &skipped, &deferred, &queue_error)) {
            // Stored once the first part is safely queued; when queueing fails no plan remains and
            // the next run is a full pass. The age limit grows with the pass: one that took 1
            // second gets the 60-second minimum, one that took 10 seconds gets 300 seconds.
            if (result.held_uploads && !result.held_uploads->empty()) {
                held_plans.insert(id,
                    VaultSyncHeldPlan { result.held_uploads, 0, now_ms(),
                        vault_sync_reconcile::held_plan_age_limit_ms(result.pass_elapsed_ms),
                        result.root.local_path });
                VF_LOG_INFO("desktop_agent vault_sync held_plan sync_root_fp={} held={}",
                    diagnostic_fingerprint(id), result.held_uploads->size());
            }
            (void)deps.host->save_conditions_and_resolve_stale(copy, result.conditions);
            vault_sync::VaultSyncRootStatusInput status
                = reconcile_status_input(result, uploads_queued, downloads_queued, skipped, deferred);
            // A hold that ran out while the pass ran is still only here: counted until a pass
            // offers it.
            status.uploads_held_by_vault = changed_uploads_not_offered(id);
            status.unfinished_transfers = earlier_unfinished;
            // A change seen while the pass ran is still only here until the next pass.
            status.change_seen_while_running = pass_again_after_running.contains(id);
            clear_pending_safety_event(result.root.sync_root_id);
            if (selected) {
                s.error.clear();
                s.status_text = vault_sync::vault_sync_root_status(status).text;
            }
            restore_watcher(result.watch_directories, true);
            // Sets the general poll first. The follow-up below may then replace it with a sooner
            // or a spaced-out run, and the 409 retry is compared with whatever is due by that
            // time.
            schedule_after_result(true, uploads_queued, downloads_queued, result.deletions, skipped,
                deferred + result.deferred_uploads, result.deferred_downloads,
                result.tombstones_retained, idle_poll);
            if (result.replan_requested)
                schedule_follow_up(copy, result);
            else
                reset_follow_up(id);
            arm_changed_upload_retry(id);
            broadcast();
            return;
        }
        // The pass went well but its work could not be queued. It is treated as a failure: the
        // queue's error is shown and the root is tried again at the active poll, not the idle one.
        reset_follow_up(id);
        if (selected) {
            s.error = queue_error;
            s.status_text = queue_error;
        }
        schedule_after_result(false, uploads_queued, downloads_queued, result.deletions, skipped,
            deferred + result.deferred_uploads, result.deferred_downloads,
            result.tombstones_retained, idle_poll);
        restore_watcher(result.watch_directories, true);
        broadcast();
        return;
    }

    // `none` means an ordinary failure, whose message is shown as it is. The other kinds are about
    // access to the vault and are handled at the end, without showing the raw message.
    const vault::VaultAuthorizationFailureKind failure
        = vault::classify_vault_authorization_failure(result.http_status, result.error_code,
            result.error_category, result.authorization_generation_failure);
    if (failure == vault::VaultAuthorizationFailureKind::none) {
        if (selected) {
            s.error = result.message;
            s.status_text = result.message;
        }
        // Comes after the plain message was set, so the title and message of the event replace it
        // on screen.
        if (result.safety_event)
            set_pending_safety_event(*result.safety_event);
        schedule_after_result(false, 0, 0, 0, result.skipped, result.deferred_uploads,
            result.deferred_downloads, result.tombstones_retained, idle_poll);
        // A rename, move or Vault Trash move the vault refused with 409 met a vault that
        // changed: planned again at once, spaced out only while the same refusal repeats.
        if (result.http_status == 409)
            schedule_follow_up(copy, result);
        else
            reset_follow_up(id);
        arm_changed_upload_retry(id);
        restore_watcher({}, false);
        broadcast();
        return;
    }

    reset_follow_up(id);
    // Two cases remain: access was withdrawn, or it has to be refreshed. They share the cleanup
    // and differ in the text, the saved error and how soon the root runs again.
    const bool revoked = failure == vault::VaultAuthorizationFailureKind::revoked;
    if (deps.transfer_coordinator)
        (void)deps.transfer_coordinator->remove_sync_transfer_records(id, true, true);
    if (store_available()) {
        // A download's replacement intent guards a local file set aside; it must survive.
        for (const DesktopVaultSyncMutationIntent &intent :
            deps.state_store->vault_sync_mutation_intents(id)) {
            if (intent.mutation_kind != QLatin1String("download_replacement"))
                (void)deps.state_store->remove_vault_sync_mutation_intent(intent.intent_id);
        }
    }
    copy.enabled = true;
    copy.paused = false;
    // Replaces the pass's message, which the earlier save had stored. The marker stays with a root
    // whose access was revoked; a mere refresh leaves no error behind.
    copy.last_error = revoked ? QStringLiteral("waiting_for_access") : QString();
    copy.updated_at = reconcile_now_seconds();
    if (store_available())
        (void)deps.state_store->save_vault_sync_root(copy);
    if (selected) {
        s.root = copy;
        s.error.clear();
        s.status_text = revoked ? QStringLiteral("Waiting for Vault access")
                                : QStringLiteral("Refreshing Vault access");
    }
    restore_watcher({}, false);
    broadcast();
    // Withdrawn access is not likely to return within a second, so it is asked about every 60
    // seconds. A refresh puts the root first in line and runs after 1 second.
    if (revoked) {
        if (key_material_held())
            restart_sync_timer(vault_sync_reconcile::active_poll_ms);
        else
            stop_sync_timer();
    } else {
        replan(id, vault_sync_reconcile::minimum_poll_ms);
    }
}

// Answers whether the run was dealt with here. False sends the caller on to a full pass; true
// means a batch was tried, even if its queueing failed, and the timer has been set.
bool AgentVaultSyncReconcileService::Impl::run_held_batch(const DesktopVaultSyncRoot &root,
    const QSet<QString> &active_paths, int earlier_unfinished)
{
    const QString id = root.sync_root_id.trimmed();
    const auto found = held_plans.find(id);
    if (found == held_plans.end() || !found->uploads || found->next >= found->uploads->size())
        return false;
    // Each refusal drops the whole plan, not just this batch: whatever made it doubtful applies to
    // its remaining files too, and only a new pass can settle that.
    const auto decline = [&](const char *reason) {
        VF_LOG_INFO("desktop_agent vault_sync held_batch_declined sync_root_fp={} reason={}",
            diagnostic_fingerprint(id), reason);
        drop_held_plan(id);
        return false;
    };
    // With a limit of 60000 ms, a plan aged 62000 that has handed out 3000 files and has 100 left
    // needs about 2067 ms more. That makes 64067, within the 66000 allowed, so it goes on. With
    // 500 left it would need about 10333 ms and is declined.
    if (vault_sync_reconcile::held_plan_aged(now_ms() - found->made_at_ms, found->max_age_ms,
            found->next, found->uploads->size() - found->next))
        return decline("aged");
    if (found->local_path != root.local_path)
        return decline("folder_changed");
    if (deps.host->root_watch_degraded(id))
        return decline("watch_degraded");
    if (pass_again_after_running.contains(id) || deps.host->control_stops_root(id))
        return decline("change_pending");
    // Keeps the list alive on its own: the map entry may be erased below, and the queue call may
    // drop the plan, while the specs are still in use.
    const std::shared_ptr<const vault_sync::VaultSyncHeldUploads> uploads = found->uploads;
    const std::size_t begin = found->next;
    // Limited to 0 before the cast, as a negative number would become a huge unsigned one. With
    // 470 active paths 30 files may go; with 500 or more none do, and the plan stays where it is.
    const auto room = static_cast<std::size_t>(std::max(
        0, vault_sync_reconcile::transfer_admission_limit - static_cast<int>(active_paths.size())));
    const std::size_t end = std::min(uploads->size(), begin + room);
    QString changed;
    // Looks at the files of this batch alone, right before they are queued. A single changed one
    // is enough to give up the plan, since it shows that the folder has moved on.
    std::optional<QList<vault_sync::VaultSyncUploadQueueSpec>> specs
        = vault_sync::vault_sync_recheck_held_uploads(*uploads, begin, end, &changed);
    if (!specs) {
        VF_LOG_INFO("desktop_agent vault_sync held_upload_changed sync_root_fp={} path_fp={}",
            diagnostic_fingerprint(id), diagnostic_fingerprint(changed, 12));
        return decline("source_changed");
    }
    const std::size_t remaining = uploads->size() - end;
    // The position moves on before queueing. That loses nothing on failure, because the plan is
    // then dropped and a pass finds the files again. After the erase `found` must not be used.
    if (remaining == 0)
        held_plans.erase(found);
    else
        found->next = end;

    // Dressed up as a successful pass result with uploads only, so the batch takes the same way
    // into the queue and the status text as a real pass does.
    vault_sync::VaultSyncWorkerResult batch;
    batch.ok = true;
    batch.root = root;
    for (vault_sync::VaultSyncUploadQueueSpec &spec : *specs) {
        // A path that already has an active transfer is left out, so that it is not uploaded
        // twice. The plan has moved past it all the same and does not offer it again.
        if (!active_paths.contains(vault_sync::normalize_relative_path(spec.relative_path)))
            batch.upload_specs.append(std::move(spec));
    }
    // Lets the status and the poll know that the plan is not finished. Of 1200 held files with 500
    // handed out, 700 are reported as remaining, which also keeps the poll at 60 seconds.
    batch.deferred_uploads = static_cast<std::int32_t>(remaining);
    int uploads_queued = 0;
    int downloads_queued = 0;
    int skipped = 0;
    int deferred = 0;
    QString queue_error;
    AgentVaultSyncState &s = sync();
    const bool selected = root_is_selected(root);
    const int idle_poll = deps.host->root_watch_degraded(id)
        ? vault_sync_reconcile::degraded_idle_poll_ms
        : vault_sync_reconcile::idle_poll_ms;
    // The queue may drop the plan (a file no longer the one planned): nothing of it is read
    // after this.
    const bool queued = deps.host->queue_worker_result(
        batch, &uploads_queued, &downloads_queued, &skipped, &deferred, &queue_error);
    VF_LOG_INFO("desktop_agent vault_sync held_batch sync_root_fp={} queued={} skipped={} "
                "remaining={} ok={}",
        diagnostic_fingerprint(id), uploads_queued, skipped, remaining, queued);
    // The plan goes because its position is already past files that were not queued. The error is
    // shown and the next poll is set as after a failed pass.
    if (!queued) {
        drop_held_plan(id);
        if (selected) {
            s.error = queue_error;
            s.status_text = queue_error;
        }
        schedule_after_result(false, uploads_queued, 0, 0, skipped,
            deferred + static_cast<int>(remaining), 0, 0, idle_poll);
    } else {
        if (selected) {
            s.error.clear();
            vault_sync::VaultSyncRootStatusInput status
                = reconcile_status_input(batch, uploads_queued, 0, skipped, deferred);
            status.uploads_held_by_vault = changed_uploads_not_offered(id);
            status.unfinished_transfers = earlier_unfinished;
            s.status_text = vault_sync::vault_sync_root_status(status).text;
        }
        // A replan the queue asked for (a file changed since its pass) keeps its second.
        schedule_after_result(true, uploads_queued, 0, 0, skipped,
            deferred + static_cast<int>(remaining), 0, 0, idle_poll);
        arm_changed_upload_retry(id);
    }
    // A batch of thousands of rows: built at once, the whole snapshot cost more than the
    // batch's admission, and the next coalesced broadcast carries it a moment later.
    if (deps.schedule_snapshot_broadcast)
        deps.schedule_snapshot_broadcast();
    else if (deps.broadcast_snapshot)
        (void)deps.broadcast_snapshot();
    return true;
}

// The unnamed argument is the number of skipped items: skips alone do not shorten the poll, as
// looking again sooner would not change them. Follow-ups for them are the business of
// `schedule_follow_up`.
void AgentVaultSyncReconcileService::Impl::schedule_after_result(bool ok, int uploads_queued,
    int downloads_queued, int deletions, int, int uploads_remaining, int downloads_remaining,
    int folder_deletions_pending, int quiet_poll_ms)
{
    // Without the keys no pass could do its work, so the timer is stopped rather than left to fire
    // in vain.
    if (!key_material_held()) {
        stop_sync_timer();
        return;
    }
    int interval = vault_sync_reconcile::active_poll_ms;
    // Waiting roots come before everything else, even after a failure: the timer then runs at 1
    // second, whatever this root's result was.
    if (!pending_root_ids.isEmpty()) {
        interval = vault_sync_reconcile::minimum_poll_ms;
    } else if (ok) {
        // Quiet means that nothing was queued, deleted or left over. One remaining upload is
        // enough for the 60-second poll; with all six at 0 the caller's idle interval applies, 15
        // minutes for a root with reliable watches.
        const bool quiet = uploads_queued <= 0 && downloads_queued <= 0 && deletions <= 0
            && uploads_remaining <= 0 && downloads_remaining <= 0 && folder_deletions_pending <= 0;
        interval = quiet ? quiet_poll_ms : vault_sync_reconcile::active_poll_ms;
    }
    restart_sync_timer(interval);
}

void AgentVaultSyncReconcileService::Impl::schedule_follow_up(
    const DesktopVaultSyncRoot &root, const vault_sync::VaultSyncWorkerResult &result)
{
    const QString id = root.sync_root_id.trimmed();
    if (id.isEmpty())
        return;
    const QString signature = vault_sync_skip_signature(result.conditions);
    int delay = vault_sync_reconcile::minimum_poll_ms;
    if (signature.isEmpty()) {
        reset_follow_up(id);
    } else {
        auto found = follow_ups.find(id);
        // A different set of skipped items is news and starts again at 1 second; only an exact
        // repeat is slowed down.
        if (found != follow_ups.end() && found->signature == signature) {
            // The same items stay skipped: another pass a second later would find them again.
            const int cap = deps.host->root_watch_degraded(id)
                ? vault_sync_reconcile::degraded_idle_poll_ms
                : vault_sync_reconcile::idle_poll_ms;
            // Doubles from 1 second to 2, 4 and so on up to 512, then stops at 900. For a degraded
            // root 32 is followed by 60. The cap also shortens: a root at 512 seconds that becomes
            // degraded comes down to 60.
            const int next
                = static_cast<int>(std::min<std::int64_t>(std::int64_t(found->delay_ms) * 2, cap));
            if (next != found->delay_ms) {
                found->delay_ms = next;
                VF_LOG_INFO(
                    "desktop_agent vault_sync follow_up_backoff sync_root_fp={} delay_ms={}",
                    diagnostic_fingerprint(id), next);
            }
            delay = found->delay_ms;
        } else {
            follow_ups.insert(
                id, VaultSyncFollowUpBackoff { signature, vault_sync_reconcile::minimum_poll_ms });
        }
    }
    if (delay <= vault_sync_reconcile::minimum_poll_ms) {
        replan(id, vault_sync_reconcile::minimum_poll_ms);
        return;
    }
    // Removed first so that the root is in the list once, at the place chosen below.
    pending_root_ids.removeAll(id);
    if (!pending_root_ids.isEmpty()) {
        // Roots that asked for a pass go first; this one waits its turn behind them.
        pending_root_ids.append(id);
        // The timer serves the whole list, so a long delay here would hold up the roots in front.
        // The larger delay stays noted in `follow_ups` and is doubled from there at the next
        // repeat.
        delay = vault_sync_reconcile::minimum_poll_ms;
    } else {
        pending_root_ids.prepend(id);
    }
    if (key_material_held())
        restart_sync_timer(delay);
    else
        stop_sync_timer();
}

void AgentVaultSyncReconcileService::Impl::set_pending_safety_event(
    DesktopVaultSyncSafetyEvent event)
{
    event.pending = true;
    event.sync_root_id = event.sync_root_id.trimmed();
    // The id forms the key under which the event is saved, and the fingerprint tells which finding
    // it is about. An event lacking either is ignored and the current one stays.
    if (event.sync_root_id.isEmpty() || event.fingerprint.trimmed().isEmpty())
        return;
    if (store_available()) {
        const QString text
            = QString::fromUtf8(QJsonDocument(vault_sync::vault_sync_safety_event_to_json(event))
                                    .toJson(QJsonDocument::Compact));
        QString error;
        // A failed save is logged and the event is still shown; what is lost is the saved copy,
        // not the review in the running agent.
        if (!deps.state_store->set_setting(
                vault_sync::vault_sync_safety_pending_key(event.sync_root_id), text, &error))
            VF_LOG_WARNING(
                "desktop_agent vault_sync safety_pending_save_failed sync_root_fp={} error={}",
                diagnostic_fingerprint(event.sync_root_id), error);
    }
    AgentVaultSyncState &s = sync();
    s.error = event.message;
    s.status_text = event.title;
    // Moved last, because the message and title above are read from the same object.
    s.safety_event = std::move(event);
}

void AgentVaultSyncReconcileService::Impl::clear_pending_safety_event(const QString &sync_root_id)
{
    AgentVaultSyncState &s = sync();
    QString id = sync_root_id.trimmed();
    // A blank id stands for the event now shown, so its saved copy is removed along with it.
    if (id.isEmpty() && s.safety_event)
        id = s.safety_event->sync_root_id.trimmed();
    // Removed even when no event of this root is in memory, since one saved earlier could
    // otherwise come back later.
    if (!id.isEmpty() && store_available())
        (void)deps.state_store->remove_setting(vault_sync::vault_sync_safety_pending_key(id));
    // Another root's event stays in view. With the id still blank here, the event itself has none,
    // and it is cleared.
    if (s.safety_event && (id.isEmpty() || s.safety_event->sync_root_id.trimmed() == id))
        s.safety_event.reset();
}

} // namespace vorlen::desktop::agent_detail
