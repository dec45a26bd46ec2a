#pragma once

// The working state of one plan_sync call, shared by its stages. Each stage lives in its own
// source and reads what the stages before it left here; nothing outlives the call.

#include "vault_sync_planner/vault_sync_types.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>

namespace vorlen::desktop::vault_sync::planner {

// ---- Shared tests (vault_sync_planner.cpp) ---------------------------------------------------

// Equal in every field a pass compares; `updated_at` alone never makes a save worth planning.
[[nodiscard]] bool tracking_items_equivalent(const DesktopVaultSyncItem &a, const DesktopVaultSyncItem &b);
[[nodiscard]] bool item_is_file(const vault::VaultSyncItem &item);
[[nodiscard]] bool local_paths_equal(const QString &a, const QString &b, bool case_insensitive);
// Exact text; false when either path is the root.
[[nodiscard]] bool path_is_same_or_descendant(const QString &path, const QString &base);
[[nodiscard]] bool local_path_is_same_or_descendant(const QString &path, const QString &base,
                                                    bool case_insensitive);
// Segments of a normalised path as the ordering rules count them; 0 for the root.
[[nodiscard]] int relative_path_depth(const QString &path);
// The planner's walk order over paths: shallower first, then by UTF-16 code units.
[[nodiscard]] bool depth_then_path_before(const QString &a, const QString &b);
// The vault object is not the one the row tracked.
[[nodiscard]] bool remote_identity_changed(const DesktopVaultSyncItem &tracking,
                                           const vault::VaultSyncItem &item);
// Takes over a new revision of the same object at the same path and parent.
void bind_same_path_revision(DesktopVaultSyncItem &tracking, const RemoteNode &remote);

// Keys in ascending UTF-16 order, so equal inputs always give equal plans.
template <typename Value>
[[nodiscard]] QStringList sorted_keys(const QHash<QString, Value> &hash)
{
    QStringList keys = hash.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}
[[nodiscard]] QStringList sorted_members(const QSet<QString> &set);

// ---- Index helpers (vault_sync_planner_indexes.cpp) -----------------------------------------

// Normalised, composed (NFC) and case-folded: how local names compare on a case-insensitive volume.
[[nodiscard]] QString folded_path(const QString &path);
[[nodiscard]] QString tracked_local_relative_path(const DesktopVaultSyncItem &row);
[[nodiscard]] bool item_is_folder(const vault::VaultSyncItem &item);
[[nodiscard]] QString normalized_object_kind(const QString &kind);
// Shallower first, then by path in UTF-16 order.
[[nodiscard]] bool local_node_order(const LocalNode &a, const LocalNode &b);

// A vault-side path and the local path it stands at.
struct PathPair
{
    QString relative_path;
    QString local_relative_path;
};

// ---- Types of the relocation stages (filled in vault_sync_planner_inbound_relocations.cpp and
// vault_sync_planner_local_relocations.cpp; read by path_is_claimed) ---------------------------

enum class InboundRelocationOutcome : std::int32_t {
    Relocated = 0,
    Replaced = 1,
    Skipped = 2,
};

struct InboundRemoteRelocationRoot
{
    QString source_relative_path;
    QString source_local_relative_path;
    QString destination_relative_path;
    QString destination_local_relative_path;
    bool is_folder = false;
    InboundRelocationOutcome outcome = InboundRelocationOutcome::Skipped;
};

struct RelocationSource
{
    DesktopVaultSyncItem tracking_item;
    RemoteNode remote;
    QString relative_path;
    QString local_relative_path;
    QString replacement_native_identity;
    bool is_folder = false;
};

struct RelocationDestination
{
    LocalNode node;
    QString relative_path;
    QString local_relative_path;
    bool is_folder = false;
};

struct RelocatedFolderRoot
{
    QString source_relative_path;
    QString source_local_relative_path;
    QString destination_relative_path;
    QString destination_local_relative_path;
};

struct PlannerState
{
    explicit PlannerState(const PlanInput &planner_input);

    const PlanInput &input;
    Plan plan;

    // ---- Entry and budget (vault_sync_planner.cpp) ----
    QString sync_root_id; // trimmed once; every tracking row the planner builds carries it
    std::int64_t now_seconds = 0;
    std::int32_t budget = 0;
    std::int32_t budgeted_count = 0;
    bool upload_offered = false;

    // Epoch milliseconds of the pass; the clock only when the input leaves it unset.
    [[nodiscard]] std::int64_t now_ms() const;
    // Appends an upload or download while the budget lasts; counts what it holds back.
    bool emit_budgeted(const Action &action);
    // Downloads wait for a pass that offers no upload and finds the transfer queue idle.
    [[nodiscard]] bool downloads_wait() const;
    // A download through the budget, or counted as deferred while downloads wait.
    bool offer_download(const Action &action);
    // The local relative path inside the root folder.
    [[nodiscard]] QString absolute_local_path(const QString &local_relative_path) const;
    // folded_path on a case-insensitive volume, else the path itself.
    [[nodiscard]] QString local_key(const QString &path) const;
    // A row of the list covers the pair (vault path same or below, or local path same or below).
    [[nodiscard]] bool covers(const QList<PathPair> &pairs, const QString &remote_path,
                              const QString &local_path) const;

    // ---- Stage 1, indexes (vault_sync_planner_indexes.cpp) ----
    QHash<QString, LocalNode> local_files_by_path;
    QHash<QString, LocalNode> local_directories_by_path;
    QHash<QString, QSet<QString>> folded_peers;
    QList<LocalNode> ordered_local_directories;
    QHash<QString, DesktopVaultSyncItem> tracked_by_path;
    QHash<QString, DesktopVaultSyncItem> tracked_by_local_path;
    QHash<QString, DesktopVaultSyncItem> tracked_by_object_id;
    QHash<QString, RemoteNode> remote_by_path;
    QHash<QString, RemoteNode> remote_by_object_id;
    QHash<QString, QString> remote_path_by_local_path;
    // Keys of remote_by_path in ascending order: the walk every stage over the vault tree takes.
    QStringList remote_paths_in_order;

    // ---- Stage 2, aliases and protected paths (vault_sync_planner_indexes.cpp) ----
    QSet<QString> active_paths;
    QSet<QString> protected_remote_ancestors;
    QSet<QString> protected_local_ancestors;
    QSet<QString> pending_delete_ids;
    QList<PathPair> pending_delete_subtrees;
    QSet<QString> located_pending_delete_ids;
    bool pending_delete_unlocated = false;
    QSet<QString> remote_folder_object_ids;

    [[nodiscard]] QString remote_path_for_local_path(const QString &local_path) const;
    [[nodiscard]] bool local_path_exists(const QString &local_path) const;
    // A transfer not yet finished lies at the path or inside it.
    [[nodiscard]] bool has_active_transfer_at_or_below(const QString &path) const;
    // A transfer not yet finished at exactly this path.
    [[nodiscard]] bool has_active_transfer_at(const QString &path) const;

    // ---- Stage 3, folder deletion roots (vault_sync_planner_folder_deletions.cpp) ----
    QSet<QString> file_tombstone_ids;
    QSet<QString> folder_tombstone_ids;
    QList<PathPair> tombstoned_folder_paths;
    QSet<QString> deleted_folder_root_paths;
    QSet<QString> tracking_saved_paths;
    QSet<QString> missing_tracked_folder_paths;
    QHash<QString, QString> folder_id_index;
    bool remote_snapshot_empty = false;
    QSet<QString> inferred_missing_folder_paths;
    QSet<QString> content_matches;
    QSet<QString> content_differs;
    QSet<QString> content_compare_failures;

    // ---- Stage 4, inbound relocations (vault_sync_planner_inbound_relocations.cpp) ----
    QList<InboundRemoteRelocationRoot> inbound_relocation_roots;

    // ---- Stage 5, local relocations (vault_sync_planner_local_relocations.cpp) ----
    QList<RelocationSource> relocation_sources;
    QList<RelocationDestination> relocation_destinations;
    // Ordered maps: positions are walked in ascending order.
    QMap<int, int> relocation_matches;
    QSet<int> matched_destinations;
    QMap<int, QString> source_rejections;
    QMap<int, QString> destination_rejections;
    QSet<QString> claimed_remote_paths;
    QSet<QString> claimed_local_paths;
    QList<Action> relocation_actions; // appended as one block at the merge point
    QList<RelocatedFolderRoot> relocated_folder_roots;
    QSet<QString> relocated_source_paths;
    QSet<QString> relocated_source_local_paths;
    QSet<QString> relocated_destination_paths;
    QSet<QString> relocated_destination_local_paths;
    QSet<int> unplaced_rejected_sources;

    // The path lies in a folder whose local relocation this plan replays (either end).
    [[nodiscard]] bool inside_relocated_folder(const QString &remote_path, const QString &local_path) const;

    // ---- Stage 6, local deletions (vault_sync_planner_local_deletions.cpp) ----
    QList<Action> local_deletion_actions; // appended as one block after relocation_actions
    QList<PathPair> deleted_local_folder_roots;
    QSet<QString> local_deletion_paths;
    QSet<QString> local_deletion_local_paths;

    // An earlier stage already settled this path or a folder around it.
    [[nodiscard]] bool path_is_claimed(const QString &remote_path, const QString &local_path) const;

    // ---- Stage 7, per-path reconciliation (vault_sync_planner_reconcile.cpp and
    // vault_sync_planner_downloads.cpp) ----
};

// ---- Stages, in the order plan_sync runs them --------------------------------------------------

// vault_sync_planner_indexes.cpp
void build_indexes(PlannerState &state);
void build_aliases(PlannerState &state);
// vault_sync_planner_folder_deletions.cpp
void plan_folder_deletions(PlannerState &state);
// Filled by the stages of other sources; until then they plan nothing.
// vault_sync_planner_inbound_relocations.cpp
void plan_inbound_relocations(PlannerState &state);
// vault_sync_planner_local_relocations.cpp: detection and matching, then validation and emission
void detect_local_relocations(PlannerState &state);
void emit_local_relocations(PlannerState &state);
// vault_sync_planner_local_deletions.cpp
void plan_local_deletions(PlannerState &state);
// vault_sync_planner_reconcile.cpp: the folder passes, then (after the merge point, which
// plan_sync appends itself) the walk over local files
void plan_folders(PlannerState &state);
void plan_local_files(PlannerState &state);
// vault_sync_planner_downloads.cpp: the walk over remote files, then the walk over tracked files
void plan_downloads(PlannerState &state);

} // namespace vorlen::desktop::vault_sync::planner
