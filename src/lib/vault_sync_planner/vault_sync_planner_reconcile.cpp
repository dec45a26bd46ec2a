#include "vault_sync_planner/vault_sync_planner_p.h"

#include <QDateTime>

#include <functional>
#include <vector>

namespace vorlen::desktop::vault_sync::planner {

DesktopVaultSyncItem make_tracking_item(const QString &sync_root_id, const QString &relative_path,
    const QString &local_relative_path, const vault::VaultSyncItem *remote, const LocalNode *local,
    std::int64_t now_seconds)
{
    DesktopVaultSyncItem row;
    row.object_version = 1;
    row.metadata_generation = 1;
    row.deleted = false;
    row.conflict = false;
    row.sync_root_id = sync_root_id;
    row.relative_path = normalize_relative_path(relative_path);
    row.local_relative_path = normalize_relative_path(
        local_relative_path.isEmpty() ? relative_path : local_relative_path);
    bool folder = false;
    if (remote != nullptr) {
        row.object_id = remote->object_id;
        row.parent_object_id = remote->parent_object_id;
        folder = item_is_folder(*remote);
        row.object_kind = folder ? QStringLiteral("folder") : remote->object_kind.trimmed();
        row.object_version = remote->object_version;
        row.metadata_generation = remote->metadata_generation;
    } else {
        folder = local != nullptr && local->is_directory;
        row.object_kind = folder ? QStringLiteral("folder") : QStringLiteral("file");
    }
    // A vault file over a local folder records the folder as it is, never a file's fingerprint.
    if (folder || (local != nullptr && local->is_directory)) {
        row.local_fingerprint = QStringLiteral("dir");
        if (local != nullptr) {
            row.local_native_identity = local->native_identity();
        }
    } else if (local != nullptr) {
        row.local_fingerprint = local->fingerprint();
        row.local_size = local->size;
        row.local_last_modified_ms = local->last_modified_ms;
        row.local_native_identity = local->native_identity();
        row.local_change_stamp = local->change_stamp;
    }
    row.local_missing_since_ms = 0;
    row.updated_at = now_seconds > 0 ? now_seconds : QDateTime::currentSecsSinceEpoch();
    return row;
}

template <typename Row>
static bool content_identity_changed(const Row &tracking, const vault::VaultSyncItem &item)
{
    return tracking.object_id != item.object_id || tracking.object_version != item.object_version
        || tracking.local_size != item.plain_byte_size;
}

bool remote_content_identity_changed(
    const DesktopVaultSyncItem &tracking, const vault::VaultSyncItem &item)
{
    return content_identity_changed(tracking, item);
}

bool remote_content_identity_changed(const VaultSyncTrackedRow &tracking, const vault::VaultSyncItem &item)
{
    return content_identity_changed(tracking, item);
}

template <typename Row>
static bool revision_unseen(const Row &tracking, const vault::VaultSyncItem &item)
{
    if (!sync_revision_needs_confirmation(tracking, item))
        return false;
    if (tracking.object_version >= 1)
        return true;
    // This device's own upload awaits its version; its finalisation left the row's metadata
    // generation, so a revision past that one came from elsewhere and is kept beside the file.
    return tracking.metadata_generation >= 1 && item.metadata_generation > tracking.metadata_generation;
}

bool unseen_vault_revision(const DesktopVaultSyncItem &tracking, const vault::VaultSyncItem &item)
{
    return revision_unseen(tracking, item);
}

bool unseen_vault_revision(const VaultSyncTrackedRow &tracking, const vault::VaultSyncItem &item)
{
    return revision_unseen(tracking, item);
}

bool PlannerState::refresh_changes_nothing(const QString &relative_path,
    const vault::VaultSyncItem *remote, const QString &local_relative_path, const LocalNode *local,
    const VaultSyncTrackedRow *stored_at_path) const
{
    const DesktopVaultSyncItem row = make_tracking_item(
        sync_root_id, relative_path, local_relative_path, remote, local, now_seconds);
    const QString key = normalize_relative_path(row.relative_path);
    if (key.isEmpty()) {
        return true;
    }
    const VaultSyncTrackedRow *stored
        = key == relative_path ? stored_at_path : tracked_by_path.find(key);
    return stored != nullptr && tracking_items_equivalent(*stored, row);
}

void PlannerState::refresh_tracking(const QString &relative_path,
    const vault::VaultSyncItem *remote, const QString &local_relative_path, const LocalNode *local,
    std::optional<const VaultSyncTrackedRow *> stored_at_path)
{
    DesktopVaultSyncItem row = make_tracking_item(
        sync_root_id, relative_path, local_relative_path, remote, local, now_seconds);
    const QString key = normalize_relative_path(row.relative_path);
    if (key.isEmpty() || tracking_saved_paths.contains(key)) {
        return;
    }
    const VaultSyncTrackedRow *stored
        = stored_at_path && key == relative_path ? *stored_at_path : tracked_by_path.find(key);
    if (stored != nullptr && tracking_items_equivalent(*stored, row)) {
        return;
    }
    tracking_saved_paths.insert(key);
    if (input.tracking_saves_apart) {
        plan.tracking_saves.append(std::move(row), stored);
        plan.tracking_save_positions.push_back(static_cast<std::uint32_t>(plan.actions.size()));
        return;
    }
    Action save;
    save.kind = ActionKind::SaveTracking;
    save.relative_path = key;
    save.tracking_item = row;
    plan.actions.append(save);
}

PathPair PlannerState::outermost_tombstoned_folder(
    const QString &remote_path, const QString &local_path) const
{
    PathPair outermost;
    int outermost_depth = -1;
    for (const PathPair &pair : tombstoned_folder_paths) {
        if (!path_is_same_or_descendant(remote_path, pair.relative_path)
            && !local_path_is_same_or_descendant(local_path, pair.local_relative_path,
                                                 input.case_insensitive)) {
            continue;
        }
        const int depth = relative_path_depth(pair.relative_path);
        if (outermost_depth < 0 || depth < outermost_depth) {
            outermost = pair;
            outermost_depth = depth;
        }
    }
    return outermost;
}

bool PlannerState::report_if_tombstoned(const QString &remote_path, const QString &local_path)
{
    const PathPair folder = outermost_tombstoned_folder(remote_path, local_path);
    if (folder.relative_path.isEmpty()) {
        return false;
    }
    if (reported_tombstone_roots.contains(folder.relative_path)) {
        return true;
    }
    Action skip
        = skip_action(folder.relative_path, QStringLiteral("remote-folder-tombstone-unmatched"));
    skip.local_relative_path = folder.local_relative_path;
    skip.local_path = absolute_local_path(folder.local_relative_path);
    skip.name = file_name(folder.local_relative_path);
    plan.actions.append(skip);
    reported_tombstone_roots.insert(folder.relative_path);
    return true;
}

bool PlannerState::settled_by_earlier_stage(
    const QString &remote_path, const QString &local_path) const
{
    return path_is_claimed(remote_path, local_path)
        || covers(deleted_local_folder_roots, remote_path, local_path)
        || same_or_below_any(deleted_folder_root_paths, remote_path)
        || same_or_below_any(missing_tracked_folder_paths, remote_path)
        || covers(pending_delete_subtrees, remote_path, local_path)
        || covers(held_kind_swaps, remote_path, local_path);
}

bool PlannerState::held_by_local_deletion(
    const QString &remote_path, const QString &local_path) const
{
    return local_deletion_paths.contains(remote_path)
        || local_deletion_local_paths.contains(local_path);
}

bool PlannerState::at_or_below_local_deletion(
    const QString &remote_path, const QString &local_path) const
{
    if (local_deletion_paths.isEmpty() && local_deletion_local_paths.isEmpty()) {
        return false;
    }
    for (QString step = remote_path; !step.isEmpty(); step = parent_relative_path(step)) {
        if (local_deletion_paths.contains(step)) {
            return true;
        }
    }
    for (QString step = local_path; !step.isEmpty(); step = parent_relative_path(step)) {
        if (local_deletion_local_paths.contains(step)) {
            return true;
        }
    }
    return false;
}

bool PlannerState::inside_inferred_remote_deletion(const QString &remote_path) const
{
    const QString path = normalize_relative_path(remote_path);
    if (path.isEmpty()) {
        return false;
    }
    if (remote_snapshot_empty) {
        return true;
    }
    for (QString step = path; !step.isEmpty(); step = parent_relative_path(step)) {
        if (inferred_missing_folder_paths.contains(step)) {
            return true;
        }
    }
    return false;
}

bool PlannerState::is_tombstoned(const RemoteNode &node) const
{
    return !file_tombstone_ids.isEmpty()
        && file_tombstone_ids.contains(node.item->object_id.trimmed());
}

bool same_or_below_any(const QSet<QString> &bases, const QString &path)
{
    for (const QString &base : bases) {
        if (path_is_same_or_descendant(path, base)) {
            return true;
        }
    }
    return false;
}

namespace vault_sync_planner_reconcile {

// The vault folder a new item goes into, when it is already known.
QString parent_folder_id(const PlannerState &state, const QString &parent)
{
    if (parent.isEmpty()) {
        return state.input.remote_root_object_id.trimmed();
    }
    return state.folder_id_index.value(parent);
}

// A local file holds the path; on a case-insensitive volume also under another case or
// composition of its name.
bool local_file_holds(const PlannerState &state, const QString &local)
{
    if (state.local_files_by_path.contains(local)) {
        return true;
    }
    if (!state.input.case_insensitive) {
        return false;
    }
    const auto peers = state.folded_peers.constFind(folded_path(local));
    if (peers == state.folded_peers.cend()) {
        return false;
    }
    return std::any_of(peers->cbegin(), peers->cend(),
                       [&](const QString &peer) { return state.local_files_by_path.contains(peer); });
}

void plan_remote_folders(PlannerState &state)
{
    for (const qsizetype position : std::as_const(state.remote_folder_positions)) {
        const RemoteNode &node = *state.remote_nodes_in_order.at(position);
        const QString rel = node.relative_path;
        if (same_or_below_any(state.deleted_folder_root_paths, rel)) {
            continue;
        }
        const QString local = normalize_relative_path(
            node.local_relative_path.isEmpty() ? rel : node.local_relative_path);
        // A vault name that only becomes hidden once made local never lands in the folder.
        if (state.remote_local_path_ignored_in_order.at(position) || state.path_is_claimed(rel, local)
            || state.covers(state.deleted_local_folder_roots, rel, local)
            || state.covers(state.pending_delete_subtrees, rel, local)
            || !state.outermost_tombstoned_folder(rel, local).relative_path.isEmpty()) {
            continue;
        }
        if (local_file_holds(state, local)) {
            state.plan.actions.append(
                skip_action(rel, QStringLiteral("local-file-blocks-remote-folder")));
            continue;
        }
        const auto directory = state.local_directories_by_path.constFind(local);
        const LocalNode *existing = nullptr;
        if (directory != state.local_directories_by_path.cend()) {
            existing = &*directory;
        } else {
            Action create;
            create.kind = ActionKind::CreateLocalDirectory;
            create.relative_path = rel;
            create.local_relative_path = local;
            create.local_path = state.absolute_local_path(local);
            create.name = node.name;
            state.plan.actions.append(create);
        }
        state.refresh_tracking(rel, &node.item.get(), local, existing);
    }
}

void plan_local_folders(PlannerState &state)
{
    if (state.input.read_only) {
        return;
    }
    for (const LocalNode &directory : std::as_const(state.ordered_local_directories)) {
        const QString local = normalize_relative_path(directory.relative_path());
        // The ordered list keeps ignored folders for the relocation stage; the vault never gets
        // one.
        if (path_is_ignored(local)) {
            continue;
        }
        const QString rel = state.remote_path_for_local_path(local);
        // A tracked file of this name turned into this folder: the folder reaches the vault once
        // the file is in the Vault Trash, never beside it under the same name.
        if (rel.isEmpty() || state.settled_by_earlier_stage(rel, local)
            || state.at_or_below_local_deletion(rel, local) || state.report_if_tombstoned(rel, local)) {
            continue;
        }
        if (state.folder_id_index.contains(rel)) {
            continue;
        }
        if (state.inside_inferred_remote_deletion(rel)) {
            state.plan.actions.append(
                skip_action(rel, QStringLiteral("remote-deleted-untracked-local")));
            continue;
        }
        // A vault-side deletion not yet located could be this folder's parent.
        if (state.pending_delete_unlocated) {
            continue;
        }
        Action create;
        create.kind = ActionKind::CreateRemoteFolder;
        create.relative_path = rel;
        create.local_relative_path = local;
        create.name = directory.name();
        create.parent_relative_path = parent_relative_path(rel);
        create.parent_object_id = parent_folder_id(state, create.parent_relative_path);
        state.plan.actions.append(create);
    }
}

// `indexed` is the entry with its normalised path, nullptr when the path is ignored; `terms`
// what the indexes hold for it.
void plan_local_file(PlannerState &state, const LocalNode &file, const LocalNode *indexed,
                     const LocalFileTerms &terms)
{
    const PlanInput &input = state.input;
    if (indexed == nullptr) {
        return;
    }
    const QString &local = indexed->relative_path();
    const QString &rel = terms.relative_path();
    if (rel.isEmpty() || state.settled_by_earlier_stage(rel, local)
        || state.at_or_below_local_deletion(rel, local) || state.report_if_tombstoned(rel, local)) {
        return;
    }

    const VaultSyncTrackedRow *tracked = state.tracked_of(terms);
    const RemoteNode *remote = state.remote_of(terms);
    const bool remote_file = remote != nullptr && item_is_file(remote->item);
    const bool remote_usable = remote_file && !state.is_tombstoned(*remote);
    const bool remote_gone = remote == nullptr || (remote_file && state.is_tombstoned(*remote));

    // Checked before anything else: an unreadable scan entry is never adopted or replaced.
    if (file.size < 0) {
        state.plan.actions.append(skip_action(rel, QStringLiteral("invalid-file-size")));
        return;
    }

    // An untracked local file meets a live vault file: adopted only when proven its copy.
    if (remote_usable && tracked == nullptr) {
        if (file.size == remote->item->plain_byte_size && state.content_matches.contains(rel)) {
            state.refresh_tracking(rel, &remote->item.get(), local, &file, tracked);
            state.adopted_paths.insert(rel);
        } else {
            state.untracked_conflict_paths.insert(rel);
        }
        return;
    }

    bool changed = tracked == nullptr || !file.unchanged_since(*tracked)
        || state.swapped_in_place_paths.contains(rel);
    // A vault revision this device has not seen never turns into a local change: what the
    // comparison cannot prove is left to the download walk, which keeps the local copy.
    const bool unseen
        = tracked != nullptr && remote_usable && unseen_vault_revision(*tracked, remote->item);
    if (remote_usable && tracked != nullptr && remote->local_relative_path == local
        && sync_revision_needs_confirmation(*tracked, remote->item)) {
        const bool same_size = file.size == remote->item->plain_byte_size;
        if (state.has_active_transfer_at(rel)) {
            state.adopted_paths.insert(rel);
            return;
        }
        if (state.content_matches.contains(rel)) {
            state.adopted_paths.insert(rel);
            state.refresh_tracking(rel, &remote->item.get(), local, &file, tracked);
            return;
        }
        if (same_size && !state.content_differs.contains(rel)
            && !remote->content_sha256.is_blank()) {
            state.adopted_paths.insert(rel);
            state.plan.actions.append(skip_action(rel, QStringLiteral("content-compare-failed")));
            return;
        }
        if (!unseen) {
            // This device's own upload awaiting its version.
            state.adopted_paths.insert(rel);
            if (same_size && !state.content_differs.contains(rel) && !changed) {
                LocalNode kept = file;
                kept.set_native_identity(*tracked);
                state.refresh_tracking(rel, &remote->item.get(), local, &kept, tracked);
                return;
            }
            changed = true;
        }
    }

    if (input.read_only) {
        // Bytes proven the vault's (a chmod, the same bytes copied over it) are no edit to hold.
        if (changed && remote_usable && state.content_matches.contains(rel)) {
            state.refresh_tracking(rel, &remote->item.get(), local, &file, tracked);
            state.adopted_paths.insert(rel);
            return;
        }
        if (changed) {
            state.plan.actions.append(skip_action(rel, QStringLiteral("read-only-local-change")));
        }
        return;
    }

    if (changed && remote_usable) {
        if (state.content_compare_failures.contains(rel)) {
            state.plan.actions.append(skip_action(rel, QStringLiteral("content-compare-failed")));
            return;
        }
        if (state.content_matches.contains(rel)) {
            state.refresh_tracking(rel, &remote->item.get(), local, &file, tracked);
            state.adopted_paths.insert(rel);
            return;
        }
    }

    if (!changed && !remote_gone) {
        if (remote_usable && !remote_content_identity_changed(*tracked, remote->item)) {
            state.refresh_tracking(rel, &remote->item.get(), local, &file, tracked);
            state.adopted_paths.insert(rel);
        }
        return;
    }

    // A file changed here in a folder removed elsewhere goes up again, into the folder made anew.
    if (remote_gone && tracked != nullptr && !tracked->object_id.trimmed().isEmpty()
        && !state.reclaimed_upload_paths.contains(rel)) {
        if (input.remote_delete_reconcile) {
            return;
        }
        // A tombstone proves the vault copy was deleted: the changed copy waits for a pass that
        // may reconcile, which keeps and reports it, instead of going up again only because
        // other transfers happened to be running.
        if (!changed || state.file_tombstone_ids.contains(tracked->object_id.trimmed())) {
            state.plan.actions.append(
                skip_action(rel, QStringLiteral("remote-missing-reconcile-disabled")));
            return;
        }
    }

    if (remote_gone && tracked == nullptr && state.inside_inferred_remote_deletion(rel)) {
        state.plan.actions.append(
            skip_action(rel, QStringLiteral("remote-deleted-untracked-local")));
        return;
    }

    if (unseen || state.has_active_transfer_at(rel) || state.pending_delete_unlocated) {
        return;
    }
    // The same bytes would be refused again; the local file stays as it is, its failure shown.
    const auto refused = input.refused_uploads.constFind(rel);
    if (refused != input.refused_uploads.cend() && file.fingerprint_equals(*refused)) {
        state.planned_upload_paths.insert(rel);
        return;
    }
    Action upload;
    upload.kind = ActionKind::Upload;
    upload.relative_path = rel;
    upload.local_relative_path = local;
    upload.local_path = file.absolute_path();
    upload.name = file.name();
    upload.parent_relative_path = parent_relative_path(rel);
    upload.parent_object_id = parent_folder_id(state, upload.parent_relative_path);
    state.planned_upload_paths.insert(rel);
    state.emit_budgeted(upload);
}

// What plan_local_file does with a file, decided without changing anything: nothing, only
// adopting it (its row already says what a refresh would save), or the whole walk step.
enum class LocalFileVerdict : std::uint8_t {
    Walk = 0,
    Nothing = 1,
    Adopt = 2,
};

// Mirrors the steps of plan_local_file up to its first change of the state; every case it does
// not settle here is left to the walk.
LocalFileVerdict local_file_verdict(const PlannerState &state, const LocalNode &file,
                                    const LocalNode *indexed, const LocalFileTerms &terms)
{
    if (indexed == nullptr) {
        return LocalFileVerdict::Nothing;
    }
    const QString &local = indexed->relative_path();
    const QString &rel = terms.relative_path();
    if (rel.isEmpty() || state.settled_by_earlier_stage(rel, local)
        || state.at_or_below_local_deletion(rel, local)) {
        return LocalFileVerdict::Nothing;
    }
    // A tombstoned folder around it is reported once, by the walk.
    if (!state.outermost_tombstoned_folder(rel, local).relative_path.isEmpty()) {
        return LocalFileVerdict::Walk;
    }
    const VaultSyncTrackedRow *tracked = state.tracked_of(terms);
    const RemoteNode *remote = state.remote_of(terms);
    if (file.size < 0 || tracked == nullptr || remote == nullptr || !item_is_file(remote->item)
        || state.is_tombstoned(*remote) || !file.unchanged_since(*tracked)
        || state.swapped_in_place_paths.contains(rel)
        || (remote->local_relative_path == local
            && sync_revision_needs_confirmation(*tracked, remote->item))) {
        return LocalFileVerdict::Walk;
    }
    // Unchanged on both sides from here on.
    if (state.input.read_only || remote_content_identity_changed(*tracked, remote->item)) {
        return LocalFileVerdict::Nothing;
    }
    return state.refresh_changes_nothing(rel, &remote->item.get(), local, &file, tracked)
        ? LocalFileVerdict::Adopt
        : LocalFileVerdict::Walk;
}

} // namespace vault_sync_planner_reconcile

// Vault folders first, then local ones, parents before children; the relocation and deletion
// blocks follow them in plan_sync, so every folder they need exists before they run.
void plan_folders(PlannerState &state)
{
    vault_sync_planner_reconcile::plan_remote_folders(state);
    vault_sync_planner_reconcile::plan_local_folders(state);
}

void plan_local_files(PlannerState &state)
{
    namespace stage = vault_sync_planner_reconcile;
    const QList<LocalNode> &files = state.input.local_files;
    // Decided side by side from what the earlier stages left; the walk changes none of what a
    // verdict reads, so it then goes through the files in order as if it had decided each itself.
    std::vector<stage::LocalFileVerdict> verdicts(static_cast<std::size_t>(files.size()));
    const PlannerState &reader = state;
    for_each_slice(files.size(), [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            verdicts[std::size_t(i)] = stage::local_file_verdict(reader, files.at(i),
                reader.local_file_records.at(i), reader.local_file_terms.at(i));
        }
    });
    // In step, nearly every file is adopted this way: its vault node is noted instead of its path.
    const bool any_quiet = std::find(verdicts.cbegin(), verdicts.cend(), stage::LocalFileVerdict::Adopt)
        != verdicts.cend();
    if (any_quiet) {
        state.quietly_adopted_positions.assign(std::size_t(state.remote_node_records.size()), false);
    }
    for (qsizetype i = 0; i < files.size(); ++i) {
        switch (verdicts[std::size_t(i)]) {
        case stage::LocalFileVerdict::Nothing:
            break;
        case stage::LocalFileVerdict::Adopt:
            state.quietly_adopted_positions[state.local_file_terms.at(i).remote] = true;
            break;
        case stage::LocalFileVerdict::Walk:
            stage::plan_local_file(
                state, files.at(i), state.local_file_records.at(i), state.local_file_terms.at(i));
            break;
        }
    }
}

// A file is adopted under its vault path, and that path's node in the index is the very node
// noted for a quiet adoption.
bool PlannerState::adopted(const RemoteNode &node) const
{
    if (adopted_paths.contains(node.relative_path)) {
        return true;
    }
    if (quietly_adopted_positions.empty()) {
        return false;
    }
    // A noted node is the one the index holds at its path, found there under that position.
    const qint64 position = remote_by_path.position_of(node.relative_path);
    return position >= 0 && remote_node_records.at(position) == &node
        && quietly_adopted_positions[std::size_t(position)];
}

} // namespace vorlen::desktop::vault_sync::planner
