/*
 * Routes vault change requests to their handlers and gives those handlers a common path for work
 * that needs the network. A handler passes an operation to enqueue_mutation, which marks the state
 * busy, runs the operation on the worker pool with its own VaultClient and posts the result back
 * to the runtime. There the generation counters decide whether the result still counts, and the
 * selected workspace is compared with the one the change was meant for. The request is then
 * answered by a follow-up, a snapshot or an error text. Operations must work on copies, because
 * the state is read and written on the runtime side.
 */
#include "desktop_agent/vault/changes/desktop_agent_vault_browser_mutation_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_browser_mutation_service_p.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"

#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonArray>
#include <QPointer>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace vault_browser_mutation_detail {

QList<QString> object_ids_param(const QJsonObject &params)
{
    QList<QString> ids;
    // A missing or non-array value gives an empty list, and an element that is not a string turns
    // into an empty string and is dropped: [" a ", 5, "", "a"] yields "a" and "a".
    for (const QJsonValue &value : params.value(QStringLiteral("object_ids")).toArray()) {
        const QString id = value.toString().trimmed();
        if (!id.isEmpty())
            ids.append(id);
    }
    return ids;
}

} // namespace vault_browser_mutation_detail

// Points into the state's own workspace list, or is null when no entry has the selected id. The
// pointer lasts only as long as that list is unchanged, so work that leaves the runtime needs a
// copy.
const vault::VaultWorkspace *AgentVaultBrowserMutationService::Impl::selected_workspace() const
{
    const QString wanted = deps.runtime.state->selected_workspace_id.trimmed();
    for (const vault::VaultWorkspace &workspace : deps.runtime.state->workspaces) {
        if (workspace.workspace_id == wanted)
            return &workspace;
    }
    return nullptr;
}

bool AgentVaultBrowserMutationService::Impl::same_workspace(const vault::VaultWorkspace &workspace) const
{
    // Both ids have to agree, so an entry that kept its workspace id but now names another vault
    // counts as changed, and so does an empty selection.
    const vault::VaultWorkspace *current = selected_workspace();
    return current && current->workspace_id == workspace.workspace_id
           && current->vault_id == workspace.vault_id;
}

void AgentVaultBrowserMutationService::Impl::complete(const AgentIpcReply &reply, const QString &request_id,
                                                      bool ok)
{
    // The snapshot is broadcast even when nobody waits for a reply, and the same object goes into
    // the answer, so both describe one moment.
    const QJsonObject snapshot = deps.broadcast_snapshot();
    if (reply)
        reply(deps.make_snapshot_response(request_id, ok, snapshot));
}

void AgentVaultBrowserMutationService::Impl::turn_down(const AgentIpcReply &reply,
                                                       const QString &request_id, const QString &text)
{
    const QJsonObject snapshot = deps.broadcast_snapshot();
    // The text travels in this one answer only; state().error keeps what the owner of the state
    // put there.
    if (reply)
        reply(with_answer_text(deps.make_snapshot_response(request_id, false, snapshot), text));
}

void AgentVaultBrowserMutationService::Impl::refuse(const AgentIpcReply &reply, const QString &request_id,
                                                    const QString &text)
{
    // Stored before complete() takes its snapshot. Unlike turn_down, this overwrites the shared
    // error, so it is for callers that own the state at that moment.
    state().error = text;
    complete(reply, request_id, false);
}

QString AgentVaultBrowserMutationService::Impl::search_scope(const vault::VaultWorkspace &workspace) const
{
    return deps.workspace_context_service->search_scope_object_id(workspace);
}

void AgentVaultBrowserMutationService::Impl::browse_after_mutation(const QString &request_id,
                                                                   AgentIpcReply reply)
{
    // The folder and scope are read when the change has ended, not when it was requested, so the
    // answer shows the folder open by then. The original request id is reused because the browse's
    // reply is the reply to the change.
    const AgentVaultState &s = *deps.runtime.state;
    const QJsonObject browse{
        {QStringLiteral("id"), request_id},
        {QStringLiteral("method"), QStringLiteral("vault.browse")},
        {QStringLiteral("params"),
         QJsonObject{{QStringLiteral("object_id"), s.current_object_id},
                     {QStringLiteral("scope_object_id"), s.scope_object_id},
                     {QStringLiteral("fallback_to_root"), false}}}};
    deps.runtime_context->execute(browse, std::move(reply));
}

AgentVaultBrowserMutationService::Impl::FollowUp
AgentVaultBrowserMutationService::Impl::browse_follow_up(const QString &request_id)
{
    return [self = shared_from_this(), request_id](AgentIpcReply reply) {
        self->browse_after_mutation(request_id, std::move(reply));
    };
}

// Does not test action_busy itself: the caller must have done so, or a second change would outdate
// the first one's result.
void AgentVaultBrowserMutationService::Impl::enqueue_mutation(
    const QString &id, AgentIpcReply reply, const vault::VaultWorkspace &workspace,
    const vault::VaultClientConfig &config, Operation operation, const QString &changed_message,
    const QString &failure_message, FollowUp follow_up)
{
    AgentVaultState &s = state();
    const std::uint64_t worker = *deps.runtime.worker_generation;
    // The number is raised and then captured. If it goes from 4 to 5, this change answers to 5,
    // and a later action that makes it 6 turns this result into an outdated one.
    const std::uint64_t mutation = ++*deps.runtime.action_generation;
    s.action_busy = true;
    s.error.clear();
    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    // The reply is copied into the job rather than moved, since the branch for a failed enqueue
    // below still needs it.
    const bool queued = deps.worker_pool->enqueue([self, context, workspace, config,
                                                   operation = std::move(operation), changed_message,
                                                   failure_message, follow_up = std::move(follow_up),
                                                   worker, mutation, id, reply]() mutable {
        MutationResult result;
        // Exceptions become ordinary failed results with status 0, so the post below is still
        // reached; without it, action_busy would stay set and the request unanswered.
        try {
            vault::VaultClient client(config);
            result = operation(client);
        } catch (const std::exception &error) {
            result = MutationResult{false, 0, QString::fromUtf8(error.what())};
        } catch (...) {
            result = MutationResult{false, 0, QStringLiteral("Unexpected Vault operation failure.")};
        }
        post_to_runtime(context, [self, workspace, result, changed_message, failure_message,
                                  follow_up = std::move(follow_up), worker, mutation, id,
                                  reply = std::move(reply)]() mutable {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            // A mismatch means the state now belongs to a newer action or a reset, so action_busy
            // must not be cleared here: that flag may be the newer action's.
            if (*impl.deps.runtime.worker_generation != worker
                || *impl.deps.runtime.action_generation != mutation)
                return impl.turn_down(reply, id, changed_message);
            // Cleared before the remaining exits, so that success, failure and a changed workspace
            // alike leave the state free for the next action.
            s.action_busy = false;
            if (!impl.same_workspace(workspace))
                return impl.refuse(reply, id, changed_message);
            if (result.ok) {
                // The follow-up takes over the reply, so complete() is not called as well; that
                // would answer the request twice.
                if (follow_up)
                    return follow_up(std::move(reply));
                return impl.complete(reply, id, true);
            }
            // Gets the status of every failure that reaches this point, including 0 for one raised
            // without an HTTP answer.
            impl.deps.schedule_auth_rejection_confirmation(result.http_status);
            impl.refuse(reply, id,
                        result.http_status == 401 ? QStringLiteral("Sign in required")
                                                  : impl.deps.fallback_error(result.error, failure_message));
        });
    });
    if (!queued) {
        // No job will run to clear the flag, so it is taken back here.
        s.action_busy = false;
        refuse(reply, id, QStringLiteral("IPC worker is unavailable."));
    }
}

void AgentVaultBrowserMutationService::Impl::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    const QString method = ipc::request_method(request);
    if (method == QLatin1String("vault.createFolder"))
        return handle_create_folder(request, std::move(reply));
    if (method == QLatin1String("vault.renameEntry"))
        return handle_rename_entry(request, std::move(reply));
    if (method == QLatin1String("vault.moveEntries"))
        return handle_move_entries(request, std::move(reply));
    if (method == QLatin1String("vault.deleteEntries"))
        return handle_delete_entries(request, std::move(reply));
    if (method == QLatin1String("vault.restoreEntries"))
        return handle_restore_entries(request, std::move(reply));
    if (method == QLatin1String("vault.createShareLink"))
        return handle_create_share_link(request, std::move(reply));
    if (method == QLatin1String("vault.revokeShareLink"))
        return handle_revoke_share_link(request, std::move(reply));
    if (method == QLatin1String("vault.resolveShareLink"))
        return handle_resolve_share_link(request, std::move(reply));
    // Reached by a name that matches no branch above; the comparisons are exact, including case.
    refuse(reply, ipc::request_id(request), QStringLiteral("Unsupported Vault browser mutation request."));
}

const QList<QString> &AgentVaultBrowserMutationService::ipc_methods()
{
    // Each name here needs its branch in Impl::handle_ipc, otherwise its requests end in the
    // refusal there.
    static const QList<QString> methods{QStringLiteral("vault.createFolder"),
                                        QStringLiteral("vault.renameEntry"),
                                        QStringLiteral("vault.moveEntries"),
                                        QStringLiteral("vault.deleteEntries"),
                                        QStringLiteral("vault.restoreEntries"),
                                        QStringLiteral("vault.createShareLink"),
                                        QStringLiteral("vault.revokeShareLink"),
                                        QStringLiteral("vault.resolveShareLink")};
    return methods;
}

// Impl is held by shared_ptr because queued jobs and follow-ups keep their own share of it and may
// outlast the service object.
AgentVaultBrowserMutationService::AgentVaultBrowserMutationService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
}

AgentVaultBrowserMutationService::~AgentVaultBrowserMutationService() = default;

void AgentVaultBrowserMutationService::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    d->handle_ipc(request, std::move(reply));
}

} // namespace vorlen::desktop::agent_detail
