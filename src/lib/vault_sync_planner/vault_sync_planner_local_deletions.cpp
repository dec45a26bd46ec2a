#include "vault_sync_planner/vault_sync_planner_p.h"

#include <optional>
#include <utility>
#include <vector>

namespace vorlen::desktop::vault_sync::planner {

bool PlannerState::path_is_claimed(const QString &remote_path, const QString &local_path) const
{
    const bool ci = input.case_insensitive;
    for (const InboundRemoteRelocationRoot &root : inbound_relocation_roots) {
        if (path_is_same_or_descendant(remote_path, root.source_relative_path)
            || local_path_is_same_or_descendant(local_path, root.source_local_relative_path, ci)) {
            return true;
        }
        // A replaced item's new place is free for the later stages to fill.
        if (root.outcome != InboundRelocationOutcome::Replaced
            && (path_is_same_or_descendant(remote_path, root.destination_relative_path)
                || local_path_is_same_or_descendant(
                    local_path, root.destination_local_relative_path, ci))) {
            return true;
        }
    }
    if (relocated_source_paths.contains(remote_path)
        || relocated_source_local_paths.contains(local_path)
        || relocated_destination_paths.contains(remote_path)
        || relocated_destination_local_paths.contains(local_path)
        || claimed_remote_paths.contains(remote_path) || claimed_local_paths.contains(local_path)) {
        return true;
    }
    if (inside_relocated_folder(remote_path, local_path)) {
        return true;
    }
    for (auto rejection = source_rejections.cbegin(); rejection != source_rejections.cend();
         ++rejection) {
        const int source_position = rejection.key();
        if (unplaced_rejected_sources.contains(source_position) || source_position < 0
            || source_position >= relocation_sources.size()) {
            continue;
        }
        const RelocationSource &source = relocation_sources.at(source_position);
        if (!source.is_folder) {
            continue;
        }
        if (path_is_same_or_descendant(remote_path, source.relative_path)
            || local_path_is_same_or_descendant(local_path, source.local_relative_path, ci)) {
            return true;
        }
        const auto match = relocation_matches.constFind(source_position);
        if (match != relocation_matches.cend() && *match >= 0
            && *match < relocation_destinations.size()) {
            const RelocationDestination &destination = relocation_destinations.at(*match);
            if (path_is_same_or_descendant(remote_path, destination.relative_path)
                || local_path_is_same_or_descendant(
                    local_path, destination.local_relative_path, ci)) {
                return true;
            }
        }
    }
    return false;
}

namespace vault_sync_planner_local_deletions {

struct Row
{
    QString path;
    QString local_path;
    QString kind;
    QString id;
};

static Row row_terms(const DesktopVaultSyncItem &row)
{
    return Row { normalize_relative_path(row.relative_path), tracked_local_relative_path(row),
        normalized_object_kind(row.object_kind), row.object_id.trimmed() };
}

static Row row_terms(const TrackedRowTerms &row)
{
    return Row { row.relative_path(), row.local_relative_path(), row.kind(), row.object_id() };
}

// The scan never lists an ignored path, so such a row would always look deleted: a name the
// ignore rule came to cover, or a damaged row, must not send its vault item to the Vault Trash.
static bool deletable_paths(const TrackedRowTerms &terms)
{
    return !terms.relative_path().isEmpty() && !terms.local_relative_path().isEmpty()
        && !terms.relative_path_ignored && !terms.local_relative_path_ignored;
}

// Two rows, or two vault items, with one object id leave it unknown which place is the item's:
// nothing is sent to the Vault Trash for it.
static bool object_id_ambiguous(const PlannerState &state, const QString &id)
{
    return state.tracking_rows_with_object_id(id) > 1 || state.remote_nodes_with_object_id(id) > 1;
}

// By the paths as stored: rows of one root have distinct paths.
static bool tracked_item_before(const DesktopVaultSyncItem &a, const DesktopVaultSyncItem &b)
{
    return depth_then_path_before(a.relative_path, b.relative_path);
}

// The row as the pass must save it on the first sighting of its absence.
static Action first_sighting(
    const PlannerState &state, const Row &terms, DesktopVaultSyncItem row, std::int64_t now_ms)
{
    row.sync_root_id = state.sync_root_id;
    row.local_missing_since_ms = now_ms;
    row.updated_at = state.now_seconds;
    Action save;
    save.kind = ActionKind::SaveTracking;
    save.relative_path = terms.path;
    save.local_relative_path = terms.local_path;
    save.tracking_item = row;
    return save;
}

static Action deletion_action(
    const PlannerState &state, const Row &terms, const DesktopVaultSyncItem &row, bool folder)
{
    const PlanInput &input = state.input;
    QString reason = QStringLiteral("local-deleted-vault-trash");
    if (input.mutation_protocol_version < 1) {
        reason = QStringLiteral("local-delete-server-unsupported");
    } else if (folder ? state.has_active_transfer_at_or_below(terms.path)
                      : state.has_active_transfer_at(terms.path)) {
        reason = QStringLiteral("local-delete-transfer-active");
    }
    Action action;
    if (reason == QLatin1String("local-deleted-vault-trash")) {
        action.kind = ActionKind::DeleteRemote;
        action.relative_path = terms.path;
        action.reason = reason;
    } else {
        action = skip_action(terms.path, reason);
    }
    action.source_relative_path = terms.path;
    action.local_relative_path = terms.local_path;
    action.source_local_relative_path = terms.local_path;
    action.local_path = state.absolute_local_path(terms.local_path);
    action.object_id = row.object_id;
    action.name = file_name(terms.local_path);
    const RemoteNode node = state.remote_by_object_id.value(row.object_id.trimmed());
    action.delete_local_relative_path = normalize_relative_path(node.local_relative_path);
    action.remote_item = node.item;
    action.tracking_item = row;
    return action;
}

// The first sighting only records the time; the deletion waits until the item has been missing
// for 1500 ms, so a save-by-rename or a brief unmount never reaches the vault.
static void plan_missing_item(
    PlannerState &state, const Row &terms, const DesktopVaultSyncItem &row, bool folder)
{
    const std::int64_t now = state.now_ms();
    const std::int64_t missing = row.local_missing_since_ms;
    if (missing <= 0) {
        state.local_deletion_actions.append(first_sighting(state, terms, row, now));
        state.plan.follow_up_requested = true;
    } else if (now - missing > 1499) {
        state.local_deletion_actions.append(deletion_action(state, terms, row, folder));
    } else {
        state.plan.follow_up_requested = true;
    }
}

// A vault file this device has not seen as the vault holds it: restored by download, never sent
// to the Vault Trash; only a row awaiting its own upload's confirmation takes the new version.
// `bound`, when given, gets the row bound to the node's revision at its path.
static bool vault_file_unseen(const VaultSyncTrackedRow &row, const RemoteNode &node,
    DesktopVaultSyncItem *bound = nullptr)
{
    if (row.object_version >= 1 && sync_revision_needs_confirmation(row, node.item)) {
        return true;
    }
    DesktopVaultSyncItem tracked = row.item();
    bind_same_path_revision(tracked, node);
    const bool changed = remote_identity_changed(tracked, node.item);
    if (bound != nullptr) {
        *bound = std::move(tracked);
    }
    return changed;
}

// Vault folders holding an item this device never saw: one no row tracks, or a file at a
// revision or place its row does not know. Another device put it there after this one last
// synced, so removing the folder here cannot have meant it.
static QSet<QString> folders_holding_unseen_items(const PlannerState &state)
{
    QSet<QString> holding;
    const TrackedIndex &tracked = state.tracked_by_object_id();
    for (const RemoteNode *node : std::as_const(state.remote_nodes_in_order)) {
        const QString id = node->item->object_id.trimmed();
        if (id.isEmpty() || node->item->is_pending_delete) {
            continue;
        }
        const auto row = tracked.constFind(id);
        const bool unseen = row == tracked.cend()
            || (item_is_file(node->item) && vault_file_unseen(*row, *node));
        if (!unseen) {
            continue;
        }
        for (QString folder = parent_relative_path(normalize_relative_path(node->relative_path));
             !folder.isEmpty() && !holding.contains(folder); folder = parent_relative_path(folder)) {
            holding.insert(folder);
        }
    }
    return holding;
}

static void plan_deleted_folders(PlannerState &state)
{
    const PlanInput &input = state.input;
    QList<DesktopVaultSyncItem> candidates;
    for (qsizetype i = 0; i < input.tracked_items.size(); ++i) {
        const VaultSyncTrackedRow &row = input.tracked_items.at(i);
        const TrackedRowTerms &known = state.tracked_terms.at(i);
        if (!known.is_folder || row.deleted || !deletable_paths(known)) {
            continue;
        }
        const Row terms = row_terms(known);
        // Still there (a folder, in any case on a case-insensitive volume), or settled by an
        // intent, a relocation or the vault side. A file in its place is a new item: the folder
        // goes to the Vault Trash first, so the file never meets it there under one name.
        if (state.local_entry_of_kind_exists(terms.local_path, true)
            || state.protected_remote_ancestors.contains(terms.path)
            || state.protected_local_ancestors.contains(state.local_key(terms.local_path))
            || state.path_is_claimed(terms.path, terms.local_path)) {
            continue;
        }
        const auto node = state.remote_by_object_id.constFind(terms.id);
        if (node == state.remote_by_object_id.cend() || !item_is_folder(node->item)
            || node->item->is_pending_delete || remote_identity_changed(row, node->item)) {
            continue;
        }
        const QString current = normalize_relative_path(node->local_relative_path);
        QString reason;
        if (state.local_entry_of_kind_exists(current, true)) {
            reason = QStringLiteral("local-delete-current-path-present");
        } else if (!row.local_native_identity().trimmed().isEmpty()) {
            if (!object_id_ambiguous(state, terms.id)) {
                candidates.append(row.item());
            }
            continue;
        } else {
            // Without the folder's identity a later move could not be told from a deletion.
            reason = current.isEmpty() ? QStringLiteral("local-delete-folder-identity-unavailable")
                                       : QStringLiteral("local-delete-current-path-present");
        }
        Action skip = skip_action(terms.path, reason);
        skip.local_relative_path = terms.local_path;
        skip.tracking_item = row.item();
        state.plan.actions.append(skip);
        state.claimed_remote_paths.insert(terms.path);
        state.claimed_local_paths.insert(terms.local_path);
    }

    std::sort(candidates.begin(), candidates.end(), tracked_item_before);
    std::optional<QSet<QString>> holding_unseen;
    for (const DesktopVaultSyncItem &row : std::as_const(candidates)) {
        const Row terms = row_terms(row);
        if (state.covers(state.deleted_local_folder_roots, terms.path, terms.local_path)) {
            continue;
        }
        // Such a folder is not removed whole: what this device knew of it goes item by item,
        // and what it never saw comes back down. A file in its place still sends it first.
        if (!state.local_entry_of_kind_exists(terms.local_path, false)) {
            if (!holding_unseen) {
                holding_unseen = folders_holding_unseen_items(state);
            }
            if (holding_unseen->contains(terms.path)) {
                continue;
            }
        }
        state.deleted_local_folder_roots.append(PathPair { terms.path, terms.local_path });
        plan_missing_item(state, terms, row, true);
    }
}

// The tracked file is still where its row says, or is no deletion for another reason that the
// walk below never changes. Reads only.
static bool file_not_deleted(const PlannerState &state, const VaultSyncTrackedRow &row,
    const TrackedRowTerms &known)
{
    if (!known.is_file || row.deleted || !deletable_paths(known)) {
        return true;
    }
    const Row terms = row_terms(known);
    // The entries at the path were looked up once; only a folded or altered key asks again.
    const bool local_present = !state.input.case_insensitive
            && normalize_relative_path(terms.local_path) == terms.local_path
        ? state.local_file_of(known) != nullptr
        : state.local_entry_of_kind_exists(terms.local_path, false);
    // A file renamed by case alone is not a deletion; a folder in its place is a new item,
    // and the file goes to the Vault Trash before that folder reaches the vault.
    return local_present || state.input.pending_intent_object_ids.contains(terms.id)
        || state.path_is_claimed(terms.path, terms.local_path)
        || state.covers(state.deleted_local_folder_roots, terms.path, terms.local_path);
}

static void plan_deleted_files(PlannerState &state)
{
    const PlanInput &input = state.input;
    const qsizetype count = input.tracked_items.size();
    // Looked at side by side first: the walk changes none of what the test reads.
    std::vector<std::uint8_t> present(static_cast<std::size_t>(count));
    const PlannerState &reader = state;
    // Only a case-insensitive volume asks the folded index, which is built on its first
    // question: that happens here before the slices share it.
    if (input.case_insensitive) {
        (void)reader.folded_peers.size();
    }
    for_each_slice(count, [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            present[std::size_t(i)]
                = file_not_deleted(reader, input.tracked_items.at(i), reader.tracked_terms.at(i));
        }
    });
    for (qsizetype i = 0; i < count; ++i) {
        if (present[std::size_t(i)]) {
            continue;
        }
        const VaultSyncTrackedRow &row = input.tracked_items.at(i);
        const Row terms = row_terms(state.tracked_terms.at(i));
        const auto node = state.remote_by_object_id.constFind(terms.id);
        if (node == state.remote_by_object_id.cend() || !item_is_file(node->item)
            || node->item->is_pending_delete) {
            continue;
        }
        DesktopVaultSyncItem tracked;
        if (vault_file_unseen(row, *node, &tracked)) {
            continue;
        }
        const QString current = normalize_relative_path(node->local_relative_path);
        if (state.local_entry_of_kind_exists(current, false) || object_id_ambiguous(state, terms.id)) {
            continue;
        }
        state.local_deletion_paths.insert(terms.path);
        state.local_deletion_local_paths.insert(terms.local_path);
        plan_missing_item(state, terms, tracked, false);
    }
}

} // namespace vault_sync_planner_local_deletions

void plan_local_deletions(PlannerState &state)
{
    if (state.input.read_only || state.input.restore_local_deletes) {
        return;
    }
    vault_sync_planner_local_deletions::plan_deleted_folders(state);
    vault_sync_planner_local_deletions::plan_deleted_files(state);
}

} // namespace vorlen::desktop::vault_sync::planner
