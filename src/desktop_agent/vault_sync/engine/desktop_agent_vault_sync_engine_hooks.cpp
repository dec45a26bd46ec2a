/*
 * Turns the outcome of queued vault transfers into sync state: tracked item rows, open conditions,
 * upload receipts and requests for another pass. A completed transfer is matched to a sync root
 * through its batch id, checked against the folder that root has now, saved as an item row, and
 * then counted towards the next pass. Uploads in a group of completions can be parsed ahead into
 * completion_prepared, which the tracking step reuses when its inputs still match. Failures take
 * other paths: they become conditions, go back to reconcile, or clear the root's queued transfers
 * so that planning starts again.
 */
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_unfinished_rows.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"
#include "desktop_client/vault_sync/vault_sync_agent_bootstrap.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace vorlen::desktop::agent_detail {

namespace {

// The local file a completed transfer read or wrote: a download's as its worker placed it.
QString completed_transfer_local_path(
    const vault::VaultTransferSnapshot &snapshot, const DesktopVaultResumeRecord &resume)
{
    // An upload keeps the path of its resume record even if the snapshot names another, and so
    // does a download whose snapshot path is blank.
    if (resume.direction == vault::VaultTransferDirection::download
        && !snapshot.local_path.trimmed().isEmpty())
        return snapshot.local_path.trimmed();
    return resume.local_path;
}

// Half of what one pass may queue: the next pass is asked for when this many rows are left.
constexpr int kReplanLowWater = 250;

// Key material is held: the poll restarts at `ms`; otherwise nothing could run, so it stops.
void restart_sync_poll_when_key_material_held(AgentVaultState &state, QTimer *timer, int ms)
{
    if (!timer)
        return;
    // Stopping comes before the key check, so a poll that was already running ends here when no
    // key material is held, instead of firing again.
    timer->stop();
    if (!state.key_material_unlocked || !state.user_master_key)
        return;
    timer->setInterval(ms);
    timer->start();
}

// A blank `sync_root_id` matches a vault record of any sync root; both callers here reject a blank
// id first, so they compare against one root. A batch id that yields no root means the row is an
// ordinary transfer and does not belong.
bool record_belongs_to_sync_root(const DesktopTransferQueueRecord &record, const QString &sync_root_id)
{
    if (record.product != DesktopTransferQueueProduct::vault)
        return false;
    const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(record.batch_id);
    return root && (sync_root_id.trimmed().isEmpty() || *root == sync_root_id.trimmed());
}

// The finalization a completed upload went out with: the one its row saved, else the one its
// run reported (a small new file's run saves none while it is in flight).
const QString &upload_finalization_of(const vault::VaultTransferSnapshot &snapshot, const DesktopVaultResumeRecord &resume)
{
    // The result refers into one of the two arguments, so it must not outlive them. Callers copy
    // it or use it at once.
    return resume.finalize_upload_request_json.trimmed().isEmpty() ? snapshot.finalize_upload_request_json
                                                                     : resume.finalize_upload_request_json;
}

// The metadata generation the finalized upload left, read from its finalization.
std::optional<std::int32_t> finalized_upload_metadata_generation(const QString &json, const QString &object_id)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    // A finalization that names another object yields nothing, so its generation cannot end up on
    // the wrong row.
    if (object.value(QStringLiteral("object_id")).toString().trimmed() != object_id)
        return std::nullopt;
    const QJsonValue generation =
        object.value(QStringLiteral("encrypted_metadata")).toObject().value(QStringLiteral("metadata_generation"));
    // A key missing at either level gives an undefined value and ends here. Without this test
    // toInt() would turn it into 0, and the caller would write that 0 over the generation the row
    // already has.
    if (!generation.isDouble())
        return std::nullopt;
    return static_cast<std::int32_t>(generation.toInt());
}

} // namespace

// Without `resume` the record is looked up by resume id, or by transfer id when the resume id is
// blank, and copied into `found` so that `source` points at memory owned here. If that finds
// nothing, the condition is still derived, with a null source. The result is false when no
// condition applies or the store is closed, and true as well when an earlier condition already
// names this transfer.
bool AgentVaultSyncEngineService::Impl::upsert_failed_queue_condition(const DesktopTransferQueueRecord &record,
                                                                       const DesktopVaultResumeRecord *resume)
{
    std::optional<DesktopVaultResumeRecord> found;
    if (!resume) {
        const QString key = record.resume_id.trimmed().isEmpty() ? record.transfer_id.trimmed()
                                                                  : record.resume_id.trimmed();
        const auto it = vault_state().resume_records.constFind(key);
        if (it != vault_state().resume_records.constEnd())
            found = *it;
    }
    const DesktopVaultResumeRecord *source = resume ? resume : (found ? &*found : nullptr);
    const std::optional<DesktopVaultSyncCondition> condition =
        vault_sync_agent_failed_queue_condition(record, source, 0);
    if (!condition || !state_store_open())
        return false;
    QString error;
    const std::vector<DesktopVaultSyncCondition> open =
        dependencies.state_store->vault_sync_conditions(condition->sync_root_id, &error);
    // A failed load skips the duplicate check but not the save: the failure still gets its
    // condition, at the price of a possible second row for the same transfer.
    if (!error.trimmed().isEmpty()) {
        VF_LOG_WARNING("desktop_agent vault_sync failed_transfer_condition_load_failed "
                       "sync_root_fp={} queue_fp={} "
                       "error={}",
            diagnostic_fingerprint(condition->sync_root_id),
            diagnostic_fingerprint(record.queue_id, 12), error);
    } else {
        // The pass may have named this transfer already; one row per problem.
        for (const DesktopVaultSyncCondition &existing : open) {
            // An open condition with the same id is no duplicate but the very row the upsert below
            // is meant for, so it is passed over. One with a different id that names this transfer
            // stands in for the new one, and nothing more is saved.
            if (existing.condition_id != condition->condition_id && condition_names_queue_record(existing, record)) {
                refresh_conditions_for_root(condition->sync_root_id, true);
                return true;
            }
        }
    }
    return upsert_condition(*condition);
}

// Passes an upload that met a changed vault back to reconcile and lets the returned count decide
// what is shown: at 1 the row's conditions are resolved, from 2 on a condition with its own
// message is stored. Nothing happens unless a resume record of an upload is found under the
// transfer id.
void AgentVaultSyncEngineService::Impl::upload_met_vault_change(const QString &sync_root_id,
                                                                const QString &transfer_id)
{
    const QString root_id = sync_root_id.trimmed();
    const QString key = transfer_id.trimmed();
    if (root_id.isEmpty() || key.isEmpty() || !reconcile)
        return;
    const auto resume = vault_state().resume_records.constFind(key);
    if (resume == vault_state().resume_records.constEnd()
        || resume->direction != vault::VaultTransferDirection::upload)
        return;
    // Copied, because the calls below reach other services, and a change to the resume records
    // would invalidate the iterator.
    const DesktopVaultResumeRecord source = *resume;
    std::optional<DesktopTransferQueueRecord> record;
    // A failed row alone is taken. When there is none, reconcile is still told of the upload, but
    // no queue row or condition is touched.
    for (const DesktopTransferQueueRecord &candidate : vault_state().vault_records) {
        if (candidate.state == DesktopTransferQueueState::failed
            && (candidate.transfer_id.trimmed() == key || candidate.resume_id.trimmed() == key)) {
            record = candidate;
            break;
        }
    }
    if (record && dependencies.transfer_coordinator) {
        // Saved with the row, so that after a restart too the edit is offered again.
        record->safe_error_message = AgentVaultSyncReconcileService::vault_changed_upload_text();
        dependencies.transfer_coordinator->upsert_queue_record(*record, true, false);
    }
    const int refusals = reconcile->note_upload_met_vault_change(root_id, source);
    VF_LOG_INFO("desktop_agent vault_sync upload_met_vault_change sync_root_fp={} path_fp={} "
                "refusals={}",
        diagnostic_fingerprint(root_id), diagnostic_fingerprint(source.relative_path, 12), refusals);
    if (record && refusals == 1) {
        // Not a failure: the next pass settles it, so the review shows nothing for it.
        (void)resolve_conditions_for_queue_record(*record, true);
    } else if (record && refusals > 1) {
        std::optional<DesktopVaultSyncCondition> condition
            = vault_sync_agent_failed_queue_condition(*record, &source, 0);
        if (condition) {
            condition->message = QObject::tr(
                "The vault changed again while this file was uploaded; Vault Sync offers it again later.");
            (void)upsert_condition(*condition);
        }
    }
    broadcast_now();
}

bool AgentVaultSyncEngineService::Impl::resolve_queue_conditions(const DesktopTransferQueueRecord &record)
{
    return resolve_conditions_for_queue_record(record, true);
}

// The change count of an upload is forgotten before the binding is checked, so this happens even
// if the transfer leaves no row. The replan at the end also runs without a tracked row, since the
// transfer has ended either way and may have been the one the next pass waited for.
void AgentVaultSyncEngineService::Impl::update_completed_transfer(const vault::VaultTransferSnapshot &snapshot,
                                                                   const DesktopVaultResumeRecord &resume)
{
    const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(resume.batch_id);
    if (!root)
        return;
    if (snapshot.state != vault::VaultTransferState::completed)
        return;
    if (resume.direction == vault::VaultTransferDirection::upload && reconcile)
        reconcile->forget_upload_vault_change(*root, resume.relative_path);
    if (state_store_open() && !resume.relative_path.trimmed().isEmpty()
        && transfer_of_current_binding(snapshot, resume, *root))
        track_completed_transfer(snapshot, resume, *root);
    replan_when_sync_transfers_ended(*root, snapshot.transfer_id);
}

// True while the root is enabled and its folder still holds the transferred file. The store is
// used without a test, so the caller checks state_store_open() first, as update_completed_transfer
// does.
bool AgentVaultSyncEngineService::Impl::transfer_of_current_binding(
    const vault::VaultTransferSnapshot &snapshot, const DesktopVaultResumeRecord &resume,
    const QString &sync_root_id) const
{
    // A disable or a change of folder clears the root's rows and then drops its transfers; a
    // transfer that ends in between, or whose end was already on its way, would leave a row of
    // a folder the root no longer has, and a row whose file is missing reads as a deletion to
    // send to Vault Trash. Such a transfer leaves no row: the next pairing looks at the file.
    const auto untracked = [&](const char *reason) {
        VF_LOG_INFO("desktop_vault_sync completed_transfer_untracked sync_root_fp={} "
                    "transfer_fp={} reason={}",
            diagnostic_fingerprint(sync_root_id),
            diagnostic_fingerprint(resume.transfer_id.trimmed()), reason);
        return false;
    };
    if (control_releases_root(sync_root_id))
        return untracked("binding_releasing");
    QString error;
    std::optional<DesktopVaultSyncRoot> stored;
    // While completion_roots is set, several completions of one root share a single read of it. An
    // entry is as old as its first read, whereas the release test above is asked anew on each
    // call. A root that was missing or unreadable is not kept, so the next completion reads it
    // again.
    if (completion_roots) {
        if (const auto held = completion_roots->constFind(sync_root_id); held != completion_roots->constEnd())
            stored = *held;
    }
    if (!stored) {
        stored = dependencies.state_store->vault_sync_root(sync_root_id, &error);
        if (stored && completion_roots)
            completion_roots->insert(sync_root_id, *stored);
    }
    // Both reasons leave the transfer untracked: a root that could not be read is treated like one
    // that is gone, because its present folder is unknown.
    if (!stored)
        return untracked(error.trimmed().isEmpty() ? "root_gone" : "root_unreadable");
    if (!stored->enabled)
        return untracked("root_disabled");
    const QString path = completed_transfer_local_path(snapshot, resume);
    // With a root moved from /data/old to /data/new, a late download that wrote /data/old/a.txt is
    // turned away here. A blank path on either side counts as outside.
    if (path.trimmed().isEmpty() || stored->local_path.trimmed().isEmpty()
        || !vault_sync::vault_sync_path_inside_or_equal(path, stored->local_path))
        return untracked("outside_root_folder");
    return true;
}

// Asks for more work at two counts of unfinished rows, 250 and 0. The transfer that just ended is
// named to the count, because its own row may still look unfinished at this point.
void AgentVaultSyncEngineService::Impl::replan_when_sync_transfers_ended(const QString &sync_root_id,
                                                                          const QString &ended_transfer_id)
{
    const QString root_id = sync_root_id.trimmed();
    const QString ended = ended_transfer_id.trimmed();
    if (root_id.isEmpty())
        return;
    // Counted as the rows change, not walked: thousands of ended rows lie before the first
    // unfinished one in a first sync, and walking them made every completion cost them all.
    int unfinished = 0;
    if (dependencies.transfer_coordinator) {
        unfinished = dependencies.transfer_coordinator->unfinished_sync_rows(root_id, ended);
    } else {
        // The ended transfer may be known by either id, so both are compared. When `ended` is
        // blank the comparison is skipped; otherwise rows with a blank resume id would equal it
        // and drop out of the count.
        for (const DesktopTransferQueueRecord &record : vault_state().vault_records) {
            if (AgentVaultUnfinishedRows::unfinished(record) && record_belongs_to_sync_root(record, root_id)
                && (ended.isEmpty() || (record.transfer_id.trimmed() != ended && record.resume_id.trimmed() != ended)))
                ++unfinished;
        }
    }
    // With 251 rows left this returns; at 250 a held batch goes out or, without reconcile, a pass
    // is scheduled; 249 down to 1 do nothing; at 0 the same happens once more, and reconcile is
    // told that no row is left.
    if (unfinished > kReplanLowWater)
        return;
    // Planned again once the last row ends, and once when the rows left fall to the low-water
    // mark: that pass runs while the lanes still have work, so they never wait for it. Uploads
    // the last pass held go out first, in place of a pass.
    if ((unfinished == 0 || unfinished == kReplanLowWater) && reconcile)
        (void)reconcile->schedule_held_batch(root_id, unfinished == 0);
    else if (unfinished == 0 || unfinished == kReplanLowWater)
        schedule_replan(root_id);
}

// Parses the JSON of completed sync uploads ahead of tracking, keyed by transfer id. The map is
// cleared first, so results of an earlier group do not linger. The pointers are read during this
// call alone; what is kept are copies. Downloads and transfers without a sync root are skipped, as
// tracking has no use for an entry of theirs.
void AgentVaultSyncEngineService::Impl::prepare_completed_transfers(
    const std::vector<std::pair<const vault::VaultTransferSnapshot *, const DesktopVaultResumeRecord *>> &completed)
{
    completion_prepared.clear();
    for (const auto &[snapshot, resume] : completed) {
        if (!snapshot || !resume || snapshot->state != vault::VaultTransferState::completed
            || resume->direction != vault::VaultTransferDirection::upload
            || !vault_sync::sync_root_id_from_batch_id(resume->batch_id))
            continue;
        // The raw inputs are stored beside the parsed results so that track_completed_transfer can
        // compare them with its own and drop an entry made from different data.
        PreparedCompletion prepared;
        prepared.source_identity_json = resume->source_identity_json;
        prepared.finalize_upload_request_json = upload_finalization_of(*snapshot, *resume);
        prepared.object_id = snapshot->object_id.trimmed().isEmpty() ? resume->object_id : snapshot->object_id.trimmed();
        prepared.source = desktop_upload_source_identity_from_json(prepared.source_identity_json);
        prepared.metadata_generation
            = finalized_upload_metadata_generation(prepared.finalize_upload_request_json, prepared.object_id);
        completion_prepared.insert(resume->transfer_id, std::move(prepared));
    }
}

// Saves the item row for one completed transfer; the store must be open. After the save an upload
// leaves a receipt, while a download may retire the intent that guarded the file it replaced. A
// failed read or save is logged, not passed to the caller, and whatever depends on it is skipped.
void AgentVaultSyncEngineService::Impl::track_completed_transfer(const vault::VaultTransferSnapshot &snapshot,
                                                                  const DesktopVaultResumeRecord &resume,
                                                                  const QString &sync_root_id)
{
    const std::optional<QString> root_id = sync_root_id;
    SqliteDesktopStateStore &store = *dependencies.state_store;
    const bool download = resume.direction == vault::VaultTransferDirection::download;

    DesktopVaultSyncItem row;
    row.sync_root_id = *root_id;
    row.relative_path = vault_sync::normalize_relative_path(resume.relative_path);
    // The local name may differ from the vault name, so the row holds both; a blank local path
    // means they are the same.
    row.local_relative_path = vault_sync::normalize_relative_path(
        resume.local_relative_path.trimmed().isEmpty() ? resume.relative_path : resume.local_relative_path);
    row.object_id = snapshot.object_id.trimmed().isEmpty() ? resume.object_id : snapshot.object_id.trimmed();
    row.parent_object_id = resume.parent_object_id;
    row.object_kind = QStringLiteral("file");
    row.metadata_generation = resume.metadata_generation;

    // Stays false if the downloaded file cannot be examined. The row is then saved without local
    // size and times, and the replacement intent further down is left alone.
    bool local_file = false;
    // The upload's source identity, read once for the row and for its receipt.
    std::optional<DesktopUploadSourceIdentity> source;
    if (download) {
        row.object_version = resume.object_version;
        const QString path = completed_transfer_local_path(snapshot, resume);
        // One status of the file as the download left it, renamed into place: the change time
        // after our own write, so the next scan does not take our write for the user's.
        if (const std::optional<vault_sync::VaultSyncRegularFileStatus> status
            = vault_sync::vault_sync_regular_file_status(path)) {
            local_file = true;
            row.local_size = status->size;
            row.local_last_modified_ms = status->last_modified_ms;
            row.local_change_stamp = status->change_stamp;
            row.local_fingerprint = vault_sync::local_fingerprint(row.local_size, row.local_last_modified_ms);
        }

        // A conflict copy arrived: the row of the edited file now knows the revision it kept
        // beside itself, and the copy is an ordinary new file from here on.
        const QString object_id = row.object_id.trimmed();
        QString items_error;
        const std::vector<DesktopVaultSyncItem> items = object_id.isEmpty()
                                                            ? std::vector<DesktopVaultSyncItem>{}
                                                            : store.vault_sync_items_for_object(*root_id, object_id,
                                                                                                &items_error);
        // Unknown is not "no copy": saving a row here could bind the copy to the object, so the
        // next pass, which plans from the rows as they are, decides instead.
        if (!items_error.trimmed().isEmpty()) {
            VF_LOG_WARNING(
                "desktop_vault_sync completed_transfer_tracking_failed sync_root_fp={} error={}",
                diagnostic_fingerprint(*root_id), items_error);
            return;
        }
        for (const DesktopVaultSyncItem &item : items) {
            if (!item.conflict || vault_sync::normalize_relative_path(item.relative_path) == row.relative_path)
                continue;
            // Say a.txt is marked as a conflict and the vault's revision of the same object
            // arrives as a second file. The row of a.txt takes the new version and generation and
            // loses its mark, while its local times, change stamp and fingerprint stay as they
            // were. Returning here means the copy gets no row that binds it to the object.
            DesktopVaultSyncItem seen = item;
            seen.object_version = resume.object_version;
            seen.metadata_generation = resume.metadata_generation;
            seen.local_size = resume.file_size;
            seen.conflict = false;
            seen.updated_at = now_seconds();
            QString save_error;
            if (!store.save_vault_sync_item(seen, &save_error))
                VF_LOG_WARNING("desktop_vault_sync completed_transfer_tracking_failed "
                               "sync_root_fp={} error={}",
                    diagnostic_fingerprint(*root_id), save_error);
            return;
        }
    } else {
        // The service confirms the revision later; 0 keeps the row from claiming one.
        row.object_version = 0;
        // Size and time come from the resume record, not from the disk: the file may have been
        // edited since the upload read it, and a fresh look would record that edit as already
        // uploaded.
        row.local_size = resume.file_size;
        row.local_last_modified_ms = resume.file_last_modified_ms;
        row.local_fingerprint = vault_sync::local_fingerprint(row.local_size, row.local_last_modified_ms);
        // The change time of the file the upload read, which its source identity proved. Read
        // before the group's write lock when the group prepared it from this same record.
        const auto prepared = completion_prepared.constFind(resume.transfer_id);
        // The prepared entry counts only if all three of its inputs equal those at hand. Otherwise
        // the identity and the generation are parsed again here, so a missing or outdated entry
        // costs time but does not change the row.
        const bool reuse = prepared != completion_prepared.constEnd()
            && prepared->source_identity_json == resume.source_identity_json
            && prepared->finalize_upload_request_json == upload_finalization_of(snapshot, resume)
            && prepared->object_id == row.object_id;
        source = reuse ? prepared->source : desktop_upload_source_identity_from_json(resume.source_identity_json);
        if (source)
            row.local_change_stamp = source->change_stamp;
        // Finalizing can leave a newer generation than the one the upload was queued with: with 4
        // in the resume record and 5 in the finalization the row stores 5. If none can be read,
        // the 4 set above stays.
        if (const std::optional<std::int32_t> generation = reuse
                ? prepared->metadata_generation
                : finalized_upload_metadata_generation(upload_finalization_of(snapshot, resume), row.object_id))
            row.metadata_generation = *generation;
    }

    row.updated_at = now_seconds();
    QString error;
    if (!store.save_vault_sync_item(row, &error)) {
        VF_LOG_WARNING(
            "desktop_vault_sync completed_transfer_tracking_failed sync_root_fp={} error={}",
            diagnostic_fingerprint(*root_id), error);
        return;
    }
    // Reached only after the row was saved, so a failed save adds no receipt. The source identity
    // is handed on to spare a second parse.
    if (!download)
        remember_upload_receipt(*root_id, row, snapshot, resume, &source);
    if (!download || !local_file)
        return;
    // The intent guards the local file while a download replaces it. It may go only now that the
    // new file was seen on disk and its row is stored; removing it earlier would leave a failed
    // step without its guard.
    const QString intent_id = vault_sync::vault_sync_download_replacement_intent_id(*root_id, row.object_id);
    QString intent_error;
    const std::optional<DesktopVaultSyncMutationIntent> intent = store.vault_sync_mutation_intent(intent_id, &intent_error);
    if (!intent_error.trimmed().isEmpty()) {
        VF_LOG_WARNING(
            "desktop_vault_sync download_replacement_cleanup_deferred sync_root_fp={} error={}",
            diagnostic_fingerprint(*root_id), intent_error);
        return;
    }
    // With an expected version of 7, a download that brought version 6 leaves the intent in place,
    // while 7 or 8 retires it. An intent of another kind under this id is not touched.
    if (!intent || intent->mutation_kind != QLatin1String("download_replacement")
        || row.object_version < intent->expected_object_version)
        return;
    if (!store.remove_vault_sync_mutation_intent(intent_id, &intent_error))
        VF_LOG_WARNING(
            "desktop_vault_sync download_replacement_cleanup_deferred sync_root_fp={} error={}",
            diagnostic_fingerprint(*root_id), intent_error);
}

// Keeps the hash and source identity of an uploaded file for the next pass, which collects them
// with take_upload_receipts. `resume_source` has three states: null means not parsed yet, an empty
// optional means parsed without a result, and a filled one is used directly if the snapshot brings
// no different identity.
void AgentVaultSyncEngineService::Impl::remember_upload_receipt(const QString &sync_root_id,
                                                                const DesktopVaultSyncItem &row,
                                                                const vault::VaultTransferSnapshot &snapshot,
                                                                const DesktopVaultResumeRecord &resume,
                                                                const std::optional<DesktopUploadSourceIdentity> *resume_source)
{
    vault_sync::VaultSyncUploadReceipts &receipts = upload_receipts_by_root[sync_root_id];
    // Removed before any test, so an upload that earns no receipt does not leave an older one for
    // the same path. It also frees a place: with the map at its limit, a path that already had a
    // receipt can still get its new one.
    receipts.remove(row.relative_path);
    // Lower case gives one spelling of the hash whatever the snapshot used. Below, its length of
    // 64 is checked, not its characters.
    const QString sha256 = snapshot.plaintext_sha256.trimmed().toLower();
    const QString &identity_json
        = snapshot.source_identity_json.trimmed().isEmpty() ? resume.source_identity_json : snapshot.source_identity_json;
    // `resume_source`: the resume row's identity, already read by the caller.
    const std::optional<DesktopUploadSourceIdentity> identity = resume_source && identity_json == resume.source_identity_json
        ? *resume_source
        : desktop_upload_source_identity_from_json(identity_json);
    // Without a receipt the next pass reads the file, as it would have anyway.
    if (sha256.size() != 64 || !identity || row.object_id.trimmed().isEmpty()
        || receipts.size() >= kUploadReceiptsPerRoot)
        return;
    receipts.insert(row.relative_path, vault_sync::VaultSyncUploadReceipt{row.object_id.trimmed(), sha256, *identity});
}

vault_sync::VaultSyncUploadReceipts
AgentVaultSyncEngineService::Impl::take_upload_receipts(const QString &sync_root_id)
{
    // Taking removes the root's entry, so each receipt is handed out once and a second call
    // returns an empty set until further uploads complete. squeeze() then releases the spare
    // capacity of the hash.
    vault_sync::VaultSyncUploadReceipts receipts = upload_receipts_by_root.take(sync_root_id.trimmed());
    receipts.squeeze();
    return receipts;
}

// Drops what was planned or remembered for the root, in the order queue rows, receipts, held
// uploads, item rows, so that no upload queued under an outdated parent outlives the folder map it
// came from. A failure to clear the items is logged and does not stop the reset. Returns the
// number of queue rows removed, which is 0 without a coordinator.
int AgentVaultSyncEngineService::Impl::reset_after_invalid_parent(const QString &sync_root_id,
                                                                   const QString &trigger_transfer_id, bool replan)
{
    const QString root_id = sync_root_id.trimmed();
    if (root_id.isEmpty())
        return 0;
    const int removed = coordinator ? coordinator->remove_sync_transfer_records(root_id, true, true) : 0;
    upload_receipts_by_root.remove(root_id);
    if (reconcile)
        reconcile->drop_held_uploads(root_id);
    bool cleared = true;
    QString error;
    if (state_store_open()) {
        cleared = dependencies.state_store->clear_vault_sync_items(root_id, &error);
        resolve_selected_conditions_for_root(root_id);
    }
    AgentVaultSyncState &sync = sync_state();
    // The shared sync state describes one root at a time, so it is changed only if that is the
    // root being reset.
    if (sync.root && sync.root->sync_root_id.trimmed() == root_id) {
        sync.conditions.clear();
        sync.error.clear();
        sync.status_text = QStringLiteral("Vault Sync is rebuilding folder map");
    }
    VF_LOG_WARNING("desktop_agent vault_sync invalid_parent_reset sync_root_fp={} "
                   "trigger_transfer_fp={} removed={} "
                   "cleared_items={} error={}",
        diagnostic_fingerprint(root_id), diagnostic_fingerprint(trigger_transfer_id.trimmed(), 12),
        removed, cleared, error);
    // The new pass comes from the poll, 1.5 seconds from now, provided the key material is held.
    if (replan && vault_state().key_material_unlocked)
        restart_sync_poll_when_key_material_held(vault_state(), resources().poll_timer, 1500);
    return removed;
}

// One matching failure is enough to reset the whole root, so the search ends at the first. A
// return of 0 means that none was found or that the reset removed no queue rows.
int AgentVaultSyncEngineService::Impl::prune_invalid_parent_failures(const QString &sync_root_id, bool replan)
{
    const QString root_id = sync_root_id.trimmed();
    if (root_id.isEmpty())
        return 0;
    for (const DesktopTransferQueueRecord &record : vault_state().vault_records) {
        // The entire trimmed message has to match, in any letter case: "invalid parent folder"
        // counts, the same words followed by further detail do not.
        if (record.state != DesktopTransferQueueState::failed || !record_belongs_to_sync_root(record, root_id)
            || record.safe_error_message.trimmed().compare(QLatin1String("Invalid parent folder"), Qt::CaseInsensitive)
                != 0)
            continue;
        const QString trigger = record.resume_id.trimmed().isEmpty() ? record.transfer_id.trimmed()
                                                                     : record.resume_id.trimmed();
        // The loop must be left here, because the reset removes queue records and the list being
        // walked may change under it.
        return reset_after_invalid_parent(root_id, trigger, replan);
    }
    return 0;
}

// The root in the shared sync state is preferred to the stored one, which is read only for other
// roots. A blank id, a closed store or a root that is not found all answer no, so transfers do not
// resume on a guess.
bool AgentVaultSyncEngineService::Impl::root_allows_resume(const QString &sync_root_id) const
{
    const QString root_id = sync_root_id.trimmed();
    if (root_id.isEmpty())
        return false;
    const AgentVaultSyncState &sync = sync_state();
    if (sync.root && sync.root->sync_root_id.trimmed() == root_id)
        return sync.root->enabled && !sync.root->paused;
    if (!state_store_open())
        return false;
    QString error;
    const std::optional<DesktopVaultSyncRoot> stored = dependencies.state_store->vault_sync_root(root_id, &error);
    if (!error.trimmed().isEmpty())
        VF_LOG_WARNING(
            "desktop_agent vault_sync coordinator_root_load_failed sync_root_fp={} error={}",
            diagnostic_fingerprint(root_id), error);
    return stored && stored->enabled && !stored->paused;
}

// Withdraws the root's planned work after the vault refused access, then either waits or plans
// again, depending on the kind of refusal. Unlike reset_after_invalid_parent it keeps the item
// rows, so the folder map is still there when access returns. A refusal classified as none, a
// closed store or an unknown root changes nothing.
void AgentVaultSyncEngineService::Impl::handle_vault_authorization_failure(const QString &sync_root_id,
                                                                            int http_status,
                                                                            const QString &error_code,
                                                                            const QString &error_category,
                                                                            bool generation_failure_context)
{
    const vault::VaultAuthorizationFailureKind kind = vault::classify_vault_authorization_failure(
        http_status, error_code, error_category, generation_failure_context);
    if (kind == vault::VaultAuthorizationFailureKind::none || !state_store_open())
        return;
    const QString root_id = sync_root_id.trimmed();
    SqliteDesktopStateStore &store = *dependencies.state_store;
    std::optional<DesktopVaultSyncRoot> root = store.vault_sync_root(root_id, nullptr);
    if (!root)
        return;
    if (coordinator)
        coordinator->remove_sync_transfer_records(root_id, true, true);
    if (reconcile)
        reconcile->drop_held_uploads(root_id);
    // A local file a download is about to replace keeps its guard; every other intent is
    // planned again once access is back.
    for (const DesktopVaultSyncMutationIntent &intent : store.vault_sync_mutation_intents(root_id, nullptr)) {
        if (intent.mutation_kind != QLatin1String("download_replacement"))
            store.remove_vault_sync_mutation_intent(intent.intent_id, nullptr);
    }
    const bool revoked = kind == vault::VaultAuthorizationFailureKind::revoked;
    // Enabled and not paused is what root_allows_resume asks for, so the root can carry on without
    // a further step once access is back. The two cases differ in last_error, which is filled for
    // a revocation and cleared otherwise.
    root->enabled = true;
    root->paused = false;
    root->last_error = revoked ? QStringLiteral("waiting_for_access") : QString();
    root->updated_at = now_seconds();
    store.save_vault_sync_root(*root, nullptr);
    AgentVaultSyncState &sync = sync_state();
    // The shared state follows the selected workspace; a root of another workspace is updated in
    // the store alone.
    if (root->workspace_id == vault_state().selected_workspace_id) {
        sync.root = *root;
        sync.error.clear();
        sync.status_text = revoked ? QStringLiteral("Waiting for Vault access") : QStringLiteral("Refreshing Vault access");
    }
    // After a revocation an immediate pass would meet the same refusal, so the poll tries once a
    // minute (60000 ms). Other refusals are planned again without that wait. Either way the root
    // was saved first, so the next pass finds its new state.
    if (revoked)
        restart_sync_poll_when_key_material_held(vault_state(), resources().poll_timer, 60000);
    else
        schedule_replan(root_id);
    broadcast_now();
}

} // namespace vorlen::desktop::agent_detail
