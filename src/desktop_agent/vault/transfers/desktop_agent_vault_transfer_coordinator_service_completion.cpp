/*
 * Carries what a transfer worker reports into memory, the state database and the published lists.
 * `finish_worker` takes a worker's last snapshot, gives its lane on and calls
 * `sync_resume_record`, where `apply_snapshot_record` updates the resume record and
 * `write_rows_of_snapshot` the queue row. Completed transfers pass through `write_snapshot_rows`,
 * which puts their writes in one write group and lets `finish_completion_group` run the effects
 * that must wait for the commit. A last snapshot the database refused is parked and tried again by
 * `retry_final_snapshots`. Applying comes before writing, since the rows are built from the
 * updated record.
 */
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_lane_pool.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_queue_transitions.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault/vault_workspace.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "native_relay/vault/vault_download_output.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QSet>

#include <functional>
#include <utility>
#include <vector>

namespace vorlen::desktop::agent_detail {

namespace {

using SnapshotState = vault::VaultTransferState;

// With the store open, an upload in one of these states needs the database's consent before memory
// takes the snapshot, and a download's record is saved even when nothing else changed.
bool paused_failed_or_final(SnapshotState state)
{
    return state == SnapshotState::paused || state == SnapshotState::failed || vault::vault_transfer_is_terminal_state(state);
}

// Payload and update time are left out of the comparison, so a running transfer's repeated
// snapshots, which leave these five fields as they are, cause no update of the row.
bool queue_change_worth_saving(const DesktopTransferQueueRecord &a, const DesktopTransferQueueRecord &b)
{
    return a.state != b.state || a.safe_error_message != b.safe_error_message || a.retry_count != b.retry_count
        || a.next_attempt_at != b.next_attempt_at || a.completed_at != b.completed_at;
}

} // namespace

// Handles a single snapshot from start to end. When it was not applied (no transfer id, no resume
// record, a row already ended, a refused save), the queue row must not be touched either, so the
// work stops. A completed one takes the group path as a batch of one, so its row changes and
// removals still share a commit.
void AgentVaultTransferCoordinatorService::Impl::sync_resume_record(const vault::VaultTransferSnapshot &snapshot,
                                                                    std::uint64_t control)
{
    std::optional<SnapshotRows> rows = apply_snapshot_record(snapshot, control, PolicySave::locked);
    if (!rows)
        return;
    // A running transfer's progress: written as it comes, with no group to gather it in.
    if (!snapshot_rows_groupable(*rows)) {
        write_rows_of_snapshot(*rows);
        return;
    }
    std::vector<SnapshotRows> one;
    one.push_back(std::move(*rows));
    write_snapshot_rows(one);
}

// Returns what is still to be written, or nothing when the caller must stop. The resume record and
// the published snapshot change here; the queue row is left to `write_rows_of_snapshot`, except
// for a superseded sync item, whose row is removed at once.
std::optional<AgentVaultTransferCoordinatorService::Impl::SnapshotRows>
AgentVaultTransferCoordinatorService::Impl::apply_snapshot_record(const vault::VaultTransferSnapshot &snapshot,
                                                                  std::uint64_t control, PolicySave policy_save)
{
    const QString key = snapshot.transfer_id.trimmed();
    if (key.isEmpty() || !committed_batch_cancel_fence_allows_snapshot(key, snapshot.state))
        return std::nullopt;
    AgentVaultState &s = state();
    const auto held = s.resume_records.constFind(key);
    if (held == s.resume_records.constEnd())
        return std::nullopt;
    // A copy, because removals below change the table, and because the old values are compared
    // with the new ones further down.
    const DesktopVaultResumeRecord resume = *held;
    const bool final_snapshot = vault::vault_transfer_is_terminal_state(snapshot.state);
    const QString queue_id = queue_id_for_transfer(key);
    std::optional<DesktopTransferQueueRecord> queue = queue_record(queue_id);
    if (queue) {
        // The first ending wins: a late snapshot cannot move a completed or failed row. A
        // cancelled row ignores progress too, but a final snapshot shows that the worker is done,
        // so the resume record kept until then can go.
        if (queue->state == DesktopTransferQueueState::completed || queue->state == DesktopTransferQueueState::failed)
            return std::nullopt;
        if (queue->state == DesktopTransferQueueState::cancelled) {
            if (final_snapshot)
                remove_resume_record_or_retry(key, true);
            return std::nullopt;
        }
    }

    // A Vault Sync item that changed under a running transfer is planned again, not resumed. So
    // is one whose file went from its path before the upload opened it (a checkout or a move
    // while it waited for a lane), as when a launch finds it gone: the next pass sees where it went.
    const bool is_upload = snapshot.direction == vault::VaultTransferDirection::upload
        && resume.direction == vault::VaultTransferDirection::upload;
    const bool is_download = snapshot.direction == vault::VaultTransferDirection::download
        && resume.direction == vault::VaultTransferDirection::download;
    // Two shapes count as a changed source: an upload paused without the right to resume, whose
    // reason or error text says so, and a failed one whose error says the file is missing. A
    // paused upload that may still resume is not matched and keeps its record.
    const bool changed_source = is_upload
        && ((snapshot.state == SnapshotState::paused && !snapshot.resume_eligible
                && (snapshot.failure_reason == vault::VaultTransferFailureReason::upload_source_changed
                    || desktop_upload_source_error_is_changed(snapshot.safe_error_message)))
            || (snapshot.state == SnapshotState::failed
                && desktop_upload_source_error_is_missing(snapshot.safe_error_message)));
    const bool changed_output =
        !changed_source && is_download
        && snapshot.failure_reason == vault::VaultTransferFailureReason::download_output_changed;
    if (changed_source || changed_output) {
        // Only a transfer whose batch id yields a sync root is superseded; another goes on below
        // as a plain paused or failed one. Snapshot, queue row and replan follow only once the
        // resume record and its secrets are gone, but the report ends here in either case.
        if (const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(resume.batch_id)) {
            if (remove_resume_record_and_secrets(key, true)) {
                erase_transfer_snapshot(key);
                if (!queue_id.isEmpty())
                    remove_queue_record(queue_id, true, true);
                if (sync_observer)
                    sync_observer->schedule_replan(*root);
                VF_LOG_INFO("desktop_agent vault_sync changed_{}_superseded sync_root_fp={} transfer_fp={} "
                            "relative_path_fp={}",
                            changed_source ? "upload_source" : "download_output", diagnostic_fingerprint(*root, 12),
                            diagnostic_fingerprint(key, 12), diagnostic_fingerprint(resume.relative_path, 12));
            }
            return std::nullopt;
        }
    }

    DesktopVaultResumeRecord updated = resume;
    if (!snapshot.object_id.trimmed().isEmpty())
        updated.object_id = snapshot.object_id.trimmed();
    // Once true it stays true: a later snapshot without an object id does not take back the one
    // already recorded.
    updated.prepared = updated.prepared || !updated.object_id.trimmed().isEmpty();
    updated.bytes_done = snapshot.bytes_done;
    updated.chunks_done = snapshot.chunks_done;
    // A total or size of 0 leaves the stored value alone: a record of 100 chunks that meets
    // `chunks_total` 0 keeps its 100. The two done counters above have no such condition and
    // follow the snapshot even down to 0.
    if (snapshot.bytes_total > 0)
        updated.bytes_total = snapshot.bytes_total;
    if (snapshot.chunks_total > 0)
        updated.chunk_count = snapshot.chunks_total;
    if (snapshot.chunk_size > 0)
        updated.chunk_size = snapshot.chunk_size;
    if (!snapshot.source_identity_json.trimmed().isEmpty())
        updated.source_identity_json = snapshot.source_identity_json;
    if (!snapshot.finalize_upload_request_json.trimmed().isEmpty())
        updated.finalize_upload_request_json = snapshot.finalize_upload_request_json;
    updated.resume_eligible = snapshot.resume_eligible;
    updated.auto_resume = snapshot.auto_resume;
    updated.last_error = snapshot.safe_error_message;
    const bool significant = paused_failed_or_final(snapshot.state) || resume.resume_eligible != updated.resume_eligible
        || resume.auto_resume != updated.auto_resume || resume.last_error != updated.last_error;

    if (state_store_open()) {
        if (updated.direction == vault::VaultTransferDirection::upload) {
            // An upload's record only ever takes what the database accepted for its own checkpoint:
            // a running one what its checkpoints' commits handed back (adopted as each landed),
            // so a progress snapshot reads nothing.
            // The queue row read above: nothing since has changed it.
            const std::optional<DesktopTransferQueueRecord> &current = queue;
            bool stored = false;
            if (current) {
                // The receipt starts from the checkpoint of the record as it was before this
                // snapshot. A paused, failed or final state must be saved before it counts as
                // stored; progress counts at once and adopts that same checkpoint. An upload
                // without a queue row is not stored and ends below.
                DesktopVaultUploadCheckpointReceipt receipt = desktop_vault_upload_checkpoint_of(resume);
                stored = !paused_failed_or_final(snapshot.state)
                    || (policy_save == PolicySave::when_changed
                            ? deps.state_store->save_vault_upload_policy_if_changed(
                                  resume, *current, snapshot.resume_eligible, snapshot.auto_resume,
                                  snapshot.safe_error_message, &receipt, nullptr)
                            : deps.state_store->save_vault_upload_policy(resume, *current, snapshot.resume_eligible,
                                                                         snapshot.auto_resume,
                                                                         snapshot.safe_error_message, &receipt,
                                                                         nullptr));
                if (stored)
                    adopt_desktop_vault_upload_checkpoint(updated, receipt);
            }
            if (!stored) {
                // A refused save may mean that the stored row was cancelled before memory heard of
                // it. The database is asked once more, and only a cancelled row lets the resume
                // record go; after any other refusal the record stays, so the final snapshot can
                // be tried again.
                if (current && final_snapshot) {
                    const std::optional<DesktopTransferQueueRecord> row =
                        deps.state_store->transfer_queue_record(current->queue_id, nullptr);
                    if (row && row->state == DesktopTransferQueueState::cancelled)
                        remove_resume_record_or_retry(key, true);
                }
                return std::nullopt;
            }
        } else if (significant || snapshot.chunks_done != resume.chunks_done
                   || updated.source_identity_json != resume.source_identity_json
                   || updated.finalize_upload_request_json != resume.finalize_upload_request_json) {
            // A download is saved per finished chunk and not per byte: `bytes_done` growing while
            // `chunks_done` stays at 3 changes memory only, and the step from 3 to 4 writes the
            // record.
            deps.state_store->save_vault_resume_record(updated, nullptr);
        }
    }
    // With the store open, an upload gets here only after its state was accepted, so memory does
    // not run ahead of the database.
    s.resume_records.insert(key, updated);

    vault::VaultTransferSnapshot published = snapshot;
    // An upload is published with its record's figures in place of the worker's, so the list
    // agrees with the checkpoint. Resuming is offered only when both the worker's snapshot and the
    // record permit it.
    if (updated.direction == vault::VaultTransferDirection::upload) {
        published.source_identity_json = updated.source_identity_json;
        published.object_id = updated.object_id;
        published.finalize_upload_request_json = updated.finalize_upload_request_json;
        published.bytes_done = updated.bytes_done;
        published.bytes_total = updated.bytes_total;
        published.chunk_size = updated.chunk_size;
        published.chunks_done = updated.chunks_done;
        published.chunks_total = updated.chunk_count;
        published.resume_eligible = updated.resume_eligible;
        published.auto_resume = updated.auto_resume;
        published.can_resume = snapshot.can_resume && updated.resume_eligible;
    }
    upsert_transfer_snapshot(std::move(published));
    // The snapshot is passed on as the worker sent it, not as published, so the queue row is
    // judged by the worker's own report.
    return SnapshotRows{snapshot, control, key, queue_id, std::move(updated)};
}

// A missing queue row does not keep a completed transfer out: its resume row and sync tracking
// still have to be settled. With the store closed there is no transaction to join, so the rows are
// handled one at a time.
bool AgentVaultTransferCoordinatorService::Impl::snapshot_rows_groupable(const SnapshotRows &rows) const
{
    if (rows.snapshot.state != SnapshotState::completed || !state_store_open())
        return false;
    // A row leaving failed resolves conditions in transactions of their own.
    const std::optional<DesktopTransferQueueRecord> queue = queue_record(rows.queue_id);
    return !queue || queue->state != DesktopTransferQueueState::failed;
}

// Rows that cannot join are written in the first loop, ahead of the group. The members are
// pointers into `batch`, which must stay unchanged until the group has finished. When a write
// group is already open or none can be started, the members are written by the same loop, but
// without new lists to collect in and without a commit here.
void AgentVaultTransferCoordinatorService::Impl::write_snapshot_rows(std::vector<SnapshotRows> &batch)
{
    // Completed transfers' queue rows, sync tracking rows and resume row removals are made
    // durable by one commit: a kill before it leaves each to resume as it stood, after it
    // nothing is owed.
    std::vector<const SnapshotRows *> members;
    for (const SnapshotRows &rows : batch) {
        if (snapshot_rows_groupable(rows))
            members.push_back(&rows);
        else
            write_rows_of_snapshot(rows);
    }
    if (members.empty())
        return;
    if (sync_observer) {
        sync_observer->completion_group_begins();
        std::vector<std::pair<const vault::VaultTransferSnapshot *, const DesktopVaultResumeRecord *>> completed;
        completed.reserve(members.size());
        for (const SnapshotRows *rows : members)
            completed.emplace_back(&rows->snapshot, &rows->updated);
        sync_observer->prepare_completed_transfers(completed);
    }
    std::vector<std::function<void()>> after_commit;
    std::vector<CompletedRowsOwed> owed;
    const bool grouped = !deps.state_store->in_write_group() && deps.state_store->begin_write_group(nullptr);
    if (grouped) {
        after_group_commit = &after_commit;
        completed_rows_owed = &owed;
    }
    // Runs on every way out, an exception included, so the pointer to the local list does not
    // outlive it and the observer's group is closed after it was opened. On the normal path that
    // is after the commit.
    const auto group_ends = qScopeGuard([this] {
        completed_rows_owed = nullptr;
        if (sync_observer)
            sync_observer->completion_group_ends();
    });
    for (const SnapshotRows *rows : members)
        write_rows_of_snapshot(*rows);
    // Collecting ends before the removals start, so the list is complete and does not change while
    // it is worked through.
    completed_rows_owed = nullptr;
    if (!owed.empty())
        remove_completed_group_rows(owed);
    if (grouped)
        finish_completion_group(members, after_commit);
}

// Does the removals that the members put aside, while the group is still open: resume rows first,
// then queue rows, then those completed saves that turn out to be needed. The database changes
// stand or fall with the group's commit, whereas the tables in memory change at once.
void AgentVaultTransferCoordinatorService::Impl::remove_completed_group_rows(const std::vector<CompletedRowsOwed> &owed)
{
    AgentVaultState &s = state();
    // The resume rows this agent holds go in one removal (a statement per table for all of
    // them); one it does not hold, or a removal the database refused, goes row by row.
    std::vector<DesktopVaultResumeRecord> held;
    QStringList one_by_one;
    for (const CompletedRowsOwed &rows : owed) {
        const auto found = s.resume_records.constFind(rows.key);
        if (found != s.resume_records.constEnd())
            held.push_back(*found);
        else
            one_by_one.append(rows.key);
    }
    if (!held.empty()) {
        std::vector<DesktopVaultResumeRecord> removed;
        QStringList keys;
        QString error;
        if (state_store_open()
            && deps.state_store->remove_vault_resume_records_and_upload_key_bundle_entries(
                held, &removed, &keys, &error, SqliteDesktopStateStore::ResumeReadBack::references)) {
            // What the database reports as removed decides what leaves memory. A partial file is
            // noted only for downloads with a local path, since its name is made from that path
            // and the transfer id.
            QStringList partial_files;
            for (const DesktopVaultResumeRecord &record : removed) {
                s.resume_records.remove(record.transfer_id);
                resume_cleanups_pending.remove(record.transfer_id);
                unsaved_runs_started.remove(record.transfer_id);
                if (record.direction == vault::VaultTransferDirection::download && !record.local_path.trimmed().isEmpty())
                    partial_files << vault::vault_partial_download_path(record.local_path, record.transfer_id);
            }
            keys.removeAll(QString());
            // Let go only once the group's commit made the removals durable.
            Q_ASSERT(after_group_commit);
            // The callbacks and lists are captured by value, because this function's locals are
            // gone by the time the effect runs.
            after_group_commit->push_back(
                [secrets = deps.queue_secret_removals, files = deps.queue_file_removals, keys, partial_files] {
                    if (!keys.isEmpty() && secrets)
                        secrets(keys, QStringLiteral("vault-resume-cleanup"));
                    if (!partial_files.isEmpty() && files)
                        files(partial_files, QStringLiteral("vault-partial-download-cleanup"));
                });
        } else {
            VF_LOG_WARNING("desktop_agent vault resume_group_cleanup_failed members={} error={}", held.size(),
                           diagnostic_text(error));
            // A refused group removal takes nothing out of memory; each record gets its own
            // attempt below, so one bad row does not hold up the others.
            for (const DesktopVaultResumeRecord &record : held)
                one_by_one.append(record.transfer_id);
        }
    }
    for (const QString &key : one_by_one)
        remove_resume_record_or_retry(key, true);

    // The pruned queue rows' stored rows go in one statement too.
    QStringList keys;
    for (const CompletedRowsOwed &rows : owed)
        keys.append(rows.key);
    const QStringList pruned = prune_completed_sync_records(keys);
    const QSet<QString> pruned_rows(pruned.begin(), pruned.end());
    if (!pruned.isEmpty() && state_store_open()) {
        QString error;
        // A refused deletion notes the ids as pending and starts the queue timer. An accepted one
        // also clears ids left over from an earlier refusal.
        if (deps.state_store->remove_transfer_queue_records(pruned, &error)) {
            for (const QString &id : pruned)
                stored_queue_removals_pending.remove(id);
        } else {
            for (const QString &id : pruned)
                stored_queue_removals_pending.insert(id);
            VF_LOG_WARNING("desktop_agent vault queue_rows_remove_failed rows={} error={}", pruned.size(),
                           diagnostic_text(error));
            start_queue_timer();
        }
    }
    for (const CompletedRowsOwed &rows : owed) {
        if (!rows.completed_save_owed)
            continue;
        // The save put off earlier is needed when the row stays: it was not pruned, or its
        // deletion was refused. Of three transfers with two pruned and deleted, only the third is
        // saved; had the deletion been refused, all three would be, so that no stored row goes on
        // reading as unfinished.
        if (!pruned_rows.contains(rows.queue_id.trimmed())
            || stored_queue_removals_pending.contains(rows.queue_id.trimmed())) {
            DesktopTransferQueueRecord record = *rows.completed_save_owed;
            record.updated_at = now_seconds();
            save_queue_record(record);
        }
    }
}

// Turns a snapshot into its queue row, tells the sync observer and settles the resume row of an
// ended transfer. While a group collects, that last step is only noted in `completed_rows_owed`
// for a completed transfer; otherwise it is done here.
void AgentVaultTransferCoordinatorService::Impl::write_rows_of_snapshot(const SnapshotRows &rows)
{
    const vault::VaultTransferSnapshot &snapshot = rows.snapshot;
    const QString &key = rows.key;
    const QString &queue_id = rows.queue_id;
    const DesktopVaultResumeRecord &updated = rows.updated;
    const bool superseded = control_supersedes_snapshot(key, rows.control);
    const std::optional<DesktopTransferQueueRecord> queue = queue_record(queue_id);
    // A completed sync row is deleted further down in the same write group: saving it as
    // completed first would write a row the commit never keeps. Saved after all when it stays.
    std::optional<DesktopTransferQueueRecord> completed_save_owed;
    // A queue control newer than the snapshot keeps its say over the row, so a late pause or
    // failure report does not overwrite it. Completion is the exception: the transfer has finished
    // whatever the control asked for.
    if (!queue_id.isEmpty() && !(superseded && snapshot.state != SnapshotState::completed) && queue) {
        DesktopTransferQueueRecord next = *queue;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        switch (snapshot.state) {
        case SnapshotState::paused:
            next.state = DesktopTransferQueueState::paused;
            // With this set, a progress snapshot that comes later does not put the row back to
            // running.
            next.user_paused = true;
            next.next_attempt_at = 0;
            break;
        case SnapshotState::completed:
            next.state = DesktopTransferQueueState::completed;
            next.completed_at = now;
            next.next_attempt_at = 0;
            // A snapshot without a total falls back on the record's, so the finished size is not
            // written as 0 while a better figure is known.
            next.payload_json = desktop_transfer_queue_payload_with_finished_bytes(
                next.payload_json, snapshot.bytes_total > 0 ? snapshot.bytes_total : updated.bytes_total);
            break;
        case SnapshotState::cancelled:
            next.state = DesktopTransferQueueState::cancelled;
            next.completed_at = now;
            next.next_attempt_at = 0;
            break;
        case SnapshotState::failed: {
            DesktopVaultSyncTransferQueuePolicy policy;
            // Both limits are held to at least 1. The delay is a whole-number division: 60000 ms
            // gives 60 seconds, while 500 ms would give 0 and is raised to 1.
            policy.max_attempts = std::max(1, deps.tuning.transient_retry_limit);
            policy.retry_delay_seconds = std::max<qint64>(1, deps.tuning.transient_retry_delay_ms / 1000);
            const DesktopTransferQueueRetryDecision decision = desktop_vault_sync_transfer_queue_record_for_failed_snapshot(
                next, snapshot, vault_batch_id_is_sync_batch(snapshot.batch_id),
                vault::vault_transfer_error_is_retryable_transient(snapshot.safe_error_message), policy, now);
            next = decision.record;
            if (decision.retry_scheduled)
                VF_LOG_WARNING("desktop_agent vault_sync transfer_retry_scheduled transfer_fp={} attempt={} "
                               "max_attempts={} next_attempt_at={} error={}",
                               diagnostic_fingerprint(key, 12), next.retry_count, deps.tuning.transient_retry_limit,
                               next.next_attempt_at, snapshot.safe_error_message);
            break;
        }
        case SnapshotState::queued:
            break;
        default:
            // States not named above count as work under way. A paused row stays paused, because a
            // progress report sent before the worker stopped can arrive after the pause.
            if (!queue->user_paused && queue->state != DesktopTransferQueueState::paused) {
                next.state = DesktopTransferQueueState::running;
                next.next_attempt_at = 0;
            }
            break;
        }
        next.safe_error_message = snapshot.safe_error_message;
        if (queue_change_worth_saving(*queue, next)) {
            if (next.state == DesktopTransferQueueState::completed && after_group_commit
                && vault_batch_id_is_sync_batch(next.batch_id))
                completed_save_owed = next;
            // With a save owed, `persist` is false: the completed state is taken on now, and the
            // stored row is settled when the group's removals are done.
            upsert_queue_record(next, !completed_save_owed, true);
        }
        if (vault_batch_id_is_sync_batch(updated.batch_id) && sync_observer) {
            // The row's new state decides, not the snapshot's: a failed snapshot whose retry
            // decision left the row in another state raises no condition. `queue` is the copy
            // taken before the change, so conditions are resolved only when the row has just left
            // failed.
            if (next.state == DesktopTransferQueueState::failed)
                sync_observer->upsert_failed_queue_condition(next, &updated);
            else if (queue->state == DesktopTransferQueueState::failed)
                sync_observer->resolve_queue_conditions(next);
        }
    }
    // A cancelled transfer comes this way too: the observer hears of it and its resume row goes.
    // It is settled at once even while a group collects, since only completed ones are put aside.
    if (snapshot.state == SnapshotState::completed || snapshot.state == SnapshotState::cancelled) {
        if (sync_observer)
            sync_observer->update_completed_transfer(snapshot, updated);
        if (completed_rows_owed && snapshot.state == SnapshotState::completed) {
            completed_rows_owed->push_back(CompletedRowsOwed{key, queue_id, std::move(completed_save_owed)});
            return;
        }
        remove_resume_record_or_retry(key, true);
        const bool pruned
            = snapshot.state == SnapshotState::completed && prune_completed_sync_record(key);
        if (completed_save_owed && (!pruned || stored_queue_removals_pending.contains(queue_id))) {
            completed_save_owed->updated_at = now_seconds();
            save_queue_record(*completed_save_owed);
        }
    }
}

// The list pointer is cleared first, so an effect or a repair below cannot add to the vector being
// walked or wait for a commit that is already past. Effects run only after an accepted commit; on
// a refusal they are dropped, and the partial files stay for the rows the database still has.
void AgentVaultTransferCoordinatorService::Impl::finish_completion_group(
    const std::vector<const SnapshotRows *> &members, std::vector<std::function<void()>> &after_commit)
{
    after_group_commit = nullptr;
    agent_test_crash_point("vault.transfer.completion_written");
    QString error;
    if (deps.state_store->commit_write_group(&error)) {
        agent_test_crash_point("vault.transfer.completion_committed");
        for (const std::function<void()> &effect : after_commit)
            effect();
        return;
    }
    // Nothing of the group was kept: every member's writes are owed again, as a refused write
    // of each would have left them, and its secrets stay with the row that still names them.
    for (const SnapshotRows *rows : members) {
        VF_LOG_WARNING("desktop_agent vault completion_commit_failed transfer_fp={} members={} error={}",
                       diagnostic_fingerprint(rows->key, 12), members.size(), diagnostic_text(error));
        // Memory already shows the transfer as ended while the stored rows do not. The resume
        // removal is owed again, a queue row still in memory is saved as it stands without telling
        // the observer a second time, and one no longer in memory is put down for deletion.
        resume_cleanups_pending.insert(rows->key, true);
        if (!rows->queue_id.isEmpty()) {
            if (const std::optional<DesktopTransferQueueRecord> row = queue_record(rows->queue_id))
                upsert_queue_record(*row, true, false);
            else
                stored_queue_removals_pending.insert(rows->queue_id);
        }
    }
    start_queue_timer();
}

// A final or paused snapshot that was applied always moves its row off running; one still
// running was refused by the database and would otherwise stay so with nothing running it.
bool AgentVaultTransferCoordinatorService::Impl::final_snapshot_refused(const vault::VaultTransferSnapshot &snapshot) const
{
    if (!vault::vault_transfer_is_terminal_state(snapshot.state) && snapshot.state != SnapshotState::paused)
        return false;
    const QString key = snapshot.transfer_id.trimmed();
    const std::optional<DesktopTransferQueueRecord> row = queue_record(queue_id_for_transfer(key));
    // A row in another state, or a resume record already gone, leaves nothing to apply again.
    return row && row->state == DesktopTransferQueueState::running && state().resume_records.contains(key);
}

// Parks a refused last snapshot under its transfer id, where a later one replaces it. The control
// number and worker generation go with it, so a retry is judged by the moment the worker reported
// and a queue control given since then still takes precedence.
void AgentVaultTransferCoordinatorService::Impl::keep_final_snapshot_if_refused(
    const vault::VaultTransferSnapshot &snapshot, std::uint64_t control, std::uint64_t generation)
{
    if (!final_snapshot_refused(snapshot))
        return;
    VF_LOG_WARNING("desktop_agent vault final_snapshot_deferred transfer_fp={}",
                   diagnostic_fingerprint(snapshot.transfer_id.trimmed(), 12));
    final_snapshots_pending.insert(snapshot.transfer_id.trimmed(), PendingFinal{snapshot, control, generation});
    start_queue_timer();
}

// The pending table is swapped out before the loop, so an entry refused again can go into the new
// table without disturbing the walk. One broadcast at the end covers all that were settled.
void AgentVaultTransferCoordinatorService::Impl::retry_final_snapshots()
{
    const QHash<QString, PendingFinal> pending = std::exchange(final_snapshots_pending, {});
    bool applied = false;
    for (auto it = pending.constBegin(); it != pending.constEnd(); ++it) {
        // A new worker generation or a worker running the transfer again owns its row now.
        if (it->generation != current_worker_generation() || state().transfer_workers.contains(it.key()))
            continue;
        sync_resume_record(it->snapshot, it->control);
        if (final_snapshot_refused(it->snapshot))
            final_snapshots_pending.insert(it.key(), *it);
        else
            applied = true;
    }
    if (applied && deps.schedule_snapshot_broadcast)
        deps.schedule_snapshot_broadcast();
}

// Looks the workspace up by its own id and falls back to the first one with the snapshot's vault
// id. Null means that neither matched, and `finish_worker` then refreshes nothing. The pointer is
// borrowed, so it should be used at once and not kept across a change to the workspaces.
const vault::VaultWorkspace *
AgentVaultTransferCoordinatorService::Impl::workspace_for_transfer(const vault::VaultTransferSnapshot &snapshot) const
{
    const QString workspace_id = snapshot.workspace_id.trimmed();
    if (!workspace_id.isEmpty() && deps.workspace_context) {
        if (const vault::VaultWorkspace *workspace = deps.workspace_context->workspace_by_id(workspace_id))
            return workspace;
    }
    const QString vault_id = snapshot.vault_id.trimmed();
    if (vault_id.isEmpty())
        return nullptr;
    for (const vault::VaultWorkspace &workspace : state().workspaces) {
        if (workspace.vault_id == snapshot.vault_id)
            return &workspace;
    }
    return nullptr;
}

// Gives a completed upload's lane to the next transfer before the worker's end report arrives.
// Nothing happens for an old generation, for a lane already given on, or when another worker is
// registered under the id. The worker stays in `transfer_workers`; `finish_worker` takes it out,
// and reads the mark set here to leave out a second pass.
void AgentVaultTransferCoordinatorService::Impl::free_lane_of_completed_upload(
    const vault::VaultTransferSnapshot &snapshot, QObject *worker, std::uint64_t generation, bool gathered)
{
    AgentVaultTransferLanePool *pool = deps.runtime.lane_pool;
    const QString key = snapshot.transfer_id.trimmed();
    if (!pool || generation != current_worker_generation() || lanes_freed_before_end.contains(key))
        return;
    const auto registered = state().transfer_workers.constFind(key);
    if (registered == state().transfer_workers.constEnd() || *registered != worker)
        return;
    // The next worker's start queues on the lane behind this one's last steps (its end report),
    // and the completed rows' commits then run beside it instead of in front of its launch.
    pool->release(worker);
    lanes_freed_before_end.insert(key);
    // A gathered completion's rows wait for the drain, which runs a pass still owed first; one
    // delivered at once writes its rows next, so its pass runs now.
    if (gathered)
        schedule_soon();
    else
        schedule();
}

// Settles a worker's end: lane and records first, then the follow-up for its kind, then the next
// scheduling pass. A call that goes through releases the lane and hands the worker object to
// `deleteLater`; a deferred one leaves both for when it is run again.
void AgentVaultTransferCoordinatorService::Impl::finish_worker(const vault::VaultTransferSnapshot &snapshot,
                                                               QPointer<vault::VaultTransferWorker> guard,
                                                               QObject *worker, std::uint64_t generation,
                                                               std::uint64_t control, WorkerKind kind)
{
    AgentVaultTransferLanePool *pool = deps.runtime.lane_pool;
    // A worker of an earlier generation has no say over the present records, so its lane and
    // object are let go and its snapshot is dropped.
    if (generation != current_worker_generation()) {
        lanes_freed_before_end.remove(snapshot.transfer_id.trimmed());
        if (pool)
            pool->release(worker);
        if (guard)
            guard->deleteLater();
        return;
    }
    const std::weak_ptr<Impl> weak = weak_from_this();
    // Deferred as durable, because the end carries the release of the lane and would leave it
    // taken if dropped. Run again after a generation change, it takes the short way out above. The
    // weak pointer makes the event do nothing once the service's state is gone.
    if (control_events_held()
        && defer_control_event(snapshot.transfer_id, true, [weak, snapshot, guard, worker, generation, control, kind] {
               if (const auto self = weak.lock())
                   self->finish_worker(snapshot, guard, worker, generation, control, kind);
           }))
        return;
    // Read before the control entry is erased further down, since the failure handling after that
    // point still needs the answer.
    const bool superseded = control_supersedes_snapshot(snapshot.transfer_id, control);
    if (snapshot.state == SnapshotState::completed)
        agent_test_crash_point("vault.transfer.completed_received");
    AgentVaultState &s = state();
    // Its completed snapshot already gave the lane on and ran the pass that launched into it.
    const bool lane_given_on = lanes_freed_before_end.contains(snapshot.transfer_id.trimmed());
    // Clears the early-release mark, which is why `lane_given_on` is read before. The registration
    // goes only if it still names this worker, so another one registered under the same id keeps
    // its entry.
    const auto free_lane = [&] {
        lanes_freed_before_end.remove(snapshot.transfer_id.trimmed());
        const auto registered = s.transfer_workers.constFind(snapshot.transfer_id);
        if (registered != s.transfer_workers.constEnd() && *registered == worker)
            s.transfer_workers.remove(snapshot.transfer_id);
        if (pool)
            pool->release(worker);
    };
    // A completed upload's lane takes the next transfer before this one's rows are written:
    // those commits then run beside the next upload instead of in front of it.
    const bool lane_first = kind == WorkerKind::upload && snapshot.state == SnapshotState::completed;
    // Downloads, intake uploads and uploads that ended in another state keep their lane until
    // their rows are written. The pass is left out when the completed snapshot has already run or
    // queued one.
    if (lane_first) {
        free_lane();
        if (!lane_given_on)
            schedule();
    }
    sync_resume_record(snapshot, control);
    // Has to follow the apply: a refusal is recognised by the row still being in the running
    // state.
    keep_final_snapshot_if_refused(snapshot, control, generation);
    if (!lane_first)
        free_lane();
    // The pair of each "_started" line: a waiter counts both instead of reading the database.
    VF_LOG_INFO("desktop_agent vault {}_ended transfer_fp={} state={}",
                kind == WorkerKind::download ? "download" : kind == WorkerKind::upload ? "upload" : "vault_intake_upload",
                diagnostic_fingerprint(snapshot.transfer_id, 12),
                vault::vault_transfer_state_to_string(snapshot.state));
    control_generations.remove(snapshot.transfer_id.trimmed());
    if (guard)
        guard->deleteLater();

    // A sync transfer refused for lost access puts its root to waiting at once, whichever way
    // it ran, instead of leaving the next pass to meet the refusal.
    const auto hand_sync_authorization_failure = [&] {
        // Answers true only when the failure was handed over: no newer control, a failed state, a
        // sync root in the batch id and a classification as an authorization failure.
        if (superseded || snapshot.state != SnapshotState::failed || !sync_observer)
            return false;
        const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(snapshot.batch_id);
        const bool generation_context = vault::vault_transfer_has_authorization_generation_failure_context(snapshot);
        if (!root
            || vault::classify_vault_authorization_failure(snapshot.http_status, snapshot.error_code,
                                                           snapshot.error_category, generation_context)
                == vault::VaultAuthorizationFailureKind::none)
            return false;
        sync_observer->handle_vault_authorization_failure(*root, snapshot.http_status, snapshot.error_code,
                                                          snapshot.error_category, generation_context);
        return true;
    };

    if (kind == WorkerKind::download) {
        // The answer is not needed, since a download schedules and broadcasts whether or not its
        // root was handed over.
        hand_sync_authorization_failure();
        schedule();
        if (deps.schedule_snapshot_broadcast)
            deps.schedule_snapshot_broadcast();
        return;
    }
    bool run_schedule = true;
    if (kind == WorkerKind::intake_upload) {
        if (!superseded && snapshot.state == SnapshotState::failed)
            s.public_vault_intake_error = snapshot.safe_error_message;
    } else if (!superseded && snapshot.state == SnapshotState::failed) {
        // For an upload the hand-over ends the work: this call makes no further pass, error check
        // or broadcast.
        if (hand_sync_authorization_failure())
            return;
        const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(snapshot.batch_id);
        // The error text is matched without regard to case or outer spaces. An answer above 0
        // means the observer plans the root again, so no pass is run here. An answer of 0 falls
        // through to the next test, where a 409 is reported as a changed vault.
        if (root && sync_observer
            && snapshot.safe_error_message.trimmed().compare(QLatin1String("Invalid parent folder"), Qt::CaseInsensitive)
                == 0
            && sync_observer->reset_after_invalid_parent(*root, snapshot.transfer_id, true) > 0)
            run_schedule = false;
        else if (root && sync_observer && snapshot.http_status == 409)
            sync_observer->upload_met_vault_change(*root, snapshot.transfer_id);
    }
    // Downloads have returned by now, so this concerns ordinary and intake uploads. Without a
    // workspace nothing is refreshed; with one, the refresh is immediate only if its id is that of
    // the selected workspace, and false is passed when none is selected.
    if (snapshot.state == SnapshotState::completed) {
        if (const vault::VaultWorkspace *workspace = workspace_for_transfer(snapshot)) {
            if (deps.runtime.workspace_metadata_refresh_pending)
                *deps.runtime.workspace_metadata_refresh_pending = true;
            const vault::VaultWorkspace *selected =
                deps.workspace_context ? deps.workspace_context->selected_workspace() : nullptr;
            if (deps.schedule_presentation_refresh)
                deps.schedule_presentation_refresh(selected && selected->workspace_id == workspace->workspace_id);
        }
    }
    if (run_schedule)
        schedule();
    if (deps.schedule_snapshot_broadcast)
        deps.schedule_snapshot_broadcast();
}

} // namespace vorlen::desktop::agent_detail
