#include "desktop_app/controller/desktop_app_controller.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "core/fmt_qt.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"

#include <QDesktopServices>

using vorlen::desktop::teams::TeamWorkspace;

bool DesktopAppController::teamsRefresh()
{
    if (!m_teamsRefreshWorkspacesRequestId.isEmpty())
        return false;
    setTeamsLoading(true);
    setTeamsError(QString());
    if (sendAgentTeamsRefreshWorkspaces())
        return true;
    setTeamsLoading(false);
    setTeamsError(tr("Could not contact VorlenFile Agent."));
    return false;
}

bool DesktopAppController::teamsSelectWorkspace(const QString &workspace_id)
{
    const QString id = workspace_id.trimmed();
    if (!m_teamWorkspaces.workspaceById(id)) {
        setTeamsError(tr("That workspace is no longer available."));
        return false;
    }
    if (!m_teamsSelectWorkspaceRequestId.isEmpty())
        return false;
    setTeamsError(QString());
    if (sendAgentTeamsSelectWorkspace(id))
        return true;
    setTeamsError(tr("Could not contact VorlenFile Agent."));
    return false;
}

bool DesktopAppController::teamsOpenWorkspace(const QString &workspace_id)
{
    const TeamWorkspace *row = m_teamWorkspaces.workspaceById(workspace_id);
    if (!row) {
        setTeamsError(tr("That workspace is no longer available."));
        return false;
    }
    // Both addresses come from the service: each must pass the URL rule before it is opened,
    // and a refused open URL counts as absent.
    const bool allowLocalHttp = m_resolver && m_resolver->config().allow_local_http;
    QUrl url = row->open_url;
    if (!url.isEmpty() && !vorlen::desktop::desktop_url_is_allowed(url, allowLocalHttp))
        url = QUrl();
    const QString host = row->home_app_host.trimmed();
    if (url.isEmpty() && !host.isEmpty()) {
        url = vorlen::desktop::desktop_app_url_from_host(host);
        url.setPath(row->private_workspace ? QStringLiteral("/vault") : QStringLiteral("/teams"));
        if (!vorlen::desktop::desktop_url_is_allowed(url, allowLocalHttp))
            url = QUrl();
    }
    if (url.isEmpty()) {
        setTeamsError(tr("No browser destination is available for this workspace."));
        return false;
    }
    if (!QDesktopServices::openUrl(url)) {
        setTeamsError(tr("Could not open the workspace in your browser."));
        return false;
    }
    setTeamsError(QString());
    // The path can name the workspace or carry a token: only the endpoint is logged.
    VF_LOG_INFO("desktop_teams workspace_opened workspace_fp={} url={}",
        vorlen::desktop::diagnostic_fingerprint(row->workspace_id),
        vorlen::desktop::diagnostic_endpoint(url));
    return true;
}

const TeamWorkspace *DesktopAppController::activeTeamWorkspace() const
{
    return m_teamWorkspaces.workspaceById(m_activeWorkspaceId);
}

bool DesktopAppController::ensureActiveTeamAccess(bool requireTeam)
{
    const TeamWorkspace *row = activeTeamWorkspace();
    if (!row)
        return failTeamsAction(tr("Select a workspace before managing teams."));
    if (requireTeam && row->private_workspace)
        return failTeamsAction(tr("Select a team workspace first."));
    if (!row->access_ready)
        return failTeamsAction(tr("Open this workspace in its home region before managing it."));
    return true;
}

bool DesktopAppController::failTeamsAction(const QString &message)
{
    setTeamsActionMessageForSurface(TeamsActionSurface::Teams, message, true);
    return false;
}

bool DesktopAppController::sendTeamsAdministration(const QString &method, const QJsonObject &params)
{
    setTeamsActionBusy(true);
    setTeamsActionMessageForSurface(TeamsActionSurface::Teams, QString(), false);
    if (sendAgentTeamsAction(method, params, TeamsActionSurface::Teams))
        return true;
    setTeamsActionBusy(false);
    return failTeamsAction(tr("Could not contact VorlenFile Agent."));
}

bool DesktopAppController::teamsCreateTeam(const QString &team_name, bool require_same_region_members)
{
    if (m_teamsActionBusy || !m_teamsActionRequestId.isEmpty())
        return false;
    if (!m_signedIn)
        return failTeamsAction(tr("Sign in to manage teams."));
    if (!ensureActiveTeamAccess(false))
        return false;
    if (!m_activeWorkspaceCanCreateTeam)
        return failTeamsAction(tr("This workspace cannot create teams."));
    const QString name = team_name.trimmed();
    if (name.isEmpty())
        return failTeamsAction(tr("Enter a team name."));
    return sendTeamsAdministration(QStringLiteral("teams.createTeam"),
        { { QStringLiteral("team_name"), name },
            { QStringLiteral("require_same_region_members"), require_same_region_members } });
}

bool DesktopAppController::teamsSaveActiveTeamSettings(
    const QString &team_name, bool require_same_region_members)
{
    if (m_teamsActionBusy || !m_teamsActionRequestId.isEmpty())
        return false;
    if (!m_signedIn)
        return failTeamsAction(tr("Sign in to manage teams."));
    if (!ensureActiveTeamAccess(true))
        return false;
    if (!activeTeamWorkspace()->can_manage_team)
        return failTeamsAction(tr("You do not have permission to manage this team."));
    const QString name = team_name.trimmed();
    if (name.isEmpty())
        return failTeamsAction(tr("Enter a team name."));
    return sendTeamsAdministration(QStringLiteral("teams.saveTeamSettings"),
        { { QStringLiteral("team_name"), name },
            { QStringLiteral("require_same_region_members"), require_same_region_members } });
}

bool DesktopAppController::teamsDeleteActiveTeam(const QString &confirmation)
{
    if (m_teamsActionBusy)
        return false;
    const QString typed = confirmation.trimmed();
    if (typed != QLatin1String("DELETE"))
        return failTeamsAction(tr("Type DELETE to confirm team deletion."));
    if (!m_teamsActionRequestId.isEmpty())
        return false;
    if (!m_signedIn)
        return failTeamsAction(tr("Sign in to manage teams."));
    if (!ensureActiveTeamAccess(true))
        return false;
    if (!activeTeamWorkspace()->can_delete_team)
        return failTeamsAction(tr("You do not have permission to delete this team."));
    return sendTeamsAdministration(
        QStringLiteral("teams.deleteTeam"), { { QStringLiteral("confirmation"), typed } });
}

bool DesktopAppController::teamsLeaveActiveTeam()
{
    if (m_teamsActionBusy || !m_teamsActionRequestId.isEmpty())
        return false;
    if (!m_signedIn)
        return failTeamsAction(tr("Sign in to manage teams."));
    if (!ensureActiveTeamAccess(true))
        return false;
    if (!activeTeamWorkspace()->can_leave_team)
        return failTeamsAction(tr("You cannot leave this team from the current account."));
    return sendTeamsAdministration(QStringLiteral("teams.leaveTeam"), {});
}

bool DesktopAppController::teamsRefreshMembers()
{
    reportUnavailable(m_teamsError, &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsInviteMember(const QString & /*email*/, const QString & /*role*/)
{
    reportUnavailable(m_teamsError, &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsUpdateMemberRole(
    const QString & /*member_id*/, const QString & /*role*/)
{
    reportUnavailable(m_teamsError, &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsRemoveMember(const QString & /*member_id*/)
{
    reportUnavailable(m_teamsError, &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsRefreshVaultAccess()
{
    reportUnavailable(m_teamsError, &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsUnlockVaultAccess(
    const QString & /*vault_id*/, const QString & /*secret*/, const QString & /*method*/)
{
    reportUnavailable(m_teamsError, &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsSaveVaultAccess(
    const QString & /*vault_id*/, const QString & /*member_id*/, const QString & /*permission*/)
{
    reportUnavailable(m_teamsError, &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsRemoveVaultAccess(
    const QString & /*vault_id*/, const QString & /*member_id*/)
{
    reportUnavailable(m_teamsError, &DesktopAppController::teamsStateChanged);
    return false;
}

void DesktopAppController::teamsClearVaultAccessUnlock()
{
    reportUnavailable(m_teamsError, &DesktopAppController::teamsStateChanged);
}
