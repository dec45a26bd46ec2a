/*
 * Moves local files and folders to a trash path when the vault has deleted them, then drops their
 * tracking rows. Each of the two entry points takes one planned action, probes the path, checks it
 * against the identity the scan recorded and the root against the identity the pass holds, and
 * leaves the move itself to an atomic trash helper. A file's row is removed after the move, while
 * a folder first gets a tombstone row that is cleared once the tree is gone. A skip records a
 * condition and returns nullopt; a failed store write returns a failed result.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include <QCoreApplication>
#include <QDateTime>

namespace vorlen::desktop::vault_sync {

namespace {

QString apply_local_trash_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

// Holds while the root path still leads to the directory whose native identity the pass recorded.
// If the root were replaced under the same path, its files would look missing, and a missing file
// is grounds for dropping its row.
bool apply_local_trash_root_unchanged(const VaultSyncPass &pass)
{
    return vault_sync_native_path_identity_matches(
        pass.root_absolute_path, pass.root_native_identity);
}

// An empty result means the pass has no identity for the path. Both callers then refuse to move an
// item that is present, since nothing ties it to the one that was scanned.
std::optional<VaultSyncNativePathIdentity> apply_local_trash_scanned_identity(
    const VaultSyncPass &pass, const QString &local_relative_path)
{
    return pass.scanned_identity(normalize_relative_path(local_relative_path));
}

DesktopVaultSyncCondition apply_local_trash_condition(const VaultSyncPass &pass,
    const Action &action, const QString &reason, const QString &message = {})
{
    return pass.condition(QStringLiteral("skipped"), QStringLiteral("local-filesystem"), reason,
        action.relative_path, action.local_relative_path, action.local_path, action.name, message);
}

} // namespace

VaultSyncPhaseExit vault_sync_apply_local_trash(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action)
{
    const std::optional<VaultSyncNativePathIdentity> scanned
        = apply_local_trash_scanned_identity(pass, action.local_relative_path);
    const VaultSyncNativePathProbeResult probe = vault_sync_native_path_probe(action.local_path);
    const bool root_unchanged = apply_local_trash_root_unchanged(pass);
    if (probe.state == VaultSyncNativePathState::Failed) {
        // Unknown is neither gone nor changed: the file and its row stay, and the condition
        // says what could not be looked at.
        bool missing = false;
        // The validation runs for its error text alone; its result and the missing flag are
        // ignored. The stock message for the reason stands by in case no text comes back.
        QString error;
        (void)vault_sync_validate_trash_source(pass.root_absolute_path, action.local_path,
            VaultSyncTrashSourceKind::File, &missing, &error);
        vault_sync_apply_skip_with(pass, apply,
            apply_local_trash_condition(pass, action, QStringLiteral("trash-local-failed"),
                vault_sync_fallback_error(error,
                    vault_sync_condition_message(
                        QStringLiteral("skipped"), QStringLiteral("trash-local-failed")))));
        return std::nullopt;
    }

    std::optional<VaultSyncNativePathIdentity> expected;
    // Missing counts only under an unchanged root. With a replaced root an absent file proves
    // nothing, so that case enters the block too and is skipped by the root_unchanged test.
    if (!(probe.state == VaultSyncNativePathState::Missing && root_unchanged)) {
        // Only the very file the scan saw may go; anything else there is the user's new work.
        if (!scanned || probe.state != VaultSyncNativePathState::Present
            || !vault_sync_regular_file_agrees(action.local_path, action.tracking_item) || !root_unchanged
            || !vault_sync_native_path_identity_matches(action.local_path, scanned)) {
            vault_sync_apply_skip_with(pass, apply,
                apply_local_trash_condition(
                    pass, action, QStringLiteral("remote-deleted-local-changed")));
            return std::nullopt;
        }
        // Stays empty for a file that is already missing, as there is nothing to match; for a
        // present file the helper gets the identity just verified.
        expected = scanned;
    }

    const VaultSyncFileTrashOutcome outcome
        = vault_sync_atomic_trash_local_file(pass.root_absolute_path, action.local_path,
            action.trash_path, {}, {}, pass.root_native_identity, expected, {});
    if (!outcome.moved) {
        vault_sync_apply_skip_with(pass, apply,
            apply_local_trash_condition(pass, action, QStringLiteral("trash-local-failed"),
                vault_sync_fallback_error(outcome.message,
                    vault_sync_condition_message(
                        QStringLiteral("skipped"), QStringLiteral("trash-local-failed")))));
        return std::nullopt;
    }
    QString error;
    // The row goes only after the move has succeeded. If this write fails, the file is already out
    // of place and the row remains, so a later run can still reach this cleanup through the
    // Missing case above.
    if (!pass.store->remove_vault_sync_item(pass.root.sync_root_id, action.relative_path, &error))
        return pass.failed_result(vault_sync_fallback_error(
            error, apply_local_trash_text("Could not finish local deletion state cleanup.")));
    ++apply.deletions;
    return std::nullopt;
}

VaultSyncPhaseExit vault_sync_apply_local_tree_trash(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action)
{
    // The copy keeps the tracked object id and other fields, while paths, kind and flags are
    // overwritten so that the row reads as a deleted folder. The local path falls back to the
    // vault path when the action has none.
    DesktopVaultSyncItem tombstone = action.tracking_item;
    tombstone.sync_root_id = pass.root.sync_root_id;
    tombstone.relative_path = normalize_relative_path(action.relative_path);
    tombstone.local_relative_path = normalize_relative_path(
        action.local_relative_path.isEmpty() ? action.relative_path : action.local_relative_path);
    tombstone.object_kind = QStringLiteral("folder");
    tombstone.local_fingerprint = QStringLiteral("dir");
    tombstone.deleted = true;
    tombstone.conflict = false;
    tombstone.updated_at = QDateTime::currentSecsSinceEpoch();
    const QString rel = tombstone.relative_path;
    const QString lrel = tombstone.local_relative_path;
    const QString object_id = tombstone.object_id.trimmed();

    // Checked before the first store write: rel is the base of every subtree match below, and
    // object_id is the key of the pending deletion's path.
    if (rel.isEmpty() || object_id.isEmpty()) {
        ++pass.result.tree_failures;
        vault_sync_apply_skip_with(pass, apply,
            apply_local_trash_condition(pass, action, QStringLiteral("trash-local-tree-failed"),
                apply_local_trash_text("Folder deletion state is incomplete.")));
        return std::nullopt;
    }
    QString error;
    // A path already in the set has its tombstone from earlier, so it is neither written nor
    // counted a second time.
    if (!apply.pending_folder_deletions.contains(rel)) {
        // Recorded first, so a tree that moves only partly or not at all is tried again.
        if (!pass.store->save_vault_sync_item(tombstone, &error))
            return pass.failed_result(vault_sync_fallback_error(
                error, apply_local_trash_text("Could not save folder deletion state.")));
        apply.pending_folder_deletions.insert(rel);
        apply.pending_folder_deletion_paths.insert(object_id, rel);
        ++pass.result.tombstones_written;
    }

    const std::optional<VaultSyncNativePathIdentity> scanned
        = apply_local_trash_scanned_identity(pass, action.local_relative_path);
    const VaultSyncNativePathProbeResult probe = vault_sync_native_path_probe(action.local_path);
    // A file that took the folder's name is a new item, not the folder: the folder is gone
    // already, and the file stays where it is for the next pass to upload.
    const bool missing = probe.state == VaultSyncNativePathState::Missing
        || (probe.state == VaultSyncNativePathState::Present
            && vault_sync_path_holds_other_kind(action.local_path, true));
    // A present folder without a scanned identity cannot be told from one made later, and under a
    // replaced root even a missing path says nothing. The local tree is left alone and the
    // deletion stays recorded.
    if (!apply_local_trash_root_unchanged(pass) || (!missing && !scanned)) {
        ++pass.result.tree_failures;
        vault_sync_retain_folder_deletion(pass, apply, rel);
        vault_sync_apply_skip_with(pass, apply,
            apply_local_trash_condition(
                pass, action, QStringLiteral("remote-deleted-local-changed")));
        return std::nullopt;
    }

    // The folder moves as one item, whatever it holds now, so nothing inside is left behind.
    VaultSyncTreeTrashOutcome outcome;
    // The probe state is tested again because missing is also true when another kind of item holds
    // the name. An absent path goes to the helper without an expected identity and a present
    // folder with the scanned one; a file in the folder's place never reaches the helper, and the
    // outcome is filled in by hand.
    if (probe.state == VaultSyncNativePathState::Missing || !missing) {
        outcome = vault_sync_atomic_trash_local_tree(pass.root_absolute_path, action.local_path,
            action.trash_path, {}, {}, pass.root_native_identity, missing ? std::nullopt : scanned,
            {});
    } else {
        outcome.moved = true;
        outcome.already_absent = true;
    }
    if (!outcome.moved) {
        ++pass.result.tree_failures;
        vault_sync_retain_folder_deletion(pass, apply, rel);
        VF_LOG_WARNING("desktop_vault_sync trash_local_tree_failed sync_root_fp={} path_fp={} "
                       "object_fp={} error={} native_error_code={} native_error={} files={} "
                       "directories={}",
            diagnostic_fingerprint(pass.root.sync_root_id),
            diagnostic_fingerprint(action.relative_path),
            diagnostic_fingerprint(tombstone.object_id), outcome.message, outcome.native_error_code,
            outcome.native_error, outcome.files, outcome.directories);
        vault_sync_apply_skip_with(pass, apply,
            apply_local_trash_condition(
                pass, action, QStringLiteral("trash-local-tree-failed"), outcome.message));
        return std::nullopt;
    }
    agent_detail::agent_test_crash_point("vault_sync.tree_trash.moved");

    // The folder's own path goes in first, so its tombstone is removed even if tracked_items has
    // no row for it. Rows match by vault path or by local path, because the two can differ, and
    // seen keeps a row that matches both from being listed twice.
    QStringList paths { rel };
    QSet<QString> seen { rel };
    for (const VaultSyncTrackedRow &row : std::as_const(pass.tracked_items)) {
        if (!vault_sync_tracking_path_in_subtree(row.relative_path, rel)
            && !vault_sync_tracking_path_in_subtree(row.local_relative_path(), lrel))
            continue;
        const QString path = normalize_relative_path(row.relative_path);
        if (path.isEmpty() || seen.contains(path))
            continue;
        seen.insert(path);
        paths.append(path);
    }
    if (!pass.store->remove_vault_sync_items(pass.root.sync_root_id, paths, &error)) {
        vault_sync_retain_folder_deletion(pass, apply, rel);
        VF_LOG_WARNING(
            "desktop_vault_sync trash_local_tree_tracking_cleanup_failed sync_root_fp={} "
            "path_fp={} rows={} error={}",
            diagnostic_fingerprint(pass.root.sync_root_id),
            diagnostic_fingerprint(action.relative_path), paths.size(), error);
        return pass.failed_result(vault_sync_fallback_error(
            error, apply_local_trash_text("Could not finish folder deletion state cleanup.")));
    }
    // Saves still waiting in memory would write rows of the removed subtree back into the store,
    // so those under either path are dropped as well.
    apply.pending_tracking_saves.erase_if([&](const VaultSyncPendingSaveKey &row) {
        return vault_sync_tracking_path_in_subtree(row.relative_path, rel)
            || vault_sync_tracking_path_in_subtree(row.local_relative_path, lrel);
    });
    apply.pending_folder_deletions.remove(rel);
    apply.pending_folder_deletion_paths.remove(object_id);
    ++pass.result.tombstones_cleared;
    pass.result.subtree_tracking_rows_removed += static_cast<std::int32_t>(paths.size());
    // A folder that was already gone counts as an applied deletion but not as a trash operation,
    // so the tree counters rise only when something was moved.
    if (!outcome.already_absent) {
        ++pass.result.local_tree_trash_ops;
        pass.result.tree_files += outcome.files;
        pass.result.tree_directories += outcome.directories;
    }
    VF_LOG_INFO(
        "desktop_vault_sync trash_local_tree_applied sync_root_fp={} path_fp={} object_fp={} "
        "files={} directories={} already_absent={} tracking_rows_removed={} "
        "trash_path_fp={}",
        diagnostic_fingerprint(pass.root.sync_root_id),
        diagnostic_fingerprint(action.relative_path), diagnostic_fingerprint(tombstone.object_id),
        outcome.files, outcome.directories, outcome.already_absent, paths.size(),
        diagnostic_fingerprint(outcome.trash_path));
    ++apply.deletions;
    return std::nullopt;
}

} // namespace vorlen::desktop::vault_sync
