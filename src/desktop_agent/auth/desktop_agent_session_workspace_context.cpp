#include "desktop_agent/auth/desktop_agent_session_workspace_context.h"

#include "desktop_agent/auth/desktop_agent_auth_service.h"

#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/teams/teams_workspace_context.h"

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

namespace {

vault::VaultClientConfig vault_config_for_selection(const DesktopEndpointResolver &resolver,
                                                   const DesktopSessionClient *session_client,
                                                   AgentAuthRuntimeService *auth_service,
                                                   const DesktopEndpointSelection &selection)
{
    vault::VaultClientConfig config;
    config.api_base_url = selection.api_base_url;
    config.session_cookie = session_client ? session_client->session_cookie() : QString();
    if (auth_service)
        config.on_session_cookie_changed =
            auth_service->make_session_cookie_rotation_handler(QStringLiteral("teams"), QString());
    config.timeout_ms = resolver.config().network_timeout_ms;
    config.allow_local_http = resolver.config().allow_local_http;
    return config;
}

} // namespace

vault::VaultClientConfig AgentSessionWorkspaceContext::vault_config() const
{
    if (!d.endpoint_resolver)
        return {};
    std::optional<DesktopActiveSession> row;
    if (d.auth_service) {
        d.auth_service->refresh_session_state_from_store(*d.endpoint_resolver);
        row = d.auth_service->session_state().active_session;
    }
    const DesktopEndpointSelection selection =
        row && !row->home_vertical.trimmed().isEmpty()
            ? d.endpoint_resolver->endpoint_for_vertical(row->home_vertical)
            : d.endpoint_resolver->active_session_endpoint();
    return vault_config_for_selection(*d.endpoint_resolver, d.session_client, d.auth_service,
                                      selection);
}

vault::VaultClientConfig AgentSessionWorkspaceContext::vault_config_for_workspace(
    const teams::TeamWorkspace &workspace) const
{
    vault::VaultClientConfig config = vault_config();
    if (!d.endpoint_resolver || !d.auth_service)
        return config;
    const std::optional<DesktopActiveSession> &row = d.auth_service->session_state().active_session;
    const QString account = row ? row->global_account_guid.trimmed() : QString();
    if (account.isEmpty())
        return config;
    const DesktopEndpointSelection selection = d.endpoint_resolver->endpoint_for_workspace(
        teams::workspace_context_from_team_workspace(account, workspace));
    config.api_base_url = selection.api_base_url;
    config.timeout_ms = d.endpoint_resolver->config().network_timeout_ms;
    return config;
}

vault::VaultClientConfig AgentSessionWorkspaceContext::vault_config_for_vault_workspace(
    const vault::VaultWorkspace &workspace) const
{
    const teams::TeamWorkspace *team = team_workspace_for_id(workspace.team_id);
    vault::VaultClientConfig config = team ? vault_config_for_workspace(*team) : vault_config();
    config.authorization_generation = workspace.authorization_generation;
    return config;
}

const teams::TeamWorkspace *AgentSessionWorkspaceContext::team_workspace_for_id(const QString &) const
{
    return nullptr;
}

} // namespace vorlen::desktop::agent_detail
