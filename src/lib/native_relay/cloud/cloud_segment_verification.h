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
#include <vector>

namespace vorlen::native {

class TransferMemoryReservation;
class TransferResourceOwner;
class TransferResources;

constexpr quint64 k_cloud_frame_plaintext = 1048576;
constexpr quint64 k_cloud_frame_overhead = 28;
// How many fetched segments from the write position on are verified and decrypted at a time.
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
// In place, the whole of it as one task: both digests taken frame by frame while the frame is in
// cache, and the ciphertext's buffer becomes the plaintext's, so the segment needs no second
// buffer. Verified only when every frame opened and the ciphertext digest is the inventory's.
void cloud_receive_open_in_place(CloudReceivePrepared &prepared, const CloudReceiveSegment &segment,
                                 const std::atomic_bool &cancelled);

// Drives one fetched segment through hashing, decryption of every frame as its own task and
// assembly (in place: one task opening it whole), on the governor's CPU pool. Lives on the thread the CPU owner was registered for;
// completions come back there and do nothing once this object is gone or `current` says no.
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

    CloudSegmentPreparation(TransferResources &resources,
                            std::shared_ptr<TransferResourceOwner> owner,
                            std::shared_ptr<const CloudReceiveSegment> segment,
                            std::shared_ptr<CloudReceivePrepared> prepared, Hooks hooks);

    // One step: submits what the phase allows; a refused submission is tried again by the next
    // call unless the pool is gone.
    void step();
    // A hashing or assembly task is in flight.
    bool preparing() const { return preparing_; }
    const std::shared_ptr<CloudReceivePrepared> &prepared() const { return prepared_; }

private:
    bool submit_common();
    bool submit_frame(quint64 frame);
    void refused();
    void common_done(std::exception_ptr error);
    void frame_done(quint64 frame, std::exception_ptr error);
    void fail(int status, const QString &message, bool receive);

    TransferResources &resources_;
    std::shared_ptr<TransferResourceOwner> owner_;
    std::shared_ptr<const CloudReceiveSegment> segment_;
    std::shared_ptr<CloudReceivePrepared> prepared_;
    Hooks hooks_;
    bool preparing_ = false;
    bool finished_ = false;
};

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
