/*
 * Takes one teams request, checks it and either refuses it or passes it on. Refreshes, team
 * creation and the Vault access requests branch off first with their own starters; the remaining
 * changes share a sign-in and workspace check and then go through run_team_mutation. A refusal
 * leaves its text in the state, in a refresh section or as the action's message, and answers
 * false. After a successful change the appliers set the message and queue refreshes, so the lists
 * are read again from the service.
 */
#include "desktop_agent/teams/desktop_agent_teams_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace vorlen::desktop::agent_detail {

namespace {

// A missing value and one of another type, such as the number 42, both give an empty string, so
// callers need only one check for empty.
QString teams_text_param(const QJsonObject &params, const char *name)
{
    const QJsonValue value = params.value(QLatin1String(name));
    return value.isString() ? value.toString() : QString();
}

// Only a JSON true counts; 1, "true" and a missing value all read as false.
bool bool_param(const QJsonObject &params, const char *name)
{
    const QJsonValue value = params.value(QLatin1String(name));
    return value.isBool() && value.toBool();
}

} // namespace

// Ends a refresh that was not allowed to start: the section stops loading, keeps the text as its
// error, and the other sections stay as they are. A section name other than "workspaces" or
// "members" lands in the Vault access fields.
void AgentTeamsRuntimeService::Impl::refuse_refresh(const QString &section, const QString &text,
                                                    const Reply &reply, const QString &id)
{
    if (section == u"workspaces") {
        state.workspaces_loading = false;
        state.workspaces_error = text;
    } else if (section == u"members") {
        state.members_loading = false;
        state.members_error = text;
    } else {
        state.vault_access_loading = false;
        state.vault_access_error = text;
    }
    this->reply(reply, id, false);
}

// Counterpart of refuse_refresh for changes: the state is updated before the reply goes out, so
// the text is in place when the caller gets its answer.
void AgentTeamsRuntimeService::Impl::refuse_action(const QString &text, const Reply &reply,
                                                   const QString &id)
{
    fail_action(text);
    this->reply(reply, id, false);
}

// The order of the branches matters, because later ones rely on checks made by earlier ones. The
// reply is taken by value: a refusal uses it on the spot, while an accepted request moves it to
// the starter, which then has to answer. Each branch returns, so a moved reply is not used again.
void AgentTeamsRuntimeService::Impl::handle(const QJsonObject &request, Reply reply)
{
    const QString method = ipc::request_method(request);
    const QString id = ipc::request_id(request);
    const QJsonObject params = ipc::request_params(request);
    const QString manage = QStringLiteral("Sign in to manage teams.");

    if (method == u"teams.refreshWorkspaces") {
        if (!signed_in())
            return refuse_refresh(QStringLiteral("workspaces"),
                                  QStringLiteral("Sign in to load team workspaces."), reply, id);
        return start_workspace_refresh(id, std::move(reply));
    }
    if (method == u"teams.refreshMembers" || method == u"teams.refreshVaultAccess") {
        // Both refreshes need the same conditions and differ only in their section and texts.
        const bool members = method == u"teams.refreshMembers";
        const QString section = members ? QStringLiteral("members") : QStringLiteral("vault_access");
        if (!signed_in())
            return refuse_refresh(section,
                                  members ? QStringLiteral("Sign in to load team members.")
                                          : QStringLiteral("Sign in to load team Vault access."),
                                  reply, id);
        const Workspace *workspace = deps().selected_team_workspace();
        // The null test comes first because the checks below read through the pointer. A private
        // workspace has no team to list, so it is refused like a missing selection.
        if (!workspace || workspace->private_workspace)
            return refuse_refresh(section, QStringLiteral("Select a team workspace first."), reply, id);
        if (!workspace->access_ready)
            return refuse_refresh(
                section, QStringLiteral("Open this workspace in its home region before managing it."),
                reply, id);
        if (!workspace->can_manage_team_members)
            return refuse_refresh(
                section,
                members ? QStringLiteral("You do not have permission to view team members.")
                        : QStringLiteral("You do not have permission to manage team Vault access."),
                reply, id);
        return members ? start_members_refresh(id, std::move(reply))
                       : start_vault_access_refresh(id, std::move(reply));
    }
    if (method == u"teams.createTeam") {
        if (!signed_in())
            return refuse_action(manage, reply, id);
        return start_create_team(id, std::move(reply), params);
    }
    // Only a wrong confirmation is dealt with here; a confirmed deletion falls through to the
    // shared checks and its branch further down. Blanks around the word are dropped but case
    // counts, so " DELETE " passes and "delete" does not.
    if (method == u"teams.deleteTeam"
        && teams_text_param(params, "confirmation").trimmed() != QLatin1String("DELETE"))
        return refuse_action(QStringLiteral("Type DELETE to confirm team deletion."), reply, id);
    // This and the next two requests leave before the shared workspace check, so their starters
    // run with nothing but the sign-in verified.
    if (method == u"teams.unlockVaultAccess") {
        if (!signed_in())
            return refuse_action(manage, reply, id);
        return start_unlock(id, std::move(reply), params);
    }
    if (method == u"teams.saveVaultAccess") {
        if (!signed_in())
            return refuse_action(manage, reply, id);
        return start_save_vault_access(id, std::move(reply), params);
    }
    if (method == u"teams.removeVaultAccess") {
        if (!signed_in())
            return refuse_action(manage, reply, id);
        return start_remove_vault_access(id, std::move(reply), params);
    }

    // The six team and member changes act on the selected team workspace.
    if (!signed_in())
        return refuse_action(manage, reply, id);
    const Workspace *selected = require_selected_workspace(true);
    // Without a usable workspace only the negative answer is sent from here; the remaining
    // branches can rely on having one.
    if (!selected)
        return this->reply(reply, id, false);
    // The copy gives the permission checks and the mutation below one consistent view of the
    // workspace.
    const Workspace workspace = *selected;
    const QString team_id = workspace.workspace_id;
    const teams::TeamsClientConfig config = deps().teams_config_for_workspace(workspace);

    if (method == u"teams.saveTeamSettings") {
        if (!workspace.can_manage_team)
            return refuse_action(QStringLiteral("You do not have permission to manage this team."), reply, id);
        const QString name = teams_text_param(params, "team_name").trimmed();
        if (name.isEmpty())
            return refuse_action(QStringLiteral("Enter a team name."), reply, id);
        // Name and region rule are saved together. A request that leaves out
        // require_same_region_members sends false, so a caller that only renames the team must
        // still pass the current rule.
        teams::RenameTeamRequest request{team_id, name, bool_param(params, "require_same_region_members")};
        // The job runs on a worker after this method has returned, so it owns a copy of the
        // request instead of referring to locals.
        return run_team_mutation(
            id, std::move(reply), workspace, config,
            [request](teams::TeamsClient &client) { return client.rename_team(request); },
            QStringLiteral("Workspace changed while saving team settings."),
            QStringLiteral("Failed to save team settings."), [this, team_id](const auto &) {
                finish_action(QStringLiteral("Team settings saved."), false);
                follow_up(QStringLiteral("teams.refreshWorkspaces"));
                VF_LOG_INFO("desktop_agent teams save_settings_ok team_fp={}",
                            diagnostic_fingerprint(team_id, 12));
            });
    }
    if (method == u"teams.deleteTeam" || method == u"teams.leaveTeam") {
        const bool deleting = method == u"teams.deleteTeam";
        // Deleting and leaving have separate permissions; the one checked is that of the requested
        // method.
        if (deleting ? !workspace.can_delete_team : !workspace.can_leave_team)
            return refuse_action(
                deleting ? QStringLiteral("You do not have permission to delete this team.")
                         : QStringLiteral("You cannot leave this team from the current account."),
                reply, id);
        return run_team_mutation(
            id, std::move(reply), workspace, config,
            [team_id, deleting](teams::TeamsClient &client) {
                return deleting ? client.delete_team(team_id) : client.leave_team(team_id);
            },
            deleting ? QStringLiteral("Workspace changed while deleting the team.")
                     : QStringLiteral("Workspace changed while leaving the team."),
            deleting ? QStringLiteral("Failed to delete team.") : QStringLiteral("Failed to leave team."),
            [this, team_id, deleting](const auto &) {
                // These lists belong to the team that is now gone. They are emptied before the
                // refresh is queued, so its old members and access entries do not stay visible
                // while that runs.
                reset_members();
                reset_vault_access();
                finish_action(deleting ? QStringLiteral("Team deleted.") : QStringLiteral("Team left."),
                              false);
                follow_up(QStringLiteral("teams.refreshWorkspaces"));
                if (deleting)
                    VF_LOG_INFO("desktop_agent teams delete_team_ok team_fp={}",
                                diagnostic_fingerprint(team_id, 12));
                else
                    VF_LOG_INFO("desktop_agent teams leave_team_ok team_fp={}",
                                diagnostic_fingerprint(team_id, 12));
            });
    }

    // Queues both lists again after a member change. The appliers capture it by value, since this
    // local is gone by the time they run.
    const auto member_follow_ups = [this] {
        follow_up(QStringLiteral("teams.refreshMembers"));
        follow_up(QStringLiteral("teams.refreshVaultAccess"));
    };
    if (method == u"teams.inviteMember") {
        if (!workspace.can_manage_team_members)
            return refuse_action(QStringLiteral("You do not have permission to invite team members."), reply, id);
        const QString email = teams_text_param(params, "email").trimmed();
        if (email.isEmpty())
            return refuse_action(QStringLiteral("Enter an email address to invite."), reply, id);
        // An unknown role comes back empty and is refused; otherwise the normalized form is sent,
        // not the caller's spelling.
        const QString role = teams::normalize_team_role(teams_text_param(params, "role"));
        if (role.isEmpty())
            return refuse_action(QStringLiteral("Choose a valid team role."), reply, id);
        const teams::InviteTeamMemberRequest request{team_id, email, role};
        return run_team_mutation(
            id, std::move(reply), workspace, config,
            [request](teams::TeamsClient &client) { return client.invite_member(request); },
            QStringLiteral("Workspace changed while inviting the team member."),
            QStringLiteral("Failed to invite team member."),
            [this, team_id, email, member_follow_ups](const auto &) {
                // Our own text: the service's message is never shown.
                finish_action(QStringLiteral("Team invite sent."), false);
                member_follow_ups();
                // The address appears in the log only as a fingerprint, as the ids do.
                VF_LOG_INFO("desktop_agent teams invite_member_ok team_fp={} invitee_fp={}",
                            diagnostic_fingerprint(team_id, 12), diagnostic_fingerprint(email, 12));
            });
    }
    if (method == u"teams.updateMemberRole" || method == u"teams.removeMember") {
        const bool update = method == u"teams.updateMemberRole";
        if (!workspace.can_manage_team_members)
            return refuse_action(update ? QStringLiteral("You do not have permission to update team members.")
                                        : QStringLiteral("You do not have permission to remove team members."),
                                 reply, id);
        const QString member_id = teams_text_param(params, "member_id").trimmed();
        // An id that has_member does not accept ends here, before a worker or the service is
        // involved.
        if (member_id.isEmpty() || !has_member(member_id))
            return refuse_action(QStringLiteral("Select a valid team member."), reply, id);
        // Only the update needs a role; a removal goes on below with just the team and member ids.
        if (update) {
            const QString role = teams::normalize_team_role(teams_text_param(params, "role"));
            if (role.isEmpty())
                return refuse_action(QStringLiteral("Choose a valid team role."), reply, id);
            const teams::UpdateTeamMemberRoleRequest request{team_id, member_id, role};
            return run_team_mutation(
                id, std::move(reply), workspace, config,
                [request](teams::TeamsClient &client) { return client.update_member_role(request); },
                QStringLiteral("Workspace changed while updating the team member."),
                QStringLiteral("Failed to update team member."),
                [this, team_id, member_id, member_follow_ups](const auto &) {
                    finish_action(QStringLiteral("Team member updated."), false);
                    member_follow_ups();
                    VF_LOG_INFO("desktop_agent teams update_member_role_ok team_fp={} member_fp={}",
                                diagnostic_fingerprint(team_id, 12),
                                diagnostic_fingerprint(member_id, 12));
                });
        }
        const teams::RemoveTeamMemberRequest request{team_id, member_id};
        return run_team_mutation(
            id, std::move(reply), workspace, config,
            [request](teams::TeamsClient &client) { return client.remove_member(request); },
            QStringLiteral("Workspace changed while removing the team member."),
            QStringLiteral("Failed to remove team member."),
            [this, team_id, member_id, member_follow_ups](const auto &) {
                // Takes the member out at once instead of leaving the row until the refresh
                // answers. An id that is no longer in the list removes nothing.
                std::erase_if(state.members,
                              [&](const teams::TeamMember &m) { return m.member_id == member_id; });
                finish_action(QStringLiteral("Team member removed."), false);
                member_follow_ups();
                VF_LOG_INFO("desktop_agent teams remove_member_ok team_fp={} member_fp={}",
                            diagnostic_fingerprint(team_id, 12), diagnostic_fingerprint(member_id, 12));
            });
    }
    // Reached by a method that no branch knows. It has passed the sign-in and workspace checks by
    // then, so a signed-out caller gets the sign-in refusal instead.
    this->reply(reply, id, false);
}

} // namespace vorlen::desktop::agent_detail
