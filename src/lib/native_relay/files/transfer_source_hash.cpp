/*
 * Computes the SHA-256 of a file in bounded reads on the governor's stages, steered by one
 * orchestration thread. pump advances a state machine without blocking: reserve memory, create the
 * digest, read and digest, verify the source again, finalize, then retire until the workers are
 * idle. Up to two reads may overlap, but the digest takes their bytes one read at a time in file
 * order. Results come back through futures, so workers do not write the operation's own fields.
 * transfer_source_sha256 wraps the cycle in a blocking call.
 */
#include "native_relay/files/transfer_source_hash.h"

#include "crypto_hash/digest.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <unistd.h>

namespace vorlen::native {

namespace {

// The largest single read, 4 MiB. It also bounds the sum in read_memory_bytes: 2 * 4194304 +
// 262144 = 8650752.
constexpr long long max_read_size = 4194304;
// The states follow one another in this order. A failure or a cancel jumps to state_retiring, and
// a success passes through it too, since the end has to wait for idle workers.
constexpr int state_reserve = 0;
constexpr int state_start_digest = 1;
constexpr int state_read_and_digest = 2;
constexpr int state_verify = 3;
constexpr int state_finish_digest = 4;
constexpr int state_retiring = 5;
constexpr int state_finished = 6;

const char *const hash_failed = "Could not hash the selected file.";

void require_bounded(long long read_size)
{
    if (read_size < 1 || read_size > max_read_size)
        throw std::invalid_argument("Source hash reads must be bounded.");
}

// The memory one read may use; the slot is free again once nothing holds it.
struct SourceChunk
{
    std::shared_ptr<TransferMemoryReservation> reservation;
    // The slot's buffer the read fills, when the reservation carries no storage; held here so
    // it outlives any stage still using it.
    std::shared_ptr<QByteArray> buffer;
};

// What a read hands on. It travels in the read's future and then in the digest step by value:
// no stage writes memory that another stage reads, so each hand-over is one the future or the
// governor's dispatch orders.
struct ChunkRead
{
    bool ok = false;
    bool source_changed = false;
    QString error;
    QByteArray bytes;
};

// One planned read, from plan_chunks until its digest step is queued. slot is the index of the
// read_slots entry it occupies.
struct Read
{
    std::shared_ptr<SourceChunk> chunk;
    std::optional<std::future<ChunkRead>> future;
    QByteArray bytes;
    long long offset = 0;
    long long length = 0;
    long long slot = 0;
    // Set when the bytes have been collected but the digest step is still to be queued; future is
    // empty by then.
    bool done = false;
};

// Shared by the steps that are not reads: digest is filled when the digest is created, bytes when
// it is finalized, and ok by each of them.
struct HashStepResult
{
    bool ok = false;
    std::shared_ptr<crypto::Digest> digest;
    QByteArray bytes;
};

// A slot is free when busy is false and chunk has expired. busy covers the time in the reads
// queue; the weak pointer covers the digest step and any other work still holding the chunk,
// without keeping it alive itself.
struct Slot
{
    std::weak_ptr<SourceChunk> chunk;
    bool busy = false;
    // Made once and filled by every read of this slot: a fresh array per read, freed on another
    // thread than the one that made it, left megabytes behind in the allocator's arenas.
    std::shared_ptr<QByteArray> buffer;
};

// Reads exactly length bytes at offset, continuing after short reads and interruptions.
long long read_fully(int descriptor, char *data, long long length, long long offset)
{
    long long done = 0;
    while (done < length) {
        // A read of 1000 bytes that gets 600 goes on with 400 bytes at offset + 600.
        const ssize_t got = ::pread(descriptor, data + done, static_cast<size_t>(length - done),
            static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // End of file or an error other than an interruption: the count so far is returned, and
        // read_chunk takes a short count as a changed source.
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

// Opens the source anew for each read, through the lease or against the expected identity, and
// checks it again after reading. A stop seen at the start returns ok false without any text, so
// read_and_digest has to look for a stop before it treats that as a failed read.
ChunkRead read_chunk(const TransferSourceHashRequest &request, const SourceChunk &chunk,
    long long offset, long long length, const std::atomic_bool &stopped)
{
    ChunkRead read;
    if (stopped.load())
        return read;
    const QString changed = desktop::desktop_upload_source_changed_error_message(request.path);
    desktop::DesktopUploadSourceGuard guard;
    QString error;
    const bool opened = request.read_lease
        ? request.read_lease->open(guard, &error, request.path)
        : guard.open_verified_reader(request.path, request.identity, &error);
    if (!opened || offset < 0) {
        read.source_changed = true;
        read.error = changed; // the lock message too: to this job it is a change
        return read;
    }
    // The bytes go to the first of three places that fits: the reservation's own storage, the
    // slot's reusable buffer, or a fresh array.
    const auto &region = chunk.reservation->region;
    QByteArray bytes;
    char *target = nullptr;
    if (region.size != 0) {
        if (static_cast<unsigned long long>(length) > region.size) {
            read.source_changed = true;
            read.error = changed;
            return read;
        }
        target = static_cast<char *>(region.data);
    } else if (chunk.buffer && chunk.buffer->size() >= length) {
        // data() detaches a QByteArray whose contents are shared, so the slot's array is handed
        // around by its shared_ptr; a copy of the array itself would cost a new allocation here.
        target = chunk.buffer->data();
    } else {
        bytes = QByteArray(static_cast<qsizetype>(length), Qt::Uninitialized);
        target = bytes.data();
    }
    if (read_fully(guard.file.handle(), target, length, offset) != length) {
        read.source_changed = true;
        read.error = changed;
        return read;
    }
    // The full length can arrive even though the file was changed during the read, so the count
    // alone proves nothing.
    if (!guard.verify_content_unchanged(&read.error)) {
        read.source_changed = true;
        return read;
    }
    // Bytes in the region are copied, so the result does not depend on that storage. Bytes in the
    // slot's buffer are only wrapped and are valid as long as the chunk is held. A fresh array
    // already belongs to bytes and skips both branches.
    if (region.size != 0)
        bytes = QByteArray(target, static_cast<qsizetype>(length));
    else if (bytes.isNull())
        bytes = QByteArray::fromRawData(target, static_cast<qsizetype>(length)); // the chunk keeps it
    if (static_cast<unsigned long long>(bytes.capacity()) > chunk.reservation->granted_bytes()) {
        read.error = QStringLiteral("Source read exceeded its reserved memory.");
        return read;
    }
    read.ok = true;
    read.bytes = std::move(bytes);
    return read;
}

} // namespace

struct TransferSourceHashOperation::Impl
{
    TransferSourceHashRequest request;
    QThread *orchestration = nullptr;
    std::unique_ptr<TransferStageScope> scope;
    TransferStageContext context;
    std::shared_ptr<TransferMemoryReservation> base_reservation;
    std::shared_ptr<crypto::Digest> digest;
    // Slot 0 reads on the base reservation; slot 1 has to get memory of its own for each read.
    Slot read_slots[2];
    std::deque<Read> reads;
    // The one step in flight besides the reads. Digest updates must not overlap, as they change
    // the same digest and their order decides the hash.
    std::optional<std::future<HashStepResult>> step;
    // next_offset counts the bytes planned, hashed_bytes those already digested, and pending_bytes
    // those inside the running digest step.
    long long next_offset = 0;
    long long hashed_bytes = 0;
    long long pending_bytes = 0;
    // Size of the memory request that was refused and is still open, 0 for none; withdraw uses it
    // to tell whether there is something to take back.
    long long requested_bytes = 0;
    bool waiting = false;
    int state = state_reserve;
    std::exception_ptr failure;
    TransferSourceHashResult outcome;

    void check_thread() const
    {
        if (QThread::currentThread() != orchestration)
            throw std::logic_error("Source hashing must remain on its orchestration thread.");
    }

    bool stop_requested() const
    {
        return (request.should_stop && request.should_stop())
            || orchestration->isInterruptionRequested();
    }

    // Turns the caller's should_stop and a thread interruption into the cancelled flag of the stop
    // object, which the scope was given as well. It then throws if the work may not go on. A pause
    // ends the hash in the same way as a cancel, and so does a request without a stop object.
    void check_stop()
    {
        if (stop_requested() && request.stop)
            request.stop->cancelled.store(true);
        if (!request.stop || request.stop->cancelled.load() || request.stop->paused.load()
            || !context.data_owner || context.data_owner->stopped() || context.governor.expired())
            throw TransferStageCancelled();
    }

    // Reports changes only, so repeated attempts during one shortage call the callback once.
    void set_waiting(bool value)
    {
        if (waiting == value)
            return;
        waiting = value;
        if (request.waiting_for_memory_changed)
            request.waiting_for_memory_changed(value);
    }

    void withdraw()
    {
        if (requested_bytes != 0) {
            scope->withdraw_memory_request();
            requested_bytes = 0;
        }
        set_waiting(false);
    }

    // Offers work to a stage without waiting. An empty return means it was not taken, and callers
    // try again in a later pump. The work carries base_reservation along, so that memory stays
    // reserved while the work exists, even if the operation has already let go of it.
    template <typename F>
    auto submit(TransferWorkStage stage, F work)
    {
        if (static_cast<std::int32_t>(stage) > 3)
            throw std::invalid_argument("Unknown transfer stage.");
        auto keep = base_reservation;
        auto wrapped = [keep, work = std::move(work)](const std::atomic_bool &stopped) mutable {
            return work(stopped);
        };
        return scope->try_run_owned(
            stage, context.data_owner, std::move(wrapped), TransferIoPolicy::concurrent);
    }

    bool submit_step(TransferWorkStage stage, std::function<HashStepResult(const std::atomic_bool &)> work)
    {
        auto future = submit(stage, std::move(work));
        if (!future)
            return false;
        step = std::move(*future);
        return true;
    }

    // The step's result when it is ready; rethrows what it carries, then checks for a stop.
    std::optional<HashStepResult> collect_step()
    {
        if (!step || step->wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return std::nullopt;
        // step is emptied before get, since get may throw and a spent future must not stay behind
        // to be polled again.
        auto future = std::move(*step);
        step.reset();
        HashStepResult result = future.get();
        // A stop outranks the result, so a step cut short by one is not reported as a hash failure
        // or a changed source.
        check_stop();
        return result;
    }

    // The common way out for success, failure and cancel. It cancels the remaining stage work and
    // drops the futures without waiting for workers; pump does that waiting. outcome and failure
    // are left as they are, and base_reservation is kept until the owners are idle.
    void retire()
    {
        state = state_retiring;
        if (scope)
            scope->cancel_data();
        requested_bytes = 0;
        set_waiting(false);
        reads.clear();
        step.reset();
        digest.reset();
    }

    bool reserve_base()
    {
        if (request.can_proceed && !request.can_proceed()) {
            withdraw();
            return false;
        }
        const auto base = base_memory_bytes(request.read_size);
        base_reservation = scope->try_reserve_memory(base, base,
            request.reserve_as_transfer_memory
                ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(request.read_size))
                : std::nullopt);
        if (base_reservation) {
            requested_bytes = 0;
            set_waiting(false);
            state = state_start_digest;
            return true;
        }
        // The refused amount is remembered as an open request, and the next pump asks again
        // because the state has not changed.
        requested_bytes = static_cast<long long>(base);
        const auto governor = context.governor.lock();
        // The caller hears of the wait only when the governor's snapshot has windows_job_bounded
        // set; otherwise the operation just keeps asking.
        set_waiting(governor && governor->snapshot().windows_job_bounded);
        return false;
    }

    // With no step in flight it queues one, otherwise it collects it, so this state takes at least
    // two pumps. verify and finish_digest have the same shape.
    bool start_digest()
    {
        if (!step) {
            return submit_step(TransferWorkStage::cpu, [](const std::atomic_bool &) {
                return HashStepResult {
                    true, std::make_shared<crypto::Digest>(crypto::HashAlgorithm::Sha256), {}};
            });
        }
        auto result = collect_step();
        if (!result)
            return false;
        digest = result->digest;
        state = state_read_and_digest;
        return true;
    }

    // Gives the next stretches of the file to free slots, in file order. With a read_size of
    // 1048576 and a file of 2621440 bytes, slot 0 gets offset 0, slot 1 gets 1048576, and the slot
    // that is free first gets the last 524288 bytes at 2097152. If slot 1 gets no memory, slot 0
    // carries the hash on alone.
    bool plan_chunks()
    {
        bool did = false;
        const long long size = request.identity.size;
        if (request.can_proceed && !request.can_proceed()) {
            withdraw();
            return false;
        }
        // The second slot is used when the request allows it or when the base reservation brings
        // no storage of its own.
        const bool both = request.allow_parallel_reads || base_reservation->region.size == 0;
        for (int index = 0; index < (both ? 2 : 1) && next_offset < size; ++index) {
            Slot &slot = read_slots[index];
            if (slot.busy || !slot.chunk.expired())
                continue;
            const long long length = std::min(request.read_size, size - next_offset);
            std::shared_ptr<TransferMemoryReservation> reservation;
            if (index == 0) {
                // Slot 0 now takes the offset for which an open request of slot 1 was sized, so
                // that request is dropped; the loop goes on to slot 1 and asks anew for what
                // follows.
                withdraw();
                reservation = base_reservation;
            } else {
                // The last stretch can be shorter and then needs less: 524288 bytes ask for 2 *
                // 524288 + 262144 = 1310720. An open request for a different amount is withdrawn
                // before the new one is made.
                const auto bytes = read_memory_bytes(length);
                if (requested_bytes != 0 && requested_bytes != static_cast<long long>(bytes))
                    withdraw();
                reservation = scope->try_reserve_memory(bytes,
                    base_reservation->granted_bytes() + bytes,
                    request.reserve_as_transfer_memory
                        ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                        : std::nullopt);
                if (!reservation) {
                    // Without its memory the slot keeps no buffer either.
                    slot.buffer.reset();
                    requested_bytes = static_cast<long long>(bytes);
                    continue;
                }
                requested_bytes = 0;
            }
            auto chunk = std::make_shared<SourceChunk>();
            if (reservation->region.size == 0) {
                // Sized for the longest read of this file, so the shorter last stretch fits into
                // it as well.
                if (!slot.buffer)
                    slot.buffer = std::make_shared<QByteArray>(
                        static_cast<qsizetype>(std::min(request.read_size, size)), Qt::Uninitialized);
                chunk->buffer = slot.buffer;
            }
            chunk->reservation = std::move(reservation);
            slot.chunk = chunk;
            // The stretch counts as planned from here on, even if no stage takes the read yet;
            // next_offset moves on so that it is not planned twice.
            slot.busy = true;
            reads.push_back(Read {chunk, std::nullopt, {}, next_offset, length, index, false});
            next_offset += length;
            did = true;
            if (next_offset >= size)
                withdraw();
        }
        return did;
    }

    // One pass does whatever is possible now: plan, start reads, collect a finished digest step,
    // then pass on the front read. Only the front is collected, so a second read that ends first
    // waits its turn and the digest sees the bytes in file order. False means that nothing moved
    // and the driver should wait.
    bool read_and_digest()
    {
        bool did = false;
        if (next_offset < request.identity.size)
            did = plan_chunks() || did;
        for (Read &read : reads) {
            // A read that no stage took in an earlier pass has neither a future nor done set, so
            // it is offered again here.
            if (read.future || read.done)
                continue;
            auto future = submit(TransferWorkStage::io,
                [request = request, chunk = read.chunk, offset = read.offset,
                    length = read.length](const std::atomic_bool &stopped) {
                    return read_chunk(request, *chunk, offset, length, stopped);
                });
            if (future) {
                read.future = std::move(*future);
                did = true;
            }
        }
        if (step) {
            auto result = collect_step();
            if (result) {
                did = true;
                if (!result->ok) {
                    outcome.error = QString::fromLatin1(hash_failed);
                    retire();
                    return true;
                }
                // Counted only when the digest step has ended, so progress never reports bytes
                // that are still being digested.
                hashed_bytes += pending_bytes;
                pending_bytes = 0;
                if (request.progress)
                    request.progress(hashed_bytes);
                // Looks again because the progress callback is the caller's code and may have
                // raised a stop.
                check_stop();
            }
        }
        if (!step && !reads.empty()) {
            Read &front = reads.front();
            if (!front.done && front.future
                && front.future->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                auto future = std::move(*front.future);
                front.future.reset();
                did = true;
                ChunkRead read = future.get();
                if (!read.ok) {
                    // Comes before the outcome is filled, so that a read ended by a stop surfaces
                    // as a cancel and not as a failure with an empty text.
                    check_stop();
                    outcome.source_changed = read.source_changed;
                    outcome.error = read.error;
                    retire();
                    return true;
                }
                front.bytes = std::move(read.bytes);
                front.done = true;
            }
            if (front.done) {
                // chunk and bytes are copied into the step, so if no stage takes it the front read
                // is still whole for the next pass.
                auto feed = [digest = digest, chunk = front.chunk, bytes = front.bytes](
                                const std::atomic_bool &stopped) mutable {
                    HashStepResult result;
                    result.ok = !stopped.load() && digest->update(bytes);
                    // Cleared before the chunk, because bytes may point into the chunk's buffer.
                    // Both are let go inside the work, since the callable may live on after it has
                    // run.
                    bytes = QByteArray();
                    chunk.reset(); // frees the slot once the bytes are in the digest
                    return result;
                };
                if (submit_step(TransferWorkStage::cpu, std::move(feed))) {
                    pending_bytes = front.length;
                    read_slots[front.slot].busy = false;
                    reads.pop_front();
                    did = true;
                }
            }
        }
        // Both chunks must have expired too, so no work holds a read buffer when verification
        // begins. An empty file gets here on its first pass: next_offset and size are both 0, no
        // read is planned, and the digest is later finalized over no bytes.
        if (!step && reads.empty() && next_offset == request.identity.size
            && read_slots[0].chunk.expired() && read_slots[1].chunk.expired()) {
            withdraw();
            state = state_verify;
            did = true;
        }
        return did;
    }

    // Opens the source once more after the last read. The check in read_chunk ends with its own
    // read; this one also catches a change made later to a part that had already been digested. A
    // source that cannot be opened any more counts as changed.
    bool verify()
    {
        if (!step) {
            return submit_step(TransferWorkStage::io,
                [request = request](const std::atomic_bool &stopped) {
                    HashStepResult result;
                    if (stopped.load())
                        return result;
                    desktop::DesktopUploadSourceGuard guard;
                    QString error;
                    const bool opened = request.read_lease
                        ? request.read_lease->open(guard, &error, request.path)
                        : guard.open_verified_reader(request.path, request.identity, &error);
                    result.ok = opened && guard.verify_content_unchanged(&error);
                    return result;
                });
        }
        auto result = collect_step();
        if (!result)
            return false;
        if (result->ok) {
            state = state_finish_digest;
        } else {
            outcome.source_changed = true;
            outcome.error = desktop::desktop_upload_source_changed_error_message(request.path);
            retire();
        }
        return true;
    }

    // The last step before retiring. An empty digest counts as a failure, and the identity from
    // the request goes into the outcome, so the caller can tell which file state the hash belongs
    // to.
    bool finish_digest()
    {
        if (!step) {
            return submit_step(TransferWorkStage::cpu,
                [digest = digest](const std::atomic_bool &) {
                    HashStepResult result;
                    if (auto bytes = digest->finalize()) {
                        result.bytes = *bytes;
                        result.ok = !bytes->isEmpty();
                    }
                    return result;
                });
        }
        auto result = collect_step();
        if (!result)
            return false;
        outcome.ok = result->ok;
        outcome.sha256 = result->bytes;
        outcome.identity = request.identity;
        if (!outcome.ok)
            outcome.error = QString::fromLatin1(hash_failed);
        retire();
        return true;
    }

    // Owners that are null count as idle.
    bool owners_idle() const
    {
        for (const auto *owner :
            {&context.data_owner, &context.checkpoint_owner, &context.network_owner}) {
            if (*owner && !(*owner)->idle())
                return false;
        }
        return true;
    }
};

// Binds the operation to the constructing thread; pump, cancel, the waits and the queries throw
// std::logic_error on another one. A size of 0 is accepted, a negative one is not.
TransferSourceHashOperation::TransferSourceHashOperation(TransferSourceHashRequest request)
    : d(std::make_unique<Impl>())
{
    if (request.identity.device_id.isEmpty() || request.identity.file_id.isEmpty()
        || request.identity.size < 0 || request.read_size < 1
        || request.read_size > max_read_size)
        throw std::invalid_argument(
            "Source hashing requires a verified identity and bounded reads.");
    d->request = std::move(request);
    d->orchestration = QThread::currentThread();
    d->scope = std::make_unique<TransferStageScope>(d->request.resources, d->request.stop, 3);
    d->context = d->scope->context();
}

TransferSourceHashOperation::~TransferSourceHashOperation()
{
    if (!d)
        return;
    // Stages first drop their futures; the scope then waits until the job's owners are idle.
    d->reads.clear();
    d->step.reset();
    d->context = TransferStageContext();
    d->scope.reset();
}

// Makes one move without blocking and tells whether anything changed. What a step or a callback
// throws does not leave this method: it is kept in failure for result to rethrow, and the
// operation retires. A call from the wrong thread does throw.
bool TransferSourceHashOperation::pump()
{
    d->check_thread();
    if (d->state == state_finished)
        return false;
    // There is no stop check in this branch, because a cancelled operation still has to reach
    // state_finished. The scope and the base memory are let go only after the owners have become
    // idle.
    if (d->state == state_retiring) {
        if (!d->owners_idle())
            return false;
        d->context = TransferStageContext();
        d->scope.reset();
        d->base_reservation.reset();
        d->state = state_finished;
        return true;
    }
    try {
        d->check_stop();
        switch (d->state) {
        case state_reserve:
            return d->reserve_base();
        case state_start_digest:
            return d->start_digest();
        case state_read_and_digest:
            return d->read_and_digest();
        case state_verify:
            return d->verify();
        case state_finish_digest:
            return d->finish_digest();
        default:
            return false;
        }
    } catch (...) {
        d->failure = std::current_exception();
        d->retire();
        return true;
    }
}

void TransferSourceHashOperation::wait_for_progress(std::chrono::microseconds limit)
{
    d->check_thread();
    // What holds the operation up when no awaited result does (a stage slot its last step's
    // worker has not yet given back, memory the governor has yet to grant) signals nothing: it is
    // polled, never longer than the stages poll. Only a pending result is waited for to `limit`.
    const auto unsignalled = std::min<std::chrono::microseconds>(limit, transfer_stage_detail::kStagePollLimit);
    const auto wait_on = [limit, unsignalled](auto &future) {
        // Waiting on a ready future returns at once, which would turn the driving loop into a busy
        // spin, so it sleeps instead.
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            std::this_thread::sleep_for(unsignalled);
        else
            future.wait_for(limit);
    };
    if (d->step) {
        wait_on(*d->step);
        return;
    }
    // Only the front read can move the hash on, so the future of a later read is not waited for.
    if (!d->reads.empty() && d->reads.front().future && !d->reads.front().done) {
        wait_on(*d->reads.front().future);
        return;
    }
    std::this_thread::sleep_for(unsignalled);
}

// Takes the place of an earlier failure, and also of a complete hash that is still retiring, so
// result throws in both cases. After state_finished it changes nothing. The caller still has to
// pump until finished.
void TransferSourceHashOperation::cancel()
{
    d->check_thread();
    if (d->state == state_finished)
        return;
    d->failure = std::make_exception_ptr(TransferStageCancelled());
    if (d->state != state_retiring)
        d->retire();
}

bool TransferSourceHashOperation::finished() const
{
    d->check_thread();
    return d->state == state_finished;
}

bool TransferSourceHashOperation::waiting_for_memory() const
{
    d->check_thread();
    return d->waiting;
}

// May be called only after finished returns true. A stop raised after the hash was complete still
// makes this throw, so a stopped caller does not go on with the value. A failed read or a changed
// source is no exception but an outcome with ok false.
TransferSourceHashResult TransferSourceHashOperation::result() const
{
    d->check_thread();
    if (d->state != state_finished)
        throw std::logic_error("Source hash result requires settled work.");
    const auto &stop = d->request.stop;
    if ((stop && (stop->cancelled.load() || stop->paused.load())) || d->stop_requested())
        throw TransferStageCancelled();
    if (d->failure) {
        try {
            std::rethrow_exception(d->failure);
        } catch (const std::future_error &error) {
            // A broken promise means that the work was dropped before it delivered a result, which
            // is passed on as a cancel.
            if (transfer_stage_detail::is_broken_promise(error))
                throw TransferStageCancelled();
            throw;
        }
    }
    return d->outcome;
}

// A read of 1048576 bytes gives 2359296. read_chunk compares the capacity of its array with the
// grant made from this sum.
unsigned long long TransferSourceHashOperation::read_memory_bytes(long long read_size)
{
    require_bounded(read_size);
    return 2ull * static_cast<unsigned long long>(read_size) + 262144ull;
}

// The same read size gives 2621440 here, 262144 more than for a read alone. This grant stays with
// the operation until it has retired and also serves the reads of slot 0.
unsigned long long TransferSourceHashOperation::base_memory_bytes(long long read_size)
{
    require_bounded(read_size);
    return 2ull * static_cast<unsigned long long>(read_size) + 524288ull;
}

namespace {
// In microseconds; the longest that transfer_source_hash_drive waits for a pending result before
// it pumps again.
std::atomic<std::int64_t> g_drive_idle_wait_us {1000};
}

// Zero or a negative limit brings back the default of 1000.
void set_source_hash_drive_idle_wait_for_testing(std::chrono::microseconds limit)
{
    g_drive_idle_wait_us.store(limit.count() > 0 ? limit.count() : 1000);
}

// Blocks until the operation has finished and must run on the thread that constructed it. It
// returns normally after a failure or a cancel as well; result tells them apart.
void transfer_source_hash_drive(TransferSourceHashOperation &operation,
    const std::shared_ptr<TransferResources> &resources)
{
    while (!operation.finished()) {
        const bool progressed = operation.pump();
        // When the governor lives on this thread, the loop keeps the thread from getting to its
        // pending work, so that work is serviced by hand on each turn, before any wait.
        if (resources && resources->thread() == QThread::currentThread())
            resources->service_pending();
        // Woken by the awaited step's end: each step of a small file's hash on a lane used to
        // wait out a whole millisecond here, a few of them on every one-block upload.
        if (!progressed)
            operation.wait_for_progress(std::chrono::microseconds(g_drive_idle_wait_us.load()));
    }
}

// Construction, driving and result all happen on the calling thread. A stop comes out as
// TransferStageCancelled, a changed source as a result with ok false.
TransferSourceHashResult transfer_source_sha256(const TransferSourceHashRequest &request)
{
    TransferSourceHashOperation operation(request);
    transfer_source_hash_drive(operation, request.resources);
    return operation.result();
}

} // namespace vorlen::native
