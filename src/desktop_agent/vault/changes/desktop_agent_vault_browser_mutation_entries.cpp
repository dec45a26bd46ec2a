/*
 * Turns requests to create a folder, rename an entry or move entries into jobs that encrypt
 * metadata and then make a single service call. Each handler does its checks first and answers a
 * refusal at once, then copies the workspace, entries and keys into the job, because the state can
 * change before the job runs. Within a job the sealed metadata, the name lookup token and the
 * request must agree on vault, parent, type and object id. The follow-up passed along with the job
 * browses again so that the listing catches up.
 */
#include "desktop_agent/vault/changes/desktop_agent_vault_browser_mutation_service_p.h"

#include "desktop_agent/vault/changes/desktop_agent_vault_mutation_support.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"

#include "desktop_client/vault/vault_crypto.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QUuid>

#include <algorithm>

// New folders, renames and moves: each seals the changed entry's metadata again, bound to its
// parent, under a raised generation.
namespace vorlen::desktop::agent_detail {

void AgentVaultBrowserMutationService::Impl::handle_create_folder(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    // Tested before anything is read from the request, so a second action gets no further while
    // one is running.
    if (s.action_busy)
        return turn_down(reply, id, vault_action_busy_text());
    const QString name =
        ipc::request_params(request).value(QStringLiteral("folder_name")).toString().trimmed();
    // The name is already trimmed, so one made only of spaces is refused too.
    if (name.isEmpty())
        return refuse(reply, id, QStringLiteral("Enter a folder name."));
    const vault::VaultWorkspace *selected = deps.workspace_context_service->ensure_writable_unlocked_workspace(
        QStringLiteral("Unlock key material before creating folders."));
    // The sentence for the user was passed into the call above, so this ends the request without a
    // text of its own.
    if (!selected)
        return complete(reply, id, false);
    const vault::VaultWorkspace workspace = *selected;
    const QString vault_id = workspace.vault_id;
    // The parent is fixed when the request arrives; opening another folder while the job waits
    // does not change where the new one is created.
    const QString parent = s.current_object_id;
    // The dereference relies on the unlocked check above having returned a workspace.
    const vault::Key32 key = *s.vault_key;
    const QString scope = search_scope(workspace);
    Operation operation = [vault_id, parent, key, scope, name](vault::VaultClient &client) {
        // The id is made here and not by the service, because the metadata is sealed against it
        // before the service hears of the folder. The same id must therefore go out as
        // client_object_id.
        const QString object_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        const QJsonObject payload = vault::build_vault_metadata_payload(
            name, QStringLiteral("inode/directory"), 0);
        // A new object starts at generation 1; later renames and moves count up from there.
        const vault::VaultMetadataEncryptResult sealed = vault::encrypt_vault_object_metadata(
            key, payload, vault_id, parent, QStringLiteral("folder"), vault::VaultMetadataGeneration{1},
            vault::VaultMetadataSchemaVersion{1}, vault::VaultObjectUuid{object_id},
            vault::VaultMetadataAead::v2);
        // Status 0 marks a failure that happened before any service call was made.
        if (!sealed.ok)
            return MutationResult{false, 0, sealed.error};
        vault::VaultCreateFolderRequest create;
        create.parent_object_id = parent;
        create.client_object_id = object_id;
        create.encrypted_metadata = sealed.metadata;
        // Derived with the vault key from the same vault, parent, type and name as the sealed
        // metadata. A change to one of these inputs has to be made in both places.
        create.name_lookup_token_b64 = vault::make_vault_name_lookup_token_b64(
            key, vault_id, parent, QStringLiteral("folder"), name);
        create.name_lookup_token_version = 1;
        // The last argument is the extension, which a folder does not have.
        create.search_index = vault::build_vault_private_search_index(key, scope, name, QString());
        const vault::VaultMutationResult created = client.create_folder(vault_id, create);
        return MutationResult{created.ok, created.http_status, created.error};
    };
    enqueue_mutation(id, std::move(reply), workspace, deps.vault_config_for_vault_workspace(workspace),
                     std::move(operation),
                     QStringLiteral("Vault workspace changed while creating the folder."),
                     QStringLiteral("Could not create folder."), browse_follow_up(id));
}

void AgentVaultBrowserMutationService::Impl::handle_rename_entry(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    if (s.action_busy)
        return turn_down(reply, id, vault_action_busy_text());
    const vault::VaultWorkspace *selected = deps.workspace_context_service->ensure_writable_unlocked_workspace(
        QStringLiteral("Unlock key material before renaming."));
    if (!selected)
        return complete(reply, id, false);
    const QJsonObject params = ipc::request_params(request);
    const vault::VaultEntry *found = deps.workspace_context_service->entry_by_id(
        params.value(QStringLiteral("object_id")).toString());
    if (!found)
        return refuse(reply, id, QStringLiteral("Select a Vault item to rename."));
    // Checked here so that an item waiting for deletion is turned away before any encryption or
    // service call.
    if (found->is_pending_delete)
        return refuse(reply, id, QStringLiteral("Restore this item before renaming it."));
    const QString new_name = params.value(QStringLiteral("new_name")).toString().trimmed();
    if (new_name.isEmpty())
        return refuse(reply, id, QStringLiteral("Enter a new name."));
    const vault::VaultWorkspace workspace = *selected;
    // Copied because the job needs the entry's old metadata later, when the listing that the
    // pointer refers to may have been replaced.
    const vault::VaultEntry entry = *found;
    const vault::Key32 key = *s.vault_key;
    const vault::VaultIntakeKeyContext intake = s.vault_intake_key_context;
    const QString current_folder = s.current_object_id;
    // A rename leaves the item where it is, so its metadata is sealed against its present parent.
    // An entry that carries no parent id is taken to lie in the folder now open.
    const QString parent = entry.parent_object_id.isEmpty() ? current_folder : entry.parent_object_id;
    const QString scope = search_scope(workspace);
    Operation operation = [workspace, entry, key, intake, current_folder, parent, scope,
                           new_name](vault::VaultClient &client) {
        QString error;
        // The payload is rebuilt from the existing entry so that its other fields survive the
        // rename. The name output is not wanted here, as the new name is already known; the move
        // below does ask for it.
        std::optional<QJsonObject> payload = vault_mutation_support::build_entry_metadata_payload(
            entry, new_name, key, workspace, current_folder, intake, nullptr, &error);
        if (!payload)
            return MutationResult{false, 0, error};
        // A dot counts only with text on both sides. "report.final.pdf" has its last dot at 12 and
        // splits into "report.final" and "pdf"; ".gitignore" (dot at 0) and "notes." (dot at 5,
        // size 6) have no extension and keep the whole name as base name.
        const qsizetype dot = new_name.lastIndexOf(QLatin1Char('.'));
        const bool has_extension = dot > 0 && dot < new_name.size() - 1;
        const QString extension = has_extension ? new_name.mid(dot + 1) : QString();
        // The three name fields are replaced together, since a stale base name or extension would
        // contradict the new name.
        payload->insert(QStringLiteral("name"), new_name);
        payload->insert(QStringLiteral("base_name"), has_extension ? new_name.left(dot) : new_name);
        payload->insert(QStringLiteral("extension"), extension);
        const vault::VaultEncryptedMetadata &current = entry.encrypted_metadata;
        // A missing generation counts as 1: stored 0 or 1 gives 2, and stored 5 gives 6.
        const int generation = std::max(current.metadata_generation, 1) + 1;
        // Keeps a schema version of 2 or more and treats anything lower as 1, so a rename never
        // moves an entry to another schema.
        const int schema = current.metadata_schema_version >= 2 ? current.metadata_schema_version : 1;
        // Uses the algorithm recorded with the entry, where folder creation always picks v2, so a
        // rename does not change how the entry is encrypted.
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
        // The token depends on the name, so it has to be made again with the new one, and so does
        // the search index below.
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
                     QStringLiteral("Could not rename Vault item."), browse_follow_up(id));
}

void AgentVaultBrowserMutationService::Impl::handle_move_entries(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    if (s.action_busy)
        return turn_down(reply, id, vault_action_busy_text());
    const vault::VaultWorkspace *selected = deps.workspace_context_service->ensure_writable_unlocked_workspace(
        QStringLiteral("Unlock key material before moving items."));
    if (!selected)
        return complete(reply, id, false);
    const QJsonObject params = ipc::request_params(request);
    const QList<QString> ids = vault_browser_mutation_detail::object_ids_param(params);
    // With no destination in the request, the items go to the folder that is open now.
    QString destination = params.value(QStringLiteral("parent_object_id")).toString().trimmed();
    if (destination.isEmpty())
        destination = s.current_object_id;
    std::vector<vault::VaultEntry> entries;
    // The selection is accepted or refused as a whole: the first unsuitable item ends the request
    // before any job is queued.
    for (const QString &object_id : ids) {
        const vault::VaultEntry *entry = deps.workspace_context_service->entry_by_id(object_id);
        if (!entry)
            return refuse(reply, id, QStringLiteral("Select Vault items to move."));
        if (entry->is_pending_delete)
            return refuse(reply, id, QStringLiteral("Restore selected items before moving them."));
        // Catches a move into the folder the item is already in and a move of a folder into
        // itself. The first wording fits a single item; with several selected, the text does not
        // say which one was at fault.
        if (destination == entry->parent_object_id || destination == entry->object_id)
            return refuse(reply, id,
                          ids.size() == 1 ? QStringLiteral("That item is already in this folder.")
                                          : QStringLiteral("One or more selected items cannot move here."));
        entries.push_back(*entry);
    }
    // Reached with no entries only when the request named no ids, since an unknown id was refused
    // in the loop.
    if (entries.empty())
        return refuse(reply, id, QStringLiteral("Select Vault items to move."));
    // A folder moved below itself is left to the service, which sees the whole tree.
    const vault::VaultWorkspace workspace = *selected;
    const vault::Key32 key = *s.vault_key;
    const vault::VaultIntakeKeyContext intake = s.vault_intake_key_context;
    const QString current_folder = s.current_object_id;
    const QString scope = search_scope(workspace);
    Operation operation = [workspace, entries, key, intake, current_folder, scope,
                           destination](vault::VaultClient &client) {
        vault::VaultMoveObjectRequest move;
        // The request names the first entry by itself as well as in the full list filled below.
        // The selection was checked to be non-empty, which front() needs.
        move.object_id = entries.front().object_id;
        move.parent_object_id = destination;
        for (const vault::VaultEntry &entry : entries) {
            QString name;
            QString error;
            // The name comes back through the output argument, and the token and the search index
            // below are built from that value.
            const std::optional<QJsonObject> payload = vault_mutation_support::build_entry_metadata_payload(
                entry, entry.name, key, workspace, current_folder, intake, &name, &error);
            if (!payload)
                return MutationResult{false, 0, error};
            const vault::VaultEncryptedMetadata &current = entry.encrypted_metadata;
            // This is the current generation, not the raised one, because the update needs both.
            // Stored 0 gives expected 1 and sealed 2; stored 5 gives expected 5 and sealed 6.
            const int generation = current.metadata_generation < 2 ? 1 : current.metadata_generation;
            const int schema = current.metadata_schema_version >= 2 ? current.metadata_schema_version : 1;
            // Sealed against the destination and not the old parent, so this metadata fits only
            // once the move has taken place.
            const vault::VaultMetadataEncryptResult sealed = vault::encrypt_vault_object_metadata(
                key, *payload, workspace.vault_id, destination, entry.type,
                vault::VaultMetadataGeneration{generation + 1}, vault::VaultMetadataSchemaVersion{schema},
                vault::VaultObjectUuid{entry.object_id},
                static_cast<vault::VaultMetadataAead>(current.metadata_aead_alg));
            // One entry that cannot be sealed ends the whole job. The service has not been called
            // yet, so none of the others has moved.
            if (!sealed.ok)
                return MutationResult{false, 0, sealed.error};
            vault::VaultMoveMetadataUpdate update;
            update.object_id = entry.object_id;
            // States which generation the new metadata was built from, so that it can be compared
            // with the stored one.
            update.expected_metadata_generation = generation;
            update.encrypted_metadata = sealed.metadata;
            update.name_lookup_token_b64 = vault::make_vault_name_lookup_token_b64(
                key, workspace.vault_id, destination, entry.type, name);
            update.name_lookup_token_version = 1;
            update.search_index = vault::build_vault_private_search_index(
                key, scope, name, payload->value(QStringLiteral("extension")).toString());
            // Both lists grow together, giving each moved id exactly one metadata update in the
            // same order.
            move.object_ids.push_back(entry.object_id);
            move.metadata_updates.push_back(std::move(update));
        }
        // All entries go out in one call, so there is one result to report for the whole
        // selection.
        const vault::VaultMutationResult moved = client.move_object(workspace.vault_id, move);
        return MutationResult{moved.ok, moved.http_status, moved.error};
    };
    // Holds a shared pointer because it runs after this handler has returned, and its own copy of
    // the workspace so that the replan concerns the vault of the move even if the selection has
    // changed. The replan hook is optional and is called before browsing.
    FollowUp follow_up = [self = shared_from_this(), id, workspace](AgentIpcReply done) {
        if (self->deps.schedule_sync_replan)
            self->deps.schedule_sync_replan(workspace);
        self->browse_after_mutation(id, std::move(done));
    };
    enqueue_mutation(id, std::move(reply), workspace, deps.vault_config_for_vault_workspace(workspace),
                     std::move(operation), QStringLiteral("Vault workspace changed while moving the selected items."),
                     QStringLiteral("Could not move Vault item."), std::move(follow_up));
}

} // namespace vorlen::desktop::agent_detail
