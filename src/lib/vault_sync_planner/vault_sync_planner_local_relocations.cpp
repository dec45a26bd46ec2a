#include "vault_sync_planner/vault_sync_planner_p.h"

#include <QMap>

#include <set>
#include <vector>

namespace vorlen::desktop::vault_sync::planner {

// Named after this source so its helpers never meet another stage's in a unity batch.
namespace vault_sync_planner_local_relocations {
namespace {

QString identity_key(bool is_folder, const QString &identity)
{
    const QString trimmed = identity.trimmed();
    if (trimmed.isEmpty()) {
        return {};
    }
    return (is_folder ? QStringLiteral("d:") : QStringLiteral("f:")) + trimmed;
}

QString content_key(std::int64_t size, const QString &digest)
{
    const QString trimmed = digest.trimmed().toLower();
    if (trimmed.isEmpty()) {
        return {};
    }
    return QStringLiteral("%1:%2").arg(size).arg(trimmed);
}

// Ordered maps, so every walk over a key visits it in ascending UTF-16 order.
using PositionIndex = QMap<QString, QList<int>>;

class LocalRelocationDetector
{
public:
    explicit LocalRelocationDetector(PlannerState &state)
        : state_(state)
        , input_(state.input)
        , ci_(state.input.case_insensitive)
    {
    }

    void run()
    {
        if (input_.read_only) {
            return;
        }
        find_rows_in_place();
        detect_swaps();
        collect_sources();
        collect_destinations();
        match_by_identity();
        reject_failed_digests();
        match_by_content();
        reject_unresolved_same_size();
        spread_folder_rejections();
        cross_rejections_with_matches();
    }

private:
    static void reject(QMap<int, QString> &rejections, int position, const QString &reason)
    {
        if (!rejections.contains(position)) {
            rejections.insert(position, reason);
        }
    }
    void reject_source(int position, const QString &reason) { reject(state_.source_rejections, position, reason); }
    void reject_destination(int position, const QString &reason)
    {
        reject(state_.destination_rejections, position, reason);
    }

    [[nodiscard]] bool source_matched(int position) const { return state_.relocation_matches.contains(position); }
    [[nodiscard]] bool destination_matched(int position) const
    {
        return state_.matched_destinations.contains(position);
    }
    void add_match(int source, int destination)
    {
        state_.relocation_matches.insert(source, destination);
        state_.matched_destinations.insert(destination);
    }

    static bool kind_is_relocatable(const QString &kind)
    {
        return kind == QLatin1String("folder") || kind == QLatin1String("file");
    }

    bool row_at_ignored_path(int position) const
    {
        const TrackedRowTerms &terms = state_.tracked_terms.at(position);
        return terms.relative_path_ignored || terms.local_relative_path_ignored;
    }

    // The tracked rows that carry a local identity, built the first time an entry stands at a
    // tracked path with another identity than its row's: in step, no pass needs it.
    const QList<int> &tracked_with_identity(const QString &key)
    {
        if (!tracked_identity_index_built_) {
            tracked_identity_index_built_ = true;
            const VaultSyncTrackedTable &rows = input_.tracked_items;
            for (int position = 0; position < rows.size(); ++position) {
                const VaultSyncTrackedRow &row = rows.at(position);
                const QString &kind = state_.tracked_terms.at(position).kind();
                if (row.deleted || !kind_is_relocatable(kind)) {
                    continue;
                }
                const QString identity
                    = identity_key(kind == QLatin1String("folder"), row.local_native_identity());
                if (!identity.isEmpty()) {
                    tracked_identity_index_[identity].append(position);
                }
            }
        }
        static const QList<int> none;
        const auto found = tracked_identity_index_.constFind(key);
        return found == tracked_identity_index_.cend() ? none : *found;
    }

    // What the two walks over the rows settle before they ask anything built on the way: the row
    // takes part in no swap (bit 1) and is no source of a move (bit 2), as its entry is still at
    // its path with its identity, or it is no relocatable item at all. Found side by side.
    void find_rows_in_place()
    {
        const qsizetype count = input_.tracked_items.size();
        in_place_.assign(static_cast<std::size_t>(count), 0);
        for_each_slice(count, [&](qsizetype begin, qsizetype end) {
            for (qsizetype i = begin; i < end; ++i) {
                in_place_[std::size_t(i)] = std::uint8_t((swap_settled(int(i)) ? 1 : 0) | (source_settled(int(i)) ? 2 : 0));
            }
        });
    }

    // detect_swaps' tests before the identity index.
    bool swap_settled(int position) const
    {
        const TrackedRowTerms &terms = state_.tracked_terms.at(position);
        if (terms.local_relative_path().isEmpty() || !kind_is_relocatable(terms.kind())) {
            return true;
        }
        const VaultSyncTrackedRow &row = input_.tracked_items.at(position);
        if (row.deleted) {
            return true;
        }
        // Compared first as they are kept: a row in step makes neither text.
        const LocalNode *entry = terms.is_folder ? state_.local_directory_of(terms) : state_.local_file_of(terms);
        if (!entry) {
            // An entry of the other kind may be the other end of a swap.
            const LocalNode *other = terms.is_folder ? state_.local_file_of(terms) : state_.local_directory_of(terms);
            return other == nullptr || row.local_native_identity().trimmed().isEmpty()
                || other->native_identity().trimmed().isEmpty();
        }
        if (entry->native_identity_equals(row)) {
            return true;
        }
        const QString identity = row.local_native_identity().trimmed();
        const QString entry_identity = entry->native_identity().trimmed();
        return identity.isEmpty() || entry_identity.isEmpty() || entry_identity == identity;
    }

    // collect_sources' tests before the identity index.
    bool source_settled(int position) const
    {
        const TrackedRowTerms &terms = state_.tracked_terms.at(position);
        if (terms.relative_path().isEmpty() || terms.local_relative_path().isEmpty()
            || !kind_is_relocatable(terms.kind()) || terms.object_id().isEmpty()
            || terms.relative_path_ignored || terms.local_relative_path_ignored) {
            return true;
        }
        const VaultSyncTrackedRow &row = input_.tracked_items.at(position);
        if (row.deleted) {
            return true;
        }
        const LocalNode *entry = terms.is_folder ? state_.local_directory_of(terms) : state_.local_file_of(terms);
        if (entry == nullptr) {
            return false;
        }
        if (entry->native_identity_equals(row)) {
            return true;
        }
        const QString identity = row.local_native_identity().trimmed();
        const QString entry_identity = entry->native_identity().trimmed();
        return identity.isEmpty() || entry_identity.isEmpty() || identity == entry_identity;
    }

    // An entry of another tracked item now stands at a tracked path: a swap, rotation or chain.
    // Replaying it as moves needs a free destination at every step, so it is left alone.
    void detect_swaps()
    {
        const VaultSyncTrackedTable &rows = input_.tracked_items;
        for (int position = 0; position < rows.size(); ++position) {
            if (in_place_[std::size_t(position)] & 1) {
                continue;
            }
            const VaultSyncTrackedRow &row = rows.at(position);
            const QString &kind = state_.tracked_terms.at(position).kind();
            const QString identity = row.local_native_identity().trimmed();
            const QString &local = state_.tracked_terms.at(position).local_relative_path();
            if (identity.isEmpty() || row.deleted || local.isEmpty() || !kind_is_relocatable(kind)) {
                continue;
            }
            const bool is_folder = kind == QLatin1String("folder");
            const TrackedRowTerms &terms = state_.tracked_terms.at(position);
            const LocalNode *entry = is_folder ? state_.local_directory_of(terms) : state_.local_file_of(terms);
            // A folder and a file that exchanged names meet each other under the other kind.
            const bool other_kind = entry == nullptr;
            if (other_kind) {
                entry = is_folder ? state_.local_file_of(terms) : state_.local_directory_of(terms);
            }
            // The same text is the same identity once trimmed too.
            if (!entry || (!other_kind && entry->native_identity_equals(row))) {
                continue;
            }
            const QString entry_identity = entry->native_identity().trimmed();
            if (entry_identity.isEmpty() || (!other_kind && entry_identity == identity)) {
                continue;
            }
            // A row at an ignored path ("..", the control folder) tracks nothing the scan can
            // show, so it takes part in no swap either. An entry made after the other row last
            // saw its file took a freed inode number (a save by rename does that at once): it
            // is a new file at this path, not the other row's.
            const QList<int> &others
                = tracked_with_identity(identity_key(other_kind ? !is_folder : is_folder, entry_identity));
            if (others.size() == 1 && others.first() != position && !row_at_ignored_path(position)
                && !row_at_ignored_path(others.first())
                && !local_entry_born_after_row(*entry, rows.at(others.first()))) {
                swap_positions_.insert(position);
                swap_positions_.insert(others.first());
                if (other_kind) {
                    kind_swapped_positions_.insert(position);
                    kind_swapped_positions_.insert(others.first());
                }
            }
        }
        // What a swapped folder held is not moved on its own into the entry of the other kind
        // that took a name of the swap: the folder goes up anew at its own path, files and all.
        for (const int position : std::as_const(kind_swapped_positions_)) {
            const TrackedRowTerms &terms = state_.tracked_terms.at(position);
            if (terms.is_folder) {
                kind_swapped_folders_.append(PathPair{terms.relative_path(), terms.local_relative_path()});
            }
        }
        std::set<int> held_back;
        for (const int position : std::as_const(swap_positions_)) {
            const VaultSyncTrackedRow &row = rows.at(position);
            const QString &relative = state_.tracked_terms.at(position).relative_path();
            const QString &local = state_.tracked_terms.at(position).local_relative_path();
            if (relative.isEmpty() || local.isEmpty()) {
                continue;
            }
            // A swap no move can replay is held back one pass, in case it is half done; seen
            // again, content wins over identity: each file goes up at its own path as an edit.
            if (row.local_missing_since_ms > 0) {
                state_.swapped_in_place_paths.insert(relative);
                continue;
            }
            held_back.insert(position);
            state_.claimed_remote_paths.insert(relative);
            state_.claimed_local_paths.insert(local);
            if (kind_swapped_positions_.count(position) != 0) {
                // Neither what stands at the path now nor anything below it goes up while held.
                state_.held_kind_swaps.append(PathPair{relative, local});
            }
            Action skip = skip_action(relative, QStringLiteral("relocation-cycle-unsupported"));
            skip.local_relative_path = local;
            skip.local_path = state_.absolute_local_path(local);
            skip.name = file_name(local);
            skip.tracking_item = row.item();
            state_.plan.actions.append(skip);
            Action seen;
            seen.kind = ActionKind::SaveTracking;
            seen.relative_path = relative;
            seen.local_relative_path = local;
            seen.tracking_item = row.item();
            seen.tracking_item.sync_root_id = state_.sync_root_id;
            seen.tracking_item.local_missing_since_ms = state_.now_ms();
            state_.plan.actions.append(seen);
            state_.plan.follow_up_requested = true;
        }
        swap_positions_ = std::move(held_back);
    }

    bool below_kind_swapped_folder(const QString &relative, const QString &local) const
    {
        return std::any_of(kind_swapped_folders_.cbegin(), kind_swapped_folders_.cend(), [&](const PathPair &folder) {
            return (relative != folder.relative_path && path_is_same_or_descendant(relative, folder.relative_path))
                || (!local_paths_equal(local, folder.local_relative_path, ci_)
                    && local_path_is_same_or_descendant(local, folder.local_relative_path, ci_));
        });
    }

    bool inside_inbound_relocation(const QString &relative, const QString &local) const
    {
        for (const InboundRemoteRelocationRoot &root : state_.inbound_relocation_roots) {
            if (path_is_same_or_descendant(relative, root.source_relative_path)
                || local_path_is_same_or_descendant(local, root.source_local_relative_path, ci_)) {
                return true;
            }
            if (root.outcome != InboundRelocationOutcome::Replaced
                && (path_is_same_or_descendant(relative, root.destination_relative_path)
                    || local_path_is_same_or_descendant(local, root.destination_local_relative_path, ci_))) {
                return true;
            }
        }
        return false;
    }

    // Each test is a pure function of the input, so the one that settles a row in step (its
    // entry still there with its identity) goes first.
    void collect_sources()
    {
        const VaultSyncTrackedTable &rows = input_.tracked_items;
        for (int position = 0; position < rows.size(); ++position) {
            if (in_place_[std::size_t(position)] & 2) {
                continue;
            }
            const VaultSyncTrackedRow &row = rows.at(position);
            const TrackedRowTerms &terms = state_.tracked_terms.at(position);
            const QString &relative = terms.relative_path();
            const QString &local = terms.local_relative_path();
            const QString &kind = terms.kind();
            const QString &id = terms.object_id();
            // A row at an ignored path (the control folder, "..") names nothing the user moved.
            if (relative.isEmpty() || local.isEmpty() || row.deleted || !kind_is_relocatable(kind)
                || id.isEmpty() || terms.relative_path_ignored || terms.local_relative_path_ignored) {
                continue;
            }
            const bool is_folder = kind == QLatin1String("folder");
            QString replacement_identity;
            if (const LocalNode *entry = is_folder ? state_.local_directory_of(terms) : state_.local_file_of(terms)) {
                // The same text is the same identity once trimmed too.
                if (entry->native_identity_equals(row)) {
                    continue;
                }
                const QString identity = row.local_native_identity().trimmed();
                const QString entry_identity = entry->native_identity().trimmed();
                if (identity.isEmpty() || entry_identity.isEmpty() || identity == entry_identity) {
                    continue;
                }
                if (!tracked_with_identity(identity_key(is_folder, entry_identity)).isEmpty()) {
                    continue;
                }
                replacement_identity = entry_identity;
            }
            if (swap_positions_.count(position) != 0 || below_kind_swapped_folder(relative, local)) {
                continue;
            }
            // An id carried twice on either side names no one object to move.
            if (state_.tracking_rows_with_object_id(id) > 1 || state_.remote_nodes_with_object_id(id) > 1) {
                continue;
            }
            if (inside_inbound_relocation(relative, local)) {
                continue;
            }
            const auto remote = state_.remote_by_object_id.constFind(id);
            if (remote == state_.remote_by_object_id.cend() || remote->item->is_pending_delete
                || (is_folder ? !item_is_folder(remote->item) : !item_is_file(remote->item))) {
                continue;
            }
            RelocationSource source{row.item(), *remote, relative, local, replacement_identity, is_folder};
            source.tracked_object_version = row.object_version;
            source.changed_in_place = !is_folder && !row.deleted
                && remote->relative_path == relative
                && row.parent_object_id() == remote->item->parent_object_id;
            bind_same_path_revision(source.tracking_item, source.remote);
            const int source_position = int(state_.relocation_sources.size());
            state_.relocation_sources.append(source);
            if (remote_identity_changed(source.tracking_item, source.remote.item)) {
                reject_source(source_position, QStringLiteral("relocation-remote-changed"));
            } else if (is_folder && row.local_native_identity().trimmed().isEmpty()) {
                reject_source(source_position, QStringLiteral("relocation-folder-identity-unavailable"));
            }
        }
    }

    void add_relocation_destination(const LocalNode &node, bool is_folder)
    {
        const QString key = normalize_relative_path(node.relative_path());
        if (key.isEmpty() || state_.tracked_by_local_path.contains(key)) {
            return;
        }
        const QString relative = state_.remote_path_for_local_path(key);
        // An ignored folder ("..", the control folder, a temporary name) is never replayed as
        // the vault item's new place: the move could leave the root or hide the item.
        if (relative.isEmpty() || state_.remote_by_path.contains(relative) || path_is_ignored(key)) {
            return;
        }
        state_.relocation_destinations.append(RelocationDestination{node, relative, key, is_folder});
    }

    void collect_destinations()
    {
        // A folder is only ever matched to a folder and a file to a file: with no missing one of
        // a kind, that kind's untracked entries (a first sync's every file) are not gathered.
        bool folder_sources = false;
        bool file_sources = false;
        for (const RelocationSource &source : std::as_const(state_.relocation_sources)) {
            (source.is_folder ? folder_sources : file_sources) = true;
        }
        if (folder_sources) {
            for (const LocalNode &node : state_.ordered_local_directories) {
                add_relocation_destination(node, true);
            }
        }
        if (!file_sources) {
            return;
        }
        // Only an untracked path can be a destination: those are sorted, not every file.
        QStringList untracked;
        for (qsizetype i = 0; i < state_.local_file_records.size(); ++i) {
            const LocalNode *record = state_.local_file_records.at(i);
            if (record != nullptr && !state_.local_file_terms.at(i).tracked_at_local_path) {
                untracked.append(record->relative_path());
            }
        }
        std::sort(untracked.begin(), untracked.end());
        untracked.erase(std::unique(untracked.begin(), untracked.end()), untracked.end());
        for (const QString &path : std::as_const(untracked)) {
            add_relocation_destination(state_.local_files_by_path[path], false);
        }
    }

    // A file found again below its own path: a folder took its name, and no move can put the
    // file into a folder the file itself still names in the vault. It is a new entry there.
    [[nodiscard]] bool inside_own_place(int s, int d) const
    {
        const RelocationSource &source = state_.relocation_sources.at(s);
        const QString &destination = state_.relocation_destinations.at(d).local_relative_path;
        const QString parent = parent_relative_path(destination);
        return !source.is_folder && !parent.isEmpty()
            && local_path_is_same_or_descendant(parent, source.local_relative_path, ci_);
    }

    // Every key of the sources' index with the sources and destinations filed under it.
    void match_keys(const PositionIndex &sources, const PositionIndex &destinations, const QString &ambiguous)
    {
        for (auto entry = sources.cbegin(); entry != sources.cend(); ++entry) {
            const QList<int> found = destinations.value(entry.key());
            if (found.isEmpty()) {
                continue;
            }
            if (entry->size() == 1 && found.size() == 1) {
                if (!inside_own_place(entry->first(), found.first())) {
                    add_match(entry->first(), found.first());
                }
                continue;
            }
            for (const int source : *entry) {
                reject_source(source, ambiguous);
            }
            for (const int destination : found) {
                reject_destination(destination, ambiguous);
            }
        }
    }

    void match_by_identity()
    {
        PositionIndex sources;
        PositionIndex destinations;
        for (int s = 0; s < state_.relocation_sources.size(); ++s) {
            const RelocationSource &source = state_.relocation_sources.at(s);
            const QString key = identity_key(source.is_folder, source.tracking_item.local_native_identity);
            if (!key.isEmpty()) {
                sources[key].append(s);
            }
        }
        for (int d = 0; d < state_.relocation_destinations.size(); ++d) {
            const RelocationDestination &destination = state_.relocation_destinations.at(d);
            const QString key
                = identity_key(destination.is_folder, destination.node.native_identity());
            if (!key.isEmpty()) {
                destinations[key].append(d);
            }
        }
        // An entry born after every row of its identity last saw its file took a freed inode
        // number: it is a new item, not where that row's file went.
        for (auto entry = destinations.begin(); entry != destinations.end(); ++entry) {
            const QList<int> rows = sources.value(entry.key());
            entry->removeIf([&](int d) {
                const LocalNode &node = state_.relocation_destinations.at(d).node;
                return !rows.isEmpty() && std::all_of(rows.cbegin(), rows.cend(), [&](int s) {
                    return local_entry_born_after_row(node, state_.relocation_sources.at(s).tracking_item);
                });
            });
        }
        match_keys(sources, destinations, QStringLiteral("relocation-identity-ambiguous"));
    }

    [[nodiscard]] bool unmatched_file_source(int s) const
    {
        return !state_.relocation_sources.at(s).is_folder && !source_matched(s);
    }
    [[nodiscard]] bool unmatched_file_destination(int d) const
    {
        return !state_.relocation_destinations.at(d).is_folder && !destination_matched(d);
    }

    // A file whose digest could not be read might be the one that moved: nothing of that size
    // is matched by content while it stands unread.
    void reject_failed_digests()
    {
        QMap<std::int64_t, QList<int>> source_sizes;
        QMap<std::int64_t, QList<int>> destination_sizes;
        for (int s = 0; s < state_.relocation_sources.size(); ++s) {
            if (unmatched_file_source(s)) {
                source_sizes[state_.relocation_sources.at(s).remote.item->plain_byte_size].append(
                    s);
            }
        }
        for (int d = 0; d < state_.relocation_destinations.size(); ++d) {
            if (unmatched_file_destination(d)) {
                destination_sizes[state_.relocation_destinations.at(d).node.size].append(d);
            }
        }
        for (auto bucket = destination_sizes.cbegin(); bucket != destination_sizes.cend(); ++bucket) {
            const QList<int> sources = source_sizes.value(bucket.key());
            if (sources.isEmpty()) {
                continue;
            }
            for (const int d : *bucket) {
                if (!state_.relocation_destinations.at(d).node.content_hash_failed) {
                    continue;
                }
                reject_destination(d, QStringLiteral("relocation-hash-failed"));
                for (const int s : sources) {
                    reject_source(s, QStringLiteral("relocation-hash-failed"));
                }
            }
        }
    }

    void match_by_content()
    {
        PositionIndex sources;
        PositionIndex destinations;
        for (int s = 0; s < state_.relocation_sources.size(); ++s) {
            if (!unmatched_file_source(s)) {
                continue;
            }
            const RelocationSource &source = state_.relocation_sources.at(s);
            const QString key
                = content_key(source.remote.item->plain_byte_size, source.remote.content_sha256);
            if (!key.isEmpty()) {
                sources[key].append(s);
            }
        }
        for (int d = 0; d < state_.relocation_destinations.size(); ++d) {
            if (!unmatched_file_destination(d) || state_.destination_rejections.contains(d)) {
                continue;
            }
            const RelocationDestination &destination = state_.relocation_destinations.at(d);
            const QString key = content_key(destination.node.size, destination.node.content_sha256());
            if (!key.isEmpty()) {
                destinations[key].append(d);
            }
        }
        match_keys(sources, destinations, QStringLiteral("relocation-hash-ambiguous"));
    }

    // A same-size file that could not be compared might be the moved one: neither side is
    // guessed at while that holds.
    void reject_unresolved_same_size()
    {
        for (int s = 0; s < state_.relocation_sources.size(); ++s) {
            if (!unmatched_file_source(s)) {
                continue;
            }
            const RelocationSource &source = state_.relocation_sources.at(s);
            const bool source_active = state_.has_active_transfer_at(source.relative_path)
                || state_.has_active_transfer_at(source.local_relative_path);
            const bool remote_digest_missing = source.remote.content_sha256.is_blank();
            const QString existing = state_.source_rejections.value(s);
            for (int d = 0; d < state_.relocation_destinations.size(); ++d) {
                const RelocationDestination &destination = state_.relocation_destinations.at(d);
                if (!unmatched_file_destination(d)
                    || destination.node.size != source.remote.item->plain_byte_size
                    || inside_own_place(s, d)) {
                    continue;
                }
                const bool destination_active = state_.has_active_transfer_at(destination.relative_path)
                    || state_.has_active_transfer_at(destination.local_relative_path);
                const bool candidate_digest_missing = destination.node.content_sha256().trimmed().isEmpty()
                    && !destination.node.content_hash_failed;
                if (existing.isEmpty() && !source_active && !destination_active && !remote_digest_missing
                    && !candidate_digest_missing) {
                    continue;
                }
                const QString reason = !existing.isEmpty() ? existing
                    : (source_active || destination_active) ? QStringLiteral("relocation-transfer-active")
                                                            : QStringLiteral("relocation-hash-unavailable");
                reject_source(s, reason);
                reject_destination(d, reason);
            }
        }
    }

    // A folder that cannot be matched might be any new folder: none of them is taken as new.
    void spread_folder_rejections()
    {
        for (int s = 0; s < state_.relocation_sources.size(); ++s) {
            if (!state_.relocation_sources.at(s).is_folder || source_matched(s)
                || !state_.source_rejections.contains(s)) {
                continue;
            }
            const QString reason = state_.source_rejections.value(s);
            for (int d = 0; d < state_.relocation_destinations.size(); ++d) {
                if (state_.relocation_destinations.at(d).is_folder && !destination_matched(d)) {
                    reject_destination(d, reason);
                }
            }
        }
    }

    void cross_rejections_with_matches()
    {
        const QMap<int, QString> destination_reasons = state_.destination_rejections;
        for (auto match = state_.relocation_matches.cbegin(); match != state_.relocation_matches.cend(); ++match) {
            const auto source_reason = state_.source_rejections.constFind(match.key());
            if (source_reason != state_.source_rejections.cend()) {
                reject_destination(match.value(), *source_reason);
            }
            const auto destination_reason = destination_reasons.constFind(match.value());
            if (destination_reason != destination_reasons.cend()) {
                reject_source(match.key(), *destination_reason);
            }
        }
    }

    PlannerState &state_;
    const PlanInput &input_;
    const bool ci_;
    // Looked up only, never walked.
    QHash<QString, QList<int>> tracked_identity_index_;
    bool tracked_identity_index_built_ = false;
    // Per tracked row, what find_rows_in_place settled.
    std::vector<std::uint8_t> in_place_;
    // Ordered, so the swap skips stand in the plan in tracking-row order.
    std::set<int> swap_positions_;
    // Rows of a swap whose entries changed kind, and the folders among them.
    std::set<int> kind_swapped_positions_;
    QList<PathPair> kind_swapped_folders_;
};

} // namespace
} // namespace vault_sync_planner_local_relocations

void detect_local_relocations(PlannerState &state)
{
    vault_sync_planner_local_relocations::LocalRelocationDetector(state).run();
}

} // namespace vorlen::desktop::vault_sync::planner
