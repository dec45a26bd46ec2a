// Private search and the move-destination listing: both read a listing like the folder browse,
// the search through keyed tokens so the term never leaves the agent.
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_mutation_support.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service_p.h"

#include "desktop_client/vault/vault_client.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>

#include <exception>

namespace vorlen::desktop::agent_detail {

// Works in three stages: the checks and copies run here, the request and decryption run on the
// worker pool, and the outcome is applied to the state inside post_to_runtime. The state is only
// read or written in the first and last stage, so the job needs no lock on it.
void AgentVaultWorkspaceService::Impl::handle_search(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    const QString term = ipc::request_params(request).value(QStringLiteral("query")).toString().trimmed();
    AgentVaultState &s = state();
    // The query is trimmed first, so a term of only spaces also counts as ending the search. No
    // search is started then; the reply is handed over to the browse command, which answers it in
    // place of this method.
    if (term.isEmpty()) {
        // Ending search mode is a browse back to the folder the search started from.
        const QString back = s.search_previous_object_id.trimmed().isEmpty()
                                 ? s.current_object_id
                                 : s.search_previous_object_id;
        // Reuses the incoming request id, so the browse answer still matches the search request
        // the caller sent.
        const QJsonObject browse{
            {QStringLiteral("id"), id},
            {QStringLiteral("method"), QStringLiteral("vault.browse")},
            {QStringLiteral("params"),
             QJsonObject{{QStringLiteral("object_id"), back},
                         {QStringLiteral("scope_object_id"), s.scope_object_id},
                         {QStringLiteral("fallback_to_root"), false}}}};
        deps.runtime_context->execute(browse, std::move(reply));
        return;
    }
    const vault::VaultWorkspace *selected = selected_workspace();
    if (!selected)
        return refuse(std::move(reply), id, &s.error, QStringLiteral("Select a Vault workspace first."));
    // The key is dereferenced further down, so this check has to come before the copy.
    if (!s.unlocked || !s.vault_key)
        return refuse(std::move(reply), id, &s.error,
                      QStringLiteral("Unlock key material before searching."));
    if (selected->vault_id.trimmed().isEmpty())
        return refuse(std::move(reply), id, &s.error, QStringLiteral("Open a Vault workspace first."));
    // The job outlives this call and runs beside code that may change the state, so it gets its
    // own copies of the workspace, config and keys instead of pointers into the state.
    const vault::VaultWorkspace workspace = *selected;
    const AgentVaultWorkspaceContextService context_service({&s, nullptr, nullptr, {}});
    const QString scope = context_service.search_scope_object_id(workspace);
    const vault::VaultClientConfig config = deps.vault_config_for_vault_workspace(workspace);
    const vault::Key32 key = *s.vault_key;
    const vault::VaultIntakeKeyContext intake = s.vault_intake_key_context;
    // A search started from another search keeps the first one's folder. Searching from folder A
    // records A; a second term typed while search_active is set carries A forward, so clearing the
    // term still goes back to A.
    const QString previous = s.search_active ? s.search_previous_object_id : s.current_object_id;
    const std::uint64_t worker = *deps.runtime.worker_generation;
    // Advancing the revision makes any earlier search stale. If it stood at 7, this search holds
    // 8; a further search moves it to 9, and when the first returns, 8 no longer matches and its
    // result is dropped.
    const std::uint64_t generation = ++*deps.runtime.browser_revision;
    s.loading = true;

    // Keeps a term that yields no tokens apart from a request that failed, because the two are
    // answered with different messages.
    struct Outcome
    {
        bool unusable_term = false;
        vault::VaultPrivateSearchResult result;
    };
    // The shared pointer keeps the Impl alive until the completion has run, while the QPointer
    // turns null if the runtime object is destroyed first.
    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    // The reply is copied into the job, not moved, because the branch for a refused enqueue below
    // still needs it.
    const bool queued = deps.worker_pool->enqueue([self, context, workspace, scope, term, previous,
                                                   config, key, intake, worker, generation, id,
                                                   reply]() mutable {
        Outcome outcome;
        vault::VaultPrivateSearchRequest query = vault::build_vault_private_search_query(key, scope, term);
        query.page_size = 100;
        // With no tokens there is nothing to match on, so no request is sent and the completion
        // asks for a longer term.
        if (query.tokens_b64.empty()) {
            outcome.unusable_term = true;
        } else {
            vault::VaultClient client(config);
            outcome.result = client.private_search(workspace.vault_id, query);
            // Decryption happens on the worker and only for a successful result, so the completion
            // receives a listing that is ready to store.
            if (outcome.result.ok)
                vault_mutation_support::decrypt_browser_metadata(outcome.result.browser, key, intake);
        }
        post_to_runtime(context, [self, workspace, term, previous, outcome = std::move(outcome), worker,
                                  generation, id, reply = std::move(reply)]() mutable {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            // Must come before any write to the state. A stale completion leaves loading and error
            // alone, since a newer search may have set loading and will clear it itself.
            if (*impl.deps.runtime.worker_generation != worker
                || *impl.deps.runtime.browser_revision != generation)
                return impl.complete(std::move(reply), id, false);
            s.loading = false;
            // The workspace is looked up again and compared by id, because handle_select_workspace
            // does not itself advance browser_revision and the counters alone could miss a switch.
            const vault::VaultWorkspace *current = impl.selected_workspace();
            if (!current || current->workspace_id != workspace.workspace_id)
                return impl.refuse(std::move(reply), id, &s.error,
                                   QStringLiteral("Vault workspace changed while searching."));
            if (outcome.unusable_term)
                return impl.refuse(std::move(reply), id, &s.error,
                                   QStringLiteral("Enter a longer search term."));
            vault::VaultPrivateSearchResult &result = outcome.result;
            if (result.ok) {
                // The matches replace the same listing the folder browse fills. The search fields
                // are written only on success, so a failed search leaves the old listing and the
                // return folder as they were.
                s.browser = std::move(result.browser);
                s.browser_loaded = true;
                s.search_active = true;
                s.search_query = term;
                s.search_previous_object_id = previous;
                s.error.clear();
                return impl.complete(std::move(reply), id, true);
            }
            impl.deps.schedule_auth_rejection_confirmation(result.http_status);
            s.error = impl.failure_message(result.http_status, result.error,
                                           QStringLiteral("Could not search Vault."));
            impl.complete(std::move(reply), id, false);
        });
    });
    // No completion will run for a job that was not queued, so loading has to be cleared here. The
    // advanced revision stays, which still drops older searches.
    if (!queued) {
        s.loading = false;
        refuse(std::move(reply), id, &s.error, QStringLiteral("IPC worker is unavailable."));
    }
}

// Every outcome of the move-destination request ends here. The snapshot is broadcast even when
// there is no reply to call, and a null browser gives an empty listing object.
void AgentVaultWorkspaceService::Impl::complete_move_destination(AgentIpcReply reply,
                                                                 const QString &request_id, bool ok,
                                                                 const vault::VaultBrowser *browser,
                                                                 const QString &error)
{
    const QJsonObject snapshot = deps.broadcast_snapshot();
    const QJsonObject listing = browser ? vault::vault_browser_to_json(*browser) : QJsonObject();
    if (reply)
        reply(make_agent_vault_move_destination_response(request_id, ok, snapshot, listing, error));
}

// Lists a folder for the move picker without touching the main view: the listing and the error
// text travel only in the response, never into s.browser or s.error. It leaves browser_revision
// alone too, so a running search is not made stale by it.
void AgentVaultWorkspaceService::Impl::handle_browse_move_destination(const QJsonObject &request,
                                                                      AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    // Moves the reply out, so it may be called only once and must be followed by a return. It
    // captures by reference and must not be passed to the job.
    const auto refuse_here = [&](const QString &text) {
        complete_move_destination(std::move(reply), id, false, nullptr, text);
    };
    const vault::VaultWorkspace *selected = selected_workspace();
    if (!selected)
        return refuse_here(QStringLiteral("Select a Vault workspace first."));
    if (!s.unlocked || !s.vault_key)
        return refuse_here(QStringLiteral("Unlock key material before choosing a move destination."));
    if (selected->vault_id.trimmed().isEmpty())
        return refuse_here(QStringLiteral("Open a Vault workspace first."));
    const vault::VaultWorkspace workspace = *selected;
    const QString root = vault::vault_workspace_active_root_object_id(workspace);
    if (root.isEmpty())
        return refuse_here(QStringLiteral("The selected Vault workspace has no root folder."));
    QString object_id =
        ipc::request_params(request).value(QStringLiteral("object_id")).toString().trimmed();
    // An empty object id means the top of the workspace, which is why a missing root is refused
    // before this point.
    if (object_id.isEmpty())
        object_id = root;
    // In a shared scope each request names the shared root as its scope: with root R, opening
    // child C asks for object C within scope R. Other workspaces send an empty scope.
    const QString scope = workspace.is_shared_scope ? root : QString();
    const vault::VaultClientConfig config = deps.vault_config_for_vault_workspace(workspace);
    const vault::Key32 key = *s.vault_key;
    const vault::VaultIntakeKeyContext intake = s.vault_intake_key_context;
    // These counters are read here and not advanced. The request only watches for changes, so two
    // picker requests can overlap and both be answered.
    const std::uint64_t worker = *deps.runtime.worker_generation;
    const std::uint64_t workspaces = *deps.runtime.workspaces_generation;
    const std::uint64_t selection = *deps.runtime.workspace_selection_generation;

    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    const bool queued = deps.worker_pool->enqueue([self, context, workspace, object_id, scope, config,
                                                   key, intake, worker, workspaces, selection, id,
                                                   reply]() mutable {
        vault::VaultBrowserResult result;
        // An exception leaving the job would skip post_to_runtime, and the caller would never get
        // an answer. Both handlers turn it into an ordinary failed result instead.
        try {
            vault::VaultClient client(config);
            result = client.browser(workspace.vault_id, object_id, scope, QString());
            if (result.ok)
                vault_mutation_support::decrypt_browser_metadata(result.browser, key, intake);
        } catch (const std::exception &error) {
            // Starting from a fresh result matters when decryption throws after a successful
            // request: the old one would still have ok set and carry a listing that was only
            // partly decrypted.
            result = vault::VaultBrowserResult{};
            result.error = QString::fromUtf8(error.what());
        } catch (...) {
            result = vault::VaultBrowserResult{};
            result.error = QStringLiteral("Unexpected Vault move destination browse failure.");
        }
        post_to_runtime(context, [self, workspace, result = std::move(result), worker, workspaces,
                                  selection, id, reply = std::move(reply)]() mutable {
            Impl &impl = *self;
            const vault::VaultWorkspace *current = impl.selected_workspace();
            // The null test on current must stay ahead of the two id comparisons, which
            // dereference it. The vault id is compared as well, so a workspace entry now tied to
            // another vault is turned down.
            if (*impl.deps.runtime.worker_generation != worker
                || *impl.deps.runtime.workspaces_generation != workspaces
                || *impl.deps.runtime.workspace_selection_generation != selection || !current
                || current->workspace_id != workspace.workspace_id
                || current->vault_id != workspace.vault_id)
                return impl.complete_move_destination(
                    std::move(reply), id, false, nullptr,
                    QStringLiteral("Vault workspace changed while choosing a move destination."));
            if (!result.ok) {
                impl.deps.schedule_auth_rejection_confirmation(result.http_status);
                return impl.complete_move_destination(
                    std::move(reply), id, false, nullptr,
                    impl.failure_message(result.http_status, result.error,
                                         QStringLiteral("Could not browse move destination.")));
            }
            // Passing a pointer to the job's own result is fine because the listing is turned into
            // JSON before the call returns.
            impl.complete_move_destination(std::move(reply), id, true, &result.browser, QString());
        });
    });
    // The job took a copy of the reply, so this one is still usable.
    if (!queued)
        complete_move_destination(std::move(reply), id, false, nullptr,
                                  QStringLiteral("IPC worker is unavailable."));
}

} // namespace vorlen::desktop::agent_detail
