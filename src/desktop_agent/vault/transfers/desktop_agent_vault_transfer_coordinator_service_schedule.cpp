/*
 * Decides which queued Vault transfers start now and turns each chosen row into a worker request.
 * schedule() lets queue control and leftover cleanups go first, checks the admission gates, then
 * walks the queue order and calls launch_queued_transfer() while lanes are free. A launch joins
 * the row with its resume record, gathers keys and tokens, and either starts a worker or leaves
 * the row paused, failed or discarded for a new sync plan. The timer brings later passes while
 * work remains, and schedule_soon() folds several requests into one posted pass.
 */
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_core_ipc_service.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_lane_pool.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault_sync/vault_sync_agent_bootstrap.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "native_relay/vault/vault_download_output.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <limits>

namespace vorlen::desktop::agent_detail {

namespace {

// Both times are in seconds. With now at 1000, a row whose next attempt is at 1005 waits, while
// one at 1000 or at the reset value 0 is due. A pause by the user blocks the row whatever its
// state.
bool launchable(const DesktopTransferQueueRecord &record, qint64 now)
{
    return (record.state == DesktopTransferQueueState::queued || record.state == DesktopTransferQueueState::retrying)
        && !record.user_paused && record.next_attempt_at <= now;
}

// Same size and modification time as when the upload was admitted.
bool source_unchanged(const DesktopVaultResumeRecord &record)
{
    // The time is compared in milliseconds, the unit the record stores. A missing path or a folder
    // counts as changed.
    const QFileInfo info(record.local_path);
    return info.exists() && info.isFile() && info.size() == record.file_size
        && info.lastModified().toMSecsSinceEpoch() == record.file_last_modified_ms;
}

const QString kSourceChanged = QStringLiteral("The source file changed or is missing. Start this upload again.");

} // namespace

int AgentVaultTransferCoordinatorService::Impl::active_transfer_count() const
{
    // A completed upload whose end has not arrived yet stays registered but holds no lane.
    const qsizetype early = std::count_if(lanes_freed_before_end.cbegin(), lanes_freed_before_end.cend(),
                                          [this](const QString &key) { return state().transfer_workers.contains(key); });
    // The early keys were counted only where a worker is still registered. A key whose worker is
    // already gone is not in this size, and subtracting it would make the count too low.
    const qsizetype workers =
        std::min<qsizetype>(state().transfer_workers.size() - early, std::numeric_limits<int>::max());
    const int busy = deps.runtime.lane_pool ? deps.runtime.lane_pool->busyCount() : 0;
    // The larger of the two views wins. With 5 registered workers, 2 of which have freed their
    // lanes, 3 remain. If the pool reports 4 busy lanes the result is 4, so a lane that is still
    // occupied is not counted as free.
    return std::max(static_cast<int>(workers), busy);
}

// Starting an active QTimer restarts its interval, so frequent calls could keep pushing the next
// pass back. A timer that is already running is therefore left alone.
void AgentVaultTransferCoordinatorService::Impl::start_queue_timer()
{
    if (deps.runtime.transfer_queue_timer && !deps.runtime.transfer_queue_timer->isActive())
        deps.runtime.transfer_queue_timer->start();
}

void AgentVaultTransferCoordinatorService::Impl::stop_queue_timer()
{
    if (deps.runtime.transfer_queue_timer)
        deps.runtime.transfer_queue_timer->stop();
}

// Asks for a pass from the event loop instead of running it inside the caller. Several calls made
// before it runs post just one. The flag is cleared before schedule() starts, so a request made
// during that pass posts another. Without a context object the pass runs at once.
void AgentVaultTransferCoordinatorService::Impl::schedule_soon()
{
    if (!deps.runtime_context) {
        schedule();
        return;
    }
    if (std::exchange(pass_posted, true))
        return;
    // The posted call holds only a weak pointer: it does not keep this object alive, and does
    // nothing once the object is gone.
    QMetaObject::invokeMethod(
        deps.runtime_context,
        [weak = weak_from_this()] {
            // A drain that came first ran it already.
            if (const auto self = weak.lock(); self && std::exchange(self->pass_posted, false))
                self->schedule();
        },
        Qt::QueuedConnection);
}

// Runs one pass in a fixed order: queue control, a parked auto-resume, leftover cleanups,
// admission gates, launches. A pass that has to give way to queue control arms the timer, so the
// work is taken up again later.
void AgentVaultTransferCoordinatorService::Impl::schedule()
{
    // A pass asked for while a drain holds them back is noted as owed and not run in the middle of
    // the drain.
    if (passes_held_by_drain) {
        pass_owed_by_drain = true;
        return;
    }
    // Passes can nest, since try_auto_resume() below calls schedule() again. The depth keeps the
    // cached configuration until the outermost pass leaves, and the guard covers every return.
    ++pass_depth;
    const auto leave = qScopeGuard([this] {
        if (--pass_depth == 0)
            pass_config.reset();
    });
    if (deps.queue_control_in_flight && deps.queue_control_in_flight()) {
        start_queue_timer();
        return;
    }
    control_delivery.drain(current_worker_generation());
    // Asked again because the drain may have left events undelivered or queue control may now be
    // in flight. A launch at this point could overtake them.
    if ((deps.queue_control_in_flight && deps.queue_control_in_flight()) || control_delivery.draining
        || !control_delivery.events.isEmpty()) {
        start_queue_timer();
        return;
    }
    // The request is cleared before it is acted on, so the schedule() call inside
    // try_auto_resume() does not find it again and recurse. A request parked under another worker
    // generation is dropped. After the handover this pass ends, because the inner one does the
    // rest.
    const bool auto_resume = std::exchange(control_delivery.auto_resume_pending, false);
    if (auto_resume && control_delivery.auto_resume_generation == current_worker_generation()) {
        try_auto_resume();
        return;
    }
    retry_final_snapshots();
    retry_resume_cleanups();
    retry_stored_queue_removals();
    // Cleared here and again at the end, so nothing noted during one pass carries over into the
    // next.
    bundle_key_errors.clear();

    const int active = active_transfer_count();
    bool pending = desktop_vault_transfer_queue_has_pending_work(state().vault_records);
    const auto background_allowed = [this] { return !deps.work_admission_allowed || deps.work_admission_allowed(); };
    const bool cleanups_pending = !resume_cleanups_pending.isEmpty() || !final_snapshots_pending.isEmpty()
                                  || !stored_queue_removals_pending.isEmpty();
    // With this gate closed nothing is launched, but the timer keeps running while anything is
    // active, pending or waiting for cleanup. A later pass then notices that the gate has opened.
    if (!background_allowed()) {
        if (active <= 0 && !pending && !cleanups_pending) {
            stop_queue_timer();
        } else if (deps.runtime.transfer_queue_timer && !deps.runtime.transfer_queue_timer->isActive()) {
            deps.runtime.transfer_queue_timer->start();
            VF_LOG_INFO("desktop_agent vault queue_timer_armed reason=background-gated active={} pending={}", active,
                        pending);
        }
        return;
    }
    // Here the timer stops even if rows are pending, so the next pass has to come from another
    // call to schedule().
    if (!new_work_admission_allowed(deps.update_allows_transfers)) {
        stop_queue_timer();
        return;
    }
    const int configured_limit = std::max(1, deps.tuning.max_active_transfers);
    const int capacity = deps.runtime.lane_pool ? deps.runtime.lane_pool->capacity() : 1;
    // The configured limit holds for every transfer but a one-block upload, which may take any
    // free lane: it spends its time waiting on the service, not on this machine. A small one
    // may also wait behind another on a busy lane, so the lane goes on to it at once.
    const int limit = std::max(1, configured_limit > 1 ? capacity : 1);
    AgentVaultTransferLanePool *pool = deps.runtime.lane_pool;
    const int brief_limit = configured_limit > 1 ? (1 + (pool ? pool->briefBehind() : 1)) * capacity : limit;
    // Three ceilings result. With a configured limit of 4, 8 lanes and briefBehind() at 1, an
    // active count of 0 to 3 admits any transfer, 4 to 7 only uploads of at most one block, and 8
    // to 15 only brief uploads while the pool has room behind. A configured limit of 1 makes all
    // three ceilings 1.
    const int configured_lanes = std::max(1, std::min(capacity, configured_limit));
    // The resume record of an upload row; null for a download or an upload not yet recorded.
    const auto upload_resume = [this](const DesktopTransferQueueRecord &row) -> const DesktopVaultResumeRecord * {
        if (row.direction != DesktopTransferQueueDirection::upload)
            return nullptr;
        const auto resume = state().resume_records.constFind(transfer_key_of(row));
        return resume != state().resume_records.constEnd() ? &*resume : nullptr;
    };
    const qint64 now = std::max<qint64>(0, QDateTime::currentSecsSinceEpoch());

    int active_after = active;
    int waiting = 0;
    int launched = 0;
    // Kept in a local so that it lasts until the method returns and covers every launch below.
    const std::shared_ptr<void> session_read = deps.hold_session_read ? deps.hold_session_read() : nullptr;
    // Each id is looked up through the coordinator's row index, which checks itself against the
    // rows, so a launch that changes or removes rows costs no rebuild of a local index.
    const QStringList order = state().transfer_queue_order;
    for (const QString &queue_id : order) {
        // Ended rows stay in the order by thousands: walking past them once every lane is busy
        // made each scheduling pass cost as much as the rows ended before it.
        if (active_after >= brief_limit || (active_after >= limit && !(pool && pool->hasRoomBehind())))
            break;
        // Asked for each row, so a gate that closes midway stops further launches in the same
        // pass.
        if (!background_allowed() || !new_work_admission_allowed(deps.update_allows_transfers))
            break;
        // The row may have gone since the order was copied, or may not be due yet. Both are passed
        // over.
        const std::optional<std::size_t> found = queue_row_position(queue_id.trimmed());
        if (!found || !launchable(state().vault_records[*found], now))
            continue;
        // Points into resume_records, so it is used only up to the launch, which may remove that
        // record.
        const DesktopVaultResumeRecord *upload = upload_resume(state().vault_records[*found]);
        // The row is skipped and the walk goes on, because a one-block upload further down may
        // still fit. A download has no upload record here, so it never gets past the configured
        // lanes.
        if (active_after >= configured_lanes && !(upload && upload->chunk_count <= 1))
            continue;
        if (active_after >= limit && !(upload && brief_upload(*upload)))
            continue;
        if (launch_queued_transfer(queue_id)) {
            ++active_after;
            ++launched;
        }
    }
    if (launched >= 1) {
        // A line a pass said the same for every file of a large batch, and its count of what
        // waits walks every row: one line a second, counting the passes and launches it stands for.
        const auto at = std::chrono::steady_clock::now();
        ++schedule_line.passes;
        schedule_line.launched += launched;
        // When the queue was idle before this pass the line is written at once, without waiting
        // for the second to elapse.
        if (active <= 0 || at - schedule_line.last >= std::chrono::seconds(1)) {
            // The launches are added to the rows still due, to give the number that waited when
            // the pass began: with 10 due rows and 4 launched, 6 remain and the line says 10.
            waiting = launched
                + static_cast<int>(std::count_if(state().vault_records.begin(), state().vault_records.end(),
                                                 [now](const DesktopTransferQueueRecord &r) { return launchable(r, now); }));
            VF_LOG_INFO("desktop_agent vault queue_schedule active_before={} active_after={} limit={} "
                        "configured_limit={} waiting={} launched={} passes={} launched_since={}",
                        active, active_after, limit, configured_limit, waiting, launched, schedule_line.passes,
                        schedule_line.launched);
            schedule_line = ScheduleLine{at};
        }
    }
    // Read again because launches and refusals have changed row states since the first reading.
    pending = desktop_vault_transfer_queue_has_pending_work(state().vault_records);
    if (active_after <= 0 && !pending && !cleanups_pending) {
        stop_queue_timer();
    } else if (deps.runtime.transfer_queue_timer && !deps.runtime.transfer_queue_timer->isActive()) {
        deps.runtime.transfer_queue_timer->start();
        VF_LOG_INFO("desktop_agent vault queue_timer_armed reason=pending-work active={} pending={}", active_after,
                    pending);
    }
    bundle_key_errors.clear();
}

// Shares the block workers among the active transfers plus one more, the transfer about to start,
// which launch_queued_transfer() has not registered yet. With 16 workers and 3 active, 16 / 4
// gives 4. The per-transfer maximum and a known chunk count can lower the blocks in flight
// further. Integer division can reach 0 when many transfers are active, so each share is held to
// at least 1.
vault::VaultTransferParallelConfig AgentVaultTransferCoordinatorService::Impl::adaptive_parallel_config(
    qint64 file_size, qint64 chunk_size, int chunk_count) const
{
    const int active = std::max(0, active_transfer_count());
    int block_workers = std::max(1, deps.tuning.max_block_workers) / (active + 1);
    block_workers = std::max(1, block_workers);
    qint64 in_flight = std::min(block_workers, std::max(1, deps.tuning.max_blocks_per_transfer));
    if (chunk_count > 0)
        in_flight = std::min<qint64>(in_flight, chunk_count);
    if (deps.tuning.buffer_budget_bytes > 0) {
        // A block in flight is reckoned at twice its size plus 16 bytes. For 4 MiB blocks that is
        // 8388624 bytes, so a 32 MiB budget fits 3 and not 4. The minimum of 1024 keeps a chunk
        // size of 0 from giving a tiny cost and a huge result. A budget too small for one block
        // still allows one.
        const qint64 cost = 2 * std::max<qint64>(chunk_size, 1024) + 16;
        const qint64 fits = std::min<qint64>(deps.tuning.buffer_budget_bytes / cost, std::numeric_limits<int>::max());
        in_flight = std::min(in_flight, std::max<qint64>(1, fits));
    }
    vault::VaultTransferParallelConfig config;
    config.max_block_workers = block_workers;
    config.block_worker_limit = static_cast<std::int32_t>(in_flight);
    config.parallel_min_file_size_bytes = deps.tuning.parallel_min_file_size;
    config.parallel_buffer_budget_bytes = deps.tuning.buffer_budget_bytes;
    // A small file gets a single worker whatever its share came to. A size of 0 or less is left
    // out of this rule and keeps the share.
    if (file_size > 0 && file_size < deps.tuning.parallel_min_file_size) {
        config.max_block_workers = 1;
        config.block_worker_limit = 1;
    }
    return config;
}

// The cache holds one workspace at a time, so rows that alternate between two workspaces read the
// configuration each time. Outside a pass nothing is stored or reused, and the caller gets a fresh
// reading.
vault::VaultClientConfig AgentVaultTransferCoordinatorService::Impl::pass_client_config(const vault::VaultWorkspace &workspace)
{
    // Nothing a launch does changes a workspace's configuration, so a pass reads it once.
    if (pass_depth > 0 && pass_config && pass_config->workspace_id == workspace.workspace_id)
        return pass_config->config;
    vault::VaultClientConfig config =
        deps.vault_config_for_workspace ? deps.vault_config_for_workspace(workspace) : vault::VaultClientConfig();
    if (pass_depth > 0)
        pass_config = PassConfig{workspace.workspace_id, config};
    return config;
}

// Gives true when a worker already holds the transfer, and otherwise the answer of the start call.
// A launch that cannot go ahead gives false, with the row normally paused, failed or removed for a
// new sync plan, so schedule() does not count it against the lanes.
bool AgentVaultTransferCoordinatorService::Impl::launch_queued_transfer(const QString &queue_id)
{
    std::optional<DesktopTransferQueueRecord> record = queue_record(queue_id);
    if (!record)
        return false;
    const QString key = transfer_key_of(*record);
    if (key.isEmpty()) {
        // Without a key fail_queue_launch() could not find the row, so it is failed directly
        // through the record at hand.
        record->state = DesktopTransferQueueState::failed;
        record->safe_error_message = QStringLiteral("Transfer metadata is missing.");
        upsert_queue_record(*record, true, true);
        return false;
    }
    if (state().transfer_workers.contains(key))
        return true;
    // Pauses the row with the message. A paused row is not launchable, so later passes leave it
    // alone until something queues it again.
    const auto refuse = [&](const QString &message) {
        fail_queue_launch(key, message, false);
        return false;
    };
    const auto held = state().resume_records.constFind(key);
    if (held == state().resume_records.constEnd())
        return refuse(QStringLiteral("This Vault transfer does not have resume metadata."));
    // A copy, because the failure paths below can remove the stored record and would leave a
    // reference dangling.
    const DesktopVaultResumeRecord resume = *held;
    const bool upload = resume.direction == vault::VaultTransferDirection::upload;
    bool finalizing = false;
    if (upload) {
        // Version 1 is accepted for both kinds of upload, version 3 only for a public intake
        // upload.
        const bool known_format = resume.upload_format_version == 1
            || (resume.public_vault_intake_upload && resume.upload_format_version == 3);
        if (!known_format)
            return refuse(QStringLiteral("This Vault upload was queued by an older client and cannot be resumed "
                                         "safely. Start this upload again."));
        // True means that the row must not be launched in this call, so nothing more is read from
        // the record.
        if (discard_unsaved_run_for_replan(key, resume))
            return false;
        // With a finalize request stored, the source check and the file key are both skipped
        // below. A source file changed or deleted since then does not keep the upload from
        // finishing.
        finalizing = !resume.finalize_upload_request_json.trimmed().isEmpty();
        // A column of no form this client writes may name any item: nothing of the row is read.
        if (desktop_vault_resume_secret_items(resume).damaged) {
            fail_lost_upload_session(key);
            return false;
        }
    }
    const vault::VaultTransferParallelConfig upload_parallelism =
        adaptive_parallel_config(resume.file_size, resume.chunk_size, resume.chunk_count);

    // An intake upload starts without a workspace or a vault key. Its address, vault id and public
    // key come from the resume record, which is why this branch stands before the workspace
    // lookup.
    if (upload && resume.public_vault_intake_upload) {
        vault::VaultIntakeUploadTransferRequest request;
        if (!finalizing) {
            if (!source_unchanged(resume)) {
                fail_queue_launch(key, kSourceChanged, true);
                return false;
            }
            if (resume.upload_file_key_ref.trimmed().isEmpty())
                return refuse(QStringLiteral("The Vault Intake upload resume metadata is missing. Start this upload "
                                             "again."));
            QString error;
            QString bundle_id;
            const std::optional<AgentVaultKey> file_key = resolve_upload_file_key(resume, &error, &bundle_id);
            if (!file_key) {
                fail_upload_key_resolution(resume, bundle_id,
                                           fallback_error(error, QStringLiteral("The Vault Intake upload resume key "
                                                                                "is missing. Start this upload again.")));
                return false;
            }
            request.file_key = *file_key;
            request.has_file_key = true;
            request.vault_intake_public_key_b64 = resume.vault_intake_public_key_b64;
        }
        if (!deps.secure_store)
            return refuse(QStringLiteral("Secure storage is required to resume this Vault Intake upload."));
        QString error;
        bool lost = false;
        const std::optional<QString> token = read_desktop_vault_upload_prepare_token(
            *deps.secure_store, deps.state_store_status ? deps.state_store_status->secure_store_service : QString(),
            resume, &error, &lost);
        // Two outcomes are kept apart. A lost session ends the upload or has it planned again,
        // while a token that merely could not be read pauses the row, so it can be tried later.
        if (lost) {
            fail_lost_upload_session(key);
            return false;
        }
        if (!token || token->trimmed().isEmpty())
            return refuse(fallback_error(error, QStringLiteral("The Vault Intake upload session is missing. Start "
                                                               "this upload again.")));
        request.upload_prepare_token = *token;
        // A stored reference makes the note required: if it cannot be read, the row is paused, and
        // the upload does not go out without it. The access code below follows the same rule.
        if (!resume.sender_note_ref.trimmed().isEmpty()) {
            const std::optional<QString> note = deps.secure_store->read_text(resume.sender_note_ref, &error);
            if (!note)
                return refuse(fallback_error(error, QStringLiteral("The Vault Intake sender note resume metadata is "
                                                                   "missing. Start this upload again.")));
            request.sender_note = *note;
        }
        if (!resume.access_code_ref.trimmed().isEmpty()) {
            const std::optional<QString> code = deps.secure_store->read_text(resume.access_code_ref, &error);
            if (!code)
                return refuse(fallback_error(error, QStringLiteral("The Vault Intake access code resume metadata is "
                                                                   "missing. Start this upload again.")));
            request.access_code = *code;
        }
        request.transfer_id = resume.transfer_id;
        request.client_config.api_base_url = resume.public_vault_intake_api_base_url;
        request.client_config.allow_local_http = deps.allow_local_http;
        request.client_config.timeout_ms = deps.tuning.request_timeout_ms;
        request.client_config.client_release = QStringLiteral("desktop/3");
        request.intake_url = resume.public_vault_intake_url.toString(QUrl::FullyEncoded);
        request.vault_id = resume.vault_id;
        request.local_path = resume.local_path;
        request.file_name = resume.display_name;
        request.object_id = resume.object_id;
        request.upload_format_version = resume.upload_format_version;
        // A prepared flag without an object id is passed on as unprepared, since no object is
        // known to continue with.
        request.prepared = resume.prepared && !resume.object_id.trimmed().isEmpty();
        request.restored = resume.chunks_done > 0 || resume.prepared;
        request.auto_resume = resume.auto_resume;
        request.require_human_verification = resume.require_human_verification;
        // A size of 0 or less leaves the request's own default in place.
        if (resume.chunk_size > 0)
            request.chunk_size = resume.chunk_size;
        request.batch_id = resume.batch_id;
        request.relative_path = resume.relative_path;
        request.source_identity_json = resume.source_identity_json;
        request.finalize_upload_request_json = resume.finalize_upload_request_json;
        request.parallelism = upload_parallelism;
        return start_vault_intake_upload_worker(std::move(request), resume);
    }

    const vault::VaultWorkspace *workspace =
        deps.workspace_context ? deps.workspace_context->workspace_by_id(resume.workspace_id) : nullptr;
    // Both remaining kinds of transfer need a workspace. An unknown one pauses the row, so signing
    // in can still bring the transfer back.
    if (!workspace)
        return refuse(QStringLiteral("Sign in to the matching workspace before resuming this transfer."));
    const vault::VaultClientConfig config = pass_client_config(*workspace);

    if (upload) {
        vault::VaultUploadTransferRequest request;
        if (!finalizing) {
            if (!source_unchanged(resume)) {
                fail_queue_launch(key, kSourceChanged, true);
                return false;
            }
            const QString missing =
                QStringLiteral("The Vault upload resume key is missing. Start this upload again.");
            if (resume.upload_file_key_ref.trimmed().isEmpty())
                return refuse(missing);
            QString error;
            QString bundle_id;
            const std::optional<AgentVaultKey> file_key = resolve_upload_file_key(resume, &error, &bundle_id);
            if (!file_key) {
                fail_upload_key_resolution(resume, bundle_id, fallback_error(error, missing));
                return false;
            }
            // Besides its own file key, an upload that is not yet finalizing needs the workspace's
            // vault key. Without a key context the row is paused with the advice to unlock.
            const std::optional<AgentVaultWorkspaceKeyContext> context =
                deps.workspace_activation ? deps.workspace_activation->workspace_key_context_for_id(resume.workspace_id,
                                                                                                    &error)
                                          : std::nullopt;
            if (!context)
                return refuse(fallback_error(error, QStringLiteral("Unlock the matching Vault before resuming this "
                                                                   "upload.")));
            request.file_key = *file_key;
            request.has_file_key = true;
            request.vault_key = context->vault_key;
            request.vault_key_available = true;
        }
        // In contrast to the intake branch, a token is required only once the upload has been
        // prepared. One that was never prepared starts with an empty token.
        if (resume.prepared) {
            const QString missing = QStringLiteral("The Vault upload session is missing. Start this upload again.");
            if (!deps.secure_store || resume.upload_prepare_token_ref.trimmed().isEmpty())
                return refuse(missing);
            QString error;
            bool lost = false;
            const std::optional<QString> token = read_desktop_vault_upload_prepare_token(
                *deps.secure_store, deps.state_store_status ? deps.state_store_status->secure_store_service : QString(),
                resume, &error, &lost);
            if (lost) {
                fail_lost_upload_session(key);
                return false;
            }
            if (!token || token->isEmpty())
                return refuse(fallback_error(error, missing));
            request.upload_prepare_token = *token;
        }
        request.transfer_id = resume.transfer_id;
        request.client_config = config;
        // Set after the configuration is copied, which would otherwise overwrite it. The
        // generation comes from the upload's own record, not from the workspace's configuration.
        request.client_config.authorization_generation = resume.authorization_generation;
        request.workspace_id = resume.workspace_id;
        request.vault_id = resume.vault_id;
        request.parent_object_id = resume.parent_object_id;
        request.search_scope_object_id = resume.search_scope_object_id;
        request.local_path = resume.local_path;
        request.file_name = resume.display_name;
        if (resume.chunk_size > 0)
            request.chunk_size = resume.chunk_size;
        request.object_id = resume.object_id;
        request.metadata_generation = resume.metadata_generation;
        request.chunks_done = resume.chunks_done;
        request.upload_format_version = resume.upload_format_version;
        request.prepared = resume.prepared && !resume.object_id.trimmed().isEmpty();
        request.restored = resume.chunks_done > 0 || resume.prepared;
        request.auto_resume = resume.auto_resume;
        request.batch_id = resume.batch_id;
        request.relative_path = resume.relative_path;
        request.source_identity_json = resume.source_identity_json;
        request.finalize_upload_request_json = resume.finalize_upload_request_json;
        request.parallelism = upload_parallelism;
        return start_upload_worker(std::move(request), resume);
    }

    QString error;
    const std::optional<AgentVaultWorkspaceKeyContext> context =
        deps.workspace_activation ? deps.workspace_activation->workspace_key_context_for_id(resume.workspace_id, &error)
                                  : std::nullopt;
    if (!context)
        return refuse(fallback_error(error, QStringLiteral("Unlock the matching Vault before resuming this download.")));
    QString destination_folder;
    // A sync download goes to the root's local path, read from the store at each launch, and a row
    // whose root is gone is paused. A batch with the vault-download: prefix uses the folder kept
    // in its record. Any other download goes on with an empty destination folder.
    if (const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(resume.batch_id)) {
        if (!state_store_open())
            return refuse(QStringLiteral("Local state storage is required to validate this Vault Sync download."));
        QString root_error;
        const std::optional<DesktopVaultSyncRoot> sync_root = deps.state_store->vault_sync_root(*root, &root_error);
        if (!sync_root || sync_root->local_path.trimmed().isEmpty())
            return refuse(fallback_error(root_error,
                                         QStringLiteral("The matching Vault Sync folder is no longer available.")));
        destination_folder = sync_root->local_path;
    } else if (resume.batch_id.startsWith(QLatin1String("vault-download:"))) {
        if (resume.destination_root.trimmed().isEmpty())
            return refuse(QStringLiteral("The selected Vault download folder is no longer available."));
        destination_folder = resume.destination_root;
    }
    vault::VaultDownloadTransferRequest request;
    request.transfer_id = resume.transfer_id;
    request.client_config = config;
    request.workspace_id = resume.workspace_id;
    request.vault_id = resume.vault_id;
    request.object_id = resume.object_id;
    request.expected_object_version = resume.object_version;
    request.scope_object_id = resume.scope_object_id;
    request.output_path = resume.local_path;
    // The folder from the record travels beside the one resolved above. For a sync download the
    // two come from different places and may differ.
    request.stored_destination_root = resume.destination_root;
    request.output_commit_policy = resume.output_commit_policy;
    request.expected_file_format = resume.expected_file_format;
    request.has_authenticated_format_expectation = resume.has_authenticated_format_expectation;
    request.destination_root = destination_folder;
    request.file_name = resume.display_name;
    request.vault_key = context->vault_key;
    request.intake_key_context = context->vault_intake_key_context;
    // Built by the same function that restore_from_state() uses for its cleanups, from the local
    // path and the transfer id, so both arrive at the same partial file.
    request.partial_path = vault::vault_partial_download_path(resume.local_path, resume.transfer_id);
    request.require_output_path_absent = resume.require_output_path_absent;
    request.restored = resume.chunks_done > 0 || resume.bytes_done > 0;
    request.batch_id = resume.batch_id;
    request.relative_path = resume.relative_path;
    attach_download_checkpoints(request);
    // The larger of the two sizes is taken, so one that is still 0 does not hide the other from
    // the small-file rule.
    request.parallelism = adaptive_parallel_config(std::max(resume.bytes_total, resume.file_size), resume.chunk_size,
                                                   resume.chunk_count);
    return start_download_worker(std::move(request), resume, true);
}

// When the hook is set, it decides the whole text. Without it an error made up of blanks gives the
// fallback, and any other error is returned trimmed.
QString AgentVaultTransferCoordinatorService::Impl::fallback_error(const QString &error,
                                                                   const QString &fallback) const
{
    if (deps.safe_error_text)
        return deps.safe_error_text(error, fallback);
    const QString trimmed = error.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

// Leaves the row paused, not failed, so the transfer can be queued again once the obstacle is
// gone. If the source file changed, a sync upload is first offered for a new plan, and only one
// that is not discarded there is paused here.
void AgentVaultTransferCoordinatorService::Impl::fail_queue_launch(const QString &transfer_key,
                                                                   const QString &message, bool source_changed)
{
    const QString queue_id = queue_id_for_transfer(transfer_key);
    std::optional<DesktopTransferQueueRecord> record = queue_record(queue_id);
    if (!record)
        return;
    const QString key = transfer_key.trimmed();
    if (source_changed && discard_sync_upload_for_replan(key, "source_changed"))
        return;
    const QString trimmed = message.trimmed();
    record->state = DesktopTransferQueueState::paused;
    record->safe_error_message = trimmed.isEmpty() ? QStringLiteral("Waiting for Vault access.") : trimmed;
    record->next_attempt_at = 0;
    VF_LOG_INFO("desktop_agent vault queue_launch_paused transfer_fp={} reason={}",
                diagnostic_fingerprint(key, 12), record->safe_error_message);
    upsert_queue_record(*record, true, true);
}

// True tells the caller that the row has been dealt with and must be left alone. False means there
// is no row, or that it is no case for a new plan, and the caller settles it.
bool AgentVaultTransferCoordinatorService::Impl::discard_sync_upload_for_replan(const QString &transfer_key,
                                                                                const char *why)
{
    const QString key = transfer_key.trimmed();
    const QString queue_id = queue_id_for_transfer(key);
    const std::optional<DesktopTransferQueueRecord> record = queue_record(queue_id);
    if (!record)
        return false;
    const VaultSyncAgentStaleUploadResumeDecision decision = vault_sync_agent_stale_upload_resume_decision(*record);
    if (decision.action != VaultSyncAgentStaleUploadAction::discard_and_replan)
        return false;
    // Refused, the rows stay as they were and the next launch meets the same again.
    if (!remove_resume_record_and_secrets(key, true))
        return true;
    erase_transfer_snapshot(key);
    remove_queue_record(queue_id, true, true);
    // Asked for only after the old record, snapshot and row are gone, so the new plan does not run
    // into them.
    if (sync_observer)
        sync_observer->schedule_replan(decision.sync_root_id);
    VF_LOG_INFO("desktop_agent vault_sync stale_resume_discarded sync_root_fp={} transfer_fp={} reason={}",
                diagnostic_fingerprint(decision.sync_root_id, 12), diagnostic_fingerprint(key, 12), why);
    return true;
}

// Ends in failed where fail_queue_launch() would pause, because waiting does not bring a lost
// session back. A sync upload is discarded and planned again instead.
void AgentVaultTransferCoordinatorService::Impl::fail_lost_upload_session(const QString &transfer_key)
{
    const QString key = transfer_key.trimmed();
    if (discard_sync_upload_for_replan(key, "upload_session_lost"))
        return;
    std::optional<DesktopTransferQueueRecord> record = queue_record(queue_id_for_transfer(key));
    if (!record)
        return;
    record->state = DesktopTransferQueueState::failed;
    record->safe_error_message = desktop_vault_upload_session_lost_text();
    record->next_attempt_at = 0;
    VF_LOG_WARNING("desktop_agent vault queue_launch_failed transfer_fp={} reason=upload_session_lost",
                   diagnostic_fingerprint(key, 12));
    upsert_queue_record(*record, true, true);
    // Row and snapshot get the same state and text, so both views of the transfer agree. Without a
    // resume record there is nothing to build a snapshot from, and only the row shows the failure.
    const auto held = state().resume_records.constFind(key);
    if (held != state().resume_records.constEnd()) {
        vault::VaultTransferSnapshot snapshot = snapshot_from_resume_record(*held);
        snapshot.state = vault::VaultTransferState::failed;
        snapshot.safe_error_message = record->safe_error_message;
        upsert_transfer_snapshot(snapshot);
    }
}

} // namespace vorlen::desktop::agent_detail
