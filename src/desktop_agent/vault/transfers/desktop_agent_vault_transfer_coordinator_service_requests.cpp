#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_lane_state_store.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_lane_pool.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "native_relay/vault/vault_transfer_worker.h"

namespace vorlen::desktop::agent_detail {

namespace {

// Each call runs on the worker's lane thread, through the connection that lane keeps.
template<typename Result, typename Call>
Result with_store(const QString &path, QString *error, Result failed, Call call)
{
    SqliteDesktopStateStore *store = lane_state_store(path, error);
    if (!store)
        return failed;
    return call(*store);
}

} // namespace

void AgentVaultTransferCoordinatorService::Impl::attach_download_checkpoints(
    vault::VaultDownloadTransferRequest &request) const
{
    const QString path = deps.state_store_status ? deps.state_store_status->state_store_path : QString();
    if (!state_store_open() || path.trimmed().isEmpty())
        return;
    const QString id = request.transfer_id;
    request.begin_checkpoint = [path](const DesktopVaultDownloadResumeCheckpoint &checkpoint, bool *reused,
                                      QString *error) {
        return with_store<std::optional<DesktopVaultDownloadResumeCheckpoint>>(
            path, error, std::nullopt, [&](SqliteDesktopStateStore &store) {
                return store.begin_vault_download_resume_checkpoint(checkpoint, reused, error);
            });
    };
    request.checkpoint_block = [path, id](std::int32_t index, const QString &identity, std::int64_t size,
                                          std::int32_t completed, const QByteArray &tag, QString *error) {
        return with_store<bool>(path, error, false, [&](SqliteDesktopStateStore &store) {
            const bool saved = store.checkpoint_vault_download_block(id, index, identity, size, completed, tag, error);
            agent_test_crash_point("vault.download.block_checkpointed");
            return saved;
        });
    };
    request.ready_to_commit = [path, id](const QString &identity, std::int64_t size, QString *error) {
        return with_store<bool>(path, error, false, [&](SqliteDesktopStateStore &store) {
            const bool marked = store.mark_vault_download_resume_ready_to_commit(id, identity, size, error);
            agent_test_crash_point("vault.download.ready_to_commit");
            return marked;
        });
    };
    request.clear_checkpoint = [path, id](QString *error) {
        return with_store<bool>(path, error, false, [&](SqliteDesktopStateStore &store) {
            return store.clear_vault_download_resume_checkpoint(id, error);
        });
    };
}

bool AgentVaultTransferCoordinatorService::Impl::brief_upload(const DesktopVaultResumeRecord &record)
{
    // Its run is a few requests long, so one waiting behind it waits for as little.
    constexpr std::int64_t kBriefUploadBytes = 1024 * 1024;
    return record.direction == vault::VaultTransferDirection::upload && record.chunk_count <= 1
        && record.file_size <= kBriefUploadBytes;
}

bool AgentVaultTransferCoordinatorService::Impl::fresh_brief_upload(const DesktopVaultResumeRecord &record)
{
    return brief_upload(record) && !record.prepared && record.chunks_done == 0 && record.bytes_done == 0
        && record.object_id.trimmed().isEmpty() && record.finalize_upload_request_json.trimmed().isEmpty();
}

bool AgentVaultTransferCoordinatorService::Impl::sent_unsaved(const DesktopVaultResumeRecord &record)
{
    return fresh_brief_upload(record) && record.metadata_generation <= 1
        && vault_sync::sync_root_id_from_batch_id(record.batch_id).has_value();
}

bool AgentVaultTransferCoordinatorService::Impl::discard_unsaved_run_for_replan(const QString &transfer_key,
                                                                                const DesktopVaultResumeRecord &record)
{
    return unsaved_runs_started.contains(transfer_key.trimmed()) && sent_unsaved(record)
        && discard_sync_upload_for_replan(transfer_key, "unsaved_run_may_have_landed");
}

bool AgentVaultTransferCoordinatorService::Impl::lane_free_for(const QString &transfer_id, const char *what,
                                                               bool brief) const
{
    const AgentVaultTransferLanePool *pool = deps.runtime.lane_pool;
    if (pool && (pool->hasAvailableLane() || (brief && pool->hasRoomBehind())))
        return true;
    VF_LOG_WARNING("desktop_agent vault {}_deferred_no_lane transfer_fp={} active={} capacity={}", what,
                   diagnostic_fingerprint(transfer_id, 12), pool ? pool->busyCount() : 0, pool ? pool->capacity() : 0);
    return false;
}

// Registers the worker and marks its row running before a lane takes it, so the worker's first
// snapshot finds both; a lane that refuses after all leaves nothing registered.
bool AgentVaultTransferCoordinatorService::Impl::launch_on_lane(vault::VaultTransferWorker *worker,
                                                                WorkerKind worker_kind, const QString &transfer_id,
                                                                std::uint64_t generation,
                                                                const DesktopVaultResumeRecord &record, bool persist,
                                                                const char *what)
{
    AgentVaultTransferLanePool *pool = deps.runtime.lane_pool;
    connect_worker(worker, generation, worker_kind, transfer_id);
    state().resume_records.insert(record.transfer_id, record);
    state().transfer_workers.insert(transfer_id, worker);
    // This worker cleans up when it ends; an earlier run's owed clean-up would remove its records.
    resume_cleanups_pending.remove(transfer_id.trimmed());
    const QString queue_id = queue_id_for_transfer(record.transfer_id);
    if (queue_id.isEmpty()) {
        // A download resumed from its resume row alone gets the queue row it lost.
        if (worker_kind == WorkerKind::download)
            upsert_queue_record(make_queue_record(record, DesktopTransferQueueState::running), persist, true);
    } else if (std::optional<DesktopTransferQueueRecord> queue = queue_record(queue_id)) {
        // An upload's prepare checkpoint marks a queued row running in its own commit: written
        // here only when the row changes otherwise, a restart finding it queued resumes it alike.
        const bool start_only = worker_kind == WorkerKind::upload
            && (queue->state == DesktopTransferQueueState::queued || queue->state == DesktopTransferQueueState::retrying)
            && queue->transfer_id == record.transfer_id && queue->resume_id == record.transfer_id
            && queue->safe_error_message.isEmpty();
        queue->state = DesktopTransferQueueState::running;
        queue->transfer_id = record.transfer_id;
        queue->resume_id = record.transfer_id;
        queue->safe_error_message.clear();
        queue->next_attempt_at = 0;
        upsert_queue_record(*queue, persist && !start_only, true);
    }
    upsert_transfer_snapshot(snapshot_from_resume_record(record));
    VF_LOG_INFO("desktop_agent vault {}_started transfer_fp={} vault_fp={} {}_fp={}", what,
                diagnostic_fingerprint(transfer_id, 12), diagnostic_fingerprint(record.vault_id, 12),
                worker_kind == WorkerKind::download ? "object" : "file",
                diagnostic_fingerprint(worker_kind == WorkerKind::download ? record.object_id : record.local_path, 12));
    if (worker_kind == WorkerKind::upload && brief_upload(record) ? pool->startBehind(worker) : pool->start(worker))
        return true;
    state().transfer_workers.remove(transfer_id);
    pool->release(worker);
    worker->deleteLater();
    VF_LOG_WARNING("desktop_agent vault {}_start_failed_no_lane transfer_fp={} active={} capacity={}", what,
                   diagnostic_fingerprint(transfer_id, 12), pool->busyCount(), pool->capacity());
    return false;
}

bool AgentVaultTransferCoordinatorService::Impl::start_upload_worker(vault::VaultUploadTransferRequest request,
                                                                     DesktopVaultResumeRecord record)
{
    request.background_priority_ready = deps.work_admission_allowed;
    request.resources = deps.transfer_resources;
    if (!lane_free_for(request.transfer_id, "upload", brief_upload(record)))
        return false;
    const std::uint64_t generation = current_worker_generation();
    const auto prepared = std::make_shared<AgentVaultPreparedReceipt>();
    // The progress checkpoint reads no secure store: the one request serves every persister.
    const auto checkpoint = make_checkpoint_request(record, true);
    request.persist_progress = make_progress_persister(record, generation, prepared, checkpoint);
    request.persist_upload_session = make_checkpoint_persister(
        record, generation, DesktopVaultUploadCheckpointField::UploadPrepareToken, prepared, checkpoint);
    request.persist_finalize_request = make_checkpoint_persister(
        record, generation, DesktopVaultUploadCheckpointField::FinalizeUploadRequest, nullptr, checkpoint);
    // A fresh brief upload may save its session with its finalization (its lane decides, for a
    // small file): the lane waits for one commit instead of two, and a run killed between them
    // is sent again from its start. A new file's sync upload saves neither: a run of it is
    // never sent again.
    if (fresh_brief_upload(record)) {
        request.defer_upload_session = [prepared] {
            prepared->defer();
            return true;
        };
        const bool unsaved = sent_unsaved(record);
        if (unsaved)
            unsaved_runs_started.insert(record.transfer_id.trimmed());
        request.persist_session_and_finalize = unsaved
            ? make_unsaved_session_and_finalize(checkpoint)
            : make_session_and_finalize_persister(record, generation, checkpoint);
    }
    const QString transfer_id = request.transfer_id;
    return launch_on_lane(new vault::VaultTransferWorker(std::move(request), nullptr), WorkerKind::upload, transfer_id,
                          generation, record, true, "upload");
}

bool AgentVaultTransferCoordinatorService::Impl::start_vault_intake_upload_worker(
    vault::VaultIntakeUploadTransferRequest request, DesktopVaultResumeRecord record)
{
    request.background_priority_ready = deps.work_admission_allowed;
    request.resources = deps.transfer_resources;
    if (!lane_free_for(request.transfer_id, "vault_intake_upload"))
        return false;
    const std::uint64_t generation = current_worker_generation();
    // The intake run checkpoints only its finalization; its session is saved at admission.
    request.persist_progress = make_progress_persister(record, generation);
    request.persist_finalize_request =
        make_checkpoint_persister(record, generation, DesktopVaultUploadCheckpointField::FinalizeUploadRequest);
    const QString transfer_id = request.transfer_id;
    return launch_on_lane(new vault::VaultTransferWorker(std::move(request), nullptr), WorkerKind::intake_upload,
                          transfer_id, generation, record, true, "vault_intake_upload");
}

bool AgentVaultTransferCoordinatorService::Impl::start_download_worker(vault::VaultDownloadTransferRequest request,
                                                                       DesktopVaultResumeRecord record, bool persist)
{
    request.background_priority_ready = deps.work_admission_allowed;
    request.resources = deps.transfer_resources;
    if (!lane_free_for(request.transfer_id, "download"))
        return false;
    const std::uint64_t generation = current_worker_generation();
    const QString transfer_id = request.transfer_id;
    return launch_on_lane(new vault::VaultTransferWorker(std::move(request), nullptr), WorkerKind::download,
                          transfer_id, generation, record, persist, "download");
}

} // namespace vorlen::desktop::agent_detail
