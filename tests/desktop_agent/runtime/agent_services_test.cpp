/*
 * Exercises the parts a desktop agent is assembled from: the blocking worker pool, snapshot and
 * delta publishing, the stored mandatory update record, the composition hooks, cross-thread joins,
 * the main loop heartbeat and the quit sequence. Work that a component posts to the Qt event loop
 * happens here only when a test turns that loop, through processEvents or wait_until, so a check
 * placed before the turn sees the earlier state. Where time matters, several tests inject a clock
 * or keep the timer callback and fire it by hand, which makes the expected delays exact. Worker
 * threads are held at a known point with a Gate, so the order of start, stop and release does not
 * depend on scheduling.
 */
#include "desktop_agent/agent_test_support.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_priority_gate.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"
#include "desktop_agent/runtime/desktop_agent_main_loop_heartbeat.h"
#include "desktop_agent/updates/desktop_agent_mandatory_update_requirement.h"
#include "desktop_agent/runtime/desktop_agent_runtime_composition_hooks.h"
#include "desktop_agent/runtime/desktop_agent_runtime_delta_publisher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime/desktop_agent_runtime_join.h"
#include "desktop_agent/runtime/desktop_agent_runtime_lifecycle.h"
#include "desktop_agent/runtime_core/desktop_agent_snapshot_publisher.h"
#include "desktop_agent/transfers/desktop_agent_transfer_queue_ipc_service.h"

#include "desktop_client/secure_store/secure_store_maintenance_queue.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include "native_relay/governor/transfer_resources.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "desktop_ipc/desktop_ipc_endpoint.h"

#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using agent_detail::testing::test_application;

namespace {

using vf::test_support::wait_until;

// A gate jobs wait on until the test opens it.
struct Gate
{
    // Guards both open and waiting. Code that reads either field from outside the struct must take
    // this lock as well.
    std::mutex mutex;
    // Serves two kinds of sleeper: jobs waiting for open, and a test waiting for a count of jobs.
    // That is why notify_all is used; notify_one could wake a thread whose condition is still
    // false and leave the right one asleep.
    std::condition_variable changed;
    // Nothing sets this back to false, so a job that arrives after release() passes straight
    // through.
    bool open = false;
    // Counts arrivals and is not lowered when a job leaves, so a Gate suits one round of jobs.
    int waiting = 0;

    // Reports the arrival before blocking, both under one lock. A thread that sees the count rise
    // therefore knows the job has started and cannot pass until release().
    void wait()
    {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    // Blocks the calling thread without turning its event loop, so it fits only jobs that start
    // without help from that thread.
    void wait_for_waiters(int count)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return waiting >= count; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

} // namespace

// An empty function is refused up front, a real job is accepted, and after stop() even a real job
// is refused.
TEST(AgentIpcBlockingWorkerPool, RefusesEmptyJobsAndWorkAfterStop)
{
    AgentIpcBlockingWorkerPool pool;
    EXPECT_FALSE(pool.enqueue({}));
    Gate ran;
    EXPECT_TRUE(pool.enqueue([&] { ran.wait(); }));
    // Makes sure a worker has picked the job up before stop() is called. A job still in the queue
    // at that moment may be dropped, and the test would then prove nothing about running work.
    ran.wait_for_waiters(1);
    ran.release();
    pool.stop(1500);
    bool late = false;
    EXPECT_FALSE(pool.enqueue([&] { late = true; }));
    // A second stop() has to be harmless. Checking late after it also gives a wrongly accepted job
    // time to show itself.
    pool.stop(1500);
    EXPECT_FALSE(late);
}

// Depends on the pool having exactly four workers. With fewer, the wait for four parked jobs would
// not end; with more, the fifth job would run at once instead of staying queued.
TEST(AgentIpcBlockingWorkerPool, AQueuedFifthJobIsDroppedWhenStopBeginsFirst)
{
    AgentIpcBlockingWorkerPool pool;
    Gate gate;
    // Atomic because four worker threads increment it as soon as the gate opens.
    std::atomic_int ran{0};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pool.enqueue([&] { gate.wait(); ++ran; }));
    gate.wait_for_waiters(4);
    bool fifth_ran = false;
    ASSERT_TRUE(pool.enqueue([&] { fifth_ran = true; }));
    // stop() waits for the running jobs, which wait for the gate, so calling it on this thread
    // would block the release below. The long limit lets the gate, not the timeout, end the wait.
    std::thread stopper([&] { pool.stop(60000); });
    // enqueue refuses as soon as stop has begun, even while it waits.
    while (pool.enqueue([] {}))
        std::this_thread::yield();
    // Opened only after enqueue has been refused, which proves that stop has begun. Opened sooner,
    // a freed worker could take the fifth job legitimately. The empty jobs accepted by the loop
    // meanwhile queue up behind it.
    gate.release();
    stopper.join();
    // Jobs already running when stop begins are allowed to finish, so all four count, while the
    // queued one is discarded.
    EXPECT_EQ(ran.load(), 4);
    EXPECT_FALSE(fifth_ran);
}

// Wires a publisher with a 200 ms window to a real snapshot store and records the sequences it
// sends. The send callback also compares the store with the event, so any test that broadcasts
// checks the order of store first, send second.
class AgentSnapshotPublisherTest : public ::testing::Test
{
protected:
    // The publisher already holds a reference to the clock at this point, but reads it only when
    // used, so starting it here is early enough. The application object has to exist before timers
    // can fire.
    void SetUp() override { test_application(); clock.start(); }

    // Shared with the publisher by reference: drawing a number there changes the value the tests
    // read here.
    std::int64_t sequence = 0;
    QElapsedTimer clock;
    AgentIpcRuntimeCommandService command_service;
    AgentIpcSnapshotStore store;
    QList<std::int64_t> sent;
    int builds = 0;
    // Declared last because it refers to the members above: they are constructed before it and
    // destroyed after it.
    AgentSnapshotPublisher publisher{
        sequence,
        [this](const QString &event, std::int64_t s, const QJsonObject &payload) {
            EXPECT_EQ(event, QStringLiteral("agent.snapshotChanged"));
            EXPECT_EQ(payload.value(QStringLiteral("sequence")).toInteger(), s);
            // The store never lags behind an event.
            EXPECT_EQ(store.load()->sequence, s);
            sent.append(s);
        },
        command_service, clock, store,
        [this](std::int64_t s) {
            ++builds;
            return QJsonObject{{QStringLiteral("sequence"), static_cast<qint64>(s)}};
        },
        200};
};

// Storing under number 7 leaves the counter at 0, so the next draw gives 1 and the broadcast after
// it gives 2. The store then goes from 7 back to 2, since it holds whatever was stored last, not
// the highest number.
TEST_F(AgentSnapshotPublisherTest, SnapshotForSequenceStoresWithoutAdvancingOrSending)
{
    publisher.snapshot_for_sequence(7);
    EXPECT_EQ(sequence, 0);
    EXPECT_EQ(store.load()->sequence, 7);
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(publisher.next_sequence(), 1);
    EXPECT_EQ(publisher.broadcast_snapshot().value(QStringLiteral("sequence")).toInteger(), 2);
    EXPECT_EQ(sent, (QList<std::int64_t>{2}));
}

// Two rules of the 200 ms window: a change after a quiet period is not delayed, and ten changes
// inside the window share one broadcast at its end.
TEST_F(AgentSnapshotPublisherTest, FirstScheduleGoesAtOnceAndABurstInTheWindowSendsOne)
{
    publisher.schedule_broadcast();
    // No delay after a quiet period: the broadcast is due on the very next pass of the event
    // loop, however long the machine took to get there.
    QCoreApplication::processEvents();
    EXPECT_EQ(sent, (QList<std::int64_t>{1})) << "no delay after a quiet period";
    ASSERT_TRUE(wait_until([&] { return sent.size() == 1; }));

    for (int i = 0; i < 10; ++i)
        publisher.schedule_broadcast();
    ASSERT_TRUE(wait_until([&] { return sent.size() == 2; }));
    // The clock was started before the first broadcast, so its reading when the second one arrives
    // must cover at least the whole window.
    EXPECT_GE(clock.elapsed(), 200) << "held to the end of the window";
    // Nothing else is pending.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(sent, (QList<std::int64_t>{1, 2}));
}

// Every snapshot or delta that goes out is activity; storing one for a reply is not.
TEST_F(AgentSnapshotPublisherTest, TellsItsActivityObserverOfEverySequenceDrawn)
{
    // Counts notifications. The stored reply adds none, the broadcast makes it 1, and drawing a
    // bare sequence makes it 2, because a delta draws its number the same way.
    int told = 0;
    publisher.set_activity_observer([&] { ++told; });
    publisher.snapshot_for_sequence(4);
    EXPECT_EQ(told, 0);
    publisher.broadcast_snapshot();
    EXPECT_EQ(told, 1);
    (void)publisher.next_sequence();
    EXPECT_EQ(told, 2);
    // An empty function removes the observer. The broadcast that follows must skip the call, as
    // invoking an empty std::function throws.
    publisher.set_activity_observer({});
    publisher.broadcast_snapshot();
    EXPECT_EQ(told, 2);
}

// Sequence 1 goes out at once and the scheduled broadcast then waits for the window to end.
// Sequence 2 overtakes it, and the pending one still arrives as 3.
TEST_F(AgentSnapshotPublisherTest, AnImmediateBroadcastDoesNotCancelAScheduledOne)
{
    publisher.broadcast_snapshot();
    publisher.schedule_broadcast();
    publisher.broadcast_snapshot();
    ASSERT_TRUE(wait_until([&] { return sent.size() == 3; }));
    EXPECT_EQ(sent, (QList<std::int64_t>{1, 2, 3}));
}

// The wait is the rest of the interval since the last broadcast, never a whole interval.
TEST_F(AgentSnapshotPublisherTest, WaitsOnlyForTheRestOfTheIntervalOnAnInjectedClock)
{
    // Shares sequence and store with the fixture but has no send function, so its broadcasts are
    // seen through the counter and not through the fixture's list.
    AgentSnapshotPublisher timed(sequence, {}, command_service, clock, store,
                                 [](std::int64_t) { return QJsonObject{}; }, 1000);
    std::int64_t now = 50000;
    QList<int> delays;
    std::function<void()> fire;
    // Replaces both the clock and the timer. The requested delay is recorded and the callback
    // kept, so no real time passes and the test decides when the timer fires.
    timed.set_timing({[&] { return now; },
                      [&](int delay_ms, std::function<void()> f) {
                          delays << delay_ms;
                          fire = std::move(f);
                      }});
    struct Row
    {
        std::int64_t after_broadcast_ms;
        int delay_ms;
    };
    // The delay is 1000 minus the time since the last broadcast, but not below zero: 300 ms leaves
    // 700, 999 leaves 1, and 1500 gives 0 rather than -500.
    const Row rows[] = {{300, 700}, {1500, 0}, {999, 1}, {1000, 0}, {0, 1000}};
    for (const Row &row : rows) {
        timed.broadcast_snapshot();
        // Hides the fixture's list of the same name: here it is the sequence number of the
        // broadcast that opened the window.
        const std::int64_t sent = sequence;
        now += row.after_broadcast_ms;
        timed.schedule_broadcast();
        // Pending: a second change waits for the same broadcast.
        timed.schedule_broadcast();
        // Two calls to schedule_broadcast may ask for one timer only. takeFirst below empties the
        // list again for the next row.
        ASSERT_EQ(delays.size(), 1) << row.after_broadcast_ms;
        EXPECT_EQ(delays.takeFirst(), row.delay_ms) << row.after_broadcast_ms;
        // Moves the clock to the moment the timer is due before firing it, as a real timer would
        // find it.
        now += row.delay_ms;
        fire();
        EXPECT_EQ(sequence, sent + 1) << row.after_broadcast_ms;
        // Puts this row's last broadcast well outside the interval, so the rows do not influence
        // one another.
        now += 5000;
    }
}

// Runs the load, save and remove callables against a real SQLite file in a temporary directory.
class MandatoryUpdateRequirementTest : public ::testing::Test
{
protected:
    // Declared before the store so that it is destroyed after it; the directory is removed only
    // once the database object is gone.
    QTemporaryDir dir;
    SqliteDesktopStateStore store{dir.filePath(QStringLiteral("state.db"))};
    // The callables are built while this is still false and work after SetUp sets it, so they must
    // read it at call time. Passing a copy would leave them closed for good.
    bool open = false;
    QString key = mandatory_update_requirement_key(QStringLiteral("VF_DESKTOP_MAC"), QStringLiteral("stable"));
    AgentMandatoryUpdateRequirementStore callables =
        make_mandatory_update_requirement_store(open, store, key);

    void SetUp() override { open = store.open(); ASSERT_TRUE(open); }
};

// Component and channel end the key, so a requirement recorded for one channel cannot be read as
// that of another.
TEST_F(MandatoryUpdateRequirementTest, KeyIsScopedToComponentAndChannel)
{
    EXPECT_EQ(key, QStringLiteral("updates.mandatory_requirement.v1.VF_DESKTOP_MAC.stable"));
}

TEST_F(MandatoryUpdateRequirementTest, SavedRecordLoadsBackWithDecimalStrings)
{
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Written as a JSON
    // number it could come back as 9007199254740992, which is why the record keeps it as a decimal
    // string.
    AgentMandatoryUpdateRequirement requirement{9007199254740993LL, QStringLiteral("3.0.0"),
                                                QStringLiteral("https://example.test/notes"),
                                                QStringLiteral("VF_DESKTOP_MAC"),
                                                QStringLiteral("stable"), 0};
    ASSERT_TRUE(callables.save(requirement));
    // Saving the same record again has to succeed too, not fail because the key already exists.
    ASSERT_TRUE(callables.save(requirement));
    const std::optional<QString> stored = store.setting(key);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->contains(QStringLiteral("\"required_version_code\":\"9007199254740993\"")));
    // None of the saved values contains a space, so a space here would mean the JSON was not
    // written in compact form.
    EXPECT_FALSE(stored->contains(QLatin1Char(' ')));
    const auto loaded = callables.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->required_version_code, 9007199254740993LL);
    EXPECT_EQ(loaded->release_notes_url, requirement.release_notes_url);
    EXPECT_TRUE(callables.remove());
    EXPECT_FALSE(callables.load());
    EXPECT_TRUE(callables.remove()) << "nothing stored is still a success";
}

TEST_F(MandatoryUpdateRequirementTest, InvalidStoredValuesLoadNothingAndStay)
{
    struct Case
    {
        const char *name;
        const char *json;
        bool valid;
    };
    // The invalid records differ from a valid one in a single point, except the one that is not
    // JSON at all. The required version must be a string above zero, so "0" and the number 5 are
    // both refused. The observation time may be "0" but not "-1".
    const Case cases[] = {
        {"zero required", R"({"schema_version":1,"required_version_code":"0","observed_at_ms":"1"})", false},
        {"number required", R"({"schema_version":1,"required_version_code":5,"observed_at_ms":"1"})", false},
        {"schema 2", R"({"schema_version":2,"required_version_code":"5","observed_at_ms":"1"})", false},
        {"negative observed", R"({"schema_version":1,"required_version_code":"5","observed_at_ms":"-1"})", false},
        {"not json", "{", false},
        {"observed zero", R"({"schema_version":1,"required_version_code":"5","observed_at_ms":"0"})", true},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(store.set_setting(key, QString::fromUtf8(c.json)));
        EXPECT_EQ(callables.load().has_value(), c.valid) << c.name;
        // Loading has no side effect: a value it cannot accept is neither deleted nor rewritten.
        EXPECT_EQ(store.setting(key), QString::fromUtf8(c.json)) << c.name;
    }
}

TEST_F(MandatoryUpdateRequirementTest, WithoutAStoreNothingLoadsSaveFailsRemoveSucceeds)
{
    // The database itself stays open; the flag alone makes the callables act as if there were no
    // store.
    open = false;
    AgentMandatoryUpdateRequirement requirement;
    // A usable version number, so the failed save comes from the closed flag and not from a zero
    // requirement.
    requirement.required_version_code = 5;
    EXPECT_FALSE(callables.save(requirement));
    EXPECT_FALSE(callables.load());
    EXPECT_TRUE(callables.remove());
}

// A slot lets a callback be handed out before its target exists. Until it is filled, a call gives
// the fallback, or a default value or no action where no fallback was set.
TEST(AgentCompositionHooks, EmptySlotsForwardTheirFallbackAndFilledOnesTheTarget)
{
    AgentLateBoundSlot<QString()> account;
    AgentLateBoundSlot<bool()> busy([] { return true; });
    AgentLateBoundSlot<void(bool)> sleep_state;
    // Taken while the slots are empty and called again after fill(). They must look the target up
    // at each call; a forwarder that copied it here would go on giving the fallback.
    const auto account_forwarder = account.forwarder();
    const auto busy_forwarder = busy.forwarder();
    const auto sleep_forwarder = sleep_state.forwarder();
    EXPECT_EQ(account_forwarder(), QString());
    EXPECT_TRUE(busy_forwarder()) << "an empty busy slot counts as busy";
    sleep_forwarder(true);
    bool suspended = false;
    account.fill([] { return QStringLiteral("acct"); });
    busy.fill([] { return false; });
    sleep_state.fill([&](bool s) { suspended = s; });
    EXPECT_EQ(account_forwarder(), QStringLiteral("acct"));
    EXPECT_FALSE(busy_forwarder());
    sleep_forwarder(true);
    EXPECT_TRUE(suspended);
}

// Background work is allowed only while the three flags are false and the priority depth is zero.
// Admission of new work is a separate question, answered from the update state.
TEST(AgentCompositionHooks, BackgroundWorkWaitsForStopUpdatesSuspendAndRequests)
{
    AgentBackgroundWorkFlags flags{std::make_shared<std::atomic_bool>(false),
                                   std::make_shared<std::atomic_bool>(false),
                                   std::make_shared<std::atomic_bool>(false),
                                   std::make_shared<std::atomic<std::int32_t>>(0)};
    const auto allowed = make_background_work_predicate(flags);
    EXPECT_TRUE(allowed());
    // The copies in this list share their atomics with the predicate. Raising one flag at a time
    // shows that each blocks on its own, which raising them together would hide.
    for (const auto &flag : {flags.runtime_stopping, flags.update_activity, flags.system_suspended}) {
        flag->store(true);
        EXPECT_FALSE(allowed());
        flag->store(false);
    }
    flags.priority_depth->store(1);
    EXPECT_FALSE(allowed());
    flags.priority_depth->store(0);

    // The update service's activity reached nothing: the flag stayed false whatever it said.
    const auto set_activity = make_update_activity_setter(flags.update_activity);
    set_activity(true);
    EXPECT_FALSE(allowed());
    set_activity(false);
    EXPECT_TRUE(allowed());

    AgentUpdatesState updates;
    // Made before installing changes, so the predicate must look at the live state and not at a
    // copy of it.
    const auto admit = make_new_work_admission_predicate(updates);
    EXPECT_TRUE(admit());
    updates.installing = true;
    EXPECT_FALSE(admit());
}

namespace {

// The records the idle check reads, each in its resting state, wired as the composition does.
struct IdleWorld
{
    AgentRelayState relay;
    AgentVaultState vault;
    AgentTransferQueueControlState queue_control;
    // The fallback says busy, so a world whose slot is empty is not idle. The constructor fills it
    // with a target that says not busy to reach the resting state.
    AgentLateBoundSlot<bool()> sync_busy_slot{[] { return true; }};
    std::shared_ptr<vorlen::native::TransferResources> governor =
        std::make_shared<vorlen::native::TransferResources>(
            vorlen::native::TransferResourceLimits{1, 50},
            [] { return vf::test_support::host_memory(); });
    std::function<bool()> idle;

    // The predicate captures this and the addresses of members, so an IdleWorld must stay where it
    // was built: a copy's predicate would still read the records of the first one.
    IdleWorld()
    {
        sync_busy_slot.fill([] { return false; });
        idle = make_idle_predicate(AgentIdleSources{
            [this]() -> const AgentRelayState & { return relay; }, &vault, &queue_control,
            sync_busy_slot.forwarder(), governor});
    }
};

// Sets only an id and the state and leaves the rest at its defaults, so the state is what decides
// the outcome of a case.
relay::RelayTransferSnapshot relay_transfer(relay::RelayTransferState state)
{
    relay::RelayTransferSnapshot t;
    t.transfer_id = QStringLiteral("t1");
    t.state = state;
    return t;
}

// One record type serves both the relay queue and the vault queue; the list it is put into decides
// which one it belongs to.
DesktopTransferQueueRecord queue_record(DesktopTransferQueueState state)
{
    DesktopTransferQueueRecord r;
    r.queue_id = QStringLiteral("q1");
    r.state = state;
    return r;
}

vault::VaultTransferSnapshot vault_transfer(vault::VaultTransferState state)
{
    vault::VaultTransferSnapshot t;
    t.transfer_id = QStringLiteral("v1");
    t.state = state;
    return t;
}

} // namespace

// An update install asks this before it quits the agent: each activity on its own keeps the
// agent busy, and transfers that merely wait (queued, paused, finished) do not.
TEST(AgentCompositionHooks, TheIdleCheckSeesEachActivityOnItsOwnAndIgnoresWaitingTransfers)
{
    using RS = relay::RelayTransferState;
    using QS = DesktopTransferQueueState;
    using VS = vault::VaultTransferState;
    // One change to a resting world, and whether the agent still counts as idle after it.
    struct Case
    {
        const char *name;
        std::function<void(IdleWorld &)> apply;
        bool idle;
    };
    // The "relay transferring" case puts a paused transfer in front of the running one, so a check
    // that looked only at the first entry would fail. The "sync slot empty" case clears the slot,
    // which brings its busy fallback back.
    const std::vector<Case> cases = {
        {"all clear", [](IdleWorld &) {}, true},
        {"relay queued", [](IdleWorld &w) { w.relay.transfers = {relay_transfer(RS::queued)}; }, true},
        {"relay paused", [](IdleWorld &w) { w.relay.transfers = {relay_transfer(RS::paused)}; }, true},
        {"relay completed", [](IdleWorld &w) { w.relay.transfers = {relay_transfer(RS::completed)}; }, true},
        {"relay preparing", [](IdleWorld &w) { w.relay.transfers = {relay_transfer(RS::preparing)}; }, false},
        {"relay waiting for receiver",
         [](IdleWorld &w) { w.relay.transfers = {relay_transfer(RS::waiting_for_receiver)}; }, false},
        {"relay connecting", [](IdleWorld &w) { w.relay.transfers = {relay_transfer(RS::connecting)}; }, false},
        {"relay transferring",
         [](IdleWorld &w) { w.relay.transfers = {relay_transfer(RS::paused), relay_transfer(RS::transferring)}; },
         false},
        {"relay reconnecting", [](IdleWorld &w) { w.relay.transfers = {relay_transfer(RS::reconnecting)}; }, false},
        {"relay download metadata", [](IdleWorld &w) { w.relay.download_metadata_busy = true; }, false},
        {"relay queue row queued", [](IdleWorld &w) { w.relay.relay_queue_records = {queue_record(QS::queued)}; }, true},
        {"relay queue row running", [](IdleWorld &w) { w.relay.relay_queue_records = {queue_record(QS::running)}; }, false},
        {"vault queue row paused", [](IdleWorld &w) { w.vault.vault_records = {queue_record(QS::paused)}; }, true},
        {"vault queue row running", [](IdleWorld &w) { w.vault.vault_records = {queue_record(QS::running)}; }, false},
        {"vault transfer queued", [](IdleWorld &w) { w.vault.transfers = {vault_transfer(VS::queued)}; }, true},
        {"vault transfer failed", [](IdleWorld &w) { w.vault.transfers = {vault_transfer(VS::failed)}; }, true},
        {"vault transfer uploading", [](IdleWorld &w) { w.vault.transfers = {vault_transfer(VS::uploading)}; }, false},
        {"vault transfer decrypting", [](IdleWorld &w) { w.vault.transfers = {vault_transfer(VS::decrypting)}; }, false},
        {"sync pass", [](IdleWorld &w) { w.vault.sync.pass_running = true; }, false},
        {"sync immediate trash", [](IdleWorld &w) { w.vault.sync.immediate_trash_running = true; }, false},
        {"verification export", [](IdleWorld &w) { w.vault.verification_export_text = QStringLiteral(""); }, false},
        {"queue control in flight", [](IdleWorld &w) { w.queue_control.in_flight = true; }, false},
        {"sync interactive operation",
         [](IdleWorld &w) { w.sync_busy_slot.fill([] { return true; }); }, false},
        {"sync slot empty", [](IdleWorld &w) { w.sync_busy_slot.clear(); }, false},
    };
    for (const Case &c : cases) {
        // A new world for each case keeps one activity from hiding whether the next is noticed.
        IdleWorld world;
        c.apply(world);
        EXPECT_EQ(world.idle(), c.idle) << c.name;
    }

    // Differs from a cleared slot, whose forwarder still answers through its fallback: here the
    // source itself is an empty function, which the predicate must test for before calling.
    IdleWorld without_sync_answer;
    without_sync_answer.idle = make_idle_predicate(AgentIdleSources{
        [&]() -> const AgentRelayState & { return without_sync_answer.relay; },
        &without_sync_answer.vault, &without_sync_answer.queue_control, {},
        without_sync_answer.governor});
    EXPECT_FALSE(without_sync_answer.idle()) << "no Vault Sync answer at all counts as busy";
}

// The governor's own activity: a stage running on its pool and memory held for a transfer.
TEST(AgentCompositionHooks, TheIdleCheckWaitsForTheGovernorsRunningStageAndHeldMemory)
{
    test_application();
    IdleWorld world;
    ASSERT_TRUE(world.idle());
    QObject holder;
    // Both the submitted stage and the memory reservation below are made in the name of this
    // owner.
    const auto owner = world.governor->register_owner(&holder, 1);
    ASSERT_TRUE(owner);

    Gate gate;
    std::atomic_bool done{false};
    // The work blocks on the gate and so stays in the running state for as long as needed. The
    // second function is called on completion and sets done.
    ASSERT_TRUE(world.governor->submit_cpu(
        owner, [&](const std::atomic_bool &) { gate.wait(); },
        [&](std::exception_ptr) { done = true; }));
    // The governor dispatches from its event loop, which the wait turns.
    ASSERT_TRUE(wait_until([&] {
        // Reads the count directly rather than through wait_for_waiters, which would block this
        // thread and with it the event loop that has to dispatch the stage.
        std::lock_guard lock(gate.mutex);
        return gate.waiting == 1;
    }));
    EXPECT_FALSE(world.idle()) << "a running stage";
    gate.release();
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
    // Waited for separately, so the test does not assume that the stage is already off the
    // governor's books when its completion callback runs.
    ASSERT_TRUE(wait_until([&] { return world.idle(); }));

    auto reservation = world.governor->reserve_memory(owner, vf::test_support::kMiB);
    ASSERT_TRUE(reservation);
    EXPECT_FALSE(world.idle()) << "held transfer memory";
    // Dropping the reservation gives the memory back at once, so the next check needs no turn of
    // the event loop.
    reservation.reset();
    EXPECT_TRUE(world.idle());
}

// Once the last waiting request is released the vault queue's pass runs, then the relay
// queue's, once for the two requests; a stopping runtime runs neither.
TEST(AgentCompositionHooks, ThePriorityGateRunsTheVaultPassThenTheRelayPassWhenTheLastRequestIsReleased)
{
    test_application();
    QObject context;
    // Shared with the gate's dependencies, as is the stopping flag, so a later change made here is
    // seen by callbacks built earlier.
    const auto depth = std::make_shared<std::atomic<std::int32_t>>(0);
    const auto stopping = std::make_shared<std::atomic_bool>(false);
    QStringList passes;
    int clients = 0;
    AgentIpcPriorityGate gate(make_priority_gate_dependencies(
        &context, depth, stopping, [&] { ++clients; }, [&] { passes << QStringLiteral("vault"); },
        [&] { passes << QStringLiteral("relay"); }));
    // Two requests are outstanding, so the first release leaves one and must start nothing; only
    // the second release brings the passes.
    gate.request_started();
    gate.request_started();
    gate.request_admission_released();
    // Turns the event loop so that a pass posted too early would appear in the list before it is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(passes.isEmpty()) << "one request still waits";
    gate.request_admission_released();
    ASSERT_TRUE(wait_until([&] { return passes.size() == 2; }));
    EXPECT_EQ(passes, (QStringList{QStringLiteral("vault"), QStringLiteral("relay")}));
    gate.connected_client_count_changed();
    EXPECT_EQ(clients, 1);

    // The same start and release as before, but with the flag set the list has to stay at its two
    // entries.
    stopping->store(true);
    gate.request_started();
    gate.request_admission_released();
    QCoreApplication::processEvents();
    EXPECT_EQ(passes.size(), 2);
}

TEST(AgentCompositionHooks, ATransferProgressMarksTheDeltaAndReconcilesPowerAQueueChangeOnlyMarks)
{
    std::int64_t sequence = 0;
    QElapsedTimer clock;
    clock.start();
    AgentIpcRuntimeCommandService command_service;
    AgentIpcSnapshotStore store;
    AgentRelayState relay;
    AgentVaultState vault;
    QStringList sent;
    // Has no send function: it is here as a dependency of the delta publisher and puts nothing in
    // the list of sent events.
    AgentSnapshotPublisher snapshots(sequence, {}, command_service, clock, store,
                                     [](std::int64_t) { return QJsonObject(); }, 1000);
    // Holds the callback that the delta publisher hands to its timer, so the test can end the 250
    // ms wait by calling it.
    std::function<void()> flush;
    AgentRuntimeDeltaPublisher deltas(AgentRuntimeDeltaPublisher::Dependencies{
        &command_service,
        [&](const QString &name, std::int64_t, const QJsonObject &) { sent << name; },
        &snapshots, [&]() -> const AgentRelayState & { return relay; }, &vault, 250,
        [&](int, std::function<void()> fire) { flush = std::move(fire); }});
    int reconciles = 0;
    // Both filled hooks raise the same counter, so a relay change and a vault change add one each.
    // The hook for removals is left empty, and this set of callbacks is not used to remove a
    // transfer.
    const AgentTransferChangeCallbacks changes =
        make_transfer_change_callbacks(deltas, AgentPowerChangeHooks{
                                                   [&] { ++reconciles; },
                                                   [&](const vorlen::desktop::vault::VaultTransferSnapshot &) { ++reconciles; },
                                                   {}});

    vorlen::desktop::vault::VaultTransferSnapshot vault_transfer;
    vault_transfer.transfer_id = QStringLiteral("v1");
    changes.vault_transfer_changed(vault_transfer);
    vorlen::desktop::relay::RelayTransferSnapshot relay_transfer;
    relay_transfer.transfer_id = QStringLiteral("t1");
    changes.relay_transfer_changed(relay_transfer);
    EXPECT_EQ(reconciles, 2);
    vorlen::desktop::DesktopTransferQueueRecord record;
    record.queue_id = QStringLiteral("q1");
    // Queue changes and removals mark the delta but leave power alone, so the counter stays at 2
    // through these four calls.
    changes.relay_queue_changed(record);
    changes.vault_queue_changed(record);
    changes.relay_queue_removed(QStringLiteral("q2"));
    changes.vault_queue_removed(QStringLiteral("q3"));
    EXPECT_EQ(reconciles, 2);
    ASSERT_TRUE(flush);
    flush();
    // Six marks end in three events, one for each kind. The queue event comes first although the
    // queues were marked last, so the order is fixed by the publisher and not by the marks.
    EXPECT_EQ(sent, (QStringList{QStringLiteral("agent.transferQueueChanged"),
                                 QStringLiteral("agent.relayTransfersChanged"),
                                 QStringLiteral("agent.vaultTransfersChanged")}));

    // With the power service's own hooks a Vault transfer's change and removal reach it as
    // such, each with its transfer, and only a relay change asks for a full reconcile.
    QStringList heard;
    const AgentTransferChangeCallbacks hooked = make_transfer_change_callbacks(
        deltas, AgentPowerChangeHooks{
                    [&] { heard << QStringLiteral("reconcile"); },
                    [&](const vorlen::desktop::vault::VaultTransferSnapshot &snapshot) {
                        heard << QStringLiteral("changed ") + snapshot.transfer_id;
                    },
                    [&](const QString &id) { heard << QStringLiteral("removed ") + id; }});
    hooked.vault_transfer_changed(vault_transfer);
    hooked.vault_transfer_removed(QStringLiteral("v1"));
    hooked.relay_transfer_changed(relay_transfer);
    hooked.vault_queue_changed(record);
    // Four calls leave three entries, because the vault queue change reaches no power hook.
    EXPECT_EQ(heard, (QStringList{QStringLiteral("changed v1"), QStringLiteral("removed v1"),
                                  QStringLiteral("reconcile")}));
    EXPECT_EQ(reconciles, 2);
}

// Release callbacks hand keys and files to the maintenance queue and then broadcast, unless the
// list is empty.
TEST(AgentCompositionHooks, ReleasesReachTheMaintenanceQueueAndAnEmptyListTouchesNothing)
{
    test_application();
    SecureStoreMaintenanceQueue queue({}, nullptr);
    // Held back, so what was handed over stays visible as pending.
    queue.set_background_work_allowed([] { return false; });
    int broadcasts = 0;
    const AgentReleaseCallbacks release = make_release_callbacks(queue, [&] { ++broadcasts; });

    release.secure_removals({}, QStringLiteral("transfer-removed"));
    release.file_removals({}, QStringLiteral("transfer-removed"));
    EXPECT_EQ(broadcasts, 0);
    EXPECT_EQ(queue.snapshot().pending_secure_removes, 0);

    release.secure_removals({QStringLiteral("plain:a"), QStringLiteral("plain:b")},
                            QStringLiteral("transfer-removed"));
    release.file_removals({QStringLiteral("/tmp/vf-owned.part")}, QStringLiteral("cancelled"));
    // One broadcast for each call, not for each item: two keys and one file make two.
    EXPECT_EQ(broadcasts, 2);
    const SecureStoreMaintenanceSnapshot snapshot = queue.snapshot();
    EXPECT_EQ(snapshot.pending_secure_removes, 2);
    EXPECT_EQ(snapshot.pending_file_removes, 1);
    // Stopping leaves no secure removal pending, even though background work is still refused.
    queue.stop(30000);
    EXPECT_EQ(queue.snapshot().pending_secure_removes, 0);
}

// An operation runs on the thread its context object belongs to, and the caller waits for the
// result. True means it ran; false means it did not.
TEST(AgentRuntimeJoin, RunsOnTheContextThreadInlineOnItsOwnAndRethrows)
{
    test_application();
    QThread runtime;
    // Created before the thread starts. The last check of this test shows that making one for a
    // thread that has already finished throws std::logic_error.
    AgentRuntimeThreadExit exit(runtime);
    QObject context;
    context.moveToThread(&runtime);
    runtime.start();

    // Written on the runtime thread and read here without a lock, which works because the join
    // returns only after the operation has ended.
    QThread *ran_on = nullptr;
    EXPECT_TRUE(agent_join_runtime_operation(&context, [&] { ran_on = QThread::currentThread(); }));
    EXPECT_EQ(ran_on, &runtime);
    // The exception is thrown on the runtime thread and has to surface in the caller; left there,
    // it would escape from that thread's event loop.
    EXPECT_THROW(agent_join_runtime_operation(&context, [] { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_FALSE(agent_join_runtime_operation(&context, {}));

    // Belongs to the calling thread. Posting the operation and waiting for it would deadlock here,
    // so it has to run inline.
    QObject here;
    EXPECT_TRUE(agent_join_runtime_operation(&here, [&] { ran_on = QThread::currentThread(); }));
    EXPECT_EQ(ran_on, QThread::currentThread());

    // Back home before the thread goes, by code running on it.
    QThread *main_thread = QThread::currentThread();
    // Qt lets an object be moved away only by the thread it currently belongs to, so this thread
    // cannot pull the context back itself.
    EXPECT_TRUE(agent_join_runtime_operation(&context, [&] { context.moveToThread(main_thread); }));
    EXPECT_EQ(context.thread(), main_thread);
    // quit() only asks the event loop to end; join() then waits until the thread has finished.
    runtime.quit();
    exit.join();
    EXPECT_TRUE(runtime.isFinished());
    EXPECT_THROW(AgentRuntimeThreadExit{runtime}, std::logic_error);
}

// With no running event loop the call could not be taken up, so the join has to give up and return
// false instead of waiting for ever.
TEST(AgentRuntimeJoin, ACallToAStoppedThreadIsCancelledAndNeverRuns)
{
    test_application();
    QThread stopped;
    QObject context;
    context.moveToThread(&stopped);
    bool ran = false;
    EXPECT_FALSE(agent_join_runtime_operation(&context, [&] { ran = true; }));
    EXPECT_FALSE(ran);
    // Starts the thread after all, to see whether the cancelled call was left behind. The
    // operation refers to local variables of its caller, so running after a false result would
    // touch them at a time the caller does not expect.
    stopped.start();
    stopped.quit();
    stopped.wait();
    EXPECT_FALSE(ran) << "the cancelled call stays cancelled once the thread runs";
}

// An idle agent's heartbeat stops waking the main thread; the next activity, from any thread,
// starts it again, and the quiet time in between is no lag.
TEST(AgentMainLoopHeartbeat, StopsWhenIdleAndActivityStartsItAgainWithoutCountingTheGap)
{
    test_application();
    AgentMainLoopLag lag;
    // Atomic because note_activity() is called from other threads and may read the clock there.
    std::atomic<std::int64_t> now{0};
    AgentMainLoopHeartbeat heartbeat(lag, 250, 500, 5000, [&] { return now.load(); });
    heartbeat.start();
    // Ticks from 250 to 3750 and leaves now at 4000, so the activity noted next carries that time.
    for (now = 250; now < 4000; now += 250)
        heartbeat.tick(now);
    std::thread([&] { heartbeat.note_activity(); }).join();
    // The last tick in this loop is at 8750, 4750 ms after the activity and still under the limit
    // of 5000. The tick after the loop, at 9000, reaches it exactly and stops the heartbeat.
    for (; now < 9000; now += 250) {
        heartbeat.tick(now);
        ASSERT_TRUE(heartbeat.running()) << now << ": the activity at 4000 keeps it going";
    }
    heartbeat.tick(now);
    EXPECT_FALSE(heartbeat.running()) << "five seconds without activity";

    now = 70000;
    std::thread([&] { heartbeat.note_activity(); }).join();
    EXPECT_FALSE(heartbeat.running()) << "started on the heartbeat's own thread";
    // The restart was posted from the other thread and takes effect only when this thread's event
    // loop runs it.
    QCoreApplication::processEvents();
    EXPECT_TRUE(heartbeat.running());
    // The tick comes 250 ms after the restart, so the lag is zero. Measured from the last tick at
    // 9000 it would have been 61250 - 250 = 61000.
    heartbeat.tick(now + 250);
    EXPECT_EQ(lag.max_main_loop_lag_ms.load(), 0);

    heartbeat.stop();
    // Activity noted after stop() must not bring the heartbeat back, or it could start again while
    // the agent is quitting.
    heartbeat.note_activity();
    QCoreApplication::processEvents();
    EXPECT_FALSE(heartbeat.running()) << "stopped for good at quit";
}

// Lag is the time since the previous tick minus the 250 ms interval, and not below zero: a gap of
// 900 gives 650, and a gap of 100 gives 0 rather than -150.
TEST(AgentMainLoopHeartbeat, RecordsLagBeyondTheIntervalAndKeepsTheLargest)
{
    AgentMainLoopLag lag;
    AgentMainLoopHeartbeat heartbeat(lag, 250, 500);
    // The heartbeat's clock starts at construction, so ticks are counted from 0.
    const std::int64_t base = 250;
    heartbeat.record_tick(base);
    EXPECT_EQ(heartbeat.record_tick(base + 250), 0);
    EXPECT_EQ(heartbeat.record_tick(base + 250 + 900), 650);
    EXPECT_EQ(heartbeat.record_tick(base + 250 + 900 + 100), 0) << "an early tick is no lag";
    // This field holds the latest lag and falls back to 0, while the maximum keeps the 650.
    EXPECT_EQ(lag.main_loop_lag_ms.load(), 0);
    EXPECT_EQ(lag.max_main_loop_lag_ms.load(), 650);
}

// At quit the vault state reset runs once, on the runtime thread, after the update service
// and the worker pool stopped: the engine's own shutdown comes later and is not the reset.
TEST(AgentRuntimeLifecycle, TheQuitResetsTheVaultStateOnTheRuntimeThreadAfterThePoolStopped)
{
    QCoreApplication &app = test_application();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    AgentRuntimeContext context;
    QByteArray secret(32, 'k');
    context.server.set_auth_secret(secret);
    AgentMainLoopLag lag;
    std::int64_t sequence = 0;
    QElapsedTimer clock;
    clock.start();
    AgentSnapshotPublisher publisher(sequence, {}, context.command_service, clock, *context.snapshot_store,
                                     [](std::int64_t) { return QJsonObject(); }, 1000);
    // Matches the store below, which this test creates but does not open.
    const bool store_ready = false;
    SqliteDesktopStateStore store(dir.filePath(QStringLiteral("state.sqlite")));
    AgentIpcBlockingWorkerPool pool;
    SecureStoreMaintenanceQueue maintenance({}, nullptr);
    QStringList steps;
    QThread *reset_thread = nullptr;
    bool pool_stopped_at_reset = false;
    // The endpoint name contains the process id, so two test processes running at the same time do
    // not claim the same one.
    AgentRuntimeLifecycle::Dependencies deps{app, context,
                                            QStringLiteral("lifecycle-test"),
                                            ipc::endpoint_name_for_profile(
                                                QStringLiteral("lifecycle-test-%1").arg(app.applicationPid())),
                                            lag, publisher, store_ready, store, pool, maintenance,
                                            250, 500, 1000, {}};
    deps.stop_update_service = [&] { steps.append(QStringLiteral("update")); };
    deps.stop_runtime_timers = [&] { steps.append(QStringLiteral("timers")); };
    // Runs on another thread than the test but appends to the same unlocked list, which relies on
    // the quit steps following one another and not overlapping.
    deps.reset_vault_runtime = [&] {
        steps.append(QStringLiteral("reset"));
        reset_thread = QThread::currentThread();
        // The pool refuses jobs as soon as its stop has begun, so a refused job here shows that
        // the pool was stopped before the reset.
        pool_stopped_at_reset = !pool.enqueue([] {});
    };
    QString notice;
    deps.report_start_notice = [&](const QString &reason) { notice = reason; };
    AgentRuntimeLifecycle lifecycle(std::move(deps));
    // Queued before run() because that call blocks. The timer fires once the event loop is
    // turning; calling quit() directly here, before the loop exists, would have no effect.
    QTimer::singleShot(0, &app, [] { QCoreApplication::quit(); });
    EXPECT_EQ(lifecycle.run(), 0) << notice.toStdString();
    // Comparing the joined list checks the order and the count together: a second reset would add
    // another entry and fail.
    EXPECT_EQ(steps.join(u',').toStdString(), "update,timers,reset");
    EXPECT_EQ(reset_thread, &context.runtime_thread);
    EXPECT_TRUE(pool_stopped_at_reset);
}
