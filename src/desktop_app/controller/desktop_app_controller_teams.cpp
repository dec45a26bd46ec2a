/*
 * Drives workspace, team, member and Vault-access actions for the desktop client by checking them
 * against locally held rows and sending them to the agent. Action methods run local guards first,
 * then switch on a busy or loading state, send, and roll that state back if the send fails; a true
 * result from them means sent, not done. Results come back through applyAgentTeamsSnapshot, which
 * refills the models and hands the selected row to applyActiveWorkspace. That step copies the row
 * into the m_activeWorkspace fields and retargets the relay limits when the workspace's key has
 * changed. Signals are held back while a snapshot is being applied, so listeners don't see half of
 * it.
 */
#include "desktop_app/controller/desktop_app_controller.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "core/fmt_qt.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_ipc/local_rpc_async_client.h"

#include <QDesktopServices>
#include <QTimer>

#include <algorithm>

using vorlen::desktop::teams::TeamWorkspace;


// Returns false both when a refresh is already awaiting its answer and when the send fails; only
// the second sets an error. After a successful send the loading state stays on, and the snapshot
// that carries the answer ends it.
bool DesktopAppController::teamsRefresh()
{
    if (!m_teamsRefreshWorkspacesRequestId.isEmpty())
        return false;
    // Loading goes on before the send, so the failure path below has to switch it off again or the
    // list would show as loading with no answer coming.
    setTeamsLoading(true);
    setTeamsError(QString());
    if (sendAgentTeamsRefreshWorkspaces())
        return true;
    setTeamsLoading(false);
    setTeamsError(tr("Could not contact VorlenFile Agent."));
    return false;
}

// Asks the agent to switch and changes no active field itself: the switch shows once a snapshot
// names the id in selected_workspace_id.
bool DesktopAppController::teamsSelectWorkspace(const QString &workspace_id)
{
    const QString id = workspace_id.trimmed();
    // Tested before the pending request, so an id that has left the list is reported even while
    // another selection is under way, whereas a second valid selection is turned down without a
    // message.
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

// Tries the row's open_url first and builds an address from home_app_host only if that is empty or
// refused. For example, a team row with a refused open_url and a host opens that host at /teams, a
// private row opens it at /vault, and a row with neither ends in the "No browser destination"
// error.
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
    // A working copy: it can be blanked or replaced below while the row in the model keeps its own
    // value.
    QUrl url = row->open_url;
    if (!url.isEmpty() && !vorlen::desktop::desktop_url_is_allowed(url, allowLocalHttp))
        url = QUrl();
    const QString host = row->home_app_host.trimmed();
    if (url.isEmpty() && !host.isEmpty()) {
        url = vorlen::desktop::desktop_app_url_from_host(host);
        url.setPath(row->private_workspace ? QStringLiteral("/vault") : QStringLiteral("/teams"));
        // The rule is applied to the built address after its path is set, so what is checked is
        // exactly what would be opened.
        if (!vorlen::desktop::desktop_url_is_allowed(url, allowLocalHttp))
            url = QUrl();
    }
    if (url.isEmpty()) {
        setTeamsError(tr("No browser destination is available for this workspace."));
        return false;
    }
    // A true result means the desktop accepted the request to open the address, not that the page
    // loaded.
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

// Looks the row up afresh on each call and gives null when no row has the active id. The pointer
// leads into the workspace model, so use it at once and don't keep it across anything that may
// replace the rows.
const TeamWorkspace *DesktopAppController::activeTeamWorkspace() const
{
    return m_teamWorkspaces.workspaceById(m_activeWorkspaceId);
}

// Once this returns true the active row exists, which is why callers read activeTeamWorkspace()->
// straight afterwards without a null test. Passing false for requireTeam also admits the private
// workspace, as creating a team needs.
bool DesktopAppController::ensureActiveTeamAccess(bool requireTeam)
{
    const TeamWorkspace *row = activeTeamWorkspace();
    if (!row)
        return failTeamsAction(tr("Select a workspace before managing teams."));
    if (requireTeam && row->private_workspace)
        return failTeamsAction(tr("Select a team workspace first."));
    // A row can be listed and selected without being ready for management from here, so being
    // active is not enough.
    if (!row->access_ready)
        return failTeamsAction(tr("Open this workspace in its home region before managing it."));
    return true;
}

// Returns false in every case, so a guard can post its text on the general action line and leave
// the caller in one statement.
bool DesktopAppController::failTeamsAction(const QString &message)
{
    setTeamsActionMessageForSurface(TeamsActionSurface::Teams, message, true);
    return false;
}

// Shared last step of the create, save, delete and leave actions, called after all their guards
// have passed. Busy is set before sending, which makes a second action stop at its first check.
bool DesktopAppController::sendTeamsAdministration(const QString &method, const QJsonObject &params)
{
    setTeamsActionBusy(true);
    setTeamsActionMessageForSurface(TeamsActionSurface::Teams, QString(), false);
    if (sendAgentTeamsAction(method, params, TeamsActionSurface::Teams))
        return true;
    // No answer will follow a failed send, so busy is taken back here; otherwise every later
    // action would be turned away.
    setTeamsActionBusy(false);
    return failTeamsAction(tr("Could not contact VorlenFile Agent."));
}

bool DesktopAppController::teamsCreateTeam(const QString &team_name, bool require_same_region_members)
{
    // Two separate signs of an action under way: the busy state, which a snapshot can also set,
    // and the id of a request still awaiting its reply. Either one ends the call without a
    // message, leaving the running action's own text in place.
    if (m_teamsActionBusy || !m_teamsActionRequestId.isEmpty())
        return false;
    if (!m_signedIn)
        return failTeamsAction(tr("Sign in to manage teams."));
    if (!ensureActiveTeamAccess(false))
        return false;
    // Uses the applied field, not the row's can_create_team, because applyActiveWorkspace sets the
    // field to true for a private row whatever that row says.
    if (!m_activeWorkspaceCanCreateTeam)
        return failTeamsAction(tr("This workspace cannot create teams."));
    const QString name = team_name.trimmed();
    if (name.isEmpty())
        return failTeamsAction(tr("Enter a team name."));
    return sendTeamsAdministration(QStringLiteral("teams.createTeam"),
        { { QStringLiteral("team_name"), name },
            { QStringLiteral("require_same_region_members"), require_same_region_members } });
}

// Unlike team creation, this needs a team row to be active and reads the permission from the row
// itself. Both settings are sent together, so a caller changing one must pass the current value of
// the other.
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
    // Outer spaces are forgiven but case is not: " DELETE " passes and "delete" is refused. The
    // trimmed word is also what goes to the agent as the confirmation.
    const QString typed = confirmation.trimmed();
    if (typed != QLatin1String("DELETE"))
        return failTeamsAction(tr("Type DELETE to confirm team deletion."));
    // Comes after the word check, so a mistyped confirmation gets its message even while an
    // earlier reply is still awaited.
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
    // ensureActiveTeamAccess(true) has already ruled out a missing row and the private workspace,
    // so the row can be read directly here.
    if (!activeTeamWorkspace()->can_leave_team)
        return failTeamsAction(tr("You cannot leave this team from the current account."));
    return sendTeamsAdministration(QStringLiteral("teams.leaveTeam"), {});
}

// Members and team Vault access.

QString DesktopAppController::teamManagementRefusal(const QString &signedOutText,
    const QString &noTeamText, bool rowsFound, const QString &permissionText) const
{
    // Tests run from the broadest cause to the narrowest, and the first that fails supplies the
    // text; an empty result means allowed. It writes no state, so each caller decides which error
    // or action line shows the text.
    if (!m_signedIn)
        return signedOutText;
    const TeamWorkspace *row = activeTeamWorkspace();
    // rowsFound lets a caller fold its own lookups into this step. When a caller passes "vault &&
    // member" and gets an empty text back, both pointers are known to be non-null.
    if (!row || row->private_workspace || !rowsFound)
        return noTeamText;
    if (!row->access_ready)
        return tr("Open this workspace in its home region before managing it.");
    if (!row->can_manage_team_members)
        return permissionText;
    return {};
}

// One refresh flow for both team lists; the member pointers choose whose loading state, error,
// action line and send are used. The caller checks its own pending request id first, because this
// method doesn't know which one applies.
bool DesktopAppController::refreshTeamList(const QString &signedOutText,
    const QString &permissionText, void (DesktopAppController::*setLoading)(bool),
    void (DesktopAppController::*setError)(const QString &),
    void (DesktopAppController::*setActionMessage)(const QString &, bool),
    bool (DesktopAppController::*send)())
{
    const QString refusal = teamManagementRefusal(
        signedOutText, tr("Select a team workspace first."), true, permissionText);
    // A refusal only sets the list's error. Loading was not switched on yet, so there is nothing
    // to undo.
    if (!refusal.isEmpty()) {
        (this->*setError)(refusal);
        return false;
    }
    (this->*setLoading)(true);
    (this->*setError)(QString());
    (this->*setActionMessage)(QString(), false);
    if ((this->*send)())
        return true;
    (this->*setLoading)(false);
    (this->*setError)(tr("Could not contact VorlenFile Agent."));
    return false;
}

bool DesktopAppController::teamsRefreshMembers()
{
    // Members and Vault access each have their own request id, so a refresh of one does not hold
    // back a refresh of the other.
    if (!m_teamsRefreshMembersRequestId.isEmpty())
        return false;
    return refreshTeamList(tr("Sign in to load team members."),
        tr("You do not have permission to view team members."),
        &DesktopAppController::setTeamMembersLoading, &DesktopAppController::setTeamMembersError,
        &DesktopAppController::setTeamMembersActionMessage,
        &DesktopAppController::sendAgentTeamsRefreshMembers);
}

bool DesktopAppController::teamsRefreshVaultAccess()
{
    if (!m_teamsRefreshVaultAccessRequestId.isEmpty())
        return false;
    return refreshTeamList(tr("Sign in to load team Vault access."),
        tr("You do not have permission to manage team Vault access."),
        &DesktopAppController::setTeamVaultAccessLoading, &DesktopAppController::setTeamVaultAccessError,
        &DesktopAppController::setTeamVaultAccessActionMessage,
        &DesktopAppController::sendAgentTeamsRefreshVaultAccess);
}

// Works like sendTeamsAdministration, but clears and reports on the line of the given surface, so
// a failed invitation is shown beside the members and not on the general line.
bool DesktopAppController::sendTeamsAccessAction(
    const QString &method, const QJsonObject &params, TeamsActionSurface surface)
{
    setTeamsActionBusy(true);
    setTeamsActionMessageForSurface(surface, QString(), false);
    if (sendAgentTeamsAction(method, params, surface))
        return true;
    setTeamsActionBusy(false);
    setTeamsActionMessageForSurface(surface, tr("Could not contact VorlenFile Agent."), true);
    return false;
}

bool DesktopAppController::refuseTeamMembersAction(const QString &message)
{
    setTeamMembersActionMessage(message, true);
    return false;
}

// Common entry check for invite, role change and removal. An action under way gives false without
// text, while a refusal is also written to the members line; callers just return false in both
// cases.
bool DesktopAppController::teamMembersActionAllowed(const QString &permissionText)
{
    if (m_teamsActionBusy || !m_teamsActionRequestId.isEmpty())
        return false;
    // rowsFound is passed as true because no member has been looked up yet; methods that take a
    // member id check it themselves afterwards.
    const QString refusal = teamManagementRefusal(tr("Sign in to manage teams."),
        tr("Select a team workspace first."), true, permissionText);
    if (!refusal.isEmpty())
        return refuseTeamMembersAction(refusal);
    return true;
}

bool DesktopAppController::teamsInviteMember(const QString &email, const QString &role)
{
    if (!teamMembersActionAllowed(tr("You do not have permission to invite team members.")))
        return false;
    const QString address = email.trimmed();
    // Only an empty address is stopped at this point; its form is not examined here.
    if (address.isEmpty())
        return refuseTeamMembersAction(tr("Enter an email address to invite."));
    // An empty result stands for a role that was not recognised. The normalized form is sent, not
    // the text the caller passed.
    const QString canonical = vorlen::desktop::teams::normalize_team_role(role);
    if (canonical.isEmpty())
        return refuseTeamMembersAction(tr("Choose a valid team role."));
    return sendTeamsAccessAction(QStringLiteral("teams.inviteMember"),
        { { QStringLiteral("email"), address }, { QStringLiteral("role"), canonical } },
        TeamsActionSurface::Members);
}

bool DesktopAppController::teamsUpdateMemberRole(const QString &member_id, const QString &role)
{
    if (!teamMembersActionAllowed(tr("You do not have permission to update team members.")))
        return false;
    const QString id = member_id.trimmed();
    // The id must belong to the member list now loaded, so a row that a newer snapshot has removed
    // is refused here and no request is sent.
    if (id.isEmpty() || !m_teamMembers.memberById(id))
        return refuseTeamMembersAction(tr("Select a valid team member."));
    const QString canonical = vorlen::desktop::teams::normalize_team_role(role);
    if (canonical.isEmpty())
        return refuseTeamMembersAction(tr("Choose a valid team role."));
    return sendTeamsAccessAction(QStringLiteral("teams.updateMemberRole"),
        { { QStringLiteral("member_id"), id }, { QStringLiteral("role"), canonical } },
        TeamsActionSurface::Members);
}

bool DesktopAppController::teamsRemoveMember(const QString &member_id)
{
    if (!teamMembersActionAllowed(tr("You do not have permission to remove team members.")))
        return false;
    const QString id = member_id.trimmed();
    // Same rule as for a role change. The local list is left as it is after sending; the row
    // disappears when a snapshot brings a members list without it.
    if (id.isEmpty() || !m_teamMembers.memberById(id))
        return refuseTeamMembersAction(tr("Select a valid team member."));
    return sendTeamsAccessAction(QStringLiteral("teams.removeMember"),
        { { QStringLiteral("member_id"), id } }, TeamsActionSurface::Members);
}

bool DesktopAppController::refuseTeamVaultAccessAction(const QString &message)
{
    setTeamVaultAccessActionMessage(message, true);
    return false;
}

bool DesktopAppController::teamsUnlockVaultAccess(
    const QString &vault_id, const QString &secret, const QString &method)
{
    // A pending action reply alone does not hold these back: only a running action does.
    if (m_teamsActionBusy)
        return false;
    // May be null; that becomes rowsFound below, so vault must not be read until the refusal has
    // come back empty.
    const auto *vault = m_teamVaultAccessVaults.vaultById(vault_id);
    const QString refusal = teamManagementRefusal(tr("Sign in to manage teams."),
        tr("Select a team Vault to unlock."), vault != nullptr,
        tr("You do not have permission to manage team Vault access."));
    if (!refusal.isEmpty())
        return refuseTeamVaultAccessAction(refusal);
    // Copied before the selection changes, since that emits a signal and connected code may run
    // before the call returns; the pointer into the model is not used after this.
    const QString vaultId = vault->vault_id;
    // Selecting first forgets the unlock of any other Vault, also when the secret is missing.
    setTeamVaultAccessSelectedVaultId(vaultId);
    // Tested without trimming, because spaces may be part of a password.
    if (secret.isEmpty())
        return refuseTeamVaultAccessAction(tr("Enter your Vault password or recovery phrase."));
    // The secret travels as typed and is kept nowhere here.
    if (!sendTeamsAccessAction(QStringLiteral("teams.unlockVaultAccess"),
            { { QStringLiteral("vault_id"), vaultId }, { QStringLiteral("secret"), secret },
                { QStringLiteral("method"), method } },
            TeamsActionSurface::VaultAccess))
        return false;
    // Set only after a successful send, and after the selection step, which may clear it. The next
    // snapshot with a vault_access section ends it, as does clearing the unlock.
    m_teamVaultAccessUnlockPending = true;
    return true;
}

bool DesktopAppController::teamsSaveVaultAccess(
    const QString &vault_id, const QString &member_id, const QString &permission)
{
    if (m_teamsActionBusy)
        return false;
    const auto *vault = m_teamVaultAccessVaults.vaultById(vault_id);
    // This is the member list that came with the Vault access section, held apart from
    // m_teamMembers, so the two can differ in content.
    const auto *member = m_teamVaultAccessMembers.memberById(member_id);
    const QString refusal = teamManagementRefusal(tr("Sign in to manage teams."),
        tr("Select a team Vault and member."), vault && member,
        tr("You do not have permission to manage team Vault access."));
    if (!refusal.isEmpty())
        return refuseTeamVaultAccessAction(refusal);
    // Safe to read only at this point: an empty refusal has shown that both rows exist. An owner
    // is refused even when the user may manage everyone else's access.
    if (member->is_team_owner)
        return refuseTeamVaultAccessAction(tr("Team owner Vault access cannot be modified."));
    return sendTeamsAccessAction(QStringLiteral("teams.saveVaultAccess"),
        { { QStringLiteral("vault_id"), vault->vault_id },
            { QStringLiteral("member_id"), member->member_id },
            { QStringLiteral("permission"), permission } },
        TeamsActionSurface::VaultAccess);
}

bool DesktopAppController::teamsRemoveVaultAccess(
    const QString &vault_id, const QString &member_id)
{
    if (m_teamsActionBusy)
        return false;
    const auto *vault = m_teamVaultAccessVaults.vaultById(vault_id);
    const auto *member = m_teamVaultAccessMembers.memberById(member_id);
    const QString refusal = teamManagementRefusal(tr("Sign in to manage teams."),
        tr("Select existing team Vault access to remove."), vault && member,
        tr("You do not have permission to manage team Vault access."));
    if (!refusal.isEmpty())
        return refuseTeamVaultAccessAction(refusal);
    // The owner check is repeated here because removal is a request of its own and doesn't pass
    // through teamsSaveVaultAccess.
    if (member->is_team_owner)
        return refuseTeamVaultAccessAction(tr("Team owner Vault access cannot be removed."));
    return sendTeamsAccessAction(QStringLiteral("teams.removeVaultAccess"),
        { { QStringLiteral("vault_id"), vault->vault_id },
            { QStringLiteral("member_id"), member->member_id } },
        TeamsActionSurface::VaultAccess);
}

// Changes the Vault whose access rules are shown and ends an unlock that belongs to another one.
// With V1 unlocked, selecting " V1 " again changes nothing and emits nothing, while selecting V2
// or an empty id drops the unlock and tells the agent if it is connected.
void DesktopAppController::setTeamVaultAccessSelectedVaultId(const QString &value)
{
    const QString id = value.trimmed();
    if (id == m_teamVaultAccessEntries.selectedVaultId())
        return;
    m_teamVaultAccessEntries.setSelectedVaultId(id);
    if (m_teamVaultAccessUnlocked && m_teamVaultAccessUnlockedVaultId != id) {
        // The agent forgets it too; nothing waits for its answer.
        clearTeamVaultAccessUnlock();
        if (agentClientConnected())
            m_agentClient->send_request(QStringLiteral("teams.clearVaultAccessUnlock"), {});
    }
    emit teamsStateChanged();
}

// Locks locally before contacting the agent, so the Vault shows as locked even if the send fails.
// The request goes out even when nothing is unlocked here.
void DesktopAppController::teamsClearVaultAccessUnlock()
{
    clearTeamVaultAccessUnlock();
    if (!sendAgentTeamsAction(
            QStringLiteral("teams.clearVaultAccessUnlock"), {}, TeamsActionSurface::VaultAccess))
        setTeamVaultAccessActionMessage(tr("Could not contact VorlenFile Agent."), true);
    emit teamsStateChanged();
}

// Resets the flag, the ids, the name and the pending mark together, so no leftover id can be
// paired with a later unlock. It emits nothing; callers must signal the change themselves.
void DesktopAppController::clearTeamVaultAccessUnlock()
{
    m_teamVaultAccessUnlocked = false;
    m_teamVaultAccessUnlockedVaultId.clear();
    m_teamVaultAccessUnlockedVaultName.clear();
    m_teamVaultAccessUnlockedTeamId.clear();
    m_teamVaultAccessUnlockPending = false;
}

// The three action lines: the general line never shows beside the other two.

void DesktopAppController::setTeamsActionMessage(const QString &message, bool error)
{
    setTeamsActionMessageForSurface(TeamsActionSurface::Teams, message, error);
}

// Has the same signature as setTeamVaultAccessActionMessage, so refreshTeamList can take either
// one as its setActionMessage pointer.
void DesktopAppController::setTeamMembersActionMessage(const QString &message, bool error)
{
    setTeamsActionMessageForSurface(TeamsActionSurface::Members, message, error);
}

void DesktopAppController::setTeamVaultAccessActionMessage(const QString &message, bool error)
{
    setTeamsActionMessageForSurface(TeamsActionSurface::VaultAccess, message, error);
}

// The agent's teams state, and what the active workspace retargets.

void DesktopAppController::notifyTeamsStateChanged()
{
    // A snapshot's teams section ends with one signal of its own.
    if (m_teamsSnapshotApplying)
        return;
    emit teamsStateChanged();
}

// Replaces the local teams state with the agent's. The workspace list is rewritten every time, so
// a section without one empties it, but members, vault_access and action are left untouched when
// absent or empty.
void DesktopAppController::applyAgentTeamsSnapshot(const QJsonObject &section)
{
    using namespace vorlen::desktop::teams;
    // While this is set, the clear methods and applyActiveWorkspace change state without emitting
    // teamsStateChanged through notifyTeamsStateChanged.
    m_teamsSnapshotApplying = true;

    // A snapshot the agent published before taking up our own refresh must not end the
    // loading that refresh shows; its answer clears the request before it applies.
    m_teamsLoading = section.value(QStringLiteral("loading")).toBool()
        || !m_teamsRefreshWorkspacesRequestId.isEmpty();
    m_teamsError = section.value(QStringLiteral("error")).toString().trimmed();
    std::vector<TeamWorkspace> workspaces
        = team_workspaces_from_json(section.value(QStringLiteral("workspaces")).toArray());
    // Both counts must be taken before the list is moved into the model, which leaves the local
    // vector without dependable content. Three rows with one private give 3 workspaces and 2
    // teams.
    m_teamsWorkspaceCount = int(workspaces.size());
    m_teamsTeamCount = int(std::count_if(workspaces.cbegin(), workspaces.cend(),
        [](const TeamWorkspace &w) { return !w.private_workspace; }));
    m_teamWorkspaces.setWorkspaces(std::move(workspaces));
    const QString selected
        = section.value(QStringLiteral("selected_workspace_id")).toString().trimmed();
    m_teamWorkspaces.setSelectedWorkspaceId(selected);
    // Runs before the members and Vault access below, because it may empty those lists for the new
    // workspace; run later, it could wipe what this same snapshot brought. An id with no matching
    // row is treated like no selection.
    applyActiveWorkspace(selected.isEmpty() ? nullptr : m_teamWorkspaces.workspaceById(selected));

    if (const QJsonObject members = section.value(QStringLiteral("members")).toObject();
        !members.isEmpty()) {
        m_teamMembersLoading = members.value(QStringLiteral("loading")).toBool();
        m_teamMembersError = members.value(QStringLiteral("error")).toString().trimmed();
        m_teamMembers.setMembers(
            team_members_from_json(members.value(QStringLiteral("members")).toArray()));
    }

    if (const QJsonObject access = section.value(QStringLiteral("vault_access")).toObject();
        !access.isEmpty()) {
        // All three lists are parsed first so that their sizes can be stored before they are moved
        // into the models.
        std::vector<TeamVaultAccessVault> vaults = team_vault_access_vaults_from_json(
            access.value(QStringLiteral("vaults")).toArray());
        std::vector<TeamVaultAccessMember> accessMembers = team_vault_access_members_from_json(
            access.value(QStringLiteral("members")).toArray());
        std::vector<TeamVaultAccessEntry> entries = team_vault_access_entries_from_json(
            access.value(QStringLiteral("access")).toArray());
        m_teamVaultAccessLoading = access.value(QStringLiteral("loading")).toBool();
        m_teamVaultAccessError = access.value(QStringLiteral("error")).toString().trimmed();
        m_teamVaultAccessTeamId = access.value(QStringLiteral("team_id")).toString().trimmed();
        m_teamVaultAccessVaultCount = int(vaults.size());
        m_teamVaultAccessMemberCount = int(accessMembers.size());
        m_teamVaultAccessEntryCount = int(entries.size());
        m_teamVaultAccessVaults.setVaults(std::move(vaults));
        m_teamVaultAccessMembers.setMembers(std::move(accessMembers));
        // A selected Vault that left the list takes its rules and its unlock with it; the
        // agent drops such an unlock itself, so nothing is asked of it.
        const QString filter = m_teamVaultAccessEntries.selectedVaultId();
        // Checked against the new Vault list, so it has to follow setVaults. The model is set
        // directly because setTeamVaultAccessSelectedVaultId would send the agent a clear request.
        if (!filter.isEmpty() && !m_teamVaultAccessVaults.vaultById(filter)) {
            m_teamVaultAccessEntries.setSelectedVaultId(QString());
            clearTeamVaultAccessUnlock();
        }
        m_teamVaultAccessEntries.setEntries(std::move(entries));
        // The agent's word is final: this overwrites whatever the step above left, and the ids and
        // name are filled or emptied to match the flag.
        m_teamVaultAccessUnlocked = access.value(QStringLiteral("unlocked")).toBool();
        m_teamVaultAccessUnlockPending = false;
        if (m_teamVaultAccessUnlocked) {
            m_teamVaultAccessUnlockedTeamId
                = access.value(QStringLiteral("unlocked_team_id")).toString().trimmed();
            m_teamVaultAccessUnlockedVaultId
                = access.value(QStringLiteral("unlocked_vault_id")).toString().trimmed();
            m_teamVaultAccessUnlockedVaultName
                = access.value(QStringLiteral("unlocked_vault_name")).toString();
        } else {
            m_teamVaultAccessUnlockedTeamId.clear();
            m_teamVaultAccessUnlockedVaultId.clear();
            m_teamVaultAccessUnlockedVaultName.clear();
        }
    }

    if (const QJsonObject action = section.value(QStringLiteral("action")).toObject();
        !action.isEmpty()) {
        m_teamsActionBusy = action.value(QStringLiteral("busy")).toBool();
        const QString message = action.value(QStringLiteral("message")).toString();
        const bool error = action.value(QStringLiteral("error")).toBool();
        // The message is placed by m_teamsActionSurface, not by anything read from the section. A
        // members or Vault access text clears the general line and leaves the other one alone,
        // while a general text clears both.
        switch (m_teamsActionSurface) {
        case TeamsActionSurface::Members:
            m_teamMembersActionMessage = message;
            m_teamMembersActionError = error;
            m_teamsActionMessage.clear();
            m_teamsActionError = false;
            break;
        case TeamsActionSurface::VaultAccess:
            m_teamVaultAccessActionMessage = message;
            m_teamVaultAccessActionError = error;
            m_teamsActionMessage.clear();
            m_teamsActionError = false;
            break;
        default:
            m_teamsActionMessage = message;
            m_teamsActionError = error;
            m_teamMembersActionMessage.clear();
            m_teamMembersActionError = false;
            m_teamVaultAccessActionMessage.clear();
            m_teamVaultAccessActionError = false;
            break;
        }
    }

    // Lowered before the signal, so a listener that calls back into this class gets its own change
    // signals as usual.
    m_teamsSnapshotApplying = false;
    emit teamsStateChanged();
}

// Builds a text that changes when anything that matters for the active workspace does, so two
// applications can be compared cheaply. A team row "w1" with verticals "eu" and "us", host "h", no
// open_url, remote and not ready gives "w1|eu|h|us||1|0".
QString DesktopAppController::appliedWorkspaceKey(const TeamWorkspace *row) const
{
    const auto flag = [](bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); };
    if (row)
        return QStringList { row->private_workspace ? QStringLiteral("private")
                                                    : row->workspace_id.trimmed(),
            row->home_vertical.trimmed(), row->home_app_host.trimmed(),
            row->current_vertical.trimmed(),
            row->open_url.isEmpty() ? QString() : row->open_url.toString(QUrl::FullyEncoded),
            flag(row->remote_access), flag(row->access_ready) }
            .join(QLatin1Char('|'));
    // With no row, the signed-in session stands in for the private workspace. This form has eight
    // fields against a row's seven because it adds the API address, so going from no row to a
    // private row normally counts as a change.
    const std::optional<vorlen::desktop::DesktopActiveSession> session
        = m_resolver ? m_resolver->active_session() : std::nullopt;
    QStringList fields { QStringLiteral("private") };
    if (session)
        fields << session->home_vertical.trimmed()
               << session->app_base_url.host(QUrl::FullyDecoded)
               << session->current_vertical.trimmed()
               << session->app_base_url.toString(QUrl::FullyEncoded)
               << session->api_base_url.toString(QUrl::FullyEncoded);
    else
        fields << QString() << QString() << QString() << QString() << QString();
    // Fixed as not remote and ready, the same values resetActiveWorkspaceFields gives the fields.
    // With no session the key is "private||||||0|1"; the empty fields keep the positions constant.
    fields << flag(false) << flag(true);
    return fields.join(QLatin1Char('|'));
}

// Makes the row, or the private defaults for null, the active workspace. It runs for every
// snapshot, so the key comparison keeps an unchanged workspace from losing its purchase state or
// its waiting send.
void DesktopAppController::applyActiveWorkspace(const TeamWorkspace *row)
{
    using namespace vorlen::desktop::teams;
    // The row lives in the workspace model; what follows may not replace it, but a copy is cheap.
    const std::optional<TeamWorkspace> active
        = row ? std::optional<TeamWorkspace>(*row) : std::nullopt;
    const QString key = appliedWorkspaceKey(row);
    const bool changed = key != m_appliedWorkspaceKey;
    // A send that waited for the old workspace's limits must not go ahead on the new ones, nor
    // vanish: the first teams answer after sign-in lands here too, so the user is told.
    const bool sendDropped = changed && m_relayBeginSendAfterLimits;
    if (changed) {
        m_relayBeginSendAfterLimits = false;
        clearRelayFilePassPurchaseState();
        clearCloudOptionsRelayError();
        if (active)
            invalidateCloudTransferManagementState(false);
    }

    if (active) {
        const bool team = !active->private_workspace;
        m_activeWorkspaceId = active->workspace_id;
        m_activeWorkspaceName = active->name;
        m_activeWorkspaceDetail = team_access_label(*active);
        m_activeWorkspaceOwnerEmail = active->owner_email.trimmed();
        m_activeWorkspaceRoleLabel = team_role_label(*active);
        m_activeWorkspaceRemote = active->remote_access;
        m_activeWorkspaceAccessReady = active->access_ready;
        m_activeWorkspacePrivate = active->private_workspace;
        // A private row may always create a team, while the other rights need both a team row and
        // the row's own permission.
        m_activeWorkspaceCanCreateTeam = team ? active->can_create_team : true;
        m_activeWorkspaceCanManageTeam = team && active->can_manage_team;
        m_activeWorkspaceCanManageTeamMembers = team && active->can_manage_team_members;
        m_activeWorkspaceCanCreateTeamVault = team && active->can_create_team_vault;
        m_activeWorkspaceCanLeave = team && active->can_leave_team;
        m_activeWorkspaceCanDelete = team && active->can_delete_team;
        m_activeWorkspaceRequireSameRegionMembers = active->require_same_region_members;
        m_teamWorkspaces.setSelectedWorkspaceId(m_activeWorkspaceId);
        // Both lists are for managers of a reachable team only. A manager whose row is not
        // access_ready keeps the permission field but has the lists emptied, so no rows from a
        // previous team stay on view.
        if (!team || !active->can_manage_team_members || !active->access_ready) {
            m_teamMembers.setMembers({});
            m_teamMembersLoading = false;
            m_teamMembersError.clear();
            clearTeamVaultAccessState();
        }
    } else {
        resetActiveWorkspaceFields();
        m_teamWorkspaces.setSelectedWorkspaceId(QString());
        clearTeamMembersState();
        clearTeamVaultAccessState();
    }

    // Limits are fetched again when the workspace changed, when they were loaded for another
    // context, or when a refresh is forced. Without this test every snapshot would start a new
    // fetch.
    if (changed || currentRelayProductContextKey() != m_relayLimitsKey
        || m_relayLimitsForceRefresh) {
        m_appliedWorkspaceKey = key;
        refreshRelayProductContextForActiveWorkspace();
    }
    // Options this change left unverified are asked for by the snapshot that carried it, once
    // all its sections are applied.
    if (sendDropped) {
        // Emitted even for a repeated text: the send's busy state ended with it.
        consumeRelayCloudPolicyAcceptance();
        m_relayError = tr("The workspace changed before the transfer began. Begin the transfer "
                          "again to send it from this workspace.");
        emit relayStateChanged();
    }
    notifyTeamsStateChanged();
}

// The private workspace's values, which no team workspace row supplies.
void DesktopAppController::resetActiveWorkspaceFields()
{
    m_activeWorkspaceId.clear();
    m_activeWorkspaceName.clear();
    m_activeWorkspaceDetail.clear();
    m_activeWorkspaceOwnerEmail.clear();
    m_activeWorkspaceRoleLabel.clear();
    m_activeWorkspaceRemote = false;
    // The private workspace is ready and not remote by default; of the flags reset here, only this
    // one and the private one become true. No signal is emitted, so callers must do that.
    m_activeWorkspaceAccessReady = true;
    m_activeWorkspacePrivate = true;
    m_activeWorkspaceCanCreateTeam = false;
    m_activeWorkspaceCanManageTeam = false;
    m_activeWorkspaceCanManageTeamMembers = false;
    m_activeWorkspaceCanCreateTeamVault = false;
    m_activeWorkspaceCanLeave = false;
    m_activeWorkspaceCanDelete = false;
    m_activeWorkspaceRequireSameRegionMembers = false;
}

void DesktopAppController::refreshTeamsAfterAuth()
{
    // All three are needed: a signed-in state, a resolver and an account id. If one is missing,
    // neither the Vault refresh nor the teams refresh starts.
    if (!m_signedIn || !m_resolver || activeGlobalAccountGuid().isEmpty())
        return;
    refreshVaultAfterAuth();
    // A sign-out before the next turn of the event loop leaves nothing to refresh.
    QTimer::singleShot(0, this, [this] {
        if (m_signedIn)
            teamsRefresh();
    });
}

// During a snapshot the signal is held back; called at any other time, it emits at once.
void DesktopAppController::clearTeamMembersState()
{
    m_teamMembers.setMembers({});
    m_teamMembersLoading = false;
    m_teamMembersError.clear();
    notifyTeamsStateChanged();
}

void DesktopAppController::clearTeamVaultAccessState()
{
    m_teamVaultAccessVaults.setVaults({});
    m_teamVaultAccessMembers.setMembers({});
    // Set on the model directly, so no clear request goes to the agent. The Vault access action
    // line is left alone, so a message there outlives the emptied lists.
    m_teamVaultAccessEntries.setSelectedVaultId(QString());
    m_teamVaultAccessEntries.setEntries({});
    m_teamVaultAccessLoading = false;
    m_teamVaultAccessError.clear();
    m_teamVaultAccessTeamId.clear();
    m_teamVaultAccessVaultCount = 0;
    m_teamVaultAccessMemberCount = 0;
    m_teamVaultAccessEntryCount = 0;
    clearTeamVaultAccessUnlock();
    notifyTeamsStateChanged();
}

// Drops everything tied to the account: models, errors, action lines, active workspace fields and
// relay limits. The signals come last, so listeners read the finished reset and not a mix of old
// and new.
void DesktopAppController::clearTeamsState()
{
    m_teamWorkspaces.setWorkspaces({});
    m_teamWorkspaces.setSelectedWorkspaceId(QString());
    m_teamMembers.setMembers({});
    m_teamVaultAccessVaults.setVaults({});
    m_teamVaultAccessMembers.setMembers({});
    m_teamVaultAccessEntries.setSelectedVaultId(QString());
    m_teamVaultAccessEntries.setEntries({});

    m_teamsLoading = false;
    m_teamMembersLoading = false;
    m_teamVaultAccessLoading = false;
    m_teamsError.clear();
    m_teamMembersError.clear();
    m_teamVaultAccessError.clear();
    m_teamMembersActionMessage.clear();
    m_teamMembersActionError = false;
    m_teamVaultAccessActionMessage.clear();
    m_teamVaultAccessActionError = false;
    clearTeamVaultAccessUnlock();
    m_teamVaultAccessTeamId.clear();
    m_teamsActionBusy = false;
    m_teamsActionMessage.clear();
    m_teamsActionError = false;
    // Action results in later snapshots go to the general line again until another surface is
    // chosen.
    m_teamsActionSurface = TeamsActionSurface::Teams;

    resetActiveWorkspaceFields();
    m_teamsWorkspaceCount = 0;
    m_teamsTeamCount = 0;
    m_teamVaultAccessVaultCount = 0;
    m_teamVaultAccessMemberCount = 0;
    m_teamVaultAccessEntryCount = 0;

    // The old account's workspace limits go with it; a late answer to a request in flight
    // finds no bookkeeping and changes nothing.
    m_relayEntitlements = {};
    m_relayAccountSettings = {};
    m_relayFilePasses.clear();
    m_relayFilePassesLoaded = false;
    m_relayFilePassesSupported = false;
    m_relayContextLoading = false;
    m_relayLimitsLoaded = false;
    m_relayLimitsForceRefresh = false;
    m_relayBeginSendAfterLimits = false;
    // A retry already scheduled would otherwise fire after the reset and ask again on behalf of
    // the old context.
    m_relayContextRetryTimer.stop();
    m_relayContextRequests.clear();
    m_relayContextRequestId.clear();
    clearRelayFilePassConfirmation();
    clearRelayFilePassPurchaseState();
    m_relayContextError.clear();
    m_relayLimitsKey.clear();
    // A key from appliedWorkspaceKey contains separators and is never empty, so the next workspace
    // applied counts as changed, even if it is the same one as before.
    m_appliedWorkspaceKey.clear();

    emit relayStateChanged();
    emit teamsStateChanged();
}
