#include "native_relay/receive/relay_receive_socket.h"

#include <QThread>
#include <QWebSocket>

#include <gtest/gtest.h>

#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <functional>
#include <optional>

namespace relay_receive_socket_test {

using namespace vorlen::native;
using vf::test_support::wait_until;

// A lane thread with its own event loop; work handed to `run` executes there and returns.
class Lane
{
public:
    Lane()
    {
        thread.start();
        context.moveToThread(&thread);
    }
    ~Lane()
    {
        run([this] { context.moveToThread(QCoreApplication::instance()->thread()); });
        thread.quit();
        thread.wait();
    }
    void run(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(&context, work, Qt::BlockingQueuedConnection);
    }
    // Every event posted to the lane before this call has been delivered when it returns.
    void drain() { run([] {}); }

    QThread thread;
    QObject context;
};

class RelayReceiveSocketTest : public ::testing::Test
{
protected:
    std::shared_ptr<TransferMemoryReservation> reserve(std::uint64_t bytes)
    {
        return governor->reserve_memory(owner, bytes);
    }
    std::uint64_t reserved() const { return governor->snapshot().managed_reserved_bytes; }

    std::shared_ptr<TransferResources> governor = std::make_shared<TransferResources>(
        TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
    QObject holder;
    std::shared_ptr<TransferResourceOwner> owner = governor->register_owner(&holder, 8);
    Lane lane;
};

TEST_F(RelayReceiveSocketTest, ResetOnAnEmptyHandleOrTwiceDoesNothing)
{
    RelayReceiveSocket empty;
    empty.reset();
    EXPECT_FALSE(empty.state);
    std::shared_ptr<RelayReceiveSocketState> state;
    lane.run([&] {
        auto handle = RelayReceiveSocket::create(QStringLiteral("t-1"), nullptr);
        state = handle.state;
        EXPECT_EQ(state->transfer_id, QStringLiteral("t-1"));
        ASSERT_TRUE(handle.socket);
        EXPECT_EQ(handle.socket->thread(), QThread::currentThread());
        handle.reset();
        EXPECT_FALSE(handle.socket);
        EXPECT_FALSE(handle.state);
        handle.reset();
    });
    ASSERT_TRUE(wait_until([&] { return state->released.load(); }));
    EXPECT_TRUE(state->closing.load());
}

TEST_F(RelayReceiveSocketTest, ARunningHandlerKeepsTheSocketUntilItReturns)
{
    const auto before = reserved();
    std::shared_ptr<RelayReceiveSocketState> state;
    std::optional<RelayReceiveSocketCallback> guard;
    QPointer<QWebSocket> observed;
    lane.run([&] {
        auto handle = RelayReceiveSocket::create(QStringLiteral("t-2"), reserve(65536));
        state = handle.state;
        observed = handle.socket;
        guard.emplace(state);
        EXPECT_EQ(state->active_callbacks.load(), 1);
    });
    // The handle went with the lambda: the retirement is posted and runs on the lane.
    EXPECT_EQ(reserved(), before + 65536);
    for (int turn = 0; turn < 20; ++turn)
        lane.drain();
    EXPECT_FALSE(state->closing.load());
    EXPECT_FALSE(state->released.load());
    lane.run([&] { EXPECT_TRUE(observed); });
    EXPECT_EQ(reserved(), before + 65536);

    lane.run([&] { guard.reset(); });
    ASSERT_TRUE(wait_until([&] { return state->released.load(); }));
    EXPECT_TRUE(state->closing.load());
    lane.run([&] {
        EXPECT_FALSE(observed);
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->lease, nullptr);
    });
    EXPECT_EQ(reserved(), before);
}

TEST_F(RelayReceiveSocketTest, MovingIntoAFullHandleRetiresTheOldSocket)
{
    const auto before = reserved();
    std::shared_ptr<RelayReceiveSocketState> first_state;
    std::shared_ptr<RelayReceiveSocketState> second_state;
    QPointer<QWebSocket> first_socket;
    RelayReceiveSocket kept;
    lane.run([&] {
        auto first = RelayReceiveSocket::create(QStringLiteral("first"), reserve(1000));
        auto second = RelayReceiveSocket::create(QStringLiteral("second"), reserve(2000));
        first_state = first.state;
        second_state = second.state;
        first_socket = first.socket;
        QWebSocket *second_socket = second.socket;
        first = std::move(second);
        EXPECT_EQ(first.socket, second_socket);
        EXPECT_EQ(first.state, second_state);
        EXPECT_FALSE(second.socket);
        EXPECT_FALSE(second.state);
        // Through a reference: the compiler would flag the plain self-move this case is about.
        auto &same = first;
        first = std::move(same);
        EXPECT_EQ(first.state, second_state);
        kept = std::move(first);
    });
    ASSERT_TRUE(wait_until([&] { return first_state->released.load(); }));
    lane.run([&] { EXPECT_FALSE(first_socket); });
    EXPECT_FALSE(second_state->closing.load());
    EXPECT_EQ(reserved(), before + 2000);
    // Reset from another thread than the lease's reaches it by a queued call.
    kept.reset();
    ASSERT_TRUE(wait_until([&] { return second_state->released.load(); }));
    EXPECT_EQ(reserved(), before);
}

TEST_F(RelayReceiveSocketTest, TheLeaseGoesWithItsThread)
{
    const auto before = reserved();
    std::shared_ptr<RelayReceiveSocketState> state;
    RelayReceiveSocket handle;
    {
        Lane short_lived;
        short_lived.run([&] {
            handle = RelayReceiveSocket::create(QStringLiteral("t-3"), reserve(4096));
            state = handle.state;
        });
    }
    EXPECT_TRUE(state->closing.load());
    EXPECT_TRUE(state->released.load());
    EXPECT_EQ(reserved(), before);
    handle.reset();
}

TEST_F(RelayReceiveSocketTest, QuittingRetiresALiveLeaseAndChangesNothingForARetiringOne)
{
    std::shared_ptr<RelayReceiveSocketState> live;
    std::shared_ptr<RelayReceiveSocketState> retiring;
    std::optional<RelayReceiveSocketCallback> guard;
    RelayReceiveSocket kept;
    lane.run([&] {
        kept = RelayReceiveSocket::create(QStringLiteral("live"), nullptr);
        live = kept.state;
        auto handle = RelayReceiveSocket::create(QStringLiteral("retiring"), nullptr);
        retiring = handle.state;
        guard.emplace(retiring);
    });
    lane.drain();
    // The application's about-to-quit, as its event loop would announce it.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit"));
    ASSERT_TRUE(wait_until([&] { return live->released.load(); }));
    for (int turn = 0; turn < 20; ++turn)
        lane.drain();
    EXPECT_FALSE(retiring->closing.load());
    lane.run([&] { guard.reset(); });
    ASSERT_TRUE(wait_until([&] { return retiring->released.load(); }));
    kept.reset();
}

} // namespace relay_receive_socket_test
