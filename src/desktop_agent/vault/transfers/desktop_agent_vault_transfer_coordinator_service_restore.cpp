/*
 * Rebuilds the Vault transfer queue from the local state store after a restart, then queues again
 * whatever may go on by itself. restore_from_state() first turns stored resume records into
 * in-memory records and snapshots, then reconciles the stored queue rows with them, and last makes
 * rows for records that had none. Unfinished rows come out paused or are dropped, while ended ones
 * keep their outcome or are cleaned up. Only then does it call try_auto_resume(), which picks its
 * candidates from those records and rows, marks them queued and hands over to schedule().
 */
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/transfers/desktop_transfer_queue_transitions.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault_sync/vault_sync_agent_bootstrap.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "native_relay/vault/vault_download_output.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTimer>

namespace vorlen::desktop::agent_detail {

namespace {

// Text for a transfer that is still paused. try_auto_resume() clears the row's message when it
// queues the transfer.
const QString kWaitingToAutoResume = QStringLiteral("Waiting to auto-resume.");
const QString kPausedAfterRestart = QStringLiteral("Paused after app restart.");
const QString kNoResumeMetadata = QStringLiteral("This Vault transfer does not have resume metadata.");

// The restore loop treats every state outside these four as ended, and maps it to completed,
// failed or, for the rest, cancelled.
bool is_unfinished(DesktopTransferQueueState state)
{
    return state == DesktopTransferQueueState::queued || state == DesktopTransferQueueState::running
        || state == DesktopTransferQueueState::paused || state == DesktopTransferQueueState::retrying;
}

// Chooses only the text shown to the user. Whether a transfer is queued is decided in
// try_auto_resume(), which reads the record's flag without looking at the direction.
bool auto_resumes(const DesktopVaultResumeRecord &resume)
{
    return resume.direction == vault::VaultTransferDirection::upload && resume.auto_resume;
}

// Text that is not a JSON object parses to an empty object, so a damaged or empty payload gives
// false.
bool legacy_archive_payload(const QString &payload_json)
{
    const QJsonObject payload = QJsonDocument::fromJson(payload_json.toUtf8()).object();
    return payload.value(QStringLiteral("kind")).toString() == QStringLiteral("vault_archive_download")
        || payload.value(QStringLiteral("archive_download")).toBool(false);
}

} // namespace

// The flag is set before the load, so a second call returns at once, even after a load that
// failed. While the store is closed the flag stays unset and a later call can still do the work.
// Resume records are read before queue rows, because each row is judged by whether a resumable
// record backs it.
void AgentVaultTransferCoordinatorService::Impl::restore_from_state()
{
    AgentVaultState &s = state();
    if (s.transfer_queue_restored || !state_store_open())
        return;
    s.transfer_queue_restored = true;
    QString error;
    const std::vector<DesktopVaultResumeRecord> loaded = deps.state_store->all_vault_resume_records(&error);
    if (!error.isEmpty()) {
        VF_LOG_WARNING("desktop_agent vault resume_restore_load_failed error={}", error);
        return;
    }
    // Done on the list as loaded, before the code below changes or removes any stored record.
    report_missing_seal_key(loaded);
    // These split the work by transfer id: unsupported holds downloads that must end as failed,
    // restorable holds transfers that can go on, and seen holds ids already met on a stored row.
    // Whatever is left in the first two without a row gets a new one at the end.
    QHash<QString, DesktopVaultResumeRecord> unsupported;
    QHash<QString, DesktopVaultResumeRecord> restorable;
    QSet<QString> seen;
    int restored = 0;
    int stale_pruned = 0;
    int superseded_pruned = 0;
    int requeued = 0;
    int legacy_retired = 0;
    int completed_pruned = 0;

    for (DesktopVaultResumeRecord resume : loaded) {
        const QString id = resume.transfer_id.trimmed();
        if (id.isEmpty())
            continue;
        const bool download = resume.direction == vault::VaultTransferDirection::download;
        // A download that names an object needs an expected file format that is marked as
        // authenticated and is a known v1 format. One without it is saved as ineligible, and its
        // checkpoint and partial file are dropped so that no later run continues from them. A
        // download with no object id is not caught here and may meet the older-archive rule
        // further down.
        if (download && !resume.object_id.trimmed().isEmpty()
            && (!resume.has_authenticated_format_expectation
                || !vault::is_vault_v1_encrypted_file_format(resume.expected_file_format))) {
            resume.resume_eligible = false;
            resume.has_authenticated_format_expectation = false;
            resume.last_error = QStringLiteral("Vault encrypted-file format is unsupported or malformed.");
            deps.state_store->save_vault_resume_record(resume, nullptr);
            deps.state_store->clear_vault_download_resume_checkpoint(id, nullptr);
            if (!resume.local_path.trimmed().isEmpty() && deps.queue_file_removals)
                deps.queue_file_removals({vault::vault_partial_download_path(resume.local_path, id)},
                                         QStringLiteral("vault-unsupported-download-partial-cleanup"));
            s.resume_records.insert(id, resume);
            unsupported.insert(id, resume);
            vault::VaultTransferSnapshot snapshot = snapshot_from_resume_record(resume);
            snapshot.state = vault::VaultTransferState::failed;
            snapshot.restored = true;
            snapshot.safe_error_message = resume.last_error;
            upsert_transfer_snapshot(snapshot);
        } else if (resume.resume_eligible) {
            // Nothing of a run saved: one may have started before the restart and landed.
            if (sent_unsaved(resume))
                unsaved_runs_started.insert(id);
            restorable.insert(id, resume);
            s.resume_records.insert(id, resume);
            vault::VaultTransferSnapshot snapshot = snapshot_from_resume_record(resume);
            // Paused replaces whatever state the conversion gives. An upload marked to resume
            // shows the waiting text, any other transfer its last stored error.
            snapshot.state = vault::VaultTransferState::paused;
            snapshot.restored = true;
            snapshot.safe_error_message = auto_resumes(resume) ? kWaitingToAutoResume : resume.last_error;
            upsert_transfer_snapshot(snapshot);
            ++restored;
        }
    }

    error.clear();
    const std::vector<DesktopTransferQueueRecord> stored = deps.state_store->transfer_queue_records(&error);
    if (!error.isEmpty()) {
        VF_LOG_WARNING("desktop_agent vault queue_restore_failed error={}", error);
    } else {
        // The choice takes both full lists as they were stored, so it is made once, before the
        // loop changes or removes rows.
        const QStringList superseded = vault_sync_agent_dedupe_failed_queue_records(stored, loaded).superseded_queue_ids;
        // Thousands of rows are restored after a first sync: found by id, not by a scan each.
        QHash<QString, const DesktopVaultResumeRecord *> loaded_ids;
        loaded_ids.reserve(static_cast<qsizetype>(loaded.size()));
        // Bound by reference because the map keeps pointers into loaded, which is const and
        // outlives the map. Of two records with the same trimmed id, the first wins.
        for (const DesktopVaultResumeRecord &resume : loaded) {
            const QString id = resume.transfer_id.trimmed();
            if (!loaded_ids.contains(id))
                loaded_ids.insert(id, &resume);
        }
        const auto loaded_by_id = [&](const QString &id) -> const DesktopVaultResumeRecord * {
            return loaded_ids.value(id, nullptr);
        };
        for (DesktopTransferQueueRecord record : stored) {
            if (record.product != DesktopTransferQueueProduct::vault || record.queue_id.trimmed().isEmpty())
                continue;
            const QString key = transfer_key_of(record);
            // The record loop has already settled this transfer, so the row is only brought into
            // line with it. Taking the key out of unsupported keeps the loop at the end from
            // making a second row.
            if (unsupported.contains(key)) {
                record.state = DesktopTransferQueueState::failed;
                record.user_paused = false;
                record.next_attempt_at = 0;
                record.safe_error_message = unsupported.value(key).last_error;
                upsert_queue_record(record, true, true);
                unsupported.remove(key);
                continue;
            }
            const DesktopVaultResumeRecord *resume = loaded_by_id(record.transfer_id.trimmed());
            // Two shapes count as the older archive download: an ineligible download record with
            // neither batch id nor object id, or a download row with no record and no batch id
            // whose payload says so.
            const bool legacy_with_resume = resume && resume->direction == vault::VaultTransferDirection::download
                && !resume->resume_eligible && resume->batch_id.trimmed().isEmpty()
                && resume->object_id.trimmed().isEmpty();
            const bool legacy_without_resume = !resume && record.direction == DesktopTransferQueueDirection::download
                && record.batch_id.trimmed().isEmpty() && legacy_archive_payload(record.payload_json);
            if (legacy_with_resume || legacy_without_resume) {
                // The row is kept as cancelled so that its message can tell the user how to start
                // again, while the resume record and checkpoint go. The partial file can be
                // removed only when a resume record exists, since that is where the local path
                // comes from.
                record.state = DesktopTransferQueueState::cancelled;
                record.user_paused = false;
                record.next_attempt_at = 0;
                record.completed_at = QDateTime::currentSecsSinceEpoch();
                record.safe_error_message = QStringLiteral(
                    "This older Vault archive download was cancelled. Restart it with Download to Folder.");
                upsert_queue_record(record, true, true);
                if (!key.isEmpty()) {
                    deps.state_store->remove_vault_resume_record(key, nullptr);
                    deps.state_store->clear_vault_download_resume_checkpoint(key, nullptr);
                }
                if (legacy_with_resume && !resume->local_path.trimmed().isEmpty() && deps.queue_file_removals)
                    deps.queue_file_removals({vault::vault_partial_download_path(resume->local_path, key)},
                                             QStringLiteral("vault-legacy-archive-partial-cleanup"));
                ++legacy_retired;
                continue;
            }
            if (superseded.contains(record.queue_id)) {
                prune_unpublished_failed_sync_record(record);
                // The key is not in seen yet, so without this the loop at the end would make a
                // fresh paused row for the transfer just dropped.
                restorable.remove(key);
                ++superseded_pruned;
                continue;
            }
            // From here on the stored row decides what becomes of the transfer, even where a
            // branch below drops it, so the loop at the end must not add another.
            seen.insert(key);
            const bool has_resume = restorable.contains(key);
            const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(record.batch_id);
            // A failed row may change state here, judged by its resume record, its sync root's
            // consent, whether the error is a passing one, and the retry limit. If the state
            // changes, the row is stored and the rest is skipped, so it is neither shown as failed
            // nor set to paused.
            if (record.state == DesktopTransferQueueState::failed) {
                const bool root_allows = root && sync_observer && sync_observer->root_allows_resume(*root);
                const DesktopTransferQueueRecord next = desktop_vault_sync_transfer_queue_record_for_restore(
                    record, has_resume, root_allows, root.has_value(),
                    vault::vault_transfer_error_is_retryable_transient(record.safe_error_message),
                    deps.tuning.transient_retry_limit);
                if (next.state != record.state) {
                    upsert_queue_record(next, true, true);
                    ++requeued;
                    continue;
                }
            }
            // Without a resume record there is nothing to continue from, yet the row is removed
            // only when the sync decision says discard. Other such rows stay, paused, with a text
            // that gives the reason.
            if (!has_resume && is_unfinished(record.state)
                && vault_sync_agent_restored_queue_decision(record, false, false).action
                    == VaultSyncAgentRestoredQueueAction::discard) {
                remove_queue_record(record.queue_id, true, true);
                ++stale_pruned;
                continue;
            }
            if (is_unfinished(record.state)) {
                record.state = DesktopTransferQueueState::paused;
                record.next_attempt_at = 0;
                // A pause made by the user keeps its flag and its own message, and the general
                // text only fills an empty one. The other two cases replace the old message.
                if (record.user_paused) {
                    if (record.safe_error_message.trimmed().isEmpty())
                        record.safe_error_message = kPausedAfterRestart;
                } else if (!has_resume) {
                    record.safe_error_message = kNoResumeMetadata;
                } else {
                    record.safe_error_message =
                        auto_resumes(restorable.value(key)) ? kWaitingToAutoResume : kPausedAfterRestart;
                }
            } else if (has_resume) {
                // An ended row outranks its resume record, for which the record loop showed a
                // paused snapshot. If the row was stored as completed but its record was never
                // deleted, the snapshot now turns to completed and the record is removed. A failed
                // row keeps its record.
                const DesktopVaultResumeRecord held = restorable.value(key);
                vault::VaultTransferSnapshot snapshot = snapshot_from_resume_record(held);
                snapshot.state = record.state == DesktopTransferQueueState::completed ? vault::VaultTransferState::completed
                    : record.state == DesktopTransferQueueState::failed               ? vault::VaultTransferState::failed
                                                                                      : vault::VaultTransferState::cancelled;
                snapshot.restored = true;
                snapshot.safe_error_message = record.safe_error_message;
                upsert_transfer_snapshot(snapshot);
                if (record.state != DesktopTransferQueueState::failed) {
                    if (record.state == DesktopTransferQueueState::completed && sync_observer)
                        sync_observer->update_completed_transfer(snapshot, held);
                    if (remove_resume_record_and_secrets(key, record.state == DesktopTransferQueueState::cancelled))
                        restorable.remove(key);
                }
            }
            // A completed Vault Sync row is not brought back: the root's tracking row holds its outcome.
            if (record.state == DesktopTransferQueueState::completed && root && !s.resume_records.contains(key)) {
                // Reached only when no resume record is held any more. If the removal above did
                // not go through, the row is kept beside its record.
                erase_transfer_snapshot(key);
                remove_stored_queue_row(record.queue_id);
                ++completed_pruned;
                continue;
            }
            upsert_queue_record(record, true, true);
        }
    }

    // Left here are unsupported downloads that no stored row matched. Without a row of their own
    // they would be missing from the queue.
    for (const DesktopVaultResumeRecord &resume : std::as_const(unsupported)) {
        DesktopTransferQueueRecord record = make_queue_record(resume, DesktopTransferQueueState::failed);
        record.user_paused = false;
        record.safe_error_message = resume.last_error;
        record.next_attempt_at = 0;
        upsert_queue_record(record, true, true);
    }
    // If the stored rows could not be read, seen is empty and every restorable record gets its row
    // here, so a failed row load does not hide the transfers.
    for (auto it = restorable.cbegin(); it != restorable.cend(); ++it) {
        if (seen.contains(it.key()))
            continue;
        DesktopTransferQueueRecord record = make_queue_record(*it, DesktopTransferQueueState::paused);
        record.user_paused = false;
        record.next_attempt_at = 0;
        record.safe_error_message = auto_resumes(*it) ? kWaitingToAutoResume : kPausedAfterRestart;
        upsert_queue_record(record, true, true);
    }
    if (restored > 0)
        VF_LOG_INFO("desktop_agent vault resume_restore restored_count={}", restored);
    if (stale_pruned > 0)
        VF_LOG_INFO("desktop_agent vault_sync resume_restore pruned_stale_queue={}", stale_pruned);
    if (superseded_pruned > 0)
        VF_LOG_INFO("desktop_agent vault_sync resume_restore pruned_superseded_failed={}", superseded_pruned);
    if (requeued > 0)
        VF_LOG_INFO("desktop_agent vault_sync restore_requeued_failed count={}", requeued);
    if (completed_pruned > 0)
        VF_LOG_INFO("desktop_agent vault_sync resume_restore pruned_completed={}", completed_pruned);
    if (legacy_retired > 0)
        VF_LOG_INFO("desktop_agent vault resume_restore retired_legacy_archives={}", legacy_retired);
    // Must come last: it looks up rows by transfer and would make a new one for any record whose
    // row is not in place yet.
    try_auto_resume();
}

// Drops a row that restore has not yet passed to upsert_queue_record(), so the stored row is
// deleted and its removal published directly. The resume record and its secrets go first. If that
// is refused, the row stays and still leads to what was not cleaned up.
void AgentVaultTransferCoordinatorService::Impl::prune_unpublished_failed_sync_record(
    const DesktopTransferQueueRecord &record)
{
    const QString key = transfer_key_of(record);
    if (!key.isEmpty()) {
        if (!remove_resume_record_and_secrets(key, true))
            return;
        erase_transfer_snapshot(key);
    }
    remove_stored_queue_row(record.queue_id);
    if (sync_observer)
        sync_observer->resolve_queue_conditions(record);
    if (deps.publish_queue_removal)
        deps.publish_queue_removal(record.queue_id);
}

// Queues each eligible transfer that has no worker and whose root, workspace and row allow it. One
// that misses a test is left as it was, so a later call can take it up.
void AgentVaultTransferCoordinatorService::Impl::try_auto_resume()
{
    if ((deps.queue_control_in_flight && deps.queue_control_in_flight()) || control_delivery.draining
        || !control_delivery.events.isEmpty()) {
        // Queue control goes first. The request is parked with the current worker generation, and
        // schedule() takes it up after draining, or drops it if the generation has changed by
        // then.
        control_delivery.auto_resume_pending = true;
        control_delivery.auto_resume_generation = current_worker_generation();
        start_queue_timer();
        return;
    }
    // Answers are kept for this call only. With 500 records from 2 roots in one workspace, the
    // observer is asked twice and the key context at most once.
    QHash<QString, bool> roots_allow;
    QHash<QString, bool> key_contexts;
    int queued = 0;
    int sync_queued = 0;
    // values() builds a separate list, so changes to resume_records during the loop do not disturb
    // the walk.
    const QList<DesktopVaultResumeRecord> resumes = state().resume_records.values();
    for (const DesktopVaultResumeRecord &resume : resumes) {
        const QString id = resume.transfer_id.trimmed();
        if (id.isEmpty() || !resume.resume_eligible || state().transfer_workers.contains(id))
            continue;
        const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(resume.batch_id);
        if (root) {
            // For a sync transfer the root's answer takes the place of the record's auto_resume
            // flag, which is not read. Without an observer the answer is no.
            if (!roots_allow.contains(*root))
                roots_allow.insert(*root, sync_observer && sync_observer->root_allows_resume(*root));
            if (!roots_allow.value(*root))
                continue;
        } else if (!resume.auto_resume) {
            continue;
        }
        if (!resume.public_vault_intake_upload) {
            // A prepared upload with an object id is queued if its workspace is merely known,
            // while other uploads and all downloads need the workspace's key context. Public
            // intake uploads skip both tests, since their launch uses no workspace.
            if (resume.direction == vault::VaultTransferDirection::upload && resume.prepared
                && !resume.object_id.trimmed().isEmpty()) {
                if (!deps.workspace_context || !deps.workspace_context->workspace_by_id(resume.workspace_id))
                    continue;
            } else {
                if (!key_contexts.contains(resume.workspace_id)) {
                    QString error;
                    key_contexts.insert(resume.workspace_id,
                                        deps.workspace_activation
                                            && deps.workspace_activation
                                                   ->workspace_key_context_for_id(resume.workspace_id, &error)
                                                   .has_value());
                }
                if (!key_contexts.value(resume.workspace_id))
                    continue;
            }
        }
        const QString queue_id = queue_id_for_transfer(id);
        DesktopTransferQueueRecord record;
        if (queue_id.isEmpty()) {
            record = make_queue_record(resume, DesktopTransferQueueState::queued);
        } else {
            const std::optional<DesktopTransferQueueRecord> found = queue_record(queue_id);
            if (!found)
                continue;
            // Sync rows go by the same decision function that restore uses, here asked with both
            // flags true. Other rows must still be unfinished and not paused by the user.
            if (vault_batch_id_is_sync_batch(found->batch_id)) {
                if (vault_sync_agent_restored_queue_decision(*found, true, true).action
                    != VaultSyncAgentRestoredQueueAction::resume)
                    continue;
            } else if (!is_unfinished(found->state) || found->user_paused) {
                continue;
            }
            record = *found;
        }
        record.state = DesktopTransferQueueState::queued;
        record.user_paused = false;
        // Zero counts as due at any time, so the schedule() call below may launch the row at once.
        record.next_attempt_at = 0;
        record.safe_error_message.clear();
        upsert_queue_record(record, true, true);
        ++queued;
        if (root)
            ++sync_queued;
    }
    if (queued > 0)
        VF_LOG_INFO("desktop_agent vault auto_resume queued={} sync_queued={}", queued, sync_queued);
    // Called even when nothing was queued, because schedule() ends its own pass after handing over
    // to this method.
    schedule();
}

// Warns when stored uploads hold sealed tokens but the key for them is gone. It changes no resume
// record. With five sealed uploads, three in one root, one in another and one in none, the log
// line says 5 rows and 2 roots, and the two roots get conditions that name 3 and 1 uploads.
void AgentVaultTransferCoordinatorService::Impl::report_missing_seal_key(
    const std::vector<DesktopVaultResumeRecord> &records)
{
    if (!deps.secure_store)
        return;
    int sealed = 0;
    QMap<QString, int> by_root;
    for (const DesktopVaultResumeRecord &resume : records) {
        if (resume.direction != vault::VaultTransferDirection::upload
            || !desktop_is_sealed_transfer_secret(resume.upload_prepare_token_ref))
            continue;
        ++sealed;
        if (const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(resume.batch_id))
            ++by_root[*root];
    }
    if (sealed == 0)
        return;
    bool absent = false;
    QString error;
    const QString service = deps.state_store_status ? deps.state_store_status->secure_store_service : QString();
    // Only a key reported as absent counts. A key that was found ends the check, and so does a
    // lookup that failed without proving the loss.
    if (desktop_vault_transfer_seal_key_if_stored(*deps.secure_store, service, &absent, &error) || !absent)
        return;
    // The first upload after this makes a new key, and these rows never open again: each is
    // started again at its launch, and this is the one place that says why.
    VF_LOG_WARNING("desktop_agent vault transfer_seal_key_missing sealed_rows={} sync_roots={}", sealed,
                   by_root.size());
    if (!state_store_open())
        return;
    for (auto it = by_root.constBegin(); it != by_root.constEnd(); ++it) {
        QString root_error;
        const std::optional<DesktopVaultSyncRoot> root = deps.state_store->vault_sync_root(it.key(), &root_error);
        if (!root)
            continue;
        DesktopVaultSyncCondition condition;
        condition.sync_root_id = root->sync_root_id.trimmed();
        condition.workspace_id = root->workspace_id.trimmed();
        condition.vault_id = root->vault_id.trimmed();
        condition.severity = QStringLiteral("warning");
        condition.category = QStringLiteral("transfer");
        condition.reason = QStringLiteral("transfer_seal_key_missing");
        condition.message = QStringLiteral("The keyring no longer holds this device's key for unfinished uploads, "
                                           "so %1 upload(s) start again.")
                                .arg(it.value());
        condition.created_at = now_seconds();
        condition.updated_at = condition.created_at;
        // Computed after the fields above are filled in, because the id is derived from the
        // condition itself.
        condition.condition_id = desktop_vault_sync_condition_id(condition);
        if (!deps.state_store->save_vault_sync_condition(condition, &root_error))
            VF_LOG_WARNING("desktop_agent vault transfer_seal_key_condition_save_failed sync_root_fp={} error={}",
                           diagnostic_fingerprint(condition.sync_root_id, 12), diagnostic_text(root_error));
    }
}

} // namespace vorlen::desktop::agent_detail
