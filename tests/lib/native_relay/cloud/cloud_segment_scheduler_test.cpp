/*
 * Checks how the scheduler shares a limited number of slots between QObject owners. acquire() asks
 * for a slot; when one is free the grant is posted to the owner's thread, and the slot counts as
 * active from that moment rather than from the callback. The callback receives a shared Lease, and
 * dropping its last reference frees the slot and posts the next grant. Tests on one thread run
 * posted grants with deliver(), some behind a blocker lease that lets a queue build up first; the
 * threaded ones rely on the event loops of their QThreads.
 */
#include "native_relay/cloud/cloud_segment_scheduler.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace vorlen::native;

namespace cloud_segment_scheduler_test {

using Lease = std::shared_ptr<CloudSegmentScheduler::Lease>;

// Works without an event loop, but reaches only objects living on the calling thread; owners moved
// to a QThread get their grants from that thread's own loop.
void deliver()
{
    // A lease dropped inside a callback posts the next grant; run until nothing is left.
    for (int round = 0; round < 64; ++round)
        QCoreApplication::sendPostedEvents();
}

// Records grants by tag and holds their leases until the test lets them go.
struct Recorder
{
    std::string order;
    std::map<char, Lease> held;
    // The callback captures this, so the Recorder has to outlive delivery. A tag used twice would
    // overwrite the map entry and thereby drop the first lease.
    CloudSegmentScheduler::Callback keep(char tag)
    {
        return [this, tag](Lease lease) {
            order.push_back(tag);
            held[tag] = std::move(lease);
        };
    }
    // The unnamed lease dies as the callback ends, so the slot is freed while its grant is still
    // being delivered.
    CloudSegmentScheduler::Callback drop(char tag)
    {
        return [this, tag](Lease) { order.push_back(tag); };
    }
};

// Takes a slot before the test queues anything. The callback writes to a local by reference, which
// works because deliver() runs it before this function returns. With capacity one, requests made
// while the result is held have to wait.
Lease take_blocker(CloudSegmentScheduler &scheduler, QObject *owner)
{
    Lease lease;
    scheduler.acquire(owner, [&lease](Lease granted) { lease = std::move(granted); });
    deliver();
    return lease;
}


// Each row queues requests behind a held slot ("a1 a2 b1" is "aab"), then lets one through at a
// time: an owner just served goes behind every other waiting owner.
TEST(CloudSegmentSchedulerTest, ServesOwnersInTurnAndEachOwnerInOrder)
{
    struct Case
    {
        const char *queued;
        const char *served;
    };
    // In "aabc" a is served and moves behind b and c, so its second request comes last: "abca". In
    // "abbbc" b steps behind c after its first turn, then takes the two turns left.
    const Case cases[] = {
        {"aaabb", "ababa"},
        {"aaaa", "aaaa"},
        {"abab", "abab"},
        {"aabba", "ababa"},
        {"aabc", "abca"},
        {"abbbc", "abcbb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.queued);
        CloudSegmentScheduler scheduler(1);
        std::map<char, std::unique_ptr<QObject>> owners;
        QObject blocker_owner;
        Lease blocker = take_blocker(scheduler, &blocker_owner);
        ASSERT_TRUE(blocker);
        std::string served;
        std::vector<Lease> leases;
        for (const char *p = c.queued; *p != '\0'; ++p) {
            // Equal letters share one QObject, since the owner's pointer is what the scheduler
            // takes turns by.
            auto &owner = owners[*p];
            if (!owner)
                owner = std::make_unique<QObject>();
            const char tag = *p;
            scheduler.acquire(owner.get(), [&served, &leases, tag](Lease lease) {
                served.push_back(tag);
                leases.push_back(std::move(lease));
            });
        }
        // The whole queue exists before the first grant, so the order comes from the turns alone
        // and not from who asked while a slot was free.
        blocker.reset();
        for (std::size_t i = 0; i < std::strlen(c.queued); ++i) {
            deliver();
            // The held lease blocks the next grant, so one round of delivery yields exactly one;
            // clearing the vector posts the following one.
            ASSERT_EQ(leases.size(), 1u) << "grant " << i;
            leases.clear();
        }
        EXPECT_EQ(served, c.served);
        EXPECT_TRUE(scheduler.is_idle());
    }
}

// One slot shared by two owners on two threads: grants alternate between them.
TEST(CloudSegmentSchedulerTest, CapacityOneAlternatesBetweenOwnersOnTwoThreads)
{
    CloudSegmentScheduler scheduler(1);
    QThread first_thread;
    QThread second_thread;
    first_thread.start();
    second_thread.start();
    QObject first;
    QObject second;
    first.moveToThread(&first_thread);
    second.moveToThread(&second_thread);

    QObject blocker_owner;
    Lease blocker = take_blocker(scheduler, &blocker_owner);
    std::mutex lock;
    std::string served;
    QSemaphore granted;
    // The lease lives until the callback returns, so active() reads 1 inside it. The semaphore is
    // released before that, which means the sixth permit can arrive while the last lease is still
    // out.
    auto record = [&](char tag) {
        return [&, tag](Lease) {
            EXPECT_EQ(scheduler.active(), 1u);
            {
                std::lock_guard guard(lock);
                served.push_back(tag);
            }
            granted.release();
        };
    };
    for (int i = 0; i < 3; ++i)
        scheduler.acquire(&first, record('a'));
    for (int i = 0; i < 3; ++i)
        scheduler.acquire(&second, record('b'));
    blocker.reset();
    ASSERT_TRUE(granted.tryAcquire(6, 30000));
    // Waiting for both threads to finish lets the last callback give up its lease before is_idle()
    // is checked.
    first_thread.quit();
    second_thread.quit();
    first_thread.wait();
    second_thread.wait();
    EXPECT_EQ(served, "ababab");
    EXPECT_TRUE(scheduler.is_idle());
}

TEST(CloudSegmentSchedulerTest, DestroyedOwnersLoseTheirTurnAndFreeTheirSlot)
{
    // Destroyed while waiting: skipped, the next owner is served.
    {
        CloudSegmentScheduler scheduler(1);
        QObject blocker_owner;
        Lease blocker = take_blocker(scheduler, &blocker_owner);
        auto gone = std::make_unique<QObject>();
        QObject stays;
        Recorder recorder;
        scheduler.acquire(gone.get(), recorder.keep('a'));
        scheduler.acquire(&stays, recorder.keep('b'));
        gone.reset();
        blocker.reset();
        deliver();
        EXPECT_EQ(recorder.order, "b");
        EXPECT_EQ(scheduler.active(), 1u);
    }
    // Destroyed after its grant was posted, before delivery: the slot goes to the next waiter.
    {
        CloudSegmentScheduler scheduler(1);
        auto gone = std::make_unique<QObject>();
        QObject stays;
        Recorder recorder;
        scheduler.acquire(gone.get(), recorder.keep('a'));
        scheduler.acquire(&stays, recorder.keep('b'));
        EXPECT_EQ(scheduler.active(), 1u);
        // The posted grant is discarded with its receiver, and the slot must pass to b inside this
        // destructor: the count below is read before any delivery.
        gone.reset();
        EXPECT_EQ(scheduler.active(), 1u); // b's grant, posted at once
        deliver();
        EXPECT_EQ(recorder.order, "b");
        recorder.held.clear();
        EXPECT_TRUE(scheduler.is_idle());
    }
}

TEST(CloudSegmentSchedulerTest, RemoveDropsWaitingRequestsButNotPostedGrants)
{
    CloudSegmentScheduler scheduler(1);
    QObject owner;
    QObject other;
    Recorder recorder;
    scheduler.acquire(&owner, recorder.keep('a')); // posted at once
    scheduler.acquire(&owner, recorder.keep('b')); // waits
    scheduler.acquire(&other, recorder.keep('c')); // waits
    // b leaves the queue, but a's grant already owns the slot and still arrives. Once a's lease
    // goes, c is next.
    scheduler.remove(&owner);
    EXPECT_EQ(scheduler.active(), 1u);
    deliver();
    EXPECT_EQ(recorder.order, "a");
    recorder.held.erase('a');
    deliver();
    EXPECT_EQ(recorder.order, "ac");
    recorder.held.clear();
    scheduler.remove(&owner); // nothing queued: nothing happens
    EXPECT_TRUE(scheduler.is_idle());
}

TEST(CloudSegmentSchedulerTest, LeaseDroppedInsideTheCallbackGrantsTheNextRequest)
{
    CloudSegmentScheduler scheduler(1);
    QObject owner;
    Recorder recorder;
    scheduler.acquire(&owner, recorder.drop('a'));
    scheduler.acquire(&owner, recorder.drop('b'));
    scheduler.acquire(&owner, recorder.keep('c'));
    // One deliver() carries the whole chain: a's drop posts b, b's drop posts c, and c keeps the
    // slot.
    deliver();
    EXPECT_EQ(recorder.order, "abc");
    EXPECT_EQ(scheduler.active(), 1u);
    recorder.held.clear();
    EXPECT_TRUE(scheduler.is_idle());
}

TEST(CloudSegmentSchedulerTest, TimeoutsHalveTheCapacityDownToOne)
{
    struct Case
    {
        std::uint32_t start;
        std::vector<std::uint32_t> after;
    };
    // Integer halving takes 3 straight to 1, and 1 stays 1, since a capacity of zero could never
    // grant again.
    const Case cases[] = {
        {16, {8, 4, 2, 1, 1}},
        {3, {1, 1}},
        {1, {1}},
    };
    for (const auto &c : cases) {
        CloudSegmentScheduler scheduler(c.start);
        for (std::uint32_t expected : c.after) {
            scheduler.timed_out();
            EXPECT_EQ(scheduler.capacity(), expected) << "from " << c.start;
        }
    }
}

TEST(CloudSegmentSchedulerTest, LowerCapacityHoldsBackGrantsButRevokesNone)
{
    CloudSegmentScheduler scheduler(2);
    QObject owner;
    Recorder recorder;
    scheduler.acquire(&owner, recorder.keep('a'));
    scheduler.acquire(&owner, recorder.keep('b'));
    scheduler.acquire(&owner, recorder.keep('c'));
    deliver();
    EXPECT_EQ(recorder.order, "ab");
    // Capacity falls from 2 to 1 while two leases are out. Dropping a leaves one active, which
    // fills the new capacity, so c has to wait for b as well.
    scheduler.timed_out();
    recorder.held.erase('a');
    deliver();
    EXPECT_EQ(recorder.order, "ab"); // one lease still out, capacity now one
    recorder.held.erase('b');
    deliver();
    EXPECT_EQ(recorder.order, "abc");
    recorder.held.clear();
}

TEST(CloudSegmentSchedulerTest, CapacityIsRestoredOnlyWhenNothingHoldsOrAwaitsIt)
{
    CloudSegmentScheduler scheduler(16);
    // Four halvings bring 16 down to 1, so a refused restore is visible as a capacity still at 1.
    for (int i = 0; i < 4; ++i)
        scheduler.timed_out();
    ASSERT_EQ(scheduler.capacity(), 1u);
    QObject owner;
    QObject other;
    Recorder recorder;
    scheduler.acquire(&owner, recorder.keep('a'));
    EXPECT_FALSE(scheduler.restore_capacity(16)); // a's grant is posted, not yet delivered
    deliver();
    EXPECT_FALSE(scheduler.restore_capacity(16)); // a lease is out
    scheduler.acquire(&other, recorder.keep('b'));
    scheduler.remove(&owner); // a is granted already: nothing to remove
    EXPECT_FALSE(scheduler.restore_capacity(16)); // a out, b waiting
    scheduler.remove(&other);
    EXPECT_FALSE(scheduler.restore_capacity(16)); // a still out
    EXPECT_EQ(scheduler.capacity(), 1u);
    recorder.held.clear();
    deliver();
    EXPECT_EQ(recorder.order, "a");
    EXPECT_TRUE(scheduler.restore_capacity(16));
    EXPECT_EQ(scheduler.capacity(), 16u);
}

TEST(CloudSegmentSchedulerTest, NotIdleWhileAGrantIsPosted)
{
    CloudSegmentScheduler scheduler(4);
    EXPECT_TRUE(scheduler.is_idle());
    QObject owner;
    Recorder recorder;
    scheduler.acquire(&owner, recorder.drop('a'));
    // No lease has been handed over yet, but the posted grant already counts against idleness.
    EXPECT_FALSE(scheduler.is_idle());
    deliver();
    EXPECT_EQ(recorder.order, "a");
    EXPECT_TRUE(scheduler.is_idle());
}

// Eight owners on eight threads each keep two requests going and drop leases on their own
// threads or a neighbour's; the slots are never over-granted and the scheduler ends idle.
TEST(CloudSegmentSchedulerTest, EightThreadStressEndsIdle)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    constexpr std::uint32_t kCapacity = 3;
    CloudSegmentScheduler scheduler(kCapacity);
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<std::unique_ptr<QObject>> owners;
    std::atomic<int> overgranted{0};
    std::atomic<int> grants{0};
    QSemaphore chains_ended;
    std::vector<int> counts(kThreads, 0); // each touched only on its owner's thread
    // Sized before the lambdas are stored, because they call back through next[t] by reference and
    // must not see the vector move.
    std::vector<std::function<void()>> next(kThreads);

    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<QThread>());
        owners.push_back(std::make_unique<QObject>());
        owners.back()->moveToThread(threads.back().get());
    }
    for (int t = 0; t < kThreads; ++t) {
        next[t] = [&, t]() {
            scheduler.acquire(owners[t].get(), [&, t](Lease lease) {
                if (scheduler.active() > kCapacity)
                    overgranted.fetch_add(1);
                grants.fetch_add(1);
                // Each owner runs two chains on one counter. Its first 400 grants ask again, the
                // 401st ends one chain and the 402nd, the other chain's pending request, ends the
                // second: 8 * 402 = 3216 grants in all.
                if (++counts[t] > kRounds) {
                    chains_ended.release();
                    return;
                }
                // Every third grant sends its lease to the neighbour's thread, so the slot stays
                // taken until that queued call runs or is destroyed. Otherwise the lease goes when
                // this callback returns, after the next request has been made.
                if (counts[t] % 3 == 0)
                    QMetaObject::invokeMethod(
                        owners[(t + 1) % kThreads].get(),
                        [lease = std::move(lease)]() mutable { lease.reset(); },
                        Qt::QueuedConnection);
                next[t]();
            });
        };
    }
    for (auto &thread : threads)
        thread->start();
    for (int t = 0; t < kThreads; ++t)
        for (int chain = 0; chain < 2; ++chain)
            QMetaObject::invokeMethod(owners[t].get(), [&, t]() { next[t](); }, Qt::QueuedConnection);
    ASSERT_TRUE(chains_ended.tryAcquire(2 * kThreads, 120000));
    for (auto &thread : threads) {
        thread->quit();
        thread->wait();
    }
    // Leases still on their way to a stopped thread go with its owner.
    owners.clear();
    EXPECT_EQ(overgranted.load(), 0);
    EXPECT_EQ(grants.load(), kThreads * (kRounds + 2));
    EXPECT_TRUE(scheduler.is_idle());
}
} // namespace cloud_segment_scheduler_test
