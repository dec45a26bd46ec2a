#include "desktop_app/controller/desktop_app_controller.h"

bool DesktopAppController::teamsRefresh()
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsSelectWorkspace(const QString & /*workspace_id*/)
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsOpenWorkspace(const QString & /*workspace_id*/)
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsRefreshMembers()
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsCreateTeam(
    const QString & /*team_name*/, bool /*require_same_region_members*/)
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsSaveActiveTeamSettings(
    const QString & /*team_name*/, bool /*require_same_region_members*/)
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsDeleteActiveTeam(const QString & /*confirmation*/)
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsLeaveActiveTeam()
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsInviteMember(const QString & /*email*/, const QString & /*role*/)
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsUpdateMemberRole(
    const QString & /*member_id*/, const QString & /*role*/)
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsRemoveMember(const QString & /*member_id*/)
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsRefreshVaultAccess()
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsUnlockVaultAccess(
    const QString & /*vault_id*/, const QString & /*secret*/, const QString & /*method*/)
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsSaveVaultAccess(
    const QString & /*vault_id*/, const QString & /*member_id*/, const QString & /*permission*/)
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

bool DesktopAppController::teamsRemoveVaultAccess(
    const QString & /*vault_id*/, const QString & /*member_id*/)
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
    return false;
}

void DesktopAppController::teamsClearVaultAccessUnlock()
{
    reportUnavailable(m_teamsError, tr("This feature is not available yet."),
        &DesktopAppController::teamsStateChanged);
}
