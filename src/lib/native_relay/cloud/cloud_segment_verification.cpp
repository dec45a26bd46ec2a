#include "native_relay/cloud/cloud_segment_verification.h"

#include "native_relay/governor/transfer_resources.h"

#include <QElapsedTimer>

#include <algorithm>
#include <stdexcept>

namespace vorlen::native {

namespace {

const QString k_processing_unavailable = QStringLiteral("Cloud download processing is unavailable.");
const QString k_schedule_failed = QStringLiteral("Could not schedule cloud download processing.");
const QString k_processing_failed = QStringLiteral("Cloud download processing failed.");
const QString k_integrity_failed = QStringLiteral("Cloud segment integrity verification failed.");
const QString k_chain_failed = QStringLiteral("Cloud download checkpoint integrity failed.");
const QString k_write_failed = QStringLiteral("Could not durably write the cloud download.");
const QString k_order_invalid = QStringLiteral("Cloud download durable order is invalid.");
const QString k_initial_prefix = QString(128, QLatin1Char('0'));

void set_resident(const std::shared_ptr<TransferMemoryReservation> &reservation, quint64 bytes)
{
    if (reservation)
        (void)reservation->set_resident_bytes(bytes);
}

qint64 elapsed(const QElapsedTimer &timer)
{
    return timer.isValid() ? timer.elapsed() : 0;
}

QElapsedTimer start_if(bool timed)
{
    QElapsedTimer timer;
    if (timed)
        timer.start();
    return timer;
}

} // namespace

CloudReceivePrepared::~CloudReceivePrepared()
{
    set_resident(reservation, 0);
}

std::optional<CloudFrameRange> cloud_receive_frame_range(const cloud_transfer::SegmentLayout &layout,
                                                         quint64 frame)
{
    if (frame >= layout.frame_count || frame * k_cloud_frame_plaintext >= layout.plaintext_size)
        return std::nullopt;
    CloudFrameRange range;
    range.plain_size = std::min(layout.plaintext_size - frame * k_cloud_frame_plaintext,
                                k_cloud_frame_plaintext);
    range.cipher_offset = frame * (k_cloud_frame_plaintext + k_cloud_frame_overhead);
    range.cipher_size = range.plain_size + k_cloud_frame_overhead;
    if (range.cipher_offset + range.cipher_size > layout.ciphertext_size)
        return std::nullopt;
    return range;
}

void cloud_receive_hash_ciphertext(CloudReceivePrepared &prepared,
                                   const CloudReceiveSegment &segment,
                                   const std::atomic_bool &cancelled)
{
    prepared.verified = false;
    if (cancelled.load())
        return;
    const QElapsedTimer timer = start_if(segment.timed);
    prepared.ciphertext_sha512 = cloud_transfer::sha512_digest(prepared.ciphertext).toHex();
    prepared.hash_ms = elapsed(timer);
    prepared.verified = !segment.expected_sha512.isEmpty()
                        && prepared.ciphertext_sha512 == segment.expected_sha512
                        && !cancelled.load();
}

void cloud_receive_decrypt_frame(CloudReceivePrepared &prepared,
                                 const CloudReceiveSegment &segment, quint64 frame,
                                 const std::atomic_bool &cancelled)
{
    if (cancelled.load() || frame >= prepared.frames.size())
        return;
    CloudFramePrepared &slot = prepared.frames[frame];
    const QElapsedTimer timer = start_if(segment.timed);
    const auto range = cloud_receive_frame_range(segment.layout, frame);
    if (range && range->cipher_offset + range->cipher_size <= quint64(prepared.ciphertext.size())) {
        // A view: frames of one segment read the shared ciphertext side by side.
        const QByteArrayView view(prepared.ciphertext.constData() + range->cipher_offset,
                                  qsizetype(range->cipher_size));
        auto plaintext = cloud_transfer::decrypt_segment_frames(
            segment.job_key, segment.identity, segment.logical_size, segment.frames_per_segment,
            frame, 1, view);
        if (plaintext && quint64(plaintext->size()) == range->plain_size && !cancelled.load()) {
            slot.plaintext = std::move(*plaintext);
            slot.ok = true;
        }
    }
    slot.decryption_ms = elapsed(timer);
}

void cloud_receive_assemble(CloudReceivePrepared &prepared, const CloudReceiveSegment &segment,
                            const std::atomic_bool &cancelled)
{
    prepared.verified = false;
    if (cancelled.load())
        return;
    const QElapsedTimer timer = start_if(segment.timed);
    prepared.ciphertext = QByteArray();
    prepared.plaintext = QByteArray();
    prepared.plaintext.reserve(qsizetype(segment.layout.plaintext_size));
    for (auto &frame : prepared.frames) {
        if (cancelled.load())
            return;
        prepared.plaintext.append(frame.plaintext);
        frame.plaintext = QByteArray();
    }
    prepared.frames.clear();
    set_resident(prepared.reservation, quint64(prepared.plaintext.size()));
    prepared.plaintext_sha512 = cloud_transfer::sha512_digest(prepared.plaintext);
    prepared.hash_ms += elapsed(timer);
    prepared.verified = prepared.plaintext_sha512.size() == 64
                        && quint64(prepared.plaintext.size()) == segment.layout.plaintext_size
                        && !cancelled.load();
}

CloudSegmentPreparation::CloudSegmentPreparation(TransferResources &resources,
                                                 std::shared_ptr<TransferResourceOwner> owner,
                                                 std::shared_ptr<const CloudReceiveSegment> segment,
                                                 std::shared_ptr<CloudReceivePrepared> prepared,
                                                 Hooks hooks)
    : resources_(resources)
    , owner_(std::move(owner))
    , segment_(std::move(segment))
    , prepared_(std::move(prepared))
    , hooks_(std::move(hooks))
{
}

void CloudSegmentPreparation::step()
{
    if (finished_ || preparing_ || !prepared_ || !segment_ || (hooks_.current && !hooks_.current()))
        return;
    CloudReceivePrepared &prepared = *prepared_;
    try {
        switch (prepared.phase) {
        case 0:
        case 3:
            if (submit_common()) {
                prepared.phase = prepared.phase == 0 ? 1 : 4;
                preparing_ = true;
            } else {
                refused();
            }
            return;
        case 2: {
            const quint64 count = prepared.frames.size();
            const bool nothing_left = prepared.next_frame >= count;
            bool refused_one = false;
            while (prepared.next_frame < count) {
                if (!submit_frame(prepared.next_frame)) {
                    refused_one = true;
                    break;
                }
                ++prepared.next_frame;
            }
            if (prepared.frames_done == count) {
                prepared.phase = 3;
                step();
            } else if (refused_one || nothing_left) {
                refused();
            }
            return;
        }
        case 5:
            finished_ = true;
            if (hooks_.ready)
                hooks_.ready();
            return;
        default:
            return; // a task is in flight
        }
    } catch (...) {
        preparing_ = false;
        fail(500, k_schedule_failed, false);
    }
}

bool CloudSegmentPreparation::submit_common()
{
    auto prepared = prepared_;
    auto segment = segment_;
    const bool hashing = prepared->phase == 0;
    std::weak_ptr<CloudSegmentPreparation> self = weak_from_this();
    return resources_.submit_cpu(
        owner_,
        [prepared, segment, hashing](const std::atomic_bool &cancelled) {
            if (hashing)
                cloud_receive_hash_ciphertext(*prepared, *segment, cancelled);
            else
                cloud_receive_assemble(*prepared, *segment, cancelled);
        },
        [self](std::exception_ptr error) {
            if (auto preparation = self.lock())
                preparation->common_done(error);
        });
}

bool CloudSegmentPreparation::submit_frame(quint64 frame)
{
    auto prepared = prepared_;
    auto segment = segment_;
    std::weak_ptr<CloudSegmentPreparation> self = weak_from_this();
    return resources_.submit_cpu(
        owner_,
        [prepared, segment, frame](const std::atomic_bool &cancelled) {
            cloud_receive_decrypt_frame(*prepared, *segment, frame, cancelled);
        },
        [self, frame](std::exception_ptr error) {
            if (auto preparation = self.lock())
                preparation->frame_done(frame, error);
        });
}

void CloudSegmentPreparation::refused()
{
    // A busy pool is no failure: the next pump or frame completion submits again.
    if ((owner_ && owner_->stopped()) || resources_.snapshot().closed)
        fail(500, k_processing_unavailable, true);
}

void CloudSegmentPreparation::common_done(std::exception_ptr error)
{
    if (finished_ || (hooks_.current && !hooks_.current()))
        return;
    preparing_ = false;
    CloudReceivePrepared &prepared = *prepared_;
    if (error)
        return fail(500, k_processing_failed, false);
    if (!prepared.verified)
        return fail(400, k_integrity_failed, false);
    if (prepared.phase == 1) {
        prepared.frames.assign(segment_->layout.frame_count, CloudFramePrepared{});
        prepared.phase = 2;
    } else {
        prepared.phase = 5;
    }
    step();
}

void CloudSegmentPreparation::frame_done(quint64 frame, std::exception_ptr error)
{
    if (finished_ || (hooks_.current && !hooks_.current()))
        return;
    CloudReceivePrepared &prepared = *prepared_;
    if (error || frame >= prepared.frames.size() || !prepared.frames[frame].ok)
        return fail(error ? 500 : 400, k_integrity_failed, false);
    const CloudFramePrepared &result = prepared.frames[frame];
    ++prepared.frames_done;
    prepared.plain_bytes += quint64(result.plaintext.size());
    prepared.decryption_ms += result.decryption_ms;
    set_resident(prepared.reservation,
                 prepared.plain_bytes + quint64(prepared.ciphertext.size()));
    step();
}

void CloudSegmentPreparation::fail(int status, const QString &message, bool receive)
{
    finished_ = true;
    if (hooks_.failed)
        hooks_.failed(status, message, receive);
}

qint64 cloud_receive_resume_cursor(qint64 inventory_after, const std::optional<qint64> &rewind,
                                   const std::map<quint64, QJsonObject> &inventory,
                                   quint64 last_segment)
{
    qint64 cursor = inventory_after;
    if (rewind)
        cursor = std::min(cursor, *rewind);
    for (auto it = inventory.upper_bound(last_segment); it != inventory.end(); ++it)
        cursor = std::min(cursor,
                          qint64(it->second.value(QLatin1String("sequence")).toDouble()) - 1);
    return cursor;
}

std::optional<CloudReceiveWrite>
cloud_receive_next_write(const CloudReceiveDurableMark &mark,
                         std::shared_ptr<CloudReceivePrepared> prepared, qint64 cursor,
                         const QByteArray &job_key, quint64 file_ordinal, QString *error)
{
    if (!prepared || prepared->phase != 5)
        return std::nullopt;
    CloudReceiveWrite write;
    write.last_segment = mark.segments;
    write.bytes = mark.bytes + prepared->plaintext.size();
    write.cursor = cursor;
    write.checkpoint = mark.checkpoint;
    if (write.checkpoint) {
        CloudCheckpoint &checkpoint = *write.checkpoint;
        const QString chain = checkpoint.commitment_chain.isEmpty()
                                  ? cloud_checkpoint_initial_commitment(checkpoint)
                                  : checkpoint.commitment_chain;
        const QString prefix = checkpoint.recipient_prefix_sha512.isEmpty()
                                   ? k_initial_prefix
                                   : checkpoint.recipient_prefix_sha512;
        checkpoint.commitment_chain = cloud_checkpoint_next_commitment_digest(
            job_key, chain, file_ordinal, write.last_segment, prepared->ciphertext_sha512);
        checkpoint.recipient_prefix_sha512 =
            cloud_checkpoint_prefix_step_digest(prefix, prepared->plaintext_sha512);
        if (checkpoint.commitment_chain.isEmpty() || checkpoint.recipient_prefix_sha512.isEmpty()) {
            if (error != nullptr)
                *error = k_chain_failed;
            return std::nullopt;
        }
        checkpoint.next_committed_segment = write.last_segment + 1;
        checkpoint.server_availability_cursor = cursor;
    }
    write.prepared = std::move(prepared);
    return write;
}

bool cloud_receive_apply_write(CloudReceiveDurableMark &mark, const CloudReceiveWrite &write,
                               bool write_ok, QString *error)
{
    if (!write_ok || mark.segments != write.last_segment) {
        if (error != nullptr)
            *error = write_ok ? k_order_invalid : k_write_failed;
        return false;
    }
    mark.segments += 1;
    mark.bytes = write.bytes;
    mark.cursor = write.cursor;
    mark.checkpoint = write.checkpoint;
    return true;
}

} // namespace vorlen::native
