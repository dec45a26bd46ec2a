// The workspace selection, saved per account before it is applied, and the refresh of a
// workspace the activation has just opened.
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_worker_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>

namespace vorlen::desktop::agent_detail {

// The chosen workspace is first written to the store on a worker, and selected_workspace_id
// changes only in the completion. Until then, and whenever the save fails or goes stale, the
// former selection stays in force.
void AgentVaultWorkspaceService::Impl::handle_select_workspace(const QJsonObject &request,
                                                               AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    const QString workspace_id =
        ipc::request_params(request).value(QStringLiteral("workspace_id")).toString().trimmed();
    AgentVaultState &s = state();
    const vault::VaultWorkspace *found = nullptr;
    for (const vault::VaultWorkspace &workspace : s.workspaces) {
        // An empty id never matches, not even a listed workspace whose own id is empty.
        if (!workspace_id.isEmpty() && workspace.workspace_id == workspace_id) {
            found = &workspace;
            break;
        }
    }
    if (!found)
        return refuse(std::move(reply), id, &s.error,
                      QStringLiteral("That Vault workspace is no longer available."));
    const vault::VaultWorkspace workspace = *found;
    auto &r = deps.runtime;
    // The latest selection wins. If A takes 4 and B then takes 5, the completion for A sees 5,
    // answers false and leaves the saving flag for B to clear.
    const std::uint64_t selection = ++*r.workspace_selection_generation;
    *r.workspace_selection_saving = true;
    // fetch_add returns the value before the addition, so 1 is added to get the number now stored:
    // a counter at 6 returns 6, becomes 7, and sequence is 7.
    const std::uint64_t sequence = r.selection_persistence_generation->fetch_add(1) + 1;
    const std::uint64_t worker = *r.worker_generation;
    const std::uint64_t workspaces = *r.workspaces_generation;

    // The request carries plain copies plus the shared counter and its mutex, so the worker can
    // compare expected_generation with the current value without reading session state.
    AgentVaultWorkspaceSelectionPersistenceRequest save;
    save.state_store_path = deps.session_state->state_store_path;
    save.enabled = deps.session_state->state_store_open;
    const QString account = deps.active_global_account_guid().trimmed();
    // Without an active account the key stays empty, so no selection is filed under a name that
    // lacks its account part.
    save.key = account.isEmpty() ? QString() : QStringLiteral("vault.active_workspace.%1").arg(account);
    save.value = workspace.workspace_id;
    save.generation = r.selection_persistence_generation;
    save.mutex = r.selection_persistence_mutex;
    save.expected_generation = sequence;

    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    const bool queued = deps.worker_pool->enqueue([self, context, save, workspace, id, reply,
                                                   selection, worker, workspaces]() mutable {
        const AgentVaultWorkspaceSelectionPersistenceResult saved =
            AgentVaultWorkerService::persist_workspace_selection(save);
        agent_test_crash_point("vault.selection.saved");
        post_to_runtime(context, [self, saved, workspace, id, reply = std::move(reply), selection,
                                  worker, workspaces]() mutable {
            Impl &impl = *self;
            auto &r = impl.deps.runtime;
            AgentVaultState &s = impl.state();
            // A newer selection owns the pending flag.
            if (*r.workspace_selection_generation != selection)
                return impl.complete(std::move(reply), id, false);
            // This is still the newest selection, so no other completion will clear the saving
            // flag. It is cleared here even though the choice is not applied.
            if (*r.worker_generation != worker || *r.workspaces_generation != workspaces) {
                *r.workspace_selection_saving = false;
                return impl.complete(std::move(reply), id, false);
            }
            *r.workspace_selection_saving = false;
            // The list is searched again by workspace and vault id, because the entry may have
            // gone or changed its vault during the save.
            bool still_listed = false;
            for (const vault::VaultWorkspace &listed : s.workspaces) {
                if (listed.workspace_id == workspace.workspace_id
                    && listed.vault_id == workspace.vault_id) {
                    still_listed = true;
                    break;
                }
            }
            if (!still_listed)
                return impl.complete(std::move(reply), id, false);
            // A stale save is answered false without an error text, while a failed one also sets
            // s.error. Neither changes the selection.
            if (!saved.ok || saved.stale) {
                if (!saved.ok)
                    s.error = impl.deps.fallback_error(
                        saved.error, QStringLiteral("Could not save the selected Vault workspace."));
                return impl.complete(std::move(reply), id, false);
            }
            s.error.clear();
            // The id is set before selected_workspace() is asked for the entry that
            // apply_active_workspace receives. Opening is scheduled last, once the new workspace
            // has been applied.
            s.selected_workspace_id = workspace.workspace_id;
            impl.deps.apply_active_workspace(impl.selected_workspace());
            if (impl.deps.schedule_active_workspace_open)
                impl.deps.schedule_active_workspace_open();
            // Logs a short fingerprint in place of the workspace id itself.
            VF_LOG_INFO("desktop_agent vault workspace_selected workspace_fp={}",
                        diagnostic_fingerprint(workspace.workspace_id, 12));
            impl.complete(std::move(reply), id, true);
        });
    });
    if (!queued) {
        // The flag is cleared only while this selection is still the newest, the same rule the
        // completion follows.
        if (*r.workspace_selection_generation == selection)
            *r.workspace_selection_saving = false;
        refuse(std::move(reply), id, &s.error, QStringLiteral("IPC worker is unavailable."));
    }
}

void AgentVaultWorkspaceService::refresh_active_workspace_after_activation()
{
    d->refresh_open_workspace();
}

// Reloads the current folder first and the share links after it, by feeding the normal handlers
// requests built here with new ids. Without a selected workspace it does nothing.
void AgentVaultWorkspaceService::Impl::refresh_open_workspace()
{
    if (!selected_workspace())
        return;
    const AgentVaultState &s = state();
    const QJsonObject browse{
        {QStringLiteral("id"), new_diagnostic_correlation_id()},
        {QStringLiteral("method"), QStringLiteral("vault.browse")},
        {QStringLiteral("params"),
         QJsonObject{{QStringLiteral("object_id"), s.current_object_id},
                     {QStringLiteral("scope_object_id"), s.scope_object_id},
                     {QStringLiteral("fallback_to_root"), false}}},
    };
    // The browse callback holds only a weak pointer, so it does not keep the Impl alive; if the
    // Impl is gone by then, the link refresh is skipped.
    std::weak_ptr<Impl> weak = weak_from_this();
    // The browse answer is ignored, so the share links are refreshed whether the browse succeeded
    // or failed.
    handle_browse(browse, [weak](QJsonObject) {
        const auto self = weak.lock();
        if (!self)
            return;
        const QJsonObject links{{QStringLiteral("id"), new_diagnostic_correlation_id()},
                                {QStringLiteral("method"), QStringLiteral("vault.refreshShareLinks")}};
        self->handle_refresh_share_links(links, [](QJsonObject) {});
    });
}

} // namespace vorlen::desktop::agent_detail
