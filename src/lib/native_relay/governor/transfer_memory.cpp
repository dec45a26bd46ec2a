/*
 * Keeps the account of managed transfer memory: a sampled budget on one side, bytes promised to
 * reservations on the other. Samples come from run_refresh, which probes without the state mutex,
 * then stores the result and recomputes the budget under it. Requests queue by ticket and are
 * granted in try_grant_memory when the bytes fit; destroying the reservation gives them back and
 * signals the waiters. Functions ending in _locked expect the caller to hold the state mutex.
 * Probing, resume callbacks and the release of retained resources happen outside it.
 */
#include "native_relay/governor/transfer_resources.h"

#include "native_relay/governor/transfer_resources_p.h"

#include <QThread>
#include <QTimer>

#include <limits>
#include <stdexcept>

namespace vorlen::native {

using namespace transfer_resource_detail;

namespace transfer_resource_detail {

namespace {

void evaluate_budget_locked(State &state)
{
    const TransferMemoryBudget budget = evaluate_transfer_memory_budget(
        state.host_memory, state.limits.memory_percent, state.managed_resident_at_sample);
    // In the invalid case, a budget of 800 with 300 reserved and a computed 500 drops to 300,
    // which leaves no free room at that moment. Only a valid sample can raise it again.
    if (budget.valid) {
        state.memory_budget_bytes = budget.bytes;
        state.admission_sample_valid = true;
    } else {
        // An invalid sample never raises the budget and stops new grants until a valid one.
        state.memory_budget_bytes = std::min(
            {state.memory_budget_bytes, state.managed_reserved_bytes, budget.bytes});
        state.admission_sample_valid = false;
    }
    state.host_sample_applied = true;
}

} // namespace

// Notifies unconditionally, unlike the sampled variant below. It leaves sampled_budget_bytes
// alone, so the next sample is still compared with the last sampled figure that was announced.
void apply_budget_locked(State &state)
{
    evaluate_budget_locked(state);
    signal_waiters_locked(state);
    wake_locked(state);
}

void apply_sampled_budget_locked(State &state)
{
    evaluate_budget_locked(state);
    // Idle, a sample that only moves the budget a little concerns nobody: notifying it would
    // wake the governor's thread and its observers every second for nothing. Memory in use or
    // awaited, the validity or a sixteenth of the budget changing still notifies.
    const std::uint64_t before = state.sampled_budget_bytes;
    const std::uint64_t now = state.memory_budget_bytes;
    const std::uint64_t moved = now > before ? now - before : before - now;
    const bool material =
        state.admission_sample_valid != state.sampled_budget_valid || moved > before / 16;
    // Returning here skips only the notification: the new budget is already in force for the next
    // request.
    if (!material && state.memory_waiters == 0 && state.reservation_records == 0)
        return;
    state.sampled_budget_bytes = now;
    state.sampled_budget_valid = state.admission_sample_valid;
    signal_waiters_locked(state);
    wake_locked(state);
}

} // namespace transfer_resource_detail

namespace {

void run_invalidation(const std::shared_ptr<State> &state)
{
    std::lock_guard lock(state->mutex);
    if (state->closed)
        return;
    // Tells a probe now in flight that its result is out of date; sample_once compares the counter
    // afterwards.
    ++state->invalidation_counter;
    state->host_memory.peers_complete = false;
    state->host_memory.pressure_complete = false;
    apply_budget_locked(*state);
}

void sample_once(ProbeState &probe)
{
    auto state = probe.state.lock();
    if (!state)
        return;
    std::uint64_t generation = 0;
    std::uint64_t resident_generation = 0;
    std::uint64_t invalidations = 0;
    std::uint64_t resident = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->closed)
            return;
        // Numbered when it begins, so a sample can be ordered against an un-parking and against
        // other samples, whichever finishes first.
        generation = ++state->sample_counter;
        resident_generation = state->resident_generation;
        invalidations = state->invalidation_counter;
        resident = state->managed_resident_bytes;
    }
    TransferHostMemory sample;
    try {
        // Runs without the mutex, so a slow read does not hold up requests; what may have changed
        // meanwhile is checked after relocking.
        sample = probe.source();
    } catch (...) {
        // A failed probe becomes a sample with host_valid false. The evaluator calls it invalid,
        // so the budget can fall but not rise.
        sample = TransferHostMemory{};
        sample.peers_complete = true;
        sample.pressure_complete = true;
    }
    std::lock_guard lock(state->mutex);
    if (state->closed || generation <= state->sample_generation)
        return;
    // The sample is still stored, but as incomplete, so it cannot undo an invalidation that came
    // during the probe.
    if (state->invalidation_counter != invalidations) {
        sample.peers_complete = false;
        sample.pressure_complete = false;
    }
    state->sample_generation = generation;
    state->host_memory = sample;
    // If resident memory changed during the probe, the earlier figure no longer belongs to this
    // sample. Using 0 counts all of the agent's memory as unmanaged, which errs towards a smaller
    // budget: with 500 resident and 300 managed, 500 is charged instead of 200.
    state->managed_resident_at_sample = state->resident_generation == resident_generation ? resident
                                                                                          : 0;
    apply_sampled_budget_locked(*state);
}

// One sample at a time. A refresh asked for while one runs is not dropped: the running one
// samples again, so a change made during its probe is still counted by a sample of its own.
void run_refresh(ProbeState &probe)
{
    // Set before refreshing is tested, so a caller that returns early has already left its request
    // behind. Returning therefore does not prove that a new sample has been applied.
    probe.rerun.store(true);
    while (probe.rerun.load()) {
        if (probe.refreshing.exchange(true))
            return;
        while (probe.rerun.exchange(false))
            sample_once(probe);
        // A request can arrive after the inner loop last saw rerun false and before this store.
        // Its caller has returned by then, so the outer loop must test rerun once more.
        probe.refreshing.store(false);
    }
}

// False when the stored sample may not grant: parked (which this request ends, handing back the
// sampler's resume), or taken before the last un-parking.
bool sample_may_grant_locked(State &state, std::function<void()> *resume)
{
    if (state.sampling_parked) {
        state.sampling_parked = false;
        // With 7 samples begun so far, only number 8 or later may grant; number 7 may still be
        // running with figures from before the parking ended.
        state.fresh_sample_from = state.sample_counter + 1;
        *resume = state.sampling_resume;
        return false;
    }
    return state.sample_generation >= state.fresh_sample_from;
}

bool add_overflows(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b;
}

} // namespace

// ---- TransferMemoryReservation ----

TransferMemoryReservation::TransferMemoryReservation(std::shared_ptr<State> state)
    : state_(std::move(state))
{}

TransferMemoryReservation::~TransferMemoryReservation()
{
    // request_memory sets granted_bytes_ before anything is granted, so a refused reservation must
    // leave here; going on would subtract bytes that were never added.
    if (!active_)
        return;
    std::shared_ptr<void> retained;
    {
        std::lock_guard lock(state_->mutex);
        state_->managed_reserved_bytes -= granted_bytes_;
        --state_->reservation_records;
        if (owner_)
            --owner_->reservations;
        state_->managed_resident_bytes -= resident_bytes_;
        if (resident_bytes_ != 0)
            ++state_->resident_generation;
        retained = std::move(retained_);
        wake_locked(*state_);
    }
    // Only once what it kept alive (a block's storage) has gone, so a woken waiter never
    // counts it as still taken, nor takes more beside it.
    retained.reset();
    std::lock_guard lock(state_->mutex);
    signal_waiters_locked(*state_);
}

std::uint64_t TransferMemoryReservation::granted_bytes() const
{
    std::lock_guard lock(state_->mutex);
    return granted_bytes_;
}

std::uint64_t TransferMemoryReservation::resident_bytes() const
{
    std::lock_guard lock(state_->mutex);
    return resident_bytes_;
}

bool TransferMemoryReservation::active() const
{
    std::lock_guard lock(state_->mutex);
    return active_;
}

bool TransferMemoryReservation::reduce_to(std::uint64_t bytes)
{
    std::lock_guard lock(state_->mutex);
    // Shrinks only, and not below what is resident or committed: with 100 granted and 60 resident,
    // 70 returns 30 bytes while 50 is refused. Zero is refused too; a full return is made by
    // destroying the reservation.
    if (!active_ || bytes == 0 || bytes > granted_bytes_ || bytes < resident_bytes_
        || bytes < job_committed_bytes_)
        return false;
    state_->managed_reserved_bytes -= granted_bytes_ - bytes;
    granted_bytes_ = bytes;
    signal_waiters_locked(*state_);
    wake_locked(*state_);
    return true;
}

bool TransferMemoryReservation::set_resident_bytes(std::uint64_t bytes)
{
    std::lock_guard lock(state_->mutex);
    if (bytes > granted_bytes_)
        return false;
    if (active_)
        state_->managed_resident_bytes = state_->managed_resident_bytes - resident_bytes_ + bytes;
    // Moves even if the value is unchanged, so a probe in progress will not use the total it read
    // earlier. The budget itself changes only with the next evaluation.
    ++state_->resident_generation;
    resident_bytes_ = bytes;
    return true;
}

void TransferMemoryReservation::retain_lifetime(std::shared_ptr<void> resource)
{
    if (!resource)
        return;
    // Declared outside the lock scope, so the replaced handle is dropped after unlocking. Handing
    // over the same object twice is accepted; a different one throws and leaves the first in
    // place.
    std::shared_ptr<void> previous;
    {
        std::lock_guard lock(state_->mutex);
        if (retained_ && retained_.get() != resource.get())
            throw std::logic_error("Transfer memory already retains a different resource");
        previous = std::exchange(retained_, std::move(resource));
    }
}

// Lets go of the resource but keeps the bytes reserved; those return through reduce_to or the
// destructor.
void TransferMemoryReservation::release_retained_lifetime()
{
    std::shared_ptr<void> retained;
    {
        std::lock_guard lock(state_->mutex);
        retained = std::move(retained_);
    }
}

// ---- reservations on the governor ----

std::shared_ptr<TransferMemoryReservation>
TransferResources::reserve_memory(const std::shared_ptr<TransferResourceOwner> &owner,
                                  std::uint64_t bytes, std::uint64_t admission_bytes)
{
    // Zero admission means the same as bytes. A larger value must fit the whole budget but is not
    // charged: 10 bytes with an admission of 40 need a budget of at least 40 and add 10 to the
    // reserved sum.
    return request_memory(owner, bytes, admission_bytes == 0 ? bytes : admission_bytes,
                          std::nullopt, 0);
}

std::shared_ptr<TransferMemoryReservation>
TransferResources::reserve_transfer_memory(const std::shared_ptr<TransferResourceOwner> &owner,
                                           std::uint64_t bytes, std::uint64_t transfer_bytes,
                                           std::uint64_t admission_bytes)
{
    if (transfer_bytes > bytes)
        return {};
    return request_memory(owner, bytes, admission_bytes == 0 ? bytes : admission_bytes,
                          transfer_bytes, 0);
}

std::pair<std::shared_ptr<TransferMemoryReservation>, std::shared_ptr<TransferMemoryReservation>>
TransferResources::reserve_transfer_memory_with_job_control(
    const std::shared_ptr<TransferResourceOwner> &owner, std::uint64_t bytes,
    std::uint64_t transfer_bytes, std::uint64_t job_bytes)
{
    if (job_bytes == 0 || transfer_bytes < 1 || transfer_bytes > bytes)
        return {};
    // job_bytes is part of the queued request and the overflow check, but try_grant_memory does
    // not add it to the reserved sum. A grant shows in the first handle; the second is null in
    // every case.
    return {request_memory(owner, bytes, bytes, transfer_bytes, job_bytes), nullptr};
}

std::shared_ptr<TransferMemoryReservation>
TransferResources::request_memory(const std::shared_ptr<TransferResourceOwner> &owner,
                                  std::uint64_t bytes, std::uint64_t admission_bytes,
                                  std::optional<std::uint64_t> transfer_bytes,
                                  std::uint64_t job_bytes)
{
    if (!owned_here(owner) || add_overflows(admission_bytes, job_bytes))
        return {};
    std::shared_ptr<TransferMemoryReservation> reservation(
        new TransferMemoryReservation(state_));
    reservation->granted_bytes_ = bytes;
    const std::shared_ptr<Owner> &record = owner->record();

    // A parked sampler's last sample is stale: sample afresh, outside the lock, then try again.
    // Should that sample still be stale (one begun earlier was running), its application wakes
    // the waiters. The sampler resumes only after this sample: its first tick would otherwise
    // take the probe first and leave this request waiting on a sample it did not need.
    std::function<void()> resume;
    // At most two attempts: the second returns what it gets, even if the sample is still stale. An
    // empty result can mean refused or queued, and a queued caller keeps its place by asking again
    // with the same figures.
    for (int attempt = 0;; ++attempt) {
        bool stale = false;
        std::function<void()> ended_rest;
        auto granted = try_grant_memory(reservation, record, bytes, admission_bytes,
                                        transfer_bytes, job_bytes, &stale, &ended_rest);
        // The second attempt may bring no callback, so the one from the first is kept for the
        // return below.
        if (ended_rest)
            resume = std::move(ended_rest);
        if (!stale || attempt > 0) {
            if (resume)
                resume();
            return granted;
        }
        run_refresh(*probe_);
    }
}

std::shared_ptr<TransferMemoryReservation> TransferResources::try_grant_memory(
    const std::shared_ptr<TransferMemoryReservation> &reservation,
    const std::shared_ptr<Owner> &record, std::uint64_t bytes, std::uint64_t admission_bytes,
    std::optional<std::uint64_t> transfer_bytes, std::uint64_t job_bytes, bool *stale,
    std::function<void()> *resume)
{
    std::lock_guard lock(state_->mutex);
    State &s = *state_;
    if (bytes == 0 || bytes > admission_bytes || s.closed || record->stopped.load()
        || !record->object || record->retiring)
        return {};
    // Repeated calls keep the first ticket. Different figures are refused while a request is
    // queued; withdraw_memory_request has to clear it first.
    if (!record->waiting_for_memory) {
        if (s.memory_waiters >= max_memory_waiters)
            return {};
        record->request_bytes = bytes;
        record->request_admission_bytes = admission_bytes;
        record->request_transfer_bytes = transfer_bytes;
        record->request_job_bytes = job_bytes;
        record->waiting_for_memory = true;
        record->ticket = ++s.waiter_ticket;
        ++s.memory_waiters;
    } else if (record->request_bytes != bytes || record->request_admission_bytes != admission_bytes
               || record->request_transfer_bytes != transfer_bytes
               || record->request_job_bytes != job_bytes) {
        return {};
    }

    // Comes after queueing because a counted waiter prevents parking again and makes
    // apply_sampled_budget_locked notify even when the budget barely moves.
    if (!sample_may_grant_locked(s, resume)) {
        *stale = true;
        return {};
    }

    // The oldest waiter that the whole budget could hold goes first, even while its bytes are not
    // free, so smaller requests cannot starve it. With a budget of 100 and 70 reserved, ticket 1
    // asking for 50 holds back ticket 2 asking for 20; if ticket 1 asked for 150, it would be
    // passed over.
    const Owner *head = nullptr;
    for (const auto &weak : s.owners) {
        const auto candidate = weak.lock();
        if (!candidate || !candidate->waiting_for_memory || candidate->stopped.load()
            || candidate->retiring
            || candidate->reservations.load() >= candidate->reservation_limit
            || candidate->request_admission_bytes > s.memory_budget_bytes)
            continue;
        if (!head || candidate->ticket < head->ticket)
            head = candidate.get();
    }
    // The budget can fall below what is already reserved, so that comparison must precede the
    // subtraction, which would otherwise wrap. On failure the request stays queued with its
    // ticket.
    if ((head && head != record.get()) || admission_bytes > s.memory_budget_bytes
        || s.reservation_records + 1 > max_reservation_records
        || record->reservations.load() >= record->reservation_limit
        || s.managed_reserved_bytes > s.memory_budget_bytes
        || bytes > s.memory_budget_bytes - s.managed_reserved_bytes)
        return {};

    s.managed_reserved_bytes += bytes;
    ++s.reservation_records;
    reservation->owner_ = record;
    ++record->reservations;
    record->waiting_for_memory = false;
    record->request_bytes = 0;
    record->request_admission_bytes = 0;
    record->request_transfer_bytes.reset();
    record->request_job_bytes = 0;
    --s.memory_waiters;
    // Waiters behind us may fit now, and the reserved figure changed for every observer.
    wake_locked(s);
    // From here on the destructor is responsible for returning the bytes and counts charged above.
    reservation->active_ = true;
    return reservation;
}

void TransferResources::withdraw_memory_request(const std::shared_ptr<TransferResourceOwner> &owner)
{
    if (!owned_here(owner))
        return;
    std::lock_guard lock(state_->mutex);
    if (!owner->record()->waiting_for_memory)
        return;
    // A departing head may have been holding back others, hence the wake. Asking again later takes
    // a new ticket.
    clear_memory_wait_locked(*state_, *owner->record());
    wake_locked(*state_);
}

TransferMemoryObservation TransferResources::memory_observation() const
{
    // One lock covers both halves, so the snapshot and the host figures belong to the same moment.
    std::lock_guard lock(state_->mutex);
    return {state_->snapshot_locked(), state_->host_memory};
}

// ---- sampling ----

void TransferResources::refresh_memory()
{
    run_refresh(*probe_);
}

bool TransferResources::set_periodic_memory_sampling(bool enabled)
{
    // A QTimer can only be started and stopped from its own thread, so calls from elsewhere are
    // refused.
    if (QThread::currentThread() != thread())
        return false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed)
            return false;
    }
    if (enabled)
        timer_->start();
    else
        timer_->stop();
    return true;
}

std::function<void()> TransferResources::memory_refresh_callback() const
{
    // A weak pointer keeps a stored callback from prolonging the probe's life; once the probe is
    // gone the callback does nothing.
    std::weak_ptr<ProbeState> weak = probe_;
    return [weak] {
        if (auto probe = weak.lock())
            run_refresh(*probe);
    };
}

std::function<void()> TransferResources::memory_invalidation_callback() const
{
    std::weak_ptr<State> weak = state_;
    return [weak] {
        if (auto state = weak.lock())
            run_invalidation(state);
    };
}

std::function<bool()> TransferResources::memory_park_callback() const
{
    std::weak_ptr<State> weak = state_;
    return [weak] {
        const auto state = weak.lock();
        if (!state)
            return false;
        // The test and the flag share one lock, so a request cannot slip in between them. The next
        // request that reaches the sample check ends the parking.
        std::lock_guard lock(state->mutex);
        if (state->closed || state->reservation_records != 0 || state->memory_waiters != 0)
            return false;
        state->sampling_parked = true;
        return true;
    };
}

void TransferResources::set_memory_sampling_resume(std::function<void()> resume)
{
    // Declared before the lock and so destroyed after the unlock, which keeps destructors of
    // captured objects from running under the mutex.
    std::function<void()> previous;
    std::lock_guard lock(state_->mutex);
    previous = std::exchange(state_->sampling_resume, std::move(resume));
}

bool TransferResources::memory_sampling_parked() const
{
    std::lock_guard lock(state_->mutex);
    return state_->sampling_parked;
}

// Carries no limit rows, so cgroup limits do not shape a budget made from this probe;
// probe_native_memory reads them.
TransferHostMemory TransferResources::probe_host_memory()
{
    return memory_detail::probe_linux_host_figures();
}

TransferHostMemory TransferResources::probe_native_memory(const std::atomic_bool *stop)
{
    return memory_detail::probe_linux_memory(stop);
}

} // namespace vorlen::native
