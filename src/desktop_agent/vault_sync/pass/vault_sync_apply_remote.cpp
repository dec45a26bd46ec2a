/*
 * Carries local changes over to the vault: it creates folders, renames and moves objects, and
 * sends locally deleted items to the vault's trash. Renames, moves and deletes recheck the local
 * side, build a request that names the versions they expect, save that request as an intent row,
 * and only then call the vault. Folder creation saves no intent; it queues a tracking row and puts
 * the new id into pass.remote_folder_ids, where later creations and moves look up their parent. A
 * rename, move or delete that goes through sets stop_after_action, and an intent left in the store
 * is there for recovery in a later pass.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_apply_remote.h"

#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault_sync/pass/vault_sync_intent_recovery.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "desktop_client/vault/vault_browser.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QQueue>
#include <QSet>
#include <QUuid>

#include <sys/stat.h>

#include <algorithm>

namespace vorlen::desktop::vault_sync {

namespace {

QString apply_remote_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

QString apply_remote_fallback(const QString &error, const char *text)
{
    return vault_sync_fallback_error(error, apply_remote_text(text));
}

QString apply_remote_new_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

std::int64_t apply_remote_now()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The vault refused for certain: anything else may have been applied before the answer was lost.
bool apply_remote_refused_for_certain(int status)
{
    // A 409 or 404 is thus a certain refusal, while 408, 499, 500 or a status of 0 leaves the
    // outcome open and the intent in place.
    return status >= 400 && status <= 498 && status != 408;
}

QString apply_remote_compact_json(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString apply_remote_under_root(const VaultSyncPass &pass, const QString &relative)
{
    return vault_sync_clean_absolute_path(pass.root_absolute_path + QLatin1Char('/') + relative);
}

bool apply_remote_root_unchanged(const VaultSyncPass &pass)
{
    // A context without the callback counts as current. Where one is set it is asked first, and
    // the root's identity is compared only if the generation still holds.
    const bool generation_current = !pass.context.context_generation_is_current
        || pass.context.context_generation_is_current(pass.context.context_generation);
    return generation_current
        && vault_sync_native_path_identity_matches(
            pass.root_absolute_path, pass.root_native_identity);
}

bool apply_remote_generation_failure(const VaultSyncPass &pass, const QString &error_code)
{
    return vault::vault_error_has_authorization_generation_failure_context(
        pass.snapshot.authorization_generation, error_code);
}

// Only records the condition. Callers that let the pass go on raise state.skipped themselves, and
// the others return a failed result.
void apply_remote_condition(VaultSyncPass &pass, const char *severity, const char *category,
    const char *reason, const Action &action, const QString &message)
{
    pass.result.conditions.push_back(pass.condition(QString::fromUtf8(severity),
        QString::fromUtf8(category), QString::fromUtf8(reason), action.relative_path,
        action.local_relative_path, action.local_path, action.name, message));
}

// The intent columns every change of an existing vault object shares.
DesktopVaultSyncMutationIntent apply_remote_intent(const VaultSyncPass &pass, const Action &action,
    const char *kind, const QString &object_id, const QJsonObject &request)
{
    // The caller adds the destination: a relocation sets both target paths and the two native
    // identities, a delete only the current local path. The expected values come from the remote
    // item the plan was made with, so the row keeps the state the change was based on.
    DesktopVaultSyncMutationIntent intent;
    intent.intent_id = apply_remote_new_id();
    intent.sync_root_id = pass.root.sync_root_id;
    intent.mutation_kind = QString::fromUtf8(kind);
    intent.mutation_state = QString::fromUtf8(vault_sync_intent_state_prepared);
    intent.object_id = object_id;
    intent.source_relative_path = normalize_relative_path(action.source_relative_path);
    intent.source_local_relative_path = normalize_relative_path(action.source_local_relative_path);
    intent.expected_parent_object_id = action.remote_item.parent_object_id;
    intent.expected_object_version = action.remote_item.object_version;
    intent.expected_metadata_generation = action.remote_item.metadata_generation;
    intent.authorization_generation = pass.snapshot.authorization_generation;
    // The payload is the request's own JSON, so the stored row describes the change that is about
    // to be sent.
    intent.request_payload_version = 1;
    intent.request_payload_json = apply_remote_compact_json(request);
    intent.created_at = apply_remote_now();
    intent.updated_at = intent.created_at;
    return intent;
}

// A refused or failed change: the intent goes only when the vault certainly did nothing.
VaultSyncWorkerResult apply_remote_request_failed(VaultSyncPass &pass, const Action &action,
    const DesktopVaultSyncMutationIntent &intent, const vault::VaultMutationResult &result,
    const char *fallback, const char *conflict_reason, const char *failed_reason)
{
    pass.record_vault_failure(result, apply_remote_generation_failure(pass, result.error_code));
    // A 409 removes the intent and is reported with conflict_reason. A 503 keeps it and is
    // reported with failed_reason, because the change may have gone through. The pass fails in
    // both cases, whether or not the removal succeeds.
    if (apply_remote_refused_for_certain(result.http_status))
        (void)pass.store->remove_vault_sync_mutation_intent(intent.intent_id);
    const QString message = apply_remote_fallback(result.error, fallback);
    apply_remote_condition(pass, "skipped", "remote-mutation",
        result.http_status == 409 ? conflict_reason : failed_reason, action, message);
    return pass.failed_result(message);
}

// ---- Vault Trash ----------------------------------------------------------------------------

// True while every local path of the deleted item is still absent and the root and the delete
// policy are those the plan was made under.
bool apply_remote_local_deletion_still_applies(
    const VaultSyncPass &pass, const Action &action, QString *error)
{
    // With restore_local_deletes set the check fails at once, before a single path is looked at,
    // so such a pass sends no deletion to the vault.
    if (!apply_remote_root_unchanged(pass) || pass.context.restore_local_deletes) {
        *error = apply_remote_text("The Vault Sync root or delete policy changed before deletion.");
        return false;
    }
    // The item could be back at the path it was tracked under or at the one it was deleted from,
    // so both are looked at. For a.txt and b.txt that gives two probes, for twice the same path
    // one, and empty paths are dropped.
    QStringList paths { normalize_relative_path(action.source_local_relative_path) };
    const QString current = normalize_relative_path(action.delete_local_relative_path);
    if (!current.isEmpty() && !paths.contains(current))
        paths.append(current);
    paths.removeAll(QString());
    // Without a path nothing proves the item is gone; the root itself is never the item.
    if (paths.isEmpty()) {
        *error = apply_remote_text("The locally deleted path could not be rechecked safely.");
        return false;
    }
    // A folder where the deleted file was (or a file where the folder was) is a new item that
    // waits for this deletion; the deleted one has not come back.
    const bool deleted_is_folder = vault_sync_item_kind(action.remote_item) == QLatin1String("folder")
        || action.tracking_item.object_kind.trimmed().toLower() == QLatin1String("folder");
    // Each path has to pass, and the first that does not decides the message. A failed probe
    // counts against the deletion, since a path that cannot be read may still hold the item.
    for (const QString &path : paths) {
        const QString absolute = apply_remote_under_root(pass, path);
        const VaultSyncNativePathProbeResult probe = vault_sync_native_path_probe(absolute);
        if (probe.state == VaultSyncNativePathState::Missing
            || (probe.state == VaultSyncNativePathState::Present
                && vault_sync_path_holds_other_kind(absolute, deleted_is_folder)))
            continue;
        *error = probe.state == VaultSyncNativePathState::Failed
            ? apply_remote_text("The locally deleted path could not be rechecked safely.")
            : apply_remote_text(
                "The locally deleted path reappeared before Vault Trash was applied.");
        return false;
    }
    error->clear();
    return true;
}

// The item came back while the vault moved it to its trash: bring it back there too.
VaultSyncWorkerResult apply_remote_compensate_reappeared(VaultSyncPass &pass, const Action &action,
    const DesktopVaultSyncMutationIntent &intent, const QString &object_id,
    const QString &recheck_error)
{
    // Called after the vault accepted the deletion and the local recheck failed. It returns a
    // failed result even when the restore works, because the plan rested on the item being gone
    // and that no longer holds.
    vault::VaultRestoreObjectRequest request;
    request.object_id = object_id;
    request.object_ids = { object_id };
    const vault::VaultMutationResult restored = pass.restore_object(request);
    // When the restore fails, the committed intent and the tracking row are left as they are, so
    // the store still shows a deletion that the vault carried out.
    if (!restored.ok) {
        apply_remote_condition(pass, "warning", "remote-mutation",
            "local-delete-compensation-failed", action,
            vault_sync_fallback_error(restored.error, recheck_error));
        pass.record_vault_failure(restored, false);
        return pass.failed_result(apply_remote_fallback(restored.error,
            "The local item reappeared, but Vault Sync could not restore its Vault object."));
    }
    QString error;
    bool saved = true;
    // An action without a tracked path has no row to correct, and saved stays true. Otherwise the
    // missing time is set back to 0, so that the earlier absence no longer counts against the item
    // that returned.
    if (!action.tracking_item.relative_path.trimmed().isEmpty()) {
        DesktopVaultSyncItem row = action.tracking_item;
        row.local_missing_since_ms = 0;
        row.updated_at = apply_remote_now();
        saved = pass.store->save_vault_sync_item(row, &error);
    }
    // The short circuit keeps the intent in the store if the row could not be saved; it is removed
    // only once the tracking row is right again.
    if (!saved || !pass.store->remove_vault_sync_mutation_intent(intent.intent_id, &error))
        return pass.failed_result(apply_remote_fallback(
            error, "Could not finish recovery after the local item reappeared."));
    return pass.failed_result(apply_remote_text(
        "The local item reappeared during Vault Trash and was restored in Vault."));
}

// ---- renames and moves ----------------------------------------------------------------------

bool apply_remote_is_regular_or_folder(const QString &path, bool folder)
{
    struct stat info
    {
    };
    // lstat looks at the link itself, so a symbolic link is neither a folder nor a regular file
    // here, whatever it points to. A failed call counts as not available.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

// True while the local rename or move the action mirrors is still exactly as the scan saw it.
bool apply_remote_relocation_endpoints_hold(
    VaultSyncPass &pass, const Action &action, QString *error)
{
    // The checks run from cheap to costly: root, destination identity, file type, old name, and
    // last the content hash. The first that fails sets the error and ends the check.
    if (!apply_remote_root_unchanged(pass)) {
        *error = apply_remote_text("The Vault Sync root or policy changed before the mutation.");
        return false;
    }
    // The action carries the identity as text. If no identity can be read from it, the destination
    // counts as changed, because there is nothing to compare the path with.
    const auto destination
        = vault_sync_native_path_identity_from_string(action.destination_native_identity);
    if (!destination || !vault_sync_native_path_identity_matches(action.local_path, destination)) {
        *error = apply_remote_text("The relocation destination changed after it was scanned.");
        return false;
    }
    if (!apply_remote_is_regular_or_folder(action.local_path, action.is_folder)) {
        *error = apply_remote_text("The relocation destination is no longer available.");
        return false;
    }

    const QString source_local = normalize_relative_path(action.source_local_relative_path);
    const QString source_path = apply_remote_under_root(pass, source_local);
    const VaultSyncNativePathProbeResult probe = vault_sync_native_path_probe(source_path);
    const auto replacement
        = vault_sync_native_path_identity_from_string(action.source_replacement_native_identity);
    // Starts false, so each case has to prove itself. After a rename of a.txt to b.txt the old
    // name must be missing; if the scan found a new a.txt there, that same file must still be
    // present. For Photo.jpg to photo.jpg the old name may still answer, but only with the
    // destination's identity. A failed probe leaves it false.
    bool source_holds = false;
    if (replacement) {
        // Another item took the old name legitimately; it must still be that item.
        source_holds = probe.state == VaultSyncNativePathState::Present
            && vault_sync_native_path_identity_matches(source_path, replacement);
    } else if (probe.state == VaultSyncNativePathState::Missing) {
        source_holds = true;
    } else if (probe.state == VaultSyncNativePathState::Present) {
        // A case-only rename on a volume that ignores case still answers at the old name.
        source_holds = vault_sync_intent_paths_case_only(source_local,
                           normalize_relative_path(action.local_relative_path), pass.policy)
            && vault_sync_native_path_identity_matches(source_path, destination);
    }
    if (!source_holds) {
        *error = probe.state == VaultSyncNativePathState::Failed
            ? apply_remote_text("The relocation source could not be rechecked safely.")
            : apply_remote_text("The relocation source binding changed after it was scanned.");
        return false;
    }

    // A file can be rewritten in place and keep its identity, so its bytes are hashed again when
    // the action has a digest. Folders and files without a digest skip this step. Both digests are
    // trimmed and lowercased, as they are compared as text.
    const QString expected_sha256 = action.content_sha256.trimmed().toLower();
    if (!action.is_folder && !expected_sha256.isEmpty()) {
        const QString relative = normalize_relative_path(action.local_relative_path);
        std::optional<DesktopUploadSourceIdentity> scanned_identity;
        if (!relative.isEmpty())
            scanned_identity = pass.scan_source_identity(relative);
        QString hash_error;
        const QString digest = vault_sync_scanned_file_sha256_hex(
            action.local_path, pass.context.transfer_resources, &hash_error, scanned_identity,
            pass.context.background_work_allowed, [&pass] { return pass.cancel_requested(); },
            [&pass](bool waiting) {
                // exchange returns the previous value, so progress is published only when the
                // waiting state flips and not on each callback.
                if (pass.waiting_for_memory.exchange(waiting) != waiting)
                    pass.publish_progress();
            });
        // A mismatch can also come from a hash run that did not finish. If hashing left an error
        // text, that text is reported instead of the claim that the contents changed.
        if (digest.trimmed().toLower() != expected_sha256) {
            *error = hash_error.trimmed().isEmpty() ? apply_remote_text(
                         "The relocation destination contents changed after it was scanned.")
                                                    : hash_error.trimmed();
            return false;
        }
    }
    error->clear();
    return true;
}

// "base_name" and "extension" of a file name: split at a last dot that neither starts nor ends it.
void apply_remote_set_name(QJsonObject &metadata, const QString &name, bool folder)
{
    metadata.insert(QStringLiteral("name"), name);
    // For example, report.tar.gz gives report.tar and gz. The names .profile and "notes." stay
    // whole with an empty extension, and so does a folder called v1.2.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const bool split = !folder && dot > 0 && dot < name.size() - 1;
    metadata.insert(QStringLiteral("base_name"), split ? name.left(dot) : name);
    metadata.insert(QStringLiteral("extension"), split ? name.mid(dot + 1) : QString());
}

VaultSyncRelocationMetadata apply_remote_relocation_metadata(
    const VaultSyncPass &pass, const Action &action, const QString &new_parent, QString *error)
{
    // The metadata is opened under the old parent, given the new name and sealed under the new
    // parent. The parent id goes into the sealing, so a move needs new metadata even if the name
    // stays the same. prepared.ok is set only at the very end, so each early return hands back a
    // result the caller must not use.
    VaultSyncRelocationMetadata prepared;
    // An action made from the tree's nodes rather than a plan still holds the texts apart.
    vault::VaultSyncItem item = action.remote_item;
    if (!pass.envelope_texts.restore(item)) {
        *error = apply_remote_text("Could not read Vault metadata for the local rename or move.");
        return prepared;
    }
    const QString kind = vault_sync_item_kind(item);
    const QString name = action.name.trimmed();
    const QString parent = new_parent.trimmed();
    const bool folder = kind == QLatin1String("folder");
    if (name.isEmpty() || parent.isEmpty() || (!folder && kind != QLatin1String("file"))) {
        *error = apply_remote_text("Vault Sync could not prepare the local rename or move.");
        return prepared;
    }
    const QString &vault_id = pass.context.workspace.vault_id;
    const vault::Key32 &key = pass.context.metadata_key;

    QJsonObject metadata;
    QString old_name;
    if (item.has_encrypted_metadata) {
        const vault::VaultMetadataDecryptResult opened = vault::decrypt_vault_object_metadata(key,
            *item.encrypted_metadata, vault_id, item.parent_object_id, kind,
            pass.context.intake_key_context, vault::VaultObjectUuid(item.object_id));
        if (!opened.ok) {
            *error = apply_remote_fallback(
                opened.error, "Could not read Vault metadata for the local rename or move.");
            return prepared;
        }
        // The opened metadata is edited and not rebuilt, so its other fields survive the rename.
        // The old name is kept for the comparison of lookup tokens further down.
        metadata = opened.metadata;
        old_name = metadata.value(QStringLiteral("name")).toString().trimmed();
    } else {
        metadata = vault::build_vault_metadata_payload(
            name, QString(), action.tracking_item.local_last_modified_ms);
    }
    if (!folder) {
        // A file whose stored format this client cannot check would be sealed blind.
        vault::VaultEntry entry;
        if (!vault::vault_entry_set_authenticated_format_expectation(&entry, metadata)) {
            *error = apply_remote_text("Vault encrypted-file format is unsupported or malformed.");
            return prepared;
        }
    }
    apply_remote_set_name(metadata, name, folder);

    // The new metadata is sealed one generation above the one it replaces: 5 is expected and 6 is
    // sealed. A generation below 1 is raised to 1, so 0 becomes an expected 1 and a sealed 2.
    prepared.expected_metadata_generation = std::max(1, item.metadata_generation);
    prepared.new_metadata_generation = prepared.expected_metadata_generation + 1;
    const vault::VaultMetadataEncryptResult sealed
        = vault::encrypt_vault_object_metadata(key, metadata, vault_id, parent, kind,
            vault::VaultMetadataGeneration(prepared.new_metadata_generation),
            vault::VaultMetadataSchemaVersion(std::max(1, item.metadata_schema_version)),
            vault::VaultObjectUuid(item.object_id),
            static_cast<vault::VaultMetadataAead>(item.encrypted_metadata->metadata_aead_alg));
    if (!sealed.ok) {
        *error = apply_remote_fallback(
            sealed.error, "Could not prepare Vault metadata for the local rename or move.");
        return prepared;
    }
    // The sealed result is checked against the new parent, kind and name before anything is sent.
    // Without this, metadata that cannot be read back would be found out only after it had
    // replaced the old.
    const vault::VaultMetadataValidationResult checked
        = vault::validate_vault_object_metadata(key, sealed.metadata, vault_id, parent, kind, name,
            pass.context.intake_key_context, vault::VaultObjectUuid(item.object_id));
    if (!checked.ok) {
        *error = apply_remote_fallback(
            checked.error, "Could not validate Vault metadata for the local rename or move.");
        return prepared;
    }
    prepared.encrypted_metadata = sealed.metadata;
    prepared.name_lookup_token_b64
        = vault::make_vault_name_lookup_token_b64(key, vault_id, parent, kind, name);
    // True only when the parent is unchanged, the old name is known and both names yield the same
    // token. A rename whose token stays the same has to announce that; the move request does not
    // carry this flag.
    prepared.allow_unchanged_name_lookup_token = !old_name.isEmpty()
        && item.parent_object_id.trimmed() == parent
        && vault::make_vault_name_lookup_token_b64(key, vault_id, parent, kind, old_name)
            == prepared.name_lookup_token_b64;
    // Built from the extension that apply_remote_set_name wrote above, so the name has to be set
    // before this point.
    prepared.search_index
        = vault::build_vault_private_search_index(key, pass.context.search_scope_object_id, name,
            metadata.value(QStringLiteral("extension")).toString());
    prepared.ok = true;
    error->clear();
    return prepared;
}

VaultSyncPhaseExit apply_remote_relocate(
    VaultSyncPass &pass, VaultSyncApplyState &state, const Action &action, bool move)
{
    // Shared by rename and move. The order matters: recheck the local side, prepare the metadata,
    // save the intent, call the vault, commit the tracking rows. A failure before the intent
    // leaves the store untouched, and one after the vault has accepted leaves the intent behind
    // for recovery.
    QString object_id = action.object_id.trimmed();
    if (object_id.isEmpty())
        object_id = action.remote_item.object_id.trimmed();
    // For a move the pass's own map comes first, because it knows folders that were created or
    // relocated earlier in this pass; the planned id is the default. A rename stays under the
    // parent the object has now.
    const QString new_parent = move
        ? pass.remote_folder_ids.value(action.parent_relative_path, action.parent_object_id)
              .trimmed()
        : action.remote_item.parent_object_id.trimmed();
    if (object_id.isEmpty())
        return pass.failed_result(
            apply_remote_text("Vault Sync could not resolve the relocation destination."));
    // A move into a folder the vault does not hold yet waits for a later pass, as an upload
    // there does: one such item must not stop the rest of the pass, each pass again.
    if (new_parent.isEmpty()) {
        apply_remote_condition(
            pass, "skipped", "remote-folder", "missing-remote-parent-folder", action, QString());
        state.skipped += 1;
        return std::nullopt;
    }

    QString error;
    // Checked just before the request is prepared, since the plan may be older than the latest
    // local change. Sending a rename the user has since undone would move the vault away from the
    // local state.
    if (!apply_remote_relocation_endpoints_hold(pass, action, &error)) {
        apply_remote_condition(
            pass, "skipped", "local-filesystem", "relocation-endpoint-changed", action, error);
        return pass.failed_result(error);
    }
    const VaultSyncRelocationMetadata prepared
        = apply_remote_relocation_metadata(pass, action, new_parent, &error);
    if (!prepared.ok) {
        apply_remote_condition(
            pass, "skipped", "remote-mutation", "relocation-metadata-failed", action, error);
        return pass.failed_result(error);
    }

    const vault::VaultSyncItem &item = action.remote_item;
    QJsonObject payload;
    vault::VaultMoveObjectRequest move_request;
    vault::VaultRenameObjectRequest rename_request;
    if (move) {
        move_request.object_id = object_id;
        move_request.object_ids = { object_id };
        move_request.parent_object_id = new_parent;
        move_request.sync_mutation_protocol_version = 2;
        move_request.authorization_generation = pass.snapshot.authorization_generation;
        // The parent, version and generation seen at planning time go along with the request, so
        // the vault can refuse it if the object has changed since. A 409 is then reported as
        // relocation-remote-conflict.
        move_request.expected_parent_object_id = item.parent_object_id;
        move_request.expected_object_version = item.object_version;
        move_request.expected_metadata_generation = item.metadata_generation;
        // The new parent and the metadata sealed for it travel in one request. Sent apart, the
        // object could sit under a parent that its metadata was not sealed for.
        vault::VaultMoveMetadataUpdate update;
        update.object_id = object_id;
        update.expected_metadata_generation = prepared.expected_metadata_generation;
        update.encrypted_metadata = prepared.encrypted_metadata;
        update.name_lookup_token_b64 = prepared.name_lookup_token_b64;
        update.search_index = prepared.search_index;
        move_request.metadata_updates = { update };
        payload = vault::vault_move_object_request_to_json(move_request);
    } else {
        rename_request.object_id = object_id;
        rename_request.encrypted_metadata = prepared.encrypted_metadata;
        rename_request.name_lookup_token_b64 = prepared.name_lookup_token_b64;
        rename_request.search_index = prepared.search_index;
        rename_request.sync_mutation_protocol_version = 2;
        rename_request.authorization_generation = pass.snapshot.authorization_generation;
        rename_request.expected_parent_object_id = item.parent_object_id;
        rename_request.expected_object_version = item.object_version;
        rename_request.expected_metadata_generation = item.metadata_generation;
        rename_request.allow_unchanged_name_lookup_token
            = prepared.allow_unchanged_name_lookup_token;
        payload = vault::vault_rename_object_request_to_json(rename_request);
    }

    DesktopVaultSyncMutationIntent intent = apply_remote_intent(pass, action,
        move ? vault_sync_intent_kind_move : vault_sync_intent_kind_rename, object_id, payload);
    intent.destination_relative_path = normalize_relative_path(action.relative_path);
    intent.destination_local_relative_path = normalize_relative_path(action.local_relative_path);
    intent.destination_native_identity = action.destination_native_identity;
    intent.source_replacement_native_identity = action.source_replacement_native_identity;
    // Saved before the vault is called, and nothing is sent if saving fails. Otherwise a stop
    // between the vault's answer and the tracking commit would leave a relocated object that no
    // local record explains.
    if (!pass.store->save_vault_sync_mutation_intent(intent, &error))
        return pass.failed_result(
            apply_remote_fallback(error, "Could not prepare the Vault Sync relocation."));

    const vault::VaultMutationResult result
        = move ? pass.move_object(move_request) : pass.rename_object(rename_request);
    if (!result.ok)
        return apply_remote_request_failed(pass, action, intent, result,
            move ? "Could not move the Vault item." : "Could not rename the Vault item.",
            "relocation-remote-conflict", "relocation-remote-failed");
    agent_detail::agent_test_crash_point("vault_sync.relocation.accepted");

    // The rows are worked out in memory first and carry the generation that was just sealed. The
    // store is changed only when there are both old paths to remove and new rows to write.
    const VaultSyncRelocatedTracking rewritten
        = vault_sync_rewrite_relocated_tracking(pass.tracked_items, action, new_parent,
            prepared.new_metadata_generation, apply_remote_now());
    const std::vector<DesktopVaultSyncItem> &rows = rewritten.relocated_rows;
    const QStringList &removed = rewritten.removed_paths;
    // The intent stays for recovery, which rewrites from the next snapshot.
    if (rows.empty() || removed.isEmpty())
        return pass.failed_result(
            apply_remote_text("Vault Sync tracking changed after the remote relocation."));
    if (!pass.store->commit_vault_sync_relocation(intent, removed, rows, &error))
        return pass.failed_result(
            apply_remote_fallback(error, "Could not commit the Vault Sync relocation."));
    // Saves queued earlier in this pass may still hold the old paths and would bring them back
    // after the commit. The pass then stops, as its snapshot still shows the object as it was
    // before.
    vault_sync_filter_pending_saves_after_relocation(state, removed, object_id);
    state.stop_after_action = true;

    // The map is keyed by path, so the ids of all folders below must follow. Renaming A to B turns
    // A/x into B/x with the same id. Matches are collected first, since removing entries would
    // disturb the loop, and all old keys go before new ones are added, so that no fresh entry is
    // removed again.
    if (action.is_folder) {
        const QString source = normalize_relative_path(action.source_relative_path);
        const QString destination = normalize_relative_path(action.relative_path);
        QList<QPair<QString, QString>> moved;
        for (auto it = pass.remote_folder_ids.cbegin(); it != pass.remote_folder_ids.cend(); ++it) {
            if (vault_sync_tracking_path_in_subtree(it.key(), source))
                moved.append({ it.key(), it.value() });
        }
        for (const auto &entry : moved)
            pass.remote_folder_ids.remove(entry.first);
        for (const auto &entry : moved)
            pass.remote_folder_ids.insert(
                vault_sync_rebase_path(entry.first, source, destination), entry.second);
        // Puts the folder itself under its new path even if the map had no entry for the old one.
        pass.remote_folder_ids.insert(action.relative_path, object_id);
    }
    return std::nullopt;
}

} // namespace

// ---- public helpers -------------------------------------------------------------------------

bool create_vault_sync_folder(const VaultSyncCreateFolderCall &create,
    const vault::VaultWorkspace &workspace, const vault::Key32 &metadata_key,
    const QString &search_scope_object_id, const QString &parent_object_id, const QString &name,
    const QString &authorization_generation, QString *created_object_id, QString *error,
    int *http_status, QString *error_code, QString *error_category)
{
    // Each output pointer of this function may be null and is tested before it is written.
    const auto set_error = [error](const QString &text) {
        if (error)
            *error = text;
    };
    const QString folder_name = name.trimmed();
    if (folder_name.isEmpty()) {
        set_error(apply_remote_text("Could not create a Vault folder for upload."));
        return false;
    }
    const QString folder_kind = QStringLiteral("folder");
    const QJsonObject payload
        = vault::build_vault_metadata_payload(folder_name, QStringLiteral("inode/directory"), 0);
    // The id is chosen here because the metadata is sealed with it before the vault has seen the
    // folder. Sealing, validation and the request must all use this same id.
    const QString client_object_id = apply_remote_new_id();
    const vault::VaultMetadataEncryptResult sealed = vault::encrypt_vault_object_metadata(
        metadata_key, payload, workspace.vault_id, parent_object_id, folder_kind,
        vault::VaultMetadataGeneration(1), vault::VaultMetadataSchemaVersion(1),
        vault::VaultObjectUuid(client_object_id), vault::VaultMetadataAead::v2);
    if (!sealed.ok) {
        set_error(apply_remote_fallback(sealed.error, "Could not create folder for upload."));
        return false;
    }
    const vault::VaultMetadataValidationResult checked = vault::validate_vault_object_metadata(
        metadata_key, sealed.metadata, workspace.vault_id, parent_object_id, folder_kind,
        folder_name, vault::VaultIntakeKeyContext {}, vault::VaultObjectUuid(client_object_id));
    if (!checked.ok) {
        set_error(
            apply_remote_fallback(checked.error, "Could not validate folder metadata for upload."));
        return false;
    }
    vault::VaultCreateFolderRequest request;
    request.parent_object_id = parent_object_id;
    request.client_object_id = client_object_id;
    request.encrypted_metadata = sealed.metadata;
    request.name_lookup_token_b64 = vault::make_vault_name_lookup_token_b64(
        metadata_key, workspace.vault_id, parent_object_id, folder_kind, folder_name);
    request.search_index = vault::build_vault_private_search_index(
        metadata_key, search_scope_object_id, folder_name, QString());
    request.authorization_generation = authorization_generation;

    const vault::VaultMutationResult result
        = create ? create(workspace.vault_id, request) : vault::VaultMutationResult {};
    if (result.ok && !result.object_id.trimmed().isEmpty()) {
        if (created_object_id)
            *created_object_id = result.object_id;
        return true;
    }
    // Filled only once there is a result from the create call. A failure while sealing or
    // validating leaves the caller's values as they were, so the caller should set them
    // beforehand.
    if (http_status)
        *http_status = result.http_status;
    if (error_code)
        *error_code = result.error_code;
    if (error_category)
        *error_category = result.error_category;
    // A success without an id leaves nothing later uploads could name as their parent.
    set_error(apply_remote_fallback(
        result.ok ? QString() : result.error, "Could not create folder for upload."));
    return false;
}

std::vector<vault::VaultDeleteObjectPrecondition> vault_sync_expected_delete_subtree(
    const std::vector<vault::VaultSyncItem> &items, const QString &object_id)
{
    // Lists the object and everything below it, with the version and generation each is expected
    // to have. An empty list means that no complete one could be built, and the delete stage then
    // sends nothing. The map points into items, so that vector must not change while this runs.
    QHash<QString, const vault::VaultSyncItem *> by_id;
    QHash<QString, QStringList> children;
    by_id.reserve(static_cast<qsizetype>(items.size()));
    for (const vault::VaultSyncItem &item : items) {
        const QString id = item.object_id.trimmed();
        const QString parent = item.parent_object_id.trimmed();
        // One bad entry rejects the whole listing and not just its branch. An item without an id
        // or parent, or an id that appears twice, could belong to the subtree and would go
        // unguarded.
        if (id.isEmpty() || parent.isEmpty() || by_id.contains(id))
            return {};
        by_id.insert(id, &item);
        children[parent].append(id);
    }
    for (QStringList &list : children)
        std::sort(list.begin(), list.end());

    const QString start = object_id.trimmed();
    if (!by_id.contains(start))
        return {};
    std::vector<vault::VaultDeleteObjectPrecondition> expected;
    QSet<QString> visited;
    QQueue<QString> queue;
    queue.enqueue(start);
    while (!queue.isEmpty()) {
        const QString id = queue.dequeue();
        // Ids are unique and each has one parent, so meeting an id again means a cycle. With A
        // under B and B under A, a start at A visits A, then B, then meets A again and gives up
        // instead of looping.
        if (visited.contains(id))
            return {};
        visited.insert(id);
        const vault::VaultSyncItem *item = by_id.value(id);
        // An item without a usable version or generation cannot serve as a precondition, so the
        // whole list is given up here as well.
        if (!item || item->object_version < 1 || item->metadata_generation < 1)
            return {};
        expected.push_back({ id, item->parent_object_id.trimmed(), item->object_version,
            item->metadata_generation, item->is_pending_delete });
        for (const QString &child : children.value(id))
            queue.enqueue(child);
    }
    // Ordered by object id, so the same subtree gives the same request and the same stored payload
    // whatever order the snapshot lists it in.
    std::sort(expected.begin(), expected.end(),
        [](const auto &a, const auto &b) { return a.object_id < b.object_id; });
    return expected;
}

// ---- the stages -----------------------------------------------------------------------------

VaultSyncPhaseExit vault_sync_apply_create_remote_dir(
    VaultSyncPass &pass, VaultSyncApplyState &state, const Action &action)
{
    // A parent created earlier in this pass is found by its path, so parents have to be applied
    // before their children. The planned id is the default, and without either the folder is
    // skipped while the pass goes on.
    const QString parent
        = pass.remote_folder_ids.value(action.parent_relative_path, action.parent_object_id)
              .trimmed();
    if (parent.isEmpty()) {
        apply_remote_condition(
            pass, "skipped", "remote-folder", "missing-remote-parent-folder", action, QString());
        state.skipped += 1;
        return std::nullopt;
    }
    QString created;
    QString error;
    int status = 0;
    QString code;
    QString category;
    if (create_vault_sync_folder(
            [&pass](const QString &, const vault::VaultCreateFolderRequest &request) {
                return pass.create_folder(request);
            },
            pass.context.workspace, pass.context.metadata_key, pass.context.search_scope_object_id,
            parent, action.name, pass.snapshot.authorization_generation, &created, &error, &status,
            &code, &category)) {
        // Makes the new id available to later actions in this pass that name this folder as their
        // parent. The tracking row is only queued here, not yet written to the store.
        pass.remote_folder_ids.insert(action.relative_path, created);
        DesktopVaultSyncItem row;
        row.sync_root_id = pass.root.sync_root_id;
        row.relative_path = action.relative_path;
        row.local_relative_path = action.local_relative_path;
        row.object_id = created;
        row.parent_object_id = parent;
        row.object_kind = QStringLiteral("folder");
        row.local_fingerprint = QStringLiteral("dir");
        // The scan made the folder's identity text from the identity it read.
        if (const LocalNode *folder
            = pass.local_node_at(normalize_relative_path(action.local_relative_path)))
            row.local_native_identity = folder->native_identity();
        row.local_size = 0;
        row.local_last_modified_ms = 0;
        row.local_missing_since_ms = 0;
        row.object_version = 1;
        // Matches the metadata generation 1 that create_vault_sync_folder sealed the new folder
        // with.
        row.metadata_generation = 1;
        row.deleted = false;
        row.conflict = false;
        row.updated_at = apply_remote_now();
        state.pending_tracking_saves.push_back(std::move(row));
        return std::nullopt;
    }

    // Two kinds of failure part here. An authorization failure is recorded and ends the pass,
    // since later requests would rest on the same rights; any other failure costs only this
    // folder.
    const bool stale = apply_remote_generation_failure(pass, code);
    if (vault::classify_vault_authorization_failure(status, code, category, stale)
        != vault::VaultAuthorizationFailureKind::none) {
        // create_vault_sync_folder hands back single fields and no result object, so the header is
        // put together again for record_vault_failure.
        vault::VaultResultHeader failure;
        failure.http_status = status;
        failure.error_code = code;
        failure.error_category = category;
        pass.record_vault_failure(failure, stale);
        return pass.failed_result(
            apply_remote_fallback(error, "Could not create folder for upload."));
    }
    VF_LOG_WARNING("desktop_vault_sync create_folder_skipped sync_root_fp={} path_fp={} error={}",
        diagnostic_fingerprint(pass.root.sync_root_id),
        diagnostic_fingerprint(action.relative_path), error);
    apply_remote_condition(pass, "skipped", "remote-folder", "create-remote-folder-failed", action,
        vault_sync_fallback_error(error,
            vault_sync_condition_message(
                QStringLiteral("skipped"), QStringLiteral("create-remote-folder-failed"))));
    // A failed folder adds no id to the map. Folders planned below it are skipped in turn, unless
    // their action already carries a parent id.
    state.skipped += 1;
    return std::nullopt;
}

VaultSyncPhaseExit vault_sync_apply_remote_delete(
    VaultSyncPass &pass, VaultSyncApplyState &state, const Action &action)
{
    // The local absence is checked twice: before the intent is saved and again after the vault has
    // accepted. The item may come back in between, and the second check then has the vault restore
    // it.
    QString object_id = action.object_id.trimmed();
    if (object_id.isEmpty())
        object_id = action.tracking_item.object_id.trimmed();
    QString recheck_error;
    // An empty id stops the action before the paths are looked at. recheck_error is then still
    // empty, and the fallback text below takes its place.
    if (object_id.isEmpty()
        || !apply_remote_local_deletion_still_applies(pass, action, &recheck_error)) {
        apply_remote_condition(pass, "skipped", "local-filesystem", "local-delete-path-changed",
            action, recheck_error);
        return pass.failed_result(apply_remote_fallback(
            recheck_error, "The locally deleted item changed before Vault Trash."));
    }

    vault::VaultDeleteObjectRequest request;
    request.object_id = object_id;
    request.object_ids = { object_id };
    request.delete_now = false;
    request.sync_mutation_protocol_version = 2;
    request.expected_parent_object_id = action.remote_item.parent_object_id;
    request.expected_object_version = action.remote_item.object_version;
    request.expected_metadata_generation = action.remote_item.metadata_generation;
    request.authorization_generation = pass.snapshot.authorization_generation;
    // Names each object below a deleted folder with its expected version, so the vault can notice
    // a file that was added or changed there since the snapshot. The pass's own remote tree is
    // used where there is one, otherwise the snapshot's items.
    request.expected_subtree = vault_sync_expected_delete_subtree(
        pass.remote_tree_items ? *pass.remote_tree_items : pass.snapshot.items, object_id);
    if (request.expected_subtree.empty())
        return pass.failed_result(
            apply_remote_text("Vault Sync could not guard the complete Vault Trash subtree."));

    DesktopVaultSyncMutationIntent intent
        = apply_remote_intent(pass, action, vault_sync_intent_kind_delete, object_id,
            vault::vault_delete_object_request_to_json(request));
    // Together with the source path that apply_remote_intent stored, the row now holds both local
    // paths whose absence justified the deletion.
    intent.destination_local_relative_path
        = normalize_relative_path(action.delete_local_relative_path);
    QString error;
    if (!pass.store->save_vault_sync_mutation_intent(intent, &error))
        return pass.failed_result(
            apply_remote_fallback(error, "Could not prepare the local Vault Trash operation."));
    agent_detail::agent_test_crash_point("vault_sync.delete.intent_saved");

    const vault::VaultMutationResult result = pass.delete_object(request);
    if (!result.ok)
        return apply_remote_request_failed(pass, action, intent, result,
            "Could not move the locally deleted item to Vault Trash.",
            "local-delete-remote-conflict", "local-delete-vault-trash-failed");
    agent_detail::agent_test_crash_point("vault_sync.delete.accepted");

    // The row is saved again under the same intent id, which tells a deletion the vault has
    // accepted from one that was only prepared. If this save fails, the store still says prepared
    // although the object is already in the trash.
    intent.mutation_state = QString::fromUtf8(vault_sync_intent_state_committed);
    intent.updated_at = apply_remote_now();
    if (!pass.store->save_vault_sync_mutation_intent(intent, &error))
        return pass.failed_result(
            apply_remote_fallback(error, "Could not save the committed Vault Trash operation."));

    if (!apply_remote_local_deletion_still_applies(pass, action, &recheck_error))
        return apply_remote_compensate_reappeared(pass, action, intent, object_id, recheck_error);
    // The committed intent stays: a later pass's recovery settles it from its snapshot.
    state.deletions += 1;
    // After an accepted deletion the snapshot no longer matches the vault, so no further action is
    // taken from this plan.
    state.stop_after_action = true;
    return std::nullopt;
}

VaultSyncPhaseExit vault_sync_apply_remote_rename(
    VaultSyncPass &pass, VaultSyncApplyState &state, const Action &action)
{
    // With move false the object keeps its current parent, and only its name and the data derived
    // from it change.
    return apply_remote_relocate(pass, state, action, false);
}

VaultSyncPhaseExit vault_sync_apply_remote_move(
    VaultSyncPass &pass, VaultSyncApplyState &state, const Action &action)
{
    // A move also seals action.name, so an item that changed both its folder and its name needs
    // just this one request.
    return apply_remote_relocate(pass, state, action, true);
}

} // namespace vorlen::desktop::vault_sync
