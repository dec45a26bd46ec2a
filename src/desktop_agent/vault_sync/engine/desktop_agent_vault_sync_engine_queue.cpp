/*
 * Turns the result of one finished sync pass into transfers that survive a restart. Planned
 * uploads are first opened to record what the file is now, then share one key bundle; planned
 * downloads are checked against the root's folder. Both become paired resume and queue records,
 * which are saved before the coordinator learns of them and the scheduler is called. The order
 * matters: keys before rows, rows before memory. A failed step hands the new bundle key over for
 * removal, while a single unusable file is only counted and left out.
 */
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault_sync/vault_sync_filesystem.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QFileInfo>
#include <QReadLocker>
#include <QUuid>

#include <algorithm>
#include <vector>

namespace vorlen::desktop::agent_detail {

namespace {

// 32 MiB (32 * 1024 * 1024 bytes). The same value goes into an upload's chunk_size and divides its
// size into chunk_count, so the two fields agree only while both use this constant.
constexpr std::int64_t kQueuedSyncUploadChunkSize = 33554432;

QString new_sync_transfer_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A blank local path falls back to the relative path, so the record gets a normalized local path
// even when the spec names only one. Trimming serves the blank test only; the chosen path is
// passed on with its spaces.
QString queued_local_relative_path(const QString &local_relative_path, const QString &relative_path)
{
    return vault_sync::normalize_relative_path(
        local_relative_path.trimmed().isEmpty() ? relative_path : local_relative_path);
}

// An upload whose source was open long enough to record what it is.
struct OpenedSyncUpload
{
    // Points into the upload_specs of the pass result, so an entry must not outlive that result or
    // see the vector change.
    const vault_sync::VaultSyncUploadQueueSpec *spec = nullptr;
    QString transfer_id;
    QString local_path;
    // Size, time and identity come from one snapshot of the opened source, not from the spec, so
    // the saved record describes the file as it was found here.
    std::int64_t size = 0;
    std::int64_t last_modified_ms = 0;
    QString source_identity_json;
};

} // namespace

// Returns false only when the whole batch fails: no workspace, no key bundle, no open store or a
// failed save. Files left out one by one still give true, so a caller learns about them from the
// counts. Each output pointer may be null.
bool AgentVaultSyncEngineService::Impl::queue_worker_result(const vault_sync::VaultSyncWorkerResult &result,
                                                            int *uploads_queued, int *downloads_queued,
                                                            int *skipped, int *deferred, QString *error)
{
    int uploads = 0;
    int downloads = 0;
    // Starts from what the pass itself skipped, so the published number covers both the pass and
    // this call.
    int skipped_count = result.skipped;
    int deferred_count = 0;
    const auto publish_counts = [&] {
        if (uploads_queued)
            *uploads_queued = uploads;
        if (downloads_queued)
            *downloads_queued = downloads;
        if (skipped)
            *skipped = skipped_count;
        if (deferred)
            *deferred = deferred_count;
    };
    // Published once up front so that an early failure leaves defined values: no uploads, no
    // downloads, none deferred, and the pass's own skips. Skips and deferrals counted below reach
    // the caller only through the second call, on success.
    publish_counts();
    const auto fail = [&](const QString &text) {
        if (error)
            *error = text;
        return false;
    };

    const DesktopVaultSyncRoot &root = result.root;
    const QString root_id = root.sync_root_id.trimmed();
    const QString batch = vault_sync::batch_id(root_id);
    AgentVaultWorkspaceContextService *context = dependencies.workspace_context;
    // A missing context service also yields a null workspace, so the check below is what makes the
    // later use of context valid.
    const vault::VaultWorkspace *workspace = context ? context->workspace_by_id(root.workspace_id) : nullptr;
    if (!workspace)
        return fail(QStringLiteral("The matching Vault workspace is no longer available."));
    const QString search_scope = context->search_scope_object_id(*workspace);
    // A path whose transfer of this root is still under way is not queued twice.
    const QSet<QString> active_paths = coordinator ? coordinator->active_sync_paths(root_id) : QSet<QString>();
    // The path is normalized before the lookup, so another spelling of the same relative path does
    // not get past the check.
    const auto active = [&](const QString &relative_path) {
        return active_paths.contains(vault_sync::normalize_relative_path(relative_path));
    };
    const auto release = [&](const QStringList &refs, const char *reason) {
        if (dependencies.enqueue_secure_removes)
            dependencies.enqueue_secure_removes(refs, QString::fromLatin1(reason));
    };

    // Held until the records that name the bundle key are saved, so the maintenance queue
    // never removes a key whose rows are about to land.
    QReadLocker publication(&desktop_vault_upload_key_publication_lock());

    // Sources are opened in a first round and keys made afterwards, so the bundle holds entries
    // only for uploads that will get a row.
    std::vector<OpenedSyncUpload> opened;
    bool held_source_changed = false;
    for (const vault_sync::VaultSyncUploadQueueSpec &spec : result.upload_specs) {
        if (active(spec.relative_path)) {
            ++skipped_count;
            continue;
        }
        DesktopUploadSourceGuard guard;
        QString open_error;
        const QString path = QFileInfo(spec.local_path).absoluteFilePath();
        if (!guard.open(path, &open_error, true, desktop_vault_upload_source_mode(QString()), false, {})) {
            // A locked source is counted as deferred, apart from the skipped ones, because the
            // file is merely in use; other open failures count as skipped.
            if (guard.failure_kind == DesktopUploadSourceFailure::Locked) {
                ++deferred_count;
                VF_LOG_INFO(
                    "desktop_vault_sync upload_source_busy_deferred sync_root_fp={} path_fp={}",
                    diagnostic_fingerprint(root_id),
                    diagnostic_fingerprint(spec.relative_path, 12));
            } else {
                ++skipped_count;
            }
            continue;
        }
        // A held upload goes out only as the file its pass planned: anything else is planned
        // again, by a pass that looks at the whole folder.
        if (spec.expected_source_identity
            && !desktop_upload_source_identity_matches(
                guard.snapshot.identity, *spec.expected_source_identity)) {
            ++skipped_count;
            // Only remembered here; the new plan is requested after the rest of the batch has been
            // saved.
            held_source_changed = true;
            VF_LOG_INFO("desktop_vault_sync held_upload_source_changed sync_root_fp={} path_fp={}",
                diagnostic_fingerprint(root_id), diagnostic_fingerprint(spec.relative_path, 12));
            continue;
        }
        OpenedSyncUpload upload;
        upload.spec = &spec;
        upload.transfer_id = new_sync_transfer_id();
        upload.local_path = path;
        upload.size = guard.snapshot.size;
        upload.last_modified_ms = guard.snapshot.last_modified_ms;
        upload.source_identity_json = desktop_upload_source_identity_to_json(guard.snapshot.identity);
        opened.push_back(std::move(upload));
    }

    // The two vectors are filled together by append, so the records at one index describe the same
    // transfer.
    std::vector<DesktopVaultResumeRecord> resumes;
    std::vector<DesktopTransferQueueRecord> queue_records;
    // The rows saved and the ones the coordinator keeps carry one creation time: an upload's
    // checkpoints prove its row by it, and a second passing between the save and the hand-over
    // would otherwise refuse every checkpoint of the transfer, its final state included.
    const qint64 stamped = now_seconds();
    const auto append = [&](const DesktopVaultResumeRecord &resume) {
        DesktopTransferQueueRecord record = dependencies.make_queue_record
            ? dependencies.make_queue_record(resume, DesktopTransferQueueState::queued)
            : AgentVaultTransferCoordinatorService::make_queue_record(resume, DesktopTransferQueueState::queued);
        // Fills only times the record maker left unset; a time it did set is kept.
        if (record.created_at < 1)
            record.created_at = stamped;
        if (record.updated_at < 1)
            record.updated_at = stamped;
        queue_records.push_back(record);
        resumes.push_back(resume);
    };

    QStringList written_refs;
    DesktopVaultUploadKeyBundle bundle;
    // A batch with downloads only skips this block, needs no secure store and leaves the bundle's
    // entries empty, which later selects the save call.
    if (!opened.empty()) {
        std::vector<DesktopVaultUploadKeyBundlePlainEntry> plain;
        plain.reserve(opened.size());
        for (const OpenedSyncUpload &upload : opened)
            plain.push_back({upload.transfer_id, vault::generate_vault_file_key()});
        QString write_error;
        vorlen::vault::Key32 bundle_key {};
        // A missing secure store is treated like a failed creation and ends the call before any
        // row is saved, downloads included.
        const bool created = dependencies.secure_store
            && create_desktop_vault_upload_key_bundle(*dependencies.secure_store, plain, &bundle, &write_error,
                                                      &bundle_key);
        // The plain file keys are overwritten whether or not the bundle was created; from here on
        // the rows refer to them by reference only.
        for (DesktopVaultUploadKeyBundlePlainEntry &entry : plain)
            entry.file_key.fill(0);
        // The coordinator must receive the bundle key before the local copy is zeroed below.
        if (created && dependencies.transfer_coordinator)
            dependencies.transfer_coordinator->remember_upload_key_bundle_key(bundle.secret_ref, bundle_key);
        bundle_key.fill(0);
        if (!created) {
            release(written_refs, "vault-sync-queue-failed-write-cleanup");
            return fail(safe_error(write_error, QStringLiteral("Could not save Vault Sync upload keys.")));
        }
        // From here on, a failure has a stored key to give back, which is why the later error
        // paths pass this list to release.
        written_refs.append(bundle.secret_ref);
        for (const OpenedSyncUpload &upload : opened) {
            const vault_sync::VaultSyncUploadQueueSpec &spec = *upload.spec;
            DesktopVaultResumeRecord resume;
            resume.transfer_id = upload.transfer_id;
            resume.direction = vault::VaultTransferDirection::upload;
            resume.workspace_id = root.workspace_id;
            resume.vault_id = root.vault_id;
            resume.parent_object_id = spec.parent_object_id.trimmed();
            resume.search_scope_object_id = search_scope;
            resume.local_path = upload.local_path;
            resume.display_name = QFileInfo(upload.local_path).fileName();
            resume.batch_id = batch;
            resume.relative_path = vault_sync::normalize_relative_path(spec.relative_path);
            resume.local_relative_path = queued_local_relative_path(spec.local_relative_path, spec.relative_path);
            resume.file_size = upload.size;
            resume.file_last_modified_ms = upload.last_modified_ms;
            resume.source_identity_json = upload.source_identity_json;
            resume.chunk_size = kQueuedSyncUploadChunkSize;
            // Rounds up, with at least one chunk. A file of 33554433 bytes gives (33554433 +
            // 33554431) / 33554432 = 2; an empty file gives 0 and is raised to 1.
            resume.chunk_count = static_cast<std::int32_t>(
                std::max<std::int64_t>(1, (upload.size + kQueuedSyncUploadChunkSize - 1) / kQueuedSyncUploadChunkSize));
            resume.bytes_total = upload.size;
            resume.resume_eligible = true;
            resume.auto_resume = true;
            // Built from the transfer id the key was filed under above; a different id here would
            // point the row at no entry of the bundle.
            resume.upload_file_key_ref = desktop_vault_upload_key_bundle_entry_ref(bundle.bundle_id, upload.transfer_id);
            resume.authorization_generation = spec.authorization_generation;
            // Raises a zero or negative expected generation to 1.
            resume.metadata_generation = std::max(1, spec.expected_metadata_generation);
            append(resume);
        }
    }

    for (const vault_sync::VaultSyncDownloadQueueSpec &spec : result.download_specs) {
        // A download needs both an object to fetch and a place to put it; a spec lacking either is
        // skipped like one already under way.
        if (active(spec.relative_path)
            || spec.item.object_id.trimmed().isEmpty() || spec.local_path.trimmed().isEmpty()) {
            ++skipped_count;
            continue;
        }
        QString unsafe;
        // Checked against the root's folder before a record exists, so a refused path never
        // reaches the queue. The log carries fingerprints in place of the paths.
        if (!vault_sync::vault_sync_prepare_safe_download_path(root.local_path, spec.local_path, &unsafe)) {
            VF_LOG_WARNING("desktop_vault_sync download_queue_unsafe_path sync_root_fp={} "
                           "path_fp={} output_fp={} "
                           "error={}",
                diagnostic_fingerprint(root_id), diagnostic_fingerprint(spec.relative_path, 12),
                diagnostic_fingerprint(spec.local_path, 12), unsafe);
            ++skipped_count;
            continue;
        }
        // Without the format the pass authenticated, the download could not prove what it wrote.
        if (!spec.item.has_authenticated_format_expectation) {
            ++skipped_count;
            continue;
        }
        DesktopVaultResumeRecord resume;
        resume.transfer_id = new_sync_transfer_id();
        resume.direction = vault::VaultTransferDirection::download;
        resume.workspace_id = root.workspace_id;
        resume.vault_id = root.vault_id;
        resume.scope_object_id = root.scope_object_id;
        resume.object_id = spec.item.object_id;
        // Version and metadata generation are those the pass saw, so the record names that state
        // of the object and not just its id.
        resume.object_version = spec.item.object_version;
        resume.metadata_generation = spec.item.metadata_generation;
        resume.local_path = spec.local_path;
        resume.destination_root = root.local_path;
        resume.output_commit_policy = 1;
        resume.display_name = spec.display_name.trimmed().isEmpty() ? QFileInfo(spec.local_path).fileName()
                                                                    : spec.display_name.trimmed();
        resume.batch_id = batch;
        resume.relative_path = vault_sync::normalize_relative_path(spec.relative_path);
        resume.local_relative_path = queued_local_relative_path(spec.local_relative_path, spec.relative_path);
        resume.file_size = spec.item.plain_byte_size;
        resume.bytes_total = spec.item.plain_byte_size;
        resume.expected_file_format = spec.item.authenticated_format_expectation;
        resume.has_authenticated_format_expectation = true;
        resume.require_output_path_absent = spec.replaces_local_file;
        resume.resume_eligible = true;
        resume.auto_resume = true;
        append(resume);
    }

    // With nothing left to queue, the store is not needed and the call still succeeds with its
    // counts.
    if (!resumes.empty()) {
        if (!state_store_open()) {
            release(written_refs, "vault-sync-queue-missing-state-cleanup");
            return fail(QStringLiteral("Local state storage is required for Vault Sync transfer queue metadata."));
        }
        QString save_error;
        // With uploads present, the bundle's entries are saved in the same call as the rows whose
        // key references name them.
        const bool saved = bundle.entries.empty()
            ? dependencies.state_store->save_vault_resume_and_transfer_queue_records(resumes, queue_records,
                                                                                   &save_error)
            : dependencies.state_store->save_vault_resume_transfer_queue_and_upload_key_bundle_records(
                  resumes, queue_records, bundle.bundle_id, bundle.secret_ref, bundle.entries, &save_error);
        if (!saved) {
            // No transfer was accepted, so the key written earlier is handed over for removal; for
            // a downloads-only batch the list is empty.
            release(written_refs, "vault-sync-queue-failed-persist-cleanup");
            return fail(safe_error(save_error, QStringLiteral("Could not save Vault Sync transfer queue.")));
        }
        // Lies between the saved rows and their hand-over in memory, the point where a restart has
        // only the store to go by.
        agent_test_crash_point("vault_sync.queue.saved");
    }

    // Reached only after a successful save, so the coordinator is not given a transfer the store
    // lacks.
    if (coordinator)
        coordinator->publish_durable_admission(resumes, queue_records);
    // Counted from the accepted records rather than the specs, so a failed save never reports
    // queued transfers.
    for (const DesktopVaultResumeRecord &resume : resumes) {
        if (resume.direction == vault::VaultTransferDirection::upload)
            ++uploads;
        else
            ++downloads;
    }
    publish_counts();
    if (error)
        error->clear();
    // The held uploads are dropped before the new pass is requested, since they were planned for a
    // file that has since changed. Uploads and downloads already queued by this call stay queued.
    if (held_source_changed && reconcile) {
        reconcile->drop_held_uploads(root_id);
        reconcile->schedule_replan(root_id);
    }
    // Called last, once the records are saved and published, and also when this call added none.
    if (dependencies.schedule_transfers)
        dependencies.schedule_transfers();
    return true;
}

} // namespace vorlen::desktop::agent_detail
