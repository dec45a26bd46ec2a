#include "desktop_agent/auth/desktop_agent_session_workspace_context.h"

#include "desktop_agent/auth/desktop_agent_auth_service.h"

#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"

namespace vorlen::desktop::agent_detail {

AgentSessionWorkspaceContext::AgentSessionWorkspaceContext(Dependencies dependencies)
    : d(dependencies)
{
}

QString AgentSessionWorkspaceContext::active_global_account_guid() const
{
    if (!d.auth_service || !d.endpoint_resolver)
        return {};
    d.auth_service->refresh_session_state_from_store(*d.endpoint_resolver);
    const std::optional<DesktopActiveSession> &row = d.auth_service->session_state().active_session;
    return row ? row->global_account_guid.trimmed() : QString();
}

bool AgentSessionWorkspaceContext::ensure_session_cookie() const
{
    if (!d.session_client)
        return false;
    if (d.session_client->session_cookie().trimmed().isEmpty()) {
        QString ignored;
        (void)d.session_client->restore_session(&ignored);
    }
    if (d.session_client->session_cookie().trimmed().isEmpty())
        return false;
    if (d.auth_service && d.endpoint_resolver)
        d.auth_service->refresh_session_state_from_store(*d.endpoint_resolver);
    return true;
}

} // namespace vorlen::desktop::agent_detail
