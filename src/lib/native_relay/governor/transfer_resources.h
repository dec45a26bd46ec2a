#pragma once

#include "native_relay/governor/transfer_host_memory.h"
#include "native_relay/governor/transfer_resource_limits.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QThreadPool;
class QTimer;

namespace vorlen::native {

enum class TransferWorkStage : std::int32_t {
    cpu = 0,
    io = 1,
    checkpoint = 2,
    network = 3,
};

struct TransferResourcesSnapshot
{
    TransferResourceLimits limits;
    std::int32_t effective_cpu_workers = 1;
    std::uint64_t memory_budget_bytes = 0;
    std::uint64_t managed_reserved_bytes = 0;
    std::uint64_t managed_resident_bytes = 0;
    std::uint64_t queued_cpu = 0;
    std::uint64_t running_cpu = 0;
    std::uint64_t outstanding_cpu = 0;
    bool admission_sample_valid = false;
    // The latest host sample was not valid: the budget is frozen and nothing new is granted.
    bool memory_constrained = false;
    bool closed = false;
    std::uint64_t sample_generation = 0;
    std::uint64_t queued_io = 0;
    std::uint64_t running_io = 0;
    std::uint64_t outstanding_io = 0;
    std::uint64_t queued_checkpoint = 0;
    std::uint64_t running_checkpoint = 0;
    std::uint64_t outstanding_checkpoint = 0;
    std::uint64_t retirement_records = 0;
    std::uint64_t unrequested_retirements = 0;
    std::uint64_t reservation_records = 0;
    std::uint64_t memory_waiters = 0;
    std::uint64_t windows_job_budget_bytes = 0;
    std::uint64_t windows_job_committed_bytes = 0;
    std::uint64_t windows_job_allocation_error = 0;
    bool windows_job_bounded = false;
    std::int32_t network_workers = 1;
    std::uint64_t queued_network = 0;
    std::uint64_t running_network = 0;
    std::uint64_t outstanding_network = 0;
};

struct TransferMemoryObservation
{
    TransferResourcesSnapshot resources;
    TransferHostMemory host_memory;
};

namespace transfer_resource_detail {
struct State;
struct Owner;
struct Task;
struct RetirementStatus;
struct ProbeState;
} // namespace transfer_resource_detail

class TransferResources;

// A caller's registration with the governor; releasing the last copy cancels it.
class TransferResourceOwner
{
public:
    explicit TransferResourceOwner(std::shared_ptr<transfer_resource_detail::Owner> owner);
    ~TransferResourceOwner();
    TransferResourceOwner(const TransferResourceOwner &) = delete;
    TransferResourceOwner &operator=(const TransferResourceOwner &) = delete;

    bool stopped() const;
    bool idle() const;
    bool has_memory_reservations() const;

    const std::shared_ptr<transfer_resource_detail::Owner> &record() const { return owner_; }

private:
    std::shared_ptr<transfer_resource_detail::Owner> owner_;
};

// Deferred close work of one owner; releasing the last handle requests it.
class TransferRetirement
{
public:
    TransferRetirement(std::weak_ptr<transfer_resource_detail::Task> task,
                       std::shared_ptr<transfer_resource_detail::RetirementStatus> status);
    ~TransferRetirement();
    TransferRetirement(const TransferRetirement &) = delete;
    TransferRetirement &operator=(const TransferRetirement &) = delete;

    bool request();
    bool settled() const;

private:
    std::weak_ptr<transfer_resource_detail::Task> task_;
    std::shared_ptr<transfer_resource_detail::RetirementStatus> status_;
};

// Memory granted from the governor's budget; released with its last reference.
class TransferMemoryReservation
{
public:
    struct Region
    {
        void *data = nullptr;
        std::uint64_t size = 0;
    };

    ~TransferMemoryReservation();
    TransferMemoryReservation(const TransferMemoryReservation &) = delete;
    TransferMemoryReservation &operator=(const TransferMemoryReservation &) = delete;

    std::uint64_t granted_bytes() const;
    std::uint64_t resident_bytes() const;
    bool active() const;
    [[nodiscard]] bool reduce_to(std::uint64_t bytes);
    [[nodiscard]] bool set_resident_bytes(std::uint64_t bytes);
    // Throws std::logic_error when a different resource is already retained.
    void retain_lifetime(std::shared_ptr<void> resource);
    void release_retained_lifetime();

    Region region;

private:
    friend class TransferResources;
    explicit TransferMemoryReservation(std::shared_ptr<transfer_resource_detail::State> state);

    std::shared_ptr<transfer_resource_detail::State> state_;
    std::shared_ptr<transfer_resource_detail::Owner> owner_;
    std::uint64_t granted_bytes_ = 0;
    std::uint64_t resident_bytes_ = 0;
    bool active_ = false;
    std::shared_ptr<void> retained_;
    std::uint64_t job_committed_bytes_ = 0;
};

using TransferStageWork = std::function<void(const std::atomic_bool &stopped)>;
using TransferStageCompletion = std::function<void(std::exception_ptr)>;
using TransferHostMemorySource = std::function<TransferHostMemory()>;

// The agent's one transfer governor: bounded worker pools, fair per-owner dispatch, lanes,
// retirements and the transfer memory budget.
class TransferResources : public QObject
{
    Q_OBJECT

public:
    // Throws std::invalid_argument "Invalid transfer resource limits".
    explicit TransferResources(TransferResourceLimits limits = {},
                               TransferHostMemorySource host_memory = {},
                               QObject *parent = nullptr);
    ~TransferResources() override;

    bool set_limits(TransferResourceLimits limits);
    bool configure_network_workers(std::int32_t count);
    TransferResourcesSnapshot snapshot() const;

    std::shared_ptr<TransferResourceOwner> register_owner(QObject *object,
                                                          std::uint64_t reservation_limit);
    void cancel(const std::shared_ptr<TransferResourceOwner> &owner);

    bool submit_cpu(const std::shared_ptr<TransferResourceOwner> &owner, TransferStageWork work,
                    TransferStageCompletion completion);
    bool submit_io(const std::shared_ptr<TransferResourceOwner> &owner, TransferStageWork work,
                   TransferStageCompletion completion);
    bool submit_io(const std::shared_ptr<TransferResourceOwner> &owner,
                   const std::shared_ptr<TransferResourceOwner> &lane, TransferStageWork work,
                   TransferStageCompletion completion);
    bool submit_checkpoint(const std::shared_ptr<TransferResourceOwner> &owner,
                           TransferStageWork work, TransferStageCompletion completion);
    bool submit_network(const std::shared_ptr<TransferResourceOwner> &owner,
                        TransferStageWork work, TransferStageCompletion completion);
    // Runs the work of one stage on the calling thread, counted against the stage's slots as a
    // pool run would be, when a slot is free, nobody waits for one and the owner (and its lane)
    // may run: false, with nothing run, otherwise. For work so short that handing it to a pool
    // thread and back would take longer than the work itself. Never on a pool thread.
    bool run_here(const std::shared_ptr<TransferResourceOwner> &owner,
                  const std::shared_ptr<TransferResourceOwner> &lane, TransferWorkStage stage,
                  const TransferStageWork &work);

    std::shared_ptr<TransferRetirement>
    reserve_retirement(const std::shared_ptr<TransferResourceOwner> &owner,
                       std::function<void()> work, TransferStageCompletion completion);

    void drain();
    bool service_pending();
    // Waits until a stage of any owner ends, memory is given back, the budget moves or
    // wake_waiters() is called after this thread's previous wait here, or `limit` passes; a
    // thread that polls its stages' futures sleeps in it.
    void wait_for_stage_end(std::chrono::microseconds limit);
    // For a stop raised from another thread, so a polling thread sees it at once.
    void wake_waiters();
    static bool is_execution_worker();
    void close();

    // Memory.
    std::shared_ptr<TransferMemoryReservation>
    reserve_memory(const std::shared_ptr<TransferResourceOwner> &owner, std::uint64_t bytes,
                   std::uint64_t admission_bytes = 0);
    std::shared_ptr<TransferMemoryReservation>
    reserve_transfer_memory(const std::shared_ptr<TransferResourceOwner> &owner,
                            std::uint64_t bytes, std::uint64_t transfer_bytes,
                            std::uint64_t admission_bytes = 0);
    // The job part is never granted on this platform.
    std::pair<std::shared_ptr<TransferMemoryReservation>,
              std::shared_ptr<TransferMemoryReservation>>
    reserve_transfer_memory_with_job_control(const std::shared_ptr<TransferResourceOwner> &owner,
                                             std::uint64_t bytes, std::uint64_t transfer_bytes,
                                             std::uint64_t job_bytes);
    void withdraw_memory_request(const std::shared_ptr<TransferResourceOwner> &owner);
    TransferMemoryObservation memory_observation() const;

    void refresh_memory();
    bool set_periodic_memory_sampling(bool enabled);
    std::function<void()> memory_refresh_callback() const;
    std::function<void()> memory_invalidation_callback() const;
    // For a periodic sampler that rests while no transfer holds or awaits memory: the callable
    // parks sampling (true when parked; refused while memory is held or awaited). Parked, the
    // last sample grants nothing: the next request un-parks, calls `resume` (any thread, never
    // under the governor's lock) and takes a fresh sample before anything is granted.
    std::function<bool()> memory_park_callback() const;
    void set_memory_sampling_resume(std::function<void()> resume);
    bool memory_sampling_parked() const;
    static TransferHostMemory probe_host_memory();
    static TransferHostMemory probe_native_memory(const std::atomic_bool *stop = nullptr);

signals:
    void capacityChanged();

private:
    bool owned_here(const std::shared_ptr<TransferResourceOwner> &owner) const;
    bool submit_stage(const std::shared_ptr<TransferResourceOwner> &owner,
                      const std::shared_ptr<TransferResourceOwner> &lane, TransferWorkStage stage,
                      TransferStageWork work, TransferStageCompletion completion);
    std::shared_ptr<TransferMemoryReservation>
    request_memory(const std::shared_ptr<TransferResourceOwner> &owner, std::uint64_t bytes,
                   std::uint64_t admission_bytes, std::optional<std::uint64_t> transfer_bytes,
                   std::uint64_t job_bytes);
    std::shared_ptr<TransferMemoryReservation>
    try_grant_memory(const std::shared_ptr<TransferMemoryReservation> &reservation,
                     const std::shared_ptr<transfer_resource_detail::Owner> &record,
                     std::uint64_t bytes, std::uint64_t admission_bytes,
                     std::optional<std::uint64_t> transfer_bytes, std::uint64_t job_bytes,
                     bool *stale, std::function<void()> *resume);

    std::shared_ptr<transfer_resource_detail::State> state_;
    std::shared_ptr<transfer_resource_detail::ProbeState> probe_;
    QThreadPool *pools_[4] = {};
    QTimer *timer_ = nullptr;
};

} // namespace vorlen::native
