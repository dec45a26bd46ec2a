/*
 * Receives the vault queue requests, sends each to its handler by method name and holds the steps
 * the handlers share: checking the workspace and key, answering, and testing whether a worker's
 * result still applies. The state sits in an `Impl` under shared ownership, so a pool job can keep
 * it alive after the service object is gone. Answers carry a snapshot of the agent's state, so a
 * handler must finish its state changes, the error text included, before it completes a request.
 */
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_transfer_admission_service.h"

#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_transfer_admission_service_p.h"

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QDateTime>

namespace vorlen::desktop::agent_detail {

AgentVaultTransferAdmissionService::AgentVaultTransferAdmissionService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{}

AgentVaultTransferAdmissionService::~AgentVaultTransferAdmissionService() = default;

// These names must match the branches in Impl::handle_ipc: a method listed here without a branch
// there would be accepted and never answered.
const QList<QString> &AgentVaultTransferAdmissionService::ipc_methods()
{
    static const QList<QString> methods{
        QStringLiteral("vault.queueUploadFile"),
        QStringLiteral("vault.queueFolderUpload"),
        QStringLiteral("vault.queueDownloadFile"),
        QStringLiteral("vault.queueSelectedDownloadDirectory"),
    };
    return methods;
}

void AgentVaultTransferAdmissionService::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    d->handle_ipc(request, std::move(reply));
}

void AgentVaultTransferAdmissionService::Impl::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    const QString method = ipc::request_method(request);
    if (method == QLatin1String("vault.queueUploadFile"))
        handle_queue_upload_file(request, std::move(reply));
    else if (method == QLatin1String("vault.queueFolderUpload"))
        handle_queue_folder_upload(request, std::move(reply));
    else if (method == QLatin1String("vault.queueDownloadFile"))
        handle_queue_download_file(request, std::move(reply));
    else if (method == QLatin1String("vault.queueSelectedDownloadDirectory"))
        handle_queue_selected_download_directory(request, std::move(reply));
}

// Broadcasts first and puts that same snapshot in the reply, so the requester and the other
// listeners see one state. Without a broadcaster the reply carries an empty object.
void AgentVaultTransferAdmissionService::Impl::complete(const AgentIpcReply &reply, const QString &request_id, bool ok)
{
    const QJsonObject snapshot = deps.broadcast_snapshot ? deps.broadcast_snapshot() : QJsonObject();
    if (reply)
        reply(deps.make_snapshot_response(request_id, ok, snapshot));
}

void AgentVaultTransferAdmissionService::Impl::refuse(const AgentIpcReply &reply, const QString &request_id,
                                                      const QString &message)
{
    // Set before completing, because the snapshot is taken inside complete().
    deps.state.error = message;
    complete(reply, request_id, false);
}

// A null return means the request has already been answered, so the caller must just return. A
// non-null one also guarantees that `vault_key` holds a value at that moment. The pointer belongs
// to the workspace context; copy the workspace before handing it to a worker.
const vault::VaultWorkspace *AgentVaultTransferAdmissionService::Impl::download_workspace_or_refuse(
    const AgentIpcReply &reply, const QString &request_id)
{
    const vault::VaultWorkspace *workspace = deps.workspace_context.selected_workspace();
    if (!workspace) {
        refuse(reply, request_id, QStringLiteral("Select a Vault workspace first."));
        return nullptr;
    }
    if (!deps.state.unlocked || !deps.state.vault_key) {
        refuse(reply, request_id, QStringLiteral("Unlock key material before downloading."));
        return nullptr;
    }
    return workspace;
}

QString AgentVaultTransferAdmissionService::Impl::safe_error(const QString &error, const QString &fallback) const
{
    if (deps.safe_error_text)
        return deps.safe_error_text(error, fallback);
    const QString trimmed = error.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

// Asked on return from the pool, since the user may have switched workspace or locked the vault
// meanwhile. It compares both ids, not addresses, and needs the generation captured when the job
// was queued.
bool AgentVaultTransferAdmissionService::Impl::result_is_current(const vault::VaultWorkspace &workspace,
                                                                 std::uint64_t generation) const
{
    const vault::VaultWorkspace *selected = deps.workspace_context.selected_workspace();
    return selected && selected->workspace_id == workspace.workspace_id && selected->vault_id == workspace.vault_id
        && deps.state.unlocked && deps.worker_generation == generation && deps.state.vault_key.has_value();
}

std::unique_ptr<SecureStore> AgentVaultTransferAdmissionService::Impl::make_secure_store(const QString &service,
                                                                                         int timeout_ms) const
{
    return deps.make_secure_store ? deps.make_secure_store(service, timeout_ms)
                                  : make_platform_secure_store(service, timeout_ms);
}

// Builds the queue row that mirrors a resume record, so that record must be filled in first. The
// "payload_json" field is left to the caller.
DesktopTransferQueueRecord queue_record_for_resume(const DesktopVaultResumeRecord &resume)
{
    DesktopTransferQueueRecord record;
    // The directory download rollback deletes rows by this same "vault:" plus transfer id form;
    // change both together.
    record.queue_id = QStringLiteral("vault:%1").arg(resume.transfer_id.trimmed());
    record.product = DesktopTransferQueueProduct::vault;
    // Any direction other than download becomes an upload.
    record.direction = resume.direction == vault::VaultTransferDirection::download
        ? DesktopTransferQueueDirection::download
        : DesktopTransferQueueDirection::upload;
    record.state = DesktopTransferQueueState::queued;
    record.workspace_id = resume.workspace_id;
    record.transfer_id = resume.transfer_id;
    record.resume_id = resume.transfer_id;
    record.display_name = resume.display_name;
    record.batch_id = resume.batch_id;
    record.safe_error_message = resume.last_error;
    // Stamped here so the row saved now and the copy the coordinator takes up later agree:
    // an upload's checkpoints are refused when the stored row's creation time differs.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    record.created_at = now;
    record.updated_at = now;
    return record;
}

} // namespace vorlen::desktop::agent_detail
