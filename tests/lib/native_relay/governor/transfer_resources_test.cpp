#include "native_relay/governor/transfer_memory_sampler.h"
#include "native_relay/governor/transfer_resources.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/native_relay/governor/completion_gate.h"
#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <numeric>
#include <utility>
#include <vector>

namespace transfer_resources_test {

using namespace vorlen::native;

using vf::test_support::wait_until;

constexpr std::uint64_t mib = 1024ull * 1024ull;
constexpr std::uint64_t gib = 1024ull * mib;

using vf::test_support::host_memory;

// A host-memory source whose next answers the test decides.
// Calls made on the thread that built it are counted apart from a sampler thread's.
struct ScriptedProbe
{
    std::mutex mutex;
    TransferHostMemory next = host_memory(16 * gib, 12 * gib);
    int calls = 0;
    int calls_on_home_thread = 0;
    const std::thread::id home = std::this_thread::get_id();

    TransferHostMemorySource source()
    {
        return [this] {
            std::lock_guard lock(mutex);
            ++calls;
            if (std::this_thread::get_id() == home)
                ++calls_on_home_thread;
            return next;
        };
    }
    void set(const TransferHostMemory &h)
    {
        std::lock_guard lock(mutex);
        next = h;
    }
};

TEST(TransferResourceLimitsTest, JsonAcceptsOnlyWholeNumbersInRange)
{
    struct Case
    {
        const char *json;
        bool accepted;
    } cases[] = {
        {R"({"cpu_workers":0,"memory_percent":70})", true},
        {R"({"cpu_workers":4096,"memory_percent":10,"extra":1})", true},
        {R"({"cpu_workers":8,"memory_percent":90})", true},
        {R"({"cpu_workers":4097,"memory_percent":70})", false},
        {R"({"cpu_workers":-1,"memory_percent":70})", false},
        {R"({"cpu_workers":2.5,"memory_percent":70})", false},
        {R"({"cpu_workers":"4","memory_percent":70})", false},
        {R"({"cpu_workers":0,"memory_percent":9})", false},
        {R"({"cpu_workers":0,"memory_percent":91})", false},
        {R"({"cpu_workers":0})", false},
        {R"({"limits":{"cpu_workers":0,"memory_percent":70}})", false},
    };
    for (const auto &c : cases) {
        const auto parsed = TransferResourceLimits::from_json(
            QJsonDocument::fromJson(c.json).object());
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.json;
        if (parsed) {
            EXPECT_EQ(TransferResourceLimits::from_json(parsed->to_json()), parsed);
        }
    }
}

TEST(TransferResourcesTest, LimitsAreValidatedAndCpuWorkersFollowTheHost)
{
    EXPECT_THROW(TransferResources({4097, 70}), std::invalid_argument);
    EXPECT_THROW(TransferResources({0, 91}), std::invalid_argument);
    ScriptedProbe probe;
    TransferResources governor({0, 70}, probe.source());
    const int available = std::max(1, QThread::idealThreadCount());
    EXPECT_EQ(governor.snapshot().effective_cpu_workers, available);
    EXPECT_TRUE(governor.set_limits({available + 5, 50}));
    EXPECT_EQ(governor.snapshot().effective_cpu_workers, available);
    EXPECT_TRUE(governor.set_limits({1, 10}));
    EXPECT_EQ(governor.snapshot().effective_cpu_workers, 1);
    EXPECT_FALSE(governor.set_limits({0, 9}));
    EXPECT_EQ(governor.snapshot().limits.memory_percent, 10);
    EXPECT_TRUE(governor.configure_network_workers(3));
    EXPECT_FALSE(governor.configure_network_workers(0));
    EXPECT_FALSE(governor.configure_network_workers(257));
}

TEST(TransferMemoryBudgetTest, EvaluationFollowsShareHeadroomAndLimits)
{
    // 50 % of 16 GiB, peers 300 MiB, agent 100 MiB of which 60 MiB inside reservations.
    TransferHostMemory h = host_memory(16 * gib, 8 * gib);
    h.agent_resident_bytes = 100 * mib;
    h.peer_resident_bytes = 300 * mib;
    auto b = evaluate_transfer_memory_budget(h, 50, 60 * mib);
    EXPECT_TRUE(b.valid);
    EXPECT_EQ(b.bytes, 8 * gib - (16 * gib) / 10 + 60 * mib);

    // A small machine keeps at least 256 MiB in reserve.
    b = evaluate_transfer_memory_budget(host_memory(2 * gib, 1 * gib), 90, 0);
    EXPECT_EQ(b.bytes, 1 * gib - 256 * mib);

    // A charged cgroup limit caps the budget by its headroom.
    h = host_memory(16 * gib, 12 * gib);
    h.pressure_count = 1;
    h.pressure_rows[0] = {0, 0, 2 * gib, 1 * gib, 100 * mib, true, true, false};
    b = evaluate_transfer_memory_budget(h, 70, 0);
    EXPECT_TRUE(b.valid);
    EXPECT_EQ(b.bytes, 1 * gib - 100 * mib);

    // An unknown usage under a finite limit makes the sample invalid.
    h.pressure_rows[0].usage_known = false;
    EXPECT_FALSE(evaluate_transfer_memory_budget(h, 70, 0).valid);

    // More rows than are kept: nothing may be granted.
    h = host_memory(16 * gib, 12 * gib);
    h.pressure_count = 65;
    b = evaluate_transfer_memory_budget(h, 70, 0);
    EXPECT_EQ(b.bytes, 0u);
    EXPECT_FALSE(b.valid);

    EXPECT_FALSE(evaluate_transfer_memory_budget(host_memory(16 * gib, 12 * gib), 9, 0).valid);
    TransferHostMemory pressured = host_memory(16 * gib, 12 * gib);
    pressured.pressure_complete = false;
    EXPECT_FALSE(evaluate_transfer_memory_budget(pressured, 70, 0).valid);
}

TEST(TransferResourcesTest, BudgetFollowsTheScriptedProbeAndInvalidSamplesOnlyShrinkIt)
{
    ScriptedProbe probe;
    TransferResources governor({0, 50}, probe.source());
    EXPECT_EQ(probe.calls, 1); // the synchronous first sample
    const auto first = governor.snapshot();
    EXPECT_TRUE(first.admission_sample_valid);
    EXPECT_FALSE(first.memory_constrained);
    EXPECT_EQ(first.memory_budget_bytes, 50 * ((16 * gib) / 100));

    QObject holder;
    auto owner = governor.register_owner(&holder, 4);
    ASSERT_TRUE(owner);
    auto reservation = governor.reserve_memory(owner, 1 * gib);
    ASSERT_TRUE(reservation);

    TransferHostMemory invalid = host_memory(16 * gib, 14 * gib);
    invalid.pressure_complete = false;
    probe.set(invalid);
    governor.refresh_memory();
    auto s = governor.snapshot();
    EXPECT_FALSE(s.admission_sample_valid);
    EXPECT_TRUE(s.memory_constrained);
    EXPECT_EQ(s.memory_budget_bytes, 1 * gib); // frozen at what is already reserved
    EXPECT_FALSE(governor.reserve_memory(owner, 1));
    governor.withdraw_memory_request(owner);

    probe.set(host_memory(16 * gib, 4 * gib));
    governor.refresh_memory();
    s = governor.snapshot();
    EXPECT_TRUE(s.admission_sample_valid);
    EXPECT_FALSE(s.memory_constrained);
    EXPECT_EQ(s.memory_budget_bytes, 4 * gib - (16 * gib) / 10);
    EXPECT_GT(s.sample_generation, first.sample_generation);

    governor.memory_invalidation_callback()();
    EXPECT_FALSE(governor.snapshot().admission_sample_valid);

    // A throwing source gives an invalid sample; nothing else fails.
    TransferResources throwing({0, 50}, [] () -> TransferHostMemory { throw std::runtime_error("x"); });
    EXPECT_FALSE(throwing.snapshot().admission_sample_valid);
    EXPECT_TRUE(throwing.snapshot().memory_constrained);
    EXPECT_EQ(throwing.snapshot().memory_budget_bytes, 0u);
}

TEST(TransferResourcesTest, AChangeDuringARunningSampleIsSampledAgainNotDropped)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool holding = false;
    int calls = 0;
    TransferResources governor({0, 50}, [&] {
        std::unique_lock lock(mutex);
        ++calls;
        holding = hold;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        holding = false;
        return host_memory(16 * gib, 12 * gib);
    });
    ASSERT_TRUE(governor.snapshot().admission_sample_valid);

    // A periodic sample is in its probe when a peer joins: the change invalidates the budget
    // and asks for a sample of its own while the first one still runs.
    {
        std::lock_guard lock(mutex);
        hold = true;
    }
    std::thread sampler([refresh = governor.memory_refresh_callback()] { refresh(); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    governor.memory_invalidation_callback()();
    governor.memory_refresh_callback()(); // returns at once: a sample is running
    EXPECT_FALSE(governor.snapshot().admission_sample_valid);
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    changed.notify_all();
    sampler.join();

    // The running sample began before the change, so only a second one can count it.
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(governor.snapshot().admission_sample_valid);
}

TEST(TransferResourcesTest, ReservationsAreGrantedInOrderAndReleasedOnEveryPath)
{
    ScriptedProbe probe;
    probe.set(host_memory(16 * gib, 2 * gib)); // budget: 2 GiB less the reserve
    TransferResources governor({0, 90}, probe.source());
    const std::uint64_t budget = governor.snapshot().memory_budget_bytes;
    ASSERT_EQ(budget, 2 * gib - (16 * gib) / 10);

    QObject a_object, b_object, c_object;
    auto a = governor.register_owner(&a_object, 2);
    auto b = governor.register_owner(&b_object, 1);
    auto c = governor.register_owner(&c_object, 1);

    EXPECT_FALSE(governor.reserve_memory(a, 0));
    EXPECT_FALSE(governor.reserve_memory(a, 10, 5));
    EXPECT_EQ(governor.snapshot().memory_waiters, 0u);

    auto held = governor.reserve_memory(c, budget - 100 * mib);
    ASSERT_TRUE(held);
    // A waits for more than is free; B's small request queues behind A.
    EXPECT_FALSE(governor.reserve_memory(a, 200 * mib));
    EXPECT_FALSE(governor.reserve_memory(b, 1 * mib));
    EXPECT_EQ(governor.snapshot().memory_waiters, 2u);
    // A different request while waiting is refused outright.
    EXPECT_FALSE(governor.reserve_memory(a, 300 * mib));

    EXPECT_TRUE(held->reduce_to(budget - 300 * mib));
    EXPECT_FALSE(governor.reserve_memory(b, 1 * mib));
    auto a_grant = governor.reserve_memory(a, 200 * mib);
    ASSERT_TRUE(a_grant);
    auto b_grant = governor.reserve_memory(b, 1 * mib);
    ASSERT_TRUE(b_grant);
    EXPECT_TRUE(b->has_memory_reservations());
    // B is at its limit: refused, and it does not block A.
    EXPECT_FALSE(governor.reserve_memory(b, 1 * mib));
    governor.withdraw_memory_request(b);

    EXPECT_FALSE(held->reduce_to(0));
    EXPECT_FALSE(held->reduce_to(budget));
    EXPECT_TRUE(a_grant->set_resident_bytes(100 * mib));
    EXPECT_FALSE(a_grant->set_resident_bytes(201 * mib));
    EXPECT_FALSE(a_grant->reduce_to(50 * mib)); // below resident
    EXPECT_EQ(governor.snapshot().managed_resident_bytes, 100 * mib);

    auto resource = std::make_shared<int>(1);
    a_grant->retain_lifetime(resource);
    a_grant->retain_lifetime(resource);
    EXPECT_THROW(a_grant->retain_lifetime(std::make_shared<int>(2)), std::logic_error);

    a_grant.reset();
    b_grant.reset();
    held.reset();
    const auto s = governor.snapshot();
    EXPECT_EQ(s.managed_reserved_bytes, 0u);
    EXPECT_EQ(s.managed_resident_bytes, 0u);
    EXPECT_EQ(s.reservation_records, 0u);
    EXPECT_EQ(resource.use_count(), 1);
}

TEST(TransferResourcesTest, AWaiterThatCanNeverFitDoesNotBlockTheLine)
{
    ScriptedProbe probe;
    probe.set(host_memory(16 * gib, 2 * gib));
    TransferResources governor({0, 90}, probe.source());
    QObject a_object, b_object;
    auto a = governor.register_owner(&a_object, 1);
    auto b = governor.register_owner(&b_object, 1);
    EXPECT_FALSE(governor.reserve_memory(a, 1 * mib, 64 * gib));
    EXPECT_TRUE(governor.reserve_memory(b, 1 * mib));
    // Cancelling the waiting owner withdraws its request.
    governor.cancel(a);
    EXPECT_EQ(governor.snapshot().memory_waiters, 0u);
}

TEST(TransferResourcesTest, StagesCompleteOnTheOwnersThreadAndLanesSerialise)
{
    ScriptedProbe probe;
    TransferResources governor({0, 70}, probe.source());
    QObject holder;
    auto owner = governor.register_owner(&holder, 1);
    ASSERT_TRUE(owner);

    std::atomic_int in_lane{0};
    std::atomic_bool overlapped{false};
    // Stages of one lane run in submission order, one at a time, and complete in that order
    // too: a file's results must not overtake each other. Many stages give a descheduled
    // worker the chance to be overtaken by the next stage of its lane.
    constexpr int stages = 200;
    std::vector<int> expected(stages);
    std::iota(expected.begin(), expected.end(), 0);
    std::vector<int> started;
    std::vector<int> order;
    std::vector<QThread *> completion_threads;
    for (int i = 0; i < stages; ++i) {
        ASSERT_TRUE(governor.submit_io(
            owner,
            [&, i](const std::atomic_bool &) {
                if (++in_lane > 1)
                    overlapped = true;
                started.push_back(i);
                EXPECT_TRUE(TransferResources::is_execution_worker());
                QThread::yieldCurrentThread();
                --in_lane;
            },
            [&, i](std::exception_ptr error) {
                EXPECT_FALSE(error);
                order.push_back(i);
                completion_threads.push_back(QThread::currentThread());
            }));
    }
    bool failed_seen = false;
    ASSERT_TRUE(governor.submit_cpu(
        owner, [](const std::atomic_bool &) { throw std::runtime_error("boom"); },
        [&](std::exception_ptr error) { failed_seen = static_cast<bool>(error); }));
    // Each stage is a hand-over between threads, and a machine with a few runnable threads a
    // core gives each its turn late: 200 of them took 2.5 s beside 8 busy loops on 2 cores
    // (14 ms on an idle one), so the bound is far beyond that.
    ASSERT_TRUE(wait_until([&] { return order.size() == stages && failed_seen; }, 60000));
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(started, expected);
    EXPECT_EQ(order, expected);
    for (QThread *t : completion_threads)
        EXPECT_EQ(t, QThread::currentThread());
    EXPECT_FALSE(TransferResources::is_execution_worker());
    ASSERT_TRUE(wait_until([&] { return owner->idle(); }));
    const auto s = governor.snapshot();
    EXPECT_EQ(s.outstanding_io + s.outstanding_cpu + s.running_io + s.queued_io, 0u);
}

// A thread polling its stages' futures sleeps until a stage ends, not for a fixed tick: the
// end wakes it, an end between two of its waits returns the next one at once, and with no end
// it waits out its limit.
TEST(TransferResourcesTest, AWaitForAStageEndReturnsWithTheEndAndOtherwiseAtItsLimit)
{
    using namespace std::chrono_literals;
    ScriptedProbe probe;
    TransferResources governor({ 0, 70 }, probe.source());
    QObject holder;
    auto owner = governor.register_owner(&holder, 1);
    ASSERT_TRUE(owner);

    std::atomic_bool registered { false };
    std::atomic_bool woken { false };
    std::atomic<std::int64_t> woken_after_ms { -1 };
    std::atomic<std::int64_t> idle_wait_ms { -1 };
    std::thread waiter([&] {
        governor.wait_for_stage_end(0us); // what this thread has seen so far
        registered = true;
        const auto began = std::chrono::steady_clock::now();
        governor.wait_for_stage_end(std::chrono::seconds(60));
        woken_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began)
                             .count();
        woken = true;
        const auto idle_began = std::chrono::steady_clock::now();
        governor.wait_for_stage_end(30ms);
        idle_wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - idle_began)
                           .count();
    });
    ASSERT_TRUE(wait_until([&] { return registered.load(); }));
    bool completed = false;
    ASSERT_TRUE(governor.submit_io(
        owner, [](const std::atomic_bool &) {}, [&](std::exception_ptr) { completed = true; }));
    // Whether the end comes before or during the waiter's second wait, it ends that wait.
    EXPECT_TRUE(wait_until([&] { return woken.load() && completed; }, 20000));
    waiter.join();
    EXPECT_GE(woken_after_ms.load(), 0);
    EXPECT_LT(woken_after_ms.load(), 60000);
    EXPECT_GE(idle_wait_ms.load(), 30);
}

// A run waiting for memory or for its stop looked again every millisecond, whatever happened:
// CPU for nothing on every lane. Now memory given back, a shrunk reservation and a raised stop
// end the wait at once, however long its limit.
TEST(TransferResourcesTest, AWaitEndsWhenMemoryComesBackOrAStopIsRaised)
{
    using namespace std::chrono_literals;
    ScriptedProbe probe;
    TransferResources governor({ 0, 70 }, probe.source());
    QObject holder;
    auto owner = governor.register_owner(&holder, 1);
    ASSERT_TRUE(owner);
    const struct
    {
        const char *name;
        std::function<void(std::shared_ptr<TransferMemoryReservation> &)> event;
    } cases[] = {
        { "a reservation released", [](auto &reservation) { reservation.reset(); } },
        { "a reservation reduced", [](auto &reservation) { ASSERT_TRUE(reservation->reduce_to(1024)); } },
        { "a stop raised", [&governor](auto &) { governor.wake_waiters(); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto reservation = governor.reserve_memory(owner, 64 * 1024);
        ASSERT_TRUE(reservation);
        std::atomic_bool registered { false };
        std::atomic_bool woken { false };
        std::thread waiter([&] {
            governor.wait_for_stage_end(0us); // what this thread has seen so far
            registered = true;
            governor.wait_for_stage_end(std::chrono::seconds(120));
            woken = true;
        });
        ASSERT_TRUE(wait_until([&] { return registered.load(); }));
        c.event(reservation);
        EXPECT_TRUE(wait_until([&] { return woken.load(); }, 30000));
        waiter.join();
    }
}

// A pump woken by a completion must find its owner idle: once the owner's thread is done with
// the completion, no worker still holds the stage, even one held right after posting it.
TEST(TransferResourcesTest, AnOwnerIsIdleOnceItsCompletionRanWhileItsWorkerIsStillHeld)
{
    ScriptedProbe probe;
    TransferResources governor({0, 70}, probe.source());
    QObject holder;
    auto owner = governor.register_owner(&holder, 1);
    ASSERT_TRUE(owner);
    using Submit = bool (TransferResources::*)(const std::shared_ptr<TransferResourceOwner> &,
                                               TransferStageWork, TransferStageCompletion);
    struct Case
    {
        const char *name;
        Submit submit;
        std::uint64_t TransferResourcesSnapshot::*outstanding;
    } cases[] = {
        {"cpu", &TransferResources::submit_cpu, &TransferResourcesSnapshot::outstanding_cpu},
        {"io", &TransferResources::submit_io, &TransferResourcesSnapshot::outstanding_io},
        {"checkpoint", &TransferResources::submit_checkpoint,
         &TransferResourcesSnapshot::outstanding_checkpoint},
        {"network", &TransferResources::submit_network,
         &TransferResourcesSnapshot::outstanding_network},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vf::test_support::CompletionGate gate;
        bool ran = false;
        bool idle_inside = true;
        ASSERT_TRUE((governor.*c.submit)(
            owner, [](const std::atomic_bool &) {},
            [&](std::exception_ptr error) {
                EXPECT_FALSE(error);
                ran = true;
                // The completion itself still counts as the owner's work.
                idle_inside = owner->idle();
            }));
        ASSERT_TRUE(wait_until([&] { return ran && gate.held() == 1; }));
        EXPECT_FALSE(idle_inside);
        EXPECT_TRUE(owner->idle());
        EXPECT_EQ(governor.snapshot().*c.outstanding, 0u);
        gate.open_and_wait();
    }
}

// The same for the dispatching thread: while it is held right after a pool took the stage, the
// stage runs and completes on the owner's thread, which then finds the owner idle.
TEST(TransferResourcesTest, AnOwnerIsIdleOnceItsCompletionRanWhileTheDispatcherIsStillHeld)
{
    ScriptedProbe probe;
    TransferResources governor({0, 70}, probe.source());
    QThread lane;
    QObject context;
    context.moveToThread(&lane);
    lane.start();
    QObject *holder = nullptr;
    std::shared_ptr<TransferResourceOwner> owner;
    QMetaObject::invokeMethod(
        &context,
        [&] {
            holder = new QObject;
            owner = governor.register_owner(holder, 1);
        },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(owner);

    std::mutex mutex;
    std::condition_variable changed;
    bool observed = false;
    bool idle_after = false;
    bool armed = true;
    bool held = false;
    transfer_resource_detail::set_stage_dispatched_hook([&] {
        std::unique_lock lock(mutex);
        if (!std::exchange(armed, false))
            return;
        // Bounded only so that a broken governor fails the test instead of hanging it.
        held = changed.wait_for(lock, std::chrono::seconds(5), [&] { return observed; });
    });
    ASSERT_TRUE(governor.submit_cpu(owner, [](const std::atomic_bool &) {},
                                    [&](std::exception_ptr) {
                                        // Runs after the completion's call is done with.
                                        QMetaObject::invokeMethod(
                                            holder,
                                            [&] {
                                                std::lock_guard lock(mutex);
                                                idle_after = owner->idle();
                                                observed = true;
                                                changed.notify_all();
                                            },
                                            Qt::QueuedConnection);
                                    }));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return observed && !armed;
    }));
    transfer_resource_detail::set_stage_dispatched_hook({});
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(held);
        EXPECT_TRUE(idle_after);
    }
    QMetaObject::invokeMethod(
        &context,
        [&] {
            owner.reset();
            delete holder;
        },
        Qt::BlockingQueuedConnection);
    lane.quit();
    lane.wait();
}

TEST(TransferResourcesTest, OutstandingStagesAreCappedAndCancellationDropsQueuedWork)
{
    ScriptedProbe probe;
    TransferResources governor({1, 70}, probe.source());
    std::vector<std::unique_ptr<QObject>> objects;
    std::vector<std::shared_ptr<TransferResourceOwner>> owners;
    for (int i = 0; i < 2; ++i) {
        objects.push_back(std::make_unique<QObject>());
        owners.push_back(governor.register_owner(objects.back().get(), 1));
    }
    // Hold the one CPU worker so that everything else stays queued.
    std::atomic_bool release{false};
    std::atomic_bool started{false};
    ASSERT_TRUE(governor.submit_cpu(
        owners[0],
        [&](const std::atomic_bool &) {
            started = true;
            while (!release.load())
                QThread::yieldCurrentThread();
        },
        {}));
    int completions = 0;
    for (int i = 1; i < 256; ++i)
        ASSERT_TRUE(governor.submit_cpu(owners[i % 2], [](const std::atomic_bool &) {},
                                        [&](std::exception_ptr) { ++completions; }));
    EXPECT_FALSE(governor.submit_cpu(owners[1], [](const std::atomic_bool &) {}, {}));
    // A retirement does not count towards the cap.
    auto retirement_ran = std::make_shared<std::atomic_bool>(false);
    auto retirement = governor.reserve_retirement(owners[1], [retirement_ran] { *retirement_ran = true; }, {});
    ASSERT_TRUE(retirement);
    EXPECT_FALSE(governor.reserve_retirement(owners[1], [] {}, {}));
    ASSERT_TRUE(wait_until([&] { return started.load(); }));

    governor.cancel(owners[1]);
    EXPECT_TRUE(owners[1]->stopped());
    EXPECT_FALSE(governor.submit_cpu(owners[1], [](const std::atomic_bool &) {}, {}));
    release = true;
    ASSERT_TRUE(wait_until([&] { return completions == 127 && retirement->settled(); }));
    EXPECT_TRUE(retirement_ran->load());
    EXPECT_EQ(governor.snapshot().retirement_records, 0u);
    ASSERT_TRUE(wait_until([&] { return owners[0]->idle() && owners[1]->idle(); }));
    EXPECT_EQ(completions, 127); // only owner 0's completions ran
}

// Work too short for a hand-over to a pool thread and back runs on the thread that has it, but
// only as a pool run would: in a free slot of its stage that nobody queued for, counted while it
// runs, for an owner and lane that may run; otherwise nothing runs and the stage is queued.
TEST(TransferResourcesTest, AStageRunsOnTheCallingThreadOnlyInAFreeSlotNobodyWaitsFor)
{
    ScriptedProbe probe;
    TransferResources governor({1, 70}, probe.source());
    QObject holder;
    QObject other_holder;
    auto owner = governor.register_owner(&holder, 1);
    auto other = governor.register_owner(&other_holder, 1);
    ASSERT_TRUE(owner && other);

    QThread *ran_on = nullptr;
    TransferResourcesSnapshot during;
    bool worker_inside = false;
    ASSERT_TRUE(governor.run_here(owner, nullptr, TransferWorkStage::cpu, [&](const std::atomic_bool &) {
        ran_on = QThread::currentThread();
        during = governor.snapshot();
        worker_inside = TransferResources::is_execution_worker();
    }));
    EXPECT_EQ(ran_on, QThread::currentThread());
    EXPECT_EQ(during.running_cpu, 1u) << "the run holds the one CPU slot";
    EXPECT_EQ(during.outstanding_cpu, 1u);
    EXPECT_TRUE(worker_inside) << "what the work calls may not wait for stages of its own";
    EXPECT_FALSE(TransferResources::is_execution_worker());
    EXPECT_EQ(governor.snapshot().running_cpu + governor.snapshot().outstanding_cpu, 0u);
    EXPECT_TRUE(owner->idle());

    // A failure of the work comes back to the caller, with the slot given back.
    EXPECT_THROW(governor.run_here(owner, nullptr, TransferWorkStage::network,
                     [](const std::atomic_bool &) { throw std::runtime_error("boom"); }),
        std::runtime_error);
    EXPECT_EQ(governor.snapshot().running_network, 0u);
    EXPECT_FALSE(TransferResources::is_execution_worker());

    // The one CPU slot held by a pool run, and a checkpoint of `owner`'s lane held likewise.
    std::atomic_bool release{false};
    std::atomic_int holding{0};
    const auto hold = [&](const std::atomic_bool &) {
        ++holding;
        while (!release.load())
            QThread::yieldCurrentThread();
    };
    ASSERT_TRUE(governor.submit_cpu(other, hold, {}));
    ASSERT_TRUE(governor.submit_checkpoint(owner, hold, {}));
    ASSERT_TRUE(wait_until([&] { return holding.load() == 2; }));
    // Stays queued behind the held slot, so a free slot is not enough for cpu below either.
    ASSERT_TRUE(governor.submit_cpu(other, [](const std::atomic_bool &) {}, {}));

    struct Case
    {
        const char *name;
        std::shared_ptr<TransferResourceOwner> owner;
        std::shared_ptr<TransferResourceOwner> lane;
        TransferWorkStage stage;
        bool runs;
    };
    const std::vector<Case> cases{
        {"the stage's slots are all taken", owner, nullptr, TransferWorkStage::cpu, false},
        {"another stage has slots free", owner, nullptr, TransferWorkStage::io, true},
        {"the owner's lane is busy in that stage", owner, owner, TransferWorkStage::checkpoint, false},
        {"another owner's lane is free", other, other, TransferWorkStage::checkpoint, true},
    };
    for (const Case &c : cases) {
        bool ran = false;
        EXPECT_EQ(governor.run_here(c.owner, c.lane, c.stage, [&](const std::atomic_bool &) { ran = true; }), c.runs)
            << c.name;
        EXPECT_EQ(ran, c.runs) << c.name;
    }
    release = true;
    ASSERT_TRUE(wait_until([&] { return owner->idle() && other->idle(); }));

    // Nothing for a stopped owner, on a pool thread, or once the governor closed.
    bool ran = false;
    const auto mark = [&](const std::atomic_bool &) { ran = true; };
    governor.cancel(other);
    EXPECT_FALSE(governor.run_here(other, nullptr, TransferWorkStage::io, mark));
    std::atomic_bool nested{true};
    ASSERT_TRUE(governor.submit_io(
        owner, [&](const std::atomic_bool &) { nested = governor.run_here(owner, nullptr, TransferWorkStage::cpu, mark); },
        {}));
    ASSERT_TRUE(wait_until([&] { return owner->idle(); }));
    EXPECT_FALSE(nested.load());
    governor.close();
    EXPECT_FALSE(governor.run_here(owner, nullptr, TransferWorkStage::io, mark));
    EXPECT_FALSE(ran);
}

TEST(TransferResourcesTest, ClosedGovernorRefusesEverythingAndRetirementsStillRun)
{
    ScriptedProbe probe;
    auto governor = std::make_unique<TransferResources>(TransferResourceLimits{}, probe.source());
    QObject holder;
    auto owner = governor->register_owner(&holder, 1);
    auto ran = std::make_shared<std::atomic_bool>(false);
    auto retirement = governor->reserve_retirement(owner, [ran] { *ran = true; }, {});
    ASSERT_TRUE(retirement);
    governor->close();
    EXPECT_TRUE(governor->snapshot().closed);
    EXPECT_FALSE(governor->register_owner(&holder, 1));
    EXPECT_FALSE(governor->submit_io(owner, [](const std::atomic_bool &) {}, {}));
    EXPECT_FALSE(governor->set_limits({}));
    EXPECT_FALSE(governor->reserve_memory(owner, 1));
    governor.reset(); // waits for the retirement
    EXPECT_TRUE(ran->load());
    EXPECT_TRUE(retirement->settled());
}

TEST(TransferResourcesTest, NotificationsAreCoalesced)
{
    ScriptedProbe probe;
    TransferResources governor({0, 70}, probe.source());
    int emitted = 0;
    QObject::connect(&governor, &TransferResources::capacityChanged, [&] { ++emitted; });
    for (int i = 0; i < 50; ++i)
        governor.set_limits({0, 10 + i % 80});
    ASSERT_TRUE(wait_until([&] { return emitted > 0; }));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_LE(emitted, 2);
}

// A grant with nobody else waiting used to change the reserved figure silently, so the
// snapshot kept showing the old one until the next host sample.
TEST(TransferResourcesTest, AnImmediateGrantNotifiesCapacityChanged)
{
    ScriptedProbe probe;
    TransferResources governor({0, 70}, probe.source());
    int emitted = 0;
    QObject::connect(&governor, &TransferResources::capacityChanged, [&] { ++emitted; });
    // Let the notification of the first sample go out.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const int before = emitted;
    QObject holder;
    auto owner = governor.register_owner(&holder, 1);
    auto reservation = governor.reserve_memory(owner, 1 * gib);
    ASSERT_TRUE(reservation);
    // Well before the governor's own one-second sample could emit instead.
    EXPECT_TRUE(wait_until([&] { return emitted > before; }, 500));
}

// Idle, a host sample that moves the budget by a sixteenth or less notifies nobody, so the
// governor's thread and the snapshot's observer sleep through it; a bigger move, a change of
// validity, or memory held or awaited still notifies.
TEST(TransferResourcesTest, AnIdleSampleNotifiesOnlyAMaterialChange)
{
    ScriptedProbe probe;
    TransferResources governor({0, 70}, probe.source());
    ASSERT_TRUE(governor.set_periodic_memory_sampling(false));
    int emitted = 0;
    QObject::connect(&governor, &TransferResources::capacityChanged, [&] { ++emitted; });
    QCoreApplication::processEvents();
    QObject holder;
    const auto owner = governor.register_owner(&holder, 1);
    std::shared_ptr<TransferMemoryReservation> reservation;
    struct Step
    {
        const char *name;
        std::uint64_t available;
        bool valid;
        bool reserve;
        bool notifies;
    };
    const Step steps[] = {
        {"unchanged", 12 * gib, true, false, false},
        {"a little less", 12 * gib - 64 * mib, true, false, false},
        {"a little more", 12 * gib + 64 * mib, true, false, false},
        {"invalid", 12 * gib, false, false, true},
        {"valid again", 12 * gib, true, false, true},
        {"a quarter less", 9 * gib, true, false, true},
        {"held, unchanged", 9 * gib, true, true, true},
        {"held, a little more", 9 * gib + 64 * mib, true, true, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.reserve && !reservation) {
            reservation = governor.reserve_memory(owner, 1 * gib);
            ASSERT_TRUE(reservation);
            QCoreApplication::processEvents();
        }
        TransferHostMemory sample = host_memory(16 * gib, step.available);
        sample.host_valid = step.valid;
        probe.set(sample);
        const int before = emitted;
        governor.refresh_memory();
        QCoreApplication::processEvents();
        EXPECT_EQ(emitted > before, step.notifies);
        EXPECT_EQ(governor.snapshot().admission_sample_valid, step.valid);
    }
}

// Parked, the stored sample grants nothing: the request that ends the rest samples afresh
// first, and a sample already running when it came counts as old.
TEST(TransferResourcesTest, AParkedSampleNeverGrantsAndTheNextRequestSamplesAfresh)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool holding = false;
    int calls = 0;
    std::uint64_t available = 12 * gib;
    TransferResources governor({0, 50}, [&] {
        std::unique_lock lock(mutex);
        ++calls;
        holding = hold;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        holding = false;
        return host_memory(16 * gib, available);
    });
    ASSERT_TRUE(governor.set_periodic_memory_sampling(false));
    int resumed = 0;
    governor.set_memory_sampling_resume([&] { ++resumed; });
    const auto park = governor.memory_park_callback();
    const auto calls_now = [&] {
        std::lock_guard lock(mutex);
        return calls;
    };
    QObject holder, other;
    const auto owner = governor.register_owner(&holder, 2);
    const auto waiter = governor.register_owner(&other, 1);
    const std::uint64_t old_budget = governor.snapshot().memory_budget_bytes;
    ASSERT_GT(old_budget, 4 * gib);

    // Memory held or awaited keeps the samples coming.
    {
        auto held = governor.reserve_memory(owner, old_budget - 1 * gib);
        ASSERT_TRUE(held);
        EXPECT_FALSE(park());
        EXPECT_FALSE(governor.reserve_memory(waiter, 2 * gib));
        held.reset();
        EXPECT_FALSE(park());
        governor.withdraw_memory_request(waiter);
    }
    ASSERT_TRUE(park());
    EXPECT_TRUE(governor.memory_sampling_parked());

    // The host has far less free now; the stale sample would grant 4 GiB, the fresh one does not.
    {
        std::lock_guard lock(mutex);
        available = 3 * gib;
    }
    int before = calls_now();
    EXPECT_FALSE(governor.reserve_memory(owner, 4 * gib));
    EXPECT_EQ(calls_now(), before + 1);
    EXPECT_EQ(resumed, 1);
    EXPECT_FALSE(governor.memory_sampling_parked());
    EXPECT_LT(governor.snapshot().memory_budget_bytes, 4 * gib);
    governor.withdraw_memory_request(owner);
    // That sample is fresh: a request that fits is granted without another.
    before = calls_now();
    auto small = governor.reserve_memory(owner, 64 * mib);
    EXPECT_TRUE(small);
    EXPECT_EQ(calls_now(), before);
    small.reset();

    // A sample that began before the request ended the rest is not fresh enough to grant from.
    {
        std::lock_guard lock(mutex);
        available = 12 * gib;
        hold = true;
    }
    std::thread sampler([refresh = governor.memory_refresh_callback()] { refresh(); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    ASSERT_TRUE(park());
    EXPECT_FALSE(governor.reserve_memory(owner, 64 * mib));
    EXPECT_EQ(resumed, 2);
    EXPECT_EQ(governor.snapshot().memory_waiters, 1u);
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    changed.notify_all();
    sampler.join();
    // The running sample took another once it ended; that one grants.
    EXPECT_TRUE(governor.reserve_memory(owner, 64 * mib));
}

// The request that ends the rest takes its sample before the sampler runs again: a resumed
// sampler whose first tick took the probe at once would leave the request waiting.
TEST(TransferResourcesTest, ARequestEndingTheRestSamplesBeforeTheSamplerResumes)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool holding = false;
    int calls_here = 0;
    const std::thread::id home = std::this_thread::get_id();
    TransferResources governor({0, 50}, [&] {
        std::unique_lock lock(mutex);
        if (std::this_thread::get_id() == home)
            ++calls_here;
        holding = hold;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        holding = false;
        return host_memory(16 * gib, 12 * gib);
    });
    ASSERT_TRUE(governor.set_periodic_memory_sampling(false));
    QObject holder;
    const auto owner = governor.register_owner(&holder, 1);
    ASSERT_TRUE(governor.memory_park_callback()());
    const int rested_here = calls_here;

    // The resumed sampler samples at once and is held inside its probe.
    std::thread sampler;
    int resumed = 0;
    governor.set_memory_sampling_resume([&] {
        ++resumed;
        {
            std::lock_guard lock(mutex);
            hold = true;
        }
        sampler = std::thread([refresh = governor.memory_refresh_callback()] { refresh(); });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    });
    auto reservation = governor.reserve_memory(owner, 1 * gib);
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    changed.notify_all();
    if (sampler.joinable())
        sampler.join();
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(reservation);
    EXPECT_EQ(calls_here, rested_here + 1);
    EXPECT_EQ(governor.snapshot().memory_waiters, 0u);
}

TEST(TransferMemorySamplerTest, SamplesOnItsThreadAndInvalidatesWhenStopped)
{
    ScriptedProbe probe;
    TransferResources governor({0, 70}, probe.source());
    EXPECT_THROW(TransferMemorySampler(governor, nullptr, 0), std::invalid_argument);
    auto stop = std::make_shared<std::atomic_bool>(true);
    {
        TransferMemorySampler sampler(governor, stop, 1000);
        const int before = probe.calls;
        ASSERT_TRUE(sampler.start());
        EXPECT_FALSE(stop->load());
        // The probe counts its call before the governor stores the sample: wait for the sample.
        ASSERT_TRUE(wait_until([&] { return governor.snapshot().admission_sample_valid; }));
        {
            std::lock_guard lock(probe.mutex);
            EXPECT_GT(probe.calls, before);
        }
        EXPECT_TRUE(sampler.stop());
        EXPECT_TRUE(stop->load());
        EXPECT_FALSE(governor.snapshot().admission_sample_valid);
    }
    governor.close();
    EXPECT_THROW(TransferMemorySampler(governor, nullptr, 1000), std::invalid_argument);
}

// Resting while idle, the sampler's timer stops; a request samples at once, starts it again, and
// it rests again once the memory is given back. Without the option it never rests.
TEST(TransferMemorySamplerTest, RestsWhileNothingHoldsOrAwaitsMemory)
{
    ScriptedProbe probe;
    TransferResources governor({0, 70}, probe.source());
    const auto calls = [&] {
        std::lock_guard lock(probe.mutex);
        return probe.calls;
    };
    const auto calls_here = [&] {
        std::lock_guard lock(probe.mutex);
        return probe.calls_on_home_thread;
    };
    QObject holder;
    const auto owner = governor.register_owner(&holder, 1);
    {
        TransferMemorySampler sampler(governor, nullptr, 1, true);
        ASSERT_TRUE(sampler.start());
        ASSERT_TRUE(wait_until([&] {
            return governor.memory_sampling_parked() && !sampler.periodic_sampling_active();
        }));
        const int rested = calls();
        const int rested_here = calls_here();
        auto reservation = governor.reserve_memory(owner, 1 * gib);
        ASSERT_TRUE(reservation);
        // The request sampled at once, on its own thread; the timer it resumed may already have
        // taken a sample of its own on the sampler's.
        EXPECT_EQ(calls_here(), rested_here + 1);
        ASSERT_TRUE(wait_until([&] { return sampler.periodic_sampling_active(); }));
        ASSERT_TRUE(wait_until([&] { return calls() > rested + 3; }));
        EXPECT_FALSE(governor.memory_sampling_parked());
        reservation.reset();
        ASSERT_TRUE(wait_until([&] {
            return governor.memory_sampling_parked() && !sampler.periodic_sampling_active();
        }));
        EXPECT_TRUE(sampler.stop());
    }
    TransferMemorySampler always(governor, nullptr, 1);
    ASSERT_TRUE(always.start());
    const int started = calls();
    ASSERT_TRUE(wait_until([&] { return calls() > started + 3; }));
    EXPECT_TRUE(always.periodic_sampling_active());
    EXPECT_TRUE(always.stop());
}
} // namespace transfer_resources_test
