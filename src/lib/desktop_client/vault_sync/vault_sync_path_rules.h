#pragma once

#include "desktop_client/state/desktop_vault_sync_item.h"
#include "desktop_client/state/vault_sync_tracked_table.h"
#include "desktop_client/vault/vault_sync_snapshot.h"

#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace vorlen::desktop::vault_sync {

// The naming rule set of a local file system. `Host` asks the volume; here it always
// resolves to `Posix`, where only '/' and '\' cannot appear in a name.
enum class LocalPathPlatform : int {
    Host = 0,
    Posix = 1,
    Windows = 2,
};

struct LocalPathPolicy
{
    LocalPathPlatform platform = LocalPathPlatform::Posix;
    // Two paths that differ only in letter case name the same entry.
    bool case_insensitive = false;
};

// The canonical sync-relative form: native separators as '/', trimmed, leading "./" and
// doubled slashes gone, "." empty. Inner "." and ".." segments stay as they are.
[[nodiscard]] QString normalize_relative_path(const QString &path);
// Text before the last '/' of the canonical path; empty without one or with only a leading one.
[[nodiscard]] QString parent_relative_path(const QString &path);
// Text after the last '/' of the canonical path, or all of it.
[[nodiscard]] QString file_name(const QString &path);
// Number of segments of the canonical path; 0 for the root itself.
[[nodiscard]] int path_depth(const QString &path);
// Entries Vault Sync never synchronises: the root itself, absolute paths, "." and "..", the
// control folder and the scratch and system files of common tools. A matching folder hides
// its whole subtree.
[[nodiscard]] bool path_is_ignored(const QString &path);
// The same on a root of that policy: where names fold, every spelling of the control folder's
// name is the control folder.
[[nodiscard]] bool path_is_ignored(const QString &path, const LocalPathPolicy &policy);
// "size:modified_ms", the change fingerprint of a local file; empty without a usable size or time.
[[nodiscard]] QString local_fingerprint(std::int64_t size, std::int64_t modified_ms);
// `text == local_fingerprint(size, modified_ms)`, without making the fingerprint.
[[nodiscard]] bool local_fingerprint_equals(
    const QString &text, std::int64_t size, std::int64_t modified_ms);
// The same of a text as UTF-8 bytes, as the database gives it.
[[nodiscard]] bool local_fingerprint_equals(
    QByteArrayView utf8, std::int64_t size, std::int64_t modified_ms);
// "vault-sync:" and the trimmed root id.
[[nodiscard]] QString batch_id(const QString &sync_root_id);
// The root id a Vault Sync batch id names; nothing for any other batch id or a blank rest.
[[nodiscard]] std::optional<QString> sync_root_id_from_batch_id(const QString &batch_id);

// The conflict copy beside the file: " (VorlenFile conflict <stamp>)" before the extension.
// A blank stamp takes the current UTC time as "yyyyMMdd-hhmmss".
[[nodiscard]] QString conflict_path(const QString &path, const QString &stamp);
// Where an entry of the root goes in the sync trash batch of that stamp (blank: now, UTC).
[[nodiscard]] QString trash_path(const QString &root, const QString &relative_path, const QString &stamp);
// The canonical path of a trash entry a caller named, or nothing when it could leave the
// trash, reach into the control folder or be cut short by the system (U+0000).
[[nodiscard]] std::optional<QString> vault_sync_safe_trash_relative_path(const QString &path);
// The path lies at or below the folder (both canonical, compared exactly); never below the root.
[[nodiscard]] bool vault_sync_tracking_path_in_subtree(const QString &path, const QString &folder_path);

// A vault item's kind as Vault Sync compares it: trimmed, lower case, "directory" as "folder".
[[nodiscard]] QString vault_sync_item_kind(const vault::VaultSyncItem &item);
// The tracked object got a new revision in the vault whose content has yet to be compared.
[[nodiscard]] bool sync_revision_needs_confirmation(const DesktopVaultSyncItem &tracked,
                                                    const vault::VaultSyncItem &remote_item);
[[nodiscard]] bool sync_revision_needs_confirmation(const VaultSyncTrackedRow &tracked,
                                                    const vault::VaultSyncItem &remote_item);

// Asks the volume of the folder; what cannot be answered counts as case-insensitive.
[[nodiscard]] LocalPathPolicy local_path_policy_for_root(const QString &root);

// The key under which two local relative paths compare equal on that volume.
[[nodiscard]] QString materialized_relative_path_key(const QString &path, const LocalPathPolicy &policy);
[[nodiscard]] QString materialized_relative_path_key(const QString &path, LocalPathPlatform platform);

// ---- Remote names made into local ones ------------------------------------------------------

// One safe local name for a vault name: only its last part after a '/' or '\', trimmed; '_' for
// a control character, an unpaired UTF-16 surrogate (it cannot round-trip through UTF-8) and
// each character the platform cannot hold; Windows' trailing dots and spaces dropped and its
// device names prefixed. "." and "..", or nothing left, become the fallback made safe the same
// way, else "Vault item". Never empty, never "." or "..", never holding a '/'.
[[nodiscard]] QString materialize_path_segment(const QString &name, const QString &fallback,
                                               LocalPathPlatform platform);
// The same for a root of that policy: where names fold, a name that folds to the control
// folder's would be the control folder, and it becomes the fallback as ".." does.
[[nodiscard]] QString materialize_path_segment(const QString &name, const QString &fallback,
                                               const LocalPathPolicy &policy);

// Each segment of a vault relative path made safe as above; empty for an empty path.
[[nodiscard]] QString materialize_relative_path(const QString &path, const QString &fallback,
                                                LocalPathPlatform platform);
[[nodiscard]] QString materialize_relative_path(const QString &path, const QString &fallback,
                                                const LocalPathPolicy &policy);

// The materialized path, or, when its key is already in use, the path with " (xxxxxxxx)"
// before the extension: the first hex digits of the object id's SHA-256, then of "id-2",
// "id-3", ... until the key is free. The caller adds the result's key to the set.
[[nodiscard]] QString materialize_unique_relative_path(const QString &path, const QString &object_id,
                                                       const QSet<QString> &used_keys,
                                                       const LocalPathPolicy &policy);
// The same among the keys `key_in_use` says are taken.
[[nodiscard]] QString materialize_unique_relative_path_among(const QString &path,
    const QString &object_id, const std::function<bool(const QString &key)> &key_in_use,
    const LocalPathPolicy &policy);

// ---- Absolute paths of a sync root ----------------------------------------------------------

// Absolute (against the current folder), '/' separated, no ".", ".." or doubled '/'.
[[nodiscard]] QString vault_sync_clean_absolute_path(const QString &path);
// Equal after cleaning, or below the container by a whole segment; case-sensitive.
[[nodiscard]] bool vault_sync_path_inside_or_equal(const QString &path, const QString &container);
// "<root>/.vorlenfile-sync/trash"; empty for a blank root.
[[nodiscard]] QString vault_sync_trash_root_path(const QString &root);
// The path lies in the root's control folder (spelled in any case); the root itself does not.
[[nodiscard]] bool vault_sync_path_uses_control_root(const QString &root, const QString &path);
// Every folder from the root down to the path exists and is a real folder, not a link. The
// error text is cleared only on success.
[[nodiscard]] bool vault_sync_validate_existing_real_directory_chain(
    const QString &root, const QString &path, QString *error);

} // namespace vorlen::desktop::vault_sync
