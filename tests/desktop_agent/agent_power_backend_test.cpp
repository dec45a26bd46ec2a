/*
 * Runs the power backend factory and AgentPowerMonitor against a fake logind on the session bus.
 * The fake lives on its own thread, so it can answer while the test thread is blocked in a call.
 * An inhibitor is a pipe: the caller receives the read end, and the fake keeps the write end to
 * see whether the lock is still open. A test that needs logind calls start_fake before it builds
 * the backend, because the factory picks the backend by what it finds on the bus. TearDown takes
 * the fake off the bus before it stops the thread.
 */
#include "desktop_agent/desktop_agent_power_backend.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QThread>

#include <gtest/gtest.h>

#include "support/wait_until.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <vector>

using namespace vorlen::desktop::agent_detail;

namespace {

using vf::test_support::wait_until;

const QString logind_service = QStringLiteral("org.freedesktop.login1");
const QString logind_path = QStringLiteral("/org/freedesktop/login1");

} // namespace

// Stands for logind on the test's private bus: hands out inhibitor pipes and records calls.
class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    // Takes no lock: TearDown unregisters the object before it queues the deletion.
    ~FakeLogind() override
    {
        for (int fd : write_ends)
            ::close(fd);
    }

    QStringList calls() const
    {
        std::lock_guard lock(mutex);
        return recorded;
    }

    // The lock is held while some process still has the read end of its pipe open.
    bool held(std::size_t index) const
    {
        std::lock_guard lock(mutex);
        if (index >= write_ends.size())
            return false;
        // With a zero timeout poll returns at once. The write end of a pipe reports POLLERR once
        // no read end is open, even though POLLERR is not among the requested events.
        pollfd p{write_ends[index], POLLOUT, 0};
        return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLERR);
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why,
                                    const QString &mode)
    {
        int fds[2];
        // A failed pipe2 returns an invalid descriptor and records nothing, so recorded and
        // write_ends keep the same length and held(0) speaks of the first recorded call.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        QDBusUnixFileDescriptor reply(fds[0]); // keeps its own duplicate
        ::close(fds[0]);
        std::lock_guard lock(mutex);
        recorded << QStringList{what, who, why, mode}.join(QLatin1Char('|'));
        write_ends.push_back(fds[1]);
        return reply;
    }

private:
    // Guards both lists: Inhibit fills them on the fake's thread while the tests read them from
    // their own.
    mutable std::mutex mutex;
    QStringList recorded;
    std::vector<int> write_ends;
};

class LogindBackendTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (fake) {
            QDBusConnection connection(QStringLiteral("fake-logind"));
            connection.unregisterObject(logind_path);
            connection.unregisterService(logind_service);
            QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
            // The fake belongs to the other thread, so its deletion is queued there, ahead of the
            // request to quit the loop.
            QMetaObject::invokeMethod(fake, &QObject::deleteLater);
            thread.quit();
            thread.wait();
        }
    }

    void start_fake()
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs the private bus";
        thread.start();
        fake = new FakeLogind;
        fake->moveToThread(&thread);
        // A second, named connection gives the fake its own address on the bus, so calls from the
        // backend on the default connection really cross the bus. The object is registered before
        // the service name, so whoever sees the name finds the object behind it.
        QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                                   QStringLiteral("fake-logind"));
        ASSERT_TRUE(connection.registerObject(logind_path, fake,
                                              QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection.registerService(logind_service));
    }

    void emit_prepare_for_sleep(bool start)
    {
        QDBusMessage signal = QDBusMessage::createSignal(
            logind_path, QStringLiteral("org.freedesktop.login1.Manager"),
            QStringLiteral("PrepareForSleep"));
        signal << start;
        // Sent on the connection that owns the logind name, so a subscriber that filters on that
        // sender accepts it.
        ASSERT_TRUE(QDBusConnection(QStringLiteral("fake-logind")).send(signal));
    }

    QThread thread;
    // Stays null in a test without start_fake, which tells TearDown that there is nothing to undo.
    FakeLogind *fake = nullptr;
};

TEST_F(LogindBackendTest, NoLogindGivesTheUnavailableBackend)
{
    auto backend = make_agent_power_backend(QDBusConnection::sessionBus());
    EXPECT_NE(dynamic_cast<UnavailablePowerBackend *>(backend.get()), nullptr);
    AgentPowerMonitor monitor(std::move(backend));
    EXPECT_FALSE(monitor.acquire_sleep_inhibition());
    // Asked twice, so that a first refusal is shown not to leave the monitor believing it holds a
    // lock.
    EXPECT_FALSE(monitor.acquire_sleep_inhibition());
    EXPECT_FALSE(monitor.inhibited());

    AgentPowerMonitor without_backend(nullptr);
    EXPECT_FALSE(without_backend.acquire_sleep_inhibition());
}

TEST_F(LogindBackendTest, TakesAnIdleInhibitorAndClosingItReleases)
{
    start_fake();
    auto backend = make_agent_power_backend(QDBusConnection::sessionBus());
    ASSERT_NE(dynamic_cast<LogindPowerBackend *>(backend.get()), nullptr);
    AgentPowerMonitor monitor(std::move(backend));

    ASSERT_TRUE(monitor.acquire_sleep_inhibition());
    EXPECT_TRUE(monitor.acquire_sleep_inhibition()); // already held: no second lock
    ASSERT_EQ(fake->calls(),
              QStringList{QStringLiteral("idle|VorlenFile|Active VorlenFile transfer|block")});
    ASSERT_TRUE(wait_until([&] { return fake->held(0); }));

    monitor.release_sleep_inhibition();
    EXPECT_FALSE(monitor.inhibited());
    EXPECT_TRUE(wait_until([&] { return !fake->held(0); }));

    // Taken again after a release, and released by the monitor's destruction.
    ASSERT_TRUE(monitor.acquire_sleep_inhibition());
    EXPECT_EQ(fake->calls().size(), 2);
}

TEST_F(LogindBackendTest, SleepAndWakeReachTheHandlerOnTheMonitorsThread)
{
    start_fake();
    AgentPowerMonitor monitor(make_agent_power_backend(QDBusConnection::sessionBus()));
    std::vector<bool> seen;
    monitor.set_sleep_state_handler([&](bool suspended) {
        // The monitor lives on the test thread, so seen is written and read on one thread and
        // needs no lock.
        EXPECT_EQ(QThread::currentThread(), monitor.thread());
        seen.push_back(suspended);
    });
    emit_prepare_for_sleep(true);
    ASSERT_TRUE(wait_until([&] { return seen.size() == 1; }));
    emit_prepare_for_sleep(false);
    ASSERT_TRUE(wait_until([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

#include "agent_power_backend_test.moc"
