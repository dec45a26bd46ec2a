/*
 * Writes and reads the account's workspace selection through a store opened for each call and
 * closed on return. Both calls take plain values and share no state, so they can run away from the
 * service's own store.
 */
#include "desktop_agent/teams/desktop_agent_teams_worker_service.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"

namespace vorlen::desktop::agent_detail {

AgentTeamWorkspacePersistenceResult
AgentTeamsWorkerService::persist_workspaces(const AgentTeamWorkspacePersistenceRequest &request)
{
    AgentTeamWorkspacePersistenceResult result;
    // With no usable store or account there is nothing to save, and the default result reports
    // that as success.
    if (!request.state_store_open || request.state_store_path.trimmed().isEmpty()
        || request.global_account_guid.trimmed().isEmpty())
        return result;
    SqliteDesktopStateStore store(request.state_store_path);
    QString error;
    if (!store.open(&error))
        return {false, error};
    for (const DesktopWorkspaceContext &context : request.workspace_contexts) {
        if (!store.save_workspace_context(context, &error))
            return {false, error};
    }
    // Runs after the contexts are saved. A blank id leaves the stored selection unchanged rather
    // than clearing it.
    if (!request.active_workspace_id.trimmed().isEmpty()
        && !store.set_active_workspace(request.global_account_guid, request.active_workspace_id, &error))
        return {false, error};
    return result;
}

QString AgentTeamsWorkerService::read_active_workspace(const QString &state_store_path,
                                                       bool state_store_open,
                                                       const QString &global_account_guid,
                                                       QString *error)
{
    if (error)
        error->clear();
    if (!state_store_open || state_store_path.trimmed().isEmpty()
        || global_account_guid.trimmed().isEmpty())
        return {};
    SqliteDesktopStateStore store(state_store_path);
    QString failure;
    if (!store.open(&failure)) {
        if (error)
            *error = failure;
        return {};
    }
    const std::optional<DesktopWorkspaceContext> context =
        store.active_workspace_context(global_account_guid, &failure);
    // An empty optional can also mean that no workspace is active, so the error text is what tells
    // a failed read apart.
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        return {};
    }
    return context ? context->workspace_id.trimmed() : QString();
}

} // namespace vorlen::desktop::agent_detail
