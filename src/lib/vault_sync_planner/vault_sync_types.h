#pragma once

#include "core/shared_value.h"
#include "desktop_client/state/desktop_vault_sync_item.h"
#include "desktop_client/state/vault_sync_tracked_table.h"
#include "desktop_client/vault/vault_sync_snapshot.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "vault_sync_planner/vault_sync_content_digest.h"
#include "vault_sync_planner/vault_sync_remote_node_table.h"

#include <QExplicitlySharedDataPointer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorlen::desktop::vault_sync {

struct VaultSyncNativePathIdentity;

// The planner's contract with the sync pass. Every path is sync-relative with '/' separators;
// the empty path is the root itself. Object ids compare after trimming.

// The absolute path of a scanned folder, held once for all the entries it lists: a copy is
// one pointer, and copies share the one text.
class LocalFolderPath
{
public:
    LocalFolderPath() = default;
    explicit LocalFolderPath(const QString &path);

    // Null when none was given.
    [[nodiscard]] const QString &path() const;

private:
    struct Held : QSharedData
    {
        QString path;
    };
    QExplicitlySharedDataPointer<const Held> held_;
};

// One scanned local entry.
struct LocalNode
{
    // Where the entry is: the path of the folder that lists it joined with its name. A large
    // folder's entries share one copy of the folder's path instead of each keeping its own.
    [[nodiscard]] QString absolute_path() const
    {
        return folder_path() + QLatin1Char('/') + name();
    }
    // The absolute path of the folder that lists the entry, as the scan walked it.
    [[nodiscard]] const QString &folder_path() const { return folder_.path(); }
    // The scan gives all entries of a folder the same holder.
    void set_folder_path(const LocalFolderPath &folder) { folder_ = folder; }
    void set_folder_path(const QString &path) { folder_ = LocalFolderPath(path); }

    [[nodiscard]] const QString &relative_path() const { return relative_path_; }
    // The name stays what it was: a name read from the old path's tail is kept as its own text
    // when the new path ends otherwise.
    void set_relative_path(const QString &path);
    // The entry's own name in its folder, as listed; null until set. Where it is the path's last
    // segment, as for nearly every entry, it is read from the path and kept as no text of its own.
    [[nodiscard]] QString name() const;
    void set_name(const QString &name);
    // The entry keeps a text of its name, not the path's tail; for the pass and the tests.
    [[nodiscard]] bool holds_name_text() const;

    // "size:modified_ms" for files, "dir" for folders, as the scan sets it; empty until set.
    [[nodiscard]] QString fingerprint() const;
    // `fingerprint() == text`, without making the fingerprint.
    [[nodiscard]] bool fingerprint_equals(const QString &text) const;
    // `fingerprint() == row.local_fingerprint()`: where both are made from numbers, the numbers
    // are compared and neither text is made.
    [[nodiscard]] bool fingerprint_equals(const VaultSyncTrackedRow &row) const;
    void set_fingerprint(const QString &text);
    // The fingerprint is "dir" or made from `size` and `last_modified_ms`, whatever they hold
    // when it is read: a large scan's entries then keep no text of it.
    void set_fingerprint_from_numbers();
    // The entry keeps a text of its fingerprint; for tests.
    [[nodiscard]] bool holds_fingerprint_text() const;
    // Lower-case hex SHA-256; only for files that could be where a missing tracked file went.
    [[nodiscard]] const QString &content_sha256() const;
    void set_content_sha256(const QString &digest);

    // Device and inode as text ("v1:<device>:<high>:<inode>"); empty when unknown. The scan
    // sets the numbers, and the text is made from them when read.
    [[nodiscard]] QString native_identity() const;
    // `native_identity() == text`, without making the identity.
    [[nodiscard]] bool native_identity_equals(const QString &text) const;
    // `native_identity() == row.local_native_identity()`: where both are numbers, the numbers
    // are compared and neither text is made.
    [[nodiscard]] bool native_identity_equals(const VaultSyncTrackedRow &row) const;
    // Another file than the row's stands at its path: both identities known, on one volume,
    // with other file numbers. A file copied with its stored time and renamed over one of its
    // size keeps the row's fingerprint; only its new file number tells it was written.
    [[nodiscard]] bool replaced_since(const VaultSyncTrackedRow &row) const;
    // The file's status changed since the row last agreed on it, both times known. A file
    // written over in place with its old size and time (cp -p, rsync --inplace, tar --overwrite)
    // keeps the fingerprint and the file number; no program can set this time back. A chmod
    // moves it too: the content comparison tells the two apart.
    [[nodiscard]] bool rewritten_since(const VaultSyncTrackedRow &row) const
    {
        return rewritten_since(row.local_change_stamp);
    }
    [[nodiscard]] bool rewritten_since(std::int64_t row_change_stamp) const
    {
        return !is_directory && change_stamp != 0 && row_change_stamp != 0
            && change_stamp != row_change_stamp;
    }
    // The file the row last agreed on: its fingerprint, neither replaced nor rewritten since.
    [[nodiscard]] bool unchanged_since(const VaultSyncTrackedRow &row) const
    {
        return fingerprint_equals(row) && !replaced_since(row) && !rewritten_since(row);
    }
    // The identity read back from its text, as `vault_sync_native_path_identity_from_string`
    // would; nothing for none.
    [[nodiscard]] std::optional<VaultSyncNativePathIdentity> native_identity_numbers() const;
    // A text its numbers give back exactly is kept as the numbers.
    void set_native_identity(const QString &text);
    void set_native_identity(const VaultSyncNativePathIdentity &identity);
    // The row's identity, as numbers where the row keeps it so.
    void set_native_identity(const VaultSyncTrackedRow &row);
    // The entry keeps a text of its native identity; for tests.
    [[nodiscard]] bool holds_native_identity_text() const;

private:
    LocalFolderPath folder_;
    QString relative_path_;

public:
    // 0 for folders; -1 when the scan could not read it.
    std::int64_t size = 0;
    std::int64_t last_modified_ms = 0;

private:
    // Device and file number of the identity, while `native_identity_from_numbers_`; one with a
    // middle number is kept as its text.
    std::array<std::uint64_t, 2> native_identity_ {};

public:
    // When the file system made the entry, in ms; 0 when unknown or not read (the scan reads it
    // only for an entry whose row, if any, holds another identity).
    std::int64_t birth_time_ms = 0;
    // When the file's status last changed (st_ctime), ns since 1970; 0 when unknown. Unused for
    // folders.
    std::int64_t change_stamp = 0;
    // The flags lie together: a large folder's scan holds one entry per file.
    bool is_directory = false;
    bool content_hash_failed = false;

private:
    // The texts few entries have, in one block those entries share until one changes.
    struct SetTexts : QSharedData
    {
        QString fingerprint;
        QString content_sha256;
        // A name that is not the path's tail; null otherwise.
        QString name;
        // A native identity its numbers do not give; null when the entry has none or keeps
        // the numbers.
        QString native_identity;
        bool fingerprint_set = false;
    };
    SetTexts &set_texts();
    // The block goes once it holds none of its texts.
    void drop_empty_set_texts();
    // The text after the path's last '/', or all of it.
    [[nodiscard]] QStringView path_tail() const;

    bool fingerprint_from_numbers_ = false;
    bool name_is_tail_ = false;
    bool native_identity_from_numbers_ = false;
    QSharedDataPointer<SetTexts> set_texts_;
};

} // namespace vorlen::desktop::vault_sync

// Nothing in a node points into the node itself: a list of them grows and shrinks by moving its
// block, so a large scan's list is never held twice as it grows.
Q_DECLARE_TYPEINFO(vorlen::desktop::vault_sync::LocalNode, Q_RELOCATABLE_TYPE);

namespace vorlen::desktop::vault_sync {

// A vault item held by a node of the tree: a value to its readers, but copies share one item
// (and a pass's nodes share the snapshot's items rather than keeping a copy each).
using SharedVaultSyncItem = SharedValue<vault::VaultSyncItem>;

// One item of the decrypted vault tree.
struct RemoteNode
{
    SharedVaultSyncItem item;
    QString name;
    // Unique within the tree; when empty the key of `PlanInput::remote_nodes` stands for it.
    QString relative_path;
    // Plaintext SHA-256 from the item's metadata; empty when the metadata carries none.
    ContentDigest content_sha256;
    // The safe local path; when empty the planner materialises it.
    QString local_relative_path;

    // Another item already had the requested path, so this one got a unique one.
    [[nodiscard]] bool duplicate_name() const { return requested_ != nullptr; }
    // The path the item asked for: its own, but for a duplicate name's.
    [[nodiscard]] const QString &requested_relative_path() const
    {
        return requested_ != nullptr ? requested_->path : relative_path;
    }
    // Another item had `requested`, so this one has a unique path of its own.
    void set_duplicate_of(const QString &requested);

private:
    // A large tree's nodes have no duplicate name: they keep no second path.
    struct Requested : QSharedData
    {
        QString path;
    };
    QExplicitlySharedDataPointer<const Requested> requested_;
};
// A large tree holds one a file.
static_assert(sizeof(RemoteNode) <= 136);

inline void RemoteNode::set_duplicate_of(const QString &requested)
{
    auto *held = new Requested;
    held->path = requested;
    requested_.reset(held);
}

// The vault tree by node path.
using RemoteNodeTable = PositionedNodeTable<RemoteNode>;

struct RemoteTombstone
{
    vault::VaultSyncTombstone tombstone;
    QString name;
    // Both empty when the metadata could not be read or the parent is not in the tree.
    QString relative_path;
    QString local_relative_path;
};

// A vault item pending deletion whose parent is not.
struct PendingDeleteRoot
{
    QString object_id;
    QString relative_path;
    QString local_relative_path;
};

struct PlanInput
{
    QString sync_root_id;
    QString local_root_path;
    QString remote_root_object_id;
    // This pass may not change the vault.
    bool read_only = false;
    QList<LocalNode> local_directories;
    QList<LocalNode> local_files;
    RemoteNodeTable remote_nodes;
    // Folder path to object id; "" is the root.
    QHash<QString, QString> remote_folder_ids;
    QList<RemoteTombstone> tombstones;
    QList<PendingDeleteRoot> pending_delete_roots;
    QSet<QString> pending_delete_root_ids;
    // The rows as the pass read them: their shared texts held once.
    VaultSyncTrackedTable tracked_items;
    // This root's sync transfers not yet in a terminal state.
    QSet<QString> active_transfer_paths;
    // Path to the local fingerprint its last upload was refused with for good: while the file
    // keeps that fingerprint the upload is not offered again, so it holds back no download.
    QHash<QString, QString> refused_uploads;
    // Download replacements still outstanding after intent recovery; read by the pass's safety
    // gate and download queueing, never by the planner.
    QSet<QString> download_replacement_object_ids;
    QSet<QString> pending_intent_object_ids;
    QSet<QString> content_matches;
    QSet<QString> content_differs;
    QSet<QString> content_compare_failures;
    bool case_insensitive = false;
    LocalPathPlatform path_platform = LocalPathPlatform::Posix;
    // "yyyyMMdd-hhmmss" in UTC: this pass's sync trash batch and conflict copy stamp.
    QString batch_stamp;
    // Not positive: the planner reads the clock.
    std::int64_t now_seconds = 0;
    std::int64_t now_ms = 0;
    // Uploads and downloads this pass may plan; negative means no limit.
    std::int32_t action_budget = -1;
    std::int32_t recent_update_window_seconds = 300;
    std::int32_t tombstone_protocol_version = 0;
    // Below 1 the vault cannot move, rename or delete for us.
    std::int32_t mutation_protocol_version = 0;
    bool restore_local_deletes = false;
    bool remote_delete_reconcile = true;
    bool transfer_queue_idle = true;
    // The uploads beyond `action_budget` are kept in the plan (`Plan::deferred_upload_list`).
    bool keep_deferred_uploads = false;
    // The rows the tree and the scan only refresh go to `Plan::tracking_saves`, not one action
    // each: a large first sync confirms tens of thousands of finished uploads in one pass.
    bool tracking_saves_apart = false;
};

// The values are the pass's dispatch and counting keys: never renumber them.
enum class ActionKind : std::int32_t {
    CreateLocalDirectory = 0,
    CreateRemoteFolder = 1,
    DeleteRemote = 2,
    RenameRemote = 3,
    MoveRemote = 4,
    SaveTracking = 5,
    Upload = 6,
    Download = 7,
    RelocateLocal = 8,
    TrashLocalFile = 9,
    TrashLocalTree = 10,
    Skip = 11,
};

// One row of a relocated folder's manifest; the pass checks each again before the move.
struct RemoteRelocationManifestEntry
{
    QString source_relative_path;
    QString source_local_relative_path;
    QString destination_relative_path;
    QString destination_local_relative_path;
    QString local_native_identity;
    QString content_sha256;
    bool is_folder = false;
    vault::VaultSyncItem remote_item;
    DesktopVaultSyncItem tracking_item;
};

// One planned step; fields a kind does not use stay empty.
struct Action
{
    ActionKind kind = ActionKind::Skip;
    // Vault-side path; for moves, renames and relocations the destination.
    QString relative_path;
    QString local_relative_path;
    QString source_relative_path;
    QString source_local_relative_path;
    QString local_path;
    QString target_local_path;
    QString trash_path;
    QString name;
    QString parent_relative_path;
    QString parent_object_id;
    QString object_id;
    // Where the vault item of a local deletion lies locally today, from the vault tree.
    QString delete_local_relative_path;
    QString content_sha256;
    QString destination_native_identity;
    QString source_replacement_native_identity;
    QHash<QString, QString> folder_content_hashes;
    QList<RemoteRelocationManifestEntry> relocation_manifest;
    bool is_folder = false;
    // The download keeps the local copy aside in the sync trash.
    bool remote_authoritative = false;
    QString reason;
    vault::VaultSyncItem remote_item;
    DesktopVaultSyncItem tracking_item;
};

// An upload the budget left out, as little of it as the next batch needs; the texts share the
// planner input's.
struct DeferredUpload
{
    QString relative_path;
    QString local_relative_path;
    QString parent_relative_path;
    QString parent_object_id;
};

struct Plan
{
    QList<Action> actions;
    // With `PlanInput::keep_deferred_uploads`: the uploads counted in `deferred_uploads`, in
    // the order they would have been planned.
    std::vector<DeferredUpload> deferred_upload_list;
    // With `PlanInput::tracking_saves_apart`: the refreshed rows, each with the number of actions
    // planned before it, so that they apply in the order one action each would have had. Held
    // beside the input's rows: the pass confirming a large first sync refreshes most, each with
    // new numbers alone.
    VaultSyncRefreshedRows tracking_saves;
    std::vector<std::uint32_t> tracking_save_positions;
    std::int32_t deferred_uploads = 0;
    std::int32_t deferred_downloads = 0;
    // Local entries skipped because the vault holds their name as the same as another's in
    // their folder (its name lookup token); each is a Skip "vault-name-collision" at the end.
    std::int32_t vault_name_collisions = 0;
    // Work was left that a pass soon after this one should pick up.
    bool follow_up_requested = false;
};

} // namespace vorlen::desktop::vault_sync
