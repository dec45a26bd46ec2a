#pragma once

#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_segment_buffers.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorlen::native {

class TransferMemoryReservation;
class TransferResourceOwner;
class TransferResources;

constexpr quint64 k_cloud_frame_plaintext = 1048576;
constexpr quint64 k_cloud_frame_overhead = 28;
// How many fetched segments from the write position on are verified and decrypted at a time,
// where segments open one by one.
constexpr quint64 k_cloud_prepare_ahead = 4;

struct CloudFramePrepared
{
    // Empty when the frame decrypted into its place in the segment's plaintext.
    QByteArray plaintext;
    quint64 plain_size = 0;
    bool ok = false;
    qint64 decryption_ms = 0;
};

// One fetched segment on its way from untrusted ciphertext to plaintext that may be written.
// Shared by the segment's record, its CPU tasks and its write; going away hands the memory back.
struct CloudReceivePrepared
{
    CloudReceivePrepared() = default;
    ~CloudReceivePrepared();
    CloudReceivePrepared(const CloudReceivePrepared &) = delete;
    CloudReceivePrepared &operator=(const CloudReceivePrepared &) = delete;

    std::shared_ptr<TransferMemoryReservation> reservation;
    // The job's buffers, which the segment's are taken from and go back to, when set.
    std::shared_ptr<CloudSegmentBuffers> buffers;
    // 0 new, 1 hashing ciphertext (in place: the whole segment), 2 decrypting frames, 3 frames
    // decrypted, 4 assembling, 5 ready.
    int phase = 0;
    std::vector<CloudFramePrepared> frames;
    quint64 next_frame = 0;
    quint64 frames_done = 0;
    quint64 plain_bytes = 0;
    QByteArray ciphertext;
    QByteArray plaintext;
    QByteArray ciphertext_sha512; // 128 lower-case hex characters
    QByteArray plaintext_sha512;  // 64 raw bytes
    bool verified = false;
    qint64 hash_ms = 0;
    qint64 decryption_ms = 0;
};

// What the tasks of one segment need to know, fixed once its object was fetched.
struct CloudReceiveSegment
{
    QByteArray job_key;
    cloud_transfer::SegmentIdentity identity;
    quint64 logical_size = 0;
    quint64 frames_per_segment = 0;
    cloud_transfer::SegmentLayout layout;
    // The digest the inventory announced, as 128 lower-case hex characters.
    QByteArray expected_sha512;
    // Time the tasks (only while performance records are wanted).
    bool timed = false;
    // Frames open in the ciphertext's own buffer, which then holds the plaintext. Frames of
    // their own would be 1 MiB heap blocks by the thousand, which the allocator keeps after a
    // busy process has scattered its own small blocks among them; the segment-sized buffer is
    // mapped and handed back whole. Set without a payload budget.
    bool in_place = false;
};

struct CloudFrameRange
{
    quint64 cipher_offset = 0;
    quint64 cipher_size = 0;
    quint64 plain_size = 0;
};

// Where frame `frame` of a segment sits in its ciphertext; nothing past the last frame.
[[nodiscard]] std::optional<CloudFrameRange>
cloud_receive_frame_range(const cloud_transfer::SegmentLayout &layout, quint64 frame);

// Sizes the frame results once the ciphertext is verified; on the thread that owns the
// preparation, before any frame task. A segment in place never gets here: it opens whole.
void cloud_receive_begin_frames(CloudReceivePrepared &prepared, const CloudReceiveSegment &segment);

// The CPU tasks; each touches only its prepared segment (a frame task only its own frame).
void cloud_receive_hash_ciphertext(CloudReceivePrepared &prepared,
                                   const CloudReceiveSegment &segment,
                                   const std::atomic_bool &cancelled);
void cloud_receive_decrypt_frame(CloudReceivePrepared &prepared,
                                 const CloudReceiveSegment &segment, quint64 frame,
                                 const std::atomic_bool &cancelled);
void cloud_receive_assemble(CloudReceivePrepared &prepared, const CloudReceiveSegment &segment,
                            const std::atomic_bool &cancelled);
// A segment of a group that opens in place, with what its tasks need.
struct CloudReceiveMember
{
    CloudReceivePrepared *prepared = nullptr;
    const CloudReceiveSegment *segment = nullptr;
};
// In place, whole segments of one size as one task (up to
// cloud_transfer::kMaxSegmentsOpenedTogether at once, their digests side by side): both digests
// taken frame by frame while the frame is in cache, and each ciphertext's buffer becomes its
// plaintext's, so a segment needs no second buffer. A member is verified only when every frame of
// it opened and its ciphertext digest is the inventory's; one that fails leaves the others be.
void cloud_receive_open_in_place(std::span<const CloudReceiveMember> members,
                                 const std::atomic_bool &cancelled);

// Drives fetched segments through hashing, decryption of every frame as its own task and
// assembly, on the governor's CPU pool; in place, a group of segments of one size opens whole as
// one task. Lives on the thread the CPU owner was registered for; completions come back there and
// do nothing for a member once this object is gone or its `current` says no.
class CloudSegmentPreparation : public std::enable_shared_from_this<CloudSegmentPreparation>
{
public:
    struct Hooks
    {
        // The receive's currency check, asked before every step and completion.
        std::function<bool()> current;
        // Phase 5 reached; called once.
        std::function<void()> ready;
        // `receive` picks the receive's failure path over the job's.
        std::function<void(int status, const QString &message, bool receive)> failed;
    };
    struct Member
    {
        std::shared_ptr<const CloudReceiveSegment> segment;
        std::shared_ptr<CloudReceivePrepared> prepared;
        Hooks hooks;
    };

    CloudSegmentPreparation(TransferResources &resources,
                            std::shared_ptr<TransferResourceOwner> owner,
                            std::shared_ptr<const CloudReceiveSegment> segment,
                            std::shared_ptr<CloudReceivePrepared> prepared, Hooks hooks);
    // Segments opening in place together: all `in_place`, all of one layout, at most
    // cloud_transfer::kMaxSegmentsOpenedTogether. One member goes any way its segment says.
    CloudSegmentPreparation(TransferResources &resources,
                            std::shared_ptr<TransferResourceOwner> owner,
                            std::vector<Member> members);

    // One step: submits what the phase allows; a refused submission is tried again by the next
    // call unless the pool is gone.
    void step();
    // A hashing or assembly task is in flight.
    bool preparing() const { return preparing_; }
    // The first member's segment; none once the preparation ended, when the members' records
    // alone hold their segments.
    const std::shared_ptr<CloudReceivePrepared> &prepared() const { return members_.front().prepared; }

private:
    bool current(const Member &member) const;
    bool any_current() const;
    bool submit_common();
    bool submit_frame(quint64 frame);
    void refused();
    void common_done(std::exception_ptr error);
    void frame_done(quint64 frame, std::exception_ptr error);
    void fail(const Member &member, int status, const QString &message, bool receive);
    void release_members();

    TransferResources &resources_;
    std::shared_ptr<TransferResourceOwner> owner_;
    std::vector<Member> members_;
    bool preparing_ = false;
    bool finished_ = false;
};

// What the choice of the segments that open together knows of one download.
struct CloudOpeningCandidate
{
    quint64 index = 0;
    quint64 ciphertext_size = 0;
    bool fetched = false;
    // Its preparation began, or it is ready.
    bool started = false;
};

// How many segments open together at most: in place, where the processor takes their digests
// side by side and memory is not short, half of what may be fetched ahead (so the next group's
// fetches go on while one opens), up to cloud_transfer::kMaxSegmentsOpenedTogether; 1 otherwise,
// and where fewer would leave the lanes mostly idle.
[[nodiscard]] int cloud_receive_opening_most(unsigned prefetch_limit, bool in_place,
                                             bool side_by_side, bool memory_constrained);

// The fetched segments to open together now, in index order, from the downloads in index
// order; empty when none should start yet. With `most` 1 each segment opens alone as soon as it is
// fetched, if it is within `ahead` of `write_position`. Otherwise a group is the first `most`
// fetched segments of the lowest one's size, and starts once it is full or no download is still
// being fetched (the end of the file, or an inventory still to come), or at once when it holds
// the segment at `write_position`, which nothing may wait for: the digests of a group go side by
// side, so fuller groups cost less.
[[nodiscard]] std::vector<quint64>
cloud_receive_opening_group(const std::vector<CloudOpeningCandidate> &downloads,
                            quint64 write_position, quint64 ahead, int most);

// The durable mark of a receive: what is written and synced, and the checkpoint covering it.
struct CloudReceiveDurableMark
{
    quint64 segments = 0;
    qint64 bytes = 0;
    qint64 cursor = 0;
    std::optional<CloudCheckpoint> checkpoint;
};

// The one segment write in flight, and what the mark becomes once it is durable.
struct CloudReceiveWrite
{
    int state = 0; // 0 built, 1 submitted
    quint64 last_segment = 0;
    qint64 bytes = 0;
    qint64 cursor = 0;
    std::optional<CloudCheckpoint> checkpoint;
    std::shared_ptr<CloudReceivePrepared> prepared;
};

// The inventory position a commit of `last_segment` may be resumed from: never past an item
// still buffered beyond it, nor past a pending rewind.
[[nodiscard]] qint64 cloud_receive_resume_cursor(qint64 inventory_after,
                                                 const std::optional<qint64> &rewind,
                                                 const std::map<quint64, QJsonObject> &inventory,
                                                 quint64 last_segment);

// The write of the next segment in order, `prepared` being segment `mark.segments`, ready: both
// chains advanced over its digests. Nothing, with "Cloud download checkpoint integrity failed.",
// when a chain step yields nothing.
[[nodiscard]] std::optional<CloudReceiveWrite>
cloud_receive_next_write(const CloudReceiveDurableMark &mark,
                         std::shared_ptr<CloudReceivePrepared> prepared, qint64 cursor,
                         const QByteArray &job_key, quint64 file_ordinal, QString *error);

// A finished write moves the mark by exactly its segment; false, the mark unchanged, for a
// failed write or one that is not the next in order.
[[nodiscard]] bool cloud_receive_apply_write(CloudReceiveDurableMark &mark,
                                             const CloudReceiveWrite &write, bool write_ok,
                                             QString *error);

} // namespace vorlen::native
