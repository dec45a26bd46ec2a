#pragma once

#include "desktop_client/session/desktop_workspace_context.h"

#include <QString>

#include <vector>

namespace vorlen::desktop::agent_detail {

struct AgentTeamWorkspacePersistenceRequest
{
    QString state_store_path;
    bool state_store_open = false;
    QString global_account_guid;
    std::vector<DesktopWorkspaceContext> workspace_contexts; // in list order
    QString active_workspace_id;
};

struct AgentTeamWorkspacePersistenceResult
{
    bool ok = true;
    QString error;
};

// The teams service's state-store work, on a worker with a store connection of its own.
class AgentTeamsWorkerService
{
public:
    // Saves every context in order, then the active workspace; stops at the first failure
    // (what was saved before it stays).
    [[nodiscard]] static AgentTeamWorkspacePersistenceResult
    persist_workspaces(const AgentTeamWorkspacePersistenceRequest &request);
    // The stored active workspace of the account, trimmed; empty when none or on failure.
    [[nodiscard]] static QString read_active_workspace(const QString &state_store_path,
                                                       bool state_store_open,
                                                       const QString &global_account_guid,
                                                       QString *error);
};

} // namespace vorlen::desktop::agent_detail
