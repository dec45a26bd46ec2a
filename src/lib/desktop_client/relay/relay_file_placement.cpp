/*
 * Opens, creates, renames and removes files through folder descriptors instead of path strings. A
 * path is made absolute, its parent is walked to a descriptor, and the last name is then used
 * relative to that descriptor, so that replacing a folder on the way cannot redirect the
 * operation. Renames compare device, inode and file type before and after the move and report
 * ESTALE when something differs. Descriptor objects own what the walks open, which lets the early
 * returns close everything.
 */
#include "desktop_client/relay/relay_file_placement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::desktop::relay {

Descriptor::~Descriptor()
{
    reset();
}

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept
{
    // release() empties the other object before reset() stores the number, so two objects do not
    // own the same descriptor; reset() also closes whatever this object held.
    if (this != &other)
        reset(other.release());
    return *this;
}

int Descriptor::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Descriptor::reset(int fd)
{
    if (fd_ >= 0) {
        // Keep the errno of the call that failed, not the close's.
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

namespace {

template <typename Call>
int retry_eintr(Call call)
{
    int result = -1;
    do {
        // Repeats only while a signal interrupted the call. The result of any other failure goes
        // back with errno still describing it.
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

int open_flags(RelayNoFollowFileOpenMode mode)
{
    // CreateOrTruncate truncates only after the link-count check, so a refused file keeps
    // its content.
    switch (mode) {
    case RelayNoFollowFileOpenMode::CreateExclusive:
        return O_WRONLY | O_CREAT | O_EXCL;
    case RelayNoFollowFileOpenMode::CreateOrTruncate:
        return O_WRONLY | O_CREAT;
    case RelayNoFollowFileOpenMode::CreateOrOpenReadWrite:
        return O_RDWR | O_CREAT;
    case RelayNoFollowFileOpenMode::OpenExistingReadWrite:
        return O_RDWR;
    default:
        return O_RDONLY;
    }
}

QIODevice::OpenMode device_mode(RelayNoFollowFileOpenMode mode)
{
    switch (mode) {
    case RelayNoFollowFileOpenMode::CreateExclusive:
    case RelayNoFollowFileOpenMode::CreateOrTruncate:
        return QIODevice::WriteOnly;
    case RelayNoFollowFileOpenMode::CreateOrOpenReadWrite:
    case RelayNoFollowFileOpenMode::OpenExistingReadWrite:
        return QIODevice::ReadWrite;
    default:
        return QIODevice::ReadOnly;
    }
}

bool writable(RelayNoFollowFileOpenMode mode)
{
    return device_mode(mode) != QIODevice::ReadOnly;
}

bool same_entry(const struct stat &a, const struct stat &b)
{
    // An inode number is unique only within its device, and it can be reused after a delete.
    // Comparing the type as well catches a reuse by another kind of entry.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino
        && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

QString parent_path(const QString &clean)
{
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    // "/a/b" gives "/a". For "/a" the slash is at 0, and cutting there would leave an empty path,
    // so the root is returned.
    return slash <= 0 ? QStringLiteral("/") : clean.left(slash);
}

} // namespace

namespace detail {

QString relay_absolute_clean_path(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

Descriptor open_unix_directory_at(
    int directory, const QStringList &parts, bool create, bool follow_links)
{
    if (directory < 0)
        return {};
    // A duplicate lets the caller own and close the result without closing the descriptor it
    // passed in.
    if (parts.isEmpty())
        return Descriptor(retry_eintr([&] { return ::fcntl(directory, F_DUPFD_CLOEXEC, 0); }));
    Descriptor current;
    // O_PATH needs no read permission on the folder and is enough for the *at calls and fstat. On
    // its own with O_NOFOLLOW it would open a link itself; O_DIRECTORY turns that case into a
    // failure.
    const int step_flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    for (const QString &part : parts) {
        // Names go to the system as their bytes, never re-normalised.
        const QByteArray name = part.toUtf8();
        // One name per step: a '/' inside a part would let the system follow links on the
        // way, and a NUL would cut the name short.
        if (name.isEmpty() || name.contains('/') || name.contains('\0'))
            return {};
        // The first step starts from the caller's folder, which is borrowed and stays open; later
        // steps start from the folder reached last.
        const int dir = current.valid() ? current.get() : directory;
        auto open_step = [&] {
            return retry_eintr([&] { return ::openat(dir, name.constData(), step_flags); });
        };
        int next = open_step();
        if (next < 0 && create && errno == ENOENT) {
            const int made = retry_eintr([&] { return ::mkdirat(dir, name.constData(), 0700); });
            // Another process may have made it between our two calls.
            if (made < 0 && errno != EEXIST)
                return {};
            // The second open uses the same flags, so if another process put a link or a file at
            // this name, the walk still ends here.
            next = open_step();
        }
        if (next < 0)
            return {};
        // This closes the previous folder, which is possible only now because openat() needed it
        // as its starting point.
        current.reset(next);
    }
    return current;
}

Descriptor open_unix_directory(const QString &path, bool create, bool follow_links)
{
    Descriptor root(retry_eintr([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!root.valid())
        return {};
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return root;
    return open_unix_directory_at(root.get(), parts, create, follow_links);
}

bool unix_directory_path_matches(const QString &path, int descriptor)
{
    // A held descriptor keeps pointing at its folder even after that folder is moved. Walking the
    // path afresh shows whether the name still leads there.
    const Descriptor again = open_unix_directory(path, false);
    if (!again.valid())
        return false;
    struct stat held {};
    struct stat walked {};
    if (::fstat(descriptor, &held) != 0 || ::fstat(again.get(), &walked) != 0)
        return false;
    return same_entry(held, walked) && S_ISDIR(held.st_mode);
}

RelayParentWalk relay_walk_to_parent(const QString &path, bool follow_links)
{
    if (path.trimmed().isEmpty())
        return {};
    const QString clean = relay_absolute_clean_path(path);
    // "/a/b.bin" gives "b.bin". The root gives an empty name, which callers take as failure.
    const QString name = clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty())
        return {};
    RelayParentWalk walk;
    walk.parent = open_unix_directory(parent_path(clean), false, follow_links);
    if (!walk.parent.valid())
        return {};
    walk.name = name.toUtf8();
    return walk;
}

RelayAtomicNoReplaceRenameResult native_failure(int error_number)
{
    RelayAtomicNoReplaceRenameResult result;
    switch (error_number) {
    case EEXIST:
    // Both codes mean that something already occupies the target name.
    case ENOTEMPTY:
        result.status = RelayAtomicRenameStatus::DestinationExists;
        break;
    case EXDEV:
        result.status = RelayAtomicRenameStatus::CrossDevice;
        break;
    // A file system that does not support the no-replace flag answers EINVAL, so it counts as
    // unsupported and not as a plain failure.
    case EINVAL:
    case ENOTSUP:
    case ENOSYS:
#if EOPNOTSUPP != ENOTSUP
    // Where both names have the same value, a second case label would not compile.
    case EOPNOTSUPP:
#endif
        result.status = RelayAtomicRenameStatus::Unsupported;
        break;
    default:
        result.status = RelayAtomicRenameStatus::Failed;
        break;
    }
    result.native_error = error_number;
    // The function returns null for an unknown error number; the message is then empty and
    // native_error still carries the number.
    const char *description = ::strerrordesc_np(error_number);
    result.message = description ? QString::fromLocal8Bit(description) : QString();
    return result;
}

// Holds both parent folders open, records the source's identity, runs the hook, checks everything
// again, renames and checks the outcome. Both paths must already be absolute and clean, since
// parent_path() cuts them as plain text.
RelayAtomicNoReplaceRenameResult native_atomic_rename(const QString &source,
    const QString &destination, bool replace,
    const std::function<void(const QString &, const QString &)> &before_rename)
{
    auto failure_from_errno = [] { return native_failure(errno != 0 ? errno : EINVAL); };
    // A walk can fail without a system call, for example on an unusable name. Clearing errno first
    // keeps an older error from being reported; the remaining 0 becomes EINVAL.
    errno = 0;
    const RelayParentWalk from = relay_walk_to_parent(source, false);
    if (from.name.isEmpty())
        return failure_from_errno();
    const RelayParentWalk to = relay_walk_to_parent(destination, false);
    if (to.name.isEmpty())
        return failure_from_errno();
    struct stat before {};
    if (::fstatat(from.parent.get(), from.name.constData(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return failure_from_errno();
    if (!S_ISREG(before.st_mode))
        return native_failure(EINVAL);

    if (before_rename)
        before_rename(source, destination);

    // Anything swapped while we were not looking makes the rename refuse, never act on it.
    const QString from_folder = parent_path(source);
    const QString to_folder = parent_path(destination);
    struct stat again {};
    // The hook may have run for any length of time, so both folder paths and the source entry are
    // compared again with what was recorded before it.
    if (!unix_directory_path_matches(from_folder, from.parent.get())
        || !unix_directory_path_matches(to_folder, to.parent.get())
        || ::fstatat(from.parent.get(), from.name.constData(), &again, AT_SYMLINK_NOFOLLOW) != 0
        || !same_entry(before, again)) {
        return native_failure(ESTALE);
    }

    // renameat() replaces an existing target. RENAME_NOREPLACE makes the kernel test for the
    // target and move in one step, leaving no gap in which another process could create it.
    const int renamed = replace
        ? ::renameat(from.parent.get(), from.name.constData(), to.parent.get(), to.name.constData())
        : ::renameat2(from.parent.get(), from.name.constData(), to.parent.get(),
              to.name.constData(), RENAME_NOREPLACE);
    if (renamed != 0)
        return failure_from_errno();

    struct stat placed {};
    // ESTALE from this check comes after a rename that succeeded, so a caller must not conclude
    // from it that the source is still under its old name.
    if (!unix_directory_path_matches(to_folder, to.parent.get())
        || ::fstatat(to.parent.get(), to.name.constData(), &placed, AT_SYMLINK_NOFOLLOW) != 0
        || !same_entry(before, placed)) {
        return native_failure(ESTALE);
    }
    RelayAtomicNoReplaceRenameResult done;
    done.status = RelayAtomicRenameStatus::Completed;
    return done;
}

} // namespace detail

bool relay_open_regular_file_no_follow(
    QFile *file, const QString &path, RelayNoFollowFileOpenMode mode)
{
    if (!file || path.trimmed().isEmpty())
        return false;
    const detail::RelayParentWalk walk = detail::relay_walk_to_parent(path, false);
    if (walk.name.isEmpty())
        return false;
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO; such an entry is then
    // refused by the type check below.
    const int flags = open_flags(mode) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Descriptor fd(retry_eintr([&] { return ::openat(walk.parent.get(), walk.name.constData(), flags, 0600); }));
    if (!fd.valid())
        return false;
    struct stat info {};
    // The checks read the open descriptor and not the name, so they describe the very file that
    // will be used, even if the name is changed meanwhile.
    if (::fstat(fd.get(), &info) != 0)
        return false;
    if (!S_ISREG(info.st_mode)) {
        // No system call has failed at this point, so errno has to be set by hand for the caller.
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // A hard link planted at our name would steer our writes into a file elsewhere.
    if (writable(mode) && info.st_nlink > 1) {
        errno = EMLINK;
        return false;
    }
    if (mode == RelayNoFollowFileOpenMode::CreateOrTruncate && ::ftruncate(fd.get(), 0) != 0)
        return false;
    // The name only serves what QFile reports about itself; the open below works on the descriptor
    // and does not look the path up again.
    file->setFileName(detail::relay_absolute_clean_path(path));
    if (!file->open(fd.get(), device_mode(mode), QFileDevice::AutoCloseHandle))
        return false;
    // The QFile now closes the descriptor. Without the release it would be closed a second time
    // when fd goes out of scope.
    fd.release();
    return true;
}

bool relay_ensure_directory_no_follow(const QString &path)
{
    if (path.trimmed().isEmpty())
        return false;
    return detail::open_unix_directory(detail::relay_absolute_clean_path(path), true).valid();
}

bool relay_filesystem_entry_exists(const QString &path)
{
    if (path.trimmed().isEmpty())
        return false;
    const QString clean = detail::relay_absolute_clean_path(path);
    // The root has no last component, so the walk below would report it as missing.
    if (clean == QLatin1String("/"))
        return true;
    // Folders along the way resolve as the system would; only the last name is not followed.
    const detail::RelayParentWalk walk = detail::relay_walk_to_parent(clean, true);
    if (walk.name.isEmpty())
        return false;
    struct stat info {};
    return ::fstatat(walk.parent.get(), walk.name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

RelayAtomicNoReplaceRenameResult relay_atomic_no_replace_rename(const QString &source,
    const QString &destination, const RelayAtomicNoReplaceRenameOptions &options)
{
    RelayAtomicNoReplaceRenameResult invalid;
    invalid.status = RelayAtomicRenameStatus::InvalidRequest;
    if (source.trimmed().isEmpty() || destination.trimmed().isEmpty())
        return invalid;
    const QString from = detail::relay_absolute_clean_path(source);
    const QString to = detail::relay_absolute_clean_path(destination);
    // Compared after cleaning, so "/a/./f" and "/a/f" count as the same file and are refused.
    if (from == to)
        return invalid;
    {
        // The source must be a regular file, not a link; its folders resolve as the system would,
        // and the rename itself then refuses any link on the way.
        const detail::RelayParentWalk walk = detail::relay_walk_to_parent(from, true);
        struct stat info {};
        if (walk.name.isEmpty()
            || ::fstatat(walk.parent.get(), walk.name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(info.st_mode)) {
            return invalid;
        }
    }
    // An override takes over the whole move: the hook still runs first, but the identity checks of
    // native_atomic_rename() apply only if the override calls it.
    if (options.rename_override) {
        if (options.before_rename)
            options.before_rename(from, to);
        return options.rename_override(from, to);
    }
    return detail::native_atomic_rename(from, to, false, options.before_rename);
}

bool relay_atomic_replace_rename(const QString &source, const QString &destination)
{
    RelayAtomicNoReplaceRenameOptions options;
    // Going through the override reuses the request checks of the exclusive rename while the move
    // itself is allowed to replace the target.
    options.rename_override = [](const QString &from, const QString &to) {
        return detail::native_atomic_rename(from, to, true, {});
    };
    return relay_atomic_no_replace_rename(source, destination, options).status
        == RelayAtomicRenameStatus::Completed;
}

bool relay_remove_regular_file_no_follow(const QString &path, qint64 device, qint64 inode)
{
    const detail::RelayParentWalk walk = detail::relay_walk_to_parent(path, false);
    if (walk.name.isEmpty())
        return false;
    struct stat info {};
    if (::fstatat(walk.parent.get(), walk.name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // Both numbers must match those the caller recorded, so a different file that has since taken
    // the name is left in place.
    if (!S_ISREG(info.st_mode) || static_cast<qint64>(info.st_dev) != device
        || static_cast<qint64>(info.st_ino) != inode) {
        errno = ESTALE;
        return false;
    }
    return ::unlinkat(walk.parent.get(), walk.name.constData(), 0) == 0;
}

} // namespace vorlen::desktop::relay
