/*
 * Computes the SHA-256 of a file in steps while checking that the file stays the same one. The
 * first advance() opens it and records its identity from the descriptor; further calls read on
 * until the expected size is reached and the hash is finalized. The adopt methods take a known
 * digest instead, and have to come before the first advance() that opens the file. Both ways share
 * the open descriptor, the recorded identity and a failure flag that is not reset.
 */
#include "native_relay/files/relay_commit_file_digest.h"

#include "crypto_hash/digest.h"
#include "desktop_client/relay/relay_file_placement.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace vorlen::native {

namespace {

constexpr qint64 kStepBytes = 0x100000;

// The status-change time is included because a program can set the modification time back after a
// write, while the system moves the change time by itself.
std::optional<RelayCommitFileIdentity> identity_from(const struct stat &info)
{
    if (!S_ISREG(info.st_mode) || info.st_size < 0)
        return std::nullopt;
    RelayCommitFileIdentity identity;
    identity.device = static_cast<std::int64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::int64_t>(info.st_size);
    identity.modified_seconds = info.st_mtim.tv_sec;
    identity.modified_nanoseconds = info.st_mtim.tv_nsec;
    identity.changed_seconds = info.st_ctim.tv_sec;
    identity.changed_nanoseconds = info.st_ctim.tv_nsec;
    return identity;
}

} // namespace

std::optional<RelayCommitFileIdentity> relay_commit_file_identity(const QString &path)
{
    using namespace vorlen::desktop::relay::detail;
    const RelayParentWalk walk = relay_walk_to_parent(path, true);
    if (walk.name.isEmpty())
        return std::nullopt;
    struct stat info {};
    // Looks the name up in the folder already opened by the walk. A link is examined itself
    // instead of its target, and identity_from() then refuses it as not a regular file.
    if (::fstatat(walk.parent.get(), walk.name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return identity_from(info);
}

std::optional<RelayCommitFileIdentity> relay_commit_open_file_identity(const QFile &file)
{
    if (file.thread() != QThread::currentThread() || !file.isOpen())
        return std::nullopt;
    // handle() gives -1 when the QFile has no descriptor, which the called function refuses.
    return relay_commit_descriptor_identity(file.handle());
}

std::optional<RelayCommitFileIdentity> relay_commit_descriptor_identity(int descriptor)
{
    struct stat info {};
    if (descriptor < 0 || ::fstat(descriptor, &info) != 0)
        return std::nullopt;
    return identity_from(info);
}

struct RelayCommitFileDigest::Impl
{
    QString path;
    qint64 expected_size = 0;
    QFile file;
    crypto::Digest hash{crypto::HashAlgorithm::Sha256};
    // Meaningful only while identity_recorded is true.
    RelayCommitFileIdentity identity;
    bool identity_recorded = false;
    qint64 read = 0;
    // Empty until the digest is known; advance() takes a non-empty value as the sign that the work
    // is done.
    QByteArray finished;
    bool failed = false;

    // Only opens the name without following a link there. Whether it is a regular file is settled
    // afterwards, when the callers obtain or compare its identity.
    bool open_for_reading()
    {
        using namespace vorlen::desktop::relay::detail;
        const RelayParentWalk walk = relay_walk_to_parent(path, true);
        if (walk.name.isEmpty())
            return false;
        // Non-blocking, so a FIFO planted at the name cannot stall the transport's thread.
        int fd = -1;
        do {
            fd = ::openat(walk.parent.get(), walk.name.constData(),
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return false;
        // QFile closes the descriptor itself only once the open has succeeded, so on failure the
        // local Descriptor takes it over.
        if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            vorlen::desktop::relay::Descriptor close_it(fd);
            return false;
        }
        return true;
    }

    // Needs both views: the descriptor shows changes to the file being read, while the path shows
    // that another file now has its name. It only reports; the callers decide whether a mismatch
    // is final.
    bool unchanged() const
    {
        if (failed || !file.isOpen() || !identity_recorded)
            return false;
        const auto open_identity = relay_commit_descriptor_identity(file.handle());
        const auto path_identity = relay_commit_file_identity(path);
        return open_identity && path_identity && *open_identity == identity
            && *path_identity == identity;
    }

    int fail()
    {
        failed = true;
        return Failed;
    }
};

RelayCommitFileDigest::RelayCommitFileDigest(const QString &path, qint64 expected_size)
    : d(std::make_unique<Impl>())
{
    d->path = path;
    d->expected_size = expected_size;
}

RelayCommitFileDigest::~RelayCommitFileDigest() = default;
RelayCommitFileDigest::RelayCommitFileDigest(RelayCommitFileDigest &&) noexcept = default;
RelayCommitFileDigest &RelayCommitFileDigest::operator=(RelayCommitFileDigest &&) noexcept = default;

// Does at most one read per call. With 2621440 bytes and full reads, the calls take 1048576,
// 1048576 and 524288 bytes and return More, More and Finished. An empty file reads nothing and
// finishes on the first call.
int RelayCommitFileDigest::advance(const std::function<bool()> &keep_going)
{
    // Asked first, so a stopped caller gets Interrupted even when the digest is finished or
    // failed. Nothing is lost: a later call carries on from the same position.
    if (keep_going && !keep_going())
        return Interrupted;
    if (d->failed || d->expected_size < 0)
        return Failed;
    // Returns without looking at the file again; unchanged() is the way to ask whether the digest
    // still fits it.
    if (!d->finished.isEmpty())
        return Finished;
    if (!d->file.isOpen()) {
        if (!d->open_for_reading())
            return d->fail();
        // Taken from the descriptor, not the path, so it describes the file whose bytes will be
        // read. The unchanged() call below then confirms that the path still leads to it.
        const auto identity = relay_commit_descriptor_identity(d->file.handle());
        if (!identity)
            return d->fail();
        d->identity = *identity;
        d->identity_recorded = true;
    } else if (!d->identity_recorded) {
        return d->fail();
    }
    if (d->identity.size != d->expected_size || !d->unchanged())
        return d->fail();
    if (d->read < d->expected_size) {
        const QByteArray chunk = d->file.read(std::min(d->expected_size - d->read, kStepBytes));
        // An empty chunk before the expected size means an early end or a read error; without this
        // test the caller would get More forever. The file is checked again after the read, so
        // bytes from a changed file do not enter the hash.
        if (chunk.isEmpty() || !d->unchanged() || !d->hash.update(chunk))
            return d->fail();
        d->read += chunk.size();
    }
    // The chunk is already hashed and counted here, so an interruption does not cause it to be
    // read twice. If it was the last one, the next call goes straight to finalizing.
    if (keep_going && !keep_going())
        return Interrupted;
    if (d->read != d->expected_size)
        return More;
    const auto digest = d->hash.finalize();
    if (!digest || digest->size() != 32)
        return d->fail();
    d->finished = *digest;
    return Finished;
}

QByteArray RelayCommitFileDigest::digest() const
{
    return d->finished;
}

// After an adoption this is the full expected size, although no bytes were read.
qint64 RelayCommitFileDigest::bytes_read() const
{
    return d->read;
}

bool RelayCommitFileDigest::unchanged() const
{
    return d->unchanged();
}

// Refusals before the open leave the object usable, so advance() can still read the file. Once the
// open has been tried, a failure is permanent.
bool RelayCommitFileDigest::adopt_identity(const RelayCommitFileIdentity &identity, const QByteArray &sha256)
{
    if (d->failed || d->file.isOpen())
        return false;
    if (d->expected_size < 0 || sha256.size() != 32 || identity.size != d->expected_size)
        return false;
    if (!d->open_for_reading()) {
        d->failed = true;
        return false;
    }
    // Holds the caller's identity, not one taken now, so unchanged() compares the file with the
    // state the digest was computed for.
    d->identity = identity;
    d->identity_recorded = true;
    if (!d->unchanged()) {
        d->failed = true;
        return false;
    }
    d->read = d->expected_size;
    d->finished = sha256;
    return true;
}

bool RelayCommitFileDigest::adopt_verified_digest(const RelayCommitFileIdentity &identity, const QByteArray &sha256)
{
    return adopt_identity(identity, sha256);
}

bool RelayCommitFileDigest::adopt_streamed_completion(const RelayStreamedWriteProof &proof)
{
    return adopt_identity(proof.identity, proof.sha256);
}

// Compares all but the status-change time with the held identity, then requires the new path to
// match the descriptor in full. If a rename moves only the change time from 100 to 105 seconds, it
// is accepted and 105 is held from then on. A refusal leaves the old path and identity in place.
bool RelayCommitFileDigest::rebind_path(const QString &new_path)
{
    if (!d->identity_recorded || !d->file.isOpen())
        return false;
    const auto open_identity = relay_commit_descriptor_identity(d->file.handle());
    const auto path_identity = relay_commit_file_identity(new_path);
    if (!open_identity || !path_identity)
        return false;
    const RelayCommitFileIdentity &held = d->identity;
    if (open_identity->device != held.device || open_identity->inode != held.inode
        || open_identity->size != held.size || open_identity->modified_seconds != held.modified_seconds
        || open_identity->modified_nanoseconds != held.modified_nanoseconds
        || *path_identity != *open_identity) {
        return false;
    }
    // Path and identity are replaced together, because unchanged() compares both the descriptor
    // and the path with the held change time.
    d->path = new_path;
    // A rename may move the status-change time; the data must not have changed.
    d->identity = *open_identity;
    return true;
}

} // namespace vorlen::native
