/*
 * Answers both verification export requests on the spot, without handing anything to the worker
 * pool. A cancel is acknowledged at once; an export request has its parameters checked, is
 * compared with the selected workspace and entry, and is refused whatever the comparison says. The
 * refusal text is written to the shared vault state first, so it is in place when the snapshot for
 * the broadcast and the reply is taken.
 */
#include "desktop_agent/vault/admin/desktop_agent_vault_verification_export_service.h"

#include "desktop_agent/auth/desktop_agent_session_workspace_context.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"

#include "desktop_client/vault/vault_verification_export.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace vorlen::desktop::agent_detail {

namespace {

// Exactly the three members, with their types; a version below 1 or not whole is invalid.
bool export_params_valid(const QJsonObject &params)
{
    // Together with the type checks this rules out extra and missing members alike: a missing one
    // reads as undefined and fails its type check.
    if (params.size() != 3)
        return false;
    const QJsonValue object_id = params.value(QStringLiteral("object_id"));
    const QJsonValue version = params.value(QStringLiteral("object_version"));
    const QJsonValue directory = params.value(QStringLiteral("directory"));
    if (!object_id.isString() || !directory.isString() || !version.isDouble())
        return false;
    // toInteger gives the default 0 for a number that is not whole, so 2.5 fails here just as 0
    // does, while 3 passes.
    return version.toInteger(0) >= 1;
}

} // namespace

struct AgentVaultVerificationExportService::Impl
{
    Dependencies deps;

    // Inside the body the name reply means the parameter, not this method. The broadcast happens
    // even when there is no callback to answer.
    void reply(const QString &request_id, bool ok, const AgentIpcReply &reply)
    {
        const QJsonObject snapshot = deps.broadcast_snapshot();
        if (reply)
            reply(make_agent_vault_snapshot_response(request_id, ok, snapshot));
    }
};

const QList<QString> &AgentVaultVerificationExportService::ipc_methods()
{
    // Static, so the returned reference stays valid after the call.
    static const QList<QString> methods{QStringLiteral("vault.exportForVerification"),
                                        QStringLiteral("vault.cancelVerificationExport")};
    return methods;
}

AgentVaultVerificationExportService::AgentVaultVerificationExportService(Dependencies dependencies)
    : d(std::make_shared<Impl>(Impl{std::move(dependencies)}))
{
}

AgentVaultVerificationExportService::~AgentVaultVerificationExportService() = default;

void AgentVaultVerificationExportService::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    // No export is ever running, so a cancel succeeds with nothing to stop and leaves the error
    // text as it was.
    if (ipc::request_method(request) == QLatin1String("vault.cancelVerificationExport"))
        return d->reply(id, true, reply);
    AgentVaultState &s = d->deps.state;
    const QJsonObject params = ipc::request_params(request);
    if (!export_params_valid(params)) {
        s.error = QStringLiteral("Verification export request is invalid.");
        return d->reply(id, false, reply);
    }
    const AgentVaultWorkspaceContextService &context = d->deps.workspace_context_service;
    const vault::VaultWorkspace *workspace = context.selected_workspace();
    const vault::VaultEntry *entry =
        context.entry_by_id(params.value(QStringLiteral("object_id")).toString());
    // The order matters: both pointers are tested before they are dereferenced, and
    // ensure_session_cookie comes last so that it is called only for a request that passed
    // everything else. A request for version 4 of an entry now at version 5 stops at the version
    // comparison.
    const bool accepted = workspace && entry
                          && params.value(QStringLiteral("object_version")).toInteger(0) == entry->version
                          && s.unlocked && s.vault_key
                          && vault::vault_verification_export_eligible(*workspace, *entry)
                          && d->deps.workspace_context.ensure_session_cookie();
    // No entry passes the eligibility check in this version; nothing follows a pass.
    (void)accepted;
    // One text covers every condition above, so the caller does not learn which of them failed.
    s.error = QStringLiteral(
        "Unlock and select one eligible current V1 file before starting a verification export.");
    d->reply(id, false, reply);
}

} // namespace vorlen::desktop::agent_detail
