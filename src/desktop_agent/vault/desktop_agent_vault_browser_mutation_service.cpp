/*
 * Creates folders and renames entries in the open vault. A request is first checked against the
 * shared vault state; then copies of the workspace, key and ids go into an operation that a pool
 * worker runs with its own client. The result is posted back to the runtime context, where two
 * generation counters and the selected workspace decide whether it still applies. A success is
 * answered through a browse of the open folder, a failure through an error text and a snapshot.
 * From admission until that continuation runs, action_busy turns further changes away.
 */
#include "desktop_agent/vault/desktop_agent_vault_browser_mutation_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/vault/desktop_agent_vault_mutation_support.h"
#include "desktop_agent/vault/desktop_agent_vault_workspace_context_service.h"

#include "desktop_client/vault/vault_crypto.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>
#include <QUuid>

#include <algorithm>
#include <exception>

namespace vorlen::desktop::agent_detail {

// Queued jobs and their continuations each hold a shared reference taken with shared_from_this, so
// this object stays alive until the last of them has run or been dropped, even if the service is
// destroyed first.
struct AgentVaultBrowserMutationService::Impl : std::enable_shared_from_this<Impl>
{
    // The status stays 0 when the operation failed before sending its change or threw; only 401
    // changes the text shown to the user.
    struct MutationResult
    {
        bool ok = false;
        int http_status = 0;
        QString error;
    };
    using Operation = std::function<MutationResult(vault::VaultClient &)>;

    Dependencies deps;

    explicit Impl(Dependencies dependencies)
        : deps(std::move(dependencies))
    {}

    AgentVaultState &state() { return *deps.runtime.state; }

    // The pointer leads into the workspaces list and holds only until that list changes, so work
    // that outlives the call needs a copy. The selected id is trimmed before the comparison; null
    // means that no listed workspace has it.
    const vault::VaultWorkspace *selected_workspace() const
    {
        const QString wanted = deps.runtime.state->selected_workspace_id.trimmed();
        for (const vault::VaultWorkspace &workspace : deps.runtime.state->workspaces) {
            if (workspace.workspace_id == wanted)
                return &workspace;
        }
        return nullptr;
    }

    // The snapshot is taken and broadcast here even when there is no reply to call. Error text and
    // busy flag must have their final values before this runs, or every receiver sees the old
    // ones.
    void complete(const AgentIpcReply &reply, const QString &request_id, bool ok)
    {
        const QJsonObject snapshot = deps.broadcast_snapshot();
        if (reply)
            reply(deps.make_snapshot_response(request_id, ok, snapshot));
    }

    // The text goes into the state first because the snapshot that carries it to the caller is
    // built inside complete.
    void refuse(const AgentIpcReply &reply, const QString &request_id, const QString &text)
    {
        state().error = text;
        complete(reply, request_id, false);
    }

    // The scope a change's search index entries are written under.
    QString search_scope(const vault::VaultWorkspace &workspace) const
    {
        return deps.workspace_context_service->search_scope_object_id(workspace);
    }

    // The reply moves into the browse request under the original request id, so the caller gets
    // one answer: the browse result. Folder and scope are read now, so the folder listed is the
    // one open when the change finished, not the one open at admission.
    void browse_after_mutation(const QString &request_id, AgentIpcReply reply)
    {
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

    // Admits one change, runs it on the pool and settles it. changed_message is shown if another
    // workspace or vault is selected by the time the result arrives; failure_message is passed to
    // fallback_error next to the operation's own error.
    void enqueue_mutation(const QString &id, AgentIpcReply reply, const vault::VaultWorkspace &workspace,
                          const vault::VaultClientConfig &config, Operation operation,
                          const QString &changed_message, const QString &failure_message,
                          bool browse_after)
    {
        AgentVaultState &s = state();
        const std::uint64_t worker = *deps.runtime.worker_generation;
        // Taking a new number makes this the newest action. With the counter at 7 the change gets
        // 8; if something else raises it to 9 before the result arrives, the continuation sees the
        // mismatch and leaves the state alone.
        const std::uint64_t mutation = ++*deps.runtime.action_generation;
        s.action_busy = true;
        s.error.clear();
        auto self = shared_from_this();
        const QPointer<QObject> context(deps.runtime_context);
        // The reply is copied into the job rather than moved, because the refusal after a failed
        // enqueue still has to use it.
        const bool queued = deps.worker_pool->enqueue([self, context, workspace, config,
                                                       operation = std::move(operation), changed_message,
                                                       failure_message, browse_after, worker, mutation, id,
                                                       reply]() mutable {
            MutationResult result;
            // A throw becomes an ordinary failed result, so the continuation is posted in either
            // case. Without that, action_busy would stay set and the caller would get no answer.
            try {
                vault::VaultClient client(config);
                result = operation(client);
            } catch (const std::exception &error) {
                result = MutationResult{false, 0, QString::fromUtf8(error.what())};
            } catch (...) {
                result = MutationResult{false, 0, QStringLiteral("Unexpected Vault operation failure.")};
            }
            post_to_runtime(context, [self, workspace, result, changed_message, failure_message,
                                      browse_after, worker, mutation, id, reply = std::move(reply)]() mutable {
                Impl &impl = *self;
                AgentVaultState &s = impl.state();
                // After a mismatch the busy flag may belong to a newer action, so neither it nor
                // the error text is touched; the caller gets ok false with the current snapshot.
                if (*impl.deps.runtime.worker_generation != worker
                    || *impl.deps.runtime.action_generation != mutation)
                    return impl.complete(reply, id, false);
                s.action_busy = false;
                const vault::VaultWorkspace *current = impl.selected_workspace();
                // This comes before the look at the result on purpose: even a successful change is
                // answered with changed_message here, because a browse would now list a folder of
                // a different workspace.
                if (!current || current->workspace_id != workspace.workspace_id
                    || current->vault_id != workspace.vault_id)
                    return impl.refuse(reply, id, changed_message);
                if (result.ok) {
                    if (browse_after)
                        return impl.browse_after_mutation(id, std::move(reply));
                    return impl.complete(reply, id, true);
                }
                // The status is passed on for every failure, including 0; the callback decides
                // what follows from it.
                impl.deps.schedule_auth_rejection_confirmation(result.http_status);
                impl.refuse(reply, id,
                            result.http_status == 401
                                ? QStringLiteral("Sign in required")
                                : impl.deps.fallback_error(result.error, failure_message));
            });
        });
        // The job will not run, so nothing else would take the busy flag back. The raised action
        // number stays as it is, since only equality with it matters.
        if (!queued) {
            s.action_busy = false;
            refuse(reply, id, QStringLiteral("IPC worker is unavailable."));
        }
    }

    void handle_create_folder(const QJsonObject &request, AgentIpcReply reply)
    {
        const QString id = ipc::request_id(request);
        AgentVaultState &s = state();
        if (s.action_busy)
            return complete(reply, id, false);
        // The name is trimmed before the test, so " Reports " becomes "Reports" and a name of
        // blanks alone is refused.
        const QString name =
            ipc::request_params(request).value(QStringLiteral("folder_name")).toString().trimmed();
        if (name.isEmpty())
            return refuse(reply, id, QStringLiteral("Enter a folder name."));
        const vault::VaultWorkspace *selected = deps.workspace_context_service->ensure_writable_unlocked_workspace(
            QStringLiteral("Unlock key material before creating folders."));
        if (!selected)
            return complete(reply, id, false);
        // The worker runs while the runtime thread may change the state, so the workspace, open
        // folder and key are copied here. Dereferencing vault_key relies on the workspace check
        // above having succeeded.
        const vault::VaultWorkspace workspace = *selected;
        const QString vault_id = workspace.vault_id;
        const QString parent = s.current_object_id;
        const vault::Key32 key = *s.vault_key;
        const QString scope = search_scope(workspace);
        Operation operation = [vault_id, parent, key, scope, name](vault::VaultClient &client) {
            // The id is made on this side because the encryption call needs it before the service
            // has seen the folder. The request must carry the same id as client_object_id.
            const QString object_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
            const QJsonObject payload = vault::build_vault_metadata_payload(
                name, QStringLiteral("inode/directory"), 0);
            // A new object starts at generation 1; each rename then counts upwards from the stored
            // value.
            const vault::VaultMetadataEncryptResult sealed = vault::encrypt_vault_object_metadata(
                key, payload, vault_id, parent, QStringLiteral("folder"), vault::VaultMetadataGeneration{1},
                vault::VaultMetadataSchemaVersion{1}, vault::VaultObjectUuid{object_id},
                vault::VaultMetadataAead::v2);
            if (!sealed.ok)
                return MutationResult{false, 0, sealed.error};
            vault::VaultCreateFolderRequest create;
            create.parent_object_id = parent;
            create.client_object_id = object_id;
            create.encrypted_metadata = sealed.metadata;
            // The token is computed from key, vault, parent, type and trimmed name, just as in a
            // rename. Both paths have to pass these in the same form for equal names to give equal
            // tokens.
            create.name_lookup_token_b64 = vault::make_vault_name_lookup_token_b64(
                key, vault_id, parent, QStringLiteral("folder"), name);
            create.name_lookup_token_version = 1;
            create.search_index = vault::build_vault_private_search_index(key, scope, name, QString());
            const vault::VaultMutationResult created = client.create_folder(vault_id, create);
            return MutationResult{created.ok, created.http_status, created.error};
        };
        enqueue_mutation(id, std::move(reply), workspace, deps.vault_config_for_vault_workspace(workspace),
                         std::move(operation),
                         QStringLiteral("Vault workspace changed while creating the folder."),
                         QStringLiteral("Could not create folder."), true);
    }

    // The checks go from the general to the specific: busy, writable workspace, existing entry,
    // not pending deletion, usable name. None of the refusals made here raises the action counter.
    void handle_rename_entry(const QJsonObject &request, AgentIpcReply reply)
    {
        const QString id = ipc::request_id(request);
        AgentVaultState &s = state();
        if (s.action_busy)
            return complete(reply, id, false);
        const vault::VaultWorkspace *selected = deps.workspace_context_service->ensure_writable_unlocked_workspace(
            QStringLiteral("Unlock key material before renaming."));
        if (!selected)
            return complete(reply, id, false);
        const QJsonObject params = ipc::request_params(request);
        const vault::VaultEntry *found = deps.workspace_context_service->entry_by_id(
            params.value(QStringLiteral("object_id")).toString());
        if (!found)
            return refuse(reply, id, QStringLiteral("Select a Vault item to rename."));
        if (found->is_pending_delete)
            return refuse(reply, id, QStringLiteral("Restore this item before renaming it."));
        const QString new_name = params.value(QStringLiteral("new_name")).toString().trimmed();
        if (new_name.isEmpty())
            return refuse(reply, id, QStringLiteral("Enter a new name."));
        const vault::VaultWorkspace workspace = *selected;
        // The entry is copied for the same reason as the workspace: the pointer leads into data
        // that this object does not own and the worker outlives this call.
        const vault::VaultEntry entry = *found;
        const vault::Key32 key = *s.vault_key;
        const vault::VaultIntakeKeyContext intake = s.vault_intake_key_context;
        const QString current_folder = s.current_object_id;
        // An entry that names no parent is taken to lie in the open folder. The value feeds both
        // the encryption and the lookup token, so it has to be settled before the job leaves the
        // runtime thread.
        const QString parent = entry.parent_object_id.isEmpty() ? current_folder : entry.parent_object_id;
        const QString scope = search_scope(workspace);
        Operation operation = [workspace, entry, key, intake, current_folder, parent, scope,
                               new_name](vault::VaultClient &client) {
            QString error;
            // The payload starts from the existing entry, and the three name fields are then set
            // explicitly so that they agree with one another. If it cannot be built, nothing is
            // sent and the error comes back with status 0.
            std::optional<QJsonObject> payload = vault_mutation_support::build_entry_metadata_payload(
                entry, new_name, key, workspace, current_folder, intake, nullptr, &error);
            if (!payload)
                return MutationResult{false, 0, error};
            // The last dot splits the name unless it is the first or last character.
            // "report.tar.gz" has it at 10 of 13 characters, giving "report.tar" and "gz"; ".env"
            // (dot at 0) and "notes." (dot at 5 of 6) keep the whole name and get no extension.
            const qsizetype dot = new_name.lastIndexOf(QLatin1Char('.'));
            const bool has_extension = dot > 0 && dot < new_name.size() - 1;
            const QString extension = has_extension ? new_name.mid(dot + 1) : QString();
            payload->insert(QStringLiteral("name"), new_name);
            payload->insert(QStringLiteral("base_name"), has_extension ? new_name.left(dot) : new_name);
            payload->insert(QStringLiteral("extension"), extension);
            const vault::VaultEncryptedMetadata &current = entry.encrypted_metadata;
            // A stored generation below 1 counts as 1, so a rename writes at least 2; a stored 5
            // becomes 6. A schema version of 2 or more is kept, and anything lower is written as
            // 1.
            const int generation = std::max(current.metadata_generation, 1) + 1;
            const int schema = current.metadata_schema_version >= 2 ? current.metadata_schema_version : 1;
            // The type, object id and cipher setting come from the existing entry, unlike folder
            // creation, which fixes the cipher to v2.
            const vault::VaultMetadataEncryptResult sealed = vault::encrypt_vault_object_metadata(
                key, *payload, workspace.vault_id, parent, entry.type,
                vault::VaultMetadataGeneration{generation}, vault::VaultMetadataSchemaVersion{schema},
                vault::VaultObjectUuid{entry.object_id},
                static_cast<vault::VaultMetadataAead>(current.metadata_aead_alg));
            if (!sealed.ok)
                return MutationResult{false, 0, sealed.error};
            vault::VaultRenameObjectRequest rename;
            rename.object_id = entry.object_id;
            rename.encrypted_metadata = sealed.metadata;
            rename.name_lookup_token_b64 = vault::make_vault_name_lookup_token_b64(
                key, workspace.vault_id, parent, entry.type, new_name);
            rename.name_lookup_token_version = 1;
            rename.search_index = vault::build_vault_private_search_index(key, scope, new_name, extension);
            const vault::VaultMutationResult renamed = client.rename_object(workspace.vault_id, rename);
            return MutationResult{renamed.ok, renamed.http_status, renamed.error};
        };
        enqueue_mutation(id, std::move(reply), workspace, deps.vault_config_for_vault_workspace(workspace),
                         std::move(operation),
                         QStringLiteral("Vault workspace changed while renaming the item."),
                         QStringLiteral("Could not rename Vault item."), true);
    }

    void handle_ipc(const QJsonObject &request, AgentIpcReply reply)
    {
        const QString method = ipc::request_method(request);
        if (method == QLatin1String("vault.createFolder"))
            return handle_create_folder(request, std::move(reply));
        if (method == QLatin1String("vault.renameEntry"))
            return handle_rename_entry(request, std::move(reply));
        refuse(reply, ipc::request_id(request), QStringLiteral("Unsupported Vault browser mutation request."));
    }
};

// Both names must also be tested in handle_ipc; one listed only here would end in the
// unsupported-request refusal.
const QList<QString> &AgentVaultBrowserMutationService::ipc_methods()
{
    static const QList<QString> methods{QStringLiteral("vault.createFolder"),
                                        QStringLiteral("vault.renameEntry")};
    return methods;
}

// The object has to be owned by a shared_ptr from the start, because shared_from_this throws
// without one.
AgentVaultBrowserMutationService::AgentVaultBrowserMutationService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
}

// This drops only the service's own reference; a job still in the queue keeps its own.
AgentVaultBrowserMutationService::~AgentVaultBrowserMutationService() = default;

void AgentVaultBrowserMutationService::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    d->handle_ipc(request, std::move(reply));
}

} // namespace vorlen::desktop::agent_detail
