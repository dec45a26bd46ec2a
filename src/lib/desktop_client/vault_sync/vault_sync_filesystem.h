#pragma once

// The only way Vault Sync changes a synchronised folder. Nothing here deletes or replaces
// anything: folders are created one level at a time through descriptors, renames are
// exclusive, and every item is re-identified right before and after it moves. Below a root no
// symbolic link is ever followed; the path above the root is the user's choice and may hold
// links. Every function blocks on the file system and may run on any thread.

#include "desktop_client/relay/relay_file_placement.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include <sys/stat.h>

namespace vorlen::desktop::vault_sync {

// Device and inode of a regular file or a folder; the middle number is always 0 here.
struct VaultSyncNativePathIdentity
{
    quint64 volume_id = 0;
    quint64 object_id_high = 0;
    quint64 object_id_low = 0;

    friend bool operator==(const VaultSyncNativePathIdentity &, const VaultSyncNativePathIdentity &)
        = default;
};

// An identity as the two numbers this system's file systems fill, its device and its file: the
// middle number is 0 in every one they give. What a pass's rows and entries keep of it.
using VaultSyncNativeIdentityPair = std::array<std::uint64_t, 2>;
// Nothing for an identity with a middle number, which only its text holds.
[[nodiscard]] inline std::optional<VaultSyncNativeIdentityPair> vault_sync_native_identity_pair(
    const VaultSyncNativePathIdentity &identity)
{
    if (identity.object_id_high != 0)
        return std::nullopt;
    return VaultSyncNativeIdentityPair { identity.volume_id, identity.object_id_low };
}
[[nodiscard]] inline VaultSyncNativePathIdentity vault_sync_native_identity_of_pair(
    const VaultSyncNativeIdentityPair &pair)
{
    return { pair[0], 0, pair[1] };
}

// "v1:<device>:<high>:<inode>" in lower-case hex without padding: what tracking rows and
// intents store. Two items are the same object exactly when their texts are equal.
[[nodiscard]] QString vault_sync_native_path_identity_string(
    const VaultSyncNativePathIdentity &identity);
// `text == vault_sync_native_path_identity_string(identity)`, without making the text.
[[nodiscard]] bool vault_sync_native_path_identity_string_equals(
    const QString &text, const VaultSyncNativePathIdentity &identity);
// The same for the text's UTF-8 bytes.
[[nodiscard]] bool vault_sync_native_path_identity_string_equals(
    QByteArrayView utf8, const VaultSyncNativePathIdentity &identity);
// The identity whose text is exactly `text`; nothing for any other text, even one
// `vault_sync_native_path_identity_from_string` reads (upper-case or padded hex, blanks).
[[nodiscard]] std::optional<VaultSyncNativePathIdentity>
vault_sync_native_path_identity_from_exact_string(const QString &text);
[[nodiscard]] std::optional<VaultSyncNativePathIdentity>
vault_sync_native_path_identity_from_exact_string(QByteArrayView utf8);
// The trimmed text read back; nothing unless it has exactly four ':' parts, "v1" first and
// three complete unsigned 64-bit hex numbers (no sign, prefix or blank inside a part).
[[nodiscard]] std::optional<VaultSyncNativePathIdentity>
vault_sync_native_path_identity_from_string(const QString &text);

enum class VaultSyncNativePathState : int {
    Present = 0,
    Missing = 1,
    Failed = 2,
};

struct VaultSyncNativePathProbeResult
{
    VaultSyncNativePathState state = VaultSyncNativePathState::Failed;
    int error_number = 0;
    QString message;
};

// Owns one descriptor and closes it; the walk's own type, so descriptors pass between them.
using VaultSyncScopedFileDescriptor = relay::Descriptor;

// A path strictly inside a root: the folders from the root down to its parent, and its name.
struct VaultSyncBoundRelativePath
{
    QList<QString> parent_segments;
    QString leaf_name;
};

enum class VaultSyncNoReplaceRenameStatus : int {
    Succeeded = 0,
    DestinationExists = 1,
    CrossDevice = 2,
    Unsupported = 3,
    Failed = 4,
};

struct VaultSyncAtomicNoReplaceRenameResult
{
    VaultSyncNoReplaceRenameStatus status = VaultSyncNoReplaceRenameStatus::Failed;
    int error_number = 0;
    QString message;
};

struct VaultSyncBoundAtomicNoReplaceRenameResult
{
    VaultSyncNoReplaceRenameStatus status = VaultSyncNoReplaceRenameStatus::Failed;
    int error_number = 0;
    QString native_error;
    // What was found at the destination after a proven move.
    std::optional<VaultSyncNativePathIdentity> destination_identity;
    QString message;

    [[nodiscard]] bool ok() const
    {
        return status == VaultSyncNoReplaceRenameStatus::Succeeded
            && destination_identity.has_value() && message.trimmed().isEmpty();
    }
};

// Runs between the first and the final check of the source, on the calling thread.
using VaultSyncRenameBoundaryCallback
    = std::function<void(const QString &source, const QString &destination)>;
using VaultSyncCancelPredicate = std::function<bool()>;

// ---- Identity and probes --------------------------------------------------------------------

// The item at the cleaned absolute path itself (a link is never followed); none for anything
// but a regular file or a folder.
[[nodiscard]] std::optional<VaultSyncNativePathIdentity> vault_sync_native_path_identity(
    const QString &path);
[[nodiscard]] bool vault_sync_native_path_identity_matches(
    const QString &path, const std::optional<VaultSyncNativePathIdentity> &expected);
// A no-follow look at the path exactly as given: missing for ENOENT and ENOTDIR only.
[[nodiscard]] VaultSyncNativePathProbeResult vault_sync_native_path_probe(const QString &path);
[[nodiscard]] std::optional<VaultSyncNativePathIdentity> vault_sync_native_identity_from_fd(int fd);
[[nodiscard]] std::optional<VaultSyncNativePathIdentity> vault_sync_native_identity_at(
    int directory_fd, const QByteArray &native_name);
// What a status the caller already took says: the same as the calls above give for it.
[[nodiscard]] std::optional<VaultSyncNativePathIdentity> vault_sync_native_identity_of(
    const struct stat &status);
// True only when the name is certainly not there (ENOENT); unknown is not absent.
[[nodiscard]] bool vault_sync_bound_entry_absent_at(
    int directory_fd, const QByteArray &native_name);
// The device of the item itself as "major:minor"; empty when it cannot be looked at.
[[nodiscard]] QByteArray vault_sync_storage_device_id(const QString &path);
// Both items on one device, and on the expected one when it is given.
[[nodiscard]] bool vault_sync_paths_share_expected_storage_device(
    const QString &a, const QString &b, const QByteArray &expected_device_id);

// ---- Bound folders and changes --------------------------------------------------------------

[[nodiscard]] std::optional<VaultSyncBoundRelativePath> vault_sync_bound_relative_path(
    const QString &root, const QString &path);
// Walks the segments down from the descriptor without links; -1 on any failure. The caller
// owns the result.
[[nodiscard]] int vault_sync_open_bound_directory(int directory_fd, const QList<QString> &segments);
// Creates each missing folder from the root down to the target (0700), never through a link.
[[nodiscard]] bool vault_sync_ensure_real_directory_tree(
    const QString &root, const QString &target, QString *error);
// Readies the target to receive a download: a regular file or nothing there, parents created.
[[nodiscard]] bool vault_sync_prepare_safe_download_path(
    const QString &root, const QString &target, QString *error);
// One exclusive rename between two held folders; never replaces, never falls back.
[[nodiscard]] VaultSyncAtomicNoReplaceRenameResult vault_sync_bound_native_no_replace_rename(
    int source_directory_fd, const QByteArray &source_name, int destination_directory_fd,
    const QByteArray &destination_name);
enum class VaultSyncExclusiveRenameSupport : int {
    Supported = 0,
    // The volume answered the exclusive rename with "not supported" (EINVAL).
    Unsupported = 1,
    // The probe itself could not be made; nothing is known.
    Unknown = 2,
};
// Asks the root's volume whether it takes the exclusive rename that every placement here
// relies on: a scratch file in the control folder is renamed once without replacing, then
// removed. Some FUSE volumes (exFAT) do not.
[[nodiscard]] VaultSyncExclusiveRenameSupport vault_sync_probe_exclusive_rename(
    const QString &root);
// Moves source to destination (both strictly inside root) and proves it moved the item it
// meant to; a move whose proof fails is renamed back.
[[nodiscard]] VaultSyncBoundAtomicNoReplaceRenameResult vault_sync_bound_atomic_no_replace_rename(
    const QString &root, const QString &source, const QString &destination,
    const std::optional<VaultSyncNativePathIdentity> &root_identity,
    const std::optional<VaultSyncNativePathIdentity> &source_identity,
    const QByteArray &expected_device_id, const VaultSyncRenameBoundaryCallback &boundary_callback);

// ---- Moves into the sync trash --------------------------------------------------------------

enum class VaultSyncTrashSourceKind : int {
    File = 0,
    Tree = 1,
};

struct VaultSyncCollisionSafeTrashRenameResult
{
    // In the sync trash now, or already gone.
    bool moved = false;
    bool already_absent = false;
    bool cancelled = false;
    QString trash_path;
    QString message;
    // The VaultSyncNoReplaceRenameStatus of the last attempt.
    int native_error_code = static_cast<int>(VaultSyncNoReplaceRenameStatus::Failed);
    int error_number = 0;
    QString native_error;
    std::optional<VaultSyncNativePathIdentity> trashed_identity;
};

struct VaultSyncFileTrashOutcome
{
    bool moved = false;
    bool already_absent = false;
    bool cancelled = false;
    QString trash_path;
    QString message;
    int native_error_code = 0;
    QString native_error;
    std::optional<VaultSyncNativePathIdentity> trashed_identity;
};

// A folder moves as one item: `directories` is 1 once a move is tried, `files` stays 0.
struct VaultSyncTreeTrashOutcome : VaultSyncFileTrashOutcome
{
    int files = 0;
    int directories = 0;
};

// A real item of the kind inside the root and outside its control folder. A missing
// component sets `missing` and still answers true: there is nothing to move.
[[nodiscard]] bool vault_sync_validate_trash_source(const QString &root, const QString &source,
    VaultSyncTrashSourceKind kind, bool *missing, QString *error);
// <trash>/<stamp>/a/b becomes <trash>/<stamp>-<uuid>/a/b; empty without a batch and a name.
[[nodiscard]] QString vault_sync_fresh_batch_trash_path(
    const QString &target, const QString &trash_root);
// Tries the target, then up to 32 fresh batch folders when a destination is taken.
[[nodiscard]] VaultSyncCollisionSafeTrashRenameResult vault_sync_atomic_no_replace_trash_rename(
    const QString &root, const QString &source, const QString &target, const QString &trash_root,
    VaultSyncTrashSourceKind kind, const VaultSyncCancelPredicate &cancel,
    const QByteArray &expected_device_id,
    const std::optional<VaultSyncNativePathIdentity> &root_identity,
    const std::optional<VaultSyncNativePathIdentity> &source_identity,
    const VaultSyncRenameBoundaryCallback &boundary_callback);
[[nodiscard]] VaultSyncFileTrashOutcome vault_sync_atomic_trash_local_file(const QString &root,
    const QString &source, const QString &target, const VaultSyncCancelPredicate &cancel,
    const QByteArray &expected_device_id,
    const std::optional<VaultSyncNativePathIdentity> &root_identity,
    const std::optional<VaultSyncNativePathIdentity> &source_identity,
    const VaultSyncRenameBoundaryCallback &boundary_callback);
[[nodiscard]] VaultSyncTreeTrashOutcome vault_sync_atomic_trash_local_tree(const QString &root,
    const QString &source, const QString &target, const VaultSyncCancelPredicate &cancel,
    const QByteArray &expected_device_id,
    const std::optional<VaultSyncNativePathIdentity> &root_identity,
    const std::optional<VaultSyncNativePathIdentity> &source_identity,
    const VaultSyncRenameBoundaryCallback &boundary_callback);

} // namespace vorlen::desktop::vault_sync
