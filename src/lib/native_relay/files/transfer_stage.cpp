/*
 * Ties the stages of one job to three governor owners and keeps the scope alive until those owners
 * are idle. Reservations and submissions first check that the job may still run, and throw
 * TransferStageCancelled if not. A stop cancels the data and network owners but leaves checkpoints
 * to end by themselves. Waiting is done by polling through pause(), which also serves the governor
 * when the caller is on its thread.
 */
#include "native_relay/files/transfer_stage.h"

#include "core/desktop_diagnostics.h"

#include <QThread>

#include <thread>

namespace vorlen::native {

namespace transfer_stage_detail {

// A pool worker that waited for a stage would hold a thread that the stage may itself need in
// order to run.
void throw_pool_thread_wait()
{
    throw std::logic_error("Shared transfer workers cannot wait for transfer stages.");
}

void pause_for(const std::shared_ptr<TransferResources> &governor)
{
    // With the governor gone there is nothing to signal a wake-up, so a short sleep keeps polling
    // loops from spinning.
    if (!governor) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    if (governor->thread() == QThread::currentThread())
        governor->service_pending();
    // Back as soon as a stage ends, memory comes back or a stop is raised, so a caller polling
    // its stages, a slot or memory sees each then; what nothing signals (a thread's
    // interruption among others) is looked at again within the limit.
    governor->wait_for_stage_end(kStagePollLimit);
}

// A Producer destroyed before it ran leaves this error in its future; run_owned() reports it as a
// cancelled job, while other future errors pass through unchanged.
bool is_broken_promise(const std::future_error &error)
{
    return error.code() == std::future_errc::broken_promise;
}

} // namespace transfer_stage_detail

namespace {

void refuse_pool_thread()
{
    if (TransferResources::is_execution_worker())
        transfer_stage_detail::throw_pool_thread_wait();
}

} // namespace

TransferStageScope::TransferStageScope(std::shared_ptr<TransferResources> governor,
    std::shared_ptr<TransferStageStop> stop, std::uint64_t stage_limit)
{
    refuse_pool_thread();
    if (!governor || !stop)
        throw TransferStageCancelled();
    context_.governor = governor;
    context_.stop = std::move(stop);
    context_.data_owner = governor->register_owner(this, stage_limit);
    if (context_.data_owner)
        context_.checkpoint_owner = governor->register_owner(this, 256);
    if (context_.checkpoint_owner)
        context_.network_owner = governor->register_owner(this, 256);
    // Each registration is tried only if the one before it succeeded, so this one test covers all
    // three. With a stage_limit of 0 the data owner is refused, the other two are skipped and the
    // constructor throws.
    if (!context_.network_owner) {
        // Releasing the handles cancels whatever was registered.
        context_ = TransferStageContext();
        throw TransferStageCancelled();
    }
}

TransferStageScope::~TransferStageScope()
{
    // Stages may still use what the scope's creator owns: wait for them whatever goes wrong
    // while serving the governor, and never end the process over it.
    bool reported = false;
    // The drain below may fail again on every round, so the error is logged only once per scope.
    const auto report = [&reported] {
        if (!reported)
            VF_LOG_ERROR("transfer_stage drain_service_failed");
        reported = true;
    };
    try {
        cancel_data();
    } catch (...) {
        report();
    }
    while (!owners_idle()) {
        try {
            pause();
        } catch (...) {
            report();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    context_ = TransferStageContext();
}

bool TransferStageScope::owners_idle() const
{
    // An owner that was never registered counts as idle.
    for (const auto *owner :
        {&context_.data_owner, &context_.checkpoint_owner, &context_.network_owner}) {
        if (*owner && !(*owner)->idle())
            return false;
    }
    return true;
}

void TransferStageScope::pause() const
{
    transfer_stage_detail::pause_for(context_.governor.lock());
}

void TransferStageScope::cancel_data() const
{
    const auto governor = context_.governor.lock();
    if (!governor)
        return;
    // The checkpoint owner is left out on purpose, so its queued stages are not cancelled here.
    // Skipping stopped owners lets run_owned() call this on every poll.
    for (const auto *owner : {&context_.data_owner, &context_.network_owner}) {
        if (*owner && !(*owner)->stopped())
            governor->cancel(*owner);
    }
}

bool TransferStageScope::usable() const
{
    return context_.stop && !context_.stop->cancelled.load() && !context_.stop->paused.load()
        && context_.data_owner && !context_.data_owner->stopped() && !context_.governor.expired();
}

std::shared_ptr<TransferMemoryReservation> TransferStageScope::try_reserve_memory(
    std::uint64_t bytes, std::uint64_t admission_bytes,
    std::optional<std::uint64_t> transfer_bytes) const
{
    refuse_pool_thread();
    // Checked before the try block, so a zero size throws without cancelling the job; a failure
    // inside the block also cancels the data and network owners.
    if (bytes == 0)
        throw std::invalid_argument("Transfer operation memory must be positive.");
    try {
        const auto governor = context_.governor.lock();
        if (!usable() || !governor || governor->snapshot().closed)
            throw TransferStageCancelled();
        // The choice depends on whether transfer_bytes holds a value, not on its size: a value of
        // 0 still takes the transfer memory path.
        return transfer_bytes
            ? governor->reserve_transfer_memory(
                  context_.data_owner, bytes, *transfer_bytes, admission_bytes)
            : governor->reserve_memory(context_.data_owner, bytes, admission_bytes);
    } catch (...) {
        cancel_data();
        throw;
    }
}

void TransferStageScope::withdraw_memory_request() const
{
    refuse_pool_thread();
    if (const auto governor = context_.governor.lock())
        governor->withdraw_memory_request(context_.data_owner);
}

bool TransferStageScope::has_memory_reservations() const
{
    refuse_pool_thread();
    return context_.data_owner && context_.data_owner->has_memory_reservations();
}

std::shared_ptr<TransferResources> TransferStageScope::checked_governor(
    const std::shared_ptr<TransferResourceOwner> &owner) const
{
    refuse_pool_thread();
    // usable() looks at the data owner whichever owner was passed, so once cancel_data() has
    // stopped it, new checkpoint stages are refused too.
    if (!usable() || !owner || owner->stopped()) {
        cancel_data();
        throw TransferStageCancelled();
    }
    auto governor = context_.governor.lock();
    if (!governor || governor->snapshot().closed)
        throw TransferStageCancelled();
    return governor;
}

} // namespace vorlen::native
