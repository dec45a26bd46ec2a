/*
 * Opens, reads, writes, resizes and closes one transfer file while checking that the descriptor
 * and the path still lead to the same device and inode. The factories open() and
 * duplicate_certified() record that identity and keep a duplicate descriptor; reads, writes,
 * resizes and syncs then compare both the descriptor and the path with it before they touch data.
 * These operations share one busy flag, so an overlapping call fails at once instead of waiting.
 * Durable writes try a second descriptor opened with O_DIRECT where the batch is aligned, fall
 * back to the page cache, and end with fsync on the kept descriptor. Memory is accounted for by
 * reservations that travel with the buffers. After close() no more I/O is possible.
 */
#include "native_relay/files/transfer_file_io.h"

#include "desktop_client/transfers/desktop_upload_source.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vorlen::native {

using desktop::relay::RelayNoFollowFileOpenMode;
using namespace transfer_file_io_detail;

namespace transfer_file_io_detail {

namespace {

// Lets fault_for() skip the mutex while no hook is installed, so ordinary I/O pays for one atomic
// load per call.
std::atomic_bool fault_hook_set {false};
std::mutex fault_hook_mutex;
TransferFileFaultHook fault_hook;

} // namespace

// Installs a hook that can make the system calls below fail or fall short; an empty hook turns
// this off again.
void set_transfer_file_fault_hook(TransferFileFaultHook hook)
{
    std::lock_guard lock(fault_hook_mutex);
    fault_hook = std::move(hook);
    // Stored while the lock is held, so that with two setters at once the flag and the hook come
    // from the same one.
    fault_hook_set.store(static_cast<bool>(fault_hook));
}

} // namespace transfer_file_io_detail

namespace {

// Range checks subtract from this limit instead of adding to the offset, since offset plus length
// could overflow a signed 64-bit value.
constexpr std::int64_t max_offset = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t max_gather_bytes = 8 * 1024 * 1024;
// Also the size of the stack arrays for vectors and reservations, so the batch size has to be
// checked before any of them is filled.
constexpr qsizetype max_gather_buffers = 8;
// Offset, buffer address and length must each be a multiple of this for a direct write to be
// tried.
constexpr std::int64_t direct_alignment = 4096;

const char busy_text[] = "The file already has an active operation.";
const char descriptor_text[] = "The transfer file handle is unavailable or changed.";
const char path_text[] = "The transfer file path changed.";

void set_error(QString *error, const char *text)
{
    if (error)
        *error = QString::fromLatin1(text);
}

TransferFileFault fault_for(TransferFileCall call)
{
    // Relaxed order is enough because the flag publishes nothing: the hook itself is read under
    // the mutex.
    if (!fault_hook_set.load(std::memory_order_relaxed))
        return {};
    // The hook runs with this mutex held, so it must not install another hook or start transfer
    // I/O itself; either would lock the mutex a second time on the same thread. The hook is tested
    // again below because it may have been cleared since the flag was read.
    std::lock_guard lock(fault_hook_mutex);
    return fault_hook ? fault_hook(call) : TransferFileFault {};
}

// The same "<device>:<inode>" text the upload source guard gives an open file.
QString descriptor_identity(int descriptor)
{
    // An empty result stands for a bad descriptor or a failed fstat, and callers must not take it
    // for an identity.
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0)
        return QString();
    // The text is compared with identity_, so both must keep the same format. Device 2049 and
    // inode 77 give "2049:77".
    return QString::number(static_cast<std::uint64_t>(static_cast<std::int64_t>(status.st_dev)))
        + QLatin1Char(':') + QString::number(static_cast<std::uint64_t>(status.st_ino));
}

// Moves all of `count` bytes, continuing after short transfers and interruptions.
bool pread_all(int fd, char *data, std::int64_t count, std::int64_t offset)
{
    while (count > 0) {
        const TransferFileFault fault = fault_for(TransferFileCall::read);
        if (fault.error != 0) {
            errno = fault.error;
            return false;
        }
        // A limit of zero or more caps this one call, which imitates a short read; the loop then
        // goes on with the rest.
        const std::int64_t step = fault.limit >= 0 ? std::min(count, fault.limit) : count;
        const ssize_t got = ::pread(fd, data, static_cast<size_t>(step), offset);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the end of the file came before `count` bytes, so a range that reaches past
        // the end is a failure and not a short result.
        if (got <= 0)
            return false;
        data += got;
        offset += got;
        count -= got;
    }
    return true;
}

// Writes all the vectors in order from `offset`, going on after short writes and interruptions. It
// uses up the array as it goes, changing base and length in place, so a caller that may need to
// write the same batch again must pass a copy. A count of zero succeeds without a system call.
bool pwritev_all(int fd, iovec *vectors, int count, std::int64_t offset)
{
    while (count > 0) {
        const TransferFileFault fault = fault_for(TransferFileCall::write);
        if (fault.error != 0) {
            errno = fault.error;
            return false;
        }
        ssize_t written = 0;
        if (fault.limit >= 0) {
            // With a limit set, at most that many bytes of the first vector go out, so a short
            // write can be imitated at any byte. A limit of zero writes nothing and ends in EIO
            // below.
            const size_t step = std::min<size_t>(vectors[0].iov_len, static_cast<size_t>(fault.limit));
            written = step == 0 ? 0 : ::pwrite(fd, vectors[0].iov_base, step, offset);
        } else {
            written = count == 1 ? ::pwrite(fd, vectors[0].iov_base, vectors[0].iov_len, offset)
                                 : ::pwritev(fd, vectors, count, offset);
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        offset += written;
        // Drop what went out and go on from the first byte that did not.
        auto left = static_cast<size_t>(written);
        // With two vectors of 4096 bytes and 5000 written, the first is dropped and 904 is left
        // over, so the second starts 904 bytes further on with 3192 to go. Empty vectors at the
        // front are dropped here too, even when nothing was written.
        while (count > 0 && left >= vectors[0].iov_len) {
            left -= vectors[0].iov_len;
            ++vectors;
            --count;
        }
        if (count > 0) {
            vectors[0].iov_base = static_cast<char *>(vectors[0].iov_base) + left;
            vectors[0].iov_len -= left;
            if (written == 0) {
                // A write that moves nothing would loop for ever.
                errno = EIO;
                return false;
            }
        }
    }
    return true;
}

bool pwrite_all(int fd, const QByteArray &bytes, std::int64_t offset)
{
    // iovec has no const form; a write only reads from the memory, so the shared bytes stay
    // unchanged and the array is not detached.
    iovec vector {const_cast<char *>(bytes.constData()), static_cast<size_t>(bytes.size())};
    return pwritev_all(fd, &vector, bytes.isEmpty() ? 0 : 1, offset);
}

// Once a range is on disk its cached pages go back at once, so the next batch takes the pages
// just freed rather than fresh ones: a fresh page costs far more than its copy where memory is
// lent by a host (about 2 s a GiB of kernel time measured in a VM), and a received file never
// pushes the user's own cached files out.
void release_cached(int fd, std::int64_t offset, std::int64_t length)
{
    // The kernel drops only clean pages, so this has to come after the fsync; before it, the pages
    // just written would still be dirty and stay. A length of zero is skipped because
    // posix_fadvise takes it to mean everything up to the end of the file.
    if (length > 0)
        (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

bool fsync_all(int fd)
{
    const TransferFileFault fault = fault_for(TransferFileCall::sync);
    if (fault.error != 0) {
        errno = fault.error;
        return false;
    }
    int result = -1;
    do {
        // fsync works on the file and not on one descriptor, so it also covers data written
        // through the direct descriptor and earlier uncommitted writes.
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// A buffer counts as paid for when its grant covers both its length and its allocation. Both are
// tested because spare capacity can exceed the length, while a QByteArray over raw data reports a
// capacity of zero.
bool funded(const TransferFileBuffer &buffer)
{
    if (!buffer.reservation)
        return false;
    const std::uint64_t grant = buffer.reservation->granted_bytes();
    return grant >= static_cast<std::uint64_t>(buffer.bytes.size())
        && grant >= static_cast<std::uint64_t>(buffer.bytes.capacity());
}

// Claims the object's single operation slot for one scope.
class BusyClaim
{
public:
    BusyClaim(std::atomic_bool &busy, QString *error)
        : busy_(busy)
        , claimed_(!busy.exchange(true))
    {
        if (!claimed_)
            set_error(error, busy_text);
    }
    ~BusyClaim()
    {
        // A refused claim must leave the flag alone, or it would free the slot while the first
        // operation is still running.
        if (claimed_)
            busy_.store(false);
    }
    BusyClaim(const BusyClaim &) = delete;
    BusyClaim &operator=(const BusyClaim &) = delete;

    explicit operator bool() const { return claimed_; }

private:
    std::atomic_bool &busy_;
    bool claimed_;
};

enum class RecordedCreation { created, failed, unsupported };

// Creates the file without a name, lets the receipt record its identity, and only then links it
// at `path`: a crash at any moment leaves either no file there or one the receipt named. The
// link never replaces, so a file that appeared at the name meanwhile is refused and kept.
// `unsupported`: this file system has no unnamed files; the caller creates at the name instead.
RecordedCreation create_recorded(QFile *file, const QString &path,
    const TransferFileCreationReceipt &receipt, QString *error)
{
    // The create, link and reopen below are all relative to this one parent descriptor, so they
    // stay in the same folder even if part of the path is renamed meanwhile.
    const desktop::relay::detail::RelayParentWalk walk
        = desktop::relay::detail::relay_walk_to_parent(path, false);
    if (walk.name.isEmpty()) {
        set_error(error, "Could not safely open the transfer file.");
        return RecordedCreation::failed;
    }
    // O_EXCL is left out on purpose of the flags: with O_TMPFILE it would forbid linking the file
    // to a name later.
    desktop::relay::Descriptor fd(
        ::openat(walk.parent.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        // These errors mean that the kernel or the file system does not offer unnamed files here.
        // Others, such as a full disk or a denied folder, are real failures and must not lead to a
        // second attempt by name.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return RecordedCreation::unsupported;
        set_error(error, "Could not safely open the transfer file.");
        return RecordedCreation::failed;
    }
    struct stat made {};
    // `made` is kept for later: it is what the reopened name is compared with, and what a removal
    // is told to match.
    const QString identity = ::fstat(fd.get(), &made) == 0 ? descriptor_identity(fd.get()) : QString();
    if (identity.isEmpty()) {
        set_error(error, "Could not inspect the open file.");
        return RecordedCreation::failed;
    }
    // A refused receipt or name leaves nothing behind: the unnamed file goes with its descriptor.
    if (!receipt(identity, error)) {
        if (error && error->isEmpty())
            set_error(error, "Could not record transfer file cleanup ownership.");
        return RecordedCreation::failed;
    }
    const TransferFileFault fault = fault_for(TransferFileCall::link);
    // Linking through /proc with AT_SYMLINK_FOLLOW needs no special privilege, which linking
    // straight from a descriptor with AT_EMPTY_PATH can.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd.get());
    if (fault.error != 0
        || ::linkat(AT_FDCWD, self.constData(), walk.parent.get(), walk.name.constData(),
               AT_SYMLINK_FOLLOW) != 0) {
        set_error(error, "Could not safely open the transfer file.");
        return RecordedCreation::failed;
    }
    // Opened again by its name, so the descriptor is the named file's and not the unnamed one's.
    desktop::relay::Descriptor named(::openat(walk.parent.get(), walk.name.constData(),
        O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat found {};
    // Between the link and the reopen another file may have taken the name, so device, inode and
    // file type must all agree. O_NONBLOCK above keeps the open from hanging if a FIFO is there
    // instead.
    const bool same = named.valid() && ::fstat(named.get(), &found) == 0
        && found.st_dev == made.st_dev && found.st_ino == made.st_ino && S_ISREG(found.st_mode);
    file->setFileName(desktop::relay::detail::relay_absolute_clean_path(path));
    if (!same || !file->open(named.get(), QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        (void)desktop::relay::relay_remove_regular_file_no_follow(
            path, static_cast<qint64>(made.st_dev), static_cast<qint64>(made.st_ino));
        set_error(error, "Could not safely open the transfer file.");
        return RecordedCreation::failed;
    }
    // QFile now closes the descriptor by AutoCloseHandle; without the release it would be closed
    // twice. Before this point a failed open leaves it with `named`, which closes it.
    named.release();
    return RecordedCreation::created;
}

QIODevice::OpenMode access_bits(QIODevice::OpenMode mode)
{
    // Keeps just the read and write bits, which the later permission tests look at, and drops
    // one-time flags such as truncation or exclusive creation.
    return (mode & QIODevice::ReadWrite) | QIODevice::Unbuffered;
}

} // namespace

TransferFileIo::TransferFileIo(QString path)
    : path_(desktop::relay::detail::relay_absolute_clean_path(path))
{
}

// Closes without reporting errors or syncing, so a caller that needs the result must call close()
// first. That sets both descriptors to -1 and leaves nothing to do here.
TransferFileIo::~TransferFileIo()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
    if (direct_descriptor_ >= 0)
        ::close(direct_descriptor_);
}

std::unique_ptr<TransferFileIo> TransferFileIo::open(const QString &path, OpenMode mode,
    QString *error, const TransferFileCreationReceipt &creation_receipt)
{
    // A receipt records that the file may be cleaned up as this transfer's own, which would be
    // wrong for a file that already existed.
    if (mode != RelayNoFollowFileOpenMode::CreateExclusive && creation_receipt) {
        set_error(error, "A creation receipt requires a newly created transfer file.");
        return nullptr;
    }
    std::unique_ptr<TransferFileIo> io(new TransferFileIo(path));
    QFile file;
    // `unsupported` also stands for the plain route without a receipt, so the open by name below
    // handles both cases. After `created` that open must be skipped: an exclusive creation would
    // fail on the file just linked.
    const RecordedCreation recorded = mode == RelayNoFollowFileOpenMode::CreateExclusive && creation_receipt
        ? create_recorded(&file, path, creation_receipt, error)
        : RecordedCreation::unsupported;
    if (recorded == RecordedCreation::failed)
        return nullptr;
    if (recorded == RecordedCreation::unsupported
        && !desktop::relay::relay_open_regular_file_no_follow(&file, path, mode)) {
        set_error(error, "Could not safely open the transfer file.");
        return nullptr;
    }
    // A file this call created and cannot hand over is removed again, while it is still ours:
    // nothing would ever clean it up, and it would block the next exclusive creation.
    struct stat created {};
    // Taken while the QFile is still open, since refuse() closes it before it removes the file and
    // needs the device and inode by then.
    const bool made_here = mode == RelayNoFollowFileOpenMode::CreateExclusive
        && ::fstat(file.handle(), &created) == 0;
    const auto refuse = [&]() -> std::unique_ptr<TransferFileIo> {
        file.close();
        if (made_here)
            (void)desktop::relay::relay_remove_regular_file_no_follow(
                path, static_cast<qint64>(created.st_dev), static_cast<qint64>(created.st_ino));
        return nullptr;
    };
    io->identity_ = desktop::desktop_open_file_stable_identity(file, error);
    if (io->identity_.isEmpty())
        return refuse();
    // create_recorded() has already called the receipt on its route, so this call is for the
    // fallback alone and the receipt runs once per open. Here the file already has its name when
    // the receipt runs, which is why a refusal removes it.
    if (recorded == RecordedCreation::unsupported && creation_receipt
        && !creation_receipt(io->identity_, error)) {
        // A message set by the receipt itself is kept; the general one fills in just when there is
        // none.
        if (error && error->isEmpty())
            set_error(error, "Could not record transfer file cleanup ownership.");
        return refuse();
    }
    io->open_mode_ = access_bits(file.openMode());
    // The duplicate outlives the QFile, which can then be closed and its error checked, and the
    // object is no longer tied to a QObject and its thread. Close-on-exec keeps the descriptor out
    // of child processes.
    io->descriptor_ = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
    if (io->descriptor_ < 0) {
        set_error(error, "Could not retain the transfer file handle.");
        return refuse();
    }
    file.close();
    if (file.error() != QFileDevice::NoError) {
        set_error(error, "Could not close the initial transfer file handle.");
        return refuse();
    }
    io->closed_ = false;
    return io;
}

// Takes over a file that is already open instead of opening the path. The caller's QFile stays
// open, and both descriptors share one file position because the second is a duplicate.
std::unique_ptr<TransferFileIo> TransferFileIo::duplicate_certified(
    const QFile &file, const QString &path, QString *error)
{
    // QFile is not made for use from several threads, so its handle and state are read just on the
    // thread it belongs to.
    if (QThread::currentThread() != file.thread() || !file.isOpen() || file.handle() < 0) {
        set_error(error, "The certified transfer file is unavailable on this lane.");
        return nullptr;
    }
    std::unique_ptr<TransferFileIo> io(new TransferFileIo(path));
    io->identity_ = desktop::desktop_open_file_stable_identity(file, error);
    if (io->identity_.isEmpty())
        return nullptr;
    io->open_mode_ = access_bits(file.openMode());
    io->descriptor_ = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
    if (io->descriptor_ < 0) {
        set_error(error, "Could not retain the certified transfer file handle.");
        return nullptr;
    }
    io->closed_ = false;
    // The descriptor came from `file` but the path from the caller, so this shows that the two
    // name the same file before the object is handed out.
    if (!io->path_matches()) {
        set_error(error, path_text);
        return nullptr;
    }
    return io;
}

bool TransferFileIo::descriptor_matches() const
{
    if (descriptor_ < 0 || ::fcntl(descriptor_, F_GETFD) < 0)
        return false;
    const QString now = descriptor_identity(descriptor_);
    // A descriptor number closed elsewhere may since have been given to another file; an open
    // descriptor alone therefore proves nothing, and the identity has to match as well.
    return !now.isEmpty() && now == identity_;
}

bool TransferFileIo::path_matches() const
{
    QFile file;
    // Opens the name afresh on each check, so a file that was deleted, renamed or replaced since
    // the last operation is noticed. The temporary QFile closes itself on return.
    if (!desktop::relay::relay_open_regular_file_no_follow(
            &file, path_, RelayNoFollowFileOpenMode::OpenExistingReadOnly))
        return false;
    return descriptor_identity(file.handle()) == identity_;
}

bool TransferFileIo::matches_path(QString *error)
{
    const BusyClaim claim(busy_, error);
    if (!claim)
        return false;
    if (closed_)
        return false;
    if (!path_matches()) {
        set_error(error, path_text);
        return false;
    }
    return true;
}

// Shared by the durable and the uncommitted write; the caller must already hold the busy claim.
// The grant, range and identity are checked first, so a refusal there leaves the file unchanged,
// while a failure during the write can leave part of the bytes in it.
bool TransferFileIo::write_one(std::int64_t offset, const TransferFileBuffer &buffer, bool durable)
{
    if (!funded(buffer) || offset < 0 || buffer.bytes.size() > max_offset - offset)
        return false;
    if (!descriptor_matches() || !path_matches())
        return false;
    reserve_extent(offset);
    // An uncommitted write goes through the page cache and returns without a flush. Its bytes
    // become durable with a later sync(), or with the fsync of a later durable operation.
    if (!durable)
        return pwrite_all(descriptor_, buffer.bytes, offset);
    iovec vector {const_cast<char *>(buffer.bytes.constData()), static_cast<size_t>(buffer.bytes.size())};
    bool went_direct = false;
    if (!write_around_cache(&vector, buffer.bytes.isEmpty() ? 0 : 1, offset, &went_direct))
        return false;
    if (!fsync_all(descriptor_))
        return false;
    // A direct write left nothing of it in the page cache to drop.
    if (!went_direct)
        release_cached(descriptor_, offset, buffer.bytes.size());
    return true;
}

// Writes the batch directly if it can and through the page cache otherwise, and reports in
// `went_direct` which one it was. The caller needs that to decide whether cached pages are left to
// drop.
bool TransferFileIo::write_around_cache(iovec *vectors, int count, std::int64_t offset, bool *went_direct)
{
    // All parts must be aligned, or the whole batch takes the cached route. At offset 8192 a
    // buffer of 6000 bytes fails, as 6000 leaves 1904 over 4096.
    bool aligned = offset % direct_alignment == 0;
    for (int i = 0; i < count; ++i)
        aligned = aligned && reinterpret_cast<std::uintptr_t>(vectors[i].iov_base) % direct_alignment == 0
            && vectors[i].iov_len % direct_alignment == 0;
    // Page-aligned writes go around the page cache: no fresh pages to take (costly where a host
    // lends the memory), nothing to copy, and the data is on its way to the disk at once. The
    // caller's flush still makes it durable; a refusal writes the same bytes the usual way.
    // A write advances the vectors it was given: the direct attempt takes a copy, so a refusal
    // still has the whole batch to write.
    iovec direct[max_gather_buffers];
    // An empty batch is aligned but does not fit, so it opens no direct descriptor and succeeds
    // below without writing.
    const bool fits = count > 0 && count <= int(max_gather_buffers);
    for (int i = 0; fits && i < count; ++i)
        direct[i] = vectors[i];
    const int direct_fd = aligned && fits ? direct_descriptor() : -1;
    *went_direct = direct_fd >= 0 && pwritev_all(direct_fd, direct, count, offset);
    if (direct_fd >= 0 && !*went_direct) {
        // Refused once (a larger block size, a file system that only pretends): never again.
        ::close(std::exchange(direct_descriptor_, -1));
    }
    // If the direct attempt stopped halfway, this starts again at the original offset and writes
    // the same bytes over those already there.
    return *went_direct || pwritev_all(descriptor_, vectors, count, offset);
}

bool TransferFileIo::write_durable(std::int64_t offset, const TransferFileBuffer &buffer,
    QString *error)
{
    const BusyClaim claim(busy_, error);
    if (!claim)
        return false;
    if (!write_one(offset, buffer, true)) {
        set_error(error, "Could not durably write the transfer file.");
        return false;
    }
    return true;
}

bool TransferFileIo::write_uncommitted(std::int64_t offset, const TransferFileBuffer &buffer,
    QString *error)
{
    const BusyClaim claim(busy_, error);
    if (!claim)
        return false;
    if (!write_one(offset, buffer, false)) {
        set_error(error, "Could not write the staged transfer file.");
        return false;
    }
    return true;
}

bool TransferFileIo::write_gather_durable(std::int64_t offset,
    const QList<TransferFileBuffer> &buffers, QString *error, GatherStats *stats)
{
    // Cleared before the claim, so a refused call does not leave figures from an earlier batch.
    if (stats)
        *stats = {};
    const BusyClaim claim(busy_, error);
    if (!claim)
        return false;
    if (offset < 0 || buffers.isEmpty() || buffers.size() > max_gather_buffers) {
        set_error(error, "The transfer write batch is invalid.");
        return false;
    }
    // Buffers may share a reservation, so use is added up per reservation. With a grant of 10000
    // and two buffers of 6000, each passes alone, but the second finds 4000 left and the batch is
    // refused.
    struct Use
    {
        const TransferMemoryReservation *reservation = nullptr;
        std::uint64_t used = 0;
    };
    Use uses[max_gather_buffers];
    int distinct = 0;
    std::int64_t total = 0;
    for (const TransferFileBuffer &buffer : buffers) {
        const auto length = static_cast<std::uint64_t>(buffer.bytes.size());
        const auto capacity = static_cast<std::uint64_t>(buffer.bytes.capacity());
        if (!buffer.reservation || length > buffer.reservation->granted_bytes()
            || capacity > buffer.reservation->granted_bytes()
            || buffer.bytes.size() > max_gather_bytes - total) {
            set_error(error, "The transfer write batch exceeds its funded limit.");
            return false;
        }
        // A linear search is enough for at most eight entries, and `uses` cannot overflow because
        // each buffer adds one entry at most.
        Use *use = std::find_if(uses, uses + distinct,
            [&](const Use &u) { return u.reservation == buffer.reservation.get(); });
        if (use == uses + distinct)
            *use = Use {buffer.reservation.get(), 0}, ++distinct;
        // Charges the larger of the two, for the same reason as in funded().
        const std::uint64_t need = std::max(length, capacity);
        if (buffer.reservation->granted_bytes() - use->used < need) {
            set_error(error, "The transfer write batch reuses an insufficient memory grant.");
            return false;
        }
        use->used += need;
        total += buffer.bytes.size();
    }
    if (total > max_offset - offset || !descriptor_matches() || !path_matches()) {
        set_error(error, "Could not prepare the transfer write batch.");
        return false;
    }
    iovec vectors[max_gather_buffers];
    int count = 0;
    // Empty buffers get no vector. If all are empty, nothing is written, but the sync still runs
    // and the call can succeed.
    for (const TransferFileBuffer &buffer : buffers) {
        if (buffer.bytes.isEmpty())
            continue;
        vectors[count++] = {const_cast<char *>(buffer.bytes.constData()),
            static_cast<size_t>(buffer.bytes.size())};
    }
    reserve_extent(offset);
    // Taken after the space is reserved, so write_ns leaves that out; it does include opening the
    // direct descriptor the first time.
    const auto began = std::chrono::steady_clock::now();
    bool went_direct = false;
    const bool complete = write_around_cache(vectors, count, offset, &went_direct);
    if (!complete) {
        set_error(error, "Could not write the complete transfer batch.");
        return false;
    }
    const auto written = std::chrono::steady_clock::now();
    if (stats)
        stats->frames += buffers.size();
    // Counted before the sync is tried, so after a failed sync the frames and the attempt are
    // recorded while both times keep their reset values.
    if (stats)
        ++stats->file_sync_operations;
    if (!fsync_all(descriptor_)) {
        set_error(error, "Could not durably write the transfer batch.");
        return false;
    }
    // A direct write left nothing of the batch in the page cache to drop.
    if (!went_direct)
        release_cached(descriptor_, offset, total);
    if (stats) {
        const auto synced = std::chrono::steady_clock::now();
        stats->write_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(written - began).count();
        // `synced` is read after the cached pages were dropped, so this time includes that step as
        // well as the fsync.
        stats->file_sync_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(synced - written).count();
    }
    return true;
}

int TransferFileIo::direct_descriptor()
{
#if defined(__linux__) && defined(O_DIRECT)
    // -2 means not tried yet, -1 not available, and anything from zero up is the open descriptor.
    if (direct_descriptor_ != -2)
        return direct_descriptor_;
    // Set before the attempt, so that each early exit is remembered and later batches do not try
    // again.
    direct_descriptor_ = -1;
    if (!(open_mode_ & QIODevice::WriteOnly))
        return -1;
    // Through the kept descriptor, never the path: the same file whatever its name became.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(descriptor_);
    int fd = -1;
    do {
        // Opening through /proc creates a new open file description with flags of its own. Setting
        // O_DIRECT on the kept descriptor instead would force alignment on its reads and cached
        // writes, and on a QFile that shares it.
        fd = ::open(self.constData(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat kept {};
    struct stat opened {};
    if (fd >= 0
        && (::fstat(descriptor_, &kept) != 0 || ::fstat(fd, &opened) != 0 || kept.st_dev != opened.st_dev
            || kept.st_ino != opened.st_ino)) {
        ::close(fd);
        fd = -1;
    }
    direct_descriptor_ = fd;
    return direct_descriptor_;
#else
    return -1;
#endif
}

// Best effort, once: without the space reserved, every durable write of a growing file makes the
// file system find blocks for it; a refusal (no space, no support) leaves the writes as they were.
// The reservation lies past the end of the file, so its size still says what was written.
void TransferFileIo::reserve_extent(std::int64_t offset)
{
    // The hint is used up by the first write, whatever comes of it. With a hint of 10000 and a
    // write at 4000, the 6000 bytes from 4000 on are reserved; a write at or past the hint
    // reserves nothing.
    const std::int64_t until = std::exchange(extent_hint_, 0);
    if (until <= offset || !(open_mode_ & QIODevice::WriteOnly))
        return;
#if defined(__linux__)
    int result = -1;
    do {
        result = ::fallocate(descriptor_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
            static_cast<off_t>(until - offset));
    } while (result != 0 && errno == EINTR);
#endif
}

bool TransferFileIo::resize_durable(std::int64_t size, QString *error)
{
    const BusyClaim claim(busy_, error);
    if (!claim)
        return false;
    const auto fail = [&] {
        set_error(error, "Could not durably resize the transfer file.");
        return false;
    };
    if (size < 0 || !descriptor_matches() || !path_matches())
        return fail();
    const TransferFileFault fault = fault_for(TransferFileCall::resize);
    if (fault.error != 0)
        return fail();
    int result = -1;
    do {
        result = ::ftruncate(descriptor_, size);
    } while (result != 0 && errno == EINTR);
    // ftruncate leaves the file position alone, so it is moved to the new end explicitly. Reads
    // and writes here pass their own offsets and do not depend on it, but a QFile given to
    // duplicate_certified() shares the position and sees it move.
    if (result != 0 || ::lseek(descriptor_, size, SEEK_SET) != size || !fsync_all(descriptor_))
        return fail();
    return true;
}

bool TransferFileIo::sync(QString *error)
{
    const BusyClaim claim(busy_, error);
    if (!claim)
        return false;
    // Write access is required even though fsync itself would accept a read-only descriptor.
    if (!(open_mode_ & QIODevice::WriteOnly) || !descriptor_matches() || !path_matches()
        || !fsync_all(descriptor_)) {
        set_error(error, "Could not durably flush the transfer file.");
        return false;
    }
    return true;
}

// Returns all `length` bytes or nothing. With a region in the reservation the bytes are read into
// it at `region_offset`; without one they go into a new array and `region_offset` is not used.
std::optional<TransferFileBuffer> TransferFileIo::read(std::int64_t offset, std::int64_t length,
    std::shared_ptr<TransferMemoryReservation> reservation, QString *error,
    std::uint64_t region_offset)
{
    const BusyClaim claim(busy_, error);
    if (!claim)
        return std::nullopt;
    if (!reservation || length < 0 || offset < 0 || length > max_offset - offset
        || reservation->granted_bytes() < static_cast<std::uint64_t>(length)
        || !descriptor_matches() || !path_matches() || !(open_mode_ & QIODevice::ReadOnly)) {
        set_error(error, "Could not read the transfer file.");
        return std::nullopt;
    }
    const auto incomplete = [&] {
        set_error(error, "The transfer file read was incomplete.");
        return std::nullopt;
    };
    TransferFileBuffer buffer;
    const TransferMemoryReservation::Region region = reservation->region;
    if (region.data) {
        // The first test keeps the unsigned subtraction from wrapping. With a region of 1000 bytes
        // and an offset of 900, a length of 200 is refused because 100 are left.
        if (region_offset > region.size
            || region.size - region_offset < static_cast<std::uint64_t>(length))
            return incomplete();
        char *target = static_cast<char *>(region.data) + region_offset;
        if (!pread_all(descriptor_, target, length, offset))
            return incomplete();
        // fromRawData copies nothing: the bytes point into the region and do not keep it alive, so
        // they must not be used after its memory is gone or overwritten.
        buffer.bytes = QByteArray::fromRawData(target, static_cast<qsizetype>(length));
    } else {
        if (length > std::numeric_limits<qsizetype>::max())
            return incomplete();
        QByteArray bytes(static_cast<qsizetype>(length), Qt::Uninitialized);
        // Allocation may round the capacity up, so a grant that covers just `length` can still be
        // refused here. The array starts uninitialized, which is fine because a read that does not
        // fill it is thrown away.
        if (static_cast<std::uint64_t>(bytes.capacity()) > reservation->granted_bytes()
            || !pread_all(descriptor_, bytes.data(), length, offset))
            return incomplete();
        buffer.bytes = std::move(bytes);
    }
    // The grant moves into the buffer, so it is held for as long as the bytes are and can pay for
    // a later write of the same buffer.
    buffer.reservation = std::move(reservation);
    return buffer;
}

std::optional<std::int64_t> TransferFileIo::size(QString *error)
{
    const BusyClaim claim(busy_, error);
    if (!claim)
        return std::nullopt;
    struct stat status {};
    // The path is not checked here, so the size can still be read after the file was renamed.
    // Space set aside by reserve_extent() is not counted in it.
    if (!descriptor_matches() || ::fstat(descriptor_, &status) != 0) {
        set_error(error, descriptor_text);
        return std::nullopt;
    }
    if (status.st_size < 0)
        return std::nullopt;
    return static_cast<std::int64_t>(status.st_size);
}

bool TransferFileIo::close(QString *error)
{
    const BusyClaim claim(busy_, error);
    if (!claim)
        return false;
    // A repeated call returns the result of the first and closes nothing, so a reported failure is
    // not turned into a success by trying again.
    if (descriptor_ < 0) {
        if (!close_succeeded_)
            set_error(error, "The transfer file close reported an error.");
        return close_succeeded_;
    }
    close_succeeded_ = false;
    if (direct_descriptor_ >= 0)
        ::close(direct_descriptor_);
    direct_descriptor_ = -1;
    // The member is cleared before the close, so neither the destructor nor a second call can
    // close a number that the system has since given to another file.
    const int old = std::exchange(descriptor_, -1);
    if (::fcntl(old, F_GETFD) < 0) {
        ::close(old);
        closed_ = true;
        set_error(error, "Could not initialize the transfer file close.");
        return false;
    }
    // An injected fault changes the reported result but not the close itself, so the descriptor is
    // not leaked.
    const TransferFileFault fault = fault_for(TransferFileCall::close);
    // Linux frees the descriptor even when close is interrupted; only a real error counts.
    const bool ok = ::close(old) == 0 || errno == EINTR;
    closed_ = true;
    close_succeeded_ = ok && fault.error == 0;
    if (!close_succeeded_)
        set_error(error, "The transfer file close reported an error.");
    return close_succeeded_;
}

// Gives the identity of the open file just when the file now at the path has an equal one. A
// missing or different file there yields no value, so a caller does not commit to content that the
// name no longer leads to.
std::optional<RelayCommitFileIdentity> TransferFileIo::content_identity() const
{
    const auto held = relay_commit_descriptor_identity(descriptor_);
    if (!held)
        return std::nullopt;
    const auto at_path = relay_commit_file_identity(path_);
    if (!at_path || !(*at_path == *held))
        return std::nullopt;
    return held;
}

} // namespace vorlen::native
