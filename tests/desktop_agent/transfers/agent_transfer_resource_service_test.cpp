/*
 * Exercises the transfer resource service, its snapshot observer, the memory accounting around the
 * governor and a few sizing and joining helpers, using a scripted host memory probe in place of
 * the real machine. A request to change limits goes in through handle_ipc, is saved to SQLite on
 * the worker pool, and comes back to the test thread to be applied to the governor, broadcast and
 * answered. The observer follows the governor's capacityChanged signal and asks the publisher for
 * a broadcast when a shown figure differs. Because the test thread stands in for the runtime
 * thread, queued work moves only while a test waits or drains, so the order of gates, drains and
 * teardown is part of what is tested.
 */
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime/desktop_agent_runtime_join.h"
#include "desktop_agent/runtime_core/desktop_agent_snapshot_publisher.h"
#include "desktop_agent/transfers/desktop_agent_transfer_memory_accounting.h"
#include "desktop_agent/transfers/desktop_agent_transfer_resource_service.h"
#include "desktop_agent/transfers/desktop_agent_transfer_resource_settings.h"
#include "desktop_agent/transfers/desktop_agent_transfer_resource_snapshot_observer.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <mutex>
#include <thread>

namespace agent_transfer_resource_service_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using vorlen::native::TransferHostMemory;
using vorlen::native::TransferResourceLimits;
using vorlen::native::TransferResources;
using vf::test_support::wait_until;

constexpr std::uint64_t gib = 1024ull * 1024ull * 1024ull;
// Compared word for word with the error message of each rejected setLimits case, so a change of
// wording in the service has to be made here too.
const QString invalid_params_text = QStringLiteral(
    "Choose automatic CPU workers or an available thread count, and 10 to 90 percent RAM.");

using vf::test_support::host_memory;

// Runs everything already posted to the current thread, and what that posts in turn.
void drain_posted(QObject *context)
{
    // Two queued hops are needed. The first runs behind everything already queued; the second is
    // posted from inside it, so it lands behind whatever those earlier events posted. A single hop
    // would return before such follow-up work had run. The context must live on the current
    // thread, or its queued calls would run elsewhere.
    bool done = false;
    QMetaObject::invokeMethod(
        context,
        [context, &done] {
            QMetaObject::invokeMethod(context, [&done] { done = true; }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(wait_until([&] { return done; }));
}

// Reads the saved setting through a store of its own, so the tests compare what reached the disk
// and not what the service remembers. A missing file, a store that will not open and an absent
// setting all come back as nullopt.
std::optional<QString> stored_limits(const QString &path)
{
    // Checked first so that looking for a saved value does not go on to open a store where none
    // has been created.
    if (!QFile::exists(path))
        return std::nullopt;
    SqliteDesktopStateStore store(path);
    if (!store.open())
        return std::nullopt;
    return store.setting(transfer_resource_setting_key());
}

// The test thread plays the runtime thread: the command service lives here, the worker pool
// is the real one and every broadcast is counted.
class TransferResourceServiceTest : public ::testing::Test
{
protected:
    // Members are built in this order and destroyed in reverse. The path needs the directory, and
    // the pool goes before the command service, the governor and the directory that its jobs may
    // still be using.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("state.sqlite3"));
    // Shared because the service gets its own reference through the dependencies, and a test may
    // put a new governor here between cases.
    std::shared_ptr<TransferResources> governor =
        std::make_shared<TransferResources>(TransferResourceLimits{0, 70},
                                            [] { return host_memory(16 * gib, 12 * gib); });
    AgentIpcRuntimeCommandService command_service;
    AgentIpcBlockingWorkerPool pool;
    int broadcasts = 0;

    // The callback reads the fixture's governor when it is called, not the pointer copied into the
    // struct. A case that clears or replaces the copy therefore still gets a snapshot of the
    // fixture's governor.
    AgentTransferResourceService::Dependencies dependencies()
    {
        return {governor, path, true, &command_service, &pool, [this] {
                    // Counted before the sequence is formed, so each broadcast carries its own
                    // number: the first one says "101", the second "102".
                    ++broadcasts;
                    return QJsonObject{
                        {QStringLiteral("sequence"), QString::number(100 + broadcasts)},
                        {QStringLiteral("transfer_resources"),
                         governor ? transfer_resource_snapshot(*governor) : QJsonObject()},
                    };
                }};
    }

    static QJsonObject request(const QString &method, const QJsonObject &params)
    {
        return ipc::make_request(QStringLiteral("r1"), method, params);
    }

    static QJsonObject set_limits(const QJsonObject &params)
    {
        return request(QStringLiteral("transfers.resources.setLimits"), params);
    }

    static QJsonObject observation()
    {
        return request(QStringLiteral("transfers.resources.memoryObservation"), {});
    }

    // The reply, waiting for it when it comes later.
    static std::optional<QJsonObject> call(AgentTransferResourceService &service,
                                           const QJsonObject &request, bool wait = true)
    {
        // Held by shared pointer because the callback can outlive this call: with wait off, or
        // after a timeout, the service may still answer once this frame is gone.
        auto reply = std::make_shared<std::optional<QJsonObject>>();
        service.handle_ipc(request, [reply](QJsonObject response) { *reply = response; });
        // With wait off the result is whatever handle_ipc delivered before returning, so nullopt
        // then means that the service did not answer at once.
        if (wait && !wait_until([&] { return reply->has_value(); }))
            return std::nullopt;
        return *reply;
    }

    // There are two "ok" flags. The outer one says the request was handled and must be true here;
    // the one inside the returned result says whether the limits were changed, and is left to the
    // caller to check.
    static QJsonObject outcome(const QJsonObject &response)
    {
        EXPECT_TRUE(response.value(QStringLiteral("ok")).toBool()) << "outcomes are successes";
        return response.value(QStringLiteral("result")).toObject();
    }

    // Fills every worker thread until the returned semaphore is released four times.
    std::shared_ptr<QSemaphore> occupy_pool()
    {
        // Each blocked job takes one permit, so release(1) frees one worker and release(4) frees
        // them all. Jobs enqueued afterwards wait behind these. The count of four has to match the
        // pool's threads: with more threads, a save would start while the tests believe it is held
        // back.
        auto gate = std::make_shared<QSemaphore>(0);
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(pool.enqueue([gate] { gate->acquire(); }));
        return gate;
    }
};

// Runs the cases against one service, and after each one compares the reply, the broadcast count,
// the stored text and the governor's limits with what the last accepted case left behind.
TEST_F(TransferResourceServiceTest, SetLimitsAcceptsOnlyValidLimitsAndBadInputChangesNothing)
{
    AgentTransferResourceService service(dependencies());
    // Taken from the machine at run time, so "one worker too many" and "every available worker"
    // sit on either side of the real limit wherever the test runs.
    const int available = available_cpu_workers();
    // Takes raw JSON values so that cases can pass a fraction or text where a whole number
    // belongs.
    const auto limits = [](QJsonValue cpu, QJsonValue percent) {
        return QJsonObject{{QStringLiteral("cpu_workers"), cpu},
                           {QStringLiteral("memory_percent"), percent}};
    };
    struct Case
    {
        const char *name;
        QJsonObject params;
        // Empty means the parameters must be rejected; otherwise these are the limits expected in
        // the governor, the store and the reply.
        std::optional<TransferResourceLimits> accepted;
    };
    const Case cases[] = {
        {"one worker too many", limits(available + 1, 50), std::nullopt},
        {"9 percent", limits(0, 9), std::nullopt},
        {"91 percent", limits(0, 91), std::nullopt},
        {"fractional workers", limits(2.5, 50), std::nullopt},
        {"workers as text", limits(QStringLiteral("4"), 50), std::nullopt},
        {"no percent", QJsonObject{{QStringLiteral("cpu_workers"), 0}}, std::nullopt},
        {"nested under limits", QJsonObject{{QStringLiteral("limits"), limits(0, 50)}},
         std::nullopt},
        {"no params", QJsonObject(), std::nullopt},
        {"automatic, 70 percent", limits(0, 70), TransferResourceLimits{0, 70}},
        {"every available worker, 10 percent", limits(available, 10),
         TransferResourceLimits{available, 10}},
        {"automatic, 90 percent", limits(0, 90), TransferResourceLimits{0, 90}},
    };
    // Starts empty because the rejected cases come first: until one is accepted, nothing may have
    // been stored and the governor must still hold {0, 70}.
    std::optional<QString> expected_stored;
    TransferResourceLimits expected_limits{0, 70};
    for (const Case &c : cases) {
        const int broadcasts_before = broadcasts;
        const std::optional<QJsonObject> response = call(service, set_limits(c.params));
        ASSERT_TRUE(response) << c.name;
        // A rejection is an RPC error, not a success envelope with a failed result, and it is not
        // retryable since the same input would fail again. It sends no broadcast.
        if (!c.accepted) {
            const ipc::RpcResponse parsed = ipc::parse_response(*response);
            EXPECT_FALSE(parsed.ok) << c.name;
            EXPECT_EQ(parsed.error_code, QStringLiteral("invalid_params")) << c.name;
            EXPECT_EQ(parsed.error_message, invalid_params_text) << c.name;
            EXPECT_FALSE(parsed.retryable) << c.name;
            EXPECT_EQ(broadcasts, broadcasts_before) << c.name;
        } else {
            const QJsonObject result = outcome(*response);
            EXPECT_TRUE(result.value(QStringLiteral("ok")).toBool()) << c.name;
            EXPECT_EQ(result.value(QStringLiteral("error")).toString(), QString()) << c.name;
            const QJsonObject snapshot = result.value(QStringLiteral("snapshot")).toObject();
            // The answer's snapshot already shows the new limits, under its own sequence.
            EXPECT_EQ(snapshot.value(QStringLiteral("transfer_resources"))
                          .toObject()
                          .value(QStringLiteral("limits"))
                          .toObject(),
                      c.accepted->to_json())
                << c.name;
            EXPECT_EQ(result.value(QStringLiteral("sequence")),
                      snapshot.value(QStringLiteral("sequence")))
                << c.name;
            // Exactly one broadcast per accepted request, even for "automatic, 70 percent", which
            // repeats the limits the governor already has.
            EXPECT_EQ(broadcasts, broadcasts_before + 1) << c.name;
            expected_limits = *c.accepted;
            // The stored text is compared exactly, key order and lack of spaces included. For
            // automatic workers and 90 percent it is {"cpu_workers":0,"memory_percent":90}.
            expected_stored = QStringLiteral(R"({"cpu_workers":%1,"memory_percent":%2})")
                                  .arg(expected_limits.cpu_workers)
                                  .arg(expected_limits.memory_percent);
        }
        // Checked for rejected and accepted cases alike, so a rejected request that saved or
        // applied part of its input would show up here.
        EXPECT_EQ(stored_limits(path), expected_stored) << c.name;
        EXPECT_EQ(governor->snapshot().limits.cpu_workers, expected_limits.cpu_workers) << c.name;
        EXPECT_EQ(governor->snapshot().limits.memory_percent, expected_limits.memory_percent)
            << c.name;
    }
}

TEST_F(TransferResourceServiceTest, ASecondRequestWhileSavingIsBusyAndObservationIsNotBlocked)
{
    AgentTransferResourceService service(dependencies());
    // With every worker blocked, the first save stays queued, which keeps the service in its
    // saving state for as long as the test needs.
    const auto gate = occupy_pool();
    auto first = std::make_shared<std::optional<QJsonObject>>();
    service.handle_ipc(set_limits({{QStringLiteral("cpu_workers"), 0},
                                   {QStringLiteral("memory_percent"), 40}}),
                       [first](QJsonObject response) { *first = response; });
    EXPECT_FALSE(first->has_value());

    // Sent without waiting: the reply has to be there when handle_ipc returns, while the first
    // save is still held.
    const std::optional<QJsonObject> second =
        call(service, set_limits({{QStringLiteral("cpu_workers"), 0},
                                  {QStringLiteral("memory_percent"), 50}}),
             false);
    ASSERT_TRUE(second) << "answered at once";
    // Being busy is reported as a handled request with a failed result, and it still carries a
    // snapshot so that the client can show the current state.
    const QJsonObject busy = outcome(*second);
    EXPECT_FALSE(busy.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(busy.value(QStringLiteral("error")).toString(),
              QStringLiteral("Transfer settings are busy. Try again."));
    EXPECT_FALSE(busy.value(QStringLiteral("snapshot")).toObject().isEmpty());

    // The observation needs no worker, so it is answered even though the pool is full and a save
    // is pending.
    const std::optional<QJsonObject> observed = call(service, observation(), false);
    ASSERT_TRUE(observed) << "answered at once";
    EXPECT_TRUE(ipc::parse_response(*observed).ok);
    EXPECT_TRUE(observed->value(QStringLiteral("result")).toObject().contains(
        QStringLiteral("host_valid")));

    gate->release(4);
    ASSERT_TRUE(wait_until([&] { return first->has_value(); }));
    EXPECT_TRUE(outcome(**first).value(QStringLiteral("ok")).toBool());
    // 40 from the first request, not 50 from the second: the busy request was dropped, not queued
    // to run later.
    EXPECT_EQ(governor->snapshot().limits.memory_percent, 40);
    EXPECT_EQ(stored_limits(path), QStringLiteral(R"({"cpu_workers":0,"memory_percent":40})"));
}

TEST_F(TransferResourceServiceTest, FailuresAnswerWithTheirTextAndAFreshSnapshot)
{
    // These limits are acceptable in themselves, so each failure below comes from the arranged
    // dependencies and not from validation.
    const QJsonObject valid{{QStringLiteral("cpu_workers"), 0},
                            {QStringLiteral("memory_percent"), 30}};
    struct Case
    {
        const char *name;
        // Runs on the copy of the dependencies before the service is built from it. Clearing a
        // field touches only that copy, while closing the governor or stopping the pool acts on
        // the object shared with the fixture.
        std::function<void(AgentTransferResourceService::Dependencies &)> arrange;
        QString error; // empty: any non-empty text
    };
    const Case cases[] = {
        {"no governor", [](auto &d) { d.governor.reset(); },
         QStringLiteral("Transfer settings are busy. Try again.")},
        {"closed governor", [](auto &d) { d.governor->close(); },
         QStringLiteral("Transfer settings are busy. Try again.")},
        {"store not opened at start", [](auto &d) { d.state_store_available = false; },
         QStringLiteral("Local state storage is required to save transfer settings.")},
        {"no store path", [](auto &d) { d.state_database_path.clear(); },
         QStringLiteral("Local state storage is required to save transfer settings.")},
        {"pool refuses", [this](auto &) { pool.stop(0); },
         QStringLiteral("Transfer settings could not be saved. Try again.")},
        {"store cannot open",
         [this](auto &d) {
             // A plain file where the database's folder should be.
             QFile blocker(dir.filePath(QStringLiteral("not-a-folder")));
             ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
             d.state_database_path = blocker.fileName() + QStringLiteral("/state.sqlite3");
         },
         QString()},
    };
    for (const Case &c : cases) {
        // A new governor for each case, since one of them closes it and a closed one would change
        // the outcome of those that follow. It has to be made before dependencies() copies the
        // pointer.
        governor = std::make_shared<TransferResources>(TransferResourceLimits{0, 70},
                                                       [] { return host_memory(16 * gib, 12 * gib); });
        AgentTransferResourceService::Dependencies deps = dependencies();
        c.arrange(deps);
        AgentTransferResourceService service(std::move(deps));
        const int broadcasts_before = broadcasts;
        const std::optional<QJsonObject> response = call(service, set_limits(valid));
        ASSERT_TRUE(response) << c.name;
        const QJsonObject result = outcome(*response);
        EXPECT_FALSE(result.value(QStringLiteral("ok")).toBool()) << c.name;
        const QString error = result.value(QStringLiteral("error")).toString();
        // Where the text is not fixed, it must at least be present and differ from the message
        // used when a save succeeded but the governor refused the limits.
        if (c.error.isEmpty()) {
            EXPECT_FALSE(error.isEmpty()) << c.name;
            EXPECT_NE(error, QStringLiteral("Transfer settings could not be applied.")) << c.name;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
        // Unlike a rejected parameter, a failure of this kind does broadcast once, which is how
        // the answer gets its fresh snapshot.
        EXPECT_EQ(broadcasts, broadcasts_before + 1) << c.name;
        // The requested 30 percent must have reached neither the disk nor the governor, which
        // keeps the 70 it was created with.
        EXPECT_EQ(stored_limits(path), std::nullopt) << c.name;
        EXPECT_EQ(governor->snapshot().limits.memory_percent, 70) << c.name;
    }

    // Without a governor there is nothing to observe.
    AgentTransferResourceService::Dependencies deps = dependencies();
    deps.governor.reset();
    AgentTransferResourceService service(std::move(deps));
    // Here the envelope itself reports the error, whereas setLimits without a governor answers
    // with a success envelope holding a failed result.
    const ipc::RpcResponse parsed = ipc::parse_response(*call(service, observation()));
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error_code, QStringLiteral("resources_unavailable"));
    EXPECT_EQ(parsed.error_message, QStringLiteral("Transfer memory observation is unavailable."));
}

TEST_F(TransferResourceServiceTest, ALimitSavedButRefusedByAClosedGovernorIsAppliedAtTheNextStart)
{
    AgentTransferResourceService service(dependencies());
    // Holds the save in the queue so that the governor can be closed between the acceptance of the
    // request and the moment its limits are applied. Closing it earlier would give the busy answer
    // instead.
    const auto gate = occupy_pool();
    auto reply = std::make_shared<std::optional<QJsonObject>>();
    service.handle_ipc(set_limits({{QStringLiteral("cpu_workers"), 1},
                                   {QStringLiteral("memory_percent"), 25}}),
                       [reply](QJsonObject response) { *reply = response; });
    governor->close(); // the agent began to shut down while the save ran
    gate->release(4);
    ASSERT_TRUE(wait_until([&] { return reply->has_value(); }));
    const QJsonObject result = outcome(**reply);
    // The client is told of a failure although the value is on disk. The separate wording,
    // "applied" and not "saved", marks that difference.
    EXPECT_FALSE(result.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(result.value(QStringLiteral("error")).toString(),
              QStringLiteral("Transfer settings could not be applied."));

    // The next start reads the stored value into a new governor and its snapshot section.
    SqliteDesktopStateStore store(path);
    ASSERT_TRUE(store.open());
    // Plays the restart: the limits come from the store the first service wrote, and the new
    // governor starts with them without any setLimits call.
    AgentTransferMemoryAccounting restarted(load_transfer_resource_limits(&store),
                                            [] { return host_memory(16 * gib, 12 * gib); }, 1000);
    const QJsonObject section = transfer_resource_snapshot(*restarted.resources());
    EXPECT_EQ(section.value(QStringLiteral("limits")).toObject(),
              (TransferResourceLimits{1, 25}.to_json()));
    // An explicit count of one worker is also the effective count. With 0, the automatic setting,
    // the two figures could differ.
    EXPECT_EQ(section.value(QStringLiteral("effective_cpu_workers")).toInt(), 1);
    // Without an open store the defaults apply.
    const TransferResourceLimits defaults = load_transfer_resource_limits(nullptr);
    EXPECT_EQ(defaults.cpu_workers, 0);
    EXPECT_EQ(defaults.memory_percent, 70);
}

TEST_F(TransferResourceServiceTest, ServiceDestroyedWhileSavingNeverAnswersAndNothingDangles)
{
    auto service = std::make_unique<AgentTransferResourceService>(dependencies());
    const auto gate = occupy_pool();
    bool answered = false;
    service->handle_ipc(set_limits({{QStringLiteral("cpu_workers"), 0},
                                    {QStringLiteral("memory_percent"), 60}}),
                        [&answered](QJsonObject) { answered = true; });
    // Destroyed while its save still waits behind the blocked workers, so the job has to run
    // without the service.
    service.reset();
    const int broadcasts_before = broadcasts;
    // With one worker freed the pool runs its queue in order: the save, then this marker. The
    // continuation the save posts finds the service gone.
    auto save_finished = std::make_shared<std::atomic_bool>(false);
    // Enqueued after the save, so with a single worker freed it can run only once the save has
    // returned. Freeing all four at once could let the marker overtake the save.
    ASSERT_TRUE(pool.enqueue([save_finished] { save_finished->store(true); }));
    gate->release(1);
    ASSERT_TRUE(wait_until([&] { return save_finished->load(); }));
    gate->release(3);
    pool.stop(5000);
    // Drained after the save has finished, so that its continuation is already queued here and
    // gets its chance to run. Without this the checks below would pass merely because nothing had
    // been delivered.
    drain_posted(&command_service);
    EXPECT_FALSE(answered);
    EXPECT_EQ(broadcasts, broadcasts_before);
    // The save itself went through; only the answer and the apply were dropped.
    EXPECT_EQ(stored_limits(path), QStringLiteral(R"({"cpu_workers":0,"memory_percent":60})"));
    // Disk and governor now differ, 60 against 70, until a next start loads the stored value.
    EXPECT_EQ(governor->snapshot().limits.memory_percent, 70);
}

// The observer, the publisher and the store as the composition wires them, around the case's
// governor; `broadcasts` counts what the publisher sent.
struct ObservedGovernor
{
    // The governor is kept by reference in the snapshot callback and is handed to the observer, so
    // it must outlive this object. The tests declare it first for that reason.
    explicit ObservedGovernor(const TransferResources &governor)
        : publisher(
              sequence, [this](const QString &, std::int64_t, const QJsonObject &) { ++broadcasts; },
              command_service, clock, store,
              [&governor](std::int64_t) {
                  return QJsonObject{{QStringLiteral("transfer_resources"),
                                      transfer_resource_snapshot(governor)}};
              },
              0),
          observer(governor, store, publisher, command_service)
    {
    }

    // A figure of the transfer resources section last published.
    QString published(const QString &name) const
    {
        // The loaded snapshot is dereferenced directly, so call this only after something has been
        // published. Byte counts travel as decimal text, 1 GiB being "1073741824"; a JSON number
        // would come back from toString() as an empty string.
        return store.load()
            ->snapshot.value(QStringLiteral("transfer_resources"))
            .toObject()
            .value(name)
            .toString();
    }

    AgentIpcRuntimeCommandService command_service;
    AgentIpcSnapshotStore store;
    std::int64_t sequence = 0;
    // Started while it is being initialised, because a QElapsedTimer has no valid reference time
    // before start() and the publisher receives it in the constructor.
    QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    int broadcasts = 0;
    // The publisher and the observer stay last: they are built from the members above and must be
    // destroyed before them. The observer is also a QObject child of the command service, and a
    // parent deletes the children it still has. Going first, the observer detaches itself and is
    // not deleted as if it were on the heap.
    AgentSnapshotPublisher publisher;
    AgentTransferResourceSnapshotObserver observer;
};

TEST(TransferResourceSnapshotObserverTest, BroadcastsOnlyWhenAPublishedFigureChanged)
{
    TransferResources governor({0, 70}, [] { return host_memory(16 * gib, 12 * gib); });
    ObservedGovernor observed(governor);
    AgentIpcRuntimeCommandService &command_service = observed.command_service;
    AgentTransferResourceSnapshotObserver &observer = observed.observer;
    int &broadcasts = observed.broadcasts;
    EXPECT_EQ(observer.parent(), &command_service);
    // Made before the first change so that it can see the notification. Each wait() below runs the
    // event loop until the signal arrives, and the drain after it runs the check which the
    // observer queued in response.
    QSignalSpy capacity(&governor, &TransferResources::capacityChanged);

    // Before anything was published, any notification asks for a broadcast.
    ASSERT_TRUE(governor.set_limits({0, 70}));
    ASSERT_TRUE(capacity.wait(5000));
    drain_posted(&command_service);
    EXPECT_EQ(broadcasts, 1);

    // The same figures again: nothing to send.
    ASSERT_TRUE(governor.set_limits({0, 70}));
    ASSERT_TRUE(capacity.wait(5000));
    drain_posted(&command_service);
    EXPECT_EQ(broadcasts, 1);

    // A reservation changes only "managed_reserved_bytes".
    QObject holder;
    auto owner = governor.register_owner(&holder, 1);
    ASSERT_TRUE(owner);
    auto reservation = governor.reserve_memory(owner, 1 * gib);
    ASSERT_TRUE(reservation);
    ASSERT_TRUE(capacity.wait(5000));
    drain_posted(&command_service);
    EXPECT_EQ(broadcasts, 2);
    EXPECT_EQ(observed.published(QStringLiteral("managed_reserved_bytes")),
              QString::number(1 * gib));
}

// The governor notifies at every stage's end, from its own thread: on a busy runtime thread
// those notifications queue up, and each used to lock the governor and rebuild its figures,
// contending with every lane. A burst is now one check; a change after it is still seen.
TEST(TransferResourceSnapshotObserverTest, ABurstOfNotificationsQueuedBehindTheRuntimeThreadIsOneCheck)
{
    TransferResources governor({0, 70}, [] { return host_memory(16 * gib, 12 * gib); });
    // Periodic samples could send notifications of their own and upset the exact check counts
    // below.
    ASSERT_TRUE(governor.set_periodic_memory_sampling(false));
    ObservedGovernor observed(governor);
    AgentIpcRuntimeCommandService &command_service = observed.command_service;
    AgentSnapshotPublisher &publisher = observed.publisher;
    AgentTransferResourceSnapshotObserver &observer = observed.observer;
    int &broadcasts = observed.broadcasts;
    // Flushes what construction queued, then publishes a baseline to compare with. The counter is
    // cleared last so that the baseline is not counted.
    QCoreApplication::processEvents();
    drain_posted(&command_service);
    publisher.broadcast_snapshot();
    broadcasts = 0;
    const std::uint64_t before = observer.checks_for_testing();

    // Emitted from this thread without returning to the event loop, so all fifty notifications are
    // made before the queued check can run.
    for (int i = 0; i < 50; ++i)
        emit governor.capacityChanged();
    drain_posted(&command_service);
    EXPECT_EQ(observer.checks_for_testing(), before + 1);
    EXPECT_EQ(broadcasts, 0) << "nothing worth showing changed";

    // A reservation after that check is its own notification, and it is shown.
    QObject holder;
    auto owner = governor.register_owner(&holder, 1);
    ASSERT_TRUE(owner);
    auto reservation = governor.reserve_memory(owner, 1 * gib);
    ASSERT_TRUE(reservation);
    QCoreApplication::processEvents();
    drain_posted(&command_service);
    // One check for the burst and one for the reservation. A pending mark left set after the first
    // check would swallow the second, and the count would stay at before + 1.
    EXPECT_EQ(observer.checks_for_testing(), before + 2);
    EXPECT_EQ(broadcasts, 1);
    EXPECT_EQ(observed.published(QStringLiteral("managed_reserved_bytes")),
              QString::number(1 * gib));
}

// Idle, the host samples go on every second while nothing the window shows changes: a sample
// that barely moves the budget publishes nothing, one that moves it by more than a sixteenth
// publishes once.
TEST(TransferResourceSnapshotObserverTest, AnIdleSampleThatBarelyMovesTheBudgetPublishesNothing)
{
    // Atomic so that a probe running on another thread may read it while the test changes it.
    std::atomic<std::uint64_t> available{12 * gib};
    TransferResources governor({0, 70}, [&] { return host_memory(16 * gib, available.load()); });
    ASSERT_TRUE(governor.set_periodic_memory_sampling(false));
    ObservedGovernor observed(governor);
    AgentIpcRuntimeCommandService &command_service = observed.command_service;
    AgentSnapshotPublisher &publisher = observed.publisher;
    int &broadcasts = observed.broadcasts;
    // What the start-up notified goes out first.
    QCoreApplication::processEvents();
    drain_posted(&command_service);
    publisher.broadcast_snapshot();
    broadcasts = 0;
    // One host sample from end to end: change the figure, make the governor probe again, deliver
    // its notification, then run the check the observer queued. Skipping the last steps would read
    // the broadcast count too early.
    const auto sample = [&](std::uint64_t bytes) {
        available = bytes;
        governor.refresh_memory();
        QCoreApplication::processEvents();
        drain_posted(&command_service);
    };
    // Small drifts around the 12 GiB baseline: 32 MiB below it, about 51 MiB above it, then back.
    // The first is 1/384 of the available memory, far below the sixteenth that counts as a change.
    for (const std::uint64_t bytes : {12 * gib - gib / 32, 12 * gib + gib / 20, 12 * gib})
        sample(bytes);
    EXPECT_EQ(broadcasts, 0) << "nothing worth showing changed";
    // Drops the available memory by 4 GiB, a third of the baseline, which moves the budget well
    // past the threshold.
    sample(8 * gib);
    EXPECT_EQ(broadcasts, 1);
    EXPECT_EQ(observed.published(QStringLiteral("memory_budget_bytes")),
              QString::number(governor.snapshot().memory_budget_bytes));
}

// The Linux probe over a scripted /proc tree, through the accounting and its sampler thread.
TEST(AgentTransferMemoryWiringTest, BudgetFollowsAScriptedProbeThroughTheSampler)
{
    QTemporaryDir root;
    const auto write = [&](const QString &name, const QByteArray &text) {
        const QString file = root.filePath(name);
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file + QStringLiteral(".tmp"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(text);
        out.close();
        // Renamed into place so the sampler never reads half a file.
        QFile::remove(file);
        // QFile::rename does not replace an existing file, hence the removal just before. A probe
        // may fall into the short gap between the two, which is why the checks below poll for the
        // expected state instead of looking once.
        ASSERT_TRUE(QFile::rename(out.fileName(), file));
    };
    // Figures are in KiB, as in /proc/meminfo, so 16 * 1024 * 1024 stands for 16 GiB.
    const auto meminfo = [](std::uint64_t total_kib, std::uint64_t available_kib) {
        return QStringLiteral("MemTotal: %1 kB\nMemAvailable: %2 kB\n")
            .arg(total_kib)
            .arg(available_kib)
            .toUtf8();
    };
    write(QStringLiteral("proc/self/statm"), "5000 1000 300 10 0 900 0\n");
    write(QStringLiteral("proc/meminfo"), meminfo(16 * 1024 * 1024, 12 * 1024 * 1024));
    // Only the proc side of the tree is ever written; the cgroup path names a directory that does
    // not exist.
    vorlen::native::memory_detail::LinuxMemorySources sources{root.filePath(QStringLiteral("proc")),
                                                              root.filePath(QStringLiteral("cgroup"))};
    // Shared with the probe callback, which is copied into the accounting and may be called from
    // the sampler thread. It is never set in this test.
    auto stop = std::make_shared<std::atomic_bool>(false);
    AgentTransferMemoryAccounting accounting(
        {0, 50}, [sources, stop] { return vorlen::native::memory_detail::probe_linux_memory(stop.get(), sources); },
        5);
    const auto governor = accounting.resources();
    // What the governor should make of the tree as it stands.
    const auto expected_budget = [&] {
        TransferHostMemory probed = vorlen::native::memory_detail::probe_linux_memory(nullptr, sources);
        probed.peers_complete = true; // no peer is connected
        return vorlen::native::evaluate_transfer_memory_budget(probed, 50, 0);
    };
    EXPECT_FALSE(governor->snapshot().admission_sample_valid) << "nothing before start";
    ASSERT_TRUE(accounting.start());
    // While memory is held the sampler follows the host; idle, it rests.
    QObject holder;
    const auto owner = governor->register_owner(&holder, 1);
    // The first valid sample has to arrive before memory is requested, since a reservation is
    // granted from a budget and there is none yet.
    ASSERT_TRUE(wait_until([&] { return governor->snapshot().admission_sample_valid; }));
    auto held = governor->reserve_memory(owner, 1024 * 1024);
    ASSERT_TRUE(held);

    struct Step
    {
        std::uint64_t total_kib;
        std::uint64_t available_kib;
    };
    // In GiB, available of total: 12 of 16, then 3 of 16, then 7 of 8. The steps cover a fall in
    // free memory at the same size and a change of the total.
    const Step steps[] = {{16 * 1024 * 1024, 12 * 1024 * 1024},
                          {16 * 1024 * 1024, 3 * 1024 * 1024},
                          {8 * 1024 * 1024, 7 * 1024 * 1024}};
    for (const Step &step : steps) {
        write(QStringLiteral("proc/meminfo"), meminfo(step.total_kib, step.available_kib));
        const auto budget = expected_budget();
        ASSERT_TRUE(budget.valid);
        EXPECT_TRUE(wait_until([&] {
            const auto s = governor->snapshot();
            return s.admission_sample_valid && s.memory_budget_bytes == budget.bytes;
        })) << step.available_kib;
    }

    // Unusable figures (more available than total) invalidate the sample.
    write(QStringLiteral("proc/meminfo"), meminfo(4 * 1024 * 1024, 5 * 1024 * 1024));
    EXPECT_TRUE(wait_until([&] { return !governor->snapshot().admission_sample_valid; }));

    // Given back, the memory is nobody's: the sampler rests, and the host's change since is
    // what the next request is granted from.
    write(QStringLiteral("proc/meminfo"), meminfo(16 * 1024 * 1024, 12 * 1024 * 1024));
    // The sample must be valid again before the memory is given back: once the sampler rests, it
    // would not pick up the repaired file by itself.
    ASSERT_TRUE(wait_until([&] { return governor->snapshot().admission_sample_valid; }));
    held.reset();
    // Waiting for the rest state ensures that the next change of the file goes unseen by the
    // sampler, so only the request itself can bring the new figures in.
    ASSERT_TRUE(wait_until([&] { return governor->memory_sampling_parked(); }));
    write(QStringLiteral("proc/meminfo"), meminfo(16 * 1024 * 1024, 3 * 1024 * 1024));
    const auto budget = expected_budget();
    ASSERT_TRUE(budget.valid);
    // One byte over the budget for 3 GiB available must be refused. Judged by the older 12 GiB
    // sample the request could pass, so the refusal and the budget checked next show that the host
    // was read again.
    EXPECT_FALSE(governor->reserve_memory(owner, budget.bytes + 1));
    EXPECT_EQ(governor->snapshot().memory_budget_bytes, budget.bytes);
    // The refused request is withdrawn before the same owner asks again. The exact budget is then
    // granted, which places the limit between budget.bytes and budget.bytes + 1.
    governor->withdraw_memory_request(owner);
    EXPECT_TRUE(governor->reserve_memory(owner, budget.bytes));
    EXPECT_TRUE(accounting.stop());
}

// Teardown in the composition's order while a transfer still holds memory: the service, the
// observer and the accounting go first, the reservation is released last.
TEST(AgentTransferMemoryWiringTest, TeardownWithOutstandingReservationsReleasesSafely)
{
    // Held by unique_ptr so that it can be destroyed in the middle of the test, while the
    // reservation made from its governor lives on.
    auto accounting = std::make_unique<AgentTransferMemoryAccounting>(
        TransferResourceLimits{0, 70}, [] { return host_memory(16 * gib, 12 * gib); }, 5);
    std::shared_ptr<TransferResources> governor = accounting->resources();
    ASSERT_TRUE(accounting->start());
    ASSERT_TRUE(wait_until([&] { return governor->snapshot().admission_sample_valid; }));

    QObject holder;
    auto owner = governor->register_owner(&holder, 2);
    ASSERT_TRUE(owner);
    auto reservation = governor->reserve_memory(owner, 1 * gib);
    ASSERT_TRUE(reservation);
    // Observes the governor's lifetime without extending it. The check further down fails if the
    // service, the observer or the reservation keeps a strong reference.
    std::weak_ptr<TransferResources> weak = governor;

    {
        AgentIpcRuntimeCommandService command_service;
        AgentIpcSnapshotStore store;
        std::int64_t sequence = 0;
        QElapsedTimer clock;
        clock.start();
        AgentSnapshotPublisher publisher(
            sequence, {}, command_service, clock, store,
            [&](std::int64_t) { return QJsonObject{{QStringLiteral("transfer_resources"), transfer_resource_snapshot(*governor)}}; },
            1000);
        // This and the service are on the heap so the test can choose when they go. Both must be
        // gone before the publisher, store, pool and command service that they were given, which
        // end with the block.
        auto observer = std::make_unique<AgentTransferResourceSnapshotObserver>(
            *governor, store, publisher, command_service);
        AgentIpcBlockingWorkerPool pool;
        // Built without a usable store because no request is sent; only its construction and
        // destruction matter. Its copy of the governor pointer is dropped with it.
        auto service = std::make_unique<AgentTransferResourceService>(
            AgentTransferResourceService::Dependencies{governor, QString(), false, &command_service,
                                                       &pool, [&] { return publisher.broadcast_snapshot(); }});
        service.reset();
        observer.reset();
    }
    // Sampling is stopped before the accounting is destroyed. After that the test's own pointer is
    // the last strong reference, and resetting it must end the governor.
    ASSERT_TRUE(accounting->stop());
    accounting.reset();
    governor.reset();
    EXPECT_TRUE(weak.expired()) << "the accounting held the last governor reference";

    // The transfer lets go after its governor is gone.
    EXPECT_TRUE(reservation->active());
    EXPECT_EQ(reservation->granted_bytes(), 1 * gib);
    reservation.reset();
    owner.reset();
}

TEST(AgentVaultLaneCountTest, OneBlockUploadsGetThirtyTwoLanesUnlessTransfersRunOneAtATime)
{
    // Pairs of configured transfers and expected lanes. 0 and 1 both give a single lane, 2 up to
    // 32 is raised to 32, and a larger setting such as 40 is kept.
    const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 1}, {1, 1}, {2, 32}, {8, 32}, {16, 32}, {40, 40}};
    for (const auto &[configured, lanes] : cases)
        EXPECT_EQ(agent_vault_lane_count(configured), lanes) << configured;
}

TEST(AgentNetworkWorkerCountTest, SharesBlockWorkersAcrossLanes)
{
    struct Case
    {
        std::int32_t lanes, max_active, workers, blocks, expected;
    };
    // With 8 workers and 4 blocks, two active lanes get 4 each, 8 in all, and allowing 5 transfers
    // on 2 lanes adds nothing. On 8 lanes with 2 transfers those 8 are joined by one for each of
    // the 6 other lanes, giving 14. A limit of one transfer stays at 4 however many lanes there
    // are. Zero workers or blocks still give a positive count, and the last case must stop at the
    // largest int32 value instead of overflowing.
    const Case cases[] = {
        {1, 1, 8, 4, 4},   {2, 2, 8, 4, 8},   {2, 5, 8, 4, 8},  {2, 1, 8, 4, 4},
        {2, 2, 3, 4, 4},   {2, 0, 8, 0, 1},   {2, 2, 0, 4, 2},
        // The lanes beyond the configured transfers run one-block uploads: one worker each.
        {8, 2, 8, 4, 14},  {8, 1, 8, 4, 4},   {16, 16, 8, 4, 24},
        {2, 2, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::int32_t>::max()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(agent_network_worker_count(c.lanes, c.max_active, c.workers, c.blocks), c.expected)
            << c.lanes << ' ' << c.max_active << ' ' << c.workers << ' ' << c.blocks;
}

TEST(AgentRuntimeJoinTest, OnlyTheGovernorsThreadMayWaitWhileServicingIt)
{
    // Created on the test thread, which makes that the governor's owning thread. The first join is
    // therefore allowed, and its operation has run by the time the call returns.
    TransferResources governor({0, 70}, [] { return host_memory(16 * gib, 12 * gib); });
    QObject context;
    bool ran = false;
    EXPECT_TRUE(agent_join_runtime_operation(&context, [&] { ran = true; }, &governor));
    EXPECT_TRUE(ran);

    std::string error;
    // The exception is caught inside the thread, because one that left the thread function would
    // end the process. Only its text is carried out, and if nothing is thrown the text stays empty
    // and the comparison fails.
    std::thread other([&] {
        try {
            agent_join_runtime_operation(&context, [] {}, &governor);
        } catch (const std::logic_error &e) {
            error = e.what();
        }
    });
    // Joined before the text is read, so the two threads never touch the string at the same time.
    other.join();
    EXPECT_EQ(error, "Agent runtime joins require the transfer governor's owning thread.");
}

} // namespace agent_transfer_resource_service_test
