#include "desktop_ipc/desktop_ipc_peer_lock_file.h"

#include "desktop_ipc/desktop_ipc_peer_enrollment.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::desktop::ipc {

namespace {

// Acquirers hold it shared and the sweep exclusive, so a sweep that briefly locks a stale
// file can never make an acquirer believe the slot is taken.
constexpr char kSweepGuardName[] = "peer-locks.guard";

bool is_lock_file_name(const QByteArray &name)
{
    return !name.isEmpty() && !name.contains('/') && !name.startsWith('.')
           && (name.endsWith(".lock") || name.endsWith(".listener-lock"));
}

// The per-user folder, created 0700 when missing and accepted only when it is ours and
// closed to everyone else. Returns its descriptor, or -1.
int open_peer_directory()
{
    const QByteArray dir = peer_enrollment::directory().toUtf8();
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        return -1;
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool is_private_file(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
           && st.st_nlink == 1 && (st.st_mode & 07777) == 0600;
}

// Whether `name` in the folder is still the file open at `fd`: a holder that freed the slot
// removes the file, and a lock taken on a removed file guards nothing.
bool name_refers_to(int directory_fd, const char *name, int fd)
{
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0
           && ::fstatat(directory_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0
           && open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

class SweepGuard
{
public:
    SweepGuard(int directory_fd, int operation)
    {
        fd_ = ::openat(directory_fd, kSweepGuardName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                       0600);
        if (fd_ < 0 || !is_private_file(fd_)) {
            close();
            return;
        }
        int result = 0;
        do {
            result = ::flock(fd_, operation);
        } while (result != 0 && errno == EINTR);
        if (result != 0)
            close();
    }
    ~SweepGuard() { close(); }
    SweepGuard(const SweepGuard &) = delete;
    SweepGuard &operator=(const SweepGuard &) = delete;
    [[nodiscard]] bool held() const { return fd_ >= 0; }

private:
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

} // namespace

PeerLockFile::PeerLockFile(int directory_fd, int fd, QByteArray name)
    : directory_fd_(directory_fd), fd_(fd), name_(std::move(name))
{
}

std::unique_ptr<PeerLockFile> PeerLockFile::acquire(const QByteArray &name)
{
    if (!is_lock_file_name(name))
        return nullptr;
    const int directory_fd = open_peer_directory();
    if (directory_fd < 0)
        return nullptr;
    {
        const SweepGuard guard(directory_fd, LOCK_SH);
        // A holder freeing the slot may remove the file between our open and our lock; then
        // the lock is on a removed file and we start again with a new one.
        for (int attempt = 0; guard.held() && attempt < 8; ++attempt) {
            const int fd = ::openat(directory_fd, name.constData(),
                                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0)
                break;
            if (!is_private_file(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                break;
            }
            if (name_refers_to(directory_fd, name.constData(), fd))
                return std::unique_ptr<PeerLockFile>(new PeerLockFile(directory_fd, fd, name));
            ::close(fd);
        }
    }
    ::close(directory_fd);
    return nullptr;
}

PeerLockFile::~PeerLockFile()
{
    // Removed before the lock goes, so nobody can take a lock on it that guards nothing.
    if (name_refers_to(directory_fd_, name_.constData(), fd_))
        ::unlinkat(directory_fd_, name_.constData(), 0);
    ::close(fd_);
    ::close(directory_fd_);
}

int sweep_stale_peer_lock_files()
{
    const int directory_fd = open_peer_directory();
    if (directory_fd < 0)
        return 0;
    int removed = 0;
    const SweepGuard guard(directory_fd, LOCK_EX);
    const int listing_fd = guard.held() ? ::dup(directory_fd) : -1;
    DIR *listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (!listing && listing_fd >= 0)
        ::close(listing_fd);
    while (listing) {
        const dirent *entry = ::readdir(listing);
        if (!entry)
            break;
        const QByteArray name(entry->d_name);
        if (!is_lock_file_name(name))
            continue;
        const int fd = ::openat(directory_fd, name.constData(),
                                O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (is_private_file(fd) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && name_refers_to(directory_fd, name.constData(), fd)
            && ::unlinkat(directory_fd, name.constData(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    if (listing)
        ::closedir(listing);
    ::close(directory_fd);
    return removed;
}

} // namespace vorlen::desktop::ipc
