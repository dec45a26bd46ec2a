#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include <vector>

namespace vorlen::desktop::agent_detail {

// The selected workspace's entry, the loaded overview and the loaded settings each carry the
// vault's name, storage labels and lifecycle flags; these keep them in step after one of them
// changed. A blank source text never erases a target. Runtime thread only.
void reconcile_vault_presentation_from_settings(AgentVaultState &state);
void reconcile_vault_presentation_from_overview(AgentVaultState &state);
void reconcile_vault_presentation_from_selected_workspace(AgentVaultState &state);
// Brings the held list's known workspaces up to a freshly fetched list (matched by workspace
// and vault id); adds and removes nothing.
void merge_vault_workspace_presentation_metadata(std::vector<vault::VaultWorkspace> &target,
                                                 const std::vector<vault::VaultWorkspace> &source);

} // namespace vorlen::desktop::agent_detail
