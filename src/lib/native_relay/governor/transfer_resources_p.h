#pragma once

#include "native_relay/governor/transfer_resources.h"

#include <QMetaObject>

#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace vorlen::native::transfer_resource_detail {

inline constexpr std::size_t kind_count = 4;
inline constexpr std::uint64_t max_outstanding_stages = 256;
inline constexpr std::uint64_t max_retirement_records = 128;
inline constexpr std::uint64_t max_reservation_records = 256;
inline constexpr std::uint64_t max_memory_waiters = 256;

inline std::size_t kind_index(TransferWorkStage stage)
{
    return static_cast<std::size_t>(stage);
}

struct RetirementStatus
{
    std::atomic_bool activated{false};
    std::atomic_bool settled{false};
};

struct Owner
{
    std::weak_ptr<State> resources;
    QObject *object = nullptr;
    QMetaObject::Connection destroyed_connection;
    std::atomic_bool stopped{false};
    std::atomic<std::uint64_t> outstanding{0};
    std::atomic<std::uint64_t> reservations{0};
    std::uint64_t reservation_limit = 1;
    std::array<bool, kind_count> lane_busy{};
    std::array<std::uint64_t, kind_count> last_dispatch{};
    std::array<std::uint64_t, kind_count> active_by_stage{};
    bool retiring = false;
    bool has_retirement = false;
    bool waiting_for_memory = false;
    std::uint64_t request_bytes = 0;
    std::uint64_t request_admission_bytes = 0;
    std::optional<std::uint64_t> request_transfer_bytes;
    std::uint64_t request_job_bytes = 0;
    std::uint64_t ticket = 0;
};

struct Task
{
    ~Task();

    std::shared_ptr<State> state;
    std::shared_ptr<Owner> owner;
    std::shared_ptr<Owner> lane;
    TransferWorkStage stage = TransferWorkStage::cpu;
    std::shared_ptr<RetirementStatus> retirement;
    TransferStageWork work;
    std::function<void()> retirement_work;
    TransferStageCompletion completion;
    std::exception_ptr error;
    bool accounted = false;
    bool running = false;
    bool counted_for_owner = false;
};

struct State
{
    std::weak_ptr<State> self;
    mutable std::mutex mutex;
    TransferResources *governor = nullptr;
    TransferResourceLimits limits;
    std::int32_t effective_cpu_workers = 1;
    std::uint64_t memory_budget_bytes = 0;
    std::uint64_t managed_reserved_bytes = 0;
    std::uint64_t managed_resident_bytes = 0;
    std::array<std::uint64_t, kind_count> queued{};
    std::array<std::uint64_t, kind_count> running{};
    std::array<std::uint64_t, kind_count> outstanding{};
    bool admission_sample_valid = false;
    bool host_sample_applied = false;
    bool closed = false;
    std::uint64_t sample_generation = 0;
    std::uint64_t retirement_records = 0;
    std::uint64_t unrequested_retirements = 0;
    std::uint64_t reservation_records = 0;
    std::uint64_t memory_waiters = 0;
    std::int32_t network_workers = 1;
    bool network_used = false;
    TransferHostMemory host_memory;
    std::uint64_t managed_resident_at_sample = 0;
    std::uint64_t resident_generation = 0;
    std::uint64_t sample_counter = 0;
    std::uint64_t invalidation_counter = 0;
    // The budget and validity last notified for a host sample.
    std::uint64_t sampled_budget_bytes = 0;
    bool sampled_budget_valid = false;
    bool notifications_enabled = true;
    // Parked by the sampler while nothing holds or awaits memory. A grant then needs a sample
    // begun after the next request un-parked it: one of `fresh_sample_from` or later.
    bool sampling_parked = false;
    std::uint64_t fresh_sample_from = 0;
    std::function<void()> sampling_resume;
    std::list<std::shared_ptr<Task>> queue;
    std::list<std::shared_ptr<Task>> retirements;
    std::vector<std::weak_ptr<Owner>> owners;
    std::uint64_t dispatch_sequence = 0;
    std::uint64_t waiter_ticket = 0;
    std::uint64_t outstanding_stages = 0;
    // Counts what a thread polling its stages may wait for: ended stages, memory given back,
    // a budget moved, a stop raised. `stage_ended` is signalled with each, under `mutex`.
    std::uint64_t stages_ended = 0;
    std::condition_variable stage_ended;
    bool notification_pending = false;
    bool notification_emitting = false;
    bool wake_requested = false;
    std::uint64_t notification_generation = 0;
    std::atomic<std::uint64_t> destroyed_generation{0};
    std::atomic_bool notification_posting{false};

    std::int32_t capacity(std::size_t kind) const
    {
        switch (kind) {
        case 0: return effective_cpu_workers;
        case 3: return network_workers;
        default: return 4;
        }
    }
    TransferResourcesSnapshot snapshot_locked() const;
};

struct ProbeState
{
    std::weak_ptr<State> state;
    TransferHostMemorySource source;
    std::atomic_bool refreshing{false};
    std::atomic_bool rerun{false};
};

// Both take the state's mutex held.
void wake_locked(State &state);
// Wakes every thread in wait_for_stage_end: something it may be waiting for changed.
void signal_waiters_locked(State &state);
void apply_budget_locked(State &state);
// The same for a host sample: notifies only what someone needs to hear of.
void apply_sampled_budget_locked(State &state);
void clear_memory_wait_locked(State &state, Owner &owner);

// Called on a worker that has posted a stage's completion and let go of the lock, where it lets
// go of its own part in the stage: tests hold the worker there. Empty removes it.
void set_completion_posted_hook(std::function<void()> hook);
// Called on the dispatching thread once a pool has taken a stage, where it lets go of the stage.
void set_stage_dispatched_hook(std::function<void()> hook);
// Called on a worker once a stage's work has returned (its future may already be ready) and
// before it lets go of the work and all it captured: tests hold the worker there.
void set_stage_ran_hook(std::function<void()> hook);

} // namespace vorlen::native::transfer_resource_detail
