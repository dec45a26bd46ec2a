/*
 * Keeps a running SHA-256 over received bytes, hashed one run at a time on a governor CPU worker.
 * Control goes from start, which submits the next contiguous run, to pump, which collects it, to
 * commit, which makes the new state current once the owner is idle. Along the way it keeps digest
 * states at 1048576-byte boundaries, so that rewind can go back without hashing from zero. These
 * extra states live on a separate memory reservation that is given up as soon as others wait for
 * memory.
 */
#include "native_relay/receive/relay_receive_digest.h"

#include "native_relay/files/transfer_stage.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace vorlen::native {

namespace {

constexpr long long boundary = 1048576;
// Bytes charged for each kept boundary state, so the full 256 come to 4194304.
constexpr long long snapshot_cost = 16384;
constexpr long long max_snapshots = 256;

using Snapshot = RelayReceiveDigest::Snapshot;
using Result = RelayReceiveDigest::Result;

// Runs on the worker and touches only its arguments. It hashes into a clone of the base state, so
// a run that stops or fails halfway leaves the current state usable. Early returns hand back a
// result whose ok was never set, which commit refuses.
std::shared_ptr<Result> hash_stage(const std::atomic_bool &stopped,
    const std::shared_ptr<const Snapshot> &base, const std::vector<TransferFileBuffer> &buffers,
    const std::vector<std::shared_ptr<TransferMemoryReservation>> &references,
    const std::shared_ptr<TransferMemoryReservation> &main_reservation)
{
    auto result = std::make_shared<Result>();
    auto working = base->digest->clone();
    if (!working || stopped.load())
        return result;
    long long position = base->offset;
    std::size_t made = 0;
    for (const auto &buffer : buffers) {
        const char *data = buffer.bytes.constData();
        long long left = buffer.bytes.size();
        while (left > 0) {
            // Pieces end on a boundary so the boundary states need no extra work.
            const long long piece = std::min(left, boundary - position % boundary);
            // Checking before each piece means a stop is noticed after at most 1048576 more bytes.
            if (stopped.load() || !working->update(QByteArrayView(data, piece)))
                return result;
            data += piece;
            left -= piece;
            position += piece;
            // From position 1572864 with 2097152 bytes, the pieces are 524288, 1048576 and 524288,
            // giving states at 2097152 and 3145728. Once the references run out, hashing goes on
            // without keeping states.
            if (position % boundary == 0 && made < references.size()) {
                auto copy = working->clone();
                if (!copy)
                    return result;
                auto snapshot = std::make_shared<Snapshot>();
                snapshot->offset = position;
                snapshot->digest = std::make_shared<crypto::Digest>(std::move(*copy));
                snapshot->memory = references[made++];
                result->snapshots.push_back(std::move(snapshot));
            }
        }
    }
    // Finalising ends a digest, so it is done on a clone and the working state stays open for the
    // next run to extend.
    auto finalising = working->clone();
    if (!finalising)
        return result;
    const auto bytes = finalising->finalize();
    if (!bytes || stopped.load())
        return result;
    auto last = std::make_shared<Snapshot>();
    last->offset = position;
    last->digest = std::make_shared<crypto::Digest>(std::move(*working));
    last->memory = main_reservation;
    result->last = std::move(last);
    result->digest = *bytes;
    result->ok = true;
    return result;
}

} // namespace

RelayReceiveDigest::RelayReceiveDigest(std::shared_ptr<TransferResources> governor,
    std::shared_ptr<TransferMemoryReservation> initial)
    : governor_(std::move(governor))
    , owner_context_(std::make_unique<QObject>())
    , initial_reservation_(std::move(initial))
{
    if (governor_)
        owner_ = governor_->register_owner(owner_context_.get(), 256);
}

RelayReceiveDigest::~RelayReceiveDigest()
{
    stop();
}

void RelayReceiveDigest::stop()
{
    // From here prepare and commit refuse, and with them start and rewind. Nothing waits for a
    // running stage; settled tells when it is over.
    stopped_ = true;
    if (governor_ && owner_)
        governor_->cancel(owner_);
}

bool RelayReceiveDigest::memory_waiters() const
{
    return governor_->snapshot().memory_waiters > 0;
}

void RelayReceiveDigest::apply_memory_pressure()
{
    if (!governor_ || !memory_waiters())
        return;
    // The front entry is the offset-0 state, which rewind falls back on, so it survives.
    while (snapshots_.size() > 1)
        snapshots_.pop_back();
    snapshot_reservation_.reset();
    snapshot_allowance_ = 0;
}

// Sets up the offset-0 state on first success and is cheap to repeat. A false result for lack of
// memory leaves the object unchanged, so a later call can try again.
bool RelayReceiveDigest::prepare()
{
    if (stopped_ || !owner_ || governor_->snapshot().closed)
        return false;
    if (main_reservation_)
        return true;
    std::shared_ptr<TransferMemoryReservation> granted = std::move(initial_reservation_);
    initial_reservation_.reset();
    if (!granted)
        granted = governor_->reserve_transfer_memory(owner_, 65536, 0, 0);
    if (!granted)
        return false;
    main_reservation_ = std::move(granted);
    auto first = std::make_shared<Snapshot>();
    first->offset = 0;
    first->digest = std::make_shared<crypto::Digest>(crypto::HashAlgorithm::Sha256);
    first->memory = main_reservation_;
    current_ = first;
    snapshots_.assign(1, first);
    // Makes the digest right for zero bytes before any run has been committed.
    crypto::Digest empty(crypto::HashAlgorithm::Sha256);
    digest_ = empty.finalize().value_or(QByteArray());
    return true;
}

// Takes one run at a time: an uncollected stage or an uncommitted result blocks the next, and the
// offset must match the current one.
bool RelayReceiveDigest::start(long long offset, std::vector<TransferFileBuffer> buffers,
    std::function<void(std::exception_ptr)> completion)
{
    if (!prepare() || pending_ || result_ || offset != this->offset())
        return false;
    apply_memory_pressure();
    constexpr long long max_offset = std::numeric_limits<long long>::max();
    long long sum = 0;
    for (const auto &buffer : buffers) {
        // Compares by subtraction because adding first could overflow.
        if (buffer.bytes.size() > max_offset - sum)
            return false;
        sum += buffer.bytes.size();
    }
    if (sum > max_offset - offset)
        return false;
    if (!snapshot_reservation_) {
        const auto figures = governor_->snapshot();
        if (figures.memory_waiters == 0 && figures.memory_budget_bytes >= boundary) {
            // A budget of 3500000 bytes gives 3 units and a reservation of 49152 bytes.
            const long long units = static_cast<long long>(
                std::min<std::uint64_t>(figures.memory_budget_bytes / boundary, max_snapshots));
            snapshot_reservation_ = governor_->reserve_transfer_memory(
                owner_, static_cast<std::uint64_t>(units * snapshot_cost), 0, 0);
            if (snapshot_reservation_) {
                snapshot_allowance_ = units;
            } else {
                // History is a saving, not a need: never queue for it.
                snapshot_allowance_ = 0;
                governor_->withdraw_memory_request(owner_);
            }
        }
    }
    // Counts boundaries crossed: offset 1572864 plus 2097152 bytes gives 3 - 1 = 2.
    const long long boundaries = (offset + sum) / boundary - offset / boundary;
    const long long handed = std::min({boundaries, snapshot_allowance_, max_snapshots});
    std::vector<std::shared_ptr<TransferMemoryReservation>> references;
    if (handed >= 1 && snapshot_reservation_)
        references.assign(static_cast<std::size_t>(handed), snapshot_reservation_);
    auto future = submit_transfer_stage(governor_, owner_, TransferWorkStage::cpu,
        [base = current_, buffers = std::move(buffers), references = std::move(references),
            main = main_reservation_](const std::atomic_bool &stopped) {
            return hash_stage(stopped, base, buffers, references, main);
        },
        TransferIoPolicy::concurrent, std::move(completion));
    if (!future)
        return false;
    pending_ = std::move(*future);
    return true;
}

bool RelayReceiveDigest::pump()
{
    apply_memory_pressure();
    if (!pending_ || pending_->wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    try {
        // Rethrows whatever the stage threw; that ends up as an empty result, so callers see a
        // failed run rather than an exception.
        result_ = pending_->get();
    } catch (...) {
        result_.reset();
    }
    if (!result_)
        result_ = std::make_shared<Result>();
    pending_.reset();
    return true;
}

bool RelayReceiveDigest::finished() const
{
    // A ready future is not enough, since commit also needs the owner to be idle.
    return result_ && owner_ && owner_->idle();
}

// The offset must be the end position the run reached. On refusal the result stays and keeps
// blocking start until rewind drops it.
bool RelayReceiveDigest::commit(long long offset)
{
    if (!result_ || !owner_ || !owner_->idle() || !result_->ok || !result_->last
        || offset != result_->last->offset || stopped_)
        return false;
    current_ = result_->last;
    digest_ = result_->digest;
    if (!memory_waiters()) {
        for (const auto &snapshot : result_->snapshots)
            snapshots_.push_back(snapshot);
    }
    // The offset-0 state always stays; the newest boundary states are the useful ones.
    while (static_cast<long long>(snapshots_.size()) > snapshot_allowance_ + 1)
        snapshots_.erase(snapshots_.begin() + 1);
    result_.reset();
    return true;
}

// Moves to the nearest kept state at or below the offset, so the caller may have to feed some
// bytes again. With states at 0, 1048576 and 2097152, and the current one at 2500000, rewinding to
// 1500000 lands on 1048576.
bool RelayReceiveDigest::rewind(long long offset)
{
    pump();
    if (!prepare() || pending_ || !owner_->idle() || offset < 0)
        return false;
    // An uncommitted result continues from the old position, so it is dropped.
    result_.reset();
    std::shared_ptr<const Snapshot> candidate = snapshots_.front();
    if (offset >= current_->offset)
        candidate = current_;
    for (const auto &snapshot : snapshots_) {
        if (snapshot->offset >= candidate->offset && snapshot->offset <= offset)
            candidate = snapshot;
    }
    auto moved = std::make_shared<Snapshot>();
    moved->offset = candidate->offset;
    moved->digest = candidate->digest;
    // Charged to the main reservation, so the current state does not hold on to the snapshot
    // reservation when that is given up. The digest can be shared because runs only clone it.
    moved->memory = main_reservation_;
    current_ = std::move(moved);
    // The old value covers other bytes; the next commit fills it again.
    digest_.clear();
    while (snapshots_.size() > 1 && snapshots_.back()->offset > candidate->offset)
        snapshots_.pop_back();
    return true;
}

bool RelayReceiveDigest::settled() const
{
    if (pending_ && pending_->wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    return !owner_ || owner_->idle();
}

std::vector<long long> RelayReceiveDigest::snapshot_offsets() const
{
    std::vector<long long> offsets;
    for (const auto &snapshot : snapshots_)
        offsets.push_back(snapshot->offset);
    return offsets;
}

} // namespace vorlen::native
