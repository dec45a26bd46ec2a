/*
 * Turns moves made on the vault side into local moves, trash moves or skips in the plan. Tracked
 * rows are filtered into candidates, sorted, and decided one by one. Each decision may append an
 * action to the plan, and it records a root in the shared state that later candidates are checked
 * against, so the order of decisions affects the result. The id counts at the end are worked out
 * once, on first use. The indexes and the active paths must be built beforehand, and the index by
 * object id must not yet be released, since folder manifests look items up in it.
 */
#include "vault_sync_planner/vault_sync_planner_p.h"

#include <QStringBuilder>

#include <optional>
#include <vector>

namespace vorlen::desktop::vault_sync::planner {

// Named after this source so its helpers never meet another stage's in a unity batch.
namespace vault_sync_planner_inbound_relocations {
namespace {

// Holds its own copies of the row and the vault node, so sorting the list moves no data the state
// owns. The folder flag comes from the row's kind, which has already been matched against the
// vault item's kind.
struct InboundRemoteRelocationCandidate
{
    DesktopVaultSyncItem tracking_item;
    RemoteNode remote;
    bool is_folder = false;
};

// Folders first, so a moved folder covers what moved with it; then shallower, then by path.
bool inbound_candidate_before(const InboundRemoteRelocationCandidate &a,
                              const InboundRemoteRelocationCandidate &b)
{
    // Kind outranks depth: folder "x/y" comes before file "a", so its root is recorded before any
    // file below it is decided.
    if (a.is_folder != b.is_folder) {
        return a.is_folder;
    }
    return depth_then_path_before(normalize_relative_path(a.tracking_item.relative_path),
                                  normalize_relative_path(b.tracking_item.relative_path));
}

// Depth comes first here, then kind, so a parent always precedes what it contains and the moved
// folder's own row leads the manifest. File "a/x" therefore sorts before folder "a/b/c", which
// inbound_candidate_before would put the other way round.
bool manifest_entry_before(const RemoteRelocationManifestEntry &a, const RemoteRelocationManifestEntry &b)
{
    const int depth_a = relative_path_depth(a.source_local_relative_path);
    const int depth_b = relative_path_depth(b.source_local_relative_path);
    if (depth_a != depth_b) {
        return depth_a < depth_b;
    }
    if (a.is_folder != b.is_folder) {
        return a.is_folder;
    }
    return a.source_local_relative_path < b.source_local_relative_path;
}

// Both sides pass through here before comparison, so digests that differ only in letter case or
// outer blanks are equal. A blank digest becomes empty, which callers read as no digest.
QString vault_sync_planner_inbound_digest(const QString &digest)
{
    return digest.trimmed().toLower();
}

// Only a proven digest of the same size counts: a local file is moved, never re-downloaded,
// exactly when it already holds what the vault holds.
bool local_content_matches_remote(const LocalNode &local, const RemoteNode &remote)
{
    const QString local_digest = vault_sync_planner_inbound_digest(local.content_sha256());
    const QString remote_digest = vault_sync_planner_inbound_digest(remote.content_sha256);
    // Two missing digests would compare equal, so both must be non-empty before the comparison
    // means anything.
    return !local.content_hash_failed && !local_digest.isEmpty() && !remote_digest.isEmpty()
        && local_digest == remote_digest && remote.item->plain_byte_size == local.size;
}

// The path must be the base or lie below it, because the cut goes by the base's length:
// "docs/a/x.txt" below "docs" drops five characters and leaves "a/x.txt". The base itself gives an
// empty suffix.
QString path_suffix_below(const QString &path, const QString &base)
{
    const QString p = normalize_relative_path(path);
    const QString b = normalize_relative_path(base);
    return p == b ? QString() : p.mid(b.size() + 1);
}

// An empty suffix returns the base without a trailing slash, which is the case of the moved
// folder's own row. The explicit QString gives both branches of the conditional one type, as the
// concatenation alone yields a builder object.
QString join_relative_path(const QString &base, const QString &suffix)
{
    const QString b = normalize_relative_path(base);
    const QString s = normalize_relative_path(suffix);
    return s.isEmpty() ? b : QString(b % QLatin1Char('/') % s);
}

// Keeps references to the state and its input, so both must outlive it. A run appends to the plan
// and the roots without clearing them, so it is meant for one run per state.
class InboundRelocationPlanner
{
public:
    explicit InboundRelocationPlanner(PlannerState &state)
        : state_(state)
        , input_(state.input)
        , ci_(state.input.case_insensitive)
    {
    }

    void run()
    {
        QList<InboundRemoteRelocationCandidate> candidates = collect_candidates();
        // Rows may share a path in bad input; a stable sort keeps equal inputs giving equal plans.
        std::stable_sort(candidates.begin(), candidates.end(), inbound_candidate_before);
        // One at a time and in sorted order: each decision reads the roots that the earlier ones
        // appended.
        for (const InboundRemoteRelocationCandidate &candidate : std::as_const(candidates)) {
            decide(candidate);
        }
    }

private:
    // Each test is a pure function of the input, so the cheap ones go first and the object ids
    // are counted only once a row gets past them.
    QList<InboundRemoteRelocationCandidate> collect_candidates() const
    {
        // The tests before the object id counts are looked at side by side: in step, no row
        // gets past them.
        const qsizetype count = input_.tracked_items.size();
        // One byte per row rather than a vector of bool, whose packed bits would make neighbouring
        // slices write to the same memory. The vector has its full size before the slices start,
        // so no write moves it.
        std::vector<std::uint8_t> moved(static_cast<std::size_t>(count));
        for_each_slice(count, [&](qsizetype begin, qsizetype end) {
            for (qsizetype i = begin; i < end; ++i) {
                moved[std::size_t(i)] = moved_on_vault_side(input_.tracked_items.at(i), state_.tracked_terms.at(i));
            }
        });
        QList<InboundRemoteRelocationCandidate> candidates;
        // Back on one thread and in row order. The id counts are filled on first use without a
        // lock, so asking for them inside the slices would be a data race.
        for (qsizetype i = 0; i < count; ++i) {
            if (!moved[std::size_t(i)]) {
                continue;
            }
            const VaultSyncTrackedRow &row = input_.tracked_items.at(i);
            const TrackedRowTerms &terms = state_.tracked_terms.at(i);
            const QString &id = terms.object_id();
            // An id held by two rows, or by two vault nodes, does not say which one moved. Such
            // rows leave no action and no root here.
            if (state_.tracking_rows_with_object_id(id) != 1 || state_.remote_nodes_with_object_id(id) != 1) {
                continue;
            }
            // Cannot be null: moved_on_vault_side turned down rows whose object id finds no node.
            const RemoteNode *remote = state_.remote_by_object_id_of(terms);
            candidates.append(InboundRemoteRelocationCandidate {
                row.item(), *remote, terms.kind() == QLatin1String("folder") });
        }
        return candidates;
    }

    // The row's vault object is still there, of the same kind and not pending deletion, at
    // another path. Reads only.
    bool moved_on_vault_side(const VaultSyncTrackedRow &row, const TrackedRowTerms &terms) const
    {
        // The kind is already normalised, so "directory" arrives as "folder" and two literals
        // cover what is accepted.
        const QString &kind = terms.kind();
        const bool is_folder = kind == QLatin1String("folder");
        // A row whose old path is ignored, in the control folder above all, moves nothing
        // there into the trash.
        if (row.deleted || terms.object_id().isEmpty() || terms.relative_path().isEmpty()
            || terms.local_relative_path().isEmpty() || terms.relative_path_ignored
            || terms.local_relative_path_ignored || (!is_folder && kind != QLatin1String("file"))) {
            return false;
        }
        const RemoteNode *remote = state_.remote_by_object_id_of(terms);
        if (remote == nullptr || remote->item->is_pending_delete
            || (is_folder ? !item_is_folder(remote->item) : !item_is_file(remote->item))) {
            return false;
        }
        const QString new_rel = normalize_relative_path(remote->relative_path);
        const QString new_loc = normalize_relative_path(remote->local_relative_path);
        // Vault paths are compared exactly, local ones by the volume's case rule. A rename from
        // "Docs" to "docs" is thus a move even where names fold, and decide then settles it as an
        // alias.
        return !new_rel.isEmpty() && !new_loc.isEmpty()
            && (new_rel != terms.relative_path()
                || !local_paths_equal(terms.local_relative_path(), new_loc, ci_));
    }

    // Either old path inside the folder is enough, and the folder's outcome does not matter. If
    // "docs" was skipped for an active transfer, "docs/a.txt" gets no action of its own either, so
    // the contents are never handled apart from their folder.
    bool covered_by_folder_root(const QString &old_rel, const QString &old_loc) const
    {
        for (const InboundRemoteRelocationRoot &root : state_.inbound_relocation_roots) {
            if (root.is_folder
                && (path_is_same_or_descendant(old_rel, root.source_relative_path)
                    || local_path_is_same_or_descendant(old_loc, root.source_local_relative_path, ci_))) {
                return true;
            }
        }
        return false;
    }

    // Active paths are kept as plain text with no mark of which side they belong to, so callers
    // pass the old and new paths of both sides. A folder is also held back by a transfer anywhere
    // below one of them.
    bool transfer_active(const InboundRemoteRelocationCandidate &candidate, const QStringList &paths) const
    {
        for (const QString &path : paths) {
            if (state_.active_paths.contains(path)
                || (candidate.is_folder && state_.has_active_transfer_at_or_below(path))) {
                return true;
            }
        }
        return false;
    }

    // A file standing where a parent folder is needed makes the destination impossible. For
    // "a/b/c.txt" this looks at "a/b" and then "a"; a top-level destination has no ancestors, and
    // the last component is left to destination_blocked.
    bool ancestor_is_local_file(const QString &new_loc) const
    {
        for (QString ancestor = parent_relative_path(new_loc); !ancestor.isEmpty();
             ancestor = parent_relative_path(ancestor)) {
            if (!ci_) {
                if (state_.local_files_by_path.contains(ancestor)) {
                    return true;
                }
                continue;
            }
            // Every local name that folds onto the ancestor; files and folders share one set.
            const auto peers = state_.folded_peers.constFind(folded_path(ancestor));
            if (peers == state_.folded_peers.cend()) {
                continue;
            }
            // The set may hold a folder's spelling as well, so each name is looked up among the
            // files before it counts.
            for (const QString &peer : *peers) {
                if (state_.local_files_by_path.contains(peer)) {
                    return true;
                }
            }
        }
        return false;
    }

    bool destination_blocked(const InboundRemoteRelocationCandidate &candidate, const QString &old_loc,
                             const QString &new_loc) const
    {
        // Existence is read from the scan, not from what the plan will have done by then. If "a"
        // and "b" swap places in the vault, each finds the other's old copy in its way and both
        // are skipped. The last test stops a folder from moving into itself, as "docs" to
        // "docs/old" would.
        return new_loc.isEmpty() || path_is_ignored(new_loc) || ancestor_is_local_file(new_loc)
            || state_.local_path_exists(new_loc)
            || (candidate.is_folder && local_path_is_same_or_descendant(new_loc, old_loc, ci_));
    }

    // A covered candidate leaves nothing behind; any other one leaves exactly one root, whatever
    // its outcome.
    void decide(const InboundRemoteRelocationCandidate &candidate)
    {
        const QString old_rel = normalize_relative_path(candidate.tracking_item.relative_path);
        // Falls back to the vault path when the row stores no local path of its own.
        const QString old_loc = tracked_local_relative_path(candidate.tracking_item);
        const QString new_rel = normalize_relative_path(candidate.remote.relative_path);
        const QString new_loc = normalize_relative_path(candidate.remote.local_relative_path);
        if (covered_by_folder_root(old_rel, old_loc)) {
            return;
        }
        InboundRemoteRelocationRoot root{old_rel, old_loc, new_rel, new_loc, candidate.is_folder,
                                         InboundRelocationOutcome::Skipped};
        // Must come before the collision test: when both local paths name the same entry, the
        // item's own copy would be found at the destination and reported as a collision.
        if (local_paths_equal(old_loc, new_loc, ci_)) {
            plan_skip(candidate, root, QStringLiteral("remote-relocation-local-path-alias"));
        } else if (transfer_active(candidate, {old_rel, old_loc, new_rel, new_loc})) {
            plan_skip(candidate, root, QStringLiteral("remote-relocation-transfer-active"));
        } else if (destination_blocked(candidate, old_loc, new_loc)) {
            plan_skip(candidate, root, QStringLiteral("remote-relocation-destination-collision"));
        } else if (candidate.is_folder) {
            relocate_folder(candidate, root);
        } else {
            relocate_file(candidate, root);
        }
        // Appended only after planning, so moved_into sees earlier candidates and not this one,
        // and the stored outcome is the final one.
        state_.inbound_relocation_roots.append(root);
    }

    // Fills what file and folder moves share; the callers add the reason, the hashes and, for
    // folders, the manifest. Despite its field name, the destination identity set here is that of
    // the local entry being moved, as the scan saw it.
    Action relocation_action(const InboundRemoteRelocationCandidate &candidate,
                             const InboundRemoteRelocationRoot &root, const LocalNode &local) const
    {
        Action action;
        action.kind = ActionKind::RelocateLocal;
        action.relative_path = root.destination_relative_path;
        action.local_relative_path = root.destination_local_relative_path;
        action.source_relative_path = root.source_relative_path;
        action.source_local_relative_path = root.source_local_relative_path;
        action.local_path = local.absolute_path();
        action.target_local_path = state_.absolute_local_path(root.destination_local_relative_path);
        action.name = candidate.remote.name;
        action.object_id = candidate.remote.item->object_id;
        action.remote_item = candidate.remote.item;
        action.tracking_item = candidate.tracking_item;
        action.destination_native_identity = local.native_identity();
        return action;
    }

    void relocate_file(const InboundRemoteRelocationCandidate &candidate, InboundRemoteRelocationRoot &root)
    {
        const auto local = state_.local_files_by_path.constFind(root.source_local_relative_path);
        // No file was scanned under the tracked spelling, so there is nothing to move and the item
        // counts as replaced.
        if (local == state_.local_files_by_path.cend()) {
            plan_local_replacement(candidate, root, nullptr);
            return;
        }
        // A file edited here since both sides last agreed, whose vault item was only moved,
        // follows the move with its edit, which the next pass sends as the moved item's next
        // revision: the move and the edit both stay, and the edit is not set aside in the Sync
        // Trash.
        const bool edited_here = (!local->fingerprint_equals(candidate.tracking_item.local_fingerprint)
                                     || local->rewritten_since(candidate.tracking_item.local_change_stamp))
            && candidate.remote.item->object_version == candidate.tracking_item.object_version
            && !local->content_hash_failed && !local->content_sha256().trimmed().isEmpty();
        // An edit here waives the digest comparison, since the vault still holds the content from
        // before it. That needs equal versions: with version 4 in the row and 5 in the vault both
        // sides changed, the digests differ, and the file is replaced. A missing native identity
        // rules out the move even for an edited file.
        if (local->native_identity().trimmed().isEmpty()
            || (!edited_here && !local_content_matches_remote(*local, candidate.remote))) {
            plan_local_replacement(candidate, root, &*local);
            return;
        }
        Action action = relocation_action(candidate, root, *local);
        // This is the digest of the file on disk, which for an edited file is not the vault's.
        action.content_sha256 = vault_sync_planner_inbound_digest(local->content_sha256());
        action.folder_content_hashes.insert(root.source_local_relative_path, action.content_sha256);
        action.reason = QStringLiteral("remote-relocation-local-match");
        state_.plan.actions.append(action);
        root.outcome = InboundRelocationOutcome::Relocated;
    }

    // One row per tracked item inside the folder; empty when anything inside cannot be proven
    // to travel with it unchanged.
    QList<RemoteRelocationManifestEntry> build_manifest(const InboundRemoteRelocationRoot &root,
                                                        const LocalNode &folder) const
    {
        // The folder's own row is part of the manifest, so even a folder with no contents gives
        // one entry, and an empty list can only mean refusal.
        QList<RemoteRelocationManifestEntry> manifest;
        QSet<QString> manifest_object_ids;
        QSet<QString> manifest_local_paths;
        const QString &old_rel = root.source_relative_path;
        const QString &old_loc = root.source_local_relative_path;
        // Without a native identity no rows are gathered, and the folder's own entry then fails
        // the check for untracked entries below, so the result is empty.
        if (!folder.native_identity().trimmed().isEmpty()) {
            for (qsizetype i = 0; i < input_.tracked_items.size(); ++i) {
                const VaultSyncTrackedRow &row = input_.tracked_items.at(i);
                const QString &p_rel = state_.tracked_terms.at(i).relative_path();
                const QString &p_loc = state_.tracked_terms.at(i).local_relative_path();
                const bool in_rel = path_is_same_or_descendant(p_rel, old_rel);
                const bool in_loc = local_path_is_same_or_descendant(p_loc, old_loc, ci_);
                if (!in_rel && !in_loc) {
                    continue;
                }
                // A row inside the folder on one side only, such as vault path "docs/a" kept
                // locally at "other/a", would not travel with the folder, so the whole move is
                // refused.
                if (in_rel != in_loc) {
                    return {};
                }
                std::optional<RemoteRelocationManifestEntry> entry = manifest_entry(root, row, p_rel, p_loc);
                if (!entry || manifest_object_ids.contains(entry->tracking_item.object_id.trimmed())) {
                    return {};
                }
                manifest_object_ids.insert(entry->tracking_item.object_id.trimmed());
                // Kept in the row's exact spelling. A scanned entry spelled otherwise counts as
                // untracked, even where names fold.
                manifest_local_paths.insert(p_loc);
                manifest.append(*entry);
            }
        }
        // Nothing untracked may ride along: every local entry inside must be a manifest row
        // (the folder itself included).
        for (const auto *index : {&state_.local_directories_by_path, &state_.local_files_by_path}) {
            for (auto local = index->cbegin(); local != index->cend(); ++local) {
                if (local_path_is_same_or_descendant(local.key(), old_loc, ci_)
                    && !manifest_local_paths.contains(local.key())) {
                    return {};
                }
            }
        }
        // Nor may the vault hold anything at the new place that the move would not account for.
        for (auto node = state_.remote_by_path.cbegin(); node != state_.remote_by_path.cend(); ++node) {
            // The destination folder's own node passes because its id is in the manifest. One
            // extra vault item below it, say a file added there after the move, refuses the whole
            // move.
            if (path_is_same_or_descendant(node->relative_path, root.destination_relative_path)
                && !manifest_object_ids.contains(node->item->object_id.trimmed())) {
                return {};
            }
        }
        return manifest;
    }

    // Proves that one row moved by the folder's change of prefix and nothing else. An empty result
    // makes build_manifest give up on the entire folder.
    std::optional<RemoteRelocationManifestEntry> manifest_entry(const InboundRemoteRelocationRoot &root,
                                                                const VaultSyncTrackedRow &row,
                                                                const QString &p_rel,
                                                                const QString &p_loc) const
    {
        const QString pid = row.object_id.trimmed();
        const QString kind = normalized_object_kind(row.object_kind());
        const bool is_folder = kind == QLatin1String("folder");
        if (pid.isEmpty() || (!is_folder && kind != QLatin1String("file"))) {
            return std::nullopt;
        }
        const auto remote = state_.remote_by_object_id.constFind(pid);
        if (remote == state_.remote_by_object_id.cend() || remote->item->is_pending_delete
            || (is_folder ? !item_is_folder(remote->item) : !item_is_file(remote->item))) {
            return std::nullopt;
        }
        // With "docs" moved to "archive/docs", the row "docs/a/x.txt" has the suffix "a/x.txt" and
        // must now be at "archive/docs/a/x.txt". An item that was also renamed or moved elsewhere
        // fails this.
        const QString expected_rel = join_relative_path(root.destination_relative_path,
                                                        path_suffix_below(p_rel, root.source_relative_path));
        const QString expected_loc = join_relative_path(
            root.destination_local_relative_path, path_suffix_below(p_loc, root.source_local_relative_path));
        if (normalize_relative_path(remote->relative_path) != expected_rel
            || !local_paths_equal(remote->local_relative_path, expected_loc, ci_)) {
            return std::nullopt;
        }
        const auto &index = is_folder ? state_.local_directories_by_path
                                                           : state_.local_files_by_path;
        const auto local = index.constFind(p_loc);
        // Stricter than for a single file: there is no allowance for local edits, so one edited
        // file inside keeps the folder from being moved as a whole.
        if (local == index.cend() || local->native_identity().trimmed().isEmpty()
            || (!is_folder && !local_content_matches_remote(*local, *remote))) {
            return std::nullopt;
        }
        RemoteRelocationManifestEntry entry;
        entry.source_relative_path = p_rel;
        entry.source_local_relative_path = p_loc;
        entry.destination_relative_path = remote->relative_path;
        // Takes the vault node's spelling, which may differ in case from the expected path on a
        // volume that folds names.
        entry.destination_local_relative_path = remote->local_relative_path;
        entry.local_native_identity = local->native_identity();
        entry.content_sha256 = is_folder ? QString() : vault_sync_planner_inbound_digest(local->content_sha256());
        entry.is_folder = is_folder;
        entry.remote_item = remote->item;
        entry.tracking_item = row.item();
        return entry;
    }

    void relocate_folder(const InboundRemoteRelocationCandidate &candidate, InboundRemoteRelocationRoot &root)
    {
        const auto local = state_.local_directories_by_path.constFind(root.source_local_relative_path);
        if (local == state_.local_directories_by_path.cend()) {
            plan_local_replacement(candidate, root, nullptr);
            return;
        }
        // All or nothing: either one action carries the whole tree, or the folder is treated as
        // replaced.
        QList<RemoteRelocationManifestEntry> manifest = build_manifest(root, *local);
        if (manifest.isEmpty()) {
            plan_local_replacement(candidate, root, &*local);
            return;
        }
        std::stable_sort(manifest.begin(), manifest.end(), manifest_entry_before);
        Action action = relocation_action(candidate, root, *local);
        action.is_folder = true;
        // Folders have no digest, so the map lists files alone, keyed by their old local paths as
        // in relocate_file.
        for (const RemoteRelocationManifestEntry &entry : std::as_const(manifest)) {
            if (!entry.is_folder) {
                action.folder_content_hashes.insert(entry.source_local_relative_path, entry.content_sha256);
            }
        }
        action.relocation_manifest = manifest;
        action.reason = QStringLiteral("remote-folder-relocation-local-match");
        state_.plan.actions.append(action);
        root.outcome = InboundRelocationOutcome::Relocated;
    }

    // The old copy cannot be proven to be what the vault moved: it goes to the sync trash and
    // the vault item is fetched at its new place by the later stages.
    void plan_local_replacement(const InboundRemoteRelocationCandidate &candidate,
                                InboundRemoteRelocationRoot &root, const LocalNode *local)
    {
        const QString &old_loc = root.source_local_relative_path;
        // Set before the early return, so this outcome does not imply that a trash action was
        // planned.
        root.outcome = InboundRelocationOutcome::Replaced;
        // Nothing of the item is left at its old place, and an item this plan moves there takes
        // it: a trash move of that place would take the moved item instead.
        if (local == nullptr
            && (moved_into(old_loc) || held_by_another_tracked_item(old_loc, candidate.tracking_item))) {
            return;
        }
        Action action;
        action.kind = candidate.is_folder ? ActionKind::TrashLocalTree : ActionKind::TrashLocalFile;
        action.relative_path = root.source_relative_path;
        action.local_relative_path = old_loc;
        // With no scanned entry, the path and name are derived from the row and the native
        // identity stays empty.
        action.local_path = local ? local->absolute_path() : state_.absolute_local_path(old_loc);
        action.trash_path = trash_path(input_.local_root_path, old_loc, input_.batch_stamp);
        action.name = local ? local->name() : file_name(old_loc);
        action.object_id = candidate.tracking_item.object_id;
        action.remote_item = candidate.remote.item;
        action.destination_native_identity = local ? local->native_identity() : QString();
        action.reason = QStringLiteral("remote-relocation-local-replacement");
        action.tracking_item = candidate.tracking_item;
        // Only the action's copy of the row is updated, and only for files; a folder's action
        // keeps the values the row had. The missing-since time is cleared because the file has
        // just been seen.
        if (!candidate.is_folder && local) {
            // The pass moves the file only while it is still what this scan saw.
            action.tracking_item.local_fingerprint = local->fingerprint();
            action.tracking_item.local_native_identity = local->native_identity();
            action.tracking_item.local_size = local->size;
            action.tracking_item.local_last_modified_ms = local->last_modified_ms;
            action.tracking_item.local_change_stamp = local->change_stamp;
            action.tracking_item.local_missing_since_ms = 0;
        }
        state_.plan.actions.append(action);
    }

    // On a case-insensitive volume the entry at the place may be another tracked item's, spelled
    // as that item's row has it: the trash move would take that item's copy.
    [[nodiscard]] bool held_by_another_tracked_item(const QString &local_path,
                                                    const DesktopVaultSyncItem &tracking) const
    {
        // Where case matters, another spelling is another entry, so there is no conflict to look
        // for.
        if (!ci_ || !state_.local_path_exists(local_path)) {
            return false;
        }
        const QSet<QString> peers = state_.folded_peers.value(folded_path(local_path));
        return std::any_of(peers.cbegin(), peers.cend(), [&](const QString &peer) {
            const auto row = state_.tracked_by_local_path.constFind(peer);
            // Suppose this row's "Docs" is absent but the scan has "docs", tracked under another
            // object id. Both spellings name one place on the volume, so trashing "Docs" would
            // take the other item's copy.
            return peer != local_path && row != state_.tracked_by_local_path.cend()
                && row->object_id.trimmed() != tracking.object_id.trimmed();
        });
    }

    // Only completed decisions to relocate count. If an earlier candidate moves "b" to "a", and
    // this item's old place "a" was empty in the scan, a trash move of "a" would catch the
    // newcomer. Places below a moved folder's destination count as well.
    [[nodiscard]] bool moved_into(const QString &local_path) const
    {
        return std::any_of(state_.inbound_relocation_roots.cbegin(), state_.inbound_relocation_roots.cend(),
            [&](const InboundRemoteRelocationRoot &earlier) {
                return earlier.outcome == InboundRelocationOutcome::Relocated
                    && local_path_is_same_or_descendant(
                        local_path, earlier.destination_local_relative_path, ci_);
            });
    }

    // Leaves the local entry where it is and asks for a follow-up pass, so the move can be looked
    // at again. The caller still records the root, so a skipped folder keeps covering its
    // contents.
    void plan_skip(const InboundRemoteRelocationCandidate &candidate, InboundRemoteRelocationRoot &root,
                   const QString &reason)
    {
        Action skip = skip_action(root.source_relative_path, reason);
        skip.local_relative_path = root.source_local_relative_path;
        skip.local_path = state_.absolute_local_path(root.source_local_relative_path);
        skip.target_local_path = state_.absolute_local_path(root.destination_local_relative_path);
        skip.name = candidate.remote.name;
        skip.remote_item = candidate.remote.item;
        skip.tracking_item = candidate.tracking_item;
        state_.plan.actions.append(skip);
        root.outcome = InboundRelocationOutcome::Skipped;
        state_.plan.follow_up_requested = true;
    }

    PlannerState &state_;
    const PlanInput &input_;
    const bool ci_;
};

} // namespace
} // namespace vault_sync_planner_inbound_relocations

// Expects a trimmed id, as the counts are keyed by trimmed text. An unknown id gives 0.
int PlannerState::tracking_rows_with_object_id(const QString &id) const
{
    count_object_ids();
    return tracking_object_id_counts.value(id);
}

// Counts the nodes indexed by path. Nodes left out of that index as ignored are not included, and
// nodes sharing one path count once.
int PlannerState::remote_nodes_with_object_id(const QString &id) const
{
    count_object_ids();
    return remote_object_id_counts.value(id);
}

// Writes cached members from a const method without a lock, so the first call must not run beside
// another. Rows and nodes have to be indexed by then: the counts are never redone, and later
// changes would go unseen.
void PlannerState::count_object_ids() const
{
    if (object_ids_counted) {
        return;
    }
    object_ids_counted = true;
    for (const TrackedRowTerms &row : std::as_const(tracked_terms)) {
        if (!row.object_id().isEmpty()) {
            ++tracking_object_id_counts[row.object_id()];
        }
    }
    for (auto node = remote_by_path.cbegin(); node != remote_by_path.cend(); ++node) {
        // The node's id is raw text and needs trimming here, whereas the tracked terms above hand
        // out ids already trimmed.
        const QString id = node->item->object_id.trimmed();
        if (!id.isEmpty()) {
            ++remote_object_id_counts[id];
        }
    }
}

void plan_inbound_relocations(PlannerState &state)
{
    // The planner lives for this call alone; its results stay behind in the state's plan and
    // roots.
    vault_sync_planner_inbound_relocations::InboundRelocationPlanner(state).run();
}

} // namespace vorlen::desktop::vault_sync::planner
