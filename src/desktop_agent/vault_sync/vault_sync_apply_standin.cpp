/*
 * Rewrites Vault Sync tracking rows in memory after a file or folder has moved.
 * vault_sync_rewrite_relocated_tracking picks the affected rows, rebases their paths and returns
 * them together with the old paths. vault_sync_filter_pending_saves_after_relocation takes those
 * old paths and the object id and drops queued rows that would write the former location back.
 */
#include "desktop_agent/vault_sync/vault_sync_apply_standin_p.h"


namespace vorlen::desktop::vault_sync {

// Temporary: the frame's rewrite until its branch lands.
QString vault_sync_rebase_path(const QString &path, const QString &old_prefix, const QString &new_prefix)
{
    const QString normalized = normalize_relative_path(path);
    const QString from = normalize_relative_path(old_prefix);
    const QString to = normalize_relative_path(new_prefix);
    if (normalized == from)
        return to;
    // Matching with the slash keeps siblings apart: moving a/b to x turns a/b/c into x/c and
    // leaves a/bc alone. An empty old prefix rebases only an empty path.
    if (!from.isEmpty() && normalized.startsWith(from + QLatin1Char('/')))
        return to + normalized.mid(from.size());
    return normalized;
}

QString vault_sync_action_object_id(const Action &action)
{
    // The first id that is not blank wins: the action's own, then the remote item's, then the
    // tracking row's.
    for (const QString *id : {&action.object_id, &action.remote_item.object_id, &action.tracking_item.object_id}) {
        if (!id->trimmed().isEmpty())
            return id->trimmed();
    }
    return {};
}

VaultSyncRelocatedTracking vault_sync_rewrite_relocated_tracking(
    const std::vector<DesktopVaultSyncItem> &tracked, const Action &action,
    const QString &new_parent_object_id, std::int32_t metadata_generation, std::int64_t now)
{
    VaultSyncRelocatedTracking out;
    std::vector<DesktopVaultSyncItem> *rows = &out.relocated_rows;
    QStringList *removed_paths = &out.removed_paths;
    const QString source = normalize_relative_path(action.source_relative_path);
    const QString source_local = normalize_relative_path(action.source_local_relative_path);
    const QString object_id = vault_sync_action_object_id(action);
    for (const DesktopVaultSyncItem &row : tracked) {
        const QString local = row.local_relative_path.trimmed().isEmpty() ? row.relative_path
                                                                          : row.local_relative_path;
        // A folder selects rows whose remote or local path lies in its subtree; a file is matched
        // by object id alone.
        const bool selected = action.is_folder
            ? (vault_sync_tracking_path_in_subtree(normalize_relative_path(row.relative_path), source)
                  || vault_sync_tracking_path_in_subtree(normalize_relative_path(local), source_local))
            : row.object_id.trimmed() == object_id;
        if (!selected)
            continue;
        removed_paths->append(normalize_relative_path(row.relative_path));
        DesktopVaultSyncItem copy = row;
        copy.relative_path = vault_sync_rebase_path(row.relative_path, source, action.relative_path);
        copy.local_relative_path = vault_sync_rebase_path(local, source_local, action.local_relative_path);
        // Only the relocated object takes the new parent, version, fingerprint and native
        // identity; other rows of its subtree keep theirs.
        if (row.object_id.trimmed() == object_id) {
            copy.parent_object_id = new_parent_object_id;
            copy.object_version = action.remote_item.object_version;
            copy.metadata_generation = metadata_generation;
            copy.local_fingerprint = action.tracking_item.local_fingerprint;
            copy.local_size = action.tracking_item.local_size;
            copy.local_last_modified_ms = action.tracking_item.local_last_modified_ms;
            copy.local_native_identity = action.destination_native_identity;
        }
        copy.local_missing_since_ms = 0;
        copy.deleted = false;
        copy.conflict = false;
        copy.updated_at = now;
        rows->push_back(std::move(copy));
    }
    // An empty path left in the list would match pending rows whose path is empty too.
    removed_paths->removeAll(QString());
    removed_paths->removeDuplicates();
    return out;
}

void vault_sync_filter_pending_saves_after_relocation(
    VaultSyncApplyState &state, const QStringList &removed_paths, const QString &object_id)
{
    std::erase_if(state.pending_tracking_saves, [&](const DesktopVaultSyncItem &row) {
        return removed_paths.contains(normalize_relative_path(row.relative_path))
            || row.object_id.trimmed() == object_id.trimmed();
    });
}

} // namespace vorlen::desktop::vault_sync
