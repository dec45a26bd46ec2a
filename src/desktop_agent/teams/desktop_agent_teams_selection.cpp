#include "desktop_agent/teams/desktop_agent_teams_service_p.h"
#include "desktop_agent/teams/desktop_agent_teams_worker_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/teams/teams_workspace_context.h"

#include <QTimer>

namespace vorlen::desktop::agent_detail {

namespace {

// What the relay's limits depend on of the selection: its scope and where it is routed.
QString relay_view(const teams::TeamWorkspace *workspace)
{
    if (!workspace || workspace->private_workspace)
        return QStringLiteral("private");
    return QStringList{workspace->workspace_id, workspace->home_vertical, workspace->home_app_host,
                       workspace->access_ready ? QStringLiteral("1") : QStringLiteral("0")}
        .join(QLatin1Char('\n'));
}

} // namespace

void AgentTeamsRuntimeService::Impl::apply_workspaces(std::vector<Workspace> workspaces,
                                                      const QString &account,
                                                      const QString &stored_active)
{
    QString fallback;
    for (const Workspace &w : workspaces) {
        if (w.private_workspace && fallback.isEmpty())
            fallback = w.workspace_id;
    }
    if (fallback.isEmpty() && !workspaces.empty())
        fallback = workspaces.front().workspace_id;
    const auto listed = [&workspaces](const QString &id) {
        return std::any_of(workspaces.begin(), workspaces.end(),
                           [&](const Workspace &w) { return w.workspace_id == id; });
    };
    const QString relay_before = relay_view(deps().selected_team_workspace());
    QString choice = state.selected_workspace_id.trimmed();
    if (!listed(choice)) {
        choice = stored_active.trimmed();
        if (!listed(choice))
            choice = fallback;
    }
    state.workspaces = std::move(workspaces);
    state.selected_workspace_id = choice;
    // Dropping the relay's limits for a selection it reads the same would cancel a send that
    // waits for them.
    if (deps().invalidate_relay_product_context && relay_view(deps().selected_team_workspace()) != relay_before)
        deps().invalidate_relay_product_context();
    state.workspaces_error.clear();
    drop_foreign_members();
    drop_foreign_vault_access();
    (void)persist_workspaces(account, state.workspaces, state.selected_workspace_id);
}

bool AgentTeamsRuntimeService::Impl::apply_selection(const QString &workspace_id)
{
    const QString id = workspace_id.trimmed();
    const bool listed = !id.isEmpty()
                        && std::any_of(state.workspaces.begin(), state.workspaces.end(),
                                       [&](const Workspace &w) { return w.workspace_id == id; });
    if (!listed) {
        state.workspaces_error = QStringLiteral("That workspace is no longer available.");
        return false;
    }
    const QString account = account_id();
    const AgentSessionState *session = deps().session_state;
    if (!session || !session->state_store_open || account.isEmpty()
        || !persist_workspaces(account, state.workspaces, id)) {
        state.workspaces_error = QStringLiteral("Could not save the selected workspace.");
        return false;
    }
    const QString relay_before = relay_view(deps().selected_team_workspace());
    state.selected_workspace_id = id;
    if (deps().invalidate_relay_product_context && relay_view(deps().selected_team_workspace()) != relay_before)
        deps().invalidate_relay_product_context();
    state.workspaces_error.clear();
    drop_foreign_members();
    drop_foreign_vault_access();
    if (deps().command_service) {
        auto owner = weak();
        QTimer::singleShot(0, deps().command_service, [owner] {
            const std::shared_ptr<Impl *> self = owner.lock();
            if (!self)
                return;
            Impl &impl = **self;
            if (members_available(impl.deps().selected_team_workspace()))
                impl.follow_up(QStringLiteral("teams.refreshMembers"));
            if (members_available(impl.deps().selected_team_workspace()))
                impl.follow_up(QStringLiteral("teams.refreshVaultAccess"));
        });
    }
    VF_LOG_INFO("desktop_agent teams workspace_selected workspace_fp={}", diagnostic_fingerprint(id, 12));
    return true;
}

bool AgentTeamsRuntimeService::Impl::persist_workspaces(const QString &account,
                                                        const std::vector<Workspace> &workspaces,
                                                        const QString &active_workspace_id)
{
    const AgentSessionState *session = deps().session_state;
    if (!session || !session->state_store_open || account.trimmed().isEmpty())
        return true;
    AgentTeamWorkspacePersistenceRequest request;
    request.state_store_path = session->state_store_path;
    request.state_store_open = session->state_store_open;
    request.global_account_guid = account;
    for (const Workspace &w : workspaces)
        request.workspace_contexts.push_back(teams::workspace_context_from_team_workspace(account, w));
    request.active_workspace_id = active_workspace_id.trimmed();
    const std::uint64_t sequence = persistence_generation->fetch_add(1) + 1;
    const bool queued = deps().worker_pool->enqueue(
        [request = std::move(request), sequence, generation = persistence_generation,
         mutex = persistence_mutex] {
            const std::lock_guard<std::mutex> lock(*mutex);
            if (generation->load() != sequence)
                return;
            const AgentTeamWorkspacePersistenceResult result =
                AgentTeamsWorkerService::persist_workspaces(request);
            if (!result.ok && generation->load() == sequence)
                VF_LOG_WARNING("desktop_agent teams workspace_persist_failed workspace_fp={} error={}",
                               diagnostic_fingerprint(request.active_workspace_id, 12), result.error);
        });
    if (!queued) {
        VF_LOG_WARNING("desktop_agent teams workspace_persist_enqueue_failed workspace_fp={}",
                       diagnostic_fingerprint(active_workspace_id.trimmed(), 12));
        return false;
    }
    return true;
}

} // namespace vorlen::desktop::agent_detail
