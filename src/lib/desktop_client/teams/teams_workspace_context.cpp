/*
 * Copies one workspace, field by field, into a routing context; the account id comes from the
 * caller because TeamWorkspace has none. Role, owner and the can_ flags stay behind, so the
 * context cannot answer what the user may do.
 */
#include "desktop_client/teams/teams_workspace_context.h"

namespace vorlen::desktop::teams {

DesktopWorkspaceContext workspace_context_from_team_workspace(
    const QString &global_account_guid, const TeamWorkspace &workspace)
{
    DesktopWorkspaceContext context;
    context.global_account_guid = global_account_guid;
    // The flag alone decides the kind; the id's text is not consulted.
    context.kind = workspace.private_workspace ? DesktopWorkspaceContext::Kind::Private
                                               : DesktopWorkspaceContext::Kind::Team;
    context.workspace_id = workspace.workspace_id;
    context.display_name = workspace.name;
    context.home_vertical = workspace.home_vertical;
    context.home_app_host = workspace.home_app_host;
    context.home_vertical_display_name = workspace.home_vertical_display_name;
    context.current_vertical = workspace.current_vertical;
    context.open_url = workspace.open_url;
    context.remote_access = workspace.remote_access;
    context.access_ready = workspace.access_ready;
    context.updated_at = 0;
    return context;
}

} // namespace vorlen::desktop::teams
