/*
 * Runs the power monitor and the power service against a fake logind on the session bus, so that
 * lock requests and sleep signals cross a real D-Bus daemon. The fake works on a thread and a bus
 * connection of its own; the fixture starts it, emits its signals and takes it off the bus again.
 * The service tests edit plain state structs by hand, call reconcile or a change hook, and read
 * counters that the wired hooks bump. Where a refusal or a comeback has to be played exactly, an
 * in-process backend takes the place of the bus. Answers come back through the event loop, so a
 * test waits for a condition before it checks the counts that depend on it.
 */
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/power/desktop_agent_power_backend.h"
#include "desktop_agent/power/desktop_agent_power_service.h"
#include "desktop_agent/runtime/desktop_agent_runtime_composition_hooks.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QJsonArray>
#include <QTemporaryDir>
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

// Every wait here is for a message through the session bus daemon and back across threads; on
// a loaded machine that can take seconds, and the bound is a hang guard, not what is tested.
constexpr int kBusWaitMs = 30000;

// The real logind owns this name on the system bus. The tests claim it on the session bus and hand
// that connection to the backend factory, so the machine's own sleep behaviour is left alone.
const QString logind_service = QStringLiteral("org.freedesktop.login1");
const QString logind_path = QStringLiteral("/org/freedesktop/login1");

} // namespace

// Stands for logind on the test's private bus: hands out inhibitor pipes and records calls.
class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    // The write ends stay open until here, so held() can still be asked about a lock long after
    // its holder let it go.
    ~FakeLogind() override
    {
        for (int fd : write_ends)
            ::close(fd);
    }

    // Returns a copy made under the mutex, because Inhibit appends on the fake's thread while a
    // test reads on its own.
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
        // A timeout of 0 samples the pipe without waiting. The write end reports POLLERR once the
        // last read end is closed, even though only POLLOUT was asked for, so the release shows
        // without writing a byte.
        pollfd p{write_ends[index], POLLOUT, 0};
        return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLERR);
    }

public slots:
    // Qt D-Bus builds the wire signature from this slot: four strings in, one file descriptor out.
    // Changing a parameter's type or order changes the method that callers find on the bus.
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why,
                                    const QString &mode)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        // The original read end has to be closed as well. Left open in this process, it would
        // count as a reader and held() would stay true after the client's release.
        QDBusUnixFileDescriptor reply(fds[0]); // keeps its own duplicate
        ::close(fds[0]);
        // The record and its write end are added under one lock, so held(n) speaks of the lock
        // that the call at calls()[n] was given.
        std::lock_guard lock(mutex);
        recorded << QStringList{what, who, why, mode}.join(QLatin1Char('|'));
        write_ends.push_back(fds[1]);
        return reply;
    }

private:
    mutable std::mutex mutex;
    QStringList recorded;
    std::vector<int> write_ends;
};

// Starting the fake is left to each test instead of SetUp, because one case needs a bus on which
// nobody owns the logind name.
class LogindBackendTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (fake) {
            // The next case's fake logind has another unique name. Should this one's leaving
            // reach the session connection only after the next backend has looked the owner
            // up, Qt takes the name for ownerless and drops that case's later signals; so wait
            // until the session connection itself has seen it leave.
            QDBusServiceWatcher gone(logind_service, QDBusConnection::sessionBus(),
                                     QDBusServiceWatcher::WatchForUnregistration);
            bool left = false;
            QObject::connect(&gone, &QDBusServiceWatcher::serviceUnregistered,
                             [&] { left = true; });
            // A blocking call on the connection returns after the bus has applied the watch.
            EXPECT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
                logind_service));
            // This constructor looks up the existing connection by its name. The local copy keeps
            // the connection open past disconnectFromBus, so it is unregisterService that makes
            // the name leave the bus and lets the watcher fire.
            QDBusConnection connection(QStringLiteral("fake-logind"));
            connection.unregisterObject(logind_path);
            connection.unregisterService(logind_service);
            QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
            EXPECT_TRUE(wait_until([&] { return left; }, kBusWaitMs));
            QMetaObject::invokeMethod(fake, &QObject::deleteLater);
            thread.quit();
            // Destroying a QThread that still runs aborts the program, so the thread must have
            // ended before the fixture's members go.
            thread.wait();
        }
    }

    void start_fake()
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs the private bus";
        thread.start();
        fake = new FakeLogind;
        // Calls to the fake are then served on its own thread. A test that blocks in a synchronous
        // call to Inhibit could otherwise never be answered, since the slot would be waiting for
        // the same blocked thread.
        fake->moveToThread(&thread);
        // A connection apart from sessionBus() gives the fake its own unique name, and messages
        // between the two sides go through the daemon as they do between processes.
        QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                                   QStringLiteral("fake-logind"));
        // The object is exported before the name is claimed, so a client that sees the name appear
        // already finds the Manager object behind it.
        ASSERT_TRUE(connection.registerObject(logind_path, fake,
                                              QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection.registerService(logind_service));
    }

    // Plays logind's notice: true just before the system sleeps, false after it has woken. It goes
    // out on the fake's own connection, because a receiver that matches on the service name
    // accepts a signal only from that name's owner.
    void emit_prepare_for_sleep(bool start)
    {
        QDBusMessage signal = QDBusMessage::createSignal(
            logind_path, QStringLiteral("org.freedesktop.login1.Manager"),
            QStringLiteral("PrepareForSleep"));
        signal << start;
        ASSERT_TRUE(QDBusConnection(QStringLiteral("fake-logind")).send(signal));
    }

    QThread thread;
    FakeLogind *fake = nullptr;
};

TEST_F(LogindBackendTest, NoLogindGivesTheUnavailableBackend)
{
    // The factory picks the backend by whether the logind name has an owner. Here start_fake was
    // not called, so it has none.
    auto backend = make_agent_power_backend(QDBusConnection::sessionBus());
    EXPECT_NE(dynamic_cast<UnavailablePowerBackend *>(backend.get()), nullptr);
    AgentPowerMonitor monitor(std::move(backend));
    EXPECT_FALSE(monitor.acquire_sleep_inhibition());
    EXPECT_FALSE(monitor.acquire_sleep_inhibition());
    EXPECT_FALSE(monitor.inhibited());

    // A monitor without any backend must answer a request with a refusal, just as the unavailable
    // backend does.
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
    // The fields are what, who, why and mode in the order of the call. A list of exactly one entry
    // also shows that the second acquire above never reached logind.
    ASSERT_EQ(fake->calls(),
              QStringList{QStringLiteral("idle|VorlenFile|Active VorlenFile transfer|block")});
    ASSERT_TRUE(wait_until([&] { return fake->held(0); }, kBusWaitMs));

    // logind has no call for giving a lock back: it ends when the last copy of the descriptor is
    // closed. The fake therefore learns of the release through the pipe, and calls() does not
    // grow.
    monitor.release_sleep_inhibition();
    EXPECT_FALSE(monitor.inhibited());
    EXPECT_TRUE(wait_until([&] { return !fake->held(0); }, kBusWaitMs));

    // Taken again after a release, and released by the monitor's destruction.
    ASSERT_TRUE(monitor.acquire_sleep_inhibition());
    EXPECT_EQ(fake->calls().size(), 2);
}

TEST_F(LogindBackendTest, SleepAndWakeReachTheHandlerOnTheMonitorsThread)
{
    start_fake();
    AgentPowerMonitor monitor(make_agent_power_backend(QDBusConnection::sessionBus()));
    // The backend's match rule goes out without waiting for the bus; a blocking call on the
    // same connection comes back only after the bus has applied it.
    ASSERT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered(logind_service));
    std::vector<bool> seen;
    // The handler writes to seen without a lock. That is sound because it runs on the monitor's
    // thread, which is also the one reading seen below, and the check on the thread holds the
    // monitor to it.
    monitor.set_sleep_state_handler([&](bool suspended) {
        EXPECT_EQ(QThread::currentThread(), monitor.thread());
        seen.push_back(suspended);
    });
    emit_prepare_for_sleep(true);
    ASSERT_TRUE(wait_until([&] { return seen.size() == 1; }, kBusWaitMs));
    emit_prepare_for_sleep(false);
    ASSERT_TRUE(wait_until([&] { return seen.size() == 2; }, kBusWaitMs));
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST_F(LogindBackendTest, ALogindRestartIsReportedAndTheLockItGrantedIsForgotten)
{
    start_fake();
    AgentPowerMonitor monitor(make_agent_power_backend(QDBusConnection::sessionBus()));
    // The watcher's match rule is in place once a blocking call on the connection returned.
    ASSERT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered(logind_service));
    ASSERT_TRUE(monitor.acquire_sleep_inhibition());
    ASSERT_TRUE(wait_until([&] { return fake->held(0); }, kBusWaitMs));
    int available = 0;
    monitor.set_availability_handler([&] {
        EXPECT_EQ(QThread::currentThread(), monitor.thread());
        // The old lock must be forgotten before the handler runs. If the monitor still counted it
        // as held, a handler that asks again would be told yes without a new request to logind.
        EXPECT_FALSE(monitor.inhibited());
        ++available;
    });

    QDBusConnection connection(QStringLiteral("fake-logind"));
    // Giving up the name and claiming it again looks like a restart to the client, while the fake
    // object lives on with its records and pipes. The leaving and the return together make one
    // report, not two.
    ASSERT_TRUE(connection.unregisterService(logind_service));
    ASSERT_TRUE(connection.registerService(logind_service));
    ASSERT_TRUE(wait_until([&] { return available == 1; }, kBusWaitMs));
    EXPECT_TRUE(wait_until([&] { return !fake->held(0); }, kBusWaitMs));
    // Asked anew instead of trusting the lock of the logind that went away.
    ASSERT_TRUE(monitor.acquire_sleep_inhibition());
    // One call from before the restart and one after it.
    EXPECT_EQ(fake->calls().size(), 2);
}

TEST(AgentPowerSetting, ReadsOffOnlyForTheFourWordsOfNo)
{
    // The stored text is trimmed and compared without regard to case, so " OFF " reads as off. An
    // absent, empty or unknown value such as "maybe" leaves the protection on.
    const struct
    {
        std::optional<QString> stored;
        bool enabled;
    } cases[] = {
        {std::nullopt, true},          {QStringLiteral(" OFF "), false},
        {QStringLiteral("0"), false},  {QStringLiteral("No"), false},
        {QStringLiteral("false"), false}, {QStringLiteral("1"), true},
        {QStringLiteral("true"), true}, {QStringLiteral("maybe"), true},
        {QString(), true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(agent_prevent_sleep_setting_value(c.stored), c.enabled) << c.stored.value_or("absent").toStdString();
    // The key is pinned because a new one would leave choices saved under the old key unread, and
    // an absent value counts as on.
    EXPECT_EQ(agent_prevent_sleep_setting_key(), QStringLiteral("app.power.prevent_sleep.v1"));
}

TEST(AgentPowerSetting, OnlyWorkingVaultTransfersOutsideVaultSyncPreventSleep)
{
    using vorlen::desktop::vault::VaultTransferState;
    // The batch id is trimmed and then matched by its prefix with regard to case: " vault-sync:r1"
    // belongs to Vault Sync, "VAULT-SYNC:r1" does not. Outside Vault Sync the state decides, and
    // queued, paused and completed transfers keep nothing awake.
    const struct
    {
        const char *batch;
        VaultTransferState state;
        bool prevents;
    } cases[] = {
        {"", VaultTransferState::uploading, true},
        {"vault-sync:r1", VaultTransferState::uploading, false},
        {" vault-sync:r1", VaultTransferState::downloading, false},
        {"VAULT-SYNC:r1", VaultTransferState::uploading, true},
        {"b1", VaultTransferState::preparing, true},
        {"b1", VaultTransferState::finalizing, true},
        {"b1", VaultTransferState::queued, false},
        {"b1", VaultTransferState::paused, false},
        {"b1", VaultTransferState::completed, false},
    };
    for (const auto &c : cases) {
        vorlen::desktop::vault::VaultTransferSnapshot snapshot;
        snapshot.batch_id = QString::fromLatin1(c.batch);
        snapshot.state = c.state;
        EXPECT_EQ(vault_transfer_prevents_sleep(snapshot), c.prevents) << c.batch;
    }
}

namespace {

// The id is fixed, so replacing the relay list with another result of this function reads as the
// same transfer changing its state.
vorlen::desktop::relay::RelayTransferSnapshot relay_in(vorlen::desktop::relay::RelayTransferState state)
{
    vorlen::desktop::relay::RelayTransferSnapshot snapshot;
    snapshot.transfer_id = QStringLiteral("t1");
    snapshot.state = state;
    return snapshot;
}

// What the service asked the platform for: grants only while `grant` is set.
struct BackendRequests
{
    // The test and the backend share this struct through a pointer, since the backend itself is
    // moved into the monitor and is then out of the test's reach.
    int acquires = 0;
    int releases = 0;
    bool grant = false;
    // Set when a handler is installed on the backend. Calling it plays the platform's service
    // coming back.
    std::function<void()> came_back;
};

// Does not remember whether it granted a lock, so a request that the layers above should have held
// back shows up in the counts.
class CountingPowerBackend final : public AgentPowerBackend
{
public:
    explicit CountingPowerBackend(std::shared_ptr<BackendRequests> requests)
        : requests_(std::move(requests))
    {
    }

    bool acquire_sleep_inhibition() override
    {
        // Counted before the answer is given, so refused requests count too.
        ++requests_->acquires;
        return requests_->grant;
    }
    void release_sleep_inhibition() override { ++requests_->releases; }
    void set_sleep_state_handler(std::function<void(bool)>) override {}
    void set_availability_handler(std::function<void()> handler) override
    {
        requests_->came_back = std::move(handler);
    }

private:
    std::shared_ptr<BackendRequests> requests_;
};

} // namespace

// The service wired as the agent wires it: monitor, apply-inhibition and sleep handler hooks,
// and the logind backend against the fake logind.
class AgentPowerServiceTest : public LogindBackendTest
{
protected:
    void build(std::unique_ptr<AgentPowerBackend> backend)
    {
        monitor = std::make_unique<AgentPowerMonitor>(std::move(backend));
        // The same apply hook is wrapped below to count requests as they go out and answers as
        // they come in. When applies equals completions, no request is under way.
        auto apply = make_apply_inhibition(*monitor, &command_service);
        service = std::make_unique<AgentPowerService>(AgentPowerService::Dependencies{
            power, vault, session, &command_service, pool,
            [this]() -> const AgentRelayState & { return relay; },
            [this, apply](bool wanted, std::function<void(bool)> done) {
                ++applies;
                apply(wanted, [this, done](bool result) {
                    // Counted just before done runs in the same call. A wait on this thread can
                    // see the new count only after the service has dealt with the result.
                    ++completions;
                    done(result);
                });
            },
            [this] { ++wakes; },
            [this] {
                // The broadcast count doubles as the sequence number, so the first snapshot
                // carries 1 and no two snapshots of a test share a number.
                ++broadcasts;
                return QJsonObject{
                    {QStringLiteral("sequence"), broadcasts},
                    {QStringLiteral("power"),
                     QJsonObject{{QStringLiteral("prevent_sleep_enabled"), power.prevent_sleep_enabled},
                                 {QStringLiteral("inhibited"), power.inhibited},
                                 {QStringLiteral("system_suspended"), power.system_suspended}}}};
            }});
        // Both handlers are installed after the service is built, because their lambdas go through
        // the service pointer as soon as an event arrives.
        monitor->set_sleep_state_handler(make_sleep_state_handler(
            suspended_flag, &command_service,
            [this](bool suspended) { service->handle_system_sleep_state(suspended); }));
        monitor->set_availability_handler(
            make_power_backend_available_handler(&command_service, [this] {
                // Counted in the same call that tells the service, so a test that has waited for
                // the count knows the service has handled the comeback.
                ++availabilities;
                service->handle_backend_available();
            }));
    }

    // The fake must own the logind name before the factory looks; in the other order the factory
    // would return the unavailable backend.
    void build_on_fake_logind()
    {
        start_fake();
        build(make_agent_power_backend(QDBusConnection::sessionBus()));
    }

    // Fits only requests answered before handle_ipc returns, such as refusals, because the
    // callback refers to a local variable. Tests whose answer comes later pass a callback with a
    // longer-lived reply.
    QJsonObject call(const QJsonObject &params)
    {
        QJsonObject reply;
        service->handle_ipc(vorlen::desktop::ipc::make_request(QStringLiteral("r1"),
                                                               QStringLiteral("power.setPreventSleep"),
                                                               params),
                            [&reply](QJsonObject response) { reply = std::move(response); });
        return reply;
    }

    QObject command_service;
    AgentPowerState power;
    AgentVaultState vault;
    AgentSessionState session;
    AgentRelayState relay;
    AgentIpcBlockingWorkerPool pool;
    std::shared_ptr<std::atomic_bool> suspended_flag = std::make_shared<std::atomic_bool>(false);
    int applies = 0;
    int completions = 0;
    int availabilities = 0;
    int wakes = 0;
    int broadcasts = 0;
    // Declared last and therefore destroyed first, the service before the monitor, while the
    // state, the pool and the counters that their hooks use still exist.
    std::unique_ptr<AgentPowerMonitor> monitor;
    std::unique_ptr<AgentPowerService> service;
};

TEST_F(AgentPowerServiceTest, ATransferTakesTheInhibitorAndTheLastOneToStopReleasesIt)
{
    using vorlen::desktop::relay::RelayTransferState;
    using vorlen::desktop::vault::VaultTransferState;
    build_on_fake_logind();

    relay.transfers = {relay_in(RelayTransferState::connecting)};
    service->reconcile();
    ASSERT_TRUE(wait_until([&] { return power.inhibited; }, kBusWaitMs));
    EXPECT_TRUE(fake->held(0));
    EXPECT_EQ(broadcasts, 1);

    // The upload starts and the relay transfer pauses before the service looks again, so one
    // working transfer replaces another and the wish for a lock never drops. The empty batch id
    // counts as outside Vault Sync.
    vorlen::desktop::vault::VaultTransferSnapshot upload;
    upload.state = VaultTransferState::uploading;
    vault.transfers = {upload};
    relay.transfers = {relay_in(RelayTransferState::paused)};
    service->reconcile();
    EXPECT_EQ(applies, 1) << "still wanted: nothing to apply";

    vault.transfers.front().state = VaultTransferState::completed;
    service->reconcile();
    ASSERT_TRUE(wait_until([&] { return !power.inhibited; }, kBusWaitMs));
    EXPECT_TRUE(wait_until([&] { return !fake->held(0); }, kBusWaitMs));
    // The whole run took a single lock: the handover between the two transfers neither released
    // nor retook it.
    EXPECT_EQ(fake->calls().size(), 1);
    EXPECT_EQ(broadcasts, 2);
}

TEST_F(AgentPowerServiceTest, EachVaultTransferChangeKeepsTheCountAndAFullReconcileCountsAfresh)
{
    using vorlen::desktop::vault::VaultTransferState;
    build_on_fake_logind();
    const auto transfer = [](const char *id, VaultTransferState state, const char *batch = "batch-1") {
        vorlen::desktop::vault::VaultTransferSnapshot snapshot;
        snapshot.transfer_id = QString::fromLatin1(id);
        snapshot.batch_id = QString::fromLatin1(batch);
        snapshot.state = state;
        return snapshot;
    };

    // Heard one by one; the kept list is not read for them.
    service->vault_transfer_changed(transfer("sync-1", VaultTransferState::uploading, "vault-sync:root-1"));
    EXPECT_EQ(applies, 0) << "Vault Sync's own uploads keep nothing awake";
    service->vault_transfer_changed(transfer("a", VaultTransferState::uploading));
    ASSERT_TRUE(wait_until([&] { return power.inhibited; }, kBusWaitMs));
    // The id is stored trimmed: " b " here is the transfer that is removed as "b" below. Without
    // the trimming the removal would miss it and the lock would stay.
    service->vault_transfer_changed(transfer(" b ", VaultTransferState::downloading));
    service->vault_transfer_changed(transfer("a", VaultTransferState::completed));
    EXPECT_EQ(applies, 1) << "b still runs";
    service->vault_transfer_removed(QStringLiteral("b"));
    ASSERT_TRUE(wait_until([&] { return !power.inhibited; }, kBusWaitMs));
    EXPECT_EQ(applies, 2);

    // A full reconcile counts from the state, forgetting what it was told before.
    service->vault_transfer_changed(transfer("c", VaultTransferState::encrypting));
    ASSERT_TRUE(wait_until([&] { return power.inhibited; }, kBusWaitMs));
    // The list holds only d, which is queued. c was known from its notice alone, so counting from
    // the list gives no working transfer and the lock is released.
    vault.transfers = {transfer("d", VaultTransferState::queued)};
    service->reconcile();
    ASSERT_TRUE(wait_until([&] { return !power.inhibited; }, kBusWaitMs));
    vault.transfers.front().state = VaultTransferState::finalizing;
    service->reconcile();
    ASSERT_TRUE(wait_until([&] { return power.inhibited; }, kBusWaitMs));
    // In order: a starts (1), b is removed (2), c starts (3), the recount finds only the queued d
    // (4), and d reaches finalizing (5).
    EXPECT_EQ(applies, 5);
}

TEST_F(AgentPowerServiceTest, SleepReleasesOnceAndWakeRetakesAndRestartsTransferWork)
{
    using vorlen::desktop::relay::RelayTransferState;
    build_on_fake_logind();
    relay.transfers = {relay_in(RelayTransferState::transferring)};
    service->reconcile();
    ASSERT_TRUE(wait_until([&] { return power.inhibited; }, kBusWaitMs));

    emit_prepare_for_sleep(true);
    emit_prepare_for_sleep(true);
    // The suspended state and the release are awaited together, since the release is answered
    // later than the state is set.
    ASSERT_TRUE(wait_until([&] { return power.system_suspended && !power.inhibited; }, kBusWaitMs));
    EXPECT_TRUE(suspended_flag->load());
    EXPECT_TRUE(vault.sync.suspended);
    EXPECT_TRUE(wait_until([&] { return !fake->held(0); }, kBusWaitMs));
    EXPECT_EQ(wakes, 0);

    // The relay transfer stayed in the transferring state throughout, so the wake alone has to
    // bring the lock back; the test does not call reconcile again.
    emit_prepare_for_sleep(false);
    ASSERT_TRUE(wait_until([&] { return !power.system_suspended && power.inhibited; }, kBusWaitMs));
    EXPECT_FALSE(suspended_flag->load());
    EXPECT_FALSE(vault.sync.suspended);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(fake->calls().size(), 2);
    EXPECT_TRUE(wait_until([&] { return fake->held(1); }, kBusWaitMs));
    // Take, sleep (state and release), wake (state and take): the repeated sleep added nothing.
    EXPECT_EQ(broadcasts, 5);
}

TEST_F(AgentPowerServiceTest, WithoutABackendTheInhibitionIsAskedForOncePerStartOfTransfers)
{
    using vorlen::desktop::relay::RelayTransferState;
    build(nullptr);
    relay.transfers = {relay_in(RelayTransferState::preparing)};
    service->reconcile();
    // The refusal must have arrived before the loop starts. With the request still under way, the
    // loop would not show that a finished refusal is remembered.
    ASSERT_TRUE(wait_until([&] { return completions == 1; }, kBusWaitMs));
    // A send waiting for its receiver changes its snapshot several times a second.
    for (int change = 0; change < 20; ++change) {
        relay.transfers = {relay_in(change % 2 ? RelayTransferState::waiting_for_receiver
                                               : RelayTransferState::connecting)};
        service->reconcile();
    }
    EXPECT_EQ(applies, 1) << "a refusal is not asked again at every transfer change";
    relay.transfers = {relay_in(RelayTransferState::completed)};
    service->reconcile();
    relay.transfers = {relay_in(RelayTransferState::connecting)};
    service->reconcile();
    ASSERT_TRUE(wait_until([&] { return completions == 3; }, kBusWaitMs));
    // The three are the first request, the withdrawal when the transfer completed, and the request
    // for the new start.
    EXPECT_EQ(applies, 3) << "transfers stopped, then a new one started: asked once more";
    EXPECT_FALSE(power.inhibited);
    // The inhibited state never changed, so there was nothing to announce.
    EXPECT_EQ(broadcasts, 0);
}

TEST_F(AgentPowerServiceTest, ARefusalIsAskedAgainWhenTheBackendComesBackAndAHeldLockIsRetaken)
{
    using vorlen::desktop::relay::RelayTransferState;
    const auto requests = std::make_shared<BackendRequests>();
    build(std::make_unique<CountingPowerBackend>(requests));
    ASSERT_TRUE(requests->came_back);
    relay.transfers = {relay_in(RelayTransferState::waiting_for_receiver)};
    for (int change = 0; change < 10; ++change)
        service->reconcile();
    // The ten calls run without the event loop in between, so they meet a request that is still
    // unanswered. Once everything has settled, the backend must have been asked just once.
    ASSERT_TRUE(wait_until([&] { return completions == applies; }, kBusWaitMs));
    EXPECT_EQ(requests->acquires, 1);

    // The platform's service restarts and now grants it.
    requests->grant = true;
    // No transfer changes here and reconcile is not called: the comeback by itself has to renew
    // the refused request.
    requests->came_back();
    ASSERT_TRUE(wait_until([&] { return power.inhibited; }, kBusWaitMs));
    EXPECT_EQ(requests->acquires, 2);
    for (int change = 0; change < 10; ++change)
        service->reconcile();
    ASSERT_TRUE(wait_until([&] { return completions == applies; }, kBusWaitMs));
    EXPECT_EQ(requests->acquires, 2) << "held: nothing to ask";

    // Restarted again: the lock it held is gone and is taken anew.
    requests->came_back();
    // The service still believes it is inhibited at this point, so waiting for power.inhibited
    // would pass at once. The third acquire is what shows that the lock was taken anew.
    ASSERT_TRUE(wait_until([&] { return requests->acquires == 3; }, kBusWaitMs));
    EXPECT_EQ(requests->releases, 1);
    ASSERT_TRUE(wait_until([&] { return completions == applies; }, kBusWaitMs));
    EXPECT_TRUE(power.inhibited);

    // Nothing wanted: a comeback asks for nothing.
    relay.transfers.clear();
    service->reconcile();
    ASSERT_TRUE(wait_until([&] { return !power.inhibited && completions == applies; }, kBusWaitMs));
    const int asked = applies;
    requests->came_back();
    // Waits until the third comeback has been handled. Otherwise the unchanged counts below could
    // pass before the service had even heard of it.
    ASSERT_TRUE(wait_until([&] { return availabilities == 3; }, kBusWaitMs));
    EXPECT_EQ(applies, asked);
    EXPECT_EQ(requests->acquires, 3);
}

TEST_F(AgentPowerServiceTest, SetPreventSleepRefusesAnythingButABoolean)
{
    build(nullptr);
    // A missing value, the text "false" and the number 0 are each refused, not converted. A
    // lenient reading would switch the protection off for all three.
    for (const QJsonObject &params :
         {QJsonObject{}, QJsonObject{{QStringLiteral("enabled"), QStringLiteral("false")}},
          QJsonObject{{QStringLiteral("enabled"), 0}}}) {
        const QJsonObject reply = call(params);
        EXPECT_EQ(reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString(),
                  QStringLiteral("invalid_params"));
        EXPECT_EQ(reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString(),
                  QStringLiteral("enabled must be a boolean"));
    }
    EXPECT_TRUE(power.prevent_sleep_enabled);
}

TEST_F(AgentPowerServiceTest, DisablingWhileInhibitedSavesThenReleasesAndASecondRequestIsRefused)
{
    QTemporaryDir dir;
    session.state_store_path = dir.filePath(QStringLiteral("state.db"));
    {
        // Creates the store's file, then closes it at the end of the block, before the service is
        // told through the session state that a store is there.
        vorlen::desktop::SqliteDesktopStateStore store(session.state_store_path);
        ASSERT_TRUE(store.open());
    }
    session.state_store_open = true;
    build_on_fake_logind();
    relay.transfers = {relay_in(vorlen::desktop::relay::RelayTransferState::connecting)};
    service->reconcile();
    ASSERT_TRUE(wait_until([&] { return power.inhibited; }, kBusWaitMs));

    QJsonObject first;
    service->handle_ipc(vorlen::desktop::ipc::make_request(
                            QStringLiteral("r1"), QStringLiteral("power.setPreventSleep"),
                            QJsonObject{{QStringLiteral("enabled"), false}}),
                        [&first](QJsonObject response) { first = std::move(response); });
    // The event loop has not run since the first request, so that one is still being worked on and
    // this one is turned down at once.
    const QJsonObject second = call(QJsonObject{{QStringLiteral("enabled"), true}});
    ASSERT_TRUE(second.value(QStringLiteral("ok")).toBool()) << "a success envelope";
    // The refusal sits in the inner ok, while the envelope above reports success. The default of
    // true makes a missing field fail the check instead of passing as false.
    EXPECT_FALSE(second.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool(true));

    ASSERT_TRUE(wait_until([&] { return !first.isEmpty(); }, kBusWaitMs));
    const QJsonObject result = first.value(QStringLiteral("result")).toObject();
    EXPECT_TRUE(result.value(QStringLiteral("ok")).toBool());
    // The reply and the snapshot inside it must carry the same number, so a client can place the
    // reply among the broadcasts.
    EXPECT_EQ(result.value(QStringLiteral("sequence")), result.value(QStringLiteral("snapshot")).toObject().value(QStringLiteral("sequence")));
    EXPECT_FALSE(result.value(QStringLiteral("power")).toObject().value(QStringLiteral("prevent_sleep_enabled")).toBool(true));
    EXPECT_FALSE(power.prevent_sleep_enabled);
    ASSERT_TRUE(wait_until([&] { return !power.inhibited && !fake->held(0); }, kBusWaitMs));

    // A store opened afresh reads the value from the file, which shows that the choice was saved
    // and not just changed in memory.
    vorlen::desktop::SqliteDesktopStateStore store(session.state_store_path);
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.setting(agent_prevent_sleep_setting_key()), QStringLiteral("false"));
}

TEST_F(AgentPowerServiceTest, WithoutAStateStoreTheSettingStaysAndTheReplySaysNotOk)
{
    build(nullptr);
    QJsonObject reply;
    service->handle_ipc(vorlen::desktop::ipc::make_request(
                            QStringLiteral("r1"), QStringLiteral("power.setPreventSleep"),
                            QJsonObject{{QStringLiteral("enabled"), false}}),
                        [&reply](QJsonObject response) { reply = std::move(response); });
    // Even a request that cannot be saved is answered later, not inside handle_ipc, so the reply
    // must still be empty here.
    EXPECT_TRUE(reply.isEmpty()) << "answered by the completion";
    ASSERT_TRUE(wait_until([&] { return !reply.isEmpty(); }, kBusWaitMs));
    EXPECT_TRUE(reply.value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool(true));
    // The setting in memory follows the saved one: as nothing was stored, it stays on.
    EXPECT_TRUE(power.prevent_sleep_enabled);
    // The failed attempt still produces one broadcast, although the setting has not changed.
    EXPECT_EQ(broadcasts, 1);
}

#include "agent_power_test.moc"
