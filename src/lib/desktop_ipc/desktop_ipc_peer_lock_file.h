#pragma once

#include <QByteArray>

#include <memory>

namespace vorlen::desktop::ipc {

// An exclusive lock on a file of the per-user peer folder (peer_enrollment::directory()),
// which makes its holder the one owner of a slot such as an endpoint. The file is removed
// while the lock is still held, so a freed slot leaves nothing behind.
class PeerLockFile
{
public:
    // `name` is a plain file name ending in ".lock" or ".listener-lock". Nothing when the
    // slot is held elsewhere or the folder or file is not private to this user.
    [[nodiscard]] static std::unique_ptr<PeerLockFile> acquire(const QByteArray &name);
    ~PeerLockFile();
    PeerLockFile(const PeerLockFile &) = delete;
    PeerLockFile &operator=(const PeerLockFile &) = delete;

private:
    PeerLockFile(int directory_fd, int fd, QByteArray name);

    int directory_fd_ = -1;
    int fd_ = -1;
    QByteArray name_;
};

// Removes the lock files of the peer folder that nobody holds: those of processes that ended
// without freeing their slot. Returns how many went.
int sweep_stale_peer_lock_files();

} // namespace vorlen::desktop::ipc
