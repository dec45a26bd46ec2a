/*
 * Admits one Vault file download: it checks the request against the workspace and entry, writes a
 * resume row and a queue row on a pool thread, then publishes them on the runtime context's
 * thread. handle_queue_download_file builds the records, enqueue_download_queue carries them
 * across both threads, and save_download_admission does the SQLite work. The workspace or worker
 * generation may change between save and publish, so both are checked again before anything
 * reaches the coordinator. Rows saved for an admission that has gone stale are deleted by
 * rollback_download_admission_in_worker.
 */
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_transfer_admission_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_browser.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QUuid>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace {

DownloadQueueResult save_download_admission(const DownloadQueueRequest &request)
{
    DownloadQueueResult result;
    // Copied first so that a failed result still carries the record it was for.
    result.resume_record = request.resume_record;
    try {
        const DesktopVaultResumeRecord &resume = request.resume_record;
        if (resume.transfer_id.trimmed().isEmpty() || resume.workspace_id.trimmed().isEmpty()
            || resume.vault_id.trimmed().isEmpty() || resume.local_path.trimmed().isEmpty()) {
            result.error = QStringLiteral("Vault download metadata is incomplete.");
            return result;
        }
        result.queue_record = queue_record_for_resume(resume);
        // With no open store the download is still admitted, but its records stay in memory and
        // nothing is written. The queue record is built above this return because the coordinator
        // receives it either way.
        if (!request.state_store_open) {
            result.ok = true;
            return result;
        }
        if (request.state_store_path.trimmed().isEmpty()) {
            result.error = QStringLiteral("Local state storage is required for Vault downloads.");
            return result;
        }
        SqliteDesktopStateStore store(request.state_store_path);
        QString error;
        if (!store.open(&error)) {
            result.error = error.trimmed().isEmpty() ? QStringLiteral("Could not save Vault download metadata.")
                                                     : error.trimmed();
            return result;
        }
        // Both rows go to the store in one call, as they describe the same transfer; the rollback
        // below likewise removes the pair.
        if (store.save_vault_resume_and_transfer_queue_records({resume}, {result.queue_record}, &error))
            result.ok = true;
        else
            result.error = error.trimmed().isEmpty() ? QStringLiteral("Could not save Vault download metadata.")
                                                     : error.trimmed();
    } catch (const std::exception &e) {
        // Exceptions from the store turn into error text, because this runs inside a pool job and
        // its caller reads failure from ok and error.
        result.error = QString::fromUtf8(e.what());
    } catch (...) {
        result.error = QStringLiteral("Unexpected Vault download queue persistence failure.");
    }
    return result;
}

} // namespace

// Undoes save_download_admission for the same request. It opens its own store and blocks on
// SQLite, so it belongs on a pool thread.
void rollback_download_admission_in_worker(const DownloadQueueRequest &request)
{
    const QString id = request.resume_record.transfer_id.trimmed();
    // Under each of these conditions save_download_admission writes nothing, so there is nothing
    // to delete.
    if (!request.state_store_open || request.state_store_path.trimmed().isEmpty() || id.isEmpty())
        return;
    SqliteDesktopStateStore store(request.state_store_path);
    QString error;
    // Rows this rollback cannot delete come back at the next start: the log says so.
    const bool opened = store.open(&error);
    // The removals are attempted separately, so a failure on the resume row does not stop the
    // queue row from being deleted. If the store did not open, both count as left behind.
    const bool resume_removed = opened && store.remove_vault_resume_record(id, &error);
    const bool queue_removed
        = opened && store.remove_transfer_queue_record(QStringLiteral("vault:%1").arg(id), &error);
    if (!resume_removed || !queue_removed)
        VF_LOG_WARNING("desktop_agent vault download_admission_rollback_incomplete transfer_fp={} "
                       "resume_left={} queue_left={} error={}",
                       diagnostic_fingerprint(id, 12), !resume_removed, !queue_removed,
                       diagnostic_text(error));
}

void AgentVaultTransferAdmissionService::Impl::handle_queue_download_file(const QJsonObject &request,
                                                                          AgentIpcReply reply)
{
    const QString request_id = ipc::request_id(request);
    // The call is handed the reply and request id, so on null the handler returns without sending
    // an answer of its own.
    const vault::VaultWorkspace *workspace = download_workspace_or_refuse(reply, request_id);
    if (!workspace)
        return;
    const QJsonObject params = ipc::request_params(request);
    const QString output_path = params.value(QLatin1String("output_path")).toString().trimmed();
    if (output_path.isEmpty()) {
        refuse(reply, request_id, QStringLiteral("Choose where to save the Vault download."));
        return;
    }
    const vault::VaultEntry *entry =
        deps.workspace_context.entry_by_id(params.value(QLatin1String("object_id")).toString());
    if (!entry || entry->type != QLatin1String("file")) {
        refuse(reply, request_id, QStringLiteral("Select a Vault file to download."));
        return;
    }
    if (entry->is_pending_delete) {
        refuse(reply, request_id, QStringLiteral("Restore this file before downloading it."));
        return;
    }
    // The expected format is copied into the resume record further down, so an entry without one
    // cannot be admitted.
    if (!entry->has_authenticated_format_expectation) {
        refuse(reply, request_id, QStringLiteral("Refresh and unlock this Vault file before downloading it."));
        return;
    }
    // The version is pinned in resume.object_version, and 1 is the lowest value accepted; an entry
    // at 0 is turned away before a record is built.
    if (entry->version < 1) {
        refuse(reply, request_id, QStringLiteral("Refresh this Vault file before downloading it."));
        return;
    }
    DownloadQueueRequest download;
    download.state_store_path = deps.state_store_status.state_store_path;
    download.state_store_open = deps.state_store_status.state_store_open;
    DesktopVaultResumeRecord &resume = download.resume_record;
    resume.transfer_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    resume.direction = vault::VaultTransferDirection::download;
    resume.workspace_id = workspace->workspace_id;
    resume.vault_id = workspace->vault_id;
    resume.scope_object_id = deps.state.scope_object_id;
    resume.object_id = entry->object_id;
    resume.object_version = entry->version;
    resume.local_path = output_path;
    // The text after the last separator: a path ending in one has no name.
    resume.display_name = output_path.mid(output_path.lastIndexOf(QLatin1Char('/')) + 1);
    resume.file_size = entry->plain_byte_size;
    resume.bytes_total = entry->plain_byte_size;
    resume.expected_file_format = entry->authenticated_format_expectation;
    resume.has_authenticated_format_expectation = entry->has_authenticated_format_expectation;
    resume.resume_eligible = true;
    resume.auto_resume = false;
    // The job and its callback run after this handler has returned, so they get a copy instead of
    // the pointer into the workspace context.
    const vault::VaultWorkspace copy = *workspace;
    // Saving happens inside the job, so a job the pool rejects leaves no rows to undo.
    if (!enqueue_download_queue(request_id, std::move(download), copy, deps.worker_generation, reply))
        refuse(reply, request_id, QStringLiteral("IPC worker is unavailable."));
}

bool AgentVaultTransferAdmissionService::Impl::enqueue_download_queue(const QString &request_id,
                                                                      DownloadQueueRequest request,
                                                                      vault::VaultWorkspace workspace,
                                                                      std::uint64_t generation, AgentIpcReply reply)
{
    // The shared pointer keeps this object alive until the job and its callback are done. The
    // QPointer below turns null when the runtime context is destroyed, and both stages test it.
    std::shared_ptr<Impl> self = shared_from_this();
    QPointer<AgentIpcRuntimeCommandService> context(&deps.runtime_context);
    return deps.worker_pool.enqueue([self, context, request_id, request, workspace, generation, reply] {
        const DownloadQueueResult result = save_download_admission(request);
        // Without the context the download cannot be published, so saved rows are deleted right
        // here; this is already a pool thread.
        if (!context) {
            if (result.ok)
                rollback_download_admission_in_worker(request);
            return;
        }
        QMetaObject::invokeMethod(
            context.data(),
            [self, context, request_id, request, workspace, generation, result, reply] {
                if (!context)
                    return;
                // The user may have switched workspace while the rows were being saved, and
                // publishing then would add the download to the wrong session.
                if (!self->result_is_current(workspace, generation)) {
                    // The rollback blocks on SQLite, so it goes back to the pool instead of
                    // running on this thread. It is needed only when the save succeeded.
                    if (result.ok && !self->deps.worker_pool.enqueue([request] {
                            rollback_download_admission_in_worker(request);
                        }))
                        VF_LOG_WARNING("desktop_agent vault download_queue_stale_cleanup_unavailable");
                    self->complete(reply, request_id, false);
                    return;
                }
                if (!result.ok) {
                    self->deps.state.error = self->safe_error(result.error, QStringLiteral("Could not queue Vault download."));
                    self->complete(reply, request_id, false);
                    return;
                }
                // The records are published before schedule() runs, so that this scheduling pass
                // can already see the new transfer.
                self->deps.coordinator.publish_durable_admission({result.resume_record}, {result.queue_record});
                self->deps.coordinator.schedule();
                self->deps.state.error.clear();
                self->complete(reply, request_id, true);
            },
            Qt::QueuedConnection);
    });
}

} // namespace vorlen::desktop::agent_detail
