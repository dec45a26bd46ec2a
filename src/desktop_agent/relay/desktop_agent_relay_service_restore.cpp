/*
 * Brings stored transfer queue rows back into the running service after a start and clears out
 * what earlier runs left behind. The restore pass sorts the rows, turns interrupted ones into
 * queued or paused ones, retires old archive sends, and hands cloud parents to their own restore
 * before the remaining rows reach the in-memory queue. The cleanup half removes resume records
 * together with the secrets and partial files they name, reading each record before deleting it
 * because the record holds the references. The startup sweep collects live and doomed paths from
 * rows, resume records and folders, and takes the live ones out before deleting. The state store
 * is the shared source of truth, and a failed read ends a step early rather than letting it act on
 * half a picture.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_artifacts.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/state/desktop_relay_resume_record.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_queue_transitions.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

using Direction = relay::RelayTransferDirection;
using QueueState = DesktopTransferQueueState;
using Adapter = desktop_agent::CloudRelayQueueAdapter;

// Failed is left out on purpose: a failed row may still be resumed, so callers that delete files
// or secrets must treat it as live. Use finished() where failure should count as an end too.
bool completed_or_cancelled(QueueState state)
{
    return state == QueueState::completed || state == QueueState::cancelled;
}

bool finished(QueueState state)
{
    return completed_or_cancelled(state) || state == QueueState::failed;
}

// Folds both enums to "is it receive", so a queue row whose direction is not receive matches any
// relay direction that is not receive.
bool same_direction(const DesktopTransferQueueRecord &record, Direction direction)
{
    return (record.direction == DesktopTransferQueueDirection::receive) == (direction == Direction::receive);
}

// Keeps first-seen order and drops empty strings, so callers can pass optional references without
// checking them. The search is linear, which suits the short lists built here.
void append_once(QList<QString> *list, const QString &value)
{
    if (!value.isEmpty() && !list->contains(value))
        list->append(value);
}

QString direction_word(Direction direction)
{
    return relay::relay_transfer_direction_to_string(direction);
}

// These two states can only be left in the store by a process that ended mid-transfer. The restore
// sort uses this to give such rows precedence within one creation second.
bool interrupted_at_stop(const DesktopTransferQueueRecord &record)
{
    return record.state == QueueState::running || record.state == QueueState::retrying;
}

// A row cut short by the exit comes back schedulable; a bundle's unfinished children restart.
DesktopTransferQueueRecord restored_interrupted_record(DesktopTransferQueueRecord record)
{
    // The identity is restored first because everything below edits the payload of the record that
    // comes back, not that of the row as stored.
    record = AgentRelayWorkerService::restore_relay_startup_identity(std::move(record));
    QJsonObject payload = json_object_from_compact(record.payload_json);
    if (payload.value(QStringLiteral("bundle")).toBool() && !record.user_paused) {
        // When the safe state does not parse, the payload stays as it was stored and only the
        // row's own state is changed below.
        if (auto safe = relay::relay_bundle_safe_state_from_json(
                payload.value(QStringLiteral("bundle_safe_state")).toObject())) {
            for (relay::RelayBundleChildSafeState &child : safe->children) {
                // Children in a terminal state keep it, so finished files are not sent again. With
                // children completed, transferring, queued, the result is completed, queued,
                // queued.
                if (!relay::relay_is_terminal_state(child.state))
                    child.state = relay::RelayTransferState::queued;
            }
            payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe));
            record.payload_json = compact_json(payload);
        }
    }
    // The user's pause outranks the state the row was stopped in: a row stored as running with
    // user_paused set comes back paused, while one without the flag is queued again and loses its
    // old error text.
    if (record.user_paused) {
        record.state = QueueState::paused;
        if (record.safe_error_message.trimmed().isEmpty())
            record.safe_error_message = QStringLiteral("Paused after app restart.");
    } else {
        record.state = QueueState::queued;
        record.safe_error_message.clear();
    }
    return record;
}

} // namespace

QString AgentRelayRuntimeService::Impl::state_database_path() const
{
    return session_state != nullptr ? session_state->state_store_path : QString();
}

// With an empty id this restores the whole queue; with an id it puts that single row through the
// same steps, which is how a resumed cloud parent gets its restore. Needs an open state store, and
// a failed read of the rows leaves the in-memory queue untouched.
void AgentRelayRuntimeService::Impl::restore_relay_queue_records(const QString &only_queue_id)
{
    if (!state_store_open())
        return;
    QString error;
    const std::vector<Record> stored_rows = state_store->transfer_queue_records(&error);
    if (!error.isEmpty()) {
        VF_LOG_WARNING("desktop_agent relay queue_restore_failed error={}", diagnostic_text(error));
        return;
    }
    // Rows come by creation second, then in the order they were stored. Within one second a row
    // that was running or retrying at the stop goes first: a row queued beside it must not take
    // its stream.
    std::vector<Record> rows = stored_rows;
    // Reported removed already; their delete is still being retried.
    std::erase_if(rows, [this](const Record &row) { return stored_removal_pending(row.queue_id); });
    // The sort must be stable so that equal rows keep their stored order. For example, A queued at
    // second 100, B running at 100 and C queued at 99 come out as C, B, A.
    std::stable_sort(rows.begin(), rows.end(), [](const Record &a, const Record &b) {
        if (a.created_at != b.created_at)
            return a.created_at < b.created_at;
        return interrupted_at_stop(a) && !interrupted_at_stop(b);
    });
    const QString only = only_queue_id.trimmed();
    QSet<QString> legacy_transfer_ids;
    QSet<QString> legacy_queue_ids;
    // The legacy sets are filled in a full pass only. A single-row restore therefore recognises an
    // old archive send by the "archive" key in its payload alone.
    if (only.isEmpty()) {
        QString resume_error;
        const auto resumes = state_store->all_relay_resume_records(&resume_error);
        if (!resume_error.isEmpty()) {
            // A failed load is logged and the restore goes on with empty sets, so the payload key
            // is then the one remaining sign of a legacy archive.
            VF_LOG_WARNING("desktop_agent relay legacy_archive_resume_load_failed error={}",
                diagnostic_text(resume_error));
        } else {
            for (const DesktopRelayResumeRecord &resume : resumes) {
                const QString id = resume.metadata.transfer_id.trimmed();
                if (resume.direction != Direction::send || !resume.legacy_archive_enabled || id.isEmpty())
                    continue;
                // Both ids are kept because a row can be tied to its resume record in two ways: by
                // the queue id derived from the transfer id, or by the resume_id stored in the
                // row.
                legacy_transfer_ids.insert(id);
                legacy_queue_ids.insert(desktop_relay_transfer_queue_id_for_resume(Direction::send, id));
            }
        }
    }
    // Rows restored before their parent were saved again on the way (a file stored ahead of its
    // download parent is); the parent compares and saves against the rows as they are now.
    const auto rows_now = [&]() {
        // Falls back to the rows read at the start when the fresh read fails, so a cloud parent is
        // still checked against a full list instead of an empty or partial one.
        QString read_error;
        std::vector<Record> now = state_store->transfer_queue_records(&read_error);
        return read_error.isEmpty() ? now : stored_rows;
    };
    // At least one retry is kept: a configured 0 becomes 1, and without an endpoint resolver the
    // limit is 5.
    const int retry_limit = std::max(1,
        endpoint_resolver != nullptr ? endpoint_resolver->config().relay_resume_retry_attempts : 5);

    const bool batched = only.isEmpty() && restore_in_one_pass;
    if (batched)
        start_restore_batch();
    // Ends the batch when the function is left, whichever way that happens. It holds a reference
    // to the member, so it also clears a batch that outside_batch opened anew in the meantime.
    const struct BatchEnd
    {
        std::optional<RestoreBatch> &batch;
        ~BatchEnd() { batch.reset(); }
    } batch_end{restore_batch};
    // A cloud parent's restore reaches into the rows by other ways than an upsert.
    const auto outside_batch = [&](const auto &restore) {
        // The open batch is closed before the restore runs and a new one is started afterwards, so
        // a cloud parent's restore never runs while a batch is held.
        restore_batch.reset();
        const bool restored = restore();
        if (batched)
            start_restore_batch();
        return restored;
    };

    for (const Record &row : rows) {
        if (!only.isEmpty() && only != row.queue_id.trimmed())
            continue;
        // The row is read again because an earlier turn of this loop may have rewritten it, as a
        // cloud parent can do with its children. If that read fails or finds nothing, the copy
        // from the sorted list is used.
        Record record = row;
        QString read_error;
        if (const auto fresh = state_store->transfer_queue_record(row.queue_id, &read_error);
            fresh && read_error.isEmpty())
            record = *fresh;
        if (record.product == DesktopTransferQueueProduct::vault || record.queue_id.trimmed().isEmpty())
            continue;
        const QJsonObject payload = json_object_from_compact(record.payload_json);
        const bool history_only = payload.value(QStringLiteral("history_only")).toBool();

        // A failed archive send is retired here as well, since only completed and cancelled rows
        // are excluded. The check must come before the state switch, which would otherwise queue
        // the row again.
        if (record.direction == DesktopTransferQueueDirection::send && !history_only
            && !completed_or_cancelled(record.state)
            && (payload.contains(QStringLiteral("archive"))
                || legacy_queue_ids.contains(record.queue_id.trimmed())
                || legacy_transfer_ids.contains(record.resume_id.trimmed()))) {
            // The result is not looked at: even when the retirement could not be saved, the row is
            // skipped so that the old archive send is not started in this run.
            retire_legacy_relay_archive(record);
            continue;
        }
        // These rows go into memory with their state unchanged. Sending them through the switch
        // below would queue a history entry again or offer a failed cloud parent for retry as if
        // it were a plain transfer.
        if (history_only || (Adapter::is_cloud_aggregate_parent(payload) && finished(record.state))) {
            upsert_relay_queue_record(record, false, false);
            continue;
        }
        // A cloud send parent is brought back with its admission before any upload runs; a
        // user-paused one waits for its resume, which comes through here again, and one owed a
        // revocation is left to the revocation's retries.
        if (record.direction == DesktopTransferQueueDirection::send && !record.user_paused
            && payload.value(QStringLiteral("cloud_parent_draft")).toBool()
            && !payload.value(QStringLiteral("cloud_revoke_pending")).toBool()) {
            // The commit needs both the restored record and the row as it was before the restore,
            // so a copy is taken before the record is handed over and moved from.
            const Record original = record;
            // When the lambda returns false nothing was committed and the record goes on to the
            // ordinary handling below; when it returns true the row is done.
            if (outside_batch([&] {
                    if (!restore_cloud_parent_draft(record, rows_now()))
                        return false;
                    commit_restored_cloud_parent(std::move(record), original);
                    return true;
                }))
                continue;
        }
        // A cloud download parent: its children and route are checked before any file resumes.
        if (record.direction == DesktopTransferQueueDirection::receive
            && !payload.value(QStringLiteral("cloud_parent_draft")).toBool()
            && payload.value(QStringLiteral("cloud_recipient_parent")).toBool() && !finished(record.state)) {
            const Record original = record;
            if (outside_batch([&] {
                    if (!restore_cloud_recipient_parent(record, rows_now()))
                        return false;
                    commit_restored_cloud_parent(std::move(record), original);
                    return true;
                }))
                continue;
        }
        // Completed and cancelled rows keep their state, a failed one is judged against the retry
        // limit, and the rest go back to queued or paused. The switch names each state and has no
        // default, so a new state needs a decision here.
        switch (record.state) {
        case QueueState::failed:
            record = desktop_relay_resume_queue_record_for_restore(record, retry_limit, true);
            break;
        case QueueState::completed:
        case QueueState::cancelled:
            break;
        case QueueState::queued:
        case QueueState::running:
        case QueueState::paused:
        case QueueState::retrying:
            record = restored_interrupted_record(std::move(record));
            break;
        }
        // Checked after the switch, so it covers rows that were stored as cancelled as well as a
        // failed row whose resume step may have changed its state.
        if (record.state == QueueState::cancelled)
            restored_cancelled_records.push_back(record);
        upsert_relay_queue_record(record, true, false);
    }
}

// Cancels an old archive send with a compare-and-save, so that a row changed since it was read is
// not overwritten. It returns true only when the cancellation reached the store, and memory is
// updated after that.
bool AgentRelayRuntimeService::Impl::retire_legacy_relay_archive(const Record &record)
{
    if (!state_store_open())
        return false;
    Record expected = record;
    QString error;
    for (int attempt = 0;; ++attempt) {
        // On the second turn the expected row is the one just read from the store, which may have
        // been completed or cancelled meanwhile; there is then nothing to retire.
        if (completed_or_cancelled(expected.state))
            return false;
        Record cancelled = expected;
        finish_relay_queue_cancellation(cancelled, QueueState::cancelled, now_seconds());
        error.clear();
        if (state_store->compare_and_save_transfer_queue_records({expected}, {cancelled}, &error)) {
            restored_cancelled_records.push_back(cancelled);
            upsert_relay_queue_record(cancelled, false, false);
            return true;
        }
        // Two attempts at most: one against the row passed in and one against the row as stored.
        if (attempt > 0)
            break;
        QString read_error;
        const auto stored = state_store->transfer_queue_record(record.queue_id, &read_error);
        // The second attempt is allowed only if the stored row is still the same transfer with the
        // same creation time, resume id and payload. A difference in state alone passes, while a
        // changed payload stops the retirement.
        if (!stored || !read_error.isEmpty() || !desktop_transfer_queue_records_same_admission(*stored, record)
            || stored->created_at != record.created_at || stored->resume_id != record.resume_id
            || stored->payload_json != record.payload_json)
            break;
        expected = *stored;
    }
    VF_LOG_WARNING("desktop_agent relay legacy_archive_retirement_failed queue_fp={} error={}",
        diagnostic_fingerprint(record.queue_id), diagnostic_text(error));
    return false;
}

// Removes a transfer's resume record, then its secrets and managed files. Deleting the record
// first means a failure there returns false with files and secrets intact, so a record that
// survives still has what it points to. An empty id has nothing to clean and counts as success.
bool AgentRelayRuntimeService::Impl::cleanup_relay_resume_persistence(Direction direction, const QString &transfer_id)
{
    const QString id = transfer_id.trimmed();
    if (id.isEmpty())
        return true;
    std::optional<DesktopRelayResumeRecord> stored;
    if (state_store_open()) {
        QString error;
        // Loaded before the removal because the partial path and the secret references exist only
        // in this record; once it is gone they could not be found.
        stored = state_store->relay_resume_record(direction, id, &error);
        if (!error.isEmpty()) {
            VF_LOG_WARNING("desktop_agent relay resume_cleanup_load_failed direction={} server_transfer_fp={} error={}",
                direction_word(direction), diagnostic_fingerprint(id), diagnostic_text(error));
            return false;
        }
        if (!AgentRelayWorkerService::remove_relay_resume_records(*state_store, direction, {id}, &error)) {
            VF_LOG_WARNING("desktop_agent relay resume_cleanup_remove_failed direction={} server_transfer_fp={} error={}",
                direction_word(direction), diagnostic_fingerprint(id), diagnostic_text(error));
            return false;
        }
    }
    QList<QString> secrets;
    if (secure_store != nullptr) {
        // The derived token name is added even without a stored record, so a token is cleaned up
        // when its record was lost. The stored reference is usually the same name, and append_once
        // drops the repeat.
        append_once(&secrets, relay_session_token_ref(direction, id));
        if (stored) {
            append_once(&secrets, stored->metadata.relay_session_token_ref.trimmed());
            append_once(&secrets, stored->local_encryption_key_ref.trimmed());
        }
    }
    QList<QString> files;
    if (stored) {
        const QString state_path = state_database_path();
        append_relay_managed_artifact_path(&files, state_path, stored->metadata.partial_path);
        if (stored->legacy_archive_enabled)
            append_relay_managed_legacy_zip(&files, state_path, stored->legacy_archive_path);
    }
    if (!secrets.isEmpty())
        clean_up_secrets(secrets, QStringLiteral("relay-resume-cleanup"));
    if (!files.isEmpty())
        clean_up_files(files, QStringLiteral("relay-terminal-artifact-cleanup"));
    // True means the record is gone or the store could not be opened; it does not report how the
    // secret and file cleanup went.
    return true;
}

// Tries up to three ids under which a bundle child may have kept a record of its own. Blank and
// repeated ids are dropped, and a failure for one id is logged without holding up the others.
void AgentRelayRuntimeService::Impl::remove_bundle_child_legacy_resume_records(
    Direction direction, const QString &first_id, const QString &second_id, const QString &third_id)
{
    QList<QString> ids;
    for (const QString &id : {first_id, second_id, third_id})
        append_once(&ids, id.trimmed());
    for (const QString &id : ids) {
        if (!cleanup_relay_resume_persistence(direction, id))
            VF_LOG_WARNING("desktop_agent relay bundle_legacy_resume_cleanup_failed direction={} transfer_fp={}",
                direction_word(direction), diagnostic_fingerprint(id));
    }
}

// Deletes leftovers of relay transfers that no longer need them. Both the queue rows and the
// resume records must load in full before anything is touched: with a partial list, the files of a
// live transfer would look like leftovers.
void AgentRelayRuntimeService::Impl::reconcile_relay_startup_artifacts()
{
    if (!state_store_open())
        return;
    QString error;
    const std::vector<Record> rows = state_store->transfer_queue_records(&error);
    if (!error.isEmpty()) {
        VF_LOG_WARNING("desktop_agent relay startup_artifact_queue_load_failed error={}", diagnostic_text(error));
        return;
    }
    const auto resumes = state_store->all_relay_resume_records(&error);
    if (!error.isEmpty()) {
        VF_LOG_WARNING("desktop_agent relay startup_artifact_resume_load_failed error={}", diagnostic_text(error));
        return;
    }
    const QString state_path = state_database_path();
    QList<QString> live;
    QList<QString> doomed;
    QList<QString> doomed_secrets;
    QSet<QString> legacy_queue_ids;
    const auto add_resume_files = [&state_path](QList<QString> *list, const DesktopRelayResumeRecord &resume) {
        append_relay_managed_artifact_path(list, state_path, resume.metadata.partial_path);
        if (resume.legacy_archive_enabled)
            append_relay_managed_legacy_zip(list, state_path, resume.legacy_archive_path);
    };
    // Finds the queue row a resume record belongs to, by derived queue id or by resume id, within
    // the same direction. The pointer refers into the local rows vector, so it is valid only while
    // that vector is unchanged.
    const auto matching_row = [&rows](const DesktopRelayResumeRecord &resume) -> const Record * {
        const QString queue_id = desktop_relay_transfer_queue_id_for_resume(resume.direction, resume.metadata.transfer_id);
        const QString transfer_id = resume.metadata.transfer_id.trimmed();
        for (const Record &row : rows) {
            if (row.product != DesktopTransferQueueProduct::relay || !same_direction(row, resume.direction))
                continue;
            if ((!queue_id.isEmpty() && row.queue_id.trimmed() == queue_id)
                || (!transfer_id.isEmpty() && row.resume_id.trimmed() == transfer_id))
                return &row;
        }
        return nullptr;
    };

    for (const DesktopRelayResumeRecord &resume : resumes) {
        const Record *row = matching_row(resume);
        // Noted even when the row is already cancelled, because the resume record may be deleted a
        // few lines down. The second loop needs this mark to know that the row's secrets belong to
        // an old archive send.
        if (row != nullptr && resume.direction == Direction::send && resume.legacy_archive_enabled)
            legacy_queue_ids.insert(row->queue_id.trimmed());
        // A failed row counts as live here, which keeps its partial file and resume record for a
        // later retry.
        if (row != nullptr && !completed_or_cancelled(row->state)) {
            add_resume_files(&live, resume);
            append_relay_queue_artifacts(&live, state_path, *row);
            continue;
        }
        QString remove_error;
        // The record must be gone before its files and secrets are given up. If the removal fails,
        // the files are put on the live list, so the record does not end up pointing at deleted
        // data.
        if (!state_store->remove_relay_resume_record(resume.direction, resume.metadata.transfer_id, &remove_error)) {
            VF_LOG_WARNING("desktop_agent relay startup_artifact_resume_remove_failed direction={} transfer_fp={} error={}",
                direction_word(resume.direction), diagnostic_fingerprint(resume.metadata.transfer_id),
                diagnostic_text(remove_error));
            add_resume_files(&live, resume);
            continue;
        }
        add_resume_files(&doomed, resume);
        if (secure_store != nullptr) {
            append_once(&doomed_secrets, relay_session_token_ref(resume.direction, resume.metadata.transfer_id));
            append_once(&doomed_secrets, resume.metadata.relay_session_token_ref.trimmed());
            append_once(&doomed_secrets, resume.local_encryption_key_ref.trimmed());
        }
    }

    for (const Record &row : rows) {
        if (row.product != DesktopTransferQueueProduct::relay)
            continue;
        if (!completed_or_cancelled(row.state)) {
            append_relay_queue_artifacts(&live, state_path, row);
            continue;
        }
        append_relay_queue_artifacts(&doomed, state_path, row);
        const QJsonObject payload = json_object_from_compact(row.payload_json);
        // Only cancelled archive sends give up the secrets named in their row. For other completed
        // or cancelled rows just the files are collected, and their secrets are left alone.
        if (secure_store != nullptr && row.state == QueueState::cancelled
            && row.direction == DesktopTransferQueueDirection::send
            && (legacy_queue_ids.contains(row.queue_id.trimmed()) || payload.contains(QStringLiteral("archive")))) {
            for (const QString &ref : relay_queue_record_secret_refs(row))
                append_once(&doomed_secrets, ref);
        }
    }

    for (const QString &path : live)
        remove_relay_artifact_path(&doomed, path);
    // The sweep finds files that no row or record names. Partial downloads must match the pattern
    // in exact case, while archives match in any case, so "A.ZIP" is found as well as "a.zip".
    const struct
    {
        const char *folder;
        const char *pattern;
        Qt::CaseSensitivity matching;
    } sweeps[] = {
        {kRelayDownloadsFolder, "*.vfrelay-*.part", Qt::CaseSensitive},
        {kRelayArchivesFolder, "*.zip", Qt::CaseInsensitive},
    };
    for (const auto &sweep : sweeps) {
        const QString root = relay_profile_artifact_root(state_path, QString::fromLatin1(sweep.folder));
        const QFileInfo root_info(root);
        // A folder replaced by a link is not ours to empty.
        if (root.isEmpty() || root_info.isSymLink() || !root_info.isDir())
            continue;
        QDir::Filters filters = QDir::Files | QDir::Hidden | QDir::NoSymLinks;
        if (sweep.matching == Qt::CaseSensitive)
            filters |= QDir::CaseSensitive;
        const QFileInfoList entries
            = QDir(root).entryInfoList({QString::fromLatin1(sweep.pattern)}, filters, QDir::Name);
        for (const QFileInfo &entry : entries) {
            if (entry.isSymLink() || !entry.isFile())
                continue;
            append_relay_managed_artifact_path(&doomed, state_path, entry.absoluteFilePath());
        }
    }
    // The subtraction is repeated because the folder sweep lists whatever is on disk, including
    // the partial files of live transfers. Without this second pass they would be deleted with the
    // leftovers.
    for (const QString &path : live)
        remove_relay_artifact_path(&doomed, path);

    clean_up_secrets(doomed_secrets, QStringLiteral("relay-startup-resume-cleanup"));
    clean_up_files(doomed, QStringLiteral("relay-startup-artifact-cleanup"));
}

} // namespace vorlen::desktop::agent_detail
