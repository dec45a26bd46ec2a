#pragma once

#include <QString>

#include <cstdint>
#include <optional>

class QFile;

namespace vorlen::desktop::vault {

struct VaultDownloadTransferRequest;

// The hidden partial file beside the output: ".<name>.<transfer id>.part", the name cut at a
// whole character so the file name stays within 255 bytes. A non-blank `fixed_partial_path`
// (chosen at admission) wins unchanged. The one place that derives a partial path.
QString vault_partial_download_path(
    const QString &output_path, const QString &transfer_id, const QString &fixed_partial_path = {});

// Lexically cleaned absolute path: against the current folder, "/" separators, "." dropped,
// ".." folded, no doubled or trailing separator. Nothing on disk is consulted.
QString clean_absolute_transfer_path(const QString &path);
// Equal to the root, or below it by whole path components (case-sensitive).
bool transfer_path_inside_or_equal(const QString &path, const QString &root);
// The first component of `path` below `root` is the Vault Sync control folder, in any case.
bool sync_download_path_uses_control_root(const QString &root, const QString &path);
// Every folder from the root down to `directory` is a real folder, none of them a link.
[[nodiscard]] bool validate_real_transfer_directory_chain(
    const QString &root, const QString &directory, QString *error);
// The output and partial files may be written for this request's destination folder.
[[nodiscard]] bool validate_sync_download_output_paths(const VaultDownloadTransferRequest &request,
    const QString &output_path, const QString &partial_path, QString *error);

// Where a download's files are reached on disk. The destination folder counts as the user gave
// it, links in the folders above it included: those are resolved once per run, so the walks
// below it can go on refusing every link. Records, checkpoints and logs keep the given paths.
struct VaultDownloadDiskRoot
{
    QString root; // the cleaned destination folder; empty: every path reaches the disk as given
    QString resolved; // the same folder with the folders above it resolved, its own name kept
    // `path` as the file calls take it: at or below the root, on the resolved folder.
    [[nodiscard]] QString on_disk(const QString &path) const;
};
// Resolves the folders above `destination_root` now. No root, a root whose parent has no link,
// or one whose parent cannot be resolved leaves every path as given.
VaultDownloadDiskRoot vault_download_disk_root(const QString &destination_root);
// A download without a destination folder goes where the user chose to save it: the folder
// holding `output_path` counts as given, links in it and above it included, and only the file's
// own name is walked without following a link.
VaultDownloadDiskRoot vault_download_disk_folder(const QString &output_path);

// What one status query says of a file, as the identity text records it.
struct VaultDownloadFileStatus
{
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;
    std::int64_t ctime_seconds = 0;
    std::int64_t ctime_nanoseconds = 0;
};

// Compact JSON, keys in ascending order, every value a decimal string.
QString vault_download_file_identity_text(const VaultDownloadFileStatus &status);
// The identity of the regular file of ours at `path`, never through a link and never blocking
// on a special file; nothing otherwise.
std::optional<QString> vault_download_file_identity(const QString &path);
std::optional<QString> vault_download_open_file_identity(const QFile &file);
// The same file after a rename: the five required members equal, the status-change time free.
bool vault_download_promoted_output_identity_matches(
    const QString &expected, const QString &actual);
// Device and inode of an identity text, for removing only the file it names.
[[nodiscard]] bool vault_download_identity_device_inode(
    const QString &identity, std::int64_t *device, std::int64_t *inode);

} // namespace vorlen::desktop::vault
