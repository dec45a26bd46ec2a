#include "vault_sync_planner/vault_sync_planner_p.h"

#include <algorithm>
#include <optional>

namespace vorlen::desktop::vault_sync::planner {

namespace vault_sync_planner_folder_deletions {

struct FolderDeletionRoot
{
    QString relative_path;
    QString local_relative_path;
    vault::VaultSyncTombstone tombstone;
    DesktopVaultSyncItem tracking_item;
};

static void add_folder_deletion_root(
    const PlannerState &state, QList<FolderDeletionRoot> &candidates, FolderDeletionRoot root)
{
    root.relative_path = normalize_relative_path(root.relative_path);
    root.local_relative_path = normalize_relative_path(
        root.local_relative_path.isEmpty() ? root.relative_path : root.local_relative_path);
    // A stored path with ".." or the control folder in it could send the trash move outside the
    // folder it names; such a row never becomes a root.
    if (root.relative_path.isEmpty() || root.local_relative_path.isEmpty()
        || path_is_ignored(root.relative_path) || path_is_ignored(root.local_relative_path)) {
        return;
    }
    DesktopVaultSyncItem &row = root.tracking_item;
    row.sync_root_id = state.sync_root_id;
    row.relative_path = root.relative_path;
    row.local_relative_path = root.local_relative_path;
    if (row.object_id.trimmed().isEmpty()) {
        row.object_id = root.tombstone.object_id.trimmed();
    }
    if (row.parent_object_id.trimmed().isEmpty()) {
        row.parent_object_id = root.tombstone.parent_object_id.trimmed();
    }
    row.object_kind = QStringLiteral("folder");
    row.local_fingerprint = QStringLiteral("dir");
    row.local_size = 0;
    row.local_last_modified_ms = 0;
    row.local_change_stamp = 0;
    candidates.append(root);
}

static bool folder_deletion_root_before(const FolderDeletionRoot &a, const FolderDeletionRoot &b)
{
    return depth_then_path_before(a.relative_path, b.relative_path);
}

// The first vault path, in walk order, at each local key; built once for all folder tombstones.
static QHash<QString, QString> first_remote_path_by_local_key(const PlannerState &state)
{
    QHash<QString, QString> first;
    first.reserve(state.remote_by_path.size());
    for (const RemoteNode *node : state.remote_nodes_in_order) {
        const QString key = state.local_key(node->local_relative_path);
        if (!first.contains(key)) {
            first.insert(key, node->relative_path);
        }
    }
    return first;
}

// Another vault item now stands where the deleted folder was: the first node of the walk that
// has the folder's vault path or its local path decides.
static bool tombstone_path_reused(const PlannerState &state,
    const QHash<QString, QString> &by_local_key, const QString &id, const QString &rel,
    const QString &loc)
{
    QString first = state.remote_by_path.contains(rel) ? rel : QString();
    const auto local = by_local_key.constFind(state.local_key(loc));
    if (local != by_local_key.cend() && (first.isEmpty() || *local < first)) {
        first = *local;
    }
    if (first.isEmpty()) {
        return false;
    }
    return state.remote_by_path[first].item->object_id.trimmed() != id;
}

static void scan_tombstones(PlannerState &state, QList<FolderDeletionRoot> &candidates)
{
    if (state.input.tombstone_protocol_version <= 0) {
        return;
    }
    QHash<QString, QString> by_local_key;
    bool by_local_key_built = false;
    for (const RemoteTombstone &entry : state.input.tombstones) {
        const QString id = entry.tombstone.object_id.trimmed();
        const QString kind = normalized_object_kind(entry.tombstone.object_kind);
        if (id.isEmpty()) {
            continue;
        }
        if (kind == QLatin1String("file")) {
            state.file_tombstone_ids.insert(id);
            continue;
        }
        if (kind != QLatin1String("folder")) {
            continue;
        }
        state.folder_tombstone_ids.insert(id);
        const QString rel = normalize_relative_path(entry.relative_path);
        const QString loc = entry.local_relative_path.isEmpty()
            ? rel
            : normalize_relative_path(entry.local_relative_path);
        if (!by_local_key_built) {
            by_local_key = first_remote_path_by_local_key(state);
            by_local_key_built = true;
        }
        if (!rel.isEmpty() && !loc.isEmpty()
            && !tombstone_path_reused(state, by_local_key, id, rel, loc)
            && !state.local_path_exists(loc)) {
            state.tombstoned_folder_paths.append(PathPair { rel, loc });
        }

        FolderDeletionRoot root;
        root.tombstone = entry.tombstone;
        const TrackedIndex &tracked_by_object_id = state.tracked_by_object_id();
        const auto tracked = tracked_by_object_id.constFind(id);
        if (tracked != tracked_by_object_id.cend()
            && normalized_object_kind(tracked->object_kind()) == QLatin1String("folder")) {
            root.relative_path = tracked->relative_path;
            root.local_relative_path = tracked_local_relative_path(*tracked);
            root.tracking_item = tracked->item();
            add_folder_deletion_root(state, candidates, root);
            continue;
        }
        // An untracked folder is still found through any tracked child.
        for (const VaultSyncTrackedRow &row : state.input.tracked_items) {
            if (row.parent_object_id().trimmed() != id || row.object_id.trimmed().isEmpty()) {
                continue;
            }
            const QString parent = parent_relative_path(normalize_relative_path(row.relative_path));
            const QString local_parent = parent_relative_path(tracked_local_relative_path(row));
            if (parent.isEmpty() || local_parent.isEmpty()) {
                continue;
            }
            root.relative_path = parent;
            root.local_relative_path = local_parent;
            add_folder_deletion_root(state, candidates, root);
            break;
        }
    }
}

static void scan_deleted_rows(PlannerState &state, QList<FolderDeletionRoot> &candidates)
{
    for (qsizetype i = 0; i < state.input.tracked_items.size(); ++i) {
        // The row's kind first: it is read beside the other terms, the row itself is not.
        if (!state.tracked_terms.at(i).is_folder) {
            continue;
        }
        const VaultSyncTrackedRow &row = state.input.tracked_items.at(i);
        const QString &id = state.tracked_terms.at(i).object_id();
        if (!row.deleted || id.isEmpty()) {
            continue;
        }
        if (state.input.pending_delete_root_ids.contains(id)
            && !state.folder_tombstone_ids.contains(id)) {
            // Restored from the Vault Trash: the folder is live again and pending its own fate.
            Action save;
            save.kind = ActionKind::SaveTracking;
            save.relative_path = normalize_relative_path(row.relative_path);
            save.local_relative_path = tracked_local_relative_path(row);
            save.tracking_item = row.item();
            save.tracking_item.sync_root_id = state.sync_root_id;
            save.tracking_item.deleted = false;
            save.tracking_item.updated_at = state.now_seconds;
            state.plan.actions.append(save);
            continue;
        }
        if (state.remote_folder_object_ids.contains(id)
            && !state.folder_tombstone_ids.contains(id)) {
            continue;
        }
        FolderDeletionRoot root;
        root.relative_path = row.relative_path;
        root.local_relative_path = tracked_local_relative_path(row);
        root.tracking_item = row.item();
        root.tombstone.object_id = id;
        root.tombstone.parent_object_id = row.parent_object_id();
        root.tombstone.object_kind = QStringLiteral("folder");
        add_folder_deletion_root(state, candidates, root);
    }
}

static QList<FolderDeletionRoot> topmost_roots(
    const PlannerState &state, QList<FolderDeletionRoot> candidates)
{
    std::sort(candidates.begin(), candidates.end(), folder_deletion_root_before);
    QList<FolderDeletionRoot> kept;
    for (const FolderDeletionRoot &candidate : std::as_const(candidates)) {
        bool inside = false;
        for (const FolderDeletionRoot &root : std::as_const(kept)) {
            if (path_is_same_or_descendant(candidate.relative_path, root.relative_path)
                || local_path_is_same_or_descendant(candidate.local_relative_path,
                    root.local_relative_path, state.input.case_insensitive)) {
                inside = true;
                break;
            }
        }
        if (!inside) {
            kept.append(candidate);
        }
    }
    return kept;
}

// Local spellings of every live vault item and tracked row, under the volume's key.
static QHash<QString, QStringList> live_spellings_by_local_key(const PlannerState &state)
{
    QHash<QString, QStringList> spellings;
    for (const RemoteNode *node : state.remote_nodes_in_order) {
        const QString &local = node->local_relative_path;
        spellings[state.local_key(local)].append(local);
    }
    for (const VaultSyncTrackedRow &row : state.input.tracked_items) {
        if (!row.deleted) {
            const QString local = tracked_local_relative_path(row);
            spellings[state.local_key(local)].append(local);
        }
    }
    return spellings;
}

// On a case-insensitive volume a live item spelled otherwise may stand in the deleted folder's
// place; the entry there is that item's, and trashing it would undo its sync on every pass.
static bool place_held_by_live_item(const QHash<QString, QStringList> &spellings,
    const PlannerState &state, const FolderDeletionRoot &root)
{
    const QStringList held = spellings.value(state.local_key(root.local_relative_path));
    return std::any_of(held.cbegin(), held.cend(),
        [&](const QString &local) { return local != root.local_relative_path; });
}

// Local folders holding, at any depth, an entry the vault never saw: a file no row tracks or
// one changed since its row, or a folder no row tracks. By local key.
static QSet<QString> folders_holding_local_changes(const PlannerState &state)
{
    QSet<QString> holding;
    const auto hold_ancestors = [&](const QString &local) {
        for (QString folder = parent_relative_path(local); !folder.isEmpty();
             folder = parent_relative_path(folder)) {
            const QString key = state.local_key(folder);
            if (holding.contains(key)) {
                break;
            }
            holding.insert(key);
        }
    };
    for (qsizetype i = 0; i < state.local_file_records.size(); ++i) {
        const LocalNode *file = state.local_file_records.at(i);
        if (file == nullptr) {
            continue;
        }
        const VaultSyncTrackedRow *row = state.tracked_of(state.local_file_terms.at(i));
        if (row == nullptr || row->deleted
            || normalized_object_kind(row->object_kind()) != QLatin1String("file")
            || !file->unchanged_since(*row)) {
            hold_ancestors(file->relative_path());
        }
    }
    for (const LocalNode *directory : std::as_const(state.local_directory_records)) {
        const QString &local = directory->relative_path();
        if (path_is_ignored(local)) {
            continue;
        }
        const VaultSyncTrackedRow *row
            = state.tracked_by_path.find(state.remote_path_for_local_path(local));
        if (row == nullptr || normalized_object_kind(row->object_kind()) != QLatin1String("folder")) {
            hold_ancestors(local);
        }
    }
    return holding;
}

// A removed vault folder whose local copy holds such an entry is not followed whole: the local
// change beats the removal. Only where what is left of it can go up again in this pass.
static bool reclaimable(const PlannerState &state, std::optional<QSet<QString>> &holding,
    const QString &rel, const QString &local)
{
    const PlanInput &input = state.input;
    if (input.read_only || !input.remote_delete_reconcile || state.pending_delete_unlocated
        || !state.local_directories_by_path.contains(local)
        || state.has_active_transfer_at_or_below(rel)) {
        return false;
    }
    // Built once a pass, and only when a removed folder is still here: every pass while the
    // Vault Trash keeps folders that this device left alone.
    if (!holding) {
        holding = folders_holding_local_changes(state);
    }
    if (!holding->contains(state.local_key(local))) {
        return false;
    }
    // The vault tree lists nothing there: what it lists is the business of the other stages.
    return std::none_of(state.remote_nodes_in_order.cbegin(), state.remote_nodes_in_order.cend(),
        [&](const RemoteNode *node) {
            return path_is_same_or_descendant(node->relative_path, rel)
                || local_path_is_same_or_descendant(
                    node->local_relative_path, local, input.case_insensitive);
        });
}

// The row of a tracked item the vault no longer holds, kept for what this device changed: no
// object of the vault's, so nothing of the removed folder is found through it again.
static Action unbound_row_save(const PlannerState &state, const VaultSyncTrackedRow &row,
    const QString &rel, const QString &local)
{
    Action save;
    save.kind = ActionKind::SaveTracking;
    save.relative_path = rel;
    save.local_relative_path = local;
    save.tracking_item = row.item();
    DesktopVaultSyncItem &item = save.tracking_item;
    item.sync_root_id = state.sync_root_id;
    item.object_id.clear();
    item.parent_object_id.clear();
    item.object_version = DesktopVaultSyncItem().object_version;
    item.metadata_generation = DesktopVaultSyncItem().metadata_generation;
    item.local_missing_since_ms = 0;
    item.deleted = false;
    item.conflict = false;
    item.updated_at = state.now_seconds;
    return save;
}

// What the vault saw of the folder follows its removal into the sync trash: unchanged files one
// by one, folders holding nothing new as whole trees. What this device changed or added stays,
// and the walks over folders and files send it up again, the folder made anew in the vault.
static void take_apart(PlannerState &state, const QSet<QString> &holding, const PathPair &folder)
{
    const PlanInput &input = state.input;
    const bool ci = input.case_insensitive;
    state.reclaimed_folders.append(folder);
    QList<qsizetype> files;
    QList<qsizetype> trees;
    for (qsizetype i = 0; i < input.tracked_items.size(); ++i) {
        const TrackedRowTerms &terms = state.tracked_terms.at(i);
        const QString &rel = terms.relative_path();
        const QString &local = terms.local_relative_path();
        if (rel.isEmpty() || local.isEmpty() || terms.relative_path_ignored
            || terms.local_relative_path_ignored
            || !(path_is_same_or_descendant(rel, folder.relative_path)
                || local_path_is_same_or_descendant(local, folder.local_relative_path, ci))
            || rel == folder.relative_path
            || local_paths_equal(local, folder.local_relative_path, ci)) {
            continue;
        }
        // Moved out of the folder before it was removed: the item is not part of the removal,
        // and the stages that follow a vault move take it.
        if (const RemoteNode *live = state.remote_by_object_id_of(terms);
            live != nullptr && !live->item->is_pending_delete) {
            continue;
        }
        if (terms.is_folder) {
            if (holding.contains(state.local_key(local))) {
                continue;
            }
            (state.local_entry_of_kind_exists(local, false) ? files : trees).append(i);
        } else if (terms.is_file) {
            files.append(i);
        }
    }
    std::sort(trees.begin(), trees.end(), [&](qsizetype a, qsizetype b) {
        return depth_then_path_before(
            state.tracked_terms.at(a).relative_path(), state.tracked_terms.at(b).relative_path());
    });
    QList<PathPair> trashed_trees;
    for (const qsizetype i : std::as_const(trees)) {
        const TrackedRowTerms &terms = state.tracked_terms.at(i);
        const QString &rel = terms.relative_path();
        const QString &local = terms.local_relative_path();
        if (state.covers(trashed_trees, rel, local)) {
            continue;
        }
        trashed_trees.append(PathPair { rel, local });
        state.deleted_folder_root_paths.insert(rel);
        state.tracking_saved_paths.insert(rel);
        DesktopVaultSyncItem row = input.tracked_items.at(i).item();
        row.sync_root_id = state.sync_root_id;
        row.object_kind = QStringLiteral("folder");
        row.local_fingerprint = QStringLiteral("dir");
        row.deleted = true;
        row.conflict = false;
        row.updated_at = state.now_seconds;
        Action trash;
        trash.kind = ActionKind::TrashLocalTree;
        trash.relative_path = rel;
        trash.local_relative_path = local;
        trash.local_path = state.absolute_local_path(local);
        trash.trash_path = trash_path(input.local_root_path, local, input.batch_stamp);
        trash.name = file_name(local);
        trash.object_id = row.object_id;
        trash.tracking_item = row;
        state.plan.actions.append(trash);
    }
    for (const qsizetype i : std::as_const(files)) {
        const VaultSyncTrackedRow &row = input.tracked_items.at(i);
        const TrackedRowTerms &terms = state.tracked_terms.at(i);
        const QString &rel = terms.relative_path();
        const QString &local = terms.local_relative_path();
        if (state.covers(trashed_trees, rel, local)) {
            continue;
        }
        state.tracking_saved_paths.insert(rel);
        const LocalNode *file = terms.is_file ? state.local_file_of(terms) : nullptr;
        const bool gone = terms.is_file && file == nullptr && !state.local_path_exists(local);
        if (gone || (file != nullptr && file->unchanged_since(row))) {
            Action trash;
            trash.kind = ActionKind::TrashLocalFile;
            trash.relative_path = rel;
            trash.local_relative_path = local;
            trash.local_path = file != nullptr ? file->absolute_path() : state.absolute_local_path(local);
            trash.trash_path = trash_path(input.local_root_path, local, input.batch_stamp);
            trash.tracking_item = row.item();
            state.plan.actions.append(trash);
            state.claimed_remote_paths.insert(rel);
            state.claimed_local_paths.insert(local);
            continue;
        }
        state.plan.actions.append(unbound_row_save(state, row, rel, local));
        if (file != nullptr) {
            state.reclaimed_upload_paths.insert(rel);
        }
    }
}

// A tracked file in the Vault Trash that this device changed but cannot send up in this pass (a
// transfer there, another device's new item of its name) stays, reported instead of in step.
static void report_changed_file_in_vault_trash(PlannerState &state, const PathPair &subtree)
{
    const PlanInput &input = state.input;
    if (input.read_only || !input.remote_delete_reconcile) {
        return;
    }
    const LocalNode *file = state.local_files_by_path.find(subtree.local_relative_path);
    const VaultSyncTrackedRow *row = state.tracked_by_path.find(subtree.relative_path);
    if (file == nullptr || row == nullptr || row->deleted
        || normalized_object_kind(row->object_kind()) != QLatin1String("file")
        || file->unchanged_since(*row)) {
        return;
    }
    Action skip = skip_action(subtree.relative_path, QStringLiteral("remote-deleted-local-changed"));
    skip.local_relative_path = subtree.local_relative_path;
    skip.local_path = file->absolute_path();
    skip.name = file_name(subtree.local_relative_path);
    state.plan.actions.append(skip);
}

// The item in the Vault Trash was a folder here: its row says so, or, untracked itself, it
// holds tracked items.
static bool pending_item_was_folder(const PlannerState &state, const PathPair &subtree)
{
    if (const VaultSyncTrackedRow *row = state.tracked_by_path.find(subtree.relative_path)) {
        return !row->deleted && normalized_object_kind(row->object_kind()) == QLatin1String("folder");
    }
    return std::any_of(state.tracked_terms.cbegin(), state.tracked_terms.cend(),
        [&](const TrackedRowTerms &terms) {
            return path_is_same_or_descendant(terms.relative_path(), subtree.relative_path);
        });
}

// Another device put a new item where the trashed one stood (a folder made a file, say) while
// this device kept an unchanged copy of the trashed one: the copy is in the way of the live item.
static bool superseded_in_vault(
    const PlannerState &state, std::optional<QSet<QString>> &holding, const PathPair &subtree)
{
    const PlanInput &input = state.input;
    if (input.read_only || !input.remote_delete_reconcile
        || state.has_active_transfer_at_or_below(subtree.relative_path)) {
        return false;
    }
    const RemoteNode *live = state.remote_by_path.find(subtree.relative_path);
    if (live == nullptr || live->item->is_pending_delete) {
        return false;
    }
    // Only the trashed item's own row: a live item this device tracks there is no copy of it.
    const VaultSyncTrackedRow *row = state.tracked_by_path.find(subtree.relative_path);
    if (row == nullptr || row->deleted || !state.pending_delete_ids.contains(row->object_id.trimmed())) {
        return false;
    }
    const QString kind = normalized_object_kind(row->object_kind());
    if (kind == QLatin1String("folder")) {
        if (!state.local_directories_by_path.contains(subtree.local_relative_path)) {
            return false;
        }
        if (!holding) {
            holding = folders_holding_local_changes(state);
        }
        return !holding->contains(state.local_key(subtree.local_relative_path));
    }
    const LocalNode *file = state.local_files_by_path.find(subtree.local_relative_path);
    return kind == QLatin1String("file") && file != nullptr && file->unchanged_since(*row);
}

// The unchanged copy goes to the Sync Trash, where it stays restorable, and the live item comes
// down at the next pass, once its place is free.
static void give_way_to_live_item(PlannerState &state, const PathPair &subtree)
{
    const PlanInput &input = state.input;

    const VaultSyncTrackedRow &tracked = *state.tracked_by_path.find(subtree.relative_path);
    DesktopVaultSyncItem row = tracked.item();
    row.sync_root_id = state.sync_root_id;
    Action trash;
    trash.relative_path = subtree.relative_path;
    trash.local_relative_path = subtree.local_relative_path;
    trash.local_path = state.absolute_local_path(subtree.local_relative_path);
    trash.trash_path = trash_path(input.local_root_path, subtree.local_relative_path, input.batch_stamp);
    trash.name = file_name(subtree.local_relative_path);
    trash.object_id = row.object_id;
    if (normalized_object_kind(row.object_kind) == QLatin1String("folder")) {
        trash.kind = ActionKind::TrashLocalTree;
        row.deleted = true;
        row.updated_at = state.now_seconds;
    } else {
        trash.kind = ActionKind::TrashLocalFile;
        trash.local_path = state.local_files_by_path.find(subtree.local_relative_path)->absolute_path();
    }
    trash.tracking_item = row;
    state.plan.actions.append(trash);
    state.tracking_saved_paths.insert(subtree.relative_path);
    state.plan.follow_up_requested = true;
}

// An entry of another kind where the trashed item stood is no change of that item but a new
// one: it goes up at once under the freed name, and the trashed item stays in the Vault Trash.
static bool replaced_by_another_kind(const PlannerState &state, const PathPair &subtree)
{
    // A folder whose local trash is still under way is no new entry, and a row of a live item
    // at the path is no trashed item's.
    const VaultSyncTrackedRow *row = state.tracked_by_path.find(subtree.relative_path);
    if (state.input.read_only
        || (row != nullptr && (row->deleted || !state.pending_delete_ids.contains(row->object_id.trimmed())))) {
        return false;
    }
    // Another device's new item there already makes it two new items of one name: that waits
    // for the Vault Trash as before, where the first to reach the vault keeps the name.
    if (state.remote_by_path.find(subtree.relative_path) != nullptr) {
        return false;
    }
    const bool was_folder = pending_item_was_folder(state, subtree);
    return state.local_entry_of_kind_exists(subtree.local_relative_path, !was_folder)
        && !state.local_entry_of_kind_exists(subtree.local_relative_path, was_folder);
}

// A file here that the trashed item's row does not describe (edited since, or never synced) is
// no copy of that item but a new one; an unchanged copy still waits for the Vault Trash.
static bool new_file_in_trashed_place(const PlannerState &state, const PathPair &subtree)
{
    const PlanInput &input = state.input;
    if (input.read_only || !input.remote_delete_reconcile || state.pending_delete_unlocated
        || state.has_active_transfer_at_or_below(subtree.relative_path)) {
        return false;
    }
    // Another device's new item there already makes it two new items of one name, which wait.
    if (state.remote_by_path.find(subtree.relative_path) != nullptr
        || state.local_entry_of_kind_exists(subtree.local_relative_path, true)) {
        return false;
    }
    const LocalNode *file = state.local_files_by_path.find(subtree.local_relative_path);
    if (file == nullptr) {
        return false;
    }
    const VaultSyncTrackedRow *row = state.tracked_by_path.find(subtree.relative_path);
    if (row == nullptr) {
        return !pending_item_was_folder(state, subtree);
    }
    if (row->deleted || normalized_object_kind(row->object_kind()) != QLatin1String("file")) {
        return false;
    }
    // A row already let go of the trashed item holds an edit still on its way up.
    const QString id = row->object_id.trimmed();
    return id.isEmpty() || (state.pending_delete_ids.contains(id) && !file->unchanged_since(*row));
}

// The file goes up as a new item at its path, the trashed item stays in the Vault Trash, and the
// row lets go of it, so nothing finds the trashed item through the file again. The file itself
// stays as it is.
static void send_up_as_new_file(PlannerState &state, const PathPair &subtree)
{
    const VaultSyncTrackedRow *row = state.tracked_by_path.find(subtree.relative_path);
    if (row != nullptr && !row->object_id.trimmed().isEmpty()) {
        state.tracking_saved_paths.insert(subtree.relative_path);
        state.plan.actions.append(
            unbound_row_save(state, *row, subtree.relative_path, subtree.local_relative_path));
    }
    state.reclaimed_upload_paths.insert(subtree.relative_path);
    state.replaced_pending_deletions.append(subtree);
}

// This device removed a file that now waits in the Vault Trash, and another device's new item
// holds its path: nothing here is in that item's way.
static bool vacated_for_live_item(const PlannerState &state, const PathPair &subtree)
{
    if (state.has_active_transfer_at_or_below(subtree.relative_path)
        || state.local_path_exists(subtree.local_relative_path)) {
        return false;
    }
    const RemoteNode *live = state.remote_by_path.find(subtree.relative_path);
    const VaultSyncTrackedRow *row = state.tracked_by_path.find(subtree.relative_path);
    return live != nullptr && !live->item->is_pending_delete && row != nullptr && !row->deleted
        && normalized_object_kind(row->object_kind()) == QLatin1String("file")
        && state.pending_delete_ids.contains(row->object_id.trimmed());
}

// The row lets go of the trashed item, whose name here it would keep for it; the next pass
// brings the new item down under its own name.
static void let_go_of_trashed_file(PlannerState &state, const PathPair &subtree)
{
    const VaultSyncTrackedRow &row = *state.tracked_by_path.find(subtree.relative_path);
    state.tracking_saved_paths.insert(subtree.relative_path);
    state.plan.actions.append(
        unbound_row_save(state, row, subtree.relative_path, subtree.local_relative_path));
    state.plan.follow_up_requested = true;
}

// Items in the Vault Trash are left alone locally until it is emptied, unless this device
// changed something in them: then a folder is taken apart and a file goes up anew at once.
static void reclaim_pending_deletions(PlannerState &state, std::optional<QSet<QString>> &holding)
{
    if (state.pending_delete_subtrees.isEmpty()) {
        return;
    }
    QList<PathPair> subtrees = state.pending_delete_subtrees;
    std::stable_sort(subtrees.begin(), subtrees.end(), [](const PathPair &a, const PathPair &b) {
        return relative_path_depth(a.relative_path) < relative_path_depth(b.relative_path);
    });
    QList<PathPair> &replaced = state.replaced_pending_deletions;
    for (const PathPair &subtree : std::as_const(subtrees)) {
        if (state.covers(state.reclaimed_folders, subtree.relative_path, subtree.local_relative_path)
            || state.covers(replaced, subtree.relative_path, subtree.local_relative_path)) {
            continue;
        }
        if (replaced_by_another_kind(state, subtree)) {
            replaced.append(subtree);
            state.reclaimed_upload_paths.insert(subtree.relative_path);
            continue;
        }
        if (superseded_in_vault(state, holding, subtree)) {
            give_way_to_live_item(state, subtree);
            continue;
        }
        if (new_file_in_trashed_place(state, subtree)) {
            send_up_as_new_file(state, subtree);
            continue;
        }
        if (vacated_for_live_item(state, subtree)) {
            let_go_of_trashed_file(state, subtree);
            continue;
        }
        if (reclaimable(state, holding, subtree.relative_path, subtree.local_relative_path)
            && pending_item_was_folder(state, subtree)) {
            take_apart(state, *holding, subtree);
        } else {
            report_changed_file_in_vault_trash(state, subtree);
        }
    }
    if (state.reclaimed_folders.isEmpty() && replaced.isEmpty()) {
        return;
    }
    state.pending_delete_subtrees.removeIf([&](const PathPair &subtree) {
        return state.covers(state.reclaimed_folders, subtree.relative_path, subtree.local_relative_path)
            || state.covers(replaced, subtree.relative_path, subtree.local_relative_path);
    });
}

// The whole local folder goes to the sync trash, where it stays restorable; never deleted here.
static void emit_roots(PlannerState &state, const QList<FolderDeletionRoot> &roots,
    std::optional<QSet<QString>> &holding)
{
    const PlanInput &input = state.input;
    QHash<QString, QStringList> spellings;
    if (input.case_insensitive && !roots.isEmpty()) {
        spellings = live_spellings_by_local_key(state);
    }
    for (const FolderDeletionRoot &root : roots) {
        if (state.covers(state.reclaimed_folders, root.relative_path, root.local_relative_path)) {
            continue;
        }
        if (reclaimable(state, holding, root.relative_path, root.local_relative_path)) {
            take_apart(state, *holding,
                PathPair { root.relative_path, root.local_relative_path });
            continue;
        }
        state.deleted_folder_root_paths.insert(root.relative_path);
        state.tracking_saved_paths.insert(root.relative_path);

        DesktopVaultSyncItem row = root.tracking_item;
        row.deleted = true;
        row.conflict = false;
        row.updated_at = state.now_seconds;

        const auto stored = state.tracked_by_path.constFind(root.relative_path);
        if (stored == state.tracked_by_path.cend() || !tracking_items_equivalent(*stored, row)) {
            Action save;
            save.kind = ActionKind::SaveTracking;
            save.relative_path = root.relative_path;
            save.local_relative_path = root.local_relative_path;
            save.tracking_item = row;
            state.plan.actions.append(save);
        }

        if (input.case_insensitive && place_held_by_live_item(spellings, state, root)) {
            continue;
        }
        const QString local_path = state.absolute_local_path(root.local_relative_path);
        if (input.remote_delete_reconcile
            && !state.has_active_transfer_at_or_below(root.relative_path)) {
            Action trash;
            trash.kind = ActionKind::TrashLocalTree;
            trash.relative_path = root.relative_path;
            trash.local_relative_path = root.local_relative_path;
            trash.local_path = local_path;
            trash.trash_path
                = trash_path(input.local_root_path, root.local_relative_path, input.batch_stamp);
            trash.name = file_name(root.local_relative_path);
            trash.object_id = row.object_id;
            trash.tracking_item = row;
            state.plan.actions.append(trash);
            continue;
        }
        Action skip = skip_action(root.relative_path,
            input.remote_delete_reconcile
                ? QStringLiteral("remote-folder-delete-transfer-active")
                : QStringLiteral("remote-folder-delete-reconcile-disabled"));
        skip.local_relative_path = root.local_relative_path;
        skip.local_path = local_path;
        skip.tracking_item = row;
        state.plan.actions.append(skip);
    }
}

static void collect_missing_tracked_folders(PlannerState &state)
{
    if (state.input.tombstone_protocol_version <= 0) {
        return;
    }
    for (qsizetype i = 0; i < state.input.tracked_items.size(); ++i) {
        if (!state.tracked_terms.at(i).is_folder) {
            continue;
        }
        const VaultSyncTrackedRow &row = state.input.tracked_items.at(i);
        const QString &rel = state.tracked_terms.at(i).relative_path();
        const QString &id = state.tracked_terms.at(i).object_id();
        if (rel.isEmpty() || id.isEmpty() || row.deleted
            || state.remote_folder_object_ids.contains(id)) {
            continue;
        }
        bool inside_root = state.covers(
                               state.reclaimed_folders, rel, state.tracked_terms.at(i).local_relative_path())
            || state.covers(state.replaced_pending_deletions, rel,
                state.tracked_terms.at(i).local_relative_path());
        for (const QString &root : std::as_const(state.deleted_folder_root_paths)) {
            if (path_is_same_or_descendant(rel, root)) {
                inside_root = true;
                break;
            }
        }
        if (!inside_root) {
            state.missing_tracked_folder_paths.insert(rel);
        }
    }
}

static void build_folder_id_index(PlannerState &state)
{
    const PlanInput &input = state.input;
    const QString root_id = input.remote_root_object_id.trimmed();
    if (!root_id.isEmpty()) {
        state.folder_id_index.insert(QString(), root_id);
    }
    for (const QString &path : sorted_keys(input.remote_folder_ids)) {
        const QString id = input.remote_folder_ids.value(path).trimmed();
        if (!id.isEmpty()) {
            state.folder_id_index.insert(normalize_relative_path(path), id);
        }
    }
    // A running transfer's folder stays resolvable while the vault tree briefly lacks it. Each
    // key is its own entry, so the walk's order cannot change the index. Without a transfer no
    // row is looked at.
    if (state.active_paths.isEmpty()) {
        return;
    }
    for (auto tracked = state.tracked_by_path.cbegin(); tracked != state.tracked_by_path.cend();
         ++tracked) {
        const QString &path = tracked.key();
        const VaultSyncTrackedRow &row = tracked.value();
        if (row.deleted || normalized_object_kind(row.object_kind()) != QLatin1String("folder")) {
            continue;
        }
        const QString id = row.object_id.trimmed();
        if (id.isEmpty() || state.folder_id_index.contains(path)
            || !state.has_active_transfer_at_or_below(path)) {
            continue;
        }
        const auto remote = state.remote_by_path.constFind(path);
        if (remote != state.remote_by_path.cend() && !item_is_folder(remote->item)) {
            continue;
        }
        state.folder_id_index.insert(path, id);
    }
}

// Without tombstones a vault deletion can only be presumed from what the tree no longer holds.
static void presume_deletions_without_tombstones(PlannerState &state)
{
    const PlanInput &input = state.input;
    if (input.tombstone_protocol_version >= 1 || !input.remote_delete_reconcile) {
        return;
    }
    QSet<QString> folders_with_missing_files;
    for (auto row = state.tracked_by_path.cbegin(); row != state.tracked_by_path.cend(); ++row) {
        const QString &path = row.key();
        const QString id = row->object_id.trimmed();
        if (path.isEmpty() || path_is_ignored(path)
            || normalized_object_kind(row->object_kind()) != QLatin1String("file") || id.isEmpty()) {
            continue;
        }
        const auto at_path = state.remote_by_path.constFind(path);
        if (at_path != state.remote_by_path.cend() && item_is_file(at_path->item)) {
            continue;
        }
        const auto by_id = state.remote_by_object_id.constFind(id);
        if (by_id != state.remote_by_object_id.cend() && !by_id->item->is_pending_delete
            && item_is_file(by_id->item)) {
            continue;
        }
        if (state.remote_by_path.isEmpty()) {
            state.remote_snapshot_empty = true;
        }
        for (QString folder = parent_relative_path(path); !folder.isEmpty();
             folder = parent_relative_path(folder)) {
            folders_with_missing_files.insert(folder);
        }
    }
    for (auto row = state.tracked_by_path.cbegin(); row != state.tracked_by_path.cend(); ++row) {
        const QString &path = row.key();
        const QString id = row->object_id.trimmed();
        if (normalized_object_kind(row->object_kind()) != QLatin1String("folder") || id.isEmpty()
            || !folders_with_missing_files.contains(path)) {
            continue;
        }
        const auto at_path = state.remote_by_path.constFind(path);
        if (at_path != state.remote_by_path.cend() && item_is_folder(at_path->item)) {
            continue;
        }
        const auto by_id = state.remote_by_object_id.constFind(id);
        if (by_id != state.remote_by_object_id.cend() && !by_id->item->is_pending_delete
            && item_is_folder(by_id->item)) {
            continue;
        }
        state.inferred_missing_folder_paths.insert(path);
    }
}

// A set whose paths are all already normalised is itself: it comes back shared, not rebuilt
// beside the input, as a first sync's last pass holds one path of every file it confirms.
static QSet<QString> normalized_path_set(const QSet<QString> &paths)
{
    const bool normalised = std::all_of(paths.cbegin(), paths.cend(), [](const QString &path) {
        return !path.isEmpty() && normalize_relative_path(path) == path;
    });
    if (normalised) {
        return paths;
    }
    QSet<QString> normalized;
    normalized.reserve(paths.size());
    for (const QString &path : paths) {
        const QString p = normalize_relative_path(path);
        if (!p.isEmpty()) {
            normalized.insert(p);
        }
    }
    return normalized;
}

} // namespace vault_sync_planner_folder_deletions

void plan_folder_deletions(PlannerState &state)
{
    namespace stage = vault_sync_planner_folder_deletions;
    QList<stage::FolderDeletionRoot> candidates;
    stage::scan_tombstones(state, candidates);
    stage::scan_deleted_rows(state, candidates);
    std::optional<QSet<QString>> holding_local_changes;
    stage::reclaim_pending_deletions(state, holding_local_changes);
    stage::emit_roots(state, stage::topmost_roots(state, candidates), holding_local_changes);
    stage::collect_missing_tracked_folders(state);
    stage::build_folder_id_index(state);
    stage::presume_deletions_without_tombstones(state);
    state.content_matches = stage::normalized_path_set(state.input.content_matches);
    state.content_differs = stage::normalized_path_set(state.input.content_differs);
    state.content_compare_failures
        = stage::normalized_path_set(state.input.content_compare_failures);
}

} // namespace vorlen::desktop::vault_sync::planner
