/*
 * Applies the local side of a plan: creates folders, queues uploads and downloads, sorts tracking
 * rows and records skips. Transfers do not run here; they leave as specs in the pass result. A
 * folder that could not be created is remembered in the apply state and holds back later folder
 * rows and downloads under it, so folder creations must come first in the plan. A download that
 * replaces a tracked file checks the file, saves an intent, moves the file to trash, then queues
 * the download. Local obstacles become skip conditions and the pass goes on; a failed store write
 * ends it.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_intent_recovery.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>

namespace vorlen::desktop::vault_sync {

namespace {

QString apply_local_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

bool apply_local_is_folder(const QString &kind)
{
    return kind.trimmed().toLower() == QStringLiteral("folder");
}

QString apply_local_relative_or_path(const Action &action)
{
    // The local name can differ from the vault name, so the local path is preferred and the vault
    // path stands in when it is empty.
    return normalize_relative_path(
        action.local_relative_path.isEmpty() ? action.relative_path : action.local_relative_path);
}

bool apply_local_under_failed_dir(const VaultSyncApplyState &apply, const QString &path)
{
    // The set grows while the plan runs, so the answer covers just the folder creations that have
    // already been tried.
    for (const QString &failed : apply.failed_local_dirs) {
        if (vault_sync_tracking_path_in_subtree(path, failed))
            return true;
    }
    return false;
}

// A download the volume could never commit; the condition names why, and the skip stays
// until the name, the revision or the root's folder changes.
void apply_local_skip_download(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action, const QString &reason)
{
    VF_LOG_INFO(
        "desktop_vault_sync download_refused_by_volume sync_root_fp={} path_fp={} reason={}",
        diagnostic_fingerprint(pass.root.sync_root_id),
        diagnostic_fingerprint(action.relative_path), reason);
    vault_sync_apply_skip_with(pass, apply,
        pass.condition(QStringLiteral("skipped"), QStringLiteral("local-filesystem"), reason,
            action.relative_path, action.local_relative_path, action.target_local_path, action.name,
            vault_sync_condition_message(QStringLiteral("skipped"), reason)));
}

// The local file a remote-authoritative download replaces is still exactly the one scanned.
bool apply_local_replaced_file_unchanged(const VaultSyncPass &pass, const Action &action,
    std::optional<VaultSyncNativePathIdentity> *scanned)
{
    *scanned = pass.scanned_identity(normalize_relative_path(action.local_relative_path));
    // Without an identity from the scan there is nothing to hold the file against, so it counts as
    // changed.
    if (!*scanned)
        return false;
    if (vault_sync_native_path_probe(action.local_path).state != VaultSyncNativePathState::Present)
        return false;
    // An edit in place keeps the file's native identity, so size, times and stamp have to be
    // compared with the tracked row as well.
    if (!vault_sync_regular_file_agrees(action.local_path, action.tracking_item))
        return false;
    // The root folder is checked too: if another folder now stands at its path, the scan says
    // nothing about the files in it.
    if (!vault_sync_native_path_identity_matches(
            pass.root_absolute_path, pass.root_native_identity))
        return false;
    // Catches a different file put at the same path, even one with matching size and times. The
    // scanned identity also goes back to the caller, which passes it on to the move.
    return vault_sync_native_path_identity_matches(action.local_path, *scanned);
}

void apply_local_queue_download(VaultSyncPass &pass, const Action &action)
{
    VaultSyncDownloadQueueSpec spec;
    spec.item = action.remote_item;
    spec.display_name = action.name;
    spec.relative_path = action.relative_path;
    spec.local_relative_path = action.local_relative_path;
    spec.local_path = action.target_local_path;
    // An action that is not remote-authoritative still counts as a replacement when the pass lists
    // its object id among the download replacements.
    spec.replaces_local_file = action.remote_authoritative
        || pass.download_replacement_object_ids.contains(action.remote_item.object_id.trimmed());
    pass.result.download_specs.append(std::move(spec));
}

} // namespace

VaultSyncPhaseExit vault_sync_apply_create_local_dir(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action)
{
    QString error;
    if (vault_sync_ensure_real_directory_tree(pass.root_absolute_path, action.local_path, &error)) {
        // A created folder is added to the watch list at once, as an absolute path.
        pass.watch_directories.append(QFileInfo(action.local_path).absoluteFilePath());
        return std::nullopt;
    }
    // Failure does not end the pass. The path is kept so that rows and downloads that depend on
    // this folder are held back, and the skip carries the error text.
    apply.failed_local_dirs.insert(apply_local_relative_or_path(action));
    vault_sync_apply_skip_with(pass, apply,
        pass.condition(QStringLiteral("skipped"), QStringLiteral("local-filesystem"),
            QStringLiteral("create-local-directory-failed"), action.relative_path,
            action.local_relative_path, action.local_path, action.name, error));
    return std::nullopt;
}

namespace {

// Whether a row to save waits for the batch: a folder that is not there locally is not saved as
// synced, and a folder's deletion is written at once.
VaultSyncPhaseExit apply_local_tracking_save_waits(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const DesktopVaultSyncItem &row, bool &waits)
{
    // Set to true at the very end alone, so each early return means the row has been dealt with
    // and must not join the batch.
    waits = false;
    const QString path = row.local_relative_path.trimmed().isEmpty()
        ? normalize_relative_path(row.relative_path)
        : normalize_relative_path(row.local_relative_path);
    const bool folder = apply_local_is_folder(row.object_kind);
    if (!row.deleted && folder && apply_local_under_failed_dir(apply, path)) {
        // The folder is not there locally: saving it as synced would read as a local deletion.
        QString pending = normalize_relative_path(row.relative_path);
        const QString object_id = row.object_id.trimmed();
        // The id finds the deletion even after a rename: a folder deleted as "old" and restored as
        // "new" still leads to "old".
        if (!object_id.isEmpty() && apply.pending_folder_deletion_paths.contains(object_id))
            pending = apply.pending_folder_deletion_paths.value(object_id);
        if (apply.pending_folder_deletions.contains(pending)) {
            vault_sync_retain_folder_deletion(pass, apply, pending);
            VF_LOG_WARNING("desktop_vault_sync folder_restore_tracking_retained sync_root_fp={} "
                           "path_fp={} object_fp={}",
                diagnostic_fingerprint(pass.root.sync_root_id),
                diagnostic_fingerprint(normalize_relative_path(row.relative_path)),
                diagnostic_fingerprint(row.object_id));
        }
        // The row is dropped for this run: it neither joins the batch nor overwrites what the
        // store holds for the folder.
        return std::nullopt;
    }
    if (row.deleted && folder) {
        QString error;
        if (!pass.store->save_vault_sync_item(row, &error))
            return pass.failed_result(vault_sync_fallback_error(
                error, apply_local_text("Could not save folder deletion state.")));
        // The lookups and the counter change after the store has accepted the row, so a failed
        // save leaves no trace of a deletion that was not recorded.
        const QString relative = normalize_relative_path(row.relative_path);
        apply.pending_folder_deletions.insert(relative);
        const QString object_id = row.object_id.trimmed();
        if (!object_id.isEmpty())
            apply.pending_folder_deletion_paths.insert(object_id, relative);
        ++pass.result.tombstones_written;
        return std::nullopt;
    }
    // File rows get here whether deleted or not, and so do live folder rows that are not under a
    // failed folder.
    waits = true;
    return std::nullopt;
}

} // namespace

// The row is taken by value because a waiting one is moved into the batch, which then owns it.
VaultSyncPhaseExit vault_sync_apply_tracking_save(
    VaultSyncPass &pass, VaultSyncApplyState &apply, DesktopVaultSyncItem row)
{
    bool waits = false;
    if (VaultSyncPhaseExit exit = apply_local_tracking_save_waits(pass, apply, row, waits))
        return exit;
    if (waits)
        apply.pending_tracking_saves.push_back(std::move(row));
    return std::nullopt;
}

// Same decision as for a planned save, but the row already lives in the batch's refreshed rows, so
// its index is added instead of a copy.
VaultSyncPhaseExit vault_sync_apply_refreshed_save(
    VaultSyncPass &pass, VaultSyncApplyState &apply, std::size_t index)
{
    bool waits = false;
    if (VaultSyncPhaseExit exit = apply_local_tracking_save_waits(
            pass, apply, apply.pending_tracking_saves.refreshed(index), waits))
        return exit;
    if (waits)
        apply.pending_tracking_saves.add_refreshed(index);
    return std::nullopt;
}

VaultSyncPhaseExit vault_sync_apply_upload(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action)
{
    // The pass's own folder map comes first and the id planned with the action is the fallback. If
    // both come out blank, the file has no place to go and is skipped.
    const QString parent
        = pass.remote_folder_ids.value(action.parent_relative_path, action.parent_object_id);
    if (parent.trimmed().isEmpty()) {
        vault_sync_apply_skip_with(pass, apply,
            pass.condition(QStringLiteral("skipped"), QStringLiteral("remote-folder"),
                QStringLiteral("missing-remote-parent-folder"), action.relative_path,
                action.local_relative_path, action.local_path, action.name));
        return std::nullopt;
    }
    VaultSyncUploadQueueSpec spec;
    spec.local_path = action.local_path;
    spec.parent_object_id = parent;
    spec.relative_path = action.relative_path;
    spec.local_relative_path = action.local_relative_path;
    spec.authorization_generation = pass.snapshot.authorization_generation;
    // An upload over an existing remote file carries the metadata generation seen in this pass,
    // raised to at least 1, so 0 is sent as 1. Where the path is free or holds a folder, the field
    // keeps its default.
    const auto replaced = pass.remote_nodes.constFind(normalize_relative_path(action.relative_path));
    if (replaced != pass.remote_nodes.cend() && vault_sync_item_kind(replaced->item.get()) == QLatin1String("file"))
        spec.expected_metadata_generation = std::max(1, replaced->item->metadata_generation);
    pass.result.upload_specs.append(spec);
    return std::nullopt;
}

VaultSyncPhaseExit vault_sync_apply_download(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action)
{
    QString error;
    // The failed-folder test comes first and leaves the error empty; the general message about a
    // required folder is used then.
    if (apply_local_under_failed_dir(apply, normalize_relative_path(action.local_relative_path))
        || !vault_sync_prepare_safe_download_path(
            pass.root_absolute_path, action.target_local_path, &error)) {
        vault_sync_apply_skip_with(pass, apply,
            pass.condition(QStringLiteral("skipped"), QStringLiteral("local-filesystem"),
                QStringLiteral("unsafe-local-download-path"), action.relative_path,
                action.local_relative_path, action.target_local_path, action.name,
                vault_sync_fallback_error(error,
                    apply_local_text(
                        "A required local Vault folder could not be created safely."))));
        return std::nullopt;
    }
    // What the volume cannot name or place is refused before a byte is fetched: the download
    // would be thrown away at its commit, and the next pass would fetch it again.
    const VaultSyncNativePathProbeResult target
        = vault_sync_native_path_probe(action.target_local_path);
    // Just the too-long name is refused here; other probe results, such as a target that does not
    // exist yet, go on.
    if (target.state == VaultSyncNativePathState::Failed && target.error_number == ENAMETOOLONG) {
        apply_local_skip_download(pass, apply, action, QStringLiteral("local-name-too-long"));
        return std::nullopt;
    }
    // Probed by the first download that gets this far and kept in the pass, so later downloads
    // reuse the answer. Anything but a clear "unsupported" lets the download continue.
    if (!pass.exclusive_rename)
        pass.exclusive_rename = vault_sync_probe_exclusive_rename(pass.root_absolute_path);
    if (*pass.exclusive_rename == VaultSyncExclusiveRenameSupport::Unsupported) {
        apply_local_skip_download(pass, apply, action, QStringLiteral("local-rename-unsupported"));
        return std::nullopt;
    }
    // A download without remote authority moves no local file, so it needs no intent and can be
    // queued right away.
    if (!action.remote_authoritative) {
        apply_local_queue_download(pass, action);
        return std::nullopt;
    }

    std::optional<VaultSyncNativePathIdentity> scanned;
    // The local file no longer matches the scan, so overwriting it could lose an edit. Nothing is
    // moved or queued, and a new plan is asked for.
    if (!apply_local_replaced_file_unchanged(pass, action, &scanned)) {
        apply.replan_needed = true;
        vault_sync_apply_skip_with(pass, apply,
            pass.condition(QStringLiteral("skipped"), QStringLiteral("local-filesystem"),
                QStringLiteral("remote-authoritative-local-changed"), action.relative_path,
                action.local_relative_path, action.local_path, action.name));
        return std::nullopt;
    }

    // Saved before the file moves, so a crash after the move still knows where the file went.
    DesktopVaultSyncMutationIntent intent;
    intent.intent_id = vault_sync_download_replacement_intent_id(
        pass.root.sync_root_id, action.remote_item.object_id);
    intent.sync_root_id = pass.root.sync_root_id;
    intent.mutation_kind = QString::fromLatin1(vault_sync_intent_kind_download_replacement);
    intent.mutation_state = QString::fromLatin1(vault_sync_intent_state_prepared);
    intent.object_id = action.remote_item.object_id;
    intent.source_relative_path = action.relative_path;
    intent.source_local_relative_path = action.local_relative_path;
    // The trash location is stored relative to the root: with root "/v" and trash path "/v/t/n.md"
    // it becomes "t/n.md".
    intent.destination_local_relative_path
        = QDir(pass.root_absolute_path).relativeFilePath(action.trash_path);
    intent.destination_native_identity = action.destination_native_identity;
    intent.expected_parent_object_id = action.remote_item.parent_object_id;
    intent.expected_object_version = action.remote_item.object_version;
    intent.expected_metadata_generation = action.remote_item.metadata_generation;
    intent.request_payload_version = 1;
    // The root's identity is saved with the intent, as an empty string when the pass has none, so
    // the record tells which folder the relative paths belong to.
    intent.request_payload_json = QString::fromUtf8(QJsonDocument(
        QJsonObject { { QStringLiteral("root_native_identity"),
            pass.root_native_identity
                ? vault_sync_native_path_identity_string(*pass.root_native_identity)
                : QString() } }).toJson(QJsonDocument::Compact));
    // Without a saved intent the file must not move, so a store error ends the pass while the
    // local file is still in place.
    if (!pass.store->save_vault_sync_mutation_intent(intent, &error))
        return pass.failed_result(vault_sync_fallback_error(
            error, apply_local_text("Could not prepare the Vault download replacement.")));

    // The root and file identities from the checks above go along, tying the move to the file that
    // was checked and not merely to its path.
    const VaultSyncFileTrashOutcome outcome
        = vault_sync_atomic_trash_local_file(pass.root_absolute_path, action.local_path,
            action.trash_path, {}, {}, pass.root_native_identity, scanned, {});
    // A file that was already absent does not count as preserved: nothing went to the trash, so
    // that case takes the skip and replan route below.
    if (outcome.moved && !outcome.already_absent) {
        // Sits between the move and the queued download, the stretch in which the saved intent is
        // what tells where the file went.
        agent_detail::agent_test_crash_point("vault_sync.replacement.preserved");
        ++pass.result.remote_authoritative_preserves;
        apply_local_queue_download(pass, action);
        return std::nullopt;
    }
    // The download is not queued, since the old file was not put aside. The condition shows the
    // move's own message, or the general text for this reason when there is none.
    apply.replan_needed = true;
    vault_sync_apply_skip_with(pass, apply,
        pass.condition(QStringLiteral("skipped"), QStringLiteral("local-filesystem"),
            QStringLiteral("remote-authoritative-local-preserve-failed"), action.relative_path,
            action.local_relative_path, action.local_path, action.name,
            vault_sync_fallback_error(outcome.message,
                vault_sync_condition_message(QStringLiteral("skipped"),
                    QStringLiteral("remote-authoritative-local-preserve-failed")))));
    return std::nullopt;
}

VaultSyncPhaseExit vault_sync_apply_skip(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action)
{
    const DesktopVaultSyncItem &row = action.tracking_item;
    const QString path = normalize_relative_path(row.relative_path);
    // A skipped folder deletion stays pending and is counted once; the test on the retained set
    // also keeps a second skip of the same path from logging it again.
    if (row.deleted && apply_local_is_folder(row.object_kind) && !path.isEmpty()
        && !apply.retained_folder_deletions.contains(path)) {
        vault_sync_retain_folder_deletion(pass, apply, path);
        VF_LOG_INFO("desktop_vault_sync folder_delete_deferred sync_root_fp={} path_fp={} "
                    "object_fp={} reason={}",
            diagnostic_fingerprint(pass.root.sync_root_id), diagnostic_fingerprint(path),
            diagnostic_fingerprint(row.object_id), action.reason);
    }
    // Paths reach the log only as fingerprints.
    VF_LOG_INFO("desktop_vault_sync skipped_item sync_root_fp={} path_fp={} reason={}",
        diagnostic_fingerprint(pass.root.sync_root_id),
        diagnostic_fingerprint(action.relative_path), action.reason);
    QString message;
    // This reason gets a text of its own, as the user has to know which other name collides; the
    // source local path supplies it. For other reasons the message stays empty.
    if (action.reason == QLatin1String("vault-name-collision"))
        message = QCoreApplication::translate("QObject",
            "The vault holds this name and \u201c%1\u201d in this folder as one name, so it is not "
            "uploaded. Rename one of them to sync both.")
                      .arg(file_name(action.source_local_relative_path));
    vault_sync_apply_skip_with(pass, apply,
        pass.condition(QStringLiteral("skipped"), QStringLiteral("planner"), action.reason,
            action.relative_path, action.local_relative_path, action.local_path, action.name, message));
    return std::nullopt;
}

} // namespace vorlen::desktop::vault_sync
