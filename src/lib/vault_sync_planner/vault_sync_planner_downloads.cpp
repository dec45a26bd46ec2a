#include "vault_sync_planner/vault_sync_planner_p.h"

#include <optional>
#include <vector>

namespace vorlen::desktop::vault_sync::planner {

namespace vault_sync_planner_downloads {

// Another local entry differs from the path only by letter case or composition.
bool has_distinct_folded_peer(
    const FoldedPeers &folded_peers, const QString &path)
{
    const QString normalized = normalize_relative_path(path);
    const auto peers = folded_peers.constFind(folded_path(normalized));
    if (peers == folded_peers.cend()) {
        return false;
    }
    for (const QString &peer : *peers) {
        if (peer != normalized) {
            return true;
        }
    }
    return false;
}

// The conflict copy marks the row, so the pass that finds the copy in place uploads the edit as
// the next revision instead of downloading another copy.
void mark_conflict(PlannerState &state, const QString &rel, const VaultSyncTrackedRow &tracked)
{
    if (tracked.conflict || state.tracking_saved_paths.contains(rel)) {
        return;
    }
    DesktopVaultSyncItem row = tracked.item();
    row.sync_root_id = state.sync_root_id;
    row.conflict = true;
    row.updated_at = state.now_seconds;
    Action save;
    save.kind = ActionKind::SaveTracking;
    save.relative_path = rel;
    save.tracking_item = row;
    state.plan.actions.append(save);
    state.tracking_saved_paths.insert(rel);
}

// The vault file is left alone before anything is looked at: tombstoned, hidden once local, or
// settled by an earlier stage or by the walk over local files. Reads only.
bool remote_file_left_alone(const PlannerState &state, const RemoteNode &node, bool local_path_ignored)
{
    if (state.is_tombstoned(node)) {
        return true;
    }
    const QString &rel = node.relative_path;
    const QString local = normalize_relative_path(
        node.local_relative_path.isEmpty() ? rel : node.local_relative_path);
    // A vault name that only becomes hidden once made local is never written into the folder.
    return local_path_ignored || state.settled_by_earlier_stage(rel, local)
        || state.held_by_local_deletion(rel, local)
        || !state.outermost_tombstoned_folder(rel, local).relative_path.isEmpty()
        || state.adopted(node) || state.planned_upload_paths.contains(rel);
}

// plan_tracked_file would do nothing with the row: no proof its vault copy is gone, or an
// earlier stage holds it. Reads only; rows it does not settle are left to the walk.
bool tracked_file_left_alone(const PlannerState &state, const TrackedRowTerms &terms)
{
    const QString &rel = terms.relative_path();
    const QString &local = terms.local_relative_path();
    if (rel.isEmpty() || terms.relative_path_ignored || !terms.is_file
        || state.has_active_transfer_at(rel) || state.settled_by_earlier_stage(rel, local)
        || state.held_by_local_deletion(rel, local)) {
        return true;
    }
    if (state.local_file_of(terms) == nullptr) {
        return false;
    }
    const RemoteNode *remote = state.remote_at_path_of(terms);
    const bool live = remote != nullptr && item_is_file(remote->item) && !state.is_tombstoned(*remote);
    if (live || !state.input.remote_delete_reconcile) {
        return true;
    }
    return state.input.tombstone_protocol_version > 0
        && !state.file_tombstone_ids.contains(terms.object_id());
}

void plan_remote_file(PlannerState &state, const RemoteNode &node, bool local_path_ignored)
{
    const PlanInput &input = state.input;
    if (remote_file_left_alone(state, node, local_path_ignored)) {
        return;
    }
    const QString rel = node.relative_path;
    const QString local = normalize_relative_path(
        node.local_relative_path.isEmpty() ? rel : node.local_relative_path);

    const auto tracked_entry = state.tracked_by_path.constFind(rel);
    const VaultSyncTrackedRow *tracked
        = tracked_entry != state.tracked_by_path.cend() ? &*tracked_entry : nullptr;
    const auto local_entry = state.local_files_by_path.constFind(local);
    const LocalNode *file
        = local_entry != state.local_files_by_path.cend() ? &*local_entry : nullptr;
    const bool candidate = state.untracked_conflict_paths.contains(rel);

    // A folder now stands where the vault has a file: the folder pass offers the folder to the
    // vault, and no download may land on it.
    if (file == nullptr && state.local_directories_by_path.contains(local)) {
        return;
    }
    // The walk over local files reported a file the scan could not read; it stays as it is.
    if (file != nullptr && file->size < 0) {
        return;
    }
    bool changed = false;
    bool collision = false;
    if (tracked != nullptr && file != nullptr) {
        changed = !file->unchanged_since(*tracked);
        if (!remote_content_identity_changed(*tracked, node.item)) {
            // An edit that reaches here was held back (a failed comparison, a running transfer,
            // a read-only root): recording its fingerprint now would mark it synced unsent, and
            // the vault's next version would then replace it instead of going beside it.
            if (!changed) {
                state.refresh_tracking(rel, &node.item.get(), local, file);
            }
            return;
        }
    } else if (tracked == nullptr) {
        changed = file != nullptr;
    }
    if (file == nullptr) {
        collision = input.case_insensitive && has_distinct_folded_peer(state.folded_peers, local);
    }

    QString dl_local = local;
    QString dl_rel = rel;
    if ((!candidate && changed) || collision) {
        dl_local = normalize_relative_path(conflict_path(local, input.batch_stamp));
        dl_rel = dl_local;
    }
    const QString target = state.absolute_local_path(dl_local);

    if (state.has_active_transfer_at(changed || collision ? dl_rel : rel)) {
        return;
    }

    if (!input.read_only && node.duplicate_name()) {
        const QString requested = normalize_relative_path(node.requested_relative_path());
        if (!requested.isEmpty()) {
            const QString materialized
                = materialize_relative_path(requested, node.item->object_id,
                    LocalPathPolicy { input.path_platform, input.case_insensitive });
            const auto source = state.local_files_by_path.constFind(materialized);
            if (source != state.local_files_by_path.cend()
                && source->size == node.item->plain_byte_size) {
                state.plan.actions.append(
                    skip_action(rel, QStringLiteral("duplicate-remote-name-local-source")));
                return;
            }
        }
    }

    Action download;
    download.kind = ActionKind::Download;
    download.relative_path = dl_rel;
    download.local_relative_path = dl_local;
    download.target_local_path = target;
    download.name = node.name;
    download.remote_item = node.item;
    const bool replaces_tracked_copy = tracked != nullptr && file != nullptr && !candidate;
    download.remote_authoritative
        = replaces_tracked_copy ? !changed && !collision : candidate && file != nullptr;
    if (download.remote_authoritative) {
        download.local_path = file->absolute_path();
        download.trash_path = trash_path(input.local_root_path, local, input.batch_stamp);
        download.destination_native_identity = file->native_identity();
        download.tracking_item = make_tracking_item(
            state.sync_root_id, rel, local, &node.item.get(), file, state.now_seconds);
    }
    if (candidate) {
        download.reason = QStringLiteral("untracked-remote-authoritative");
    } else if (collision) {
        download.reason = QStringLiteral("case-collision");
    } else if (changed) {
        download.reason = QStringLiteral("conflict");
    } else if (tracked != nullptr && file == nullptr) {
        download.reason = QStringLiteral("local-deleted-restored");
    }

    // Downloads wait while uploads or the root's queued transfers go first.
    if (state.downloads_wait()) {
        ++state.plan.deferred_downloads;
        return;
    }
    if (state.emit_budgeted(download) && changed && !candidate && tracked != nullptr
        && file != nullptr && unseen_vault_revision(*tracked, node.item)) {
        mark_conflict(state, rel, *tracked);
    }
}

// Local paths of the vault items under the volume's key, built on first use: on a
// case-insensitive volume a vault item spelled otherwise lands in the same place.
const QSet<QString> &remote_local_keys(PlannerState &state, std::optional<QSet<QString>> &keys)
{
    if (!keys) {
        keys.emplace();
        keys->reserve(state.remote_nodes_in_order.size());
        for (const RemoteNode *node : std::as_const(state.remote_nodes_in_order)) {
            keys->insert(state.local_key(node->local_relative_path));
        }
    }
    return *keys;
}

void plan_tracked_file(PlannerState &state, const VaultSyncTrackedRow &row, const TrackedRowTerms &terms,
    std::optional<QSet<QString>> &remote_keys)
{
    const PlanInput &input = state.input;
    const QString &rel = terms.relative_path();
    const QString &local = terms.local_relative_path();
    if (rel.isEmpty() || terms.relative_path_ignored || !terms.is_file
        || state.has_active_transfer_at(rel) || state.settled_by_earlier_stage(rel, local)
        || state.held_by_local_deletion(rel, local) || state.reclaimed_upload_paths.contains(rel)) {
        return;
    }
    const RemoteNode *remote = state.remote_at_path_of(terms);
    const bool live = remote != nullptr && item_is_file(remote->item) && !state.is_tombstoned(*remote);
    const LocalNode *file = state.local_file_of(terms);
    const bool tombstones_supported = input.tombstone_protocol_version > 0;
    const bool tombstoned = state.file_tombstone_ids.contains(terms.object_id());

    const auto trash = [&](const QString &local_path) {
        Action action;
        action.kind = ActionKind::TrashLocalFile;
        action.relative_path = rel;
        action.local_relative_path = local;
        action.local_path = local_path;
        action.trash_path = trash_path(input.local_root_path, local, input.batch_stamp);
        action.tracking_item = row.item();
        state.plan.actions.append(action);
    };

    if (file == nullptr) {
        // Whatever stands at the path now (a folder, or a name differing only in case on this
        // volume), or the folder the vault put there and this plan creates, is not the tracked
        // file and must not follow its vault deletion into the trash.
        if (!live && tombstones_supported && tombstoned && !state.local_path_exists(local)
            && remote == nullptr
            && !remote_local_keys(state, remote_keys).contains(state.local_key(local))) {
            trash(state.absolute_local_path(local));
        }
        return;
    }
    if (live || !input.remote_delete_reconcile) {
        return;
    }
    if (tombstones_supported) {
        if (!tombstoned) {
            return;
        }
    } else if (input.recent_update_window_seconds > 0 && row.updated_at > 0
        && state.now_seconds - row.updated_at <= input.recent_update_window_seconds) {
        return;
    }
    // A locally changed file is never trashed because its vault copy was deleted.
    if (file->unchanged_since(row)) {
        trash(file->absolute_path());
    } else {
        state.plan.actions.append(skip_action(rel, QStringLiteral("remote-deleted-local-changed")));
    }
}

} // namespace vault_sync_planner_downloads

// Vault files first, then tracked files whose vault copy is gone; both in a fixed order so
// equal inputs give equal plans.
void plan_downloads(PlannerState &state)
{
    namespace stage = vault_sync_planner_downloads;
    // Both walks change nothing either test reads, so the entries they leave alone are found
    // side by side first; the walks then take the others in their order.
    const qsizetype remote_count = state.remote_nodes_in_order.size();
    const VaultSyncTrackedTable &rows = state.input.tracked_items;
    std::vector<std::uint8_t> remote_alone(static_cast<std::size_t>(remote_count));
    std::vector<std::uint8_t> row_alone(static_cast<std::size_t>(rows.size()));
    const PlannerState &reader = state;
    for_each_slice(remote_count + rows.size(), [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            if (i < remote_count) {
                const RemoteNode &node = *reader.remote_nodes_in_order.at(i);
                remote_alone[std::size_t(i)] = !item_is_file(node.item)
                    || stage::remote_file_left_alone(
                        reader, node, reader.remote_local_path_ignored_in_order.at(i));
            } else {
                row_alone[std::size_t(i - remote_count)]
                    = stage::tracked_file_left_alone(reader, reader.tracked_terms.at(i - remote_count));
            }
        }
    });
    for (qsizetype position = 0; position < remote_count; ++position) {
        if (!remote_alone[std::size_t(position)]) {
            stage::plan_remote_file(state, *state.remote_nodes_in_order.at(position),
                state.remote_local_path_ignored_in_order.at(position));
        }
    }
    std::optional<QSet<QString>> remote_keys;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (!row_alone[std::size_t(i)]) {
            stage::plan_tracked_file(state, rows.at(i), state.tracked_terms.at(i), remote_keys);
        }
    }
}

} // namespace vorlen::desktop::vault_sync::planner
