/*
 * Runs transfer stages through a scope on top of a governor and checks how results, exceptions,
 * refusals, pausing, cancelling and teardown reach the caller. A test builds the governor, the
 * shared stop and then the scope that uses both; it sets the stop's flags directly, and the scope
 * acts on them in its later calls. Stage functions run on pool threads while the test thread polls
 * their futures. A latch pins a stage in its running state, so that whatever is queued behind it
 * stays there until the test has looked.
 */
#include "native_relay/files/transfer_stage.h"

#include <gtest/gtest.h>

#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace vorlen::native;
using vf::test_support::wait_until;

namespace {

// A gate that stage functions wait on until the test opens it.
struct Latch
{
    std::atomic_bool open {false};
    // Only ever goes up, so a test with several stages on one latch waits for the number that must
    // be running at once.
    std::atomic_int entered {0};
    void wait()
    {
        // Counted before the spin: a test that sees the count knows the stage has left the queue.
        // The wait looks at nothing but the latch, so pausing or cancelling the job does not end
        // it.
        ++entered;
        while (!open.load())
            std::this_thread::yield();
    }
};

std::shared_ptr<TransferResources> governor()
{
    // The memory source returns a prepared sample instead of probing the machine, so grants do not
    // hinge on what the host has free.
    return std::make_shared<TransferResources>(
        TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
}

// An io stage that holds the data owner's lane until the latch opens.
std::optional<std::future<int>> hold_lane(const TransferStageScope &scope, Latch &latch)
{
    // An empty result means the stage was refused; it is handed on, so the caller asserts on it
    // before touching the future.
    return scope.try_run_owned(TransferWorkStage::io, scope.context().data_owner,
        [&latch](const std::atomic_bool &) {
            latch.wait();
            return 1;
        },
        TransferIoPolicy::serialized);
}

// Looks without blocking and spends the time between looks in scope.pause(). A dropped stage ends
// the loop too, because a broken promise makes its future ready. There is no time limit here, so
// the stage must be able to end.
template <typename Future>
void wait_ready(const TransferStageScope &scope, Future &future)
{
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        scope.pause();
}

} // namespace

TEST(TransferStageTest, RunOwnedReturnsResultsAndPassesStageExceptionsOn)
{
    auto resources = governor();
    auto stop = std::make_shared<TransferStageStop>();
    TransferStageScope scope(resources, stop, 3);
    const auto &context = scope.context();
    EXPECT_EQ(scope.run_owned(TransferWorkStage::cpu, context.data_owner,
                  [](const std::atomic_bool &) { return 41 + 1; }, TransferIoPolicy::serialized),
        42);
    EXPECT_EQ(scope.run_owned(TransferWorkStage::checkpoint, context.checkpoint_owner,
                  [](const std::atomic_bool &) { return 7; }, TransferIoPolicy::concurrent),
        7);
    // The exception must arrive with its own type, not wrapped in another. The lambda names its
    // return type because a body that only throws would be deduced as void.
    EXPECT_THROW(scope.run_owned(TransferWorkStage::io, context.data_owner,
                     [](const std::atomic_bool &) -> int { throw std::range_error("own"); },
                     TransferIoPolicy::concurrent),
        std::range_error);
    // The cast forms a stage value that has to be refused with false, not with an exception.
    EXPECT_FALSE(submit_transfer_stage(resources, context.data_owner,
        static_cast<TransferWorkStage>(4), [](const std::atomic_bool &) { return 1; },
        TransferIoPolicy::serialized, {}));
    // A stage's result is ready inside its work, a moment before the governor stops counting
    // it: on a loaded host the pool's thread may not have got that far yet.
    EXPECT_TRUE(wait_until([&] { return resources->snapshot().outstanding_cpu == 0; }, 30000))
        << resources->snapshot().outstanding_cpu << " cpu stages still counted";
}

TEST(TransferStageTest, ConcurrentIoStagesOfOneOwnerRunSideBySide)
{
    auto resources = governor();
    auto stop = std::make_shared<TransferStageStop>();
    TransferStageScope scope(resources, stop, 4);
    std::atomic_int entered {0};
    // Each stage waits, bounded, for the other to be inside too: in turn, the first would give up.
    const auto both_inside = [&entered](const std::atomic_bool &) {
        ++entered;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (entered.load() < 2 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        // False means the wait timed out, so stages run in turn show up as a failed expectation
        // instead of a hang.
        return entered.load() >= 2;
    };
    // Both stages are submitted before either is waited for; run_owned would wait for the first
    // result and the second could never join it.
    auto first = scope.try_run_owned(TransferWorkStage::io, scope.context().data_owner,
        both_inside, TransferIoPolicy::concurrent);
    auto second = scope.try_run_owned(TransferWorkStage::io, scope.context().data_owner,
        both_inside, TransferIoPolicy::concurrent);
    ASSERT_TRUE(first && second);
    wait_ready(scope, *first);
    wait_ready(scope, *second);
    EXPECT_TRUE(first->get());
    EXPECT_TRUE(second->get());
}

TEST(TransferStageTest, ScopeRefusesPoolThreadsAndBadLimits)
{
    auto resources = governor();
    auto stop = std::make_shared<TransferStageStop>();
    // A limit of 0 or 257, a missing governor and a missing stop all give the exception type of a
    // cancelled job, so a caller cannot tell them apart by type.
    EXPECT_THROW(TransferStageScope(resources, stop, 0), TransferStageCancelled);
    EXPECT_THROW(TransferStageScope(resources, stop, 257), TransferStageCancelled);
    EXPECT_THROW(TransferStageScope(nullptr, stop, 3), TransferStageCancelled);
    EXPECT_THROW(TransferStageScope(resources, nullptr, 3), TransferStageCancelled);

    TransferStageScope scope(resources, stop, 3);
    auto inner = scope.try_run_owned(TransferWorkStage::cpu, scope.context().data_owner,
        [resources, stop](const std::atomic_bool &) {
            try {
                // The arguments are the ones that worked for the outer scope, so only the thread
                // it runs on can make this constructor throw. A worker waiting for other stages
                // would occupy a thread they may need.
                TransferStageScope nested(resources, stop, 3);
            } catch (const std::logic_error &error) {
                return std::string(error.what());
            }
            return std::string();
        },
        TransferIoPolicy::serialized);
    ASSERT_TRUE(inner);
    wait_ready(scope, *inner);
    EXPECT_EQ(inner->get(), "Shared transfer workers cannot wait for transfer stages.");
}

TEST(TransferStageTest, ZeroMemoryIsRefusedEvenWhenStopped)
{
    auto resources = governor();
    auto stop = std::make_shared<TransferStageStop>();
    TransferStageScope scope(resources, stop, 3);
    auto granted = scope.try_reserve_memory(1024);
    ASSERT_TRUE(granted);
    EXPECT_TRUE(scope.has_memory_reservations());
    stop->cancelled = true;
    try {
        // The size is checked before the stop: 0 bytes gives invalid_argument although the job is
        // already cancelled, while 1024 bytes on the same scope below gives
        // TransferStageCancelled.
        scope.try_reserve_memory(0);
        FAIL();
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "Transfer operation memory must be positive.");
    }
    EXPECT_THROW(scope.try_reserve_memory(1024), TransferStageCancelled);
    // The test only raised the flag; it is the scope that stopped its owner on noticing it.
    EXPECT_TRUE(scope.context().data_owner->stopped());
}

TEST(TransferStageTest, PauseStopsDataWorkWhileQueuedCheckpointsFinish)
{
    auto resources = governor();
    auto stop = std::make_shared<TransferStageStop>();
    TransferStageScope scope(resources, stop, 3);
    const auto &context = scope.context();
    Latch latch;
    // The first io stage holds the owner's lane, so the second stays queued.
    auto running = hold_lane(scope, latch);
    auto queued = scope.try_run_owned(TransferWorkStage::io, context.data_owner,
        [](const std::atomic_bool &) { return 2; }, TransferIoPolicy::serialized);
    // The checkpoint belongs to another owner, so the held data lane does not keep it from
    // starting.
    auto checkpoint = scope.try_run_owned(TransferWorkStage::checkpoint, context.checkpoint_owner,
        [&latch](const std::atomic_bool &) { latch.wait(); return 3; },
        TransferIoPolicy::serialized);
    ASSERT_TRUE(running && queued && checkpoint);
    // The two arrivals are the held io stage and the checkpoint; the queued stage never touches
    // the latch.
    while (latch.entered.load() < 2)
        scope.pause();

    stop->paused = true;
    // This call is where the scope notices the pause, so the owners are examined only after it.
    // Data and network work stop, but the checkpoint owner must stay usable for progress to be
    // saved.
    EXPECT_THROW(scope.try_run_owned(TransferWorkStage::cpu, context.data_owner,
                     [](const std::atomic_bool &) { return 0; }, TransferIoPolicy::serialized),
        TransferStageCancelled);
    EXPECT_TRUE(context.data_owner->stopped());
    EXPECT_TRUE(context.network_owner->stopped());
    EXPECT_FALSE(context.checkpoint_owner->stopped());
    // Opened only now, so both latched stages were still running while the pause took hold.
    latch.open = true;
    wait_ready(scope, *checkpoint);
    EXPECT_EQ(checkpoint->get(), 3);
    wait_ready(scope, *queued);
    try {
        // The queued stage was dropped without running, so its promise went away with no value and
        // get() reports that instead of returning 2.
        queued->get();
        FAIL() << "a dropped stage has no result";
    } catch (const std::future_error &error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
}

TEST(TransferStageTest, RunOwnedThrowsCancelledForADroppedStage)
{
    auto resources = governor();
    auto stop = std::make_shared<TransferStageStop>();
    TransferStageScope scope(resources, stop, 3);
    const auto &context = scope.context();
    Latch latch;
    auto running = hold_lane(scope, latch);
    ASSERT_TRUE(running);
    while (latch.entered.load() < 1)
        scope.pause();
    // Another thread cancels the job once the next stage is queued behind the running one, and
    // frees the lane only once the waiting caller has dropped that stage: freed at once, the lane
    // could run it first on a busy machine. A caller that never drops it gets the lane back after
    // ten seconds and fails below.
    std::thread canceller([&] {
        while (resources->snapshot().queued_io == 0)
            std::this_thread::yield();
        stop->cancelled = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (resources->snapshot().queued_io != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        latch.open = true;
    });
    // Here the caller sees TransferStageCancelled, not the broken promise that a bare future shows
    // for a dropped stage. The scope is used by this thread alone; the canceller touches only the
    // governor, the stop and the latch.
    EXPECT_THROW(scope.run_owned(TransferWorkStage::io, context.data_owner,
                     [](const std::atomic_bool &) { return 2; }, TransferIoPolicy::serialized),
        TransferStageCancelled);
    canceller.join();
}

TEST(TransferStageTest, RunOwnedRetriesWhileTheGovernorIsFull)
{
    auto resources = governor();
    auto stop = std::make_shared<TransferStageStop>();
    TransferStageScope scope(resources, stop, 3);
    const auto &context = scope.context();
    Latch latch;
    std::vector<std::future<int>> held;
    // All 256 checkpoints share one serialized lane, so one waits in the latch and 255 stay
    // queued.
    while (held.size() < 256) {
        auto future = scope.try_run_owned(TransferWorkStage::checkpoint, context.checkpoint_owner,
            [&latch](const std::atomic_bool &) { latch.wait(); return 0; },
            TransferIoPolicy::serialized);
        ASSERT_TRUE(future);
        held.push_back(std::move(*future));
    }
    // The 257th stage is refused although it is of another kind and another owner: the places are
    // counted across them. The refusal is an empty result, not an exception.
    EXPECT_FALSE(scope.try_run_owned(TransferWorkStage::cpu, context.data_owner,
        [](const std::atomic_bool &) { return 1; }, TransferIoPolicy::serialized));
    std::thread opener([&] {
        while (latch.entered.load() < 1)
            std::this_thread::yield();
        latch.open = true;
    });
    // The same submission through run_owned must get through: it keeps trying until a checkpoint
    // ends and frees a place, then returns 5.
    EXPECT_EQ(scope.run_owned(TransferWorkStage::cpu, context.data_owner,
                  [](const std::atomic_bool &) { return 5; }, TransferIoPolicy::serialized),
        5);
    opener.join();
    // The remaining checkpoints still refer to the latch, so they are seen to their end before it
    // goes out of scope.
    for (auto &future : held)
        wait_ready(scope, future);
}

TEST(TransferStageTest, DestroyingTheScopeWaitsForARunningCheckpoint)
{
    auto resources = governor();
    auto stop = std::make_shared<TransferStageStop>();
    std::atomic_bool finished {false};
    Latch latch;
    // Declared outside the block because it is joined after the scope is gone.
    std::thread opener;
    {
        TransferStageScope scope(resources, stop, 3);
        auto checkpoint = scope.try_run_owned(TransferWorkStage::checkpoint,
            scope.context().checkpoint_owner,
            [&](const std::atomic_bool &) {
                latch.wait();
                finished = true;
                return 0;
            },
            TransferIoPolicy::serialized);
        ASSERT_TRUE(checkpoint);
        while (latch.entered.load() < 1)
            scope.pause();
        // Started as the last step, so that the latch opens around the time the scope's destructor
        // begins to wait.
        opener = std::thread([&] { latch.open = true; });
    }
    // Checked before the join: the flag must be set because the destructor waited for the stage,
    // not because the opener was waited for.
    EXPECT_TRUE(finished.load());
    opener.join();
}
