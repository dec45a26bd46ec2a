/*
 * Sends each vault workspace request to one handler by its method name, and holds the helpers the
 * handlers share for finding the selected workspace, wording a failure and answering. The public
 * object only forwards to a shared Impl, which queued work can keep alive beyond it. Answers go
 * through complete, which broadcasts a snapshot and gives the caller the same one; refuse first
 * writes an error text to a state field, so it is in place when the snapshot is taken. A separate
 * handler turns down requests for a feature that isn't available.
 */
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace vorlen::desktop::agent_detail {

// Must stay in step with the comparisons in Impl::handle_ipc: a name added only here ends in its
// "Unsupported" refusal. The list is built on the first call and lives on, so the reference stays
// valid.
const QList<QString> &AgentVaultWorkspaceService::ipc_methods()
{
    static const QList<QString> methods{
        QStringLiteral("vault.refresh"),
        QStringLiteral("vault.refreshWorkspaces"),
        QStringLiteral("vault.selectWorkspace"),
        QStringLiteral("vault.browse"),
        QStringLiteral("vault.browseMoveDestination"),
        QStringLiteral("vault.loadIntakeSenderNote"),
        QStringLiteral("vault.search"),
        QStringLiteral("vault.refreshShareLinks"),
        QStringLiteral("vault.refreshSettings"),
        QStringLiteral("vault.refreshVaultIntakees"),
        QStringLiteral("vault.refreshActivity"),
        QStringLiteral("vault.prepareDeleteAction"),
    };
    return methods;
}

// Impl has to be owned by a shared_ptr, because handlers call shared_from_this to keep it alive in
// their jobs.
AgentVaultWorkspaceService::AgentVaultWorkspaceService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
}

AgentVaultWorkspaceService::~AgentVaultWorkspaceService() = default;

void AgentVaultWorkspaceService::handle_ipc(QJsonObject request, AgentIpcReply reply)
{
    d->handle_ipc(request, std::move(reply));
}

// Returns a pointer into the state's list, good only until that list changes, so copy the
// workspace before queueing work. Only the wanted id is trimmed; no match gives null.
const vault::VaultWorkspace *AgentVaultWorkspaceService::Impl::selected_workspace() const
{
    const QString wanted = deps.runtime.state->selected_workspace_id.trimmed();
    for (const vault::VaultWorkspace &workspace : deps.runtime.state->workspaces) {
        if (workspace.workspace_id == wanted)
            return &workspace;
    }
    return nullptr;
}

// A missing cookie callback and a blank cookie both count as signed out.
bool AgentVaultWorkspaceService::Impl::signed_in() const
{
    return deps.session_cookie && !deps.session_cookie().trimmed().isEmpty();
}

// A 401 wins over whatever error text came with it; other statuses leave the choice between error
// and fallback to fallback_error.
QString AgentVaultWorkspaceService::Impl::failure_message(int http_status, const QString &error,
                                                           const QString &fallback) const
{
    if (http_status == 401)
        return QStringLiteral("Sign in required");
    return deps.fallback_error(error, fallback);
}

void AgentVaultWorkspaceService::Impl::complete(AgentIpcReply reply, const QString &request_id, bool ok)
{
    const QJsonObject snapshot = deps.broadcast_snapshot();
    // An empty reply is allowed: the broadcast has already gone out by then.
    if (reply)
        reply(deps.make_snapshot_response(request_id, ok, snapshot));
}

void AgentVaultWorkspaceService::Impl::refuse(AgentIpcReply reply, const QString &request_id,
                                              QString *field, const QString &text)
{
    // A null field refuses without touching any error text.
    if (field)
        *field = text;
    complete(std::move(reply), request_id, false);
}

void AgentVaultWorkspaceService::Impl::execute(const QString &method, const QJsonObject &params,
                                               AgentIpcReply reply)
{
    // An internal request has no caller to supply an id, so it gets a fresh one.
    QJsonObject request{{QStringLiteral("id"), new_diagnostic_correlation_id()},
                        {QStringLiteral("method"), method}};
    if (!params.isEmpty())
        request.insert(QStringLiteral("params"), params);
    deps.runtime_context->execute(request, std::move(reply));
}

void AgentVaultWorkspaceService::Impl::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    const QString method = ipc::request_method(request);
    // Whole names are compared, so "vault.refresh" doesn't catch "vault.refreshSettings" and the
    // order of the tests doesn't matter.
    if (method == QLatin1String("vault.refresh"))
        return handle_refresh(request, std::move(reply));
    if (method == QLatin1String("vault.refreshWorkspaces"))
        return handle_refresh_workspaces(request, std::move(reply));
    if (method == QLatin1String("vault.selectWorkspace"))
        return handle_select_workspace(request, std::move(reply));
    if (method == QLatin1String("vault.browse"))
        return handle_browse(request, std::move(reply));
    if (method == QLatin1String("vault.refreshShareLinks"))
        return handle_refresh_share_links(request, std::move(reply));
    if (method == QLatin1String("vault.browseMoveDestination"))
        return handle_browse_move_destination(request, std::move(reply));
    if (method == QLatin1String("vault.loadIntakeSenderNote"))
        return handle_load_intake_sender_note(request, std::move(reply));
    if (method == QLatin1String("vault.search"))
        return handle_search(request, std::move(reply));
    if (method == QLatin1String("vault.refreshSettings"))
        return handle_refresh_settings(request, std::move(reply));
    if (method == QLatin1String("vault.refreshVaultIntakees"))
        return handle_refresh_vault_intakes(request, std::move(reply));
    if (method == QLatin1String("vault.refreshActivity"))
        return handle_refresh_activity(request, std::move(reply));
    if (method == QLatin1String("vault.prepareDeleteAction"))
        return handle_prepare_delete_action(request, std::move(reply));
    refuse(std::move(reply), ipc::request_id(request), &state().error,
           QStringLiteral("Unsupported Vault workspace request."));
}

AgentIpcHandler agent_vault_feature_unavailable_handler()
{
    // Captures nothing and answers at once with an error response, without a snapshot broadcast.
    return [](const QJsonObject &request, AgentIpcReply reply) {
        reply(ipc::make_error_response(ipc::request_id(request), QStringLiteral("method_not_found"),
                                       QString::fromLatin1(kVaultFeatureNotAvailable), false));
    };
}

} // namespace vorlen::desktop::agent_detail
