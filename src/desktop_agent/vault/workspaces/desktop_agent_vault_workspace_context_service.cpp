/*
 * Answers questions about the selected Vault workspace from shared state that its dependencies
 * point to, and keeps no copy. Workspace lookups go through the activation service, while scope
 * and entry lookups read the state directly. The one check that can change that state gates
 * writes: it tests session, selection, rights, keys and open folder in that order, and the first
 * failure becomes the error text.
 */
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"

#include "desktop_agent/auth/desktop_agent_session_workspace_context.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"

namespace vorlen::desktop::agent_detail {

AgentVaultWorkspaceContextService::AgentVaultWorkspaceContextService(Dependencies dependencies)
    : d(dependencies)
{
}

const vault::VaultWorkspace *AgentVaultWorkspaceContextService::selected_workspace() const
{
    return d.activation_service->selected_workspace();
}

const vault::VaultWorkspace *AgentVaultWorkspaceContextService::workspace_by_id(const QString &id) const
{
    return d.activation_service->workspace_by_id(id);
}

QString AgentVaultWorkspaceContextService::active_root_object_id(
    const vault::VaultWorkspace &workspace) const
{
    return vault::vault_workspace_active_root_object_id(workspace);
}

QString AgentVaultWorkspaceContextService::search_scope_object_id(
    const vault::VaultWorkspace &workspace) const
{
    const bool selected = workspace.workspace_id == d.state->selected_workspace_id;
    // First non-blank id wins. The state's scope belongs to the open workspace, so another
    // workspace never borrows it: with blank ids apart from root "r1", an unselected workspace
    // yields "r1".
    const QString candidates[] = {
        selected ? d.state->scope_object_id.trimmed() : QString(),
        workspace.scope_object_id.trimmed(),
        workspace.search_scope_object_id.trimmed(),
        workspace.root_object_id.trimmed(),
    };
    for (const QString &candidate : candidates) {
        if (!candidate.isEmpty())
            return candidate;
    }
    return selected ? d.state->current_object_id.trimmed() : QString();
}

const vault::VaultEntry *AgentVaultWorkspaceContextService::entry_by_id(const QString &object_id) const
{
    const QString wanted = object_id.trimmed();
    // Only the wanted id is trimmed, and only the entries now held in the browser are searched, so
    // null does not mean the object is missing from the vault.
    for (const vault::VaultEntry &entry : d.state->browser.entries) {
        if (entry.object_id == wanted)
            return &entry;
    }
    return nullptr;
}

const vault::VaultWorkspace *
AgentVaultWorkspaceContextService::ensure_writable_unlocked_workspace(const QString &locked_message)
{
    AgentVaultState &s = *d.state;
    const auto refuse = [&s](const QString &text) -> const vault::VaultWorkspace * {
        s.error = text;
        return nullptr;
    };
    const bool cookie = d.has_session_cookie ? d.has_session_cookie()
                                             : d.workspace_context && d.workspace_context->ensure_session_cookie();
    if (!cookie)
        return refuse(QStringLiteral("Sign in to use Vault."));
    const vault::VaultWorkspace *workspace = selected_workspace();
    if (!workspace)
        return refuse(QStringLiteral("Select a Vault workspace first."));
    if (!workspace->can_write)
        return refuse(QStringLiteral("This Vault workspace is read-only."));
    // The flag and the key must both be there, since a caller goes on to use the key. The caller's
    // text is used unless it is blank.
    if (!s.unlocked || !s.vault_key)
        return refuse(locked_message.trimmed().isEmpty() ? QStringLiteral("Unlock key material first.")
                                                         : locked_message);
    if (workspace->vault_id.trimmed().isEmpty() || s.current_object_id.trimmed().isEmpty())
        return refuse(QStringLiteral("Open a Vault workspace first."));
    return workspace;
}

} // namespace vorlen::desktop::agent_detail
