/*
 * Checks delete and restore requests against shared agent state, then runs the vault call away
 * from the caller and answers when it ends. Moves to the trash and restores pack their client call
 * into an Operation and leave the rest to enqueue_mutation. An immediate delete has its own path,
 * because a local reservation must be prepared and activated before the call, then committed or
 * abandoned after it. All paths turn a request down while action_busy is set, and the immediate
 * path uses action_generation to recognise a result that arrives too late.
 */
#include "desktop_agent/vault/changes/desktop_agent_vault_browser_mutation_service_p.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>

#include <exception>

// Deletions to the trash, "Delete now" with its local Vault Sync reservation, and restores.
namespace vorlen::desktop::agent_detail {

namespace {

// Used when prepare or activate fails with a blank reason, so the user still gets a message.
const QString kPrepareFailed = QStringLiteral("Could not safely prepare the local Vault Sync deletion.");
const QString kDeleteChanged = QStringLiteral("Vault workspace changed while deleting the selected items.");

QString delete_failure_text(qsizetype count)
{
    return count == 1 ? QStringLiteral("Could not delete Vault item.")
                      : QStringLiteral("Could not delete selected Vault items.");
}

} // namespace

// Every check comes before anything is queued, so one bad id refuses the whole request and no item
// is deleted.
void AgentVaultBrowserMutationService::Impl::handle_delete_entries(const QJsonObject &request,
                                                                   AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    const QJsonObject params = ipc::request_params(request);
    AgentVaultState &s = state();
    if (s.action_busy)
        return turn_down(reply, id, vault_action_busy_text());
    const vault::VaultWorkspace *selected = deps.workspace_context_service->ensure_writable_unlocked_workspace(
        QStringLiteral("Unlock key material before deleting items."));
    // The message for this case was handed to the context service above, so the reply carries only
    // the failure.
    if (!selected)
        return complete(reply, id, false);
    const QList<QString> ids = vault_browser_mutation_detail::object_ids_param(params);
    if (ids.isEmpty())
        return refuse(reply, id, QStringLiteral("Select Vault items to delete."));
    // A missing or non-boolean value counts as false, so the request then means a move to the
    // trash.
    const bool delete_now = params.value(QStringLiteral("delete_now")).toBool(false);
    vault::VaultDeleteObjectRequest deletion;
    for (const QString &object_id : ids) {
        const vault::VaultEntry *entry = deps.workspace_context_service->entry_by_id(object_id);
        if (!entry)
            return refuse(reply, id, QStringLiteral("Select Vault items to delete."));
        // "Delete now" also empties items out of the trash.
        if (entry->is_pending_delete && !delete_now)
            return refuse(reply, id,
                          ids.size() == 1 ? QStringLiteral("Restore this item before deleting it again.")
                                          : QStringLiteral("Restore selected items before deleting them again."));
        deletion.object_ids.push_back(entry->object_id);
    }
    // front() needs a non-empty list, and it has one: ids is not empty, and each pass of the loop
    // either adds an id or returns. For ids a and b, object_ids is [a, b] and object_id is a.
    deletion.object_id = deletion.object_ids.front();
    deletion.delete_now = delete_now;
    // Copied because the work goes on after this handler returns, when the pointer from the
    // context service may no longer hold the same workspace.
    const vault::VaultWorkspace workspace = *selected;
    if (delete_now)
        return handle_immediate_delete(id, std::move(reply), ids, deletion, workspace);
    const QString vault_id = workspace.vault_id;
    // Captures only copies of the vault id and the request, so the operation reads no agent state
    // while it runs.
    Operation operation = [vault_id, deletion](vault::VaultClient &client) {
        const vault::VaultMutationResult deleted = client.delete_object(vault_id, deletion);
        return MutationResult{deleted.ok, deleted.http_status, deleted.error};
    };
    enqueue_mutation(id, std::move(reply), workspace, deps.vault_config_for_vault_workspace(workspace),
                     std::move(operation), kDeleteChanged,
                     delete_failure_text(ids.size()), browse_follow_up(id));
}

// The order matters: prepare the reservation, check the session, claim the busy flag, activate,
// check again, then queue the remote delete. Once the delete is queued, its outcome is handled
// back on the runtime context, where the reservation is committed if the delete succeeded and is
// still current, and abandoned otherwise.
void AgentVaultBrowserMutationService::Impl::handle_immediate_delete(
    const QString &id, AgentIpcReply reply, const QList<QString> &ids,
    const vault::VaultDeleteObjectRequest &request, const vault::VaultWorkspace &workspace)
{
    AgentVaultState &s = state();
    AgentVaultImmediateDeleteBridge::Reservation reservation;
    if (deps.immediate_delete_bridge)
        reservation = deps.immediate_delete_bridge->prepare(workspace, ids);
    if (!reservation.prepared)
        return refuse(reply, id,
                      reservation.failure_reason.trimmed().isEmpty() ? kPrepareFailed
                                                                     : reservation.failure_reason.trimmed());
    const QString account = deps.active_global_account_guid ? deps.active_global_account_guid().trimmed()
                                                            : QString();
    const auto signed_in = [this] { return deps.session_state && deps.session_state->signed_in; };
    if (!signed_in() || account.isEmpty())
        return refuse(reply, id, QStringLiteral("Sign in required"));
    // worker_generation is only read, while action_generation is advanced to give this delete its
    // own number. If it stood at 7, this delete is 8, and a later action that moves it to 9 makes
    // this one stale.
    const std::uint64_t worker = *deps.runtime.worker_generation;
    const std::uint64_t mutation = ++*deps.runtime.action_generation;
    s.action_busy = true;
    s.error.clear();
    // Clears the flag only while this delete is still the latest action. Without the comparison, a
    // late result of action 8 could clear the flag that action 9 had set.
    const auto release_busy = [this, mutation] {
        if (*deps.runtime.action_generation == mutation)
            state().action_busy = false;
    };
    // Activation is optional and runs with action_busy already set, so a request arriving
    // meanwhile is turned down. On failure the flag must be released here, since nothing has been
    // queued that would do it later.
    if (reservation.activate) {
        QString reason;
        if (!reservation.activate(&reason)) {
            release_busy();
            return refuse(reply, id, reason.trimmed().isEmpty() ? kPrepareFailed : reason.trimmed());
        }
    }
    // The same session, account, vault and action as when it was admitted.
    const auto current = [this, worker, mutation, account, workspace, signed_in] {
        const QString now_account =
            deps.active_global_account_guid ? deps.active_global_account_guid().trimmed() : QString();
        return *deps.runtime.worker_generation == worker && *deps.runtime.action_generation == mutation
               && signed_in() && now_account == account && same_workspace(workspace);
    };
    const auto abandon = [reservation] {
        if (reservation.abandon)
            reservation.abandon();
    };
    // activate is a callback and may have changed the session or workspace, so the test runs once
    // more before anything is sent to the service.
    if (!current()) {
        abandon();
        release_busy();
        return turn_down(reply, id, kDeleteChanged);
    }
    // Built before queueing, so the worker gets a finished copy and need not go through deps.
    const vault::VaultClientConfig config = deps.vault_config_for_vault_workspace(workspace);
    // The helper lambdas hold a plain this pointer. Capturing self beside them keeps the object
    // alive until the worker and the posted step are done.
    auto self = shared_from_this();
    // A QPointer becomes null when its object is destroyed, so the worker does not carry a
    // dangling context.
    const QPointer<QObject> context(deps.runtime_context);
    const qsizetype count = ids.size();
    // The reply is copied into the task, not moved, because the refusal at the end still needs it
    // when the pool does not accept the task.
    const bool queued = deps.worker_pool->enqueue([self, context, reply, id, workspace, request, config,
                                                   reservation, account, count, current, abandon,
                                                   release_busy]() mutable {
        MutationResult result;
        QString cookie;
        // An exception that left this block would skip the post below, and then no reply would be
        // sent and action_busy would stay set. It is turned into a failed result with status 0
        // instead.
        try {
            vault::VaultClient client(config);
            const vault::VaultMutationResult deleted = client.delete_object(workspace.vault_id, request);
            result = MutationResult{deleted.ok, deleted.http_status, deleted.error};
            // Read after the delete and while the client still exists, because commit needs it
            // later.
            cookie = client.session_cookie().trimmed();
        } catch (const std::exception &error) {
            result = MutationResult{false, 0, QString::fromUtf8(error.what())};
        } catch (...) {
            result = MutationResult{false, 0, QString()};
        }
        // State, reservation and reply are handled in this posted step and not on the pool thread.
        post_to_runtime(context, [self, reply = std::move(reply), id, workspace, reservation, account, count,
                                  current, abandon, release_busy, result, cookie]() mutable {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            // A stale result gets the "changed" answer even if the service reported success, since
            // the user may now be looking at another vault or account.
            if (!current()) {
                release_busy();
                abandon();
                VF_LOG_WARNING("desktop_agent vault immediate_delete_stale workspace_fp={} status={}",
                               diagnostic_fingerprint(workspace.workspace_id, 12), result.http_status);
                return impl.turn_down(reply, id, kDeleteChanged);
            }
            // A plain assignment is enough here, because current() has just shown that no newer
            // action owns the flag.
            s.action_busy = false;
            if (!result.ok) {
                abandon();
                // Receives the status of every failed delete, including the 0 of an exception.
                // Only 401 changes the text shown to the user.
                impl.deps.schedule_auth_rejection_confirmation(result.http_status);
                return impl.refuse(reply, id,
                                   result.http_status == 401
                                       ? QStringLiteral("Sign in required")
                                       : impl.deps.fallback_error(result.error, delete_failure_text(count)));
            }
            // Commit comes before the reply and the refresh, so both follow the local side of the
            // deletion.
            if (reservation.commit)
                reservation.commit(cookie, account);
            s.error.clear();
            // The reply goes out first, so the caller does not wait for the refresh. That is why
            // the browse fallback below gets a callback that does nothing: the request has already
            // been answered.
            impl.complete(reply, id, true);
            if (impl.deps.schedule_presentation_refresh)
                impl.deps.schedule_presentation_refresh();
            else
                impl.browse_after_mutation(id, [](QJsonObject) {});
        });
    });
    // The task will never run, so its cleanup and its answer have to happen here.
    if (!queued) {
        release_busy();
        abandon();
        refuse(reply, id, QStringLiteral("IPC worker is unavailable."));
    }
}

void AgentVaultBrowserMutationService::Impl::handle_restore_entries(const QJsonObject &request,
                                                                    AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    if (s.action_busy)
        return turn_down(reply, id, vault_action_busy_text());
    const vault::VaultWorkspace *selected = deps.workspace_context_service->ensure_writable_unlocked_workspace(
        QStringLiteral("Unlock key material before restoring items."));
    if (!selected)
        return complete(reply, id, false);
    const QList<QString> ids = vault_browser_mutation_detail::object_ids_param(ipc::request_params(request));
    if (ids.isEmpty())
        return refuse(reply, id, QStringLiteral("Select Vault items to restore."));
    const bool one = ids.size() == 1;
    // A local deletion still at work would remove what the service is about to bring back.
    if (deps.immediate_delete_bridge && deps.immediate_delete_bridge->blocks_restore(selected->workspace_id, ids))
        return refuse(reply, id,
                      one ? QStringLiteral("Wait for Delete now to finish before restoring this item.")
                          : QStringLiteral("Wait for Delete now to finish before restoring selected items."));
    vault::VaultRestoreObjectRequest restore;
    for (const QString &object_id : ids) {
        const vault::VaultEntry *entry = deps.workspace_context_service->entry_by_id(object_id);
        if (!entry)
            return refuse(reply, id, QStringLiteral("Select Vault items to restore."));
        // One item outside the trash refuses the whole list. With a pending and b not, neither is
        // restored.
        if (!entry->is_pending_delete)
            return refuse(reply, id,
                          one ? QStringLiteral("This item is not pending delete.")
                              : QStringLiteral("Only pending-delete items can be restored."));
        restore.object_ids.push_back(entry->object_id);
    }
    restore.object_id = restore.object_ids.front();
    // Copied for the same reason as in the delete handler: the restore outlives this call.
    const vault::VaultWorkspace workspace = *selected;
    const QString vault_id = workspace.vault_id;
    Operation operation = [vault_id, restore](vault::VaultClient &client) {
        const vault::VaultMutationResult restored = client.restore_object(vault_id, restore);
        return MutationResult{restored.ok, restored.http_status, restored.error};
    };
    // The two texts cover different endings: the first is for a workspace that changed during the
    // call, the second for a restore that failed.
    enqueue_mutation(id, std::move(reply), workspace, deps.vault_config_for_vault_workspace(workspace),
                     std::move(operation),
                     QStringLiteral("Vault workspace changed while restoring the selected items."),
                     one ? QStringLiteral("Could not restore Vault item.")
                         : QStringLiteral("Could not restore selected Vault items."),
                     browse_follow_up(id));
}

} // namespace vorlen::desktop::agent_detail
