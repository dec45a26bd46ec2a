#include "desktop_agent/teams/desktop_agent_teams_service_p.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime/desktop_agent_runtime_dispatcher.h"

#include "core/desktop_diagnostics.h"

namespace vorlen::desktop::agent_detail {

void AgentTeamsRuntimeService::Impl::start_create_team(const QString &id, Reply reply,
                                                       const QJsonObject &params)
{
    const Workspace *selected = require_selected_workspace(false);
    if (!selected)
        return this->reply(reply, id, false);
    if (!selected->private_workspace && !selected->can_create_team)
        return refuse_action(QStringLiteral("This workspace cannot create teams."), reply, id);
    const QJsonValue name_value = params.value(QStringLiteral("team_name"));
    const QString name = name_value.isString() ? name_value.toString().trimmed() : QString();
    if (name.isEmpty())
        return refuse_action(QStringLiteral("Enter a team name."), reply, id);
    const Workspace workspace = *selected;
    teams::TeamsClientConfig config = deps().teams_config_for_workspace(workspace);
    const QJsonValue rule = params.value(QStringLiteral("require_same_region_members"));
    const teams::CreateTeamRequest request{
        name, workspace.private_workspace ? QString() : workspace.workspace_id,
        rule.isBool() && rule.toBool()};
    const std::uint64_t generation = state_generation;
    const std::uint64_t action = ++action_counter;
    state.action_busy = true;
    state.action_message.clear();
    state.action_error = false;
    auto target = command_target();
    auto owner = weak();
    const QString started_id = workspace.workspace_id;
    const bool queued = deps().worker_pool->enqueue([config = std::move(config), request, target,
                                                     owner, reply, id, generation, action,
                                                     started_id]() mutable {
        teams::TeamMutationResult result;
        {
            teams::TeamsClient client(std::move(config));
            result = client.create_team(request);
        }
        post_back(target, owner, [result, reply, id, generation, action, started_id](Impl &self) {
            if (generation != self.state_generation)
                return self.reply(reply, id, false);
            if (action != self.action_counter) {
                if (result.ok)
                    self.follow_up(QStringLiteral("teams.refreshWorkspaces"));
                return self.reply(reply, id, false);
            }
            self.state.action_busy = false;
            const Workspace *selected = self.deps().selected_team_workspace();
            if (!selected || selected->workspace_id != started_id) {
                if (result.ok)
                    self.follow_up(QStringLiteral("teams.refreshWorkspaces"));
                self.finish_action(QStringLiteral("Workspace changed while creating the team."), true);
                return self.reply(reply, id, false);
            }
            if (!result.ok) {
                if (self.deps().schedule_auth_rejection_confirmation)
                    self.deps().schedule_auth_rejection_confirmation(result.http_status);
                self.finish_action(self.failure_text(result.http_status, result.error,
                                                     QStringLiteral("Failed to create team.")),
                                   true);
                return self.reply(reply, id, false);
            }
            self.finish_action(QStringLiteral("Team created."), false);
            const QString created = result.id.trimmed();
            auto owner = self.weak();
            // Once the refresh that lists the new team has answered, the team is selected,
            // unless the state or the action moved on meanwhile.
            self.follow_up(QStringLiteral("teams.refreshWorkspaces"),
                           [owner, generation, action, created](QJsonObject) {
                               const std::shared_ptr<Impl *> alive = owner.lock();
                               if (!alive)
                                   return;
                               Impl &impl = **alive;
                               if (generation != impl.state_generation || action != impl.action_counter
                                   || created.isEmpty())
                                   return;
                               const bool listed = std::any_of(
                                   impl.state.workspaces.begin(), impl.state.workspaces.end(),
                                   [&](const Workspace &w) { return w.workspace_id == created; });
                               if (!listed)
                                   return;
                               (void)impl.apply_selection(created);
                               if (impl.deps().schedule_snapshot_broadcast)
                                   impl.deps().schedule_snapshot_broadcast();
                           });
            VF_LOG_INFO("desktop_agent teams create_team_ok created_team_fp={}",
                        diagnostic_fingerprint(created, 12));
            self.reply(reply, id, true);
        });
    });
    if (!queued) {
        state.action_busy = false;
        finish_action(QStringLiteral("IPC worker is unavailable."), true);
        this->reply(reply, id, false);
    }
}

} // namespace vorlen::desktop::agent_detail
