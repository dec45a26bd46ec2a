#include "native_relay/vault/vault_reply_loop.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <thread>
#include <functional>

namespace vorlen::native {
namespace {

std::int64_t thread_cpu_ns()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A thread of its own that answers, as Qt's HTTP thread does a reply's thread.
class Partner
{
public:
    Partner()
    {
        object_->moveToThread(&thread_);
        thread_.start();
    }
    Partner(const Partner &) = delete;
    Partner &operator=(const Partner &) = delete;
    ~Partner()
    {
        QMetaObject::invokeMethod(object_, [object = object_] { delete object; },
            Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    // Lives on the partner's thread; what is made as its child there goes with it.
    QObject *object() { return object_; }

private:
    QThread thread_;
    QObject *object_ = new QObject;
};

// `steps` round trips to the partner, each asked as the last one is answered; the answers
// that came.
int ping_pong(Partner &partner, VaultReplyLoop &loop, int steps)
{
    QObject here;
    int answered = 0;
    std::function<void()> ask = [&] {
        QMetaObject::invokeMethod(partner.object(), [&] {
            QMetaObject::invokeMethod(&here, [&] {
                if (++answered == steps)
                    loop.quit();
                else
                    ask();
            }, Qt::QueuedConnection);
        }, Qt::QueuedConnection);
    };
    ask();
    loop.exec();
    return answered;
}

TEST(VaultReplyLoopTest, AQuitFromAHandlerEndsItAndAQuitBeforeItStartsEndsItAtOnce)
{
    VaultReplyLoop loop;
    int handled = 0;
    QTimer::singleShot(0, loop.context(), [&] {
        ++handled;
        loop.quit();
    });
    loop.exec();
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(loop.quitting());

    // Already told: nothing more is handled, however much waits.
    QTimer::singleShot(0, loop.context(), [&] { ++handled; });
    loop.exec();
    EXPECT_EQ(handled, 1);
}

TEST(VaultReplyLoopTest, StepsThatFollowEachOtherQuicklyAreMostlyTakenWithoutASleep)
{
    // A plain event loop sleeps before every answer of the other thread.
    constexpr int kSteps = 1000;
    Partner partner;
    VaultReplyLoop loop;
    EXPECT_EQ(ping_pong(partner, loop, kSteps), kSteps);
    if (loop.backed_off())
        GTEST_SKIP() << "the CPUs were busy: the loop rightly slept between steps";
    EXPECT_LT(loop.sleeps(), static_cast<std::uint64_t>(kSteps) * 9 / 10);
}

TEST(VaultReplyLoopTest, OnceAYieldShowsOtherThreadsWaitingItSleepsBetweenSteps)
{
    // A yield that keeps the loop off its CPU for 2 ms, as one shared with busy threads does:
    // the time away is the stimulus here, nothing is waited for.
    constexpr int kSteps = 200;
    Partner partner;
    int yields = 0;
    VaultReplyLoop loop([&] {
        ++yields;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    EXPECT_EQ(ping_pong(partner, loop, kSteps), kSteps);
    EXPECT_TRUE(loop.backed_off());
    // Backed off, it never looks again: a look would yield once more.
    EXPECT_LE(yields, 1);
    // It waits asleep for the answers; on a busy machine one wait may take two of them.
    EXPECT_GE(loop.sleeps(), static_cast<std::uint64_t>(kSteps) / 2);
}

TEST(VaultReplyLoopTest, StepsThatComeSlowlyAreWaitedForAsleep)
{
    // Steps 2 ms apart, as on a slow link: the loop must sleep, not spin, between them.
    constexpr int kSteps = 40;
    Partner partner;
    VaultReplyLoop loop;
    QObject here;
    int seen = 0;
    QTimer *ticks = nullptr;
    QMetaObject::invokeMethod(partner.object(), [&] {
        ticks = new QTimer(partner.object());
        QObject::connect(ticks, &QTimer::timeout, partner.object(), [&] {
            QMetaObject::invokeMethod(&here, [&] {
                if (++seen == kSteps)
                    loop.quit();
            }, Qt::QueuedConnection);
        });
        ticks->start(2);
    }, Qt::BlockingQueuedConnection);
    QElapsedTimer wall;
    wall.start();
    const std::int64_t cpu_before = thread_cpu_ns();
    loop.exec();
    const std::int64_t cpu = thread_cpu_ns() - cpu_before;
    const std::int64_t waited = wall.nsecsElapsed();
    QMetaObject::invokeMethod(ticks, &QTimer::stop, Qt::BlockingQueuedConnection);
    EXPECT_GE(seen, kSteps); // ticks that came together are handled together
    EXPECT_LT(cpu, waited / 4) << "cpu " << cpu << " ns over " << waited << " ns";
}

} // namespace
} // namespace vorlen::native
