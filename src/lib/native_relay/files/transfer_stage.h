#pragma once

#include "native_relay/governor/transfer_resources.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vorlen::native {

// How an io stage runs: one at a time on the owner's lane, or beside others.
enum class TransferIoPolicy : std::int32_t {
    serialized = 0,
    concurrent = 1,
};

// Shared between a job's controller and its stages; cancelled and paused both stop the job.
struct TransferStageStop
{
    std::atomic_bool cancelled {false};
    std::atomic_bool paused {false};
    std::atomic_bool source_changed {false};
};

class TransferStageCancelled : public std::runtime_error
{
public:
    TransferStageCancelled()
        : std::runtime_error("Transfer processing stopped.")
    {
    }
};

struct TransferStageContext
{
    std::weak_ptr<TransferResources> governor;
    std::shared_ptr<TransferResourceOwner> data_owner;
    std::shared_ptr<TransferResourceOwner> checkpoint_owner;
    std::shared_ptr<TransferResourceOwner> network_owner;
    std::shared_ptr<TransferStageStop> stop;
};

namespace transfer_stage_detail {

// Runs a stage function once and keeps its result; destroyed unrun, it breaks the promise.
template <typename F>
class Producer
{
public:
    using Result = std::invoke_result_t<F &, const std::atomic_bool &>;

    explicit Producer(F function)
        : function_(std::move(function))
    {
    }

    std::future<Result> future() { return promise_.get_future(); }

    void run(const std::atomic_bool &stopped)
    {
        try {
            if constexpr (std::is_void_v<Result>) {
                function_(stopped);
                promise_.set_value();
            } else {
                promise_.set_value(function_(stopped));
            }
        } catch (...) {
            promise_.set_exception(std::current_exception());
        }
    }

private:
    F function_;
    std::promise<Result> promise_;
};

[[noreturn]] void throw_pool_thread_wait();
// The longest a pause sleeps when nothing signals it. Not longer yet: some wait of an upload
// (not every one found) still has no signal, and a 10 ms limit slowed a first sync by a third.
inline constexpr std::chrono::milliseconds kStagePollLimit {1};
void pause_for(const std::shared_ptr<TransferResources> &governor);
bool is_broken_promise(const std::future_error &error);

} // namespace transfer_stage_detail

// Where a stage's work may run: only on a pool thread, or on the calling thread itself when the
// governor has a slot free at once (the future is then ready on return). A stage with a
// completion always goes to a pool: its completion is posted to the owner's thread.
enum class TransferStagePlace : std::int32_t {
    pool = 0,
    here_when_free = 1,
};

// Submits one governor stage and hands back its future; never waits, any thread.
template <typename F>
auto submit_transfer_stage(const std::shared_ptr<TransferResources> &governor,
    const std::shared_ptr<TransferResourceOwner> &owner, TransferWorkStage stage, F work,
    TransferIoPolicy io_policy, TransferStageCompletion completion,
    TransferStagePlace place = TransferStagePlace::pool)
    -> std::optional<std::future<typename transfer_stage_detail::Producer<F>::Result>>
{
    using Producer = transfer_stage_detail::Producer<F>;
    if (!governor)
        return std::nullopt;
    const auto value = static_cast<std::int32_t>(stage);
    if (value < 0 || value > 3)
        return std::nullopt;
    auto producer = std::make_shared<Producer>(std::move(work));
    auto future = producer->future();
    TransferStageWork run = [producer](const std::atomic_bool &stopped) { producer->run(stopped); };
    // A checkpoint and a serialized io stage run one at a time for their owner, its own lane;
    // a concurrent io stage has none (the owner-only overload would make the owner its lane).
    const std::shared_ptr<TransferResourceOwner> lane = stage == TransferWorkStage::checkpoint
            || (stage == TransferWorkStage::io && io_policy == TransferIoPolicy::serialized)
        ? owner
        : nullptr;
    if (place == TransferStagePlace::here_when_free && !completion
        && governor->run_here(owner, lane, stage, run))
        return future;
    bool queued = false;
    switch (stage) {
    case TransferWorkStage::cpu:
        queued = governor->submit_cpu(owner, std::move(run), std::move(completion));
        break;
    case TransferWorkStage::io:
        queued = governor->submit_io(owner, lane, std::move(run), std::move(completion));
        break;
    case TransferWorkStage::checkpoint:
        queued = governor->submit_checkpoint(owner, std::move(run), std::move(completion));
        break;
    case TransferWorkStage::network:
        queued = governor->submit_network(owner, std::move(run), std::move(completion));
        break;
    }
    if (!queued)
        return std::nullopt;
    return future;
}

// The governor owners of one job for its lifetime; its destruction waits until every stage of
// the job, checkpoints included, has ended.
class TransferStageScope : public QObject
{
public:
    // Throws std::logic_error on a governor pool thread, TransferStageCancelled when the
    // governor or stop record is missing or an owner is refused (stage_limit outside 1..256).
    TransferStageScope(std::shared_ptr<TransferResources> governor,
        std::shared_ptr<TransferStageStop> stop, std::uint64_t stage_limit);
    ~TransferStageScope() override;

    const TransferStageContext &context() const { return context_; }

    void pause() const;
    void cancel_data() const;
    std::shared_ptr<TransferMemoryReservation> try_reserve_memory(std::uint64_t bytes,
        std::uint64_t admission_bytes = 0,
        std::optional<std::uint64_t> transfer_bytes = std::nullopt) const;
    void withdraw_memory_request() const;
    bool has_memory_reservations() const;

    template <typename F>
    auto try_run_owned(TransferWorkStage stage, const std::shared_ptr<TransferResourceOwner> &owner,
        F work, TransferIoPolicy io_policy,
        TransferStagePlace place = TransferStagePlace::pool) const
        -> std::optional<std::future<typename transfer_stage_detail::Producer<F>::Result>>
    {
        const auto governor = checked_governor(owner);
        return submit_transfer_stage(governor, owner, stage, std::move(work), io_policy, {}, place);
    }

    template <typename F>
    auto run_owned(TransferWorkStage stage, const std::shared_ptr<TransferResourceOwner> &owner,
        F work, TransferIoPolicy io_policy) const ->
        typename transfer_stage_detail::Producer<F>::Result
    {
        for (;;) {
            auto future = try_run_owned(stage, owner, work, io_policy);
            if (!future) {
                pause();
                continue;
            }
            while (future->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                if (context_.stop->cancelled.load() || context_.stop->paused.load())
                    cancel_data();
                pause();
            }
            try {
                return future->get();
            } catch (const std::future_error &error) {
                if (transfer_stage_detail::is_broken_promise(error))
                    throw TransferStageCancelled();
                throw;
            }
        }
    }

    bool usable() const;

private:
    std::shared_ptr<TransferResources> checked_governor(
        const std::shared_ptr<TransferResourceOwner> &owner) const;
    bool owners_idle() const;

    TransferStageContext context_;
};

} // namespace vorlen::native
