#include "desktop_agent/teams/desktop_agent_teams_service_p.h"
#include "desktop_agent/teams/desktop_agent_teams_worker_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"

#include "core/desktop_diagnostics.h"

namespace vorlen::desktop::agent_detail {

void AgentTeamsRuntimeService::Impl::start_workspace_refresh(const QString &id, Reply reply)
{
    teams::TeamsClientConfig config = deps().teams_config();
    const std::uint64_t generation = state_generation;
    const std::uint64_t counter = ++workspace_refresh_counter;
    state.workspaces_loading = true;
    state.workspaces_error.clear();
    const AgentSessionState *session = deps().session_state;
    const QString account = account_id();
    const QString store_path = session ? session->state_store_path : QString();
    const bool store_open = session && session->state_store_open;
    auto target = command_target();
    auto owner = weak();
    const bool queued = deps().worker_pool->enqueue(
        [config = std::move(config), target, owner, reply, id, generation, counter, account,
         store_path, store_open]() mutable {
            teams::ListTeamWorkspacesResult result;
            {
                teams::TeamsClient client(std::move(config));
                result = client.list_workspaces();
            }
            QString stored;
            if (result.ok) {
                QString error;
                stored = AgentTeamsWorkerService::read_active_workspace(store_path, store_open,
                                                                        account, &error);
                if (!error.isEmpty())
                    VF_LOG_WARNING("desktop_agent teams active_workspace_load_failed error={}", error);
            }
            post_back(target, owner, [result = std::move(result), stored, reply, id, generation,
                                      counter, account](Impl &self) mutable {
                if (generation != self.state_generation || counter != self.workspace_refresh_counter)
                    return self.reply(reply, id, false);
                self.state.workspaces_loading = false;
                if (!result.ok) {
                    if (self.deps().schedule_auth_rejection_confirmation)
                        self.deps().schedule_auth_rejection_confirmation(result.http_status);
                    VF_LOG_WARNING("desktop_agent teams refresh_failed status={} error={}",
                                   result.http_status, result.error);
                    self.state.workspaces_error = self.failure_text(
                        result.http_status, result.error, QStringLiteral("Could not load team workspaces."));
                    return self.reply(reply, id, false);
                }
                self.apply_workspaces(std::move(result.workspaces), account, stored);
                if (members_available(self.deps().selected_team_workspace()))
                    self.follow_up(QStringLiteral("teams.refreshMembers"));
                if (members_available(self.deps().selected_team_workspace()))
                    self.follow_up(QStringLiteral("teams.refreshVaultAccess"));
                self.reply(reply, id, true);
            });
        });
    if (!queued)
        refuse_refresh(QStringLiteral("workspaces"), QStringLiteral("IPC worker is unavailable."), reply, id);
}

void AgentTeamsRuntimeService::Impl::start_members_refresh(const QString &id, Reply reply)
{
    const Workspace workspace = *deps().selected_team_workspace();
    teams::TeamsClientConfig config = deps().teams_config_for_workspace(workspace);
    const std::uint64_t generation = state_generation;
    const std::uint64_t counter = ++members_refresh_counter;
    state.members_loading = true;
    state.members_error.clear();
    const QString team_id = workspace.workspace_id;
    auto target = command_target();
    auto owner = weak();
    const bool queued = deps().worker_pool->enqueue(
        [config = std::move(config), target, owner, reply, id, generation, counter, team_id]() mutable {
            teams::ListTeamMembersResult result;
            {
                teams::TeamsClient client(std::move(config));
                result = client.list_members(team_id);
            }
            post_back(target, owner, [result = std::move(result), reply, id, generation, counter,
                                      team_id](Impl &self) mutable {
                if (generation != self.state_generation || counter != self.members_refresh_counter)
                    return self.reply(reply, id, false);
                self.state.members_loading = false;
                const Workspace *selected = self.deps().selected_team_workspace();
                if (!selected || selected->workspace_id != team_id) {
                    self.state.members_error = QStringLiteral("Workspace changed while loading team members.");
                    return self.reply(reply, id, false);
                }
                if (!result.ok) {
                    if (self.deps().schedule_auth_rejection_confirmation)
                        self.deps().schedule_auth_rejection_confirmation(result.http_status);
                    VF_LOG_WARNING("desktop_agent teams members_refresh_failed team_fp={} status={} error={}",
                                   diagnostic_fingerprint(team_id, 12), result.http_status, result.error);
                    self.state.members_error = self.failure_text(
                        result.http_status, result.error, QStringLiteral("Could not load team members."));
                    return self.reply(reply, id, false);
                }
                self.state.members_team_id = team_id;
                self.state.members = std::move(result.members);
                self.state.members_error.clear();
                self.reply(reply, id, true);
            });
        });
    if (!queued)
        refuse_refresh(QStringLiteral("members"), QStringLiteral("IPC worker is unavailable."), reply, id);
}

void AgentTeamsRuntimeService::Impl::start_vault_access_refresh(const QString &id, Reply reply)
{
    const Workspace workspace = *deps().selected_team_workspace();
    teams::TeamsClientConfig config = deps().teams_config_for_workspace(workspace);
    const std::uint64_t generation = state_generation;
    const std::uint64_t counter = ++vault_access_refresh_counter;
    state.vault_access_loading = true;
    state.vault_access_error.clear();
    const QString team_id = workspace.workspace_id;
    auto target = command_target();
    auto owner = weak();
    const bool queued = deps().worker_pool->enqueue(
        [config = std::move(config), target, owner, reply, id, generation, counter, team_id]() mutable {
            teams::TeamVaultAccessResult result;
            {
                teams::TeamsClient client(std::move(config));
                result = client.team_vault_access(team_id);
            }
            post_back(target, owner, [result = std::move(result), reply, id, generation, counter,
                                      team_id](Impl &self) mutable {
                if (generation != self.state_generation || counter != self.vault_access_refresh_counter)
                    return self.reply(reply, id, false);
                self.state.vault_access_loading = false;
                const Workspace *selected = self.deps().selected_team_workspace();
                if (!selected || selected->workspace_id != team_id) {
                    self.state.vault_access_error =
                        QStringLiteral("Workspace changed while loading team Vault access.");
                    return self.reply(reply, id, false);
                }
                if (!result.ok) {
                    if (self.deps().schedule_auth_rejection_confirmation)
                        self.deps().schedule_auth_rejection_confirmation(result.http_status);
                    VF_LOG_WARNING(
                        "desktop_agent teams vault_access_refresh_failed team_fp={} status={} error={}",
                        diagnostic_fingerprint(team_id, 12), result.http_status, result.error);
                    self.state.vault_access_error = self.failure_text(
                        result.http_status, result.error, QStringLiteral("Could not load team Vault access."));
                    return self.reply(reply, id, false);
                }
                AgentTeamsState &s = self.state;
                s.vault_access_team_id = team_id;
                teams::annotate_team_vault_access_entries(result.access, result.members);
                s.vault_access_vaults = std::move(result.vaults);
                s.vault_access_members = std::move(result.members);
                s.vault_access_entries = std::move(result.access);
                s.vault_access_error.clear();
                if (s.unlocked_tmk) {
                    const bool listed = std::any_of(
                        s.vault_access_vaults.begin(), s.vault_access_vaults.end(),
                        [&](const auto &v) { return v.vault_id == s.unlocked_vault_id; });
                    if (s.unlocked_team_id != team_id || !listed)
                        self.service.clear_vault_access_unlock();
                }
                self.reply(reply, id, true);
            });
        });
    if (!queued)
        refuse_refresh(QStringLiteral("vault_access"), QStringLiteral("IPC worker is unavailable."), reply, id);
}

} // namespace vorlen::desktop::agent_detail
