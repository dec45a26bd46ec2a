#pragma once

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

private:
    Dependencies d;
};

} // namespace vorlen::desktop::agent_detail
