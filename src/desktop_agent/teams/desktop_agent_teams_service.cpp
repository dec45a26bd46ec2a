#include "desktop_agent/teams/desktop_agent_teams_service_p.h"

#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace vorlen::desktop::agent_detail {

void teams_secure_zero(void *data, std::size_t size)
{
    volatile auto *bytes = static_cast<volatile unsigned char *>(data);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}

AgentTeamsRuntimeService::AgentTeamsRuntimeService() : d(std::make_unique<Impl>(*this)) {}

AgentTeamsRuntimeService::~AgentTeamsRuntimeService()
{
    if (d->state.unlocked_tmk)
        teams_secure_zero(d->state.unlocked_tmk->data(), d->state.unlocked_tmk->size());
}

const QStringList &AgentTeamsRuntimeService::ipc_methods()
{
    return agent_teams_ipc_methods();
}

AgentTeamsState &AgentTeamsRuntimeService::state()
{
    return d->state;
}

void AgentTeamsRuntimeService::clear_state()
{
    ++d->state_generation;
    ++d->workspace_refresh_counter;
    ++d->members_refresh_counter;
    ++d->vault_access_refresh_counter;
    ++d->unlock_counter;
    ++d->action_counter;
    d->persistence_generation->fetch_add(1);
    AgentTeamsState &s = d->state;
    s.workspaces_loading = false;
    s.workspaces_error.clear();
    s.selected_workspace_id.clear();
    s.workspaces.clear();
    d->reset_members();
    s.vault_access_loading = false;
    s.vault_access_error.clear();
    s.vault_access_team_id.clear();
    s.vault_access_vaults.clear();
    s.vault_access_members.clear();
    s.vault_access_entries.clear();
    if (s.unlocked_tmk)
        teams_secure_zero(s.unlocked_tmk->data(), s.unlocked_tmk->size());
    s.unlocked_tmk.reset();
    s.unlocked_tmk_version = 0;
    s.unlocked_team_id.clear();
    s.unlocked_vault_id.clear();
    s.unlocked_vault_name.clear();
    s.action_busy = false;
    s.action_message.clear();
    s.action_error = false;
}

void AgentTeamsRuntimeService::clear_vault_access_unlock()
{
    AgentTeamsState &s = d->state;
    // A running unlock is that action itself: dropping its result must not leave every
    // later team action refused.
    if (s.action_busy && d->pending_unlock_action == d->action_counter)
        s.action_busy = false;
    ++d->unlock_counter;
    if (s.unlocked_tmk)
        teams_secure_zero(s.unlocked_tmk->data(), s.unlocked_tmk->size());
    s.unlocked_tmk.reset();
    s.unlocked_tmk_version = 0;
    s.unlocked_team_id.clear();
    s.unlocked_vault_id.clear();
    s.unlocked_vault_name.clear();
}

void AgentTeamsRuntimeService::clear_vault_access_state()
{
    d->reset_vault_access();
}

void AgentTeamsRuntimeService::configure(Dependencies dependencies)
{
    d->dependencies.reset();
    d->dependencies = std::move(dependencies);
}

bool AgentTeamsRuntimeService::select_workspace(const QString &workspace_id)
{
    if (!d->dependencies)
        return false;
    return d->apply_selection(workspace_id);
}

void AgentTeamsRuntimeService::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    if (!d->dependencies) {
        reply(ipc::make_error_response(ipc::request_id(request), QStringLiteral("ipc_unavailable"),
                                       QStringLiteral("Teams runtime is unavailable"), true));
        return;
    }
    d->handle(request, std::move(reply));
}

// --- shared guards, lookups and resets ---

QPointer<AgentIpcRuntimeCommandService> AgentTeamsRuntimeService::Impl::command_target() const
{
    return QPointer<AgentIpcRuntimeCommandService>(dependencies->command_service);
}

bool AgentTeamsRuntimeService::Impl::signed_in() const
{
    return dependencies->session_client
           && !dependencies->session_client->session_cookie().trimmed().isEmpty();
}

void AgentTeamsRuntimeService::Impl::reply(const Reply &reply, const QString &id, bool ok)
{
    const QJsonObject snapshot = deps().publish_snapshot ? deps().publish_snapshot() : QJsonObject();
    if (reply)
        reply(make_agent_teams_snapshot_response(id, ok, snapshot));
}

void AgentTeamsRuntimeService::Impl::follow_up(const QString &method, Reply reply)
{
    if (!deps().command_service)
        return;
    deps().command_service->execute(
        QJsonObject{{QStringLiteral("id"), new_diagnostic_correlation_id()},
                    {QStringLiteral("method"), method}},
        reply ? std::move(reply) : Reply([](QJsonObject) {}));
}

void AgentTeamsRuntimeService::Impl::reset_members()
{
    state.members_loading = false;
    state.members_error.clear();
    state.members_team_id.clear();
    state.members.clear();
}

void AgentTeamsRuntimeService::Impl::reset_vault_access()
{
    state.vault_access_loading = false;
    state.vault_access_error.clear();
    state.vault_access_team_id.clear();
    state.vault_access_vaults.clear();
    state.vault_access_members.clear();
    state.vault_access_entries.clear();
    service.clear_vault_access_unlock();
}

bool AgentTeamsRuntimeService::Impl::members_available(const Workspace *workspace)
{
    return workspace && !workspace->private_workspace && workspace->access_ready
           && workspace->can_manage_team_members;
}

void AgentTeamsRuntimeService::Impl::drop_foreign_members()
{
    const Workspace *selected = deps().selected_team_workspace();
    if (!members_available(selected) || state.members_team_id != selected->workspace_id)
        reset_members();
}

void AgentTeamsRuntimeService::Impl::drop_foreign_vault_access()
{
    const Workspace *selected = deps().selected_team_workspace();
    if (!members_available(selected) || state.vault_access_team_id != selected->workspace_id)
        reset_vault_access();
}

void AgentTeamsRuntimeService::Impl::finish_action(const QString &message, bool error)
{
    state.action_busy = false;
    state.action_message = message;
    state.action_error = error;
}

bool AgentTeamsRuntimeService::Impl::fail_action(const QString &message)
{
    finish_action(message, true);
    return false;
}

const teams::TeamWorkspace *AgentTeamsRuntimeService::Impl::require_selected_workspace(bool team_required)
{
    const Workspace *workspace = deps().selected_team_workspace();
    if (!workspace) {
        fail_action(QStringLiteral("Select a workspace before managing teams."));
        return nullptr;
    }
    if (team_required && workspace->private_workspace) {
        fail_action(QStringLiteral("Select a team workspace first."));
        return nullptr;
    }
    if (!workspace->access_ready) {
        fail_action(QStringLiteral("Open this workspace in its home region before managing it."));
        return nullptr;
    }
    return workspace;
}

const teams::TeamWorkspace *AgentTeamsRuntimeService::Impl::require_vault_access_workspace()
{
    const Workspace *workspace = require_selected_workspace(true);
    if (!workspace)
        return nullptr;
    if (!workspace->can_manage_team_members) {
        fail_action(QStringLiteral("You do not have permission to manage team Vault access."));
        return nullptr;
    }
    return workspace;
}

bool AgentTeamsRuntimeService::Impl::has_member(const QString &member_id) const
{
    return std::any_of(state.members.begin(), state.members.end(),
                       [&](const teams::TeamMember &m) { return m.member_id == member_id; });
}

const teams::TeamVaultAccessVault *AgentTeamsRuntimeService::Impl::find_vault(const QString &vault_id) const
{
    const QString wanted = vault_id.trimmed();
    for (const auto &vault : state.vault_access_vaults) {
        if (vault.vault_id == wanted)
            return &vault;
    }
    return nullptr;
}

const teams::TeamVaultAccessMember *
AgentTeamsRuntimeService::Impl::find_vault_member(const QString &member_id) const
{
    const QString wanted = member_id.trimmed();
    for (const auto &member : state.vault_access_members) {
        if (member.member_id == wanted)
            return &member;
    }
    return nullptr;
}

const teams::TeamVaultAccessEntry *
AgentTeamsRuntimeService::Impl::find_access_entry(const QString &vault_id, const QString &member_id) const
{
    const QString vault = vault_id.trimmed();
    const QString member = member_id.trimmed();
    for (const auto &entry : state.vault_access_entries) {
        if (entry.vault_id == vault && entry.member_id == member)
            return &entry;
    }
    return nullptr;
}

QString AgentTeamsRuntimeService::Impl::account_id() const
{
    const AgentSessionState *session = dependencies->session_state;
    if (!session || !session->active_session)
        return {};
    return session->active_session->global_account_guid.trimmed();
}

QString AgentTeamsRuntimeService::Impl::failure_text(int status, const QString &error,
                                                     const QString &fallback) const
{
    if (status == 401)
        return QStringLiteral("Sign in required");
    return dependencies->fallback_error ? dependencies->fallback_error(error, fallback)
                                        : (error.trimmed().isEmpty() ? fallback : error.trimmed());
}

} // namespace vorlen::desktop::agent_detail
