#include "native_relay/cloud/cloud_owner_watch.h"
#include "native_relay/cloud/cloud_owner_watch_testing.h"
#include "native_relay/cloud/cloud_segment_scheduler.h"
#include "native_relay/cloud/cloud_transfer_resource_budget.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace vorlen::native;

namespace cloud_owner_watch_test {

void deliver()
{
    for (int round = 0; round < 16; ++round)
        QCoreApplication::sendPostedEvents();
}

// Holds the posting thread after it found the owner alive and before it posts, until the test
// thread's destruction of the owner either finished or waits for that post.
class PostRace
{
public:
    PostRace()
    {
        detail::set_owner_watch_post_hook([this] {
            std::unique_lock lock(mutex_);
            at_post_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return destruction_waits_ || destroyed_; });
        });
        detail::set_owner_watch_destroy_hook([this] {
            std::lock_guard lock(mutex_);
            destruction_waits_ = true;
            changed_.notify_all();
        });
    }
    ~PostRace()
    {
        detail::set_owner_watch_post_hook({});
        detail::set_owner_watch_destroy_hook({});
    }
    PostRace(const PostRace &) = delete;
    PostRace &operator=(const PostRace &) = delete;

    void wait_at_post()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return at_post_; });
    }
    void destroyed()
    {
        std::lock_guard lock(mutex_);
        destroyed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool at_post_ = false;
    bool destruction_waits_ = false;
    bool destroyed_ = false;
};

TEST(CloudOwnerWatchTest, OneWatchPerLiveOwnerThatRefusesPostsOnceItGoes)
{
    auto owner = std::make_unique<QObject>();
    const auto watch = CloudOwnerWatch::of(owner.get());
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(CloudOwnerWatch::of(owner.get()), watch);
    EXPECT_EQ(CloudOwnerWatch::of(nullptr), nullptr);
    EXPECT_TRUE(watch->alive());

    int ran = 0;
    EXPECT_TRUE(watch->post([&ran] { ++ran; }));
    EXPECT_EQ(ran, 0); // queued, never run inside the post
    deliver();
    EXPECT_EQ(ran, 1);

    auto dropped = std::make_shared<int>(0);
    EXPECT_TRUE(watch->post([&ran, dropped] { ++ran; }));
    owner.reset();
    EXPECT_EQ(dropped.use_count(), 1); // the queued call went with its owner, unrun
    EXPECT_FALSE(watch->alive());
    EXPECT_FALSE(watch->post([&ran, dropped] { ++ran; }));
    EXPECT_EQ(dropped.use_count(), 1);
    deliver();
    EXPECT_EQ(ran, 1);

    // A later object, maybe at the same address, gets a watch of its own.
    QObject later;
    const auto fresh = CloudOwnerWatch::of(&later);
    EXPECT_NE(fresh, watch);
    EXPECT_TRUE(fresh->alive());

    // An owner that cut every connection of its own, the watch's too, still reads as gone.
    auto cut = std::make_unique<QObject>();
    const auto cut_watch = CloudOwnerWatch::of(cut.get());
    QObject::disconnect(cut.get(), nullptr, nullptr, nullptr);
    cut.reset();
    EXPECT_FALSE(cut_watch->alive());
    EXPECT_FALSE(cut_watch->post([&ran] { ++ran; }));
}

// The segment scheduler grants on whichever thread frees a slot. Here that thread is held
// between finding the owner alive and posting while this thread destroys the owner: the grant
// must not reach the freed object, and its slot must go to the next waiter.
TEST(CloudOwnerWatchTest, SchedulerGrantRacingItsOwnersDestructionGoesToTheNextOwner)
{
    using Lease = std::shared_ptr<CloudSegmentScheduler::Lease>;
    CloudSegmentScheduler scheduler(1);
    QObject holder;
    Lease blocker;
    scheduler.acquire(&holder, [&blocker](Lease lease) { blocker = std::move(lease); });
    deliver();
    ASSERT_NE(blocker, nullptr);

    auto *owner = new QObject;
    QObject next;
    std::string served;
    Lease kept;
    scheduler.acquire(owner, [&served](Lease) { served += "owner"; });
    scheduler.acquire(&next, [&served, &kept](Lease lease) {
        served += "next";
        kept = std::move(lease);
    });

    PostRace race;
    std::thread releaser([lease = std::move(blocker)]() mutable { lease.reset(); });
    race.wait_at_post();
    delete owner;
    race.destroyed();
    releaser.join();

    deliver();
    EXPECT_EQ(served, "next");
    EXPECT_EQ(scheduler.active(), 1u);
    kept.reset();
    EXPECT_TRUE(scheduler.is_idle());
}

// The payload budget the same way: the racing grant's bytes come back and fund the next payload.
TEST(CloudOwnerWatchTest, BudgetGrantRacingItsOwnersDestructionFundsTheNextPayload)
{
    using Token = CloudTransferResourceBudget::Token;
    CloudTransferResourceBudget budget(1, 100);
    QObject holder;
    Token blocker;
    ASSERT_TRUE(budget.acquire(&holder, 100, [&blocker](Token token) { blocker = std::move(token); }));
    deliver();
    ASSERT_NE(blocker, nullptr);

    auto *owner = new QObject;
    QObject next;
    std::string served;
    Token kept;
    ASSERT_TRUE(budget.acquire(owner, 100, [&served](Token) { served += "owner"; }));
    ASSERT_TRUE(budget.acquire(&next, 100, [&served, &kept](Token token) {
        served += "next";
        kept = std::move(token);
    }));

    PostRace race;
    std::thread releaser([token = std::move(blocker)]() mutable { token.reset(); });
    race.wait_at_post();
    delete owner;
    race.destroyed();
    releaser.join();

    deliver();
    EXPECT_EQ(served, "next");
    kept.reset();
    // Only a fully returned budget admits another full-size payload at once.
    Token again;
    ASSERT_TRUE(budget.acquire(&next, 100, [&again](Token token) { again = std::move(token); }));
    deliver();
    EXPECT_NE(again, nullptr);
}

} // namespace cloud_owner_watch_test
