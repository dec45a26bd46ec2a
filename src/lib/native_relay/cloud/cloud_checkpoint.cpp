/*
 * Checks cloud transfer checkpoints and computes the two hash chains they carry: a keyed
 * commitment over the segments, and a SHA-512 prefix chain over what a receiver already has on
 * disk. The prefix can be rebuilt in two ways that give the same text, a sequential read through
 * QFile that can be interrupted, or worker threads that hash segments in any order. Both feed the
 * per-segment digests into the same step function in file order, since each link hashes the one
 * before it. Failures come back as false, an empty string or nullopt, with a fixed message where
 * an error pointer is taken.
 */
#include "native_relay/cloud/cloud_checkpoint.h"

#include "crypto_hash/digest.h"
#include "crypto_hash/sha512_lanes.h"
#include "native_client/native_secure_store.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::native {

namespace {

// Largest single read, and the usable buffer of each hashing thread. The lanes divide it evenly,
// so a new value must still pass the alignment static_assert in hash_segments_at.
constexpr qint64 kReadBytes = 1048576;

// Returns false in every case so that a caller can fail in one statement; a null error pointer
// just drops the message.
bool checkpoint_fail(QString *error, const char *message)
{
    if (error)
        *error = QString::fromLatin1(message);
    return false;
}

// Uppercase digits are refused, so one digest has exactly one accepted spelling and chain values
// can be compared as text.
bool lower_hex(const QString &text, qsizetype length)
{
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// A path passes when normalising it changes nothing: "/a/c" does, while "/a/b/../c", "/a/c/" and
// relative paths do not.
bool canonical_path(const QString &path)
{
    return !path.isEmpty() && cloud_checkpoint_canonical_path(path) == path;
}

bool checkpoint_valid(const CloudCheckpoint &c)
{
    if (c.checkpoint_version != 5 && c.checkpoint_version != 6)
        return false;
    // Version 6 describes a send that has not advanced: no committed segment, a zero cursor, and a
    // chain that is either empty or still the starting value.
    if (c.checkpoint_version == 6
        && (c.direction != CloudCheckpointDirection::send || c.next_committed_segment != 0
            || c.server_availability_cursor != 0
            || !(c.commitment_chain.isEmpty()
                 || c.commitment_chain == cloud_checkpoint_initial_commitment())))
        return false;
    if (!cloud_checkpoint_canonical_uuid(c.transfer_id)
        || !cloud_checkpoint_canonical_uuid(c.file_id))
        return false;
    if (c.generation == 0 || c.attempt == 0)
        return false;
    if (c.frames_per_segment != 1 && c.frames_per_segment != 4 && c.frames_per_segment != 8
        && c.frames_per_segment != 16 && c.frames_per_segment != 32)
        return false;
    if (c.logical_size < 0 || c.server_availability_cursor < 0)
        return false;
    if (!cloud_checkpoint_origin_is_valid(c.api_origin)
        || !cloud_checkpoint_origin_is_valid(c.edge_origin))
        return false;
    if (!native_secure_store_key_is_valid(c.secret_ref))
        return false;
    // The geometry comes from the size and frame count checked above; the size is known not to be
    // negative here, so the cast to unsigned keeps its value.
    const auto geometry = cloud_transfer::segment_geometry(quint64(c.logical_size),
                                                           c.frames_per_segment);
    // Equality is allowed because the field names the next segment: with 10 segments, 10 means all
    // are committed and 11 is invalid.
    if (!geometry || c.next_committed_segment > geometry->segment_count)
        return false;
    if (c.next_committed_segment > 0 && c.commitment_chain.isEmpty())
        return false;
    if (!c.commitment_chain.isEmpty() && !lower_hex(c.commitment_chain, 64))
        return false;
    if (!c.recipient_prefix_sha512.isEmpty() && !lower_hex(c.recipient_prefix_sha512, 128))
        return false;
    // A send is settled here by its two identities, so its paths are not looked at. The path and
    // prefix rules below apply to a receive.
    if (c.direction == CloudCheckpointDirection::send)
        return !c.owner_identity.trimmed().isEmpty() && !c.source_identity.trimmed().isEmpty();
    if (c.direction != CloudCheckpointDirection::receive)
        return false;
    // Both paths are in canonical form by the time they are compared, so two spellings of one path
    // cannot pass as different files. The comparison is textual and does not follow links.
    if (!canonical_path(c.partial_path) || !canonical_path(c.output_path)
        || c.partial_path == c.output_path)
        return false;
    // Once a segment is committed, resuming needs both the digest of the bytes on disk and the
    // identity of the file they were written to; before that, either may be empty.
    return c.next_committed_segment == 0
           || (!c.recipient_prefix_sha512.isEmpty()
               && !c.recipient_destination_identity.isEmpty());
}

} // namespace

QString cloud_checkpoint_canonical_path(const QString &path)
{
    if (path.isEmpty())
        return {};
    // A relative path is resolved against the process's working directory, so its result changes
    // if that does. The cleaning works on the text alone, so the path need not exist.
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

bool cloud_checkpoint_canonical_uuid(const QString &text)
{
    const QUuid uuid = QUuid::fromString(text);
    // The parser also takes braces and uppercase, so the value is printed again and compared,
    // which leaves the lowercase form without braces. The nil UUID is refused.
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == text;
}

bool cloud_checkpoint_origin_is_valid(const QUrl &origin)
{
    if (!origin.isValid())
        return false;
    const QString scheme = origin.scheme();
    const QString host = origin.host(QUrl::FullyDecoded);
    // Plain http is accepted for these two literal hosts; the name localhost is not among them and
    // needs https.
    const bool loopback = host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
    if (!(scheme == QLatin1String("https") || (scheme == QLatin1String("http") && loopback)))
        return false;
    if (!origin.userName().isEmpty() || !origin.password().isEmpty() || origin.hasFragment()
        || origin.hasQuery() || host.isEmpty())
        return false;
    const QString path = origin.path(QUrl::FullyEncoded);
    // An origin carries no path beyond a single slash. A port is not examined, so it may be
    // present.
    return path.isEmpty() || path == QLatin1String("/");
}

bool cloud_checkpoint_is_valid(const CloudCheckpoint &checkpoint, QString *error)
{
    if (checkpoint_valid(checkpoint))
        return true;
    return checkpoint_fail(error, "Cloud checkpoint is invalid.");
}

QString cloud_checkpoint_initial_commitment(const CloudCheckpoint &)
{
    // 64 zero digits have the length and alphabet lower_hex asks of a previous link, so the first
    // commitment step needs no special case. The checkpoint argument does not affect the value.
    return QString(64, u'0');
}

QString cloud_checkpoint_next_commitment_digest(const QByteArray &key, const QString &previous,
                                                quint64 file_ordinal, quint64 segment_index,
                                                const QByteArray &segment_sha512_hex)
{
    if (key.size() != 32 || !lower_hex(previous, 64)
        || !lower_hex(QString::fromLatin1(segment_sha512_hex), 128))
        return {};
    // The previous link goes in as 32 raw bytes, but the segment digest stays as its 128 hex
    // characters. Changing either form would change every later link.
    const QByteArray next = cloud_transfer::commitment_step(
        key, QByteArray::fromHex(previous.toLatin1()), file_ordinal, segment_index,
        segment_sha512_hex);
    if (next.size() != 32)
        return {};
    return QString::fromLatin1(next.toHex());
}

QString cloud_checkpoint_prefix_step_digest(const QString &previous,
                                            const QByteArray &segment_sha512)
{
    if (!lower_hex(previous, 128) || segment_sha512.size() != 64)
        return {};
    // Hashes 128 raw bytes, the previous link followed by the segment digest. The order matters,
    // so swapped segments give a different chain.
    const QByteArray next = crypto::sha512(QByteArray::fromHex(previous.toLatin1())
                                           + segment_sha512);
    if (next.size() != 64)
        return {};
    return QString::fromLatin1(next.toHex());
}

std::optional<QString> cloud_checkpoint_prefix_digest(QFile &file, qint64 logical_size,
                                                      quint64 frames_per_segment,
                                                      quint64 segment_count, QString *error,
                                                      const std::function<bool()> &interrupted)
{
    const auto stop = [&](const char *message) -> std::optional<QString> {
        checkpoint_fail(error, message);
        return std::nullopt;
    };
    // The read starts at offset 0 and moves the file's position, so a caller that goes on using
    // the file must seek again.
    if (logical_size < 0 || !file.isOpen() || !file.seek(0))
        return stop("Could not read the cloud download prefix.");
    QString chain(128, u'0');
    if (segment_count == 0)
        return chain;
    QByteArray buffer(kReadBytes, Qt::Uninitialized);
    for (quint64 index = 0; index < segment_count; ++index) {
        // An empty callback means no interruption. It is asked before each segment and again after
        // each read, so a stop waits for at most one read of 1 MiB.
        if (interrupted && interrupted())
            return stop("Cloud download verification was interrupted.");
        const auto layout = cloud_transfer::segment_layout(quint64(logical_size),
                                                           frames_per_segment, index);
        if (!layout)
            return stop("Could not read the cloud download prefix.");
        crypto::Digest digest(crypto::HashAlgorithm::Sha512);
        quint64 left = layout->plaintext_size;
        while (left > 0) {
            const qint64 want = qint64(std::min<quint64>(left, quint64(kReadBytes)));
            const qint64 got = file.read(buffer.data(), want);
            // Zero bytes here means the file ends before the prefix does, so a truncated file
            // fails instead of hashing to a shorter result.
            if (got <= 0)
                return stop("Could not read the cloud download prefix.");
            if (!digest.update(QByteArrayView(buffer.constData(), got)))
                return stop("Could not verify the cloud download prefix.");
            left -= quint64(got);
            if (interrupted && interrupted())
                return stop("Cloud download verification was interrupted.");
        }
        const std::optional<QByteArray> finished = digest.finalize();
        if (!finished || finished->size() != 64)
            return stop("Could not verify the cloud download prefix.");
        chain = cloud_checkpoint_prefix_step_digest(chain, *finished);
        if (chain.isEmpty())
            return stop("Could not verify the cloud download prefix.");
    }
    return chain;
}

namespace {

// Kept apart because the caller reports a failed read and a failed hash with different messages.
enum class SegmentFailure { none, read, verify };

// Result slot of one segment: 64 raw digest bytes on success. The digest stays empty when the
// segment failed or was skipped after an earlier failure.
struct SegmentHash
{
    QByteArray digest;
    SegmentFailure failure = SegmentFailure::none;
};

// Block size to which file offsets, read lengths and buffer addresses are aligned for O_DIRECT.
constexpr qint64 kDirectAlign = 4096;

// The same open file once more, read around the page cache: a received file's pages were let go
// of as it was written, and reading it back through the cache would fault a fresh page in for
// every 4 KiB only to hash it once. -1 where the file system cannot, or it is not the same file.
int open_uncached_twin(int fd)
{
    // Opening through /proc creates a separate open file description, so O_DIRECT does not affect
    // reads on the original descriptor, and the file is reached even if it was renamed. The caller
    // closes the result.
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
    int twin = -1;
    do {
        twin = ::open(path.constData(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    } while (twin < 0 && errno == EINTR);
    if (twin < 0)
        return -1;
    struct stat original {};
    struct stat opened {};
    if (::fstat(fd, &original) != 0 || ::fstat(twin, &opened) != 0 || original.st_dev != opened.st_dev
        || original.st_ino != opened.st_ino) {
        ::close(twin);
        return -1;
    }
    return twin;
}

// Reads `want` bytes at `offset` into `buffer`, which starts on kDirectAlign and has room for
// `want` rounded up to it: around the page cache while `direct` holds, through `fd` once the
// uncached read is refused or came back short. False on a failed read or an early end.
bool read_exactly(int fd, int uncached, bool &direct, quint64 offset, size_t want, char *buffer)
{
    size_t done = 0;
    while (done < want) {
        const size_t left = want - done;
        ssize_t got = -1;
        // After a short read, buffer + done may no longer be aligned, so the rest of this request
        // goes through the page cache. The flag stays set, and the next request tries the uncached
        // route again.
        if (direct && done == 0) {
            // Whole blocks only: at the end of the file the read comes back short on its own.
            const size_t whole = (left + size_t(kDirectAlign) - 1) / size_t(kDirectAlign) * size_t(kDirectAlign);
            do {
                got = ::pread(uncached, buffer, whole, off_t(offset));
            } while (got < 0 && errno == EINTR);
            // EINVAL is how a refused direct read shows up. Clearing the caller's flag keeps the
            // later slices of this lane on the cached route, and nothing has been consumed yet, so
            // the loop simply starts again.
            if (got < 0 && errno == EINVAL) {
                direct = false;
                continue;
            }
            // Rounding up can fetch bytes beyond the request: for 5000 wanted, 8192 are asked for,
            // and anything past 5000 is dropped here so that done cannot pass want.
            if (got > 0)
                got = ssize_t(std::min<size_t>(size_t(got), left));
        } else {
            do {
                got = ::pread(fd, buffer + done, left, off_t(offset + done));
            } while (got < 0 && errno == EINTR);
        }
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

bool direct_from(int uncached, quint64 offset)
{
    // A segment starting at 8192 qualifies; one at 6000 leaves a remainder of 1904 and is read
    // through the cache from the start.
    return uncached >= 0 && offset % quint64(kDirectAlign) == 0;
}

// One segment, or segments of one size hashed side by side, each read a slice at a time into its
// own part of `buffer` (kReadBytes from kDirectAlign; a lone segment has all of it). A failure
// lands on the first segment's entry, which is as early as the answer can be.
void hash_segments_at(int fd, int uncached, const cloud_transfer::SegmentLayout *layouts, int count,
                      char *buffer, SegmentHash *out)
{
    constexpr size_t lane_slice = size_t(kReadBytes) / size_t(crypto::Sha512Lanes::kMaxLanes);
    static_assert(lane_slice % size_t(kDirectAlign) == 0);
    // Since a slice is a whole number of blocks, an aligned start offset stays aligned from slice
    // to slice, and a rounded-up read cannot spill into the next lane's part.
    const size_t slice = count == 1 ? size_t(kReadBytes) : lane_slice;
    crypto::Sha512Lanes lanes(count);
    bool direct[crypto::Sha512Lanes::kMaxLanes] {};
    crypto::Sha512Lanes::Parts parts {};
    for (int l = 0; l < count; ++l) {
        direct[l] = direct_from(uncached, layouts[l].plaintext_offset);
        parts[size_t(l)] = reinterpret_cast<const std::uint8_t *>(buffer + size_t(l) * slice);
    }
    // The first size drives all lanes, so callers must pass segments of equal size. A size of zero
    // skips the loop and yields the digest of no bytes.
    const quint64 size = layouts[0].plaintext_size;
    for (quint64 done = 0; done < size;) {
        const size_t want = size_t(std::min<quint64>(size - done, quint64(slice)));
        for (int l = 0; l < count; ++l) {
            if (!read_exactly(fd, uncached, direct[l], layouts[l].plaintext_offset + done, want,
                              buffer + size_t(l) * slice)) {
                out[0].failure = SegmentFailure::read;
                return;
            }
        }
        if (!lanes.update(parts, want)) {
            out[0].failure = SegmentFailure::verify;
            return;
        }
        done += want;
    }
    const std::optional<crypto::Sha512Lanes::Digests> digests = lanes.finalize();
    if (!digests) {
        out[0].failure = SegmentFailure::verify;
        return;
    }
    for (int l = 0; l < count; ++l)
        out[l].digest = QByteArray(reinterpret_cast<const char *>((*digests)[size_t(l)].data()), 64);
}

} // namespace

// Groups neighbouring segments of equal size, keeping file order and covering each index once. If
// 4 lanes were the limit and 3 the threshold, sizes 8, 8, 8, 8, 8, 3 would give {0,4}, {4,1},
// {5,1}.
std::vector<CloudPrefixHashRun> cloud_checkpoint_prefix_hash_runs(const std::vector<quint64> &segment_sizes)
{
    std::vector<CloudPrefixHashRun> runs;
    const bool side_by_side = crypto::Sha512Lanes::vector_unit_available();
    for (std::size_t index = 0; index < segment_sizes.size();) {
        int run = 1;
        while (side_by_side && run < crypto::Sha512Lanes::kMaxLanes && index + std::size_t(run) < segment_sizes.size()
               && segment_sizes[index + std::size_t(run)] == segment_sizes[index])
            ++run;
        if (run >= crypto::Sha512Lanes::kVectorFromLanes) {
            runs.push_back({index, run});
        } else {
            // Too few equal neighbours to gain from the vector unit, so each becomes a run of its
            // own and different threads can take them.
            for (int i = 0; i < run; ++i)
                runs.push_back({index + std::size_t(i), 1});
        }
        index += std::size_t(run);
    }
    return runs;
}

std::optional<QString> cloud_checkpoint_prefix_digest_parallel(QFile &file, qint64 logical_size,
                                                               quint64 frames_per_segment,
                                                               quint64 segment_count, int workers,
                                                               QString *error)
{
    const auto stop = [&](const char *message) -> std::optional<QString> {
        checkpoint_fail(error, message);
        return std::nullopt;
    };
    // The threads share this descriptor through pread, which takes its own offset and leaves the
    // file position alone.
    const int fd = file.isOpen() ? file.handle() : -1;
    if (logical_size < 0 || fd < 0)
        return stop("Could not read the cloud download prefix.");
    QString chain(128, u'0');
    if (segment_count == 0)
        return chain;
    std::vector<cloud_transfer::SegmentLayout> layouts;
    for (quint64 index = 0; index < segment_count; ++index) {
        const auto layout = cloud_transfer::segment_layout(quint64(logical_size),
                                                           frames_per_segment, index);
        if (!layout)
            return stop("Could not read the cloud download prefix.");
        layouts.push_back(*layout);
    }

    // Sized before any thread starts and not resized afterwards. Runs do not overlap, so each
    // worker writes its own entries without a lock.
    std::vector<SegmentHash> hashes(layouts.size());
    std::vector<quint64> sizes;
    sizes.reserve(layouts.size());
    for (const cloud_transfer::SegmentLayout &layout : layouts)
        sizes.push_back(layout.plaintext_size);
    const std::vector<CloudPrefixHashRun> items = cloud_checkpoint_prefix_hash_runs(sizes);
    std::atomic<size_t> next{0};
    // Past the first failure nothing later can change the answer, so the others stop early.
    std::atomic<size_t> first_failed{layouts.size()};
    const int uncached = open_uncached_twin(fd);
    const auto work = [&] {
        QByteArray room(kReadBytes + kDirectAlign, Qt::Uninitialized);
        const auto address = reinterpret_cast<std::uintptr_t>(room.data());
        // Moves up to the next block boundary: an address 16 bytes past one moves on by 4080, an
        // aligned one by 0. The extra block in the allocation leaves room for a full kReadBytes
        // after the shift.
        char *buffer = room.data() + (kDirectAlign - qint64(address % kDirectAlign)) % kDirectAlign;
        for (;;) {
            // Runs are handed out in ascending order, so whatever lies before a failure has
            // already been taken and will be finished. That makes the reported failure independent
            // of thread timing.
            const size_t taken = next.fetch_add(1);
            if (taken >= items.size() || items[taken].first > first_failed.load())
                return;
            const CloudPrefixHashRun &item = items[taken];
            hash_segments_at(fd, uncached, &layouts[item.first], item.count, buffer, &hashes[item.first]);
            if (hashes[item.first].failure == SegmentFailure::none)
                continue;
            size_t seen = first_failed.load();
            // Lowers the mark to the smallest failing index. A failed exchange reloads seen, and
            // the loop ends once another thread has recorded an earlier one.
            while (item.first < seen && !first_failed.compare_exchange_weak(seen, item.first)) {
            }
        }
    };
    std::vector<std::thread> helpers;
    // One less than the thread count because the calling thread works too: 4 workers and 2 runs
    // start 1 helper. There is at least one run here, so the subtraction cannot wrap.
    const size_t wanted = std::min<size_t>(size_t(std::max(workers, 1)), items.size()) - 1;
    for (size_t i = 0; i < wanted; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error &) {
            break; // fewer threads only make it slower
        }
    }
    work();
    // Joining comes before the close and the loop below: helpers may still be reading through the
    // uncached descriptor, and their results are complete only once they have ended.
    for (std::thread &helper : helpers)
        helper.join();
    if (uncached >= 0)
        ::close(uncached);

    // Chaining has to follow file order, whatever order the hashes finished in. Skipped entries
    // lie behind a failed one, so the loop returns before reaching their empty digests.
    for (const SegmentHash &hash : hashes) {
        if (hash.failure == SegmentFailure::read)
            return stop("Could not read the cloud download prefix.");
        if (hash.failure == SegmentFailure::verify)
            return stop("Could not verify the cloud download prefix.");
        chain = cloud_checkpoint_prefix_step_digest(chain, hash.digest);
        if (chain.isEmpty())
            return stop("Could not verify the cloud download prefix.");
    }
    return chain;
}

} // namespace vorlen::native
