/*
 * Turns a source file into an ordered run of send packets, reading and optionally encrypting
 * several pieces at once without blocking the caller. prepare_reader obtains memory and an
 * identity-checked read handle; repeated calls to pump then plan pieces and move each record
 * through read, seal and packet. Records stay in file order, so front offers a packet once the
 * oldest piece is ready, and consume_front frees its slot. Handle and base reservation live in a
 * shared custody object that the retirement callback also holds, so closing does not depend on the
 * pipeline's lifetime. A failure cancels everything, and settled turns true once the cancelled
 * work and the close have finished.
 */
#include "native_relay/send/relay_send_pipeline.h"

#include "client_side_crypto/ws_relay_encryption.h"
#include "native_relay/files/transfer_stage.h"

#include <QObject>

#include <algorithm>
#include <chrono>
#include <span>
#include <stdexcept>

namespace vorlen::native {

namespace {

const QString kReadFailed = QStringLiteral("Could not read the selected file.");
// Idle blocks a send keeps for its next pieces: about what its socket and replay hold at once.
constexpr std::size_t kIdleBlocks = 16;
const QString kSealFailed = QStringLiteral("Could not encrypt the selected file chunk.");
// Indexes must stay below 2^32, because a plan stores its index as std::uint32_t: 4294967295 is
// the last usable one, and 4294967296 would wrap to 0.
constexpr std::int64_t kMaxFrameIndex = 4294967296LL;

// Polls with a zero wait, so pump never blocks on a stage. The future must be valid, which is why
// advance guards each call with its has_..._future flag.
template <typename T>
bool ready(const std::future<T> &future)
{
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Zero and negative sizes become 1 and 100000 becomes 65536, so a plain piece with bytes left to
// send always moves forward.
std::int64_t clamped_chunk(std::int64_t chunk)
{
    return std::clamp<std::int64_t>(chunk, 1, 65536);
}

// All four fields must agree; a file with the same size but a different modification time counts
// as another source.
bool same_identity(const RelaySourceIdentity &a, const RelaySourceIdentity &b)
{
    return a.source_key == b.source_key && a.size == b.size
        && a.last_modified_ms == b.last_modified_ms
        && a.source_identity_json == b.source_identity_json;
}

crypto::VfHeader header_of(const RelaySendPipeline::Plan &plan)
{
    crypto::VfHeader header;
    header.version = crypto::kRelayFrameVersion;
    header.flags = plan.final_frame ? crypto::kRelayFrameFinalFlag : 0;
    header.chunk_index = plan.frame_index;
    header.plaintext_length = std::uint32_t(plan.length);
    return header;
}

// Runs on a CPU worker: seals one piece as a relay frame.
RelaySendPipeline::CryptoResult seal_piece(const std::atomic_bool &stopped, const QByteArray &key,
    const RelaySendPipeline::Plan &plan, RelaySendPipeline::ReadResult &read,
    const RelaySendProfile &profile, FrameBufferPool *buffers)
{
    RelaySendPipeline::CryptoResult result;
    // A stopped job returns an error and no packet, the same shape as a failed seal; advance
    // recognises failure by the missing packet.
    if (stopped.load()) {
        result.error = QStringLiteral("Transfer processing stopped.");
        return result;
    }
    const crypto::VfHeader header = header_of(plan);
    const auto *key_bytes = reinterpret_cast<const std::uint8_t *>(key.constData());
    const std::span<const std::uint8_t> key_span(key_bytes, std::size_t(key.size()));
    const std::int64_t wire = plan.length + RelaySendPipeline::frame_overhead;
    QByteArray frame;
    std::shared_ptr<char> block;
    const auto &region = read.memory ? read.memory->region : TransferMemoryReservation::Region {};
    // A region with a buffer holds both forms of the piece: plaintext in [0, length) and the frame
    // in [length, 2 * length + frame_overhead). The two ranges must not overlap, hence the size
    // check before sealing.
    if (region.data && region.size > 0) {
        // The plaintext was read into the working buffer; the frame goes right behind it.
        if (region.size < std::uint64_t(2 * plan.length + RelaySendPipeline::frame_overhead)) {
            result.error = kSealFailed;
            return result;
        }
        auto *base = static_cast<std::uint8_t *>(region.data);
        if (!crypto::encrypt_relay_frame_into(key_span, header,
                std::span<const std::uint8_t>(base, std::size_t(plan.length)),
                std::span<std::uint8_t>(base + plan.length, std::size_t(wire)))) {
            result.error = kSealFailed;
            return result;
        }
        // fromRawData neither copies nor owns these bytes; they stay valid because the packet
        // below also keeps the reservation.
        frame = QByteArray::fromRawData(reinterpret_cast<const char *>(base + plan.length), wire);
    } else {
        const QByteArray &plain = read.read.bytes;
        if (buffers && std::uint64_t(wire) <= buffers->block_bytes())
            block = buffers->take();
        // The frame lies in the block, which the packet keeps: whoever holds the packet may
        // read it, and the block goes back to the pool only with the packet's last holder.
        frame = block ? QByteArray::fromRawData(block.get(), qsizetype(wire)) : QByteArray(wire, Qt::Uninitialized);
        // Writes through the block pointer when there is one: data() on an array made by
        // fromRawData would detach into a copy, and the block the packet keeps would never receive
        // the frame.
        auto *sealed = reinterpret_cast<std::uint8_t *>(block ? block.get() : frame.data());
        if (!crypto::encrypt_relay_frame_into(key_span, header,
                std::span<const std::uint8_t>(
                    reinterpret_cast<const std::uint8_t *>(plain.constData()), std::size_t(plain.size())),
                std::span<std::uint8_t>(sealed, std::size_t(wire)))) {
            result.error = kSealFailed;
            return result;
        }
    }
    auto packet = std::make_shared<RelaySendPacket>();
    packet->memory = read.memory;
    // The borrow token travels with the packet, so the base reservation counts as in use until the
    // last holder of the packet lets go, even after consume_front.
    packet->base_borrow = read.base_borrow;
    packet->block = std::move(block);
    packet->bytes = frame;
    packet->offset = plan.offset;
    packet->length = plan.length;
    packet->frame_index = plan.frame_index;
    packet->control_generation = profile.control_generation;
    packet->attempt_generation = profile.attempt_generation;
    packet->encrypted = true;
    packet->final_frame = plan.final_frame;
    result.packet = std::move(packet);
    return result;
}

} // namespace

// Throws on invalid input or when no owner can be registered, and must not be called from an
// execution worker. `base` may be null; prepare_reader then requests a reservation itself.
RelaySendPipeline::RelaySendPipeline(std::shared_ptr<TransferResources> r, QObject *lane,
    RelaySendProfile p, std::shared_ptr<TransferMemoryReservation> base)
    : resources(std::move(r))
    , custody(std::make_shared<Custody>())
    , profile(std::move(p))
{
    if (!lane || !resources || profile.file_size < 0 || profile.start_offset < 0
        || profile.start_offset > profile.file_size || profile.first_frame_index < 0
        || TransferResources::is_execution_worker())
        throw std::invalid_argument("Zazuv send requires a valid source profile and owning lane.");
    owner = resources->register_owner(lane, 129);
    if (!owner)
        throw std::runtime_error("Could not register Zazuv send processing.");
    custody->reservation = std::move(base);
    // Plain sends leave the pool null, so their reads get no pooled block.
    if (profile.encrypted)
        buffers = FrameBufferPool::create(std::size_t(frame_bytes + frame_overhead), kIdleBlocks);
    next_offset = profile.start_offset;
    next_frame_index = profile.first_frame_index;
}

RelaySendPipeline::~RelaySendPipeline()
{
    // Cancelling comes first: it stops the stages and requests the close while owner and
    // retirement still exist.
    cancel();
    records.clear();
    retirement.reset();
    owner.reset();
}

// Gets a base reservation before the piece sizes of a file are known; passed to the constructor,
// it spares prepare_reader its own request. The figures follow the same formula as there: plain 8
// * 65536 + 327680 = 851968, encrypted 8 * (1048576 + 28) + 327680 = 8716512 with a minimum of 2 *
// 1048576 + 28 = 2097180.
std::shared_ptr<TransferMemoryReservation> RelaySendPipeline::reserve_first(
    const std::shared_ptr<TransferResources> &resources,
    const std::shared_ptr<TransferResourceOwner> &owner, bool encrypted)
{
    if (!resources || !owner)
        return {};
    // Eight pieces and a margin preferred; two frames (or one plain piece) at the least.
    return encrypted ? resources->reserve_transfer_memory(owner, 8716512, 2097180, 0)
                     : resources->reserve_transfer_memory(owner, 851968, 65536, 0);
}

std::int64_t RelaySendPipeline::plain_piece_limit() const
{
    return clamped_chunk(profile.chunk_bytes);
}

// Records the outcome, then cancels, which destroys every record. Callers must return at once
// without touching a record or an iterator. `text` is taken by value because it may come from a
// record that is about to go.
void RelaySendPipeline::fail(bool changed, QString text)
{
    failed = true;
    source_changed = changed;
    failure = std::move(text);
    cancel();
}

void RelaySendPipeline::withdraw_memory_request()
{
    if (owner)
        resources->withdraw_memory_request(owner);
    memory_request_outstanding = false;
}

// A null result means the request is left waiting, not that the send failed. Repeating it with the
// same sizes on a later pass leaves it in place; changed sizes withdraw it first.
std::shared_ptr<TransferMemoryReservation> RelaySendPipeline::request_memory(
    std::uint64_t preferred, std::uint64_t minimum, std::uint64_t total)
{
    // The governor keeps one waiting request per owner and refuses a different one.
    if (memory_request_outstanding
        && (memory_request_preferred != preferred || memory_request_total != total))
        withdraw_memory_request();
    auto granted = resources->reserve_transfer_memory(owner, preferred, minimum, total);
    if (granted) {
        memory_request_outstanding = false;
    } else {
        memory_request_outstanding = true;
        memory_request_preferred = preferred;
        memory_request_total = total;
    }
    return granted;
}

// Returns true once the handle is in custody and may be called again until then. False means
// either "try again later" (no retirement or no memory yet) or a failure, which sets `failed`.
bool RelaySendPipeline::prepare_reader(
    RelaySource &source, const RelaySourceIdentity &expected, std::uint64_t external_bytes)
{
    if (cancelled || failed)
        return false;
    if (custody->read_handle)
        return true;
    // The close is arranged before the handle is opened, so a handle put into custody already has
    // something to close it.
    if (!retirement) {
        // Captures custody rather than `this`, because the callback may run after the pipeline is
        // gone.
        const std::shared_ptr<Custody> held = custody;
        retirement = resources->reserve_retirement(owner,
            [held] {
                // Taking the handle out of custody makes the close happen once; a second run would
                // find null and do nothing.
                const auto handle = std::exchange(held->read_handle, {});
                if (handle && !handle->close(&held->close_error))
                    throw std::runtime_error("Could not close the Zazuv source reader.");
            },
            {});
        if (!retirement)
            return false;
    }
    if (!custody->reservation) {
        // A short remainder asks for less: a plain send with 40000 bytes left and a 65536 chunk
        // prefers 8 * 40000 + 327680 = 647680 and accepts 40000.
        const std::int64_t remaining = profile.file_size - profile.start_offset;
        const std::int64_t p = profile.encrypted ? std::min(remaining, frame_bytes)
                                                 : std::min(remaining, plain_piece_limit());
        const std::uint64_t n = std::uint64_t(profile.encrypted ? p + frame_overhead : p);
        const std::uint64_t preferred = 8 * n + 327680;
        // An encrypted piece needs room for its plaintext and its frame together, the layout
        // seal_piece checks for.
        const std::uint64_t minimum = std::uint64_t(profile.encrypted ? 2 * p + frame_overhead : p);
        custody->reservation = request_memory(preferred, minimum, external_bytes + preferred);
        if (!custody->reservation) {
            funding_blocked = true;
            return false;
        }
    }
    QString error;
    auto handle = source.make_read_handle(expected, &error);
    if (handle) {
        // The opened handle is compared again, since the file at hand may no longer be the one
        // selected. A mismatch is closed right here because the retirement callback sees only
        // handles in custody.
        if (same_identity(handle->identity(), expected)) {
            custody->read_handle = std::move(handle);
            return true;
        }
        QString ignored;
        handle->close(&ignored);
        fail(true, QStringLiteral("The selected file changed and cannot be resumed safely."));
        return false;
    }
    // Without a handle, a second check tells the causes apart: if the identity no longer holds,
    // the source counts as changed and that message wins; otherwise the open error is reported as
    // a plain read failure.
    QString identity_error;
    const bool verified = source.verify_identity(expected, &identity_error);
    QString text = !verified && !identity_error.isEmpty() ? identity_error : error;
    if (text.isEmpty())
        text = QStringLiteral("The selected file cannot be read safely.");
    fail(!verified, text);
    return false;
}

// Moves one record as far as it can go now: read submitted, read done, seal submitted, packet
// ready. The steps fall through, so a finished read can have its seal submitted in the same call.
// Returns false only after fail(), when `record` no longer exists; a refused submission returns
// true and leaves the record for a later pump.
bool RelaySendPipeline::advance(Record &record, bool &changed)
{
    if (!record.has_read_future && !record.read && !record.has_crypto_future && !record.packet) {
        // The job gets its own references to handle, memory and borrow token, so a read still
        // running when cancel clears the records keeps what it uses.
        const auto handle = custody->read_handle;
        const auto memory = record.memory;
        const auto borrow = record.base_borrow;
        const Plan plan = record.plan;
        auto future = submit_transfer_stage(resources, owner, TransferWorkStage::io,
            [handle, memory, borrow, plan, pool = buffers](const std::atomic_bool &stopped) {
                ReadResult result;
                result.memory = memory;
                result.base_borrow = borrow;
                // The buffer is the reservation's region if it has one, else a pooled block that
                // is large enough, else an empty span.
                std::span<char> buffer;
                if (memory && memory->region.data && memory->region.size > 0) {
                    buffer = std::span<char>(static_cast<char *>(memory->region.data),
                        std::size_t(memory->region.size));
                } else if (pool && std::uint64_t(plan.length) <= pool->block_bytes()
                    && (result.block = pool->take())) {
                    buffer = std::span<char>(result.block.get(), pool->block_bytes());
                }
                result.read = handle->read_at(plan.offset, plan.length, stopped, buffer);
                return result;
            },
            TransferIoPolicy::serialized, {});
        if (!future)
            return true; // refused now; a later pump submits it again
        record.read_future = std::move(*future);
        record.has_read_future = true;
        changed = true;
    }
    if (record.has_read_future && ready(record.read_future)) {
        // Cleared before get(), which leaves the future invalid; polling it again would be
        // undefined.
        record.has_read_future = false;
        try {
            record.read = record.read_future.get();
        } catch (...) {
            fail(true, kReadFailed);
            return false;
        }
        const RelaySourceReadResult &read = record.read->read;
        // The piece must have exactly the planned length: plan_next has already moved next_offset
        // past it, so a short read would leave a gap. More than 65536 bytes of spare capacity is
        // refused too, as that would be memory held beyond the piece.
        if (!read.ok || read.bytes.size() != record.plan.length
            || read.bytes.capacity() - read.bytes.size() > 65536) {
            fail(read.source_changed, read.error.isEmpty() ? kReadFailed : read.error);
            return false;
        }
        changed = true;
    }
    if (record.read && !record.has_crypto_future && !record.packet) {
        if (profile.encrypted) {
            // The input is shared between this call and the job, so a refused submission can put
            // the read result back instead of reading the file again.
            auto input = std::make_shared<ReadResult>(std::move(*record.read));
            record.read.reset();
            const QByteArray key = profile.key;
            const Plan plan = record.plan;
            // seal_piece takes just the two generations from the profile; the key goes along
            // separately.
            const RelaySendProfile generations = [this] {
                RelaySendProfile g;
                g.control_generation = profile.control_generation;
                g.attempt_generation = profile.attempt_generation;
                return g;
            }();
            auto future = submit_transfer_stage(resources, owner, TransferWorkStage::cpu,
                [input, key, plan, generations, pool = buffers](const std::atomic_bool &stopped) {
                    return seal_piece(stopped, key, plan, *input, generations, pool.get());
                },
                TransferIoPolicy::concurrent, {});
            if (!future) {
                record.read = std::move(*input); // refused: kept for a later pump
                return true;
            }
            record.crypto_future = std::move(*future);
            record.has_crypto_future = true;
            changed = true;
        } else {
            // A plain piece needs no CPU stage: the bytes are moved into the packet here, and the
            // packet keeps their reservation.
            auto packet = std::make_shared<RelaySendPacket>();
            packet->memory = record.memory;
            packet->base_borrow = record.base_borrow;
            packet->bytes = std::move(record.read->read.bytes);
            packet->offset = record.plan.offset;
            packet->length = record.plan.length;
            packet->frame_index = record.plan.frame_index;
            packet->control_generation = profile.control_generation;
            packet->attempt_generation = profile.attempt_generation;
            record.packet = std::move(packet);
            record.read.reset();
            changed = true;
        }
    }
    if (record.has_crypto_future && ready(record.crypto_future)) {
        record.has_crypto_future = false;
        CryptoResult result;
        try {
            result = record.crypto_future.get();
        } catch (...) {
            fail(false, kSealFailed);
            return false;
        }
        if (!result.packet) {
            fail(false, result.error);
            return false;
        }
        record.packet = std::move(result.packet);
        changed = true;
    }
    return true;
}

// Adds one record, or returns false when budget or memory is lacking or the frame limit is hit.
// The offsets advance only once memory is granted; until then the plan waits in `planned`, so the
// next attempt asks for the same size.
bool RelaySendPipeline::plan_next(
    std::uint64_t external_bytes, std::int64_t plain_budget, bool &changed)
{
    if (!planned) {
        Plan plan;
        plan.offset = next_offset;
        if (profile.encrypted) {
            if (next_frame_index >= kMaxFrameIndex) {
                fail(false, QStringLiteral("Zazuv encryption chunk limit exceeded."));
                changed = true;
                return false;
            }
            plan.length = std::min(profile.file_size - next_offset, frame_bytes);
            plan.frame_index = std::uint32_t(next_frame_index);
            // With a frame_count of 3, index 2 is the final frame, since 2 + 1 == 3.
            plan.final_frame = next_frame_index + 1 == profile.frame_count;
        } else {
            // Unconsumed records count against the budget, even when their packets are ready. With
            // a budget of 100000 and a 65536 limit, the first piece takes 65536, the second is cut
            // to 34464, and the third must wait.
            std::int64_t in_flight = 0;
            for (const auto &record : records)
                in_flight += record->plan.length;
            if (in_flight >= plain_budget)
                return false;
            plan.length = std::min({ profile.file_size - next_offset, plain_piece_limit(),
                plain_budget - in_flight });
            plan.frame_index = std::uint32_t(next_frame_index);
        }
        planned = plan;
    }
    const Plan plan = *planned;
    auto record = std::make_unique<Record>();
    // An expired token means no record, job or packet uses the base reservation any more, so this
    // piece can borrow it and a waiting request is no longer needed.
    if (base_borrow.expired()) {
        if (!custody->reservation) {
            funding_blocked = true;
            return false;
        }
        withdraw_memory_request();
        auto token = std::make_shared<int>(0);
        base_borrow = token;
        record->memory = custody->reservation;
        record->base_borrow = std::move(token);
    } else {
        // A region has room for one piece's plaintext and frame; a second piece would overwrite
        // bytes that a packet may still be sending.
        if (custody->reservation && custody->reservation->region.size > 0)
            return false; // one piece at a time on a buffer-backed base
        const std::uint64_t length = std::uint64_t(plan.length);
        const std::uint64_t n = profile.encrypted ? length + frame_overhead : length;
        const std::uint64_t preferred = 8 * n + 262144;
        const std::uint64_t minimum = profile.encrypted ? 2 * length + frame_overhead : length;
        // The total covers all memory this send would then hold. Records that borrow the base are
        // skipped below, because its grant is already counted here. A plain 65536-byte piece
        // prefers 8 * 65536 + 262144 = 786432.
        std::uint64_t total = external_bytes + preferred
            + (custody->reservation ? custody->reservation->granted_bytes() : 0);
        for (const auto &existing : records) {
            if (!existing->base_borrow && existing->memory)
                total += existing->memory->granted_bytes();
        }
        record->memory = request_memory(preferred, minimum, total);
        if (!record->memory) {
            funding_blocked = true;
            return false;
        }
    }
    record->plan = plan;
    records.push_back(std::move(record));
    next_offset += plan.length;
    next_frame_index += 1;
    planned.reset();
    changed = true;
    return true;
}

// Does one non-blocking pass and returns true if something moved or the send failed. With
// `allowed` false no new piece is planned, but records already started still advance.
bool RelaySendPipeline::pump(bool allowed, std::int64_t plain_budget, std::uint64_t external_bytes)
{
    if (cancelled)
        return false;
    if (!allowed) {
        withdraw_memory_request();
        // Dropping the plan loses nothing, as next_offset has not moved yet; a later pass plans
        // afresh with the budget of that moment.
        planned.reset();
    }
    if (!custody->read_handle)
        return false;
    funding_blocked = false;
    bool changed = false;
    // When advance returns false the list has been cleared under this loop, so it must be left
    // immediately.
    for (const auto &record : records) {
        if (!advance(*record, changed))
            return true;
    }
    if (allowed) {
        // Encrypted sends count frames, not bytes, so an empty file with a frame_count of 1 still
        // gets one zero-length final frame; an empty plain file gets no piece.
        while (!cancelled
            && (profile.encrypted ? next_frame_index < profile.frame_count
                                  : next_offset < profile.file_size)
            && records.size() < max_records) {
            if (!plan_next(external_bytes, plain_budget, changed))
                break;
        }
        if (failed)
            return true;
        // A freshly planned record gets its read stage in the same pass.
        for (const auto &record : records) {
            if (!record->has_read_future && !record->read && !record->has_crypto_future
                && !record->packet && !advance(*record, changed))
                return true;
        }
    }
    return changed;
}

// Null while the oldest piece is unfinished, even if later ones are ready, which keeps packets in
// file order.
std::shared_ptr<const RelaySendPacket> RelaySendPipeline::front() const
{
    if (cancelled || records.empty())
        return {};
    return records.front()->packet;
}

// Call it after front() has returned a packet; otherwise it throws. Removing the record frees a
// slot and plain budget, while memory stays with whoever still holds the packet.
void RelaySendPipeline::consume_front()
{
    if (cancelled || records.empty() || !records.front()->packet)
        throw std::logic_error("Zazuv send has no ordered ready packet.");
    records.pop_front();
}

bool RelaySendPipeline::pending_work() const
{
    return std::any_of(records.begin(), records.end(),
        [](const std::unique_ptr<Record> &record) { return !record->packet; });
}

// Stays false until cancel() is called, so a send that has delivered everything must also be
// cancelled before it can settle.
bool RelaySendPipeline::settled() const
{
    return cancelled && (!owner || owner->idle()) && (!retirement || retirement->settled());
}

// Empty until settled, because the close callback may still be writing the text in custody.
QString RelaySendPipeline::close_error() const
{
    return settled() ? custody->close_error : QString();
}

std::shared_ptr<TransferMemoryReservation> RelaySendPipeline::base_memory() const
{
    return custody->reservation;
}

// Repeated calls do nothing. Jobs already running hold their own references, so the records can be
// dropped here; the handle is closed through the retirement, not directly.
void RelaySendPipeline::cancel()
{
    if (cancelled)
        return;
    cancelled = true;
    if (owner)
        resources->cancel(owner);
    records.clear();
    planned.reset();
    memory_request_outstanding = false;
    if (retirement)
        retirement->request();
}

} // namespace vorlen::native
