/*
 * Exercises a budget that limits both the number of payloads in use and their total bytes, and
 * queues requests that do not fit yet. A request names an owner object and a callback; the
 * callback later receives a token, and the share is held until the last copy of that token is
 * gone. Grants arrive as posted events, so the tests call deliver() after a step before they look
 * at what a Receiver has collected. Tokens kept in a Receiver hold their share, and clearing its
 * list is how a test gives the share back.
 */
#include "native_relay/cloud/cloud_transfer_resource_budget.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace vorlen::native;

namespace {

using Token = CloudTransferResourceBudget::Token;

// Collects the tokens handed to one owner, in delivery order.
struct Receiver
{
    std::vector<std::pair<int, Token>> tokens;
    CloudTransferResourceBudget::Callback take(int tag)
    {
        // The callback keeps a pointer to this Receiver, so the Receiver must outlive every
        // delivery. The tag records which request a token answers.
        return [this, tag](Token token) { tokens.emplace_back(tag, std::move(token)); };
    }
};

void deliver()
{
    // Runs the events already posted without starting an event loop, so each test decides exactly
    // when grants arrive.
    QCoreApplication::sendPostedEvents();
}

} // namespace

TEST(CloudTransferResourceBudgetTest, RefusesWhatCanNeverBeGranted)
{
    CloudTransferResourceBudget budget(2, 100);
    QObject owner;
    Receiver receiver;
    EXPECT_FALSE(budget.acquire(nullptr, 10, receiver.take(0)));
    EXPECT_FALSE(budget.acquire(&owner, 0, receiver.take(0)));
    EXPECT_FALSE(budget.acquire(&owner, -1, receiver.take(0)));
    // One byte over the whole budget: waiting could never make it fit, so it is refused at once
    // and not queued.
    EXPECT_FALSE(budget.acquire(&owner, 101, receiver.take(0)));
    EXPECT_FALSE(budget.acquire(&owner, 10, {}));
    EXPECT_THROW(CloudTransferResourceBudget(0, 1), std::invalid_argument);
    EXPECT_THROW(CloudTransferResourceBudget(1, 0), std::invalid_argument);
    EXPECT_EQ(budget.maximum_payloads(), 2);
    EXPECT_EQ(budget.maximum_payload_bytes(), 100);

    // A grant made inside acquire still arrives through the event loop.
    EXPECT_TRUE(budget.acquire(&owner, 100, receiver.take(1)));
    EXPECT_TRUE(receiver.tokens.empty());
    deliver();
    ASSERT_EQ(receiver.tokens.size(), 1u);
}

TEST(CloudTransferResourceBudgetTest, OnePayloadAtATimeUntilEveryCopyIsReleased)
{
    CloudTransferResourceBudget budget(1, 1000);
    QObject owner;
    Receiver receiver;
    ASSERT_TRUE(budget.acquire(&owner, 10, receiver.take(1)));
    ASSERT_TRUE(budget.acquire(&owner, 10, receiver.take(2)));
    deliver();
    ASSERT_EQ(receiver.tokens.size(), 1u);
    // A second reference to the same grant. Resetting the first one frees nothing, and request 2
    // has to wait until this one is reset too.
    Token copy = receiver.tokens[0].second;
    receiver.tokens[0].second.reset();
    deliver();
    EXPECT_EQ(receiver.tokens.size(), 1u);
    copy.reset();
    deliver();
    ASSERT_EQ(receiver.tokens.size(), 2u);
    EXPECT_EQ(receiver.tokens[1].first, 2);
}

TEST(CloudTransferResourceBudgetTest, ALargeHeadHoldsBackSmallerRequests)
{
    CloudTransferResourceBudget budget(8, 100);
    QObject first;
    QObject second;
    Receiver a;
    Receiver b;
    ASSERT_TRUE(budget.acquire(&first, 50, a.take(50)));
    ASSERT_TRUE(budget.acquire(&second, 60, b.take(60)));
    // 50 + 10 would fit into 100, but the 60 ahead of it does not, as 50 + 60 = 110. Requests are
    // served in order, so the large one cannot be overtaken again and again. Once the 50 is
    // released, 60 + 10 = 70 fits and both are granted.
    ASSERT_TRUE(budget.acquire(&first, 10, a.take(10)));
    deliver();
    ASSERT_EQ(a.tokens.size(), 1u);
    EXPECT_TRUE(b.tokens.empty());
    a.tokens.clear();
    deliver();
    ASSERT_EQ(b.tokens.size(), 1u);
    ASSERT_EQ(a.tokens.size(), 1u);
    EXPECT_EQ(a.tokens[0].first, 10);
}

TEST(CloudTransferResourceBudgetTest, DestroyedOwnersGiveTheirShareBack)
{
    CloudTransferResourceBudget budget(1, 100);
    Receiver holder;
    Receiver gone;
    Receiver later;
    QObject holding;
    QObject waiting_owner;
    ASSERT_TRUE(budget.acquire(&holding, 100, holder.take(0)));
    deliver();
    ASSERT_EQ(holder.tokens.size(), 1u);
    {
        // Its request is first in the queue when the object dies. It must vanish with its owner,
        // or it would block the request made after it.
        QObject doomed;
        ASSERT_TRUE(budget.acquire(&doomed, 100, gone.take(1)));
    }
    ASSERT_TRUE(budget.acquire(&waiting_owner, 100, later.take(2)));
    holder.tokens.clear();
    deliver();
    EXPECT_TRUE(gone.tokens.empty());
    ASSERT_EQ(later.tokens.size(), 1u);

    // Granted but not delivered: the owner's end returns the payload unused.
    later.tokens.clear();
    auto undelivered = std::make_unique<QObject>();
    ASSERT_TRUE(budget.acquire(undelivered.get(), 100, gone.take(3)));
    // Destroyed before deliver(), so the grant has been made but its event has not yet run.
    undelivered.reset();
    QObject next;
    ASSERT_TRUE(budget.acquire(&next, 100, later.take(4)));
    deliver();
    EXPECT_TRUE(gone.tokens.empty());
    ASSERT_EQ(later.tokens.size(), 1u);
    EXPECT_EQ(later.tokens[0].first, 4);
}

// An owner that cut its own connections, the destruction watch's too, is found gone only by the
// grant pass; the callback it drops holds a token of the same budget.
TEST(CloudTransferResourceBudgetTest, DroppingAGoneOwnersCallbackThatHoldsATokenDoesNotDeadlock)
{
    CloudTransferResourceBudget budget(2, 100);
    QObject holding;
    Receiver holder;
    ASSERT_TRUE(budget.acquire(&holding, 50, holder.take(0)));
    ASSERT_TRUE(budget.acquire(&holding, 50, holder.take(1)));
    deliver();
    ASSERT_EQ(holder.tokens.size(), 2u);

    auto unwatched = std::make_unique<QObject>();
    Token captured = std::move(holder.tokens[1].second);
    bool ran = false;
    // The callback now owns 50 of the 100 bytes that its own request asks for. They come back only
    // when the callback is destroyed, which releases a token while the budget is busy with its
    // grant pass.
    ASSERT_TRUE(budget.acquire(unwatched.get(), 100,
                               [&ran, captured = std::move(captured)](Token) { ran = true; }));
    QObject::disconnect(unwatched.get(), nullptr, nullptr, nullptr);
    unwatched.reset();
    holder.tokens.clear(); // the pass that follows drops the gone owner's callback
    deliver();
    EXPECT_FALSE(ran);

    // Both payloads came back.
    Receiver later;
    QObject next;
    // Needs the full 100 bytes, so it is granted only if the held token and the captured one were
    // both returned.
    ASSERT_TRUE(budget.acquire(&next, 100, later.take(2)));
    deliver();
    ASSERT_EQ(later.tokens.size(), 1u);
}

TEST(CloudTransferResourceBudgetTest, RemoveDropsWaitingRequestsAndGrantsTheNext)
{
    CloudTransferResourceBudget budget(1, 100);
    QObject holding;
    QObject leaving;
    QObject staying;
    Receiver holder;
    Receiver left;
    Receiver stayed;
    ASSERT_TRUE(budget.acquire(&holding, 10, holder.take(0)));
    ASSERT_TRUE(budget.acquire(&leaving, 10, left.take(1)));
    ASSERT_TRUE(budget.acquire(&staying, 10, stayed.take(2)));
    deliver();
    budget.remove(&staying); // not at the head: the order of the rest is kept
    budget.remove(&leaving);
    holder.tokens.clear();
    deliver();
    EXPECT_TRUE(left.tokens.empty());
    EXPECT_TRUE(stayed.tokens.empty());
    // An owner that was removed can ask again. Nothing is held at this point, so the request is
    // granted, and removing another owner before delivery must not disturb it.
    ASSERT_TRUE(budget.acquire(&staying, 10, stayed.take(3)));
    budget.remove(&holding); // nothing waiting: only the grant pass
    deliver();
    EXPECT_EQ(stayed.tokens.size(), 1u);
}
