#pragma once

#include "desktop_client/session/desktop_workspace_context.h"
#include "desktop_client/teams/teams_types.h"

#include <QString>

namespace vorlen::desktop::teams {

// The routing context of a workspace of the account: requests of a team go to its home
// region. The save stamps the time, so updated_at stays 0 here.
[[nodiscard]] DesktopWorkspaceContext workspace_context_from_team_workspace(
    const QString &global_account_guid, const TeamWorkspace &workspace);

} // namespace vorlen::desktop::teams
