#pragma once

// The pass's settling of mutations an earlier pass left unfinished: each stored intent of the
// root is finished, rolled back, replayed, kept or dropped from what the snapshot, the tracking
// rows and the folder show now. It runs after the local scan and before any hashing.

#include "desktop_client/state/desktop_vault_sync_item.h"
#include "desktop_client/state/desktop_vault_sync_mutation_intent.h"
#include "desktop_client/vault/vault_mutation_requests.h"
#include "desktop_client/vault/vault_mutation_result.h"
#include "desktop_client/vault/vault_sync_snapshot.h"
#include "desktop_client/vault_sync/vault_sync_filesystem.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "vault_sync_planner/vault_sync_types.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace vorlen::desktop {
class SqliteDesktopStateStore;
}

namespace vorlen::desktop::vault_sync {

// The intent kinds and states as stored.
inline constexpr const char *vault_sync_intent_kind_move = "move";
inline constexpr const char *vault_sync_intent_kind_rename = "rename";
inline constexpr const char *vault_sync_intent_kind_remote_relocation = "remote_relocation";
inline constexpr const char *vault_sync_intent_kind_download_replacement = "download_replacement";
inline constexpr const char *vault_sync_intent_kind_delete = "delete";
inline constexpr const char *vault_sync_intent_state_prepared = "prepared";
inline constexpr const char *vault_sync_intent_state_committed = "committed";
inline constexpr const char *vault_sync_intent_state_awaiting_snapshot = "awaiting_snapshot";
inline constexpr const char *vault_sync_intent_state_local_renamed = "local_renamed";
// The service's code for a change whose expectations no longer hold.
inline constexpr const char *vault_sync_precondition_failed_code
    = "sync_mutation_precondition_failed";

// The vault changes recovery may replay; each goes through the pass's override or its client.
struct VaultSyncRecoveryMutations
{
    std::function<vault::VaultMutationResult(const vault::VaultMoveObjectRequest &)> move_object;
    std::function<vault::VaultMutationResult(const vault::VaultRenameObjectRequest &)>
        rename_object;
    std::function<vault::VaultMutationResult(const vault::VaultDeleteObjectRequest &)>
        delete_object;
    std::function<vault::VaultMutationResult(const vault::VaultRestoreObjectRequest &)>
        restore_object;
};

// Where one scanned entry is: `local_dirs` (folders) or `local_files` at `index`.
struct VaultSyncLocalNodeIndex
{
    bool directory = false;
    qsizetype index = -1;
};

// Every entry of the lists (folders first) by its normalized relative path, as recovery leaves
// them; a list not given holds nothing.
[[nodiscard]] QHash<QString, VaultSyncLocalNodeIndex> vault_sync_index_local_nodes(
    const QList<LocalNode> *directories, const QList<LocalNode> *files);

// The node the index names in the two lists; nothing when it lies outside them.
[[nodiscard]] const LocalNode *vault_sync_local_node_at(const QList<LocalNode> &directories,
    const QList<LocalNode> &files, const QHash<QString, VaultSyncLocalNodeIndex> &by_path,
    const QString &normalized_path);

// What recovery reads of a snapshot item.
struct VaultSyncSnapshotEntry
{
    QString object_id;
    QString parent_object_id;
    QString object_kind;
    std::int32_t object_version = 1;
    std::int32_t metadata_generation = 1;
    bool is_current_version = true;
    bool is_pending_delete = false;
};

// What recovery reads of the pass; every pointer outlives the call.
struct VaultSyncIntentRecoveryInput
{
    SqliteDesktopStateStore *store = nullptr;
    QString sync_root_id;
    // The cleaned absolute path of the folder and the identity it was bound to at scan start.
    QString root_absolute_path;
    std::optional<VaultSyncNativePathIdentity> root_identity;
    LocalPathPolicy policy;
    const vault::VaultSyncSnapshotResult *snapshot = nullptr;
    // The snapshot's items once the remote tree holds them: read instead of the snapshot's
    // when set.
    const std::vector<vault::VaultSyncItem> *snapshot_items = nullptr;
    // The remote tree's node of a trimmed object id, each node's `relative_path` filled;
    // nullptr when the tree holds none. Empty: the tree holds nothing.
    std::function<const RemoteNode *(const QString &)> remote_node_by_object_id;
    const VaultSyncTrackedTable *tracked_items = nullptr;
    const QList<LocalNode> *local_files = nullptr;
    const QList<LocalNode> *local_directories = nullptr;
    bool restore_local_deletes = false;
    VaultSyncRecoveryMutations mutations;
    // The pass's wait gate; false means cancelled. Empty: always allowed.
    std::function<bool()> wait_until_allowed;
    // Seconds since the epoch for `updated_at`; empty: the clock.
    std::function<std::int64_t()> now_seconds;
};

enum class VaultSyncIntentRecoveryStatus : int {
    // Nothing settled that calls for a fresh snapshot: go on to content comparison.
    Continue = 0,
    // Something was settled: end the pass successfully and ask for another.
    Replan = 1,
    Cancelled = 2,
    Failed = 3,
};

struct VaultSyncIntentRecoveryOutcome
{
    VaultSyncIntentRecoveryStatus status = VaultSyncIntentRecoveryStatus::Continue;
    // A failure's user-safe sentence.
    QString message;
    // Set when a vault request failed the pass: what the worker result records.
    std::optional<vault::VaultResultHeader> failed_request;
    bool authorization_generation_failure = false;
    // Scanned files and folders by normalized relative path (built even without intents): where
    // each is in the scan's lists, which the pass keeps, rather than a copy of every node.
    QHash<QString, VaultSyncLocalNodeIndex> local_nodes_by_path;
    // Download replacements still outstanding: the planner must not touch these files.
    QSet<QString> download_replacement_object_ids;
    // The trimmed object ids of every intent of the root still stored after recovery.
    QSet<QString> pending_intent_object_ids;
};

// The recovery itself, apart from the pass: the pass's phase hands it its tables.
[[nodiscard]] VaultSyncIntentRecoveryOutcome vault_sync_settle_mutation_intents(
    const VaultSyncIntentRecoveryInput &input);

// True when the two local paths differ as text but name one entry on a case-insensitive folder.
[[nodiscard]] bool vault_sync_intent_paths_case_only(
    const QString &a, const QString &b, const LocalPathPolicy &policy);

} // namespace vorlen::desktop::vault_sync
