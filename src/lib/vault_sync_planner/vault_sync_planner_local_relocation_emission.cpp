#include "vault_sync_planner/vault_sync_planner_p.h"

#include <QMap>

#include <algorithm>

namespace vorlen::desktop::vault_sync::planner {

// Named after this source so its helpers never meet another stage's in a unity batch.
namespace vault_sync_planner_local_relocation_emission {
namespace {

struct RelocationPair
{
    int source = -1;
    int destination = -1;
};

class LocalRelocationEmitter
{
public:
    explicit LocalRelocationEmitter(PlannerState &state)
        : state_(state)
        , input_(state.input)
        , ci_(state.input.case_insensitive)
    {
    }

    void run()
    {
        for (auto match = state_.relocation_matches.cbegin(); match != state_.relocation_matches.cend(); ++match) {
            pairs_.append(RelocationPair{match.key(), match.value()});
        }
        replay_case_renames_over_edits();
        check_matches();
        propagate_folder_reasons();
        std::sort(pairs_.begin(), pairs_.end(), [this](const RelocationPair &a, const RelocationPair &b) {
            return relocation_pair_before(a, b);
        });
        resolve_parents();
        order_pairs();
        emit_pairs();
        emit_rejected_sources();
        claim_rejected_destinations();
    }

private:
    const RelocationSource &source(int position) const { return state_.relocation_sources.at(position); }
    const RelocationDestination &destination(int position) const
    {
        return state_.relocation_destinations.at(position);
    }
    void reject(const RelocationPair &pair, const QString &reason)
    {
        if (!state_.source_rejections.contains(pair.source)) {
            state_.source_rejections.insert(pair.source, reason);
        }
        if (!state_.destination_rejections.contains(pair.destination)) {
            state_.destination_rejections.insert(pair.destination, reason);
        }
    }
    [[nodiscard]] QString reason_of(const RelocationPair &pair) const
    {
        const QString reason = state_.source_rejections.value(pair.source);
        return reason.isEmpty() ? state_.destination_rejections.value(pair.destination) : reason;
    }

    bool relocation_pair_before(const RelocationPair &a, const RelocationPair &b) const
    {
        const RelocationSource &sa = source(a.source);
        const RelocationSource &sb = source(b.source);
        if (sa.is_folder != sb.is_folder) {
            return sa.is_folder;
        }
        return depth_then_path_before(sa.relative_path, sb.relative_path);
    }

    // A rename by letter case alone of a file another device changed in place: the vault compares
    // names without case, so the new name cannot go up beside the old one; the rename is replayed
    // on the changed file instead, and the other device's edit comes down after it.
    void replay_case_renames_over_edits()
    {
        const QString changed = QStringLiteral("relocation-remote-changed");
        for (const RelocationPair &pair : std::as_const(pairs_)) {
            const RelocationSource &s = source(pair.source);
            if (!s.changed_in_place || state_.source_rejections.value(pair.source) != changed
                || folded_path(destination(pair.destination).relative_path) != folded_path(s.relative_path)) {
                continue;
            }
            state_.source_rejections.remove(pair.source);
            if (state_.destination_rejections.value(pair.destination) == changed) {
                state_.destination_rejections.remove(pair.destination);
            }
        }
    }

    // A move the vault cannot take now, or cannot take at all, is not replayed.
    void check_matches()
    {
        for (const RelocationPair &pair : std::as_const(pairs_)) {
            const RelocationSource &s = source(pair.source);
            const RelocationDestination &d = destination(pair.destination);
            bool active = false;
            for (const QString &path : {s.relative_path, s.local_relative_path, d.relative_path, d.local_relative_path}) {
                active = active || state_.has_active_transfer_at(path)
                    || (s.is_folder && state_.has_active_transfer_at_or_below(path));
            }
            if (active) {
                reject(pair, QStringLiteral("relocation-transfer-active"));
            }
            if (input_.mutation_protocol_version < 1) {
                reject(pair, QStringLiteral("relocation-server-unsupported"));
            }
        }
    }

    // What lies in a folder that is not moved now is not moved on its own either.
    void propagate_folder_reasons()
    {
        for (const RelocationPair &folder : std::as_const(pairs_)) {
            if (!source(folder.source).is_folder) {
                continue;
            }
            const QString reason = reason_of(folder);
            if (reason.isEmpty()) {
                continue;
            }
            const RelocationSource &fs = source(folder.source);
            const RelocationDestination &fd = destination(folder.destination);
            for (const RelocationPair &other : std::as_const(pairs_)) {
                if (other.source == folder.source) {
                    continue;
                }
                const RelocationSource &s = source(other.source);
                const RelocationDestination &d = destination(other.destination);
                if (path_is_same_or_descendant(s.relative_path, fs.relative_path)
                    || local_path_is_same_or_descendant(s.local_relative_path, fs.local_relative_path, ci_)
                    || path_is_same_or_descendant(d.relative_path, fd.relative_path)
                    || local_path_is_same_or_descendant(d.local_relative_path, fd.local_relative_path, ci_)) {
                    reject(other, reason);
                }
            }
        }
    }

    // A destination inside a folder that moves in this plan takes that folder's object id,
    // found under the folder's old path: the folder keeps its id when it moves.
    void resolve_parents()
    {
        for (const RelocationPair &pair : std::as_const(pairs_)) {
            in_degree_[pair.source] = 0;
            const QString parent = parent_relative_path(destination(pair.destination).relative_path);
            if (parent.isEmpty()) {
                parent_ids_[pair.source] = input_.remote_root_object_id.trimmed();
                continue;
            }
            int enclosing = -1;
            int best_depth = -1;
            QString enclosing_parent_path;
            for (const RelocationPair &other : std::as_const(pairs_)) {
                if (other.source == pair.source || !source(other.source).is_folder) {
                    continue;
                }
                const QString &other_destination = destination(other.destination).relative_path;
                if (!path_is_same_or_descendant(parent, other_destination)) {
                    continue;
                }
                const int depth = relative_path_depth(other_destination);
                if (depth <= best_depth) {
                    continue;
                }
                const QString old_parent = normalize_relative_path(source(other.source).relative_path
                                                                   + parent.mid(other_destination.size()));
                if (state_.folder_id_index.value(old_parent).trimmed().isEmpty()) {
                    continue;
                }
                enclosing = other.source;
                best_depth = depth;
                enclosing_parent_path = old_parent;
            }
            if (enclosing >= 0) {
                parent_ids_[pair.source] = state_.folder_id_index.value(enclosing_parent_path).trimmed();
                QList<int> &children = children_[enclosing];
                if (!children.contains(pair.source)) {
                    children.append(pair.source);
                }
                ++in_degree_[pair.source];
            } else {
                parent_ids_[pair.source] = state_.folder_id_index.value(parent).trimmed();
            }
        }
    }

    // The sorted order wherever it can be kept; an enclosing folder always goes first.
    void order_pairs()
    {
        QSet<int> placed;
        while (ordered_.size() < pairs_.size()) {
            bool progressed = false;
            for (const RelocationPair &pair : std::as_const(pairs_)) {
                if (placed.contains(pair.source) || in_degree_.value(pair.source) > 0) {
                    continue;
                }
                placed.insert(pair.source);
                ordered_.append(pair);
                for (const int child : children_.value(pair.source)) {
                    in_degree_[child] = std::max(0, in_degree_.value(child) - 1);
                }
                progressed = true;
                break;
            }
            if (!progressed) {
                // Cannot happen (an enclosing destination is a proper ancestor); never loop on it.
                break;
            }
        }
    }

    void add_relocated_paths(const RelocationSource &s, const RelocationDestination &d)
    {
        state_.relocated_source_paths.insert(s.relative_path);
        state_.relocated_source_local_paths.insert(s.local_relative_path);
        state_.relocated_destination_paths.insert(d.relative_path);
        state_.relocated_destination_local_paths.insert(d.local_relative_path);
    }

    void emit_pairs()
    {
        for (const RelocationPair &pair : std::as_const(ordered_)) {
            if (state_.source_rejections.contains(pair.source)
                || state_.destination_rejections.contains(pair.destination)) {
                continue;
            }
            const RelocationSource &s = source(pair.source);
            const RelocationDestination &d = destination(pair.destination);
            const RelocatedFolderRoot *enclosing = nullptr;
            for (const RelocatedFolderRoot &root : std::as_const(state_.relocated_folder_roots)) {
                if (path_is_same_or_descendant(s.relative_path, root.source_relative_path)) {
                    enclosing = &root;
                    break;
                }
            }
            if (enclosing) {
                // It travels with its folder; anywhere else it was moved again on its own.
                const QString expected = normalize_relative_path(
                    enclosing->destination_relative_path + s.relative_path.mid(enclosing->source_relative_path.size()));
                if (expected != d.relative_path) {
                    reject(pair, QStringLiteral("relocation-descendant-changed"));
                }
                add_relocated_paths(s, d);
                continue;
            }
            state_.relocation_actions.append(relocation_action(pair));
            if (moved_file_read_with_other_bytes(s, d)) {
                state_.plan.follow_up_requested = true;
            }
            add_relocated_paths(s, d);
            if (s.is_folder) {
                state_.relocated_folder_roots.append(RelocatedFolderRoot{
                    s.relative_path, s.local_relative_path, d.relative_path, d.local_relative_path});
            }
        }
    }

    static bool moved_file_read_with_other_bytes(const RelocationSource &s, const RelocationDestination &d)
    {
        const QString read = d.node.content_sha256().trimmed();
        // A revision since the row agreed has other bytes, whatever the file holds.
        return !s.is_folder && !read.isEmpty() && s.remote.item->object_version == s.tracked_object_version
            && !s.remote.content_sha256.is_blank()
            && read.compare(s.remote.content_sha256.text().trimmed(), Qt::CaseInsensitive) != 0;
    }

    Action relocation_action(const RelocationPair &pair) const
    {
        const RelocationSource &s = source(pair.source);
        const RelocationDestination &d = destination(pair.destination);
        const bool same_parent = parent_relative_path(d.relative_path) == parent_relative_path(s.relative_path);
        const QString parent_id = parent_ids_.value(pair.source);
        Action action;
        action.kind = same_parent ? ActionKind::RenameRemote : ActionKind::MoveRemote;
        action.relative_path = d.relative_path;
        action.local_relative_path = d.local_relative_path;
        action.source_relative_path = s.relative_path;
        action.source_local_relative_path = s.local_relative_path;
        action.local_path = d.node.absolute_path();
        action.name = d.node.name();
        action.parent_relative_path = parent_relative_path(d.relative_path);
        action.parent_object_id = parent_id;
        action.object_id = s.remote.item->object_id;
        action.content_sha256 = d.node.content_sha256().trimmed().toLower();
        action.destination_native_identity = d.node.native_identity();
        action.source_replacement_native_identity = s.replacement_native_identity;
        action.is_folder = s.is_folder;
        action.reason = same_parent ? QStringLiteral("local-renamed") : QStringLiteral("local-moved");
        action.remote_item = s.remote.item;
        // The row as it must read once the vault has taken the change.
        DesktopVaultSyncItem row = s.tracking_item;
        row.sync_root_id = state_.sync_root_id;
        row.relative_path = d.relative_path;
        row.local_relative_path = d.local_relative_path;
        row.parent_object_id = parent_id;
        row.local_native_identity = d.node.native_identity();
        // A rename moves the file's change time, and so does a rewrite that kept its size and
        // modification time; the scan read such a file when it could tell them apart. Found
        // with other bytes than the vault's, the row keeps the time it agreed on, so the pass
        // that follows sends the new bytes. Otherwise it takes the time at the new place, or
        // the next pass would take the rename for an edit (and a vault revision meanwhile for a
        // conflict).
        if (!moved_file_read_with_other_bytes(s, d)) {
            row.local_change_stamp = d.node.change_stamp;
        }
        row.local_missing_since_ms = 0;
        row.object_version = s.remote.item->object_version;
        // A revision made in place by another device is not here yet: the row keeps the version
        // this device holds, so the next pass downloads that revision to the new name.
        if (s.changed_in_place && s.tracked_object_version >= 1) {
            row.object_version = s.tracked_object_version;
        }
        row.metadata_generation = std::max(s.remote.item->metadata_generation, 1) + 1;
        row.deleted = false;
        row.conflict = false;
        row.updated_at = state_.now_seconds;
        action.tracking_item = row;
        return action;
    }

    // Not for a rename by letter case alone: the vault compares names without case, so the new
    // name could not go up beside the old one.
    [[nodiscard]] bool remote_change_settles_the_move(int position, const QString &reason)
    {
        const RelocationSource &s = source(position);
        if (s.is_folder || reason != QLatin1String("relocation-remote-changed")) {
            return false;
        }
        const auto match = state_.relocation_matches.constFind(position);
        if (match != state_.relocation_matches.cend()) {
            if (folded_path(destination(*match).relative_path) == folded_path(s.relative_path)) {
                return false;
            }
            settled_destinations_.insert(*match);
        }
        return true;
    }

    [[nodiscard]] bool plausible(int position) const
    {
        if (state_.relocation_matches.contains(position)) {
            return true;
        }
        const RelocationSource &s = source(position);
        for (const RelocationDestination &d : state_.relocation_destinations) {
            if (s.is_folder ? d.is_folder
                            : (!d.is_folder && d.node.size == s.remote.item->plain_byte_size)) {
                return true;
            }
        }
        return false;
    }

    // A doubtful move keeps both ends as they are: the old object is not sent to the Vault
    // Trash and the new entry is not uploaded as a new one while the doubt lasts.
    void emit_rejected_sources()
    {
        for (auto rejection = state_.source_rejections.cbegin(); rejection != state_.source_rejections.cend();
             ++rejection) {
            const RelocationSource &s = source(rejection.key());
            // A file whose vault object changed since it was tracked (another device's edit)
            // cannot have this move replayed on it, and the doubt never clears by itself: its
            // old place takes the vault's version back and its new place is a new file.
            if (!plausible(rejection.key()) || remote_change_settles_the_move(rejection.key(), rejection.value())) {
                state_.unplaced_rejected_sources.insert(rejection.key());
                continue;
            }
            state_.claimed_remote_paths.insert(s.relative_path);
            state_.claimed_local_paths.insert(s.local_relative_path);
            Action skip = skip_action(s.relative_path, rejection.value());
            skip.local_relative_path = s.local_relative_path;
            skip.local_path = state_.absolute_local_path(s.local_relative_path);
            skip.name = file_name(s.local_relative_path);
            skip.tracking_item = s.tracking_item;
            state_.plan.actions.append(skip);
        }
    }

    void claim_rejected_destinations()
    {
        for (auto rejection = state_.destination_rejections.cbegin();
             rejection != state_.destination_rejections.cend(); ++rejection) {
            const RelocationDestination &d = destination(rejection.key());
            if (settled_destinations_.contains(rejection.key())) {
                continue;
            }
            state_.claimed_remote_paths.insert(d.relative_path);
            state_.claimed_local_paths.insert(d.local_relative_path);
        }
    }

    PlannerState &state_;
    const PlanInput &input_;
    const bool ci_;
    QList<RelocationPair> pairs_;
    QList<RelocationPair> ordered_;
    QHash<int, int> in_degree_;
    QHash<int, QList<int>> children_;
    QHash<int, QString> parent_ids_;
    QSet<int> settled_destinations_;
};

} // namespace
} // namespace vault_sync_planner_local_relocation_emission

void emit_local_relocations(PlannerState &state)
{
    if (state.input.read_only) {
        return;
    }
    vault_sync_planner_local_relocation_emission::LocalRelocationEmitter(state).run();
}

bool PlannerState::inside_relocated_folder(const QString &remote_path, const QString &local_path) const
{
    for (const RelocatedFolderRoot &root : relocated_folder_roots) {
        if (path_is_same_or_descendant(remote_path, root.source_relative_path)
            || path_is_same_or_descendant(remote_path, root.destination_relative_path)
            || local_path_is_same_or_descendant(local_path, root.source_local_relative_path,
                                                input.case_insensitive)
            || local_path_is_same_or_descendant(local_path, root.destination_local_relative_path,
                                                input.case_insensitive)) {
            return true;
        }
    }
    return false;
}

} // namespace vorlen::desktop::vault_sync::planner
