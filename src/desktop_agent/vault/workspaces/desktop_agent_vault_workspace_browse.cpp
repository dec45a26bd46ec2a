// Folder browsing: the listing comes from the service and its names are opened here.
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_mutation_support.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service_p.h"

#include "core/relay_allocator_tuning.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>

namespace vorlen::desktop::agent_detail {

// Lists one folder of the selected workspace in three steps. The request is checked and everything
// the job needs is copied out of the shared state, then a pool worker fetches the listing and
// decrypts its names, and a callback posted to the runtime context publishes the result. The
// worker never touches the state itself. Two counters taken at the start let the callback
// recognise a result that has been overtaken, and the reply travels with the job so that each
// outcome answers the request.
void AgentVaultWorkspaceService::Impl::handle_browse(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    const QJsonObject params = ipc::request_params(request);
    AgentVaultState &s = state();
    const vault::VaultWorkspace *selected = selected_workspace();
    if (!selected)
        return refuse(std::move(reply), id, &s.error, QStringLiteral("Select a Vault workspace first."));
    if (!s.vault_key)
        return refuse(std::move(reply), id, &s.error,
                      QStringLiteral("Unlock key material before browsing."));
    // A copy, because the pointer leads to the live selection, which can change while the worker
    // runs.
    const vault::VaultWorkspace workspace = *selected;
    const QString root = vault::vault_workspace_active_root_object_id(workspace);
    QString object_id = params.value(QStringLiteral("object_id")).toString().trimmed();
    if (object_id.isEmpty())
        object_id = root;
    // An empty scope is filled in for a shared scope only; for other workspaces it stays empty and
    // is sent that way.
    QString scope_id = params.value(QStringLiteral("scope_object_id")).toString().trimmed();
    if (scope_id.isEmpty() && workspace.is_shared_scope)
        scope_id = root;
    const bool fallback_to_root = params.value(QStringLiteral("fallback_to_root")).toBool(false);
    const vault::VaultClientConfig config = deps.vault_config_for_vault_workspace(workspace);
    const vault::Key32 key = *s.vault_key;
    const vault::VaultIntakeKeyContext intake = s.vault_intake_key_context;
    const std::uint64_t worker = *deps.runtime.worker_generation;
    // Raised only after the checks above, so a refused request does not invalidate a browse
    // already in flight. If one browse takes 8 and a second takes 9, the first finds 9 on its
    // return and leaves the state alone.
    const std::uint64_t generation = ++*deps.runtime.browser_revision;
    const std::size_t shown = s.browser.entries.size();
    s.loading = true;
    // Search mode ends as soon as the browse starts, not when the listing arrives, so it stays
    // ended if the browse fails.
    s.search_active = false;
    s.search_query.clear();
    s.search_previous_object_id.clear();

    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    // The reply is copied into the job, not moved, because the path for a full or stopped pool
    // below still has to answer with it.
    const bool queued = deps.worker_pool->enqueue([self, context, workspace, root, object_id, scope_id,
                                                   fallback_to_root, config, key, intake, worker,
                                                   generation, shown, id, reply]() mutable {
        vorlen::desktop::return_freed_heap_after(shown);
        vault::VaultBrowserResult result;
        {
            // The client and its network layer go before the trim below, with their buffers.
            vault::VaultClient client(config);
            result = client.browser(workspace.vault_id, object_id, scope_id, QString());
            // Only a 404 leads to the root; other failures are reported as they are. A request
            // that was already for the root is not repeated. The requested scope is dropped too,
            // since it belonged to the folder that was not found.
            if (!result.ok && fallback_to_root && result.http_status == 404 && !root.isEmpty()
                && object_id != root) {
                result = client.browser(workspace.vault_id, root,
                                        workspace.is_shared_scope ? root : QString(), QString());
            }
        }
        // Decrypting here keeps the work for a long listing off the runtime thread.
        if (result.ok)
            vault_mutation_support::decrypt_browser_metadata(result.browser, key, intake);
        vorlen::desktop::return_freed_heap_after(result.browser.entries.size());
        post_to_runtime(context, [self, workspace, result = std::move(result), worker, generation, id,
                                  reply = std::move(reply)]() mutable {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            // An overtaken result leaves the loading flag as it is, since a newer browse has set
            // it for itself.
            if (*impl.deps.runtime.worker_generation != worker
                || *impl.deps.runtime.browser_revision != generation)
                return impl.complete(std::move(reply), id, false);
            s.loading = false;
            const vault::VaultWorkspace *current = impl.selected_workspace();
            // The selection is looked up again and compared by id. The loading flag is already
            // cleared by then, so this refusal does not leave the vault loading.
            if (!current || current->workspace_id != workspace.workspace_id)
                return impl.refuse(std::move(reply), id, &s.error,
                                   QStringLiteral("Vault workspace changed while browsing."));
            if (result.ok) {
                s.current_object_id = result.browser.current_object_id;
                s.scope_object_id = result.browser.scope_object_id;
                // Counted before the assignment below, after which the old size is gone.
                const std::size_t replaced = s.browser.entries.size();
                s.browser = std::move(result.browser);
                // The replaced listing was freed here, far from the heap it came from.
                vorlen::desktop::return_freed_heap_after(replaced);
                s.browser_loaded = true;
                s.error.clear();
                impl.complete(std::move(reply), id, true);
                // So was the snapshot that listed it, once the new one was published.
                return vorlen::desktop::return_freed_heap_after(replaced);
            }
            impl.deps.schedule_auth_rejection_confirmation(result.http_status);
            // The previous entries and folder ids stay in place after a failure; this flag alone
            // marks them as not loaded.
            s.browser_loaded = false;
            s.error = impl.failure_message(result.http_status, result.error,
                                           QStringLiteral("Could not browse Vault."));
            impl.complete(std::move(reply), id, false);
        });
    });
    // The callback will never run in this case, so the loading flag set above has to be cleared
    // here.
    if (!queued) {
        s.loading = false;
        refuse(std::move(reply), id, &s.error, QStringLiteral("IPC worker is unavailable."));
    }
}

} // namespace vorlen::desktop::agent_detail
