#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

class QFile;

namespace vorlen::desktop::relay {

// Received files land in folders other programs may change at any moment, so nothing here
// follows a symbolic link: paths are walked from "/" one folder descriptor at a time and files
// are opened, created and renamed by name relative to their folder's descriptor.

enum class RelayNoFollowFileOpenMode : qint32 {
    CreateExclusive = 0,
    CreateOrTruncate = 1,
    CreateOrOpenReadWrite = 2,
    OpenExistingReadWrite = 3,
    // Any value above 3 opens read-only.
    OpenExistingReadOnly = 4,
};

enum class RelayAtomicRenameStatus : qint32 {
    Completed = 0,
    DestinationExists = 1,
    CrossDevice = 2,
    Unsupported = 3,
    Failed = 4,
    InvalidRequest = 5,
};

struct RelayAtomicNoReplaceRenameResult
{
    RelayAtomicRenameStatus status = RelayAtomicRenameStatus::Failed;
    qint32 native_error = 0;
    QString message;
};

struct RelayAtomicNoReplaceRenameOptions
{
    // Called once after the source was verified and before the rename.
    std::function<void(const QString &source, const QString &destination)> before_rename;
    // Performs the rename instead of the exclusive one.
    std::function<RelayAtomicNoReplaceRenameResult(
        const QString &source, const QString &destination)>
        rename_override;
};

// Owns one file descriptor (or none, -1) and closes it when destroyed.
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Opens `file` on the regular file at `path` through folders reached without links; the name
// itself must not be a link either. Missing folders are not created. New files get 0600. The
// writable modes refuse a file with more than one hard link (EMLINK). False leaves errno set.
[[nodiscard]] bool relay_open_regular_file_no_follow(
    QFile *file, const QString &path, RelayNoFollowFileOpenMode mode);
// Creates the missing folders of `path` (0700), none of them reached through a link.
[[nodiscard]] bool relay_ensure_directory_no_follow(const QString &path);
// True when any entry, a dangling link included, is at `path`.
[[nodiscard]] bool relay_filesystem_entry_exists(const QString &path);
// Moves a regular file to a name that must not exist, verifying that neither folder nor the
// file changed between the checks and the rename. Durability is the caller's: sync the folders.
[[nodiscard]] RelayAtomicNoReplaceRenameResult relay_atomic_no_replace_rename(const QString &source,
    const QString &destination, const RelayAtomicNoReplaceRenameOptions &options = {});
// The same checks, but an existing destination file (or link, never its target) is replaced.
[[nodiscard]] bool relay_atomic_replace_rename(const QString &source, const QString &destination);
// Removes the file at `path` only while it is still the regular file we created there.
[[nodiscard]] bool relay_remove_regular_file_no_follow(
    const QString &path, qint64 device, qint64 inode);

namespace detail {

// The path made absolute and cleaned ("." and ".." resolved, doubled separators removed).
QString relay_absolute_clean_path(const QString &path);
// Walks an absolute, cleaned folder path from "/" with O_PATH descriptors. Without
// `follow_links` a link at any step ends the walk; with `create` missing folders are made 0700.
Descriptor open_unix_directory(const QString &path, bool create, bool follow_links = false);
// The same walk down from the folder `directory` holds, one name per part; with no parts a
// duplicate of `directory`. A part that is empty or holds a '/' or a NUL ends the walk.
Descriptor open_unix_directory_at(int directory, const QStringList &parts, bool create,
                                  bool follow_links = false);
// Whether walking `path` again (without links) leads to the folder `descriptor` holds.
bool unix_directory_path_matches(const QString &path, int descriptor);

// The folder descriptor of a path's parent and the last component as it goes to the system.
struct RelayParentWalk
{
    Descriptor parent;
    QByteArray name;
};
// Empty name (and no descriptor) when the walk fails or the path has no last component.
RelayParentWalk relay_walk_to_parent(const QString &path, bool follow_links);

RelayAtomicNoReplaceRenameResult native_failure(int error_number);
RelayAtomicNoReplaceRenameResult native_atomic_rename(const QString &source,
    const QString &destination, bool replace,
    const std::function<void(const QString &, const QString &)> &before_rename);

} // namespace detail

} // namespace vorlen::desktop::relay
