/*
 * Runs a service call on a worker and applies its outcome back in the service. The calling side
 * records the state generation, the action number and the workspace id; the posted part compares
 * them with the current ones before it touches the state. Each outcome it handles ends in one
 * reply, and only an applied success answers true.
 */
#include "desktop_agent/teams/desktop_agent_teams_service_p.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"

#include <exception>

namespace vorlen::desktop::agent_detail {

// The one runner of the changes that act on the selected team or workspace: its result applies
// only while the state, the action and the selection are those it started with.
void AgentTeamsRuntimeService::Impl::run_team_mutation(const QString &id, Reply reply,
                                                       const Workspace &workspace,
                                                       teams::TeamsClientConfig config,
                                                       MutationJob job, const QString &stale_message,
                                                       const QString &failure_message,
                                                       MutationApplier applier)
{
    const std::uint64_t generation = state_generation;
    // Raising the counter makes earlier actions stale: if one started as 4 and this is 5, the
    // result of 4 no longer matches.
    const std::uint64_t action = ++action_counter;
    state.action_busy = true;
    state.action_message.clear();
    state.action_error = false;
    auto target = command_target();
    auto owner = weak();
    const QString started_id = workspace.workspace_id;
    // The reply is copied, not moved, because the enqueue failure at the end still needs it.
    auto task = [config = std::move(config), job = std::move(job), target, owner, reply, id,
                 generation, action, started_id, stale_message, failure_message,
                 applier = std::move(applier)]() mutable {
        // Exceptions become a failed result, so a job that throws still reaches the posted part
        // and gets its answer.
        teams::TeamMutationResult result;
        try {
            teams::TeamsClient client(std::move(config));
            result = job(client);
        } catch (const std::exception &error) {
            result = {};
            result.error = QString::fromUtf8(error.what());
        } catch (...) {
            result = {};
            result.error = QStringLiteral("Unexpected team operation failure.");
        }
        // The job holds key copies; they go with it here, on the worker.
        job = {};
        post_back(target, owner, [result = std::move(result), reply, id, generation, action,
                                  started_id, stale_message, failure_message,
                                  applier = std::move(applier)](Impl &self) {
            // The state was replaced since the start, so the busy flag and message are no longer
            // this action's to change.
            if (generation != self.state_generation)
                return self.reply(reply, id, false);
            // The busy flag now belongs to the newer action and stays set. A success did change
            // the service, though, so the workspaces are still refreshed.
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
                self.finish_action(stale_message, true);
                return self.reply(reply, id, false);
            }
            if (result.ok) {
                // The applier runs before the reply, so the state already shows the change when
                // the caller hears of it.
                applier(result);
                return self.reply(reply, id, true);
            }
            if (self.deps().schedule_auth_rejection_confirmation)
                self.deps().schedule_auth_rejection_confirmation(result.http_status);
            self.finish_action(self.failure_text(result.http_status, result.error, failure_message), true);
            self.reply(reply, id, false);
        });
    };
    // A refused task never runs, so the busy flag set above has to be taken back and the reply
    // sent here.
    if (!deps().worker_pool->enqueue(std::move(task))) {
        state.action_busy = false;
        finish_action(QStringLiteral("IPC worker is unavailable."), true);
        this->reply(reply, id, false);
    }
}

} // namespace vorlen::desktop::agent_detail
