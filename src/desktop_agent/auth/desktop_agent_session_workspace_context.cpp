/*
 * Builds the teams and vault client configurations from the stored session and picks the endpoint
 * each one talks to. The general builders refresh the session from the store, then use the
 * endpoint of its home vertical or, when that is blank, the active session endpoint. The workspace
 * builders start from the general result and replace its address only when the workspace's
 * endpoint has an origin already known. Cookie and rotation handler travel together in the
 * configuration, so a client that is given a new cookie can report it. Smaller helpers restore a
 * missing cookie and look up workspaces in the teams service's state.
 */
#include "desktop_agent/auth/desktop_agent_session_workspace_context.h"

#include "desktop_agent/auth/desktop_agent_auth_service.h"

#include "desktop_agent/teams/desktop_agent_teams_service.h"

#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/teams/teams_workspace_context.h"
#include "desktop_client/session/desktop_session_client.h"

namespace vorlen::desktop::agent_detail {

AgentSessionWorkspaceContext::AgentSessionWorkspaceContext(Dependencies dependencies)
    : d(dependencies)
{
}

QString AgentSessionWorkspaceContext::active_global_account_guid() const
{
    // Without either service the answer is empty, which callers cannot tell from having no stored
    // session.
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
    // A cookie of nothing but blanks counts as missing. The restore error is ignored because the
    // second look at the cookie decides the result.
    if (d.session_client->session_cookie().trimmed().isEmpty()) {
        QString ignored;
        (void)d.session_client->restore_session(&ignored);
    }
    if (d.session_client->session_cookie().trimmed().isEmpty())
        return false;
    // The refresh has no say in the result: true means that a cookie is held, not that the service
    // accepts it or that a stored session exists.
    if (d.auth_service && d.endpoint_resolver)
        d.auth_service->refresh_session_state_from_store(*d.endpoint_resolver);
    return true;
}

namespace {

// Takes the selection as it is, without an origin check, so the caller answers for where the
// cookie goes. Without a session client the cookie is empty; without an auth service no rotation
// callback is set.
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

// Reduces a URL to lower-case scheme, host and explicit port, so that two addresses of one server
// compare equal. An https URL without a port and the same one with port 443 give the same text;
// path and query are dropped. An invalid URL or one without a host gives an empty string.
QString origin_of(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return {};
    return QStringLiteral("%1://%2:%3")
        .arg(url.scheme().toLower(), url.host().toLower())
        .arg(url.port(url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 ? 80 : 443));
}

} // namespace

teams::TeamsClientConfig AgentSessionWorkspaceContext::teams_config() const
{
    // Opened before the session is read and held until return, so the refresh and the endpoint
    // lookup share one read. The resolver may still be null here; it is checked further down.
    const DesktopEndpointResolver::SessionReadScope session_read(d.endpoint_resolver);
    teams::TeamsClientConfig config;
    if (d.session_client)
        config.session_cookie = d.session_client->session_cookie();
    if (d.auth_service)
        config.session_cookie_updated =
            d.auth_service->make_session_cookie_rotation_handler(QStringLiteral("teams"), QString());
    // The result then has the cookie and the handler but no address from here.
    if (!d.endpoint_resolver)
        return config;
    const DesktopEndpointResolver &resolver = *d.endpoint_resolver;
    std::optional<DesktopActiveSession> session;
    if (d.auth_service) {
        d.auth_service->refresh_session_state_from_store(*d.endpoint_resolver);
        session = d.auth_service->session_state().active_session;
    }
    // A home vertical of only blanks is treated like no session row: the resolver's active session
    // endpoint is used.
    const DesktopEndpointSelection endpoint =
        session && !session->home_vertical.trimmed().isEmpty()
            ? resolver.endpoint_for_vertical(session->home_vertical)
            : resolver.active_session_endpoint();
    config.base_url = endpoint.api_base_url;
    config.timeout_ms = resolver.config().network_timeout_ms;
    config.allow_local_http = resolver.config().allow_local_http;
    return config;
}

vault::VaultClientConfig AgentSessionWorkspaceContext::vault_config() const
{
    const DesktopEndpointResolver::SessionReadScope session_read(d.endpoint_resolver);
    // Unlike teams_config, which still hands out the cookie, a missing resolver here gives a
    // default configuration.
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

vault::VaultClientConfig AgentSessionWorkspaceContext::vault_config_for_vault_workspace(
    const vault::VaultWorkspace &workspace) const
{
    const DesktopEndpointResolver::SessionReadScope session_read(d.endpoint_resolver);
    const teams::TeamWorkspace *team = team_workspace_for_id(workspace.team_id);
    vault::VaultClientConfig config = team ? vault_config_for_workspace(*team) : vault_config();
    // Set last, because neither of the two builders fills it in.
    config.authorization_generation = workspace.authorization_generation;
    return config;
}

teams::TeamsClientConfig
AgentSessionWorkspaceContext::teams_config_for_workspace(const teams::TeamWorkspace &workspace) const
{
    const DesktopEndpointResolver::SessionReadScope session_read(d.endpoint_resolver);
    // Every early return below hands back this home-region configuration. The call has also
    // refreshed the session state, so the account read next is current.
    teams::TeamsClientConfig config = teams_config();
    if (!d.endpoint_resolver || !d.auth_service)
        return config;
    const std::optional<DesktopActiveSession> &session = d.auth_service->session_state().active_session;
    const QString account = session ? session->global_account_guid.trimmed() : QString();
    // The workspace context passed to the resolver is built for an account, so without one the
    // home region stays.
    if (account.isEmpty())
        return config;
    const DesktopEndpointResolver &resolver = *d.endpoint_resolver;
    const DesktopEndpointSelection selection = resolver.endpoint_for_workspace(
        teams::workspace_context_from_team_workspace(account, workspace));
    // Only an origin this agent already knows: the session's, the bootstrap's, or a region's
    // from the configuration or the stored region list.
    QStringList known{origin_of(resolver.active_session_endpoint().api_base_url),
                      origin_of(resolver.bootstrap_endpoint().api_base_url)};
    if (!selection.vertical.isEmpty()) {
        // Looked up again by the vertical alone, so the workspace's own addresses have no
        // influence. The result counts only when it came from the configuration or the stored
        // state.
        const DesktopEndpointSelection region = resolver.endpoint_for_vertical(selection.vertical);
        if (region.from_config || region.from_state)
            known.append(origin_of(region.api_base_url));
    }
    const QString origin = origin_of(selection.api_base_url);
    // The empty check must stay: an endpoint without a usable address puts an empty string into
    // the known list, and an empty origin would then match it.
    if (origin.isEmpty() || !known.contains(origin))
        return config;
    // Only address and time-out change. The cookie from teams_config now goes to this address,
    // which is why the origin had to be known.
    config.base_url = selection.api_base_url;
    config.timeout_ms = resolver.config().network_timeout_ms;
    return config;
}

vault::VaultClientConfig
AgentSessionWorkspaceContext::vault_config_for_workspace(const teams::TeamWorkspace &workspace) const
{
    const DesktopEndpointResolver::SessionReadScope session_read(d.endpoint_resolver);
    // Derived from the teams configuration, so vault requests follow the same origin decision and
    // share its cookie and handler.
    const teams::TeamsClientConfig teams = teams_config_for_workspace(workspace);
    vault::VaultClientConfig config;
    config.api_base_url = teams.base_url;
    config.session_cookie = teams.session_cookie;
    config.on_session_cookie_changed = teams.session_cookie_updated;
    config.timeout_ms = teams.timeout_ms;
    config.allow_local_http = teams.allow_local_http;
    return config;
}

void AgentSessionWorkspaceContext::bind_vault_sync_session(
    vault::VaultClientConfig *config, const QString &account_id) const
{
    if (!config)
        return;
    // Without an auth service the callback is emptied rather than left alone, so a handler set
    // earlier does not receive this job's rotations.
    config->on_session_cookie_changed = d.auth_service
        ? d.auth_service->make_session_cookie_rotation_handler(
            QStringLiteral("vault_sync_immediate_trash"), account_id)
        : std::function<void(const QString &)>();
}

const teams::TeamWorkspace *AgentSessionWorkspaceContext::team_workspace_for_id(const QString &id) const
{
    if (!d.teams_service)
        return nullptr;
    // Only the wanted id is trimmed; stored ids are compared as they are.
    const QString wanted = id.trimmed();
    for (const teams::TeamWorkspace &workspace : d.teams_service->state().workspaces) {
        if (workspace.workspace_id == wanted)
            return &workspace;
    }
    return nullptr;
}

const teams::TeamWorkspace *AgentSessionWorkspaceContext::selected_team_workspace() const
{
    if (!d.teams_service)
        return nullptr;
    // Looked up anew on each call, so a selected id that is no longer in the list gives null.
    return team_workspace_for_id(d.teams_service->state().selected_workspace_id);
}

} // namespace vorlen::desktop::agent_detail
