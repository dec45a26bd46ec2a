#include "native_relay/cloud/cloud_download_scheduler.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace vorlen::native;

namespace cloud_download_scheduler_test {

using Lease = std::shared_ptr<CloudDownloadScheduler::Lease>;
using Receiver = std::shared_ptr<CloudDownloadScheduler::Receiver>;

void deliver()
{
    // A lease dropped inside a grant posts the next one; run until nothing is left.
    for (int round = 0; round < 64; ++round)
        QCoreApplication::sendPostedEvents();
}

// One receiving job: its owner, the limits it was told and the leases it holds.
struct Job
{
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();
    std::vector<unsigned> told;
    std::vector<Lease> leases;
    Receiver receiver;

    void join(CloudDownloadScheduler &scheduler)
    {
        receiver = scheduler.add(owner.get(), [this](unsigned limit) { told.push_back(limit); });
    }
    void ask(CloudDownloadScheduler &scheduler, int count, std::string *order = nullptr,
             char tag = '?', bool front = false)
    {
        for (int i = 0; i < count; ++i)
            scheduler.acquire(
                receiver,
                [this, order, tag](Lease lease) {
                    if (order != nullptr)
                        order->push_back(tag);
                    leases.push_back(std::move(lease));
                },
                front);
    }
};

TEST(CloudDownloadSchedulerTest, OneReceiverUsesEverySlotAndASecondHalvesTheShare)
{
    CloudDownloadScheduler scheduler(16);
    Job first;
    first.join(scheduler);
    deliver();
    EXPECT_EQ(first.told, std::vector<unsigned>{16});
    first.ask(scheduler, 17);
    deliver();
    EXPECT_EQ(first.leases.size(), 16u);
    EXPECT_EQ(scheduler.active(), 16u);

    Job second;
    second.join(scheduler);
    deliver();
    EXPECT_EQ(first.told.back(), 8u);
    EXPECT_EQ(second.told, std::vector<unsigned>{8});
    EXPECT_EQ(scheduler.prefetch_limit(), 8u);
    // Nothing is taken back from the first.
    EXPECT_EQ(scheduler.granted(first.receiver), 16u);

    second.ask(scheduler, 12);
    // Each slot the first gives back goes to the second until it holds its eight; the first
    // gets nothing while it holds eight or more.
    for (int released = 1; released <= 16; ++released) {
        SCOPED_TRACE(released);
        first.leases.erase(first.leases.begin());
        deliver();
        EXPECT_LE(scheduler.active(), 16u);
        EXPECT_EQ(second.leases.size(), std::size_t(std::min(released, 8)));
        // The first's waiting request goes through only once it holds fewer than eight.
        EXPECT_EQ(first.leases.size(), std::size_t(16 - released + (released >= 9 ? 1 : 0)));
    }
    EXPECT_EQ(second.leases.size(), 8u);
    EXPECT_EQ(first.leases.size(), 1u); // its seventeenth request, once it held fewer than 8
    EXPECT_EQ(scheduler.granted(first.receiver), 1u);
}

// Blockers hold every slot; the receivers under test queue behind them and are let through one
// slot at a time. `queued` is the order of requests ("F" is the front request of receiver a,
// queued last); `served` the order of grants.
TEST(CloudDownloadSchedulerTest, GrantsTakeTurnsAndAFrontRequestOvertakesOnlyItsOwn)
{
    struct Case
    {
        const char *queued;
        const char *served;
    };
    const Case cases[] = {
        {"aaaabbbb", "abababab"},
        {"aabbcc", "abcabc"},
        {"bcaaaF", "bcFaaa"},
        {"aaaF", "Faaa"},
        {"Fbb", "Fbb"},
        {"abaF", "Fbaa"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.queued);
        CloudDownloadScheduler scheduler(16);
        Job blocker_one;
        Job blocker_two;
        blocker_one.join(scheduler);
        blocker_two.join(scheduler);
        blocker_one.ask(scheduler, 8);
        blocker_two.ask(scheduler, 8);
        deliver();
        ASSERT_EQ(scheduler.active(), 16u);

        std::map<char, Job> jobs;
        std::string served;
        for (const char *p = c.queued; *p != '\0'; ++p) {
            const char tag = *p == 'F' ? 'a' : *p;
            Job &job = jobs[tag];
            if (!job.receiver)
                job.join(scheduler);
            job.ask(scheduler, 1, &served, *p, *p == 'F');
        }
        for (std::size_t i = 0; i < std::strlen(c.queued); ++i) {
            Job &blocker = i < 8 ? blocker_one : blocker_two;
            blocker.leases.pop_back();
            deliver();
            ASSERT_EQ(served.size(), i + 1);
        }
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(scheduler.pending(), 0u);
    }
}

TEST(CloudDownloadSchedulerTest, RemovingAReceiverDropsItsRequestsUncalledAndTellsTheRest)
{
    CloudDownloadScheduler scheduler(2);
    Job first;
    Job second;
    first.join(scheduler);
    second.join(scheduler);
    first.ask(scheduler, 1);
    second.ask(scheduler, 1);
    deliver();
    ASSERT_EQ(scheduler.active(), 2u);
    int called = 0;
    for (int i = 0; i < 3; ++i)
        scheduler.acquire(first.receiver, [&called](Lease) { ++called; });
    second.told.clear();

    scheduler.remove(first.receiver);
    EXPECT_EQ(scheduler.pending(), 0u);
    // Later requests of a stopped receiver are dropped too.
    scheduler.acquire(first.receiver, [&called](Lease) { ++called; });
    // Its granted lease stays valid until released.
    EXPECT_EQ(scheduler.active(), 2u);
    first.leases.clear();
    deliver();
    EXPECT_EQ(called, 0);
    EXPECT_EQ(scheduler.active(), 1u);
    EXPECT_EQ(second.told, std::vector<unsigned>{2});
    EXPECT_EQ(scheduler.prefetch_limit(), 2u);
}

TEST(CloudDownloadSchedulerTest, AnOwnerDestroyedBeforeOrAfterItsGrantFreesTheSlot)
{
    for (const bool after : {false, true}) {
        SCOPED_TRACE(after ? "after the grant ran" : "before the grant ran");
        CloudDownloadScheduler scheduler(1);
        auto doomed = std::make_unique<Job>();
        Job other;
        doomed->join(scheduler);
        other.join(scheduler);
        deliver();
        doomed->ask(scheduler, 2); // one posted grant, one waiting request
        other.ask(scheduler, 1);
        if (after) {
            deliver();
            ASSERT_EQ(doomed->leases.size(), 1u);
        }
        EXPECT_EQ(scheduler.active(), 1u);
        // The grant posted to the owner goes with it, and with it the slot; a lease it already
        // took is the job's, and goes with the job.
        doomed->owner.reset();
        doomed.reset();
        deliver();
        EXPECT_EQ(other.leases.size(), 1u);
        EXPECT_EQ(scheduler.active(), 1u);
        // The dead owner's waiting request is never granted.
        other.leases.clear();
        deliver();
        EXPECT_EQ(scheduler.active(), 0u);
    }
}

// Eight receivers on eight threads keep three requests each going and release leases on their
// own thread or a neighbour's: never more than 16 out, never more than a receiver's share, and
// everything returned at the end.
TEST(CloudDownloadSchedulerTest, EightThreadStressStaysWithinTheSlotsAndShares)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    CloudDownloadScheduler scheduler(CloudDownloadScheduler::kSlotCapacity);
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<std::unique_ptr<QObject>> owners;
    std::vector<Receiver> receivers(kThreads);
    std::atomic<int> overgranted{0};
    std::atomic<int> over_share{0};
    std::atomic<int> grants{0};
    QSemaphore chains_ended;
    std::vector<int> counts(kThreads, 0); // each touched only on its owner's thread
    std::vector<std::function<void()>> next(kThreads);

    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<QThread>());
        owners.push_back(std::make_unique<QObject>());
        owners.back()->moveToThread(threads.back().get());
        receivers[t] = scheduler.add(owners.back().get(), [](unsigned) {});
    }
    for (int t = 0; t < kThreads; ++t) {
        next[t] = [&, t]() {
            scheduler.acquire(receivers[t], [&, t](Lease lease) {
                if (scheduler.active() > CloudDownloadScheduler::kSlotCapacity)
                    overgranted.fetch_add(1);
                if (scheduler.granted(receivers[t]) > 8)
                    over_share.fetch_add(1);
                grants.fetch_add(1);
                if (++counts[t] > kRounds) {
                    chains_ended.release();
                    return;
                }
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
        for (int chain = 0; chain < 3; ++chain)
            QMetaObject::invokeMethod(owners[t].get(), [&, t]() { next[t](); }, Qt::QueuedConnection);
    ASSERT_TRUE(chains_ended.tryAcquire(3 * kThreads, 120000));
    for (auto &thread : threads) {
        thread->quit();
        thread->wait();
    }
    for (auto &receiver : receivers)
        scheduler.remove(receiver);
    owners.clear();
    EXPECT_EQ(overgranted.load(), 0);
    EXPECT_EQ(over_share.load(), 0);
    EXPECT_EQ(grants.load(), kThreads * (kRounds + 3));
    EXPECT_EQ(scheduler.active(), 0u);
    EXPECT_EQ(scheduler.pending(), 0u);
}

} // namespace cloud_download_scheduler_test
