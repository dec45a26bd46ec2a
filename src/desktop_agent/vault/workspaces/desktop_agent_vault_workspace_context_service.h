#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include <QString>

#include <functional>

#include <memory>

namespace vorlen::desktop::agent_detail {

class AgentSessionWorkspaceContext;
class AgentVaultWorkspaceActivationService;

// The narrow read view of the vault state that the other vault services share. Runtime thread
// only; pointers into the state are valid until it changes.
class AgentVaultWorkspaceContextService
{
public:
    struct Dependencies
    {
        AgentVaultState *state = nullptr;
        const AgentSessionWorkspaceContext *workspace_context = nullptr;
        const AgentVaultWorkspaceActivationService *activation_service = nullptr;
        // Whether a session cookie is held; when empty, the workspace context restores one.
        std::function<bool()> has_session_cookie;
    };

    explicit AgentVaultWorkspaceContextService(Dependencies dependencies);

    [[nodiscard]] const vault::VaultWorkspace *selected_workspace() const;
    [[nodiscard]] const vault::VaultWorkspace *workspace_by_id(const QString &id) const;
    [[nodiscard]] QString active_root_object_id(const vault::VaultWorkspace &workspace) const;
    // The object id that confines a workspace's browsing and search.
    [[nodiscard]] QString search_scope_object_id(const vault::VaultWorkspace &workspace) const;
    [[nodiscard]] const vault::VaultEntry *entry_by_id(const QString &object_id) const;
    // The selected workspace when it may be written to now; else null with `error` set.
    const vault::VaultWorkspace *ensure_writable_unlocked_workspace(const QString &locked_message);

private:
    Dependencies d;
};

} // namespace vorlen::desktop::agent_detail
