/*
 * Starts the creation of a team and, once it has succeeded, selects the new team. The request is
 * checked here, then run_team_mutation makes the service call on a worker and brings the result
 * back. The new id can be selected only after a workspace refresh has listed it, so selection
 * waits in the callback of that follow-up.
 */
#include "desktop_agent/teams/desktop_agent_teams_service_p.h"

#include "core/desktop_diagnostics.h"

#include <algorithm>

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
    // A missing or non-string name becomes empty and gets the same refusal as one made of blanks.
    const QString name = name_value.isString() ? name_value.toString().trimmed() : QString();
    if (name.isEmpty())
        return refuse_action(QStringLiteral("Enter a team name."), reply, id);
    // Copied, so the steps below do not depend on what the pointer refers to later.
    const Workspace workspace = *selected;
    teams::TeamsClientConfig config = deps().teams_config_for_workspace(workspace);
    const QJsonValue rule = params.value(QStringLiteral("require_same_region_members"));
    // From the private workspace the id goes out empty. The region rule is on only for a JSON
    // true; a missing value or the text "true" counts as false.
    const teams::CreateTeamRequest request{
        name, workspace.private_workspace ? QString() : workspace.workspace_id,
        rule.isBool() && rule.toBool()};
    run_team_mutation(
        id, std::move(reply), workspace, std::move(config),
        [request](teams::TeamsClient &client) { return client.create_team(request); },
        QStringLiteral("Workspace changed while creating the team."),
        QStringLiteral("Failed to create team."), [this](const teams::TeamMutationResult &result) {
            // The result applies only while the state and the action are those it started
            // with, so these are still the started ones.
            const std::uint64_t generation = state_generation;
            const std::uint64_t action = action_counter;
            finish_action(QStringLiteral("Team created."), false);
            const QString created = result.id.trimmed();
            auto owner = weak();
            // Once the refresh that lists the new team has answered, the team is selected,
            // unless the state or the action moved on meanwhile.
            follow_up(QStringLiteral("teams.refreshWorkspaces"),
                      [owner, generation, action, created](QJsonObject) {
                          // The callback may outlive the service, so it holds a weak owner and
                          // does nothing once that is gone.
                          const std::shared_ptr<Impl *> alive = owner.lock();
                          if (!alive)
                              return;
                          Impl &impl = **alive;
                          // Each mutation raises action_counter. If this one ran as 4 and another
                          // has started since, the counter is 5 and the user's selection is left
                          // alone.
                          if (generation != impl.state_generation || action != impl.action_counter
                              || created.isEmpty())
                              return;
                          // The refresh may have come back without the new team; only an id that
                          // is in the list is selected.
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
        });
}

} // namespace vorlen::desktop::agent_detail
