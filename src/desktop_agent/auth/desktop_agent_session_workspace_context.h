#pragma once

#include "desktop_client/teams/teams_client.h"
#include "desktop_client/vault/vault_client.h"

#include <QString>

namespace vorlen::desktop {
class DesktopEndpointResolver;
class DesktopSessionClient;
}

namespace vorlen::desktop::agent_detail {

class AgentAuthRuntimeService;
class AgentTeamsRuntimeService;

// What services that call the account service with the session need to know of it, always
// read from the latest stored session. Runtime thread only; borrows everything it uses.
class AgentSessionWorkspaceContext
{
public:
    struct Dependencies
    {
        DesktopEndpointResolver *endpoint_resolver = nullptr;
        DesktopSessionClient *session_client = nullptr;
        AgentAuthRuntimeService *auth_service = nullptr;
        // Null until the teams service exists.
        AgentTeamsRuntimeService *teams_service = nullptr;
    };

    explicit AgentSessionWorkspaceContext(Dependencies dependencies);

    // The active session's account id, trimmed; empty without a stored session.
    [[nodiscard]] QString active_global_account_guid() const;
    // Restores the saved cookie when none is held; true when one is held afterwards.
    [[nodiscard]] bool ensure_session_cookie() const;

    // Client configurations built from the latest stored session: the home region, or the
    // region of a team workspace; the time-out is the configured network time-out. Each call
    // reads the stored session once, whatever it looks up, and keeps nothing for the next.
    [[nodiscard]] vault::VaultClientConfig vault_config() const;
    // A vault of a team we do not know goes to the home region; either way it carries the
    // vault's authorization generation.
    [[nodiscard]] vault::VaultClientConfig vault_config_for_vault_workspace(
        const vault::VaultWorkspace &workspace) const;
    // The signed-in account's home region, with the session cookie and its rotation handler.
    [[nodiscard]] teams::TeamsClientConfig teams_config() const;
    // A team's home region; a region known only from the workspace's own addresses gets
    // neither the request nor the cookie, so the home region's configuration stays.
    [[nodiscard]] teams::TeamsClientConfig
    teams_config_for_workspace(const teams::TeamWorkspace &workspace) const;
    [[nodiscard]] vault::VaultClientConfig
    vault_config_for_workspace(const teams::TeamWorkspace &workspace) const;
    // Gives a queued Vault Sync job's client a rotation handler of its own, tied to `account_id`
    // and to the session of now; replaces any callback already set. Null is a no-op.
    void bind_vault_sync_session(vault::VaultClientConfig *config, const QString &account_id) const;
    // Point into the teams state: valid until it next changes.
    [[nodiscard]] const teams::TeamWorkspace *team_workspace_for_id(const QString &id) const;
    [[nodiscard]] const teams::TeamWorkspace *selected_team_workspace() const;

private:
    Dependencies d;
};

} // namespace vorlen::desktop::agent_detail
