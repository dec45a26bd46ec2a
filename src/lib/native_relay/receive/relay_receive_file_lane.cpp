/*
 * Writes received bytes into one file through a TransferFileSession and turns each finished write
 * into a receipt that the owner must consume before it can commit again. Public calls submit
 * asynchronous work and set the phase; the completions record the outcome in a State shared with
 * the lane, and pump() carries on the steps that need polling: digest commit, prefix rebuild and
 * replay comparison. The usual order is attach, commit or commit_batch, pump until a receipt is
 * there, consume_receipt, and then the next commit or a rewind. With a streamed digest, bytes
 * count as durable once both the write and the hash over them have ended. Closing is final: no
 * path leads out of that phase.
 */
#include "native_relay/receive/relay_receive_file_lane.h"

#include "native_relay/files/transfer_stage.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <stdexcept>

namespace vorlen::native {

namespace {

constexpr long long max_batch_span = 8388608;
// Prefix read per rebuild step, equal to the spacing of the digest's kept states, so a rebuild
// that starts on a 1 MiB boundary stays on boundaries until its last, possibly shorter, step.
constexpr long long rebuild_chunk = 1048576;
// The submitting methods return either one of these or a TransferFileSubmitStatus cast by code_of,
// so the two sets of numbers have to agree.
constexpr int accepted = 0;
constexpr int deferred = 1;
constexpr int refused = 2;

// fail_stopped stores this text and pump() compares the stored error with it to recognise a stop
// already reported, so both must use the same constant.
const char *const lane_stopped_text = "Zazuv file processing stopped.";

int code_of(TransferFileSubmitStatus status)
{
    return static_cast<int>(status);
}

} // namespace

// The lane owns this through a shared_ptr while completions hold weak ones, so a completion that
// arrives after the lane is gone finds nothing to change.
struct RelayReceiveFileLane::State
{
    // Held until the bytes are both written and hashed, because a refused digest start is tried
    // again from here. A replay needs it for the comparison instead.
    std::optional<RelayReceiveFrame> pending_frame;
    std::shared_ptr<const RelayReceiveBatch> pending_batch;
    std::optional<TransferFileBuffer> readback;
    std::optional<std::future<bool>> comparison;
    std::optional<bool> comparison_result;
    // Filled when the write ends but shown to callers in receipt_pending alone. With a digest,
    // pump_writing takes end_offset from it in between.
    RelayReceiveFileReceipt receipt;
    Phase phase = Phase::detached;
    // Raised by attach, commit, commit_batch and rewind before they submit. A completion carrying
    // an older number is ignored.
    std::uint64_t generation = 0;
    // End of the content the lane vouches for. With a digest it trails the file write until the
    // digest over the same bytes is committed.
    long long durable_offset = 0;
    QString error;
    std::shared_ptr<RelayReceiveReadyNotification> ready_notification;
    // The notification in force when the write was submitted; weak, so that it does not keep a
    // replaced callback alive.
    std::weak_ptr<RelayReceiveReadyNotification> pending_notification;
    std::uint64_t pending_generation = 0;
    bool pending_notifies = false;
    std::unique_ptr<RelayReceiveDigest> digest;
    // Set when the write itself has succeeded, leaving the digest as the one thing pump_writing
    // still waits for.
    bool awaiting_digest = false;
    // The digest over the bytes in flight was started with a wake-up for this generation.
    std::uint64_t digest_notifying_generation = 0;
    // Where the digest must stand again after a rewind. The lane stays in rebuilding until it gets
    // there and the file has been checked.
    long long rebuild_target = 0;
    bool rebuild_read_in_flight = false;
    bool rebuild_inspect_in_flight = false;
    // The chunk being hashed. It is kept until the digest commits, since its size says how far the
    // offset moves.
    std::optional<TransferFileBuffer> rebuild_buffer;
    std::shared_ptr<TransferMemoryReservation> rebuild_reservation;
    // Content identity reported by the latest file operation; later steps compare against it to
    // notice that the file has changed.
    std::optional<RelayCommitFileIdentity> identity;
};

namespace {

using State = RelayReceiveFileLane::State;
using Phase = RelayReceiveFileLane::Phase;

// The state a completion may still change: alive, not superseded and not closing.
std::shared_ptr<State> current(const std::weak_ptr<State> &weak, std::uint64_t generation)
{
    auto state = weak.lock();
    // request_close does not raise the generation, so the phase has to be tested as well or a late
    // completion could reopen a closing lane.
    if (!state || state->generation != generation || state->phase == Phase::closing)
        return nullptr;
    return state;
}

void run(const std::function<void(std::exception_ptr)> &completion)
{
    if (completion)
        completion({});
}

} // namespace

// Must run on the thread that will own the lane, not on an execution worker: owner_object_ belongs
// to the constructing thread, and set_ready_callback later insists on that same thread.
RelayReceiveFileLane::RelayReceiveFileLane(std::shared_ptr<TransferResources> resources,
    bool streamed_digest, std::shared_ptr<TransferMemoryReservation> digest_reservation)
    : resources_(std::move(resources))
{
    const char *refusal = "Zazuv receive file ownership requires its orchestration lane.";
    if (!resources_ || TransferResources::is_execution_worker())
        throw std::invalid_argument(refusal);
    owner_object_ = std::make_unique<QObject>();
    owner_ = resources_->register_owner(owner_object_.get(), 256);
    if (!owner_)
        throw std::invalid_argument(refusal);
    session_ = std::make_unique<TransferFileSession>(resources_);
    state_ = std::make_shared<State>();
    if (streamed_digest)
        state_->digest = std::make_unique<RelayReceiveDigest>(resources_,
            std::move(digest_reservation));
}

RelayReceiveFileLane::~RelayReceiveFileLane()
{
    // An exception leaving a destructor would end the program, so a failing cancel or close
    // request is swallowed.
    try {
        resources_->cancel(owner_);
        if (session_)
            session_->request_close({});
    } catch (...) {
    }
}

std::function<void(std::exception_ptr)> RelayReceiveFileLane::ready_completion() const
{
    // Bound to the notification installed at this moment. The result can be empty, which is why
    // run() and the submitting methods test it.
    return receive_ready_completion(state_->ready_notification, {});
}

bool RelayReceiveFileLane::owner_idle() const
{
    return !owner_ || owner_->idle();
}

bool RelayReceiveFileLane::digest_settled() const
{
    return !state_->digest || state_->digest->settled();
}

void RelayReceiveFileLane::set_ready_callback(std::function<void()> callback)
{
    if (QThread::currentThread() != owner_object_->thread()
        || TransferResources::is_execution_worker())
        throw std::logic_error("Zazuv file readiness was configured on the wrong lane.");
    // Dropped before the checks, so an empty callback, or a call on a closing lane, leaves none
    // installed. A write already in flight is then no longer reported by
    // has_pending_ready_notification.
    state_->ready_notification.reset();
    if (!callback || state_->phase == Phase::closing)
        return;
    auto notification = std::make_shared<RelayReceiveReadyNotification>();
    notification->lane_thread = std::this_thread::get_id();
    notification->callback = std::move(callback);
    state_->ready_notification = std::move(notification);
}

// Answers deferred while an earlier attach is running or the digest cannot prepare yet, and
// refused in any other phase but detached, so a lane that failed to attach cannot be attached
// again.
int RelayReceiveFileLane::attach(const QFile &file, const QString &path,
    std::shared_ptr<TransferMemoryReservation> reservation, long long expected_size)
{
    State &s = *state_;
    if (s.phase == Phase::attaching)
        return deferred;
    if (s.phase != Phase::detached)
        return refused;
    if (s.digest && !s.digest->prepare())
        return deferred;
    const std::uint64_t generation = ++s.generation;
    // The completion captures the reservation, which keeps that memory booked for as long as the
    // completion exists.
    const auto status = session_->attach_certified_file(file, path,
        [weak = std::weak_ptr<State>(state_), generation, reservation = std::move(reservation),
            completion = ready_completion()](TransferFileResult result) {
            const auto state = current(weak, generation);
            if (!state)
                return;
            state->error = result.error;
            // Existing content counts as durable at once, but attaching does not hash it. With a
            // digest, new writes must start at the digest's own offset, so a resumed file needs a
            // rewind to have its prefix hashed first.
            state->durable_offset = result.ok ? result.size : 0;
            state->identity = result.content_identity;
            state->phase = result.ok ? Phase::ready : Phase::failed;
            run(completion);
        },
        s.digest != nullptr);
    if (status != TransferFileSubmitStatus::accepted)
        return code_of(status);
    // The result is ignored because the size is a hint; the attach goes on without it.
    if (expected_size > 0 && file.isWritable())
        (void)session_->hint_size(expected_size);
    // Set after acceptance, so a submission that was not accepted leaves the lane detached and the
    // caller can try again.
    s.phase = Phase::attaching;
    return accepted;
}

// A new frame is written; a replayed one is taken to be in the file already, so it is read back
// and compared by pump_comparing, and the file stays as it is.
int RelayReceiveFileLane::commit(const RelayReceiveFrame &frame, bool replay)
{
    State &s = *state_;
    if (s.phase != Phase::ready || !frame.ok || !frame.payload)
        return refused;
    // The digest takes bytes in file order without gaps: at offset 4096 it admits a frame at 4096
    // but not one at 8192. Replays are not hashed, so they are exempt.
    if (!replay && s.digest && frame.offset != s.digest->offset())
        return refused;
    const std::uint64_t generation = ++s.generation;
    const auto completion = ready_completion();
    const std::weak_ptr<State> weak = state_;
    const long long start = frame.offset;
    // Exclusive end: a frame of 1024 bytes at 4096 ends at 5120, where the next one starts.
    const long long end = frame.offset + frame.payload->bytes.size();
    TransferFileSubmitStatus status;
    if (!replay) {
        status = session_->write(frame.offset, *frame.payload,
            [weak, generation, completion, start, end](TransferFileResult result) {
                const auto state = current(weak, generation);
                if (!state)
                    return;
                if (!result.ok) {
                    state->error = result.error;
                    state->pending_frame.reset();
                    state->phase = Phase::failed;
                } else {
                    state->identity = result.content_identity;
                    state->receipt = RelayReceiveFileReceipt {};
                    state->receipt.committed = true;
                    state->receipt.start_offset = start;
                    state->receipt.end_offset = end;
                    // The first time comes from the file operation, the second is taken here, so
                    // their difference shows how long the completion took to arrive.
                    state->receipt.io_finished_at = result.completed_at;
                    state->receipt.completed_at = std::chrono::steady_clock::now();
                    if (state->digest) {
                        // The phase stays at writing and the frame is kept; pump_writing finishes
                        // the commit when the hash is ready too.
                        state->awaiting_digest = true;
                    } else {
                        state->durable_offset = end;
                        state->pending_frame.reset();
                        state->phase = Phase::receipt_pending;
                    }
                }
                run(completion);
            },
            false, true, s.digest != nullptr);
    } else {
        status = session_->read(frame.offset, frame.payload->bytes.size(),
            frame.payload->reservation,
            [weak, generation, completion](TransferFileResult result) {
                const auto state = current(weak, generation);
                if (!state)
                    return;
                if (!result.ok || !result.buffer) {
                    state->error = result.error;
                    state->pending_frame.reset();
                    state->phase = Phase::failed;
                } else {
                    state->readback = std::move(result.buffer);
                    state->phase = Phase::comparing;
                }
                run(completion);
            },
            false, frame.payload->caller_value);
    }
    if (status != TransferFileSubmitStatus::accepted)
        return code_of(status);
    // These fields and the phase are set after submission, so the completion has to run later on
    // the owner's thread. Run inside the call, its outcome would be overwritten here.
    s.pending_frame = frame;
    s.awaiting_digest = false;
    s.pending_notification = s.ready_notification;
    s.pending_generation = generation;
    s.pending_notifies = completion != nullptr;
    s.phase = replay ? Phase::reading_back : Phase::writing;
    // Has to follow the assignments above, since it reads the pending frame and the phase's
    // generation from the state.
    if (!replay)
        start_pending_digest();
    return accepted;
}

// Writes up to eight adjoining frames as one operation with a single receipt. All checks come
// before the generation is raised, so a refused batch changes nothing.
int RelayReceiveFileLane::commit_batch(std::shared_ptr<const RelayReceiveBatch> batch)
{
    State &s = *state_;
    if (s.phase != Phase::ready || !batch || batch->frames.empty() || batch->frames.size() > 8
        || batch->start < 0 || batch->end < batch->start
        || batch->end - batch->start > max_batch_span
        || (s.digest && batch->start != s.digest->offset()))
        return refused;
    QList<TransferFileBuffer> buffers;
    // The frames must tile the batch exactly. With start 0 and end 3000, frames of 1000 bytes at 0
    // and 2000 bytes at 1000 move this to 1000, then 3000; a second frame at 1200 would leave a
    // gap and is refused.
    long long at = batch->start;
    for (const auto &frame : batch->frames) {
        // The size is compared with the room left instead of being added first, so `at` cannot
        // pass the end or overflow.
        if (!frame.ok || !frame.payload || frame.offset != at
            || frame.payload->bytes.size() > batch->end - at)
            return refused;
        at += frame.payload->bytes.size();
        buffers.append(*frame.payload);
    }
    if (at != batch->end)
        return refused;
    const std::uint64_t generation = ++s.generation;
    const auto completion = ready_completion();
    const long long start = batch->start;
    const long long end = batch->end;
    // The batch goes along with the write and into the completion, so its frames outlive the
    // operation and can be handed on in the receipt.
    const auto status = session_->write_gather(start, std::move(buffers), batch,
        [weak = std::weak_ptr<State>(state_), generation, completion, start, end, batch](
            TransferFileResult result) {
            const auto state = current(weak, generation);
            if (!state)
                return;
            if (!result.ok) {
                state->error = result.error;
                state->pending_batch.reset();
                state->phase = Phase::failed;
            } else {
                state->receipt = RelayReceiveFileReceipt {};
                state->receipt.committed = true;
                state->receipt.start_offset = start;
                state->receipt.end_offset = end;
                state->receipt.batch = batch;
                state->receipt.write_counters = result.gather;
                state->receipt.io_finished_at = result.completed_at;
                state->receipt.completed_at = std::chrono::steady_clock::now();
                state->identity = result.content_identity;
                if (state->digest) {
                    state->awaiting_digest = true;
                } else {
                    state->pending_batch.reset();
                    state->durable_offset = end;
                    state->phase = Phase::receipt_pending;
                }
            }
            run(completion);
        },
        false, true, s.digest != nullptr);
    if (status != TransferFileSubmitStatus::accepted)
        return code_of(status);
    s.pending_batch = std::move(batch);
    s.awaiting_digest = false;
    s.pending_notification = s.ready_notification;
    s.pending_generation = generation;
    s.pending_notifies = completion != nullptr;
    s.phase = Phase::writing;
    start_pending_digest();
    return accepted;
}

// The bytes in flight are final once handed over, so their digest runs beside the durable write
// instead of after it, and wakes the lane when done rather than leaving it to a poll.
void RelayReceiveFileLane::start_pending_digest()
{
    State &s = *state_;
    // A finished result must be committed before another stage starts, so it blocks a new start
    // just as a running one does.
    if (!s.digest || s.digest->pending() || s.digest->finished())
        return;
    std::vector<TransferFileBuffer> buffers;
    long long from = 0;
    if (s.pending_batch) {
        from = s.pending_batch->start;
        for (const auto &frame : s.pending_batch->frames)
            buffers.push_back(*frame.payload);
    } else if (s.pending_frame) {
        from = s.pending_frame->offset;
        buffers.push_back(*s.pending_frame->payload);
    }
    auto completion = ready_completion();
    // Remembered so that the generation is recorded for an accepted start that will call back.
    // Otherwise has_pending_ready_notification answers false once the write is done, and the owner
    // knows to poll.
    const bool notifies = completion != nullptr;
    // A refused start is tried again at the next pump.
    if (s.digest->start(from, std::move(buffers), std::move(completion)) && notifies)
        s.digest_notifying_generation = s.generation;
}

// Joins the two halves of a write, which may end in either order. Returns true when it has moved
// the phase, to receipt_pending or to failed.
bool RelayReceiveFileLane::pump_writing()
{
    State &s = *state_;
    auto &digest = *s.digest;
    start_pending_digest();
    // A finished hash alone is not enough: without the write's success the bytes may not be in the
    // file, and the receipt's end offset is not set.
    if (!digest.finished() || !s.awaiting_digest)
        return false;
    if (digest.commit(s.receipt.end_offset)) {
        s.durable_offset = s.receipt.end_offset;
        s.pending_frame.reset();
        s.pending_batch.reset();
        s.phase = Phase::receipt_pending;
    } else {
        s.error = QStringLiteral("Could not retain the Zazuv content fingerprint.");
        s.pending_frame.reset();
        s.pending_batch.reset();
        s.phase = Phase::failed;
    }
    return true;
}

// Rehashes the kept prefix after a rewind, one chunk at a time: read, hash, commit, then a last
// look at the file. Neither completion here calls the ready callback, so the owner has to keep
// pumping. True is returned for a failed commit alone; other outcomes show in the phase.
bool RelayReceiveFileLane::pump_rebuilding()
{
    State &s = *state_;
    auto &digest = *s.digest;
    const auto fail = [&](const char *text) {
        s.error = QString::fromLatin1(text);
        s.rebuild_buffer.reset();
        s.rebuild_reservation.reset();
        s.phase = Phase::failed;
        return true;
    };
    if (digest.finished()) {
        // Without a buffer the stage hashed no new bytes, so the commit is made at the unchanged
        // offset.
        const long long step = s.rebuild_buffer ? s.rebuild_buffer->bytes.size() : 0;
        if (!digest.commit(digest.offset() + step))
            return fail("Could not reconstruct the Zazuv content fingerprint.");
        s.rebuild_buffer.reset();
        s.rebuild_reservation.reset();
    }
    const std::uint64_t generation = s.generation;
    const std::weak_ptr<State> weak = state_;
    // Reaching the target is not sufficient, as the digest value may still be empty. In that case
    // the code below starts a stage with no buffers to produce it.
    if (digest.offset() == s.rebuild_target && !digest.digest().isEmpty()) {
        if (!s.rebuild_inspect_in_flight) {
            const auto status = session_->inspect(
                [weak, generation](TransferFileResult result) {
                    const auto state = current(weak, generation);
                    if (!state || state->phase != Phase::rebuilding)
                        return;
                    state->rebuild_inspect_in_flight = false;
                    // The identity must still be the one seen by the rewind; otherwise the hash
                    // could describe bytes the file no longer holds.
                    if (result.ok && result.content_identity.has_value() == state->identity.has_value()
                        && result.content_identity == state->identity) {
                        state->phase = Phase::ready;
                    } else {
                        state->error = QStringLiteral(
                            "The saved Zazuv prefix changed while it was checked.");
                        state->phase = Phase::failed;
                    }
                },
                true);
            if (status == TransferFileSubmitStatus::accepted)
                s.rebuild_inspect_in_flight = true;
        }
        return false;
    }
    if (digest.pending() || digest.finished())
        return false;
    if (s.rebuild_buffer || digest.offset() == s.rebuild_target) {
        std::vector<TransferFileBuffer> buffers;
        // Copied, not moved: the commit on a later pump still needs the buffer's size.
        if (s.rebuild_buffer)
            buffers.push_back(*s.rebuild_buffer);
        (void)digest.start(digest.offset(), std::move(buffers));
        return false;
    }
    if (s.rebuild_read_in_flight)
        return false;
    const long long offset = digest.offset();
    // From 0 to a target of 2621440 this gives reads of 1048576, 1048576 and 524288 bytes.
    const long long length = std::min(s.rebuild_target - offset, rebuild_chunk);
    if (!s.rebuild_reservation)
        s.rebuild_reservation = resources_->reserve_memory(owner_,
            static_cast<std::uint64_t>(length));
    // No memory at the moment is not an error; the next pump asks again.
    if (!s.rebuild_reservation)
        return false;
    const auto status = session_->read(offset, length, s.rebuild_reservation,
        [weak, generation, length](TransferFileResult result) {
            const auto state = current(weak, generation);
            if (!state || state->phase != Phase::rebuilding)
                return;
            state->rebuild_read_in_flight = false;
            // The range lies within the kept prefix, so a short read means the file has changed or
            // failed. The identity is checked per chunk to stop early.
            if (!result.ok || !result.buffer || result.buffer->bytes.size() != length
                || !result.content_identity || result.content_identity != state->identity) {
                state->error = QStringLiteral("Could not read the saved Zazuv prefix.");
                state->phase = Phase::failed;
                return;
            }
            state->rebuild_buffer = std::move(result.buffer);
        },
        true, 0);
    if (status == TransferFileSubmitStatus::accepted)
        s.rebuild_read_in_flight = true;
    return false;
}

bool RelayReceiveFileLane::pump_comparing()
{
    State &s = *state_;
    // Comparing runs as a CPU stage to keep the lane's thread free. If the submission yields no
    // future, `comparison` stays empty and the next pump submits again.
    if (!s.comparison && !s.comparison_result && s.readback && s.pending_frame) {
        auto future = submit_transfer_stage(resources_, owner_, TransferWorkStage::cpu,
            [readback = *s.readback, frame = *s.pending_frame](const std::atomic_bool &stopped) {
                if (stopped.load() || !frame.payload
                    || readback.bytes.size() != frame.payload->bytes.size())
                    return false;
                return readback.bytes == frame.payload->bytes;
            },
            TransferIoPolicy::concurrent, {});
        if (future)
            s.comparison = std::move(*future);
    }
    // A zero wait merely polls, so pump() does not block on the comparison.
    if (s.comparison && s.comparison->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        bool same = false;
        try {
            same = s.comparison->get();
        } catch (...) {
            // An exception from the stage counts as a mismatch, so bytes that were not proven
            // equal get no receipt.
            same = false;
        }
        s.comparison_result = same;
        s.comparison.reset();
    }
    // A future can be read once, so the answer is parked in comparison_result until the owner's
    // work has drained; rewind, for one, needs the owner idle.
    if (!s.comparison_result || !owner_idle())
        return false;
    const bool same = *s.comparison_result;
    s.comparison_result.reset();
    s.readback.reset();
    if (same && s.pending_frame && s.pending_frame->payload) {
        const long long start = s.pending_frame->offset;
        const long long end = start + s.pending_frame->payload->bytes.size();
        // Nothing was written, so the times, batch and write counters keep their defaults.
        s.receipt = RelayReceiveFileReceipt {};
        s.receipt.committed = true;
        s.receipt.start_offset = start;
        s.receipt.end_offset = end;
        s.durable_offset = end;
        s.pending_frame.reset();
        s.phase = Phase::receipt_pending;
    } else {
        s.error = QStringLiteral("Replayed Zazuv bytes do not match the committed file.");
        s.pending_frame.reset();
        s.phase = Phase::failed;
    }
    return true;
}

void RelayReceiveFileLane::fail_stopped()
{
    State &s = *state_;
    resources_->cancel(owner_);
    s.error = QString::fromLatin1(lane_stopped_text);
    s.pending_frame.reset();
    s.pending_batch.reset();
    s.receipt = RelayReceiveFileReceipt {};
    s.readback.reset();
    s.phase = Phase::failed;
}

// Returns true when this call itself moved the phase; changes made by completions have to be read
// from the phase.
bool RelayReceiveFileLane::pump()
{
    State &s = *state_;
    // Comes first so that the steps below see the digest's latest progress.
    if (s.digest)
        s.digest->pump();
    if (s.phase == Phase::writing && s.digest && pump_writing())
        return true;
    if (s.phase == Phase::rebuilding && s.digest && pump_rebuilding())
        return true;
    // Tested after the writing step, so a write that is complete on both sides still yields its
    // receipt in this call. The next pump would discard it through fail_stopped, so it should be
    // taken before then.
    if (resources_->snapshot().closed) {
        if (s.phase == Phase::closing)
            return false;
        // Once failed for this reason there is nothing new to report.
        if (s.phase == Phase::failed && s.error == QLatin1String(lane_stopped_text))
            return false;
        fail_stopped();
        return true;
    }
    if (s.phase == Phase::comparing)
        return pump_comparing();
    return false;
}

std::optional<RelayReceiveFileReceipt> RelayReceiveFileLane::receipt() const
{
    if (state_->phase != Phase::receipt_pending)
        return std::nullopt;
    return state_->receipt;
}

// Lets the next commit in, since commit and commit_batch need the ready phase. Calling it without
// a pending receipt throws.
void RelayReceiveFileLane::consume_receipt()
{
    State &s = *state_;
    if (s.phase != Phase::receipt_pending)
        throw std::logic_error("Zazuv receive has no durable file receipt.");
    s.pending_frame.reset();
    s.receipt = RelayReceiveFileReceipt {};
    s.phase = Phase::ready;
}

// With replay the file keeps its length and durable_offset alone moves back, so resent bytes can
// be compared with what is there. Without it the file is resized to the offset and the digest, if
// there is one, is taken back as well.
int RelayReceiveFileLane::rewind(long long offset, bool replay,
    std::shared_ptr<TransferMemoryReservation> reservation)
{
    State &s = *state_;
    // File, owner and digest must all be at rest, because they are about to step back together.
    if (s.phase != Phase::ready || !session_->idle() || !owner_idle() || !digest_settled()
        || offset < 0)
        return deferred;
    const std::uint64_t generation = ++s.generation;
    auto handle = [weak = std::weak_ptr<State>(state_), generation, offset, replay,
                      reservation = std::move(reservation),
                      completion = ready_completion()](TransferFileResult result) {
        const auto state = current(weak, generation);
        if (!state)
            return;
        // A replay needs the committed bytes to exist: with a cursor of 4096, a file of 3000 bytes
        // fails, while a longer one is fine.
        if (replay && result.ok && result.size < offset) {
            result.ok = false;
            result.error = QStringLiteral(
                "The committed Zazuv file is shorter than its recovery cursor.");
        }
        state->error = result.error;
        if (result.ok)
            state->durable_offset = offset;
        state->identity = result.content_identity;
        if (!result.ok) {
            state->phase = Phase::failed;
        } else if (replay || !state->digest) {
            // A replay leaves the digest where it is, as the bytes it covers remain in the file.
            state->phase = Phase::ready;
        } else if (state->digest->rewind(offset)) {
            // The digest may land on an earlier kept state. For an offset of 2621440 that can be
            // 2097152, which leaves 524288 bytes for pump_rebuilding to hash again.
            state->rebuild_target = offset;
            state->phase = Phase::rebuilding;
        } else {
            state->error = QStringLiteral("Could not restore the Zazuv content fingerprint.");
            state->phase = Phase::failed;
        }
        run(completion);
    };
    TransferFileSubmitStatus status;
    if (replay) {
        status = session_->inspect(std::move(handle), false);
    } else {
        std::optional<RelayCommitFileIdentity> expected;
        // An expected identity is passed when the digest already covers some bytes; at offset 0
        // there is no hashed content to hold the file to.
        if (s.digest && s.digest->offset() > 0)
            expected = s.identity;
        status = session_->resize(offset, std::move(handle), s.digest != nullptr, expected);
    }
    if (status != TransferFileSubmitStatus::accepted)
        return code_of(status);
    s.phase = Phase::rewinding;
    return accepted;
}

// Gives the bytes hashed so far and the target, for as long as a rebuild is running.
std::optional<std::pair<long long, long long>> RelayReceiveFileLane::rebuild_progress() const
{
    if (state_->phase != Phase::rebuilding || !state_->digest)
        return std::nullopt;
    return std::make_pair(state_->digest->offset(), state_->rebuild_target);
}

std::optional<RelayStreamedWriteProof> RelayReceiveFileLane::completion_proof(long long size) const
{
    const State &s = *state_;
    // Digest offset, file identity and the caller's size must all agree, and a SHA-256 value has
    // 32 bytes. For a size of 5000, a digest standing at 4096 gives no proof, nor does one with
    // work still under way.
    if (!s.digest || s.digest->offset() != size || !s.identity || s.identity->size != size
        || s.digest->digest().size() != 32 || !session_->idle() || !owner_idle()
        || !s.digest->settled())
        return std::nullopt;
    return RelayStreamedWriteProof {*s.identity, s.digest->digest()};
}

bool RelayReceiveFileLane::request_close(
    std::function<bool(TransferFileIo &, QString *)> final_operation)
{
    State &s = *state_;
    // Set before anything is stopped or cancelled, so that completions set off by the cancelling
    // are dropped by current() and cannot change the phase.
    s.phase = Phase::closing;
    if (s.digest)
        s.digest->stop();
    s.ready_notification.reset();
    s.pending_frame.reset();
    s.pending_batch.reset();
    s.receipt = RelayReceiveFileReceipt {};
    s.readback.reset();
    resources_->cancel(owner_);
    return session_->request_close(std::move(final_operation));
}

long long RelayReceiveFileLane::durable_offset() const
{
    return state_->durable_offset;
}

bool RelayReceiveFileLane::ready() const
{
    return state_->phase == Phase::ready;
}

bool RelayReceiveFileLane::failed() const
{
    return state_->phase == Phase::failed;
}

bool RelayReceiveFileLane::closing() const
{
    return state_->phase == Phase::closing;
}

RelayReceiveFileLane::Phase RelayReceiveFileLane::phase() const
{
    return state_->phase;
}

QString RelayReceiveFileLane::error() const
{
    return state_->error;
}

bool RelayReceiveFileLane::idle() const
{
    return session_->idle() && owner_idle() && digest_settled();
}

// Stronger than idle(): the session must also report itself settled. close_result() is withheld
// until then.
bool RelayReceiveFileLane::settled() const
{
    return session_->settled() && session_->idle() && owner_idle() && digest_settled();
}

std::optional<TransferFileResult> RelayReceiveFileLane::close_result() const
{
    if (!settled())
        return std::nullopt;
    return session_->close_result();
}

// Tells the owner whether a callback is still due for the current write, so that it need not poll.
// It answers for the writing phase alone and says false when a wake-up is not assured.
bool RelayReceiveFileLane::has_pending_ready_notification() const
{
    const State &s = *state_;
    if (s.phase != Phase::writing || !s.pending_notifies || s.pending_generation != s.generation)
        return false;
    // Once the write is durable, the digest over its bytes is what will call.
    if (s.awaiting_digest ? s.digest_notifying_generation != s.generation || s.digest->finished()
                          : !session_->available())
        return false;
    const auto notification = s.pending_notification.lock();
    // A callback replaced since the submission is a different object, so the old wake-up no longer
    // counts for the present one.
    return notification && notification == s.ready_notification && notification->callback;
}

} // namespace vorlen::native
