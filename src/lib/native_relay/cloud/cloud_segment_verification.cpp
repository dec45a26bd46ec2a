/*
 * Takes received cloud segments from fetched ciphertext to plaintext written to a file and counted
 * in a durable mark. CloudSegmentPreparation drives one segment, or a group opened together,
 * through numbered phases: CPU tasks fill the shared CloudReceivePrepared, and their completions
 * check it and move on. The transport's prepare_download picks what to open and builds the
 * preparations; write_next_segment then writes ready segments in index order. Segments may become
 * ready out of order, but the mark advances one segment at a time, after that segment's write has
 * succeeded.
 */
#include "native_relay/cloud/cloud_segment_verification.h"

#include "crypto_hash/sha512_lanes.h"
#include "native_relay/cloud/cloud_receive_state.h"
#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"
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
// Stands in for the plaintext prefix digest while a checkpoint has none. Its length is that of a
// SHA-512 digest in hex: 64 bytes at two characters each.
const QString k_verification_initial_prefix = QString(128, QLatin1Char('0'));

void set_resident(const std::shared_ptr<TransferMemoryReservation> &reservation, quint64 bytes)
{
    // Accounting is optional, so a segment without a reservation passes through here unchanged.
    // The result is dropped and never decides whether a segment goes on.
    if (reservation)
        (void)reservation->set_resident_bytes(bytes);
}

qint64 elapsed(const QElapsedTimer &timer)
{
    // A timer that start_if left unstarted is invalid and counts as 0 ms, so callers can store or
    // add the result without asking whether timing is on.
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
    // Covers segments abandoned at any stage: whatever bytes are still held go back, and the
    // reservation stops counting them, once the last task, record or write lets go of this object.
    set_resident(reservation, 0);
    if (buffers) {
        buffers->give_back(ciphertext);
        buffers->give_back(plaintext);
    }
}

// Maps a frame index to its place in the segment. Frames are full except perhaps the last, and
// each carries a fixed overhead. If a frame held 100 plain bytes with 16 of overhead, frame 2 of a
// 250-byte segment would have plain size 50, cipher offset 232 and cipher size 66.
std::optional<CloudFrameRange> cloud_receive_frame_range(const cloud_transfer::SegmentLayout &layout,
                                                         quint64 frame)
{
    // Refusing a frame that starts at or past the end of the plaintext also keeps the unsigned
    // subtraction below from wrapping round to a huge size.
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

void cloud_receive_begin_frames(CloudReceivePrepared &prepared, const CloudReceiveSegment &segment)
{
    // The slots must exist before the first frame task is submitted: tasks index this vector side
    // by side, so it must not be resized while they run.
    prepared.frames.assign(segment.layout.frame_count, CloudFramePrepared{});
    prepared.plaintext = QByteArray();
}

void cloud_receive_hash_ciphertext(CloudReceivePrepared &prepared,
                                   const CloudReceiveSegment &segment,
                                   const std::atomic_bool &cancelled)
{
    // Cleared before the cancel check, so a cancelled run leaves the segment unverified and
    // common_done cannot take it for a good one.
    prepared.verified = false;
    if (cancelled.load())
        return;
    const QElapsedTimer timer = start_if(segment.timed);
    prepared.ciphertext_sha512 = cloud_transfer::sha512_digest(prepared.ciphertext).toHex();
    prepared.hash_ms = elapsed(timer);
    // An empty expected digest never verifies. toHex writes lower-case hex, so the expected text
    // must be lower case too, or an otherwise equal digest is refused.
    prepared.verified = !segment.expected_sha512.isEmpty()
                        && prepared.ciphertext_sha512 == segment.expected_sha512
                        && !cancelled.load();
}

// Runs on a CPU task, possibly beside other frames of the same segment. It reads the shared
// ciphertext and writes to its own slot alone, which is why no lock is taken. A failure isn't
// reported from here: the slot's ok flag stays false and frame_done acts on it.
void cloud_receive_decrypt_frame(CloudReceivePrepared &prepared,
                                 const CloudReceiveSegment &segment, quint64 frame,
                                 const std::atomic_bool &cancelled)
{
    if (cancelled.load() || frame >= prepared.frames.size())
        return;
    CloudFramePrepared &slot = prepared.frames[frame];
    const QElapsedTimer timer = start_if(segment.timed);
    const auto range = cloud_receive_frame_range(segment.layout, frame);
    // The layout describes what should have arrived; this checks the bytes actually held, so the
    // view below cannot reach past the buffer.
    if (range && range->cipher_offset + range->cipher_size <= quint64(prepared.ciphertext.size())) {
        // A view: frames of one segment read the shared ciphertext side by side.
        const QByteArrayView view(prepared.ciphertext.constData() + range->cipher_offset,
                                  qsizetype(range->cipher_size));
        auto plaintext = cloud_transfer::decrypt_segment_frames(
            segment.job_key, segment.identity, segment.logical_size,
            segment.frames_per_segment, frame, 1, view);
        // A decrypted frame of the wrong length is refused as well, since assembly joins frames
        // without gaps and one short frame would shift all that follow.
        if (plaintext && quint64(plaintext->size()) == range->plain_size && !cancelled.load()) {
            slot.plaintext = std::move(*plaintext);
            slot.plain_size = range->plain_size;
            slot.ok = true;
        }
    }
    slot.decryption_ms = elapsed(timer);
}

// Joins the decrypted frames into one buffer and takes the plaintext digest. It must run after the
// last frame is done, because it gives up the ciphertext that the frame tasks read.
void cloud_receive_assemble(CloudReceivePrepared &prepared, const CloudReceiveSegment &segment,
                            const std::atomic_bool &cancelled)
{
    prepared.verified = false;
    if (cancelled.load())
        return;
    const QElapsedTimer timer = start_if(segment.timed);
    // The ciphertext goes before the plaintext buffer is reserved, so the two full-size buffers
    // are not held at once.
    if (prepared.buffers)
        prepared.buffers->give_back(prepared.ciphertext);
    prepared.ciphertext = QByteArray();
    prepared.plaintext = QByteArray();
    prepared.plaintext.reserve(qsizetype(segment.layout.plaintext_size));
    // Frames are joined by index, whatever order their tasks finished in, and each piece is freed
    // as soon as it is copied to limit the memory held twice.
    for (auto &frame : prepared.frames) {
        if (cancelled.load())
            return;
        prepared.plaintext.append(frame.plaintext);
        frame.plaintext = QByteArray();
    }
    prepared.frames.clear();
    set_resident(prepared.reservation, quint64(prepared.plaintext.size()));
    prepared.plaintext_sha512 = cloud_transfer::sha512_digest(prepared.plaintext);
    // Added to, not replaced: hash_ms already holds the time of the ciphertext hash from phase 0.
    prepared.hash_ms += elapsed(timer);
    prepared.verified = prepared.plaintext_sha512.size() == 64
                        && quint64(prepared.plaintext.size()) == segment.layout.plaintext_size
                        && !cancelled.load();
}

// Hashes and decrypts whole segments inside their own ciphertext buffers, several at a time. An
// early return leaves all members unverified, and one that does not open leaves just itself
// unverified; common_done turns that into a failure. Plaintext can be in place while verified is
// false, so the flag must be checked before the bytes are used.
void cloud_receive_open_in_place(std::span<const CloudReceiveMember> members,
                                 const std::atomic_bool &cancelled)
{
    for (const CloudReceiveMember &member : members)
        member.prepared->verified = false;
    if (members.empty() || members.size() > std::size_t(cloud_transfer::kMaxSegmentsOpenedTogether)
        || cancelled.load())
        return;
    const CloudReceiveSegment &first = *members.front().segment;
    const QElapsedTimer timer = start_if(first.timed);
    std::vector<cloud_transfer::SegmentOpening> openings;
    openings.reserve(members.size());
    for (const CloudReceiveMember &member : members) {
        const CloudReceiveSegment &segment = *member.segment;
        QByteArray &bytes = member.prepared->ciphertext;
        // Members are one job's segments of one size; anything else opens nothing.
        if (segment.job_key != first.job_key || segment.logical_size != first.logical_size
            || segment.frames_per_segment != first.frames_per_segment
            || quint64(bytes.size()) != segment.layout.ciphertext_size)
            return;
        cloud_transfer::SegmentOpening opening;
        opening.identity = segment.identity;
        // data() on a non-const QByteArray detaches it from other copies first, so the opening
        // overwrites bytes that belong to this member alone. The span stays valid because the
        // array is not resized until the opening is over.
        opening.segment = std::span<char>(bytes.data(), std::size_t(bytes.size()));
        openings.push_back(std::move(opening));
    }
    if (!cloud_transfer::open_segments_in_place(first.job_key, first.logical_size,
                                                first.frames_per_segment, openings)
        || cancelled.load())
        return;
    // The group was timed as a whole, so each member is given an equal share: 12 ms for 4 members
    // is recorded as 3 ms each, which keeps the job's total from being counted four times.
    const qint64 spent = elapsed(timer) / qint64(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        CloudReceivePrepared &prepared = *members[i].prepared;
        const CloudReceiveSegment &segment = *members[i].segment;
        const cloud_transfer::SegmentOpening &opening = openings[i];
        if (!opening.opened)
            continue;
        prepared.ciphertext_sha512 = opening.ciphertext_sha512.toHex();
        prepared.plaintext_sha512 = opening.plaintext_sha512;
        // Only after every frame opened and both digests are taken: the buffer holds plaintext now.
        prepared.plaintext = std::exchange(prepared.ciphertext, QByteArray());
        // The buffer still has ciphertext length, longer by the frame overhead. Keeping the first
        // plaintext_size bytes drops that tail.
        prepared.plaintext.resize(qsizetype(segment.layout.plaintext_size));
        prepared.frames.clear();
        prepared.frames_done = segment.layout.frame_count;
        prepared.plain_bytes = segment.layout.plaintext_size;
        prepared.hash_ms = spent;
        set_resident(prepared.reservation, quint64(prepared.plaintext.size()));
        // The ciphertext digest is compared after decryption here, because opening takes both
        // digests and decrypts in one call. A mismatch still stops the segment before it is marked
        // ready.
        prepared.verified = !segment.expected_sha512.isEmpty()
                            && prepared.ciphertext_sha512 == segment.expected_sha512
                            && prepared.plaintext_sha512.size() == 64 && !cancelled.load();
    }
}

CloudSegmentPreparation::CloudSegmentPreparation(TransferResources &resources,
                                                 std::shared_ptr<TransferResourceOwner> owner,
                                                 std::shared_ptr<const CloudReceiveSegment> segment,
                                                 std::shared_ptr<CloudReceivePrepared> prepared,
                                                 Hooks hooks)
    : CloudSegmentPreparation(resources, std::move(owner),
                              std::vector<Member>{{std::move(segment), std::move(prepared), std::move(hooks)}})
{
}

CloudSegmentPreparation::CloudSegmentPreparation(TransferResources &resources,
                                                 std::shared_ptr<TransferResourceOwner> owner,
                                                 std::vector<Member> members)
    : resources_(resources)
    , owner_(std::move(owner))
    , members_(std::move(members))
{
    // More than one member is accepted only if all open in place: the frame path in step() works
    // on the first member alone and would leave the others untouched.
    bool sound = !members_.empty()
                 && members_.size() <= std::size_t(cloud_transfer::kMaxSegmentsOpenedTogether);
    for (const Member &member : members_)
        sound = sound && member.segment && member.prepared
                && (members_.size() == 1 || member.segment->in_place);
    // Nothing to drive: step() does nothing, as for a preparation that finished.
    if (!sound)
        finished_ = true;
    // Other methods call members_.front() without asking, so an empty list gets a blank member.
    // finished_ is already set, and step() returns before using its null pointers.
    if (members_.empty())
        members_.push_back({});
}

bool CloudSegmentPreparation::current(const Member &member) const
{
    // A member without a current hook counts as wanted.
    return !member.hooks.current || member.hooks.current();
}

bool CloudSegmentPreparation::any_current() const
{
    return std::any_of(members_.begin(), members_.end(),
                       [this](const Member &member) { return current(member); });
}

// Moves the preparation as far as it can go without waiting. It may be called at any time, by the
// transport's pump or by a completion, and does nothing while a common task is in flight, after
// the end, or when no member is wanted any more.
void CloudSegmentPreparation::step()
{
    if (finished_ || preparing_ || !any_current())
        return;
    CloudReceivePrepared &prepared = *members_.front().prepared;
    try {
        // Phase 0 waits to submit the hash or in-place opening, 1 has it in flight, 2 runs the
        // frames, 3 waits to submit the assembly, 4 has that in flight and 5 is ready. In-place
        // segments go 0, 1, 5; others pass through all six. Group members move together, so the
        // first one's phase speaks for all.
        switch (prepared.phase) {
        case 0:
        case 3:
            if (submit_common()) {
                const int next = prepared.phase == 0 ? 1 : 4;
                for (const Member &member : members_)
                    member.prepared->phase = next;
                preparing_ = true;
            } else {
                // The phase is left at 0 or 3, so a later step() submits the same task again.
                refused();
            }
            return;
        case 2: {
            const quint64 count = prepared.frames.size();
            // Noted before the loop changes next_frame. If all frames were already submitted and
            // some are still out, this call has nothing to submit, so refused() checks whether the
            // pool has closed and their completions may never come.
            const bool nothing_left = prepared.next_frame >= count;
            bool refused_one = false;
            while (prepared.next_frame < count) {
                if (!submit_frame(prepared.next_frame)) {
                    refused_one = true;
                    break;
                }
                // Advanced only after a submission was accepted, so a refused frame is the first
                // one tried next time. With 8 frames and room for 3, frames 0 to 2 go out and the
                // next call starts at 3.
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
        case 5: {
            // Set before the hooks run, so a hook that leads back into step() finds nothing to do
            // and ready is not called twice.
            finished_ = true;
            // A ready hook may drop the last outside reference to this object; this one keeps it
            // alive until release_members has run.
            const std::shared_ptr<CloudSegmentPreparation> keep = weak_from_this().lock();
            for (const Member &member : members_) {
                if (member.hooks.ready && current(member))
                    member.hooks.ready();
            }
            release_members();
            return;
        }
        default:
            return; // a task is in flight
        }
    } catch (...) {
        preparing_ = false;
        fail(members_.front(), 500, k_schedule_failed, false);
    }
}

bool CloudSegmentPreparation::submit_common()
{
    // The task owns a copy of the members, so their buffers and segments outlive a
    // release_members() that runs while it is still working.
    std::vector<Member> members = members_;
    const bool hashing = members.front().prepared->phase == 0;
    // Weak, so a queued task does not keep an abandoned preparation alive; its completion then
    // does nothing. This needs the object to be owned by a shared_ptr, as otherwise the pointer is
    // empty and no completion arrives.
    std::weak_ptr<CloudSegmentPreparation> self = weak_from_this();
    return resources_.submit_cpu(
        owner_,
        [members = std::move(members), hashing](const std::atomic_bool &cancelled) {
            const CloudReceiveSegment &segment = *members.front().segment;
            CloudReceivePrepared &prepared = *members.front().prepared;
            if (hashing && segment.in_place) {
                std::vector<CloudReceiveMember> opening;
                for (const Member &member : members)
                    opening.push_back({member.prepared.get(), member.segment.get()});
                cloud_receive_open_in_place(opening, cancelled);
            } else if (hashing) {
                cloud_receive_hash_ciphertext(prepared, segment, cancelled);
            } else {
                cloud_receive_assemble(prepared, segment, cancelled);
            }
        },
        [self](std::exception_ptr error) {
            if (auto preparation = self.lock())
                preparation->common_done(error);
        });
}

bool CloudSegmentPreparation::submit_frame(quint64 frame)
{
    auto prepared = members_.front().prepared;
    auto segment = members_.front().segment;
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
        fail(members_.front(), 500, k_processing_unavailable, true);
}

void CloudSegmentPreparation::common_done(std::exception_ptr error)
{
    if (finished_ || !any_current())
        return;
    preparing_ = false;
    for (const Member &member : members_) {
        // A member no longer wanted is skipped, so its bad digest cannot fail the segments that
        // still are.
        if (!current(member))
            continue;
        // One task served the whole group, so its exception is reported once, through the first
        // member still wanted, and fail() ends the preparation for all of them.
        if (error)
            return fail(member, 500, k_processing_failed, false);
        if (!member.prepared->verified)
            return fail(member, 400, k_integrity_failed, false);
    }
    for (const Member &member : members_) {
        CloudReceivePrepared &prepared = *member.prepared;
        // Opening in place has already produced the plaintext and its digest, so the frame and
        // assembly phases are skipped.
        if (prepared.phase == 1 && member.segment->in_place) {
            prepared.phase = 5;
        } else if (prepared.phase == 1) {
            cloud_receive_begin_frames(prepared, *member.segment);
            prepared.phase = 2;
        } else {
            prepared.phase = 5;
        }
    }
    step();
}

void CloudSegmentPreparation::frame_done(quint64 frame, std::exception_ptr error)
{
    const Member &member = members_.front();
    // Frames finish independently. Once one has failed, the completions of the others still arrive
    // and must not report again or touch released members.
    if (finished_ || !current(member))
        return;
    CloudReceivePrepared &prepared = *member.prepared;
    if (error || frame >= prepared.frames.size() || !prepared.frames[frame].ok)
        return fail(member, error ? 500 : 400, k_integrity_failed, false);
    const CloudFramePrepared &result = prepared.frames[frame];
    ++prepared.frames_done;
    prepared.plain_bytes += result.plain_size;
    prepared.decryption_ms += result.decryption_ms;
    // While frames are being decrypted, memory holds both forms: with 1000 bytes of ciphertext and
    // two frames of 300 done, 1600 bytes are counted. Assembly later lowers this to the plaintext
    // alone.
    set_resident(prepared.reservation,
                 prepared.plain_bytes + quint64(prepared.ciphertext.size()));
    step();
}

// Ends the preparation and reports through one member's hook. The receive flag picks the route in
// the transport's hook: receive_failure when true, job->fail when false.
void CloudSegmentPreparation::fail(const Member &member, int status, const QString &message,
                                   bool receive)
{
    finished_ = true;
    // The failure may end the receive and, with it, the last record holding this preparation.
    const std::shared_ptr<CloudSegmentPreparation> keep = weak_from_this().lock();
    if (member.hooks.failed)
        member.hooks.failed(status, message, receive);
    release_members();
}

void CloudSegmentPreparation::release_members()
{
    // Each record keeps its own segment from here on: a group still holding them all would keep
    // every member's memory reserved until the last of them was written.
    for (Member &member : members_) {
        member.prepared.reset();
        member.segment.reset();
        member.hooks = Hooks{};
    }
}

int cloud_receive_opening_most(unsigned prefetch_limit, bool in_place, bool side_by_side,
                               bool memory_constrained)
{
    if (!in_place || !side_by_side || memory_constrained)
        return 1;
    // Half the prefetch limit, so that a group can be opened while others are still being fetched.
    // A limit of 9 gives at most 4. If the result is below the lane count from which vector
    // hashing is used, segments are opened one by one instead.
    const int most = int(std::min<unsigned>(prefetch_limit / 2, unsigned(cloud_transfer::kMaxSegmentsOpenedTogether)));
    return most < crypto::Sha512Lanes::kVectorFromLanes ? 1 : most;
}

// Picks the segments to open next, or none if waiting is better. Candidates must come in index
// order, as from the downloads map: the front of the group is compared with the write position.
// For example, with most 4 and write position 10, fetched 11 and 12 wait while 13 is still
// fetching, but fetched 10 and 11 go at once.
std::vector<quint64> cloud_receive_opening_group(const std::vector<CloudOpeningCandidate> &downloads,
                                                 quint64 write_position, quint64 ahead, int most)
{
    std::vector<quint64> group;
    if (most <= 1) {
        for (const CloudOpeningCandidate &download : downloads) {
            // Opening one by one is held to a window: at write position 10 with ahead 2, segments
            // 10 and 11 may start and 12 waits.
            if (download.fetched && !download.started && download.index < write_position + ahead)
                return {download.index};
        }
        return group;
    }
    bool fetching = false;
    std::optional<quint64> size;
    for (const CloudOpeningCandidate &download : downloads) {
        if (download.started)
            continue;
        if (!download.fetched) {
            fetching = true;
            continue;
        }
        // The first waiting segment sets the size for the group. One of another size, such as a
        // shorter last segment, is passed over and picked in a later round.
        if (!size)
            size = download.ciphertext_size;
        if (download.ciphertext_size == *size && group.size() < std::size_t(most))
            group.push_back(download.index);
    }
    // The next segment to write waits for no group to fill: the writes, the checkpoint and
    // every segment past it would wait with it.
    const bool next_to_write = !group.empty() && group.front() == write_position;
    if (group.size() < std::size_t(most) && fetching && !next_to_write)
        group.clear();
    return group;
}

// Finds how far the availability cursor may be saved. It stays below the sequence of each listed
// segment after last_segment, so none of those not yet written is skipped on resuming. With
// inventory_after 40, a rewind of 35 and a later segment of sequence 33, the result is 32.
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

// Works out what the mark will be after this segment, without changing the mark. The result is
// held until the write succeeds and cloud_receive_apply_write adopts it. An empty result without
// an error text means the segment was not ready.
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
        // A checkpoint with no chain yet starts from an initial value derived from the checkpoint
        // itself; later segments continue from the stored one, so the result depends on their
        // order.
        const QString chain = checkpoint.commitment_chain.isEmpty()
                                  ? cloud_checkpoint_initial_commitment(checkpoint)
                                  : checkpoint.commitment_chain;
        const QString prefix = checkpoint.recipient_prefix_sha512.isEmpty()
                                   ? k_verification_initial_prefix
                                   : checkpoint.recipient_prefix_sha512;
        // The commitment chain covers the ciphertext digest and the prefix below covers the
        // plaintext digest. Both were stored during preparation, so neither needs the ciphertext,
        // which is gone by now.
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
    // The mark must still stand at the segment this write was built for. Otherwise its bytes and
    // checkpoint come from another starting point, and the mark is left as it was.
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

// A receiving job's segments from fetched ciphertext to durable plaintext.

void CloudRelayTransport::prepare_download(const std::shared_ptr<Job> &job,
                                           unsigned long long index, unsigned long long epoch)
{
    if (!receive_current(job, epoch))
        return;
    CloudReceiveState &rx = *job->rx;
    const auto found = rx.downloads.find(index);
    if (found == rx.downloads.end() || !found->second->prepared || found->second->ready)
        return;
    // A preparation already under way gets another push. This is how work turned away by a busy
    // pool is submitted again. The local copy keeps it alive if the step removes the record.
    if (found->second->preparation) {
        const std::shared_ptr<CloudSegmentPreparation> preparation = found->second->preparation;
        preparation->step();
        return;
    }
    const CloudTransferContext &c = job->context;
    const int most = cloud_receive_opening_most(rx.prefetch_limit, !c.payload_budget,
                                                crypto::Sha512Lanes::vector_unit_available(),
                                                c.resources->snapshot().memory_constrained);
    // What one segment's tasks need, and the hooks that bring its completion back to its record.
    const auto member_of = [this, &job, &c, epoch](quint64 index,
                                                 const std::shared_ptr<CloudReceiveDownload> &record) {
        auto segment = std::make_shared<CloudReceiveSegment>();
        segment->job_key = c.job_key;
        segment->identity = {c.transfer_id, c.file_id,
                             quint64(record->item.value(QLatin1String("generation")).toDouble()),
                             index,
                             quint64(record->item.value(QLatin1String("attempt")).toDouble())};
        segment->logical_size = quint64(c.logical_size);
        segment->frames_per_segment = c.frames_per_segment;
        segment->layout = record->layout;
        segment->expected_sha512 = record->item.value(QLatin1String("sha512")).toString().toLatin1();
        segment->timed = job->performance.enabled();
        // With a payload budget, segments take the frame-by-frame path, and the same test holds
        // cloud_receive_opening_most to groups of one.
        segment->in_place = !c.payload_budget;
        const QPointer<CloudRelayTransport> self = this;
        const std::weak_ptr<Job> weak = job;
        const std::weak_ptr<CloudReceiveDownload> weak_record = record;
        const auto current = [self, weak, weak_record, index, epoch]() {
            const auto job = weak.lock();
            const auto record = weak_record.lock();
            if (!self || !record || !self->receive_current(job, epoch))
                return false;
            // The same index may by now belong to a newer download, so the record itself is
            // compared; a result for the old one is then ignored.
            const auto at = job->rx->downloads.find(index);
            return at != job->rx->downloads.end() && at->second == record;
        };
        CloudSegmentPreparation::Hooks hooks{
            current,
            [self, weak, weak_record]() {
                const auto job = weak.lock();
                const auto record = weak_record.lock();
                if (!self || !job || !record || !record->prepared)
                    return;
                // The digest is copied to the record before ready is set, since ready is what lets
                // write_next_segment pick the segment up.
                record->sha512 = record->prepared->ciphertext_sha512;
                record->ready = true;
                job->add_performance_stage("hash_ms", double(record->prepared->hash_ms));
                job->add_performance_stage("decryption_ms", double(record->prepared->decryption_ms));
                self->queue_receive(job);
            },
            [self, weak](int status, const QString &message, bool receive) {
                const auto job = weak.lock();
                if (!self || !job)
                    return;
                if (receive)
                    self->receive_failure(job, status, message);
                else
                    job->fail(status, message);
            }};
        return CloudSegmentPreparation::Member{std::move(segment), record->prepared, std::move(hooks)};
    };
    // Each pass starts one group and marks its records as started, so the candidates shrink until
    // no group is left to open.
    for (;;) {
        // Looked up again each time: a step may have ended this receive.
        const CloudReceiveState &now = *job->rx;
        std::vector<CloudOpeningCandidate> candidates;
        candidates.reserve(now.downloads.size());
        for (const auto &[at, record] : now.downloads)
            candidates.push_back({at, record->layout.ciphertext_size, bool(record->prepared),
                                  bool(record->preparation) || record->ready});
        // Writes go in order: segments far past the write position wait with their ciphertext,
        // so the next one to write does not share the processors with every segment fetched
        // meanwhile.
        const std::vector<quint64> group =
            cloud_receive_opening_group(candidates, now.durable.segments, k_cloud_prepare_ahead, most);
        if (group.empty())
            return;
        std::vector<CloudSegmentPreparation::Member> members;
        std::vector<std::shared_ptr<CloudReceiveDownload>> records;
        for (const quint64 member : group) {
            const std::shared_ptr<CloudReceiveDownload> record = now.downloads.at(member);
            members.push_back(member_of(member, record));
            records.push_back(record);
        }
        const auto preparation =
            std::make_shared<CloudSegmentPreparation>(*c.resources, job->cpu_owner, std::move(members));
        for (const auto &record : records) {
            // All records of the group share one preparation. Setting it before step() keeps the
            // next pass from choosing the same segments again.
            record->preparation = preparation;
            // The activity vocabulary has no "verifying_download".
            if (record->activity.phase != QLatin1String("verifying"))
                job->activity_set(record->activity, QStringLiteral("verifying"));
        }
        if (!receive_current(job, epoch))
            return;
        preparation->step();
        // step() can fail the job through a hook, so the receive is checked before the loop reads
        // job->rx again.
        if (!receive_current(job, epoch))
            return;
    }
}

// Starts the write of the next segment in order, with at most one write pending. It returns true
// when there is nothing to do yet or a write is under way, and false when the receive failed or is
// no longer current.
bool CloudRelayTransport::write_next_segment(const std::shared_ptr<Job> &job)
{
    CloudReceiveState &rx = *job->rx;
    if (!rx.durable_write) {
        const auto found = rx.downloads.find(rx.durable.segments);
        if (found == rx.downloads.end() || !found->second->ready)
            return true;
        if (!found->second->prepared)
            return false;
        const qint64 cursor = cloud_receive_resume_cursor(rx.inventory_after, rx.inventory.rewind,
                                                          rx.inventory.items, rx.durable.segments);
        QString error;
        auto write = cloud_receive_next_write(rx.durable, found->second->prepared, cursor,
                                              job->context.job_key, job->context.file_ordinal,
                                              &error);
        if (!write) {
            receive_failure(job, 500, error.isEmpty()
                                          ? QStringLiteral("Cloud download checkpoint integrity failed.")
                                          : error);
            return false;
        }
        rx.durable_write = std::move(*write);
    }
    // State 0 is a write built but not accepted by storage, and 1 is one in flight. A pending
    // write is kept between calls, so a retry sends the same bytes and checkpoint.
    if (rx.durable_write->state != 0)
        return true;
    const auto record = rx.downloads.find(rx.durable_write->last_segment);
    if (record != rx.downloads.end())
        job->activity_set(record->second->activity, QStringLiteral("saving"));
    if (job != job_ || !job->control_current())
        return false;
    const std::shared_ptr<CloudReceivePrepared> prepared = rx.durable_write->prepared;
    const quint64 segment = rx.durable_write->last_segment;
    const QPointer<CloudRelayTransport> self = this;
    const std::weak_ptr<Job> weak = job;
    // The offset is the count of bytes already durable, so segments land end to end. The buffer
    // carries the reservation and the prepared segment along with the bytes.
    const auto status = rx.lifetime->file_session->write(
        rx.durable.bytes, TransferFileBuffer{prepared->reservation, prepared, prepared->plaintext, 0},
        [self, weak, prepared, segment](TransferFileResult result) {
            const auto job = weak.lock();
            if (!self || !job || job != self->job_ || !job->rx || job->cancelled || job->stopped)
                return;
            CloudReceiveState &rx = *job->rx;
            // A completion counts only for the write that is pending now, matched by both buffer
            // and segment index.
            if (!rx.durable_write || rx.durable_write->prepared != prepared
                || rx.durable_write->last_segment != segment)
                return;
            job->add_performance_stage("write_ms", double(result.elapsed_ms));
            QString error;
            // The mark moves here and not at submission, so it never counts bytes whose write has
            // not succeeded.
            if (!cloud_receive_apply_write(rx.durable, *rx.durable_write, result.ok, &error)) {
                rx.durable_write.reset();
                self->receive_failure(job, 500, error);
                return;
            }
            const auto record = rx.downloads.find(segment);
            if (record != rx.downloads.end()) {
                record->second->durable = true;
                job->activity_set(record->second->activity, QStringLiteral("recording_progress"));
            }
            // Durable now: the plaintext goes, the reservation shrinks to what the record keeps.
            if (prepared->buffers)
                prepared->buffers->give_back(prepared->plaintext);
            prepared->plaintext = QByteArray();
            // The reservation is cut to 32 MiB at most: a grant of 100 MiB becomes 32, while one
            // of 8 stays at 8.
            if (prepared->reservation) {
                (void)prepared->reservation->set_resident_bytes(0);
                (void)prepared->reservation->reduce_to(
                    std::min<std::uint64_t>(prepared->reservation->granted_bytes(), 32ULL * 1048576));
                prepared->reservation->release_retained_lifetime();
            }
            cloud_relay_transport_detail::test_point("cloud.receive.segment_written");
            // Cleared before the receive is queued again, so the next write_next_segment builds a
            // write for the following segment.
            rx.durable_write.reset();
            if (!job->paused && job->control_current())
                self->queue_receive(job);
        },
        job->performance.enabled());
    // Any status other than accepted or unavailable leaves the state at 0, and a later call
    // submits the write again.
    if (status == TransferFileSubmitStatus::accepted) {
        rx.durable_write->state = 1;
    } else if (status == TransferFileSubmitStatus::unavailable) {
        receive_failure(job, 500, QStringLiteral("Cloud download storage is unavailable."));
        return false;
    }
    return true;
}

} // namespace vorlen::native
