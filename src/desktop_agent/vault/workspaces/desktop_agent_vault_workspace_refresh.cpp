// The composite refresh and the workspace-list refresh with its coalescing.
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonArray>
#include <QPointer>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace {

// Shared by the step function and the reply callback of the method in flight. It owns the step,
// and the step holds it in turn, so it lives until the last method is done without any outside
// owner.
struct VaultRefreshWorkerSequence
{
    QList<QString> methods;
    int next = 0;
    bool all_ok = true;
    bool finished = false;
    bool workspaces_requested = false;
    QString request_id;
    AgentIpcReply reply;
    std::shared_ptr<std::function<void()>> step;
};

bool step_succeeded(const QJsonObject &response)
{
    // A part this agent does not serve yet has nothing to refresh; failing the whole refresh for
    // it would leave the window unable to reload what it does serve (its settings, say).
    if (response.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString()
        == QLatin1String("method_not_found"))
        return true;
    // Both the envelope and the result inside it must say ok. A reply of ok true whose result has
    // ok false counts as a failure, and so does one with a field missing.
    return response.value(QStringLiteral("ok")).toBool()
           && response.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool();
}

// A copy of the inputs for one run. A blank selection_key means that no account is known, and the
// stored selection is then not looked up.
struct WorkspaceRefreshRequest
{
    vault::VaultClientConfig config;
    QString state_store_path;
    bool state_store_open = false;
    QString selection_key;
    QString current_selection;
};

struct WorkspaceRefreshResult
{
    vault::ListVaultWorkspacesResult list;
    QString selected_workspace_id;
    QString selection_read_error;
};

bool listed(const std::vector<vault::VaultWorkspace> &workspaces, const QString &id)
{
    for (const vault::VaultWorkspace &workspace : workspaces) {
        if (workspace.workspace_id == id)
            return true;
    }
    return false;
}

// Lists the workspaces and then picks the one to select. It changes no state; the caller applies
// the outcome after its own checks. A selection that cannot be read is only a warning, while a
// list that cannot be read is the failure.
WorkspaceRefreshResult refresh_workspaces_in_worker(const WorkspaceRefreshRequest &request)
{
    WorkspaceRefreshResult result;
    // An exception becomes an ordinary failed result, so the posted half still runs and the
    // waiting reply is answered. The list is reset first so that no half-filled data is left in
    // it.
    try {
        vault::VaultClient client(request.config);
        result.list = client.list_workspaces();
    } catch (const std::exception &error) {
        result.list = {};
        result.list.error = QString::fromUtf8(error.what());
    } catch (...) {
        result.list = {};
        result.list.error = QStringLiteral("Unexpected Vault workspace refresh failure.");
    }
    if (!result.list.ok)
        return result;
    QString persisted;
    if (request.state_store_open && !request.state_store_path.trimmed().isEmpty()
        && !request.selection_key.trimmed().isEmpty()) {
        SqliteDesktopStateStore store(request.state_store_path);
        QString error;
        if (!store.open(&error)) {
            result.selection_read_error = error;
        } else {
            const std::optional<QString> value = store.setting(request.selection_key, &error);
            if (!error.trimmed().isEmpty())
                result.selection_read_error = error;
            else if (value)
                persisted = value->trimmed();
        }
    }
    const std::vector<vault::VaultWorkspace> &workspaces = result.list.workspaces;
    const QString current = request.current_selection.trimmed();
    // The stored choice comes first, then the one held in memory, then the first listed, and the
    // first two count only if still listed. With A and B listed, C stored and B held, the answer
    // is B. An empty list gives a blank id.
    if (!persisted.isEmpty() && listed(workspaces, persisted))
        result.selected_workspace_id = persisted;
    else if (!current.isEmpty() && listed(workspaces, current))
        result.selected_workspace_id = current;
    else if (!workspaces.empty())
        result.selected_workspace_id = workspaces.front().workspace_id;
    return result;
}

// Keeps presentation fields a refreshed list left blank.
void backfill_empty_workspace_presentation_metadata(std::vector<vault::VaultWorkspace> &fresh,
                                                    const std::vector<vault::VaultWorkspace> &held)
{
    for (vault::VaultWorkspace &entry : fresh) {
        for (const vault::VaultWorkspace &old : held) {
            // Both ids must match, so a workspace that now points to another vault does not
            // inherit the old name or sizes.
            if (old.workspace_id != entry.workspace_id || old.vault_id != entry.vault_id)
                continue;
            if (entry.name.trimmed().isEmpty())
                entry.name = old.name;
            // The four labels are treated as one group and copied only when all are blank, so old
            // and new figures are never mixed. If the fresh entry has just a current size, its
            // other labels stay blank.
            if (entry.storage_current_size_label.trimmed().isEmpty()
                && entry.storage_workspace_current_size_label.trimmed().isEmpty()
                && entry.storage_included_size_label.trimmed().isEmpty()
                && entry.storage_offering_label.trimmed().isEmpty()) {
                entry.storage_current_size_label = old.storage_current_size_label;
                entry.storage_workspace_current_size_label = old.storage_workspace_current_size_label;
                entry.storage_included_size_label = old.storage_included_size_label;
                entry.storage_offering_label = old.storage_offering_label;
                // A flag has no blank value to test, so it follows the labels it belongs to.
                entry.storage_billing_details_visible = old.storage_billing_details_visible;
            }
            break;
        }
    }
}

// For caches keyed by workspace id. Once a workspace leaves the list, its cached entry, key
// context included, goes with it. erase hands back the next iterator, so the loop advances only
// when it keeps an entry.
template <typename Value>
void drop_unlisted(QHash<QString, Value> &cache, const std::vector<vault::VaultWorkspace> &workspaces)
{
    for (auto it = cache.begin(); it != cache.end();) {
        if (listed(workspaces, it.key()))
            ++it;
        else
            it = cache.erase(it);
    }
}

} // namespace

// Turns the wanted domains into a list of methods and runs them one after another, with a single
// reply at the end. A failed part does not stop the later ones; it only makes the final answer
// false.
void AgentVaultWorkspaceService::Impl::handle_refresh(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    if (state().action_busy)
        return refuse(std::move(reply), id, &state().error,
                      QStringLiteral("Wait for the active Vault action to finish before refreshing."));
    // The order of the rows is the order of the work, whatever order the request uses. A request
    // for browser and workspaces refreshes the list first, so the browse sees the selection that
    // refresh has settled on.
    static const QList<QPair<QString, QString>> table{
        {QStringLiteral("workspaces"), QStringLiteral("vault.refreshWorkspaces")},
        {QStringLiteral("browser"), QStringLiteral("vault.browse")},
        {QStringLiteral("links"), QStringLiteral("vault.refreshShareLinks")},
        {QStringLiteral("activity"), QStringLiteral("vault.refreshActivity")},
        {QStringLiteral("settings"), QStringLiteral("vault.refreshSettings")},
        {QStringLiteral("vault_intake"), QStringLiteral("vault.refreshVaultIntakees")},
        {QStringLiteral("sync_trash"), QStringLiteral("vault.sync.trash.refresh")},
    };
    QSet<QString> domains;
    const QJsonArray given = ipc::request_params(request).value(QStringLiteral("domains")).toArray();
    for (const QJsonValue &value : given) {
        // Names are matched after trimming and lowercasing, so " Links " counts as links. Values
        // that are not strings and unknown names are ignored; if nothing is left, the default pair
        // below is used.
        const QString domain = value.isString() ? value.toString().trimmed().toLower() : QString();
        for (const auto &row : table) {
            if (row.first == domain)
                domains.insert(domain);
        }
    }
    if (domains.isEmpty())
        domains = {QStringLiteral("workspaces"), QStringLiteral("browser")};

    auto sequence = std::make_shared<VaultRefreshWorkerSequence>();
    for (const auto &row : table) {
        if (domains.contains(row.first))
            sequence->methods.append(row.second);
    }
    sequence->workspaces_requested = domains.contains(QStringLiteral("workspaces"));
    sequence->request_id = id;
    sequence->reply = std::move(reply);
    auto self = shared_from_this();
    sequence->step = std::make_shared<std::function<void()>>();
    // The reply callback gets this weak reference to the step. It can continue the sequence only
    // while the step still exists, which ends once the final reply is given.
    std::weak_ptr<std::function<void()>> weak_step = sequence->step;
    *sequence->step = [self, sequence, weak_step] {
        Impl &impl = *self;
        // The loop goes round only for a browse that is skipped. A method that is really started
        // leaves the function, and its reply calls the step again, so two methods never overlap.
        while (!sequence->finished) {
            if (sequence->next >= sequence->methods.size()) {
                sequence->finished = true;
                AgentIpcReply reply = std::move(sequence->reply);
                // A moved-from std::function has no guaranteed value, so it is emptied explicitly.
                // The local copy is then the only holder of the reply.
                sequence->reply = nullptr;
                // Ends the cycle between the sequence and its step.
                std::shared_ptr<std::function<void()>> keep = std::move(sequence->step);
                impl.complete(std::move(reply), sequence->request_id, sequence->all_ok);
                return;
            }
            const QString method = sequence->methods.at(sequence->next++);
            QJsonObject params;
            if (method == QLatin1String("vault.refreshActivity")) {
                params.insert(QStringLiteral("direction"), QStringLiteral("refresh"));
            } else if (method == QLatin1String("vault.browse")) {
                // Selection and lock state are read when the browse is reached, not when the
                // request came in, because an earlier method may have changed them. With no
                // workspace to browse, the refresh fails but goes on.
                if (!impl.selected_workspace()) {
                    sequence->all_ok = false;
                    continue;
                }
                const AgentVaultState &s = impl.state();
                if (!s.unlocked || !s.vault_key) {
                    // A locked workspace cannot be browsed, yet that is no failure. An open is
                    // started here only if the list refresh was not part of the request, as that
                    // refresh sees to the opening itself and a second one would replace it.
                    if (!sequence->workspaces_requested && impl.deps.schedule_active_workspace_open)
                        impl.deps.schedule_active_workspace_open();
                    continue;
                }
                params = QJsonObject{{QStringLiteral("object_id"), s.current_object_id},
                                     {QStringLiteral("scope_object_id"), s.scope_object_id},
                                     {QStringLiteral("fallback_to_root"), true}};
            }
            // The Sync Trash answers for itself in "trash_error"; a Sync Trash that cannot be
            // read must not make the settings beside it look unloaded.
            const bool counts = method != QLatin1String("vault.sync.trash.refresh");
            impl.execute(method, params, [sequence, weak_step, counts](QJsonObject response) {
                // all_ok is tested first, so once it is false a later success cannot turn it back.
                sequence->all_ok = sequence->all_ok && (!counts || step_succeeded(response));
                if (const auto step = weak_step.lock())
                    (*step)();
            });
            return;
        }
    };
    (*sequence->step)();
}

// Admits one refresh at a time and sets up the operation that carries it. The reply is held by
// finish, which answers it once, however many runs the operation makes.
void AgentVaultWorkspaceService::Impl::handle_refresh_workspaces(const QJsonObject &request,
                                                                 AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    auto &r = deps.runtime;
    AgentVaultState &s = state();
    // The worker prefers the stored selection to the one in memory. A refresh that read the store
    // before the save was done could bring back the earlier choice.
    if (*r.workspace_selection_saving)
        return refuse(std::move(reply), id, &s.error,
                      QStringLiteral("Wait for the selected Vault workspace to be saved before refreshing."));
    // The second caller is answered ok at once, before any newer list exists. Its request survives
    // only as the mark, which the running refresh picks up after a successful open.
    if (*r.workspaces_refresh_running) {
        *r.workspaces_refresh_queued = true;
        VF_LOG_DEBUG("desktop_agent vault refresh_coalesced");
        return complete(std::move(reply), id, true);
    }
    if (!signed_in()) {
        s.loading = false;
        return refuse(std::move(reply), id, &s.error, QStringLiteral("Sign in to load Vault workspaces."));
    }
    *r.workspaces_refresh_running = true;
    *r.workspaces_refresh_queued = false;
    auto operation = std::make_shared<AgentVaultWorkspaceRefreshOperation>();
    // Stamped once for the whole operation, repeat runs included. If the selection or the worker
    // generation changes at any point, the remaining steps see the difference and end with false.
    operation->worker_generation = *r.worker_generation;
    operation->selection_generation = *r.workspace_selection_generation;
    *r.workspaces_refresh_operation = operation;
    auto self = shared_from_this();
    // run and finish are stored inside the operation, so a strong reference in them would form a
    // cycle and keep it alive for good.
    std::weak_ptr<AgentVaultWorkspaceRefreshOperation> weak = operation;
    operation->finish = std::make_shared<std::function<void(bool)>>(
        [self, weak, reply = std::move(reply), id](bool ok) mutable {
            const auto operation = weak.lock();
            // Several paths may try to finish, but the reply can be given only once. The flag is
            // set before anything is released, so a nested call ends here.
            if (!operation || operation->completed)
                return;
            operation->completed = true;
            // Keep ourselves alive while the callbacks we live in are released.
            const auto keep_finish = operation->finish;
            operation->run.reset();
            operation->finish.reset();
            Impl &impl = *self;
            auto &r = impl.deps.runtime;
            // Only the operation still registered may clear the shared marks. One that has been
            // replaced would otherwise report its successor as not running and let a further
            // refresh in beside it.
            if (*r.workspaces_refresh_operation == operation) {
                r.workspaces_refresh_operation->reset();
                *r.workspaces_refresh_running = false;
                *r.workspaces_refresh_queued = false;
            }
            // A successful open cleared its own loading; the browse it started since owns the flag.
            if (!ok)
                impl.state().loading = false;
            impl.complete(std::move(reply), id, ok);
        });
    operation->run = std::make_shared<std::function<void()>>(
        [self, weak] {
            if (const auto operation = weak.lock())
                self->run_workspace_refresh(operation);
        });
    (*operation->run)();
}

// One pass: check, fetch in the pool, then apply the result. It may run more than once for the
// same operation when refreshes were coalesced, so it repeats the checks instead of relying on the
// handler's.
void AgentVaultWorkspaceService::Impl::run_workspace_refresh(
    const std::shared_ptr<AgentVaultWorkspaceRefreshOperation> &operation)
{
    if (operation->completed)
        return;
    auto &r = deps.runtime;
    AgentVaultState &s = state();
    // Takes a copy of the shared pointer before the call, because finish clears the operation's
    // own pointer while it runs. After that this does nothing.
    const auto finish = [operation](bool ok) {
        if (const auto finish = operation->finish)
            (*finish)(ok);
    };
    if (*r.workspaces_refresh_operation != operation
        || *r.worker_generation != operation->worker_generation
        || *r.workspace_selection_generation != operation->selection_generation)
        return finish(false);
    if (!signed_in()) {
        s.error = QStringLiteral("Sign in to load Vault workspaces.");
        return finish(false);
    }
    WorkspaceRefreshRequest request;
    request.config = deps.vault_config();
    request.state_store_path = deps.session_state->state_store_path;
    request.state_store_open = deps.session_state->state_store_open;
    const QString account = deps.active_global_account_guid().trimmed();
    // The stored choice is kept per account: account "abc" uses "vault.active_workspace.abc".
    // Without an account the key stays blank and the store is not opened.
    request.selection_key =
        account.isEmpty() ? QString() : QStringLiteral("vault.active_workspace.%1").arg(account);
    request.current_selection = s.selected_workspace_id;
    // Taken anew for each run, unlike the operation's stamps, because a successful run raises this
    // counter itself. Stamped only once, a repeat run would take its own earlier work for a
    // foreign change.
    const std::uint64_t workspaces_generation = *r.workspaces_generation;
    s.loading = true;
    s.error.clear();
    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    const bool queued = deps.worker_pool->enqueue([self, context, operation, request,
                                                   workspaces_generation] {
        WorkspaceRefreshResult result = refresh_workspaces_in_worker(request);
        post_to_runtime(context, [self, operation, result = std::move(result),
                                  workspaces_generation]() mutable {
            Impl &impl = *self;
            auto &r = impl.deps.runtime;
            AgentVaultState &s = impl.state();
            const auto finish = [operation](bool ok) {
                if (const auto finish = operation->finish)
                    (*finish)(ok);
            };
            // The same checks as before queueing, needed again since the state could change while
            // the worker was listing. No field has been written at this point, so a stale list
            // leaves no trace.
            if (operation->completed || *r.workspaces_refresh_operation != operation
                || *r.worker_generation != operation->worker_generation
                || *r.workspace_selection_generation != operation->selection_generation)
                return finish(false);
            if (*r.workspaces_generation != workspaces_generation) {
                // A create that began meanwhile lists the workspaces itself once the vault
                // exists; this older list is superseded, as a coalesced refresh is.
                s.loading = false;
                return finish(s.action_busy);
            }
            s.loading = false;
            // On failure the held list, selection and open workspace all stay as they were; only
            // the error text changes. The status also goes to the check for a rejected sign-in.
            if (!result.list.ok) {
                impl.deps.schedule_auth_rejection_confirmation(result.list.http_status);
                s.error = impl.failure_message(result.list.http_status, result.list.error,
                                               QStringLiteral("Could not load Vault workspaces."));
                return finish(false);
            }
            // Has to run before the lists are swapped, as it copies from the one still held.
            backfill_empty_workspace_presentation_metadata(result.list.workspaces, s.workspaces);
            // A full copy, because replacing the list below destroys the entry the pointer leads
            // to, and the old entry is still needed for comparison.
            std::optional<vault::VaultWorkspace> previous;
            if (const vault::VaultWorkspace *selected = impl.selected_workspace())
                previous = *selected;
            // Makes an open already in flight stale, since it compares this counter when its
            // result arrives. It is raised before the new open is scheduled, so that one stamps
            // the new value.
            ++*r.workspaces_generation;
            s.workspaces = std::move(result.list.workspaces);
            s.selected_workspace_id = result.selected_workspace_id;
            if (impl.deps.restore_immediate_trash_jobs)
                impl.deps.restore_immediate_trash_jobs();
            // Pruning follows the swap, so the caches are measured against the fresh list.
            drop_unlisted(s.workspace_key_contexts, s.workspaces);
            drop_unlisted(s.sync.entitlements_by_workspace, s.workspaces);
            drop_unlisted(s.sync.entitlement_errors_by_workspace, s.workspaces);
            const vault::VaultWorkspace *current = impl.selected_workspace();
            // The open workspace survives only if it is unlocked, was selected before and is still
            // selected, and the two entries are compatible. This also proves that previous and
            // current are set, which the test for changed rights relies on when it dereferences
            // them.
            const bool keep_open = s.unlocked && s.vault_key && current && previous
                                   && vault::vault_workspace_preserves_active_open_context(*previous,
                                                                                          *current);
            // Called with null when nothing is selected any more, for example after an empty list.
            if (!keep_open)
                impl.deps.apply_active_workspace(current);
            // The open workspace listed as it was stays open and is only read again: opening it
            // anew would reset its Vault Sync root under a running pass. A change of rights
            // opens it anew, so the root is read again with them.
            const bool reopen = !keep_open || previous->can_write != current->can_write;
            impl.deps.reconcile_vault_presentation_from_selected_workspace(s);
            ++*r.workspace_metadata_revision;
            *r.workspace_metadata_refresh_pending = false;
            *r.workspace_metadata_retry_at = 0;
            if (!result.selection_read_error.trimmed().isEmpty())
                VF_LOG_WARNING("desktop_agent vault workspace_selection_read_warning error={}",
                               result.selection_read_error);
            s.error.clear();
            VF_LOG_INFO("desktop_agent vault refresh_workspaces_ok workspaces={}", s.workspaces.size());
            std::weak_ptr<Impl> weak_self = self;
            // Continues after the open, or at once when no open is needed. The service is held
            // weakly here, so a callback kept waiting elsewhere does not keep it alive.
            const auto activated = [weak_self, operation](bool ok) {
                const auto self = weak_self.lock();
                if (!self || operation->completed)
                    return;
                auto &r = self->deps.runtime;
                const auto finish = [operation](bool ok) {
                    if (const auto finish = operation->finish)
                        (*finish)(ok);
                };
                if (ok && *r.workspaces_refresh_operation == operation
                    && *r.worker_generation == operation->worker_generation
                    && *r.workspace_selection_generation == operation->selection_generation) {
                    // Many coalesced requests cost one more run. If B and C arrive while A is
                    // running, both set the same mark; it is cleared, the list is fetched once
                    // more, and only then is A answered.
                    if (*r.workspaces_refresh_queued) {
                        *r.workspaces_refresh_queued = false;
                        if (const auto run = operation->run)
                            (*run)();
                        return;
                    }
                    return finish(true);
                }
                finish(false);
            };
            // Having nothing to open counts as success. It still goes through activated, so that a
            // coalesced request gets its run.
            if (!impl.selected_workspace())
                return activated(true);
            if (!reopen) {
                impl.refresh_open_workspace();
                return activated(true);
            }
            if (!impl.deps.schedule_active_workspace_open_then) {
                s.error = QStringLiteral("Vault workspace preload is unavailable.");
                return finish(false);
            }
            // The operation stays registered until the open reports back, so refreshes that arrive
            // during the open are coalesced as well.
            impl.deps.schedule_active_workspace_open_then(activated);
        });
    });
    // The posted half will never run, so the operation is finished here. finish with false also
    // lowers the loading flag raised above.
    if (!queued) {
        s.error = QStringLiteral("IPC worker is unavailable.");
        finish(false);
    }
}

// Builds a request with a fresh id and takes the same path as one over IPC, so the same refusals
// and coalescing apply. done may therefore get true at once when another refresh is already
// running, before its list has arrived.
void AgentVaultWorkspaceService::refresh_workspaces_for_bootstrap(std::function<void(bool)> done)
{
    const QJsonObject request{{QStringLiteral("id"), new_diagnostic_correlation_id()},
                              {QStringLiteral("method"), QStringLiteral("vault.refreshWorkspaces")}};
    d->handle_refresh_workspaces(request, [done = std::move(done)](QJsonObject response) {
        if (done)
            done(response.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool());
    });
}

} // namespace vorlen::desktop::agent_detail
