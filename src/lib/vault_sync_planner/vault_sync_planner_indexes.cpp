#include "vault_sync_planner/vault_sync_planner_p.h"

namespace vorlen::desktop::vault_sync::planner {

QString folded_path(const QString &path)
{
    return normalize_relative_path(path).normalized(QString::NormalizationForm_C).toCaseFolded();
}

QString tracked_local_relative_path(const DesktopVaultSyncItem &row)
{
    return row.local_relative_path.isEmpty() ? normalize_relative_path(row.relative_path)
                                             : normalize_relative_path(row.local_relative_path);
}

bool item_is_folder(const vault::VaultSyncItem &item)
{
    const QString kind = item.object_kind.trimmed().toLower();
    return kind == QLatin1String("folder") || kind == QLatin1String("directory");
}

QString normalized_object_kind(const QString &kind)
{
    const QString lowered = kind.trimmed().toLower();
    return lowered == QLatin1String("directory") ? QStringLiteral("folder") : lowered;
}

bool local_node_order(const LocalNode &a, const LocalNode &b)
{
    return depth_then_path_before(a.relative_path, b.relative_path);
}

static void vault_sync_planner_indexes_add_peer(PlannerState &state, const QString &path)
{
    state.folded_peers[folded_path(path)].insert(path);
}

void build_indexes(PlannerState &state)
{
    const PlanInput &input = state.input;

    state.local_files_by_path.reserve(input.local_files.size());
    state.local_directories_by_path.reserve(input.local_directories.size());
    state.folded_peers.reserve(input.local_files.size() + input.local_directories.size());
    for (const LocalNode &file : input.local_files) {
        LocalNode node = file;
        node.relative_path = normalize_relative_path(file.relative_path);
        if (path_is_ignored(node.relative_path)) {
            continue;
        }
        vault_sync_planner_indexes_add_peer(state, node.relative_path);
        state.local_files_by_path.insert(node.relative_path, node);
    }

    // Ignored folders stay in the ordered list, unindexed: the relocation stage still offers them.
    state.ordered_local_directories = input.local_directories;
    for (LocalNode &node : state.ordered_local_directories) {
        node.relative_path = normalize_relative_path(node.relative_path);
        if (path_is_ignored(node.relative_path)) {
            continue;
        }
        state.local_directories_by_path.insert(node.relative_path, node);
        vault_sync_planner_indexes_add_peer(state, node.relative_path);
    }
    std::sort(state.ordered_local_directories.begin(), state.ordered_local_directories.end(),
              local_node_order);

    state.tracked_by_path.reserve(input.tracked_items.size());
    state.tracked_by_local_path.reserve(input.tracked_items.size());
    state.tracked_by_object_id.reserve(input.tracked_items.size());
    for (const DesktopVaultSyncItem &row : input.tracked_items) {
        const QString path = normalize_relative_path(row.relative_path);
        if (!path.isEmpty()) {
            state.tracked_by_path.insert(path, row);
        }
        const QString local = tracked_local_relative_path(row);
        if (!local.isEmpty()) {
            state.tracked_by_local_path.insert(local, row);
        }
        const QString id = row.object_id.trimmed();
        if (!id.isEmpty()) {
            state.tracked_by_object_id.insert(id, row);
        }
    }

    state.remote_by_path.reserve(input.remote_nodes.size());
    state.remote_by_object_id.reserve(input.remote_nodes.size());
    state.remote_path_by_local_path.reserve(input.remote_nodes.size());
    for (const QString &key : sorted_keys(input.remote_nodes)) {
        RemoteNode node = input.remote_nodes.value(key);
        node.relative_path = normalize_relative_path(node.relative_path.isEmpty() ? key
                                                                                  : node.relative_path);
        const QString local = node.local_relative_path.isEmpty()
            ? materialize_relative_path(node.relative_path, node.item.object_id, input.path_platform)
            : node.local_relative_path;
        node.local_relative_path = normalize_relative_path(local);
        // Only the vault-side name decides: a vault item is never renamed into hiding.
        if (path_is_ignored(node.relative_path)) {
            continue;
        }
        const QString id = node.item.object_id.trimmed();
        if (!id.isEmpty()) {
            state.remote_by_object_id.insert(id, node);
        }
        if (!node.local_relative_path.isEmpty()) {
            state.remote_path_by_local_path.insert(node.local_relative_path, node.relative_path);
        }
        state.remote_by_path.insert(node.relative_path, node);
    }
    state.remote_paths_in_order = sorted_keys(state.remote_by_path);
}

static void vault_sync_planner_indexes_protect(PlannerState &state, const QString &remote_path,
                                               const QString &local_path)
{
    for (QString a = parent_relative_path(remote_path); !a.isEmpty(); a = parent_relative_path(a)) {
        state.protected_remote_ancestors.insert(a);
    }
    for (QString b = parent_relative_path(local_path); !b.isEmpty(); b = parent_relative_path(b)) {
        state.protected_local_ancestors.insert(state.local_key(b));
    }
}

static void vault_sync_planner_indexes_record_subtree(PlannerState &state, QSet<QString> &seen,
                                                      const QString &id, const QString &remote_path,
                                                      const QString &local_path)
{
    const QString r = normalize_relative_path(remote_path);
    const QString l = normalize_relative_path(local_path);
    if (r.isEmpty() || l.isEmpty()) {
        return;
    }
    const QString trimmed = id.trimmed();
    if (!trimmed.isEmpty()) {
        state.located_pending_delete_ids.insert(trimmed);
    }
    const QString key = r + QChar(0x1F) + l;
    if (seen.contains(key)) {
        return;
    }
    seen.insert(key);
    state.pending_delete_subtrees.append(PathPair{r, l});
}

void build_aliases(PlannerState &state)
{
    const PlanInput &input = state.input;

    for (const QString &path : input.active_transfer_paths) {
        const QString normalized = normalize_relative_path(path);
        if (!normalized.isEmpty()) {
            state.active_paths.insert(normalized);
        }
    }

    // Only ancestors: the item itself is settled by the intent's own recovery.
    for (const DesktopVaultSyncItem &row : input.tracked_items) {
        if (input.pending_intent_object_ids.contains(row.object_id.trimmed())) {
            vault_sync_planner_indexes_protect(state, normalize_relative_path(row.relative_path),
                                               tracked_local_relative_path(row));
        }
    }
    for (const QString &path : state.remote_paths_in_order) {
        const RemoteNode &node = state.remote_by_path[path];
        if (input.pending_intent_object_ids.contains(node.item.object_id.trimmed())) {
            vault_sync_planner_indexes_protect(state, node.relative_path, node.local_relative_path);
        }
    }

    state.pending_delete_subtrees.reserve(input.pending_delete_roots.size()
                                          + input.pending_delete_root_ids.size());
    for (const QString &id : input.pending_delete_root_ids) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty()) {
            state.pending_delete_ids.insert(trimmed);
        }
    }
    QSet<QString> seen;
    for (const PendingDeleteRoot &root : input.pending_delete_roots) {
        const QString id = root.object_id.trimmed();
        if (!id.isEmpty()) {
            state.pending_delete_ids.insert(id);
        }
        vault_sync_planner_indexes_record_subtree(state, seen, id, root.relative_path,
                                                  root.local_relative_path);
    }
    for (const DesktopVaultSyncItem &row : input.tracked_items) {
        const QString id = row.object_id.trimmed();
        if (state.pending_delete_ids.contains(id)) {
            vault_sync_planner_indexes_record_subtree(state, seen, id,
                                                      normalize_relative_path(row.relative_path),
                                                      tracked_local_relative_path(row));
        }
    }
    // A pending-delete folder nobody tracks is still found through any tracked child.
    for (const DesktopVaultSyncItem &row : input.tracked_items) {
        const QString parent_id = row.parent_object_id.trimmed();
        if (state.pending_delete_ids.contains(parent_id)) {
            vault_sync_planner_indexes_record_subtree(
                state, seen, parent_id, parent_relative_path(normalize_relative_path(row.relative_path)),
                parent_relative_path(tracked_local_relative_path(row)));
        }
    }
    for (const QString &id : std::as_const(state.pending_delete_ids)) {
        if (!state.located_pending_delete_ids.contains(id)) {
            state.pending_delete_unlocated = true;
            break;
        }
    }

    for (const QString &path : state.remote_paths_in_order) {
        const RemoteNode &node = state.remote_by_path[path];
        const QString id = node.item.object_id.trimmed();
        if (item_is_folder(node.item) && !id.isEmpty()) {
            state.remote_folder_object_ids.insert(id);
        }
    }
}

QString PlannerState::remote_path_for_local_path(const QString &local_path) const
{
    const QString p = normalize_relative_path(local_path);
    if (p.isEmpty()) {
        return {};
    }
    if (const auto row = tracked_by_local_path.constFind(p); row != tracked_by_local_path.cend()) {
        return normalize_relative_path(row->relative_path);
    }
    if (const auto remote = remote_path_by_local_path.constFind(p);
        remote != remote_path_by_local_path.cend()) {
        return normalize_relative_path(*remote);
    }
    const QString parent = parent_relative_path(p);
    if (parent.isEmpty()) {
        return p;
    }
    const QString mapped_parent = remote_path_for_local_path(parent);
    const QString name = file_name(p);
    return mapped_parent.isEmpty() ? name : mapped_parent + u'/' + name;
}

bool PlannerState::local_path_exists(const QString &local_path) const
{
    const QString p = normalize_relative_path(local_path);
    if (p.isEmpty()) {
        return false;
    }
    if (input.case_insensitive) {
        return folded_peers.contains(folded_path(p));
    }
    return local_directories_by_path.contains(p) || local_files_by_path.contains(p);
}

bool PlannerState::has_active_transfer_at_or_below(const QString &path) const
{
    const QString p = normalize_relative_path(path);
    if (p.isEmpty()) {
        return false;
    }
    for (const QString &active : active_paths) {
        for (QString step = active; !step.isEmpty(); step = parent_relative_path(step)) {
            if (step == p) {
                return true;
            }
        }
    }
    return false;
}

bool PlannerState::has_active_transfer_at(const QString &path) const
{
    return active_paths.contains(normalize_relative_path(path));
}

} // namespace vorlen::desktop::vault_sync::planner
