// The vault transfer lanes with real threads and stand-in workers, the state database connection
// a lane keeps, and the sign-out reset that cancels the workers running on them.
#include "desktop_agent/runtime/desktop_agent_runtime_composition_hooks.h"
#include "desktop_agent/transfers/desktop_agent_transfer_queue_ipc_service.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service_testing.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_lane_state_store.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_lane_pool.h"

#include "core/logger.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/vault/vault_transfer_worker.h"
#include "native_relay/vault/vault_transfer_worker_testing.h"
#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QPointer>
#include <QSqlDatabase>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace vorlen::desktop::agent_detail::agent_vault_lanes_test {

using vault::VaultTransferWorker;
using Seam = vault::VaultTransferWorkerTesting;

QJsonObject figures(int capacity, int busy, int available)
{
    return QJsonObject{{QStringLiteral("capacity"), capacity},
                       {QStringLiteral("busy"), busy},
                       {QStringLiteral("available"), available}};
}

// A worker whose run reports the lane it runs on and then holds the lane until the test lets
// it go or the worker is cancelled.
struct StandIn
{
    QPointer<VaultTransferWorker> worker;
    std::shared_ptr<QSemaphore> running = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> release = std::make_shared<QSemaphore>();
    std::shared_ptr<QString> lane = std::make_shared<QString>();
    std::shared_ptr<std::atomic_bool> saw_cancel = std::make_shared<std::atomic_bool>(false);
    std::shared_ptr<std::atomic_bool> finished_here = std::make_shared<std::atomic_bool>(false);
};

// A deaf stand-in ignores its cancel and holds its lane until its `release` is given, or 10 s
// at most. A nested one runs its lane's events while it holds it, as a block's network wait does.
StandIn make_stand_in(QObject *receiver, const QString &id, bool deaf = false, bool nested = false)
{
    StandIn s;
    vault::VaultUploadTransferRequest request;
    request.transfer_id = id;
    auto *worker = new VaultTransferWorker(std::move(request));
    s.worker = worker;
    const auto stop = Seam::stop(*worker);
    Seam::replace_run(*worker, [s, stop, deaf, nested] {
        *s.lane = QThread::currentThread()->objectName();
        s.running->release();
        if (nested) {
            while (!stop->cancelled.load() && !s.release->tryAcquire(1, 10))
                QCoreApplication::processEvents();
        } else if (deaf) {
            // A run stuck in a system call: past the stop time-out, deaf to its flags.
            (void)s.release->tryAcquire(1, 10000);
        } else {
            while (!stop->cancelled.load() && !s.release->tryAcquire(1, 10)) {
            }
        }
        s.saw_cancel->store(stop->cancelled.load());
    });
    // Queued to the test's thread, as the coordinator receives it on the runtime thread.
    QObject::connect(worker, &VaultTransferWorker::finished, receiver,
                     [flag = s.finished_here, receiver](const vault::VaultTransferSnapshot &) {
                         flag->store(QThread::currentThread() == receiver->thread());
                     });
    return s;
}

bool runs(const StandIn &s)
{
    return s.running->tryAcquire(1, 5000);
}

TEST(AgentVaultTransferLanes, ARequestedCountGivesOneToThirtyTwoLanesNamedInOrder)
{
    struct Case
    {
        int requested;
        int lanes;
    };
    for (const Case c : {Case{0, 1}, Case{-3, 1}, Case{1, 1}, Case{2, 2}, Case{5, 5}, Case{8, 8}, Case{32, 32}, Case{40, 32}}) {
        QObject receiver;
        AgentVaultTransferLanePool pool(c.requested);
        EXPECT_EQ(pool.snapshot(), figures(c.lanes, 0, c.lanes)) << c.requested;
        std::vector<StandIn> started;
        for (int i = 0; i < c.lanes; ++i) {
            started.push_back(make_stand_in(&receiver, QStringLiteral("t-%1").arg(i)));
            ASSERT_TRUE(pool.start(started.back().worker)) << c.requested;
            ASSERT_TRUE(runs(started.back()));
            EXPECT_EQ(*started.back().lane, QStringLiteral("VaultTransferLane-%1").arg(i + 1));
        }
        EXPECT_FALSE(pool.hasAvailableLane()) << c.requested;
        for (const StandIn &s : started)
            s.release->release();
        pool.stop(-1);
    }
}

TEST(AgentVaultTransferLanes, TheFirstFreeLaneTakesTheNextWorkerAndAFullPoolRefuses)
{
    QObject receiver;
    AgentVaultTransferLanePool pool(2);
    StandIn first = make_stand_in(&receiver, QStringLiteral("first"));
    StandIn second = make_stand_in(&receiver, QStringLiteral("second"));
    ASSERT_TRUE(pool.start(first.worker));
    ASSERT_TRUE(pool.start(second.worker));
    ASSERT_TRUE(runs(first) && runs(second));
    EXPECT_EQ(*first.lane, QStringLiteral("VaultTransferLane-1"));
    EXPECT_EQ(*second.lane, QStringLiteral("VaultTransferLane-2"));

    StandIn third = make_stand_in(&receiver, QStringLiteral("third"));
    EXPECT_FALSE(pool.start(third.worker));
    EXPECT_EQ(pool.snapshot(), figures(2, 2, 0));
    EXPECT_EQ(third.worker->thread(), QThread::currentThread()) << "a refused worker stays here";

    // The first lane's worker ends; its snapshot reaches this thread through a queued signal.
    first.release->release();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return first.finished_here->load(); }));
    pool.release(first.worker);
    EXPECT_EQ(pool.snapshot(), figures(2, 1, 1));
    ASSERT_TRUE(pool.start(third.worker));
    ASSERT_TRUE(runs(third));
    EXPECT_EQ(*third.lane, QStringLiteral("VaultTransferLane-1")) << "first free, not round robin";

    pool.stop(-1);
    EXPECT_EQ(pool.snapshot(), figures(0, 0, 0));
    EXPECT_TRUE(second.saw_cancel->load() && third.saw_cancel->load());
    // The lanes' end deleted the workers still alive on them.
    EXPECT_TRUE(first.worker.isNull() && second.worker.isNull() && third.worker.isNull());
}

// A one-block upload may wait on a busy lane behind its running worker, one a lane, so the lane
// goes on to it without a round trip through the runtime thread. It starts only once the running
// worker's run has returned, even while that run turns the lane's event loop.
TEST(AgentVaultTransferLanes, AWorkerQueuedBehindABusyLaneStartsOnlyOnceTheRunningOneReturns)
{
    QObject receiver;
    AgentVaultTransferLanePool pool(1);
    StandIn first = make_stand_in(&receiver, QStringLiteral("first"), false, true);
    StandIn second = make_stand_in(&receiver, QStringLiteral("second"));
    StandIn third = make_stand_in(&receiver, QStringLiteral("third"));
    EXPECT_TRUE(pool.hasRoomBehind());
    ASSERT_TRUE(pool.startBehind(first.worker)) << "a free lane takes it at once";
    ASSERT_TRUE(runs(first));
    EXPECT_FALSE(pool.start(second.worker));
    ASSERT_TRUE(pool.startBehind(second.worker));
    EXPECT_EQ(second.worker->thread(), first.worker->thread());
    EXPECT_FALSE(pool.hasRoomBehind());
    EXPECT_FALSE(pool.startBehind(third.worker)) << "one waits a lane";
    EXPECT_EQ(third.worker->thread(), QThread::currentThread());
    EXPECT_EQ(pool.snapshot(), figures(1, 1, 0));

    // Posted after the hand-over, so once it has run, the running worker's nested loop has
    // delivered the hand-over too.
    std::atomic_bool delivered = false;
    QMetaObject::invokeMethod(first.worker, [&delivered] { delivered.store(true); }, Qt::QueuedConnection);
    ASSERT_TRUE(vf::test_support::wait_until([&] { return delivered.load(); }))
        << "the lane is held: the one behind started inside the running one's loop";
    EXPECT_FALSE(second.running->tryAcquire(1, 0)) << "it ran inside the running worker";

    first.release->release();
    ASSERT_TRUE(runs(second));
    EXPECT_EQ(*second.lane, QStringLiteral("VaultTransferLane-1"));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return first.finished_here->load(); }));
    pool.release(first.worker);
    EXPECT_EQ(pool.snapshot(), figures(1, 1, 0)) << "the lane stays busy with the one behind";
    EXPECT_TRUE(pool.hasRoomBehind());
    ASSERT_TRUE(pool.startBehind(third.worker));
    second.release->release();
    ASSERT_TRUE(runs(third));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return second.finished_here->load(); }));
    pool.release(second.worker);
    EXPECT_EQ(pool.snapshot(), figures(1, 1, 0));
    pool.stop(-1);
    EXPECT_TRUE(third.saw_cancel->load());
}

// A sign-out cancels the running worker and the one waiting behind it: the one behind still
// starts once the running one returns, ends at once without running, and reports its end, so
// both lanes' places are given back.
TEST(AgentVaultTransferLanes, AWorkerCancelledWhileWaitingBehindAnotherEndsAtItsStartWithoutRunning)
{
    QObject receiver;
    AgentVaultTransferLanePool pool(1);
    StandIn running = make_stand_in(&receiver, QStringLiteral("running"), false, true);
    StandIn waiting = make_stand_in(&receiver, QStringLiteral("waiting"));
    ASSERT_TRUE(pool.startBehind(running.worker));
    ASSERT_TRUE(runs(running));
    ASSERT_TRUE(pool.startBehind(waiting.worker));
    running.worker->cancel();
    waiting.worker->cancel();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return running.finished_here->load() && waiting.finished_here->load(); }));
    EXPECT_TRUE(running.saw_cancel->load());
    EXPECT_FALSE(waiting.running->tryAcquire(1, 0)) << "the cancelled one ran";
    pool.release(running.worker);
    EXPECT_EQ(pool.snapshot(), figures(1, 1, 0));
    pool.release(waiting.worker);
    EXPECT_EQ(pool.snapshot(), figures(1, 0, 1));
    pool.stop(-1);
}

// Nothing waits behind a worker that `start` placed (a download, a larger upload): it may hold
// its lane for minutes while the other lanes free up.
TEST(AgentVaultTransferLanes, NothingWaitsBehindAWorkerThatIsNotBrief)
{
    QObject receiver;
    AgentVaultTransferLanePool pool(2);
    StandIn long_run = make_stand_in(&receiver, QStringLiteral("long"));
    StandIn brief = make_stand_in(&receiver, QStringLiteral("brief"));
    StandIn waiting = make_stand_in(&receiver, QStringLiteral("waiting"));
    ASSERT_TRUE(pool.start(long_run.worker));
    ASSERT_TRUE(pool.startBehind(brief.worker));
    ASSERT_TRUE(runs(long_run) && runs(brief));
    EXPECT_EQ(*brief.lane, QStringLiteral("VaultTransferLane-2"));
    ASSERT_TRUE(pool.startBehind(waiting.worker));
    EXPECT_EQ(waiting.worker->thread(), brief.worker->thread()) << "behind the brief one only";
    pool.stop(-1);
    EXPECT_TRUE(long_run.saw_cancel->load() && brief.saw_cancel->load());
}

// With room for three behind each lane, the least loaded lane takes the next brief worker, and a
// lane goes from each to the next by itself: nothing is released here until all have run, as
// when the runtime thread is too busy to hand anything on. A placed worker is on one lane only.
TEST(AgentVaultTransferLanes, SeveralBriefWorkersWaitBehindEachLaneAndRunInTurnWithoutThisThread)
{
    QObject receiver;
    AgentVaultTransferLanePool pool(2, 3);
    EXPECT_EQ(pool.briefBehind(), 3);
    StandIn first = make_stand_in(&receiver, QStringLiteral("first"), false, true);
    StandIn second = make_stand_in(&receiver, QStringLiteral("second"), false, true);
    ASSERT_TRUE(pool.startBehind(first.worker) && pool.startBehind(second.worker));
    ASSERT_TRUE(runs(first) && runs(second));
    std::vector<StandIn> waiting;
    for (int i = 0; i < 6; ++i) {
        waiting.push_back(make_stand_in(&receiver, QStringLiteral("w-%1").arg(i)));
        ASSERT_TRUE(pool.startBehind(waiting.back().worker)) << i;
        EXPECT_EQ(waiting.back().worker->thread(), (i % 2 == 0 ? first : second).worker->thread())
            << i << ": the lane holding fewer";
    }
    EXPECT_FALSE(pool.startBehind(waiting.front().worker)) << "a placed worker is placed again";
    StandIn extra = make_stand_in(&receiver, QStringLiteral("extra"));
    EXPECT_FALSE(pool.hasRoomBehind());
    EXPECT_FALSE(pool.startBehind(extra.worker)) << "three wait a lane";
    EXPECT_EQ(pool.snapshot(), figures(2, 2, 0));

    first.release->release();
    for (int i : {0, 2, 4}) {
        ASSERT_TRUE(runs(waiting[i])) << i;
        EXPECT_EQ(*waiting[i].lane, QStringLiteral("VaultTransferLane-1"));
        if (i < 4) {
            EXPECT_FALSE(waiting[i + 2].running->tryAcquire(1, 0)) << "two ran at once on one lane";
        }
        waiting[i].release->release();
    }
    second.release->release();
    for (int i : {1, 3, 5}) {
        ASSERT_TRUE(runs(waiting[i])) << i;
        EXPECT_EQ(*waiting[i].lane, QStringLiteral("VaultTransferLane-2"));
        waiting[i].release->release();
    }
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        return std::all_of(waiting.begin(), waiting.end(), [](const StandIn &s) { return s.finished_here->load(); });
    }));
    EXPECT_EQ(pool.snapshot(), figures(2, 2, 0)) << "the lanes stay busy until each is released";
    for (const StandIn *s : {&first, &second})
        pool.release(s->worker);
    for (const StandIn &s : waiting)
        pool.release(s.worker);
    EXPECT_EQ(pool.snapshot(), figures(2, 0, 2));
    pool.stop(-1);
}

// What stops a waiting brief worker before its turn (its cancel, its pause, a sign-out's shutdown
// request) ends it at its start without running, each reporting its end as that control says.
TEST(AgentVaultTransferLanes, BriefWorkersStoppedWhileWaitingBehindEndAtTheirTurnWithoutRunning)
{
    enum class Stop { cancel, pause, shutdown };
    struct Case
    {
        const char *name;
        Stop stop;
        vault::VaultTransferState ends;
    };
    for (const Case c : {Case{"cancel", Stop::cancel, vault::VaultTransferState::cancelled},
                         Case{"pause", Stop::pause, vault::VaultTransferState::paused},
                         Case{"shutdown", Stop::shutdown, vault::VaultTransferState::cancelled}}) {
        SCOPED_TRACE(c.name);
        QObject receiver;
        AgentVaultTransferLanePool pool(1, 3);
        StandIn running = make_stand_in(&receiver, QStringLiteral("running"), false, true);
        ASSERT_TRUE(pool.startBehind(running.worker));
        ASSERT_TRUE(runs(running));
        std::vector<StandIn> waiting;
        auto ended = std::make_shared<std::vector<vault::VaultTransferState>>();
        for (int i = 0; i < 3; ++i) {
            waiting.push_back(make_stand_in(&receiver, QStringLiteral("w-%1").arg(i)));
            QObject::connect(waiting.back().worker, &VaultTransferWorker::finished, &receiver,
                             [ended](const vault::VaultTransferSnapshot &s) { ended->push_back(s.state); });
            ASSERT_TRUE(pool.startBehind(waiting.back().worker));
        }
        for (StandIn &s : waiting) {
            if (c.stop == Stop::cancel)
                s.worker->cancel();
            else if (c.stop == Stop::pause)
                s.worker->pause();
        }
        if (c.stop == Stop::shutdown)
            pool.requestShutdown();
        else
            running.release->release();
        ASSERT_TRUE(vf::test_support::wait_until([&] { return ended->size() == waiting.size(); }));
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            EXPECT_FALSE(waiting[i].running->tryAcquire(1, 0)) << i << " ran";
            EXPECT_EQ(ended->at(i), c.ends) << i;
        }
        for (const StandIn &s : waiting)
            pool.release(s.worker);
        pool.release(running.worker);
        EXPECT_EQ(pool.snapshot(), figures(1, 0, 1));
        pool.stop(-1);
    }
}

TEST(AgentVaultTransferLanes, StartIsAcceptedAfterAShutdownRequestAndRefusedAfterStop)
{
    QObject receiver;
    AgentVaultTransferLanePool pool(1);
    StandIn running = make_stand_in(&receiver, QStringLiteral("running"));
    ASSERT_TRUE(pool.start(running.worker));
    ASSERT_TRUE(runs(running));
    pool.requestShutdown();
    // The running worker was cancelled, but only the caller frees its lane.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return running.finished_here->load(); }));
    EXPECT_TRUE(running.saw_cancel->load());
    EXPECT_EQ(pool.snapshot(), figures(1, 1, 0));
    pool.release(running.worker);

    StandIn late = make_stand_in(&receiver, QStringLiteral("late"));
    EXPECT_TRUE(pool.start(late.worker));
    pool.stop(1500);
    StandIn refused = make_stand_in(&receiver, QStringLiteral("refused"));
    EXPECT_FALSE(pool.start(refused.worker));
    EXPECT_EQ(pool.capacity(), 0);
    delete refused.worker;
}

TEST(AgentVaultTransferLanes, RefusesWhatItCannotMoveAndIgnoresAStranger)
{
    QObject receiver;
    AgentVaultTransferLanePool pool(2);
    EXPECT_FALSE(pool.start(nullptr));
    QObject parent;
    vault::VaultUploadTransferRequest request;
    auto *owned = new VaultTransferWorker(request, &parent);
    EXPECT_FALSE(pool.start(owned)) << "a worker with a parent cannot change threads";
    EXPECT_EQ(owned->thread(), QThread::currentThread());
    pool.release(&parent);
    pool.release(nullptr);
    EXPECT_EQ(pool.snapshot(), figures(2, 0, 2));
}

TEST(AgentVaultTransferLanes, StopRunsOnceAndDeletesEachLaneOnce)
{
    for (const bool stop_twice : {true, false}) {
        QObject receiver;
        auto pool = std::make_unique<AgentVaultTransferLanePool>(2);
        std::vector<StandIn> started;
        auto deleted = std::make_shared<std::vector<int>>(2, 0);
        for (int i = 0; i < 2; ++i) {
            started.push_back(make_stand_in(&receiver, QStringLiteral("t-%1").arg(i)));
            ASSERT_TRUE(pool->start(started.back().worker));
            ASSERT_TRUE(runs(started.back()));
            started.back().release->release();
        }
        for (int i = 0; i < 2; ++i) {
            // The lane object itself lives here; its destruction is seen here.
            QThread *lane = started[static_cast<std::size_t>(i)].worker->thread();
            QObject::connect(lane, &QObject::destroyed, [deleted, i] { ++(*deleted)[static_cast<std::size_t>(i)]; });
        }
        pool->stop(1500);
        if (stop_twice)
            pool->stop(1500);
        EXPECT_EQ(*deleted, (std::vector<int>{1, 1})) << stop_twice;
        pool.reset();
        EXPECT_EQ(*deleted, (std::vector<int>{1, 1})) << stop_twice;
    }
}

TEST(AgentVaultTransferLanes, AWorkerDeafToItsCancelPastTheTimeOutGivesOneWarning)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Logger::ResetForTesting();
    Logger::Init("lanes", triv::trace, 1 << 20, 1, dir.path().toStdString(), false);
    QObject receiver;
    const QString log_path = QDir(dir.path()).filePath(QStringLiteral("lanes.log"));
    const auto warned = [log_path] {
        QFile log(log_path);
        return log.open(QIODevice::ReadOnly) && log.readAll().contains("vault_transfer_lane_stop_timeout");
    };
    {
        AgentVaultTransferLanePool pool(2);
        StandIn deaf = make_stand_in(&receiver, QStringLiteral("deaf"), true);
        ASSERT_TRUE(pool.start(deaf.worker));
        ASSERT_TRUE(runs(deaf));
        // The run ends only once the stop has given up waiting for it and said so: the stop's
        // own wait lets it go once the warning is written.
        bool released = false;
        pool.stop(50, [&] {
            if (!released && warned()) {
                released = true;
                deaf.release->release();
            }
        });
        EXPECT_TRUE(released);
        // Returned only once the run had ended, cancel flag set all along.
        EXPECT_TRUE(deaf.saw_cancel->load());
        EXPECT_EQ(pool.snapshot(), figures(0, 0, 0));
    }
    Logger::ResetForTesting();
    QFile file(log_path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList warnings;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const qsizetype at = line.indexOf(QLatin1String("desktop_agent vault_transfer_lane"));
        if (at >= 0)
            warnings << line.mid(at);
    }
    EXPECT_EQ(warnings, QStringList{QStringLiteral(
                            "desktop_agent vault_transfer_lane_stop_timeout lane=VaultTransferLane-1")});
}

// What one cancel found: whether the worker was still listed and the queue control still
// current, so the order of the reset shows.
struct CancelSeen
{
    VaultTransferWorker *worker;
    bool still_listed;
    quint64 control_generation;
};

// Runs `body` on a thread of its own, as a lane runs its checkpoints, and waits for it to end.
void on_a_lane(const std::function<void()> &body)
{
    std::unique_ptr<QThread> lane(QThread::create(body));
    lane->start();
    ASSERT_TRUE(lane->wait(QDeadlineTimer(60000)));
}

// A lane keeps one connection for its checkpoints; a database file replaced under it (a reset
// that made a new one) is opened anew, so nothing is written to the file that is gone; and
// each thread's connection is its own and closes when its thread ends.
TEST(AgentVaultLaneStateStore, OneConnectionPerThreadOpenedAnewForAReplacedFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.sqlite"));
    QString first_connection;
    QString lane_connection;
    on_a_lane([&] {
        QString error;
        SqliteDesktopStateStore *first = lane_state_store(path, &error);
        ASSERT_NE(first, nullptr) << error.toStdString();
        first_connection = first->connection_name();
        ASSERT_TRUE(first->set_setting(QStringLiteral("k"), QStringLiteral("one"), &error)) << error.toStdString();
        SqliteDesktopStateStore *again = lane_state_store(path, &error);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->connection_name(), first_connection);

        // A new database takes the old one's place.
        const QString fresh_path = dir.filePath(QStringLiteral("fresh.sqlite"));
        {
            SqliteDesktopStateStore fresh(fresh_path);
            ASSERT_TRUE(fresh.open(&error)) << error.toStdString();
        }
        for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(path + suffix);
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(QFile::rename(fresh_path, path));
        SqliteDesktopStateStore *reopened = lane_state_store(path, &error);
        ASSERT_NE(reopened, nullptr) << error.toStdString();
        lane_connection = reopened->connection_name();
        EXPECT_NE(lane_connection, first_connection);
        EXPECT_FALSE(QSqlDatabase::contains(first_connection));
        ASSERT_TRUE(reopened->set_setting(QStringLiteral("k"), QStringLiteral("two"), &error)) << error.toStdString();
        SqliteDesktopStateStore reader(path);
        ASSERT_TRUE(reader.open(&error)) << error.toStdString();
        EXPECT_EQ(reader.setting(QStringLiteral("k")), std::optional<QString>(QStringLiteral("two")));
    });
    // Closed by the thread's own ending, which can finish just after the wait returns.
    EXPECT_TRUE(vf::test_support::wait_until([&] { return !QSqlDatabase::contains(lane_connection); }));

    QString other_connection;
    on_a_lane([&] {
        QString error;
        if (SqliteDesktopStateStore *own = lane_state_store(path, &error))
            other_connection = own->connection_name();
    });
    EXPECT_FALSE(other_connection.isEmpty());
    EXPECT_NE(other_connection, lane_connection);
    EXPECT_TRUE(vf::test_support::wait_until([&] { return !QSqlDatabase::contains(other_connection); }));
}

// A lane's own variables go after its QThread said it ended, while the process goes on to free
// what a connection still uses: the kept connection closes while the lane finishes, before
// `stop` returns.
TEST(AgentVaultLaneStateStore, ALaneClosesItsKeptConnectionBeforeStopReturns)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.sqlite"));
    QObject receiver;
    AgentVaultTransferLanePool pool(1);
    vault::VaultUploadTransferRequest request;
    request.transfer_id = QStringLiteral("kept-connection");
    auto *worker = new VaultTransferWorker(std::move(request));
    auto kept = std::make_shared<QString>();
    auto opened = std::make_shared<QSemaphore>();
    Seam::replace_run(*worker, [path, kept, opened] {
        QString lane_error;
        if (SqliteDesktopStateStore *store = lane_state_store(path, &lane_error))
            *kept = store->connection_name();
        opened->release();
    });
    ASSERT_TRUE(pool.start(worker));
    ASSERT_TRUE(opened->tryAcquire(1, 5000));
    ASSERT_FALSE(kept->isEmpty());
    pool.release(worker);
    pool.stop(1500);
    EXPECT_FALSE(QSqlDatabase::contains(*kept));
}

// A worker that takes its lane's kept connection, reports its name and ends at once.
VaultTransferWorker *connection_taker(const QString &path, const QString &id,
    std::shared_ptr<QString> kept, std::shared_ptr<QSemaphore> opened)
{
    vault::VaultUploadTransferRequest request;
    request.transfer_id = id;
    auto *worker = new VaultTransferWorker(std::move(request));
    Seam::replace_run(*worker, [path, kept, opened] {
        QString lane_error;
        if (SqliteDesktopStateStore *store = lane_state_store(path, &lane_error))
            *kept = store->connection_name();
        opened->release();
    });
    return worker;
}

TEST(AgentVaultLaneStateStore, AFreedLaneKeepsItsConnectionWhileOthersRunAndAnIdlePoolKeepsNone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.sqlite"));
    QObject receiver;
    AgentVaultTransferLanePool pool(2);

    // The first lane takes a connection and is freed while the second holds its worker.
    auto kept = std::make_shared<QString>();
    auto opened = std::make_shared<QSemaphore>();
    VaultTransferWorker *first = connection_taker(path, QStringLiteral("first"), kept, opened);
    ASSERT_TRUE(pool.start(first));
    ASSERT_TRUE(opened->tryAcquire(1, 5000));
    const QString first_connection = *kept;
    ASSERT_FALSE(first_connection.isEmpty());
    StandIn holder = make_stand_in(&receiver, QStringLiteral("holder"));
    ASSERT_TRUE(pool.start(holder.worker));
    ASSERT_TRUE(runs(holder));
    pool.release(first);

    // The next worker gets the first lane again, and its connection as it was.
    VaultTransferWorker *again = connection_taker(path, QStringLiteral("again"), kept, opened);
    ASSERT_TRUE(pool.start(again));
    ASSERT_TRUE(opened->tryAcquire(1, 5000));
    EXPECT_EQ(*kept, first_connection);
    pool.release(again);
    EXPECT_TRUE(QSqlDatabase::contains(first_connection));

    // The last busy lane freed: the lanes close what they keep, with no stop.
    holder.release->release();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return holder.finished_here->load(); }));
    pool.release(holder.worker);
    EXPECT_TRUE(vf::test_support::wait_until([&] { return !QSqlDatabase::contains(first_connection); }));

    // A lane busy again opens a connection of its own.
    VaultTransferWorker *later = connection_taker(path, QStringLiteral("later"), kept, opened);
    ASSERT_TRUE(pool.start(later));
    ASSERT_TRUE(opened->tryAcquire(1, 5000));
    EXPECT_FALSE(kept->isEmpty());
    EXPECT_TRUE(QSqlDatabase::contains(*kept));
    pool.release(later);
    pool.stop(1500);
}

// The agent builds its pool on the main thread and uses it on the runtime thread. The idle
// release once rode a timer of the building thread, which the using thread could not start: the
// lanes of an idle agent kept their connections for good.
TEST(AgentVaultLaneStateStore, AnIdlePoolUsedOnAnotherThreadThanItsBuilderKeepsNoConnection)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.sqlite"));
    AgentVaultTransferLanePool pool(1);
    QThread runtime;
    runtime.start();
    QObject context;
    context.moveToThread(&runtime);
    const auto on_runtime = [&context](const std::function<void()> &call) {
        QMetaObject::invokeMethod(&context, call, Qt::BlockingQueuedConnection);
    };

    auto kept = std::make_shared<QString>();
    auto opened = std::make_shared<QSemaphore>();
    VaultTransferWorker *worker = nullptr;
    bool started = false;
    on_runtime([&] {
        worker = connection_taker(path, QStringLiteral("used-elsewhere"), kept, opened);
        started = pool.start(worker);
    });
    ASSERT_TRUE(started);
    ASSERT_TRUE(opened->tryAcquire(1, 5000));
    const QString connection = *kept;
    ASSERT_FALSE(connection.isEmpty());
    on_runtime([&] { pool.release(worker); });

    EXPECT_TRUE(vf::test_support::wait_until([&] { return !QSqlDatabase::contains(connection); }));
    on_runtime([&] { pool.stop(1500); });
    runtime.quit();
    runtime.wait();
}

// Between two admissions every lane of a busy pool goes free for a moment: each closed its
// connection there and opened it again with its next checkpoint, all sixteen at once.
TEST(AgentVaultLaneStateStore, APoolBusyAgainRightAfterItWentIdleKeepsItsLanesConnections)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.sqlite"));
    AgentVaultTransferLanePool pool(1);
    auto kept = std::make_shared<QString>();
    auto opened = std::make_shared<QSemaphore>();
    VaultTransferWorker *first = connection_taker(path, QStringLiteral("first"), kept, opened);
    ASSERT_TRUE(pool.start(first));
    ASSERT_TRUE(opened->tryAcquire(1, 5000));
    const QString connection = *kept;
    ASSERT_FALSE(connection.isEmpty());
    pool.release(first);

    VaultTransferWorker *next = connection_taker(path, QStringLiteral("next"), kept, opened);
    ASSERT_TRUE(pool.start(next));
    ASSERT_TRUE(opened->tryAcquire(1, 5000));
    EXPECT_EQ(*kept, connection);
    pool.release(next);

    // Idle for good: the connection goes.
    EXPECT_TRUE(vf::test_support::wait_until([&] { return !QSqlDatabase::contains(connection); }));
    pool.stop(1500);
}

TEST(AgentVaultStateReset, WorkersAreCancelledBeforeTheStateIsEmptiedAndCheckpointsRefused)
{
    AgentVaultRuntimeService runtime(AgentVaultRuntimeService::Configuration{});
    AgentTransferQueueControlState control;
    control.in_flight = true;
    std::vector<CancelSeen> cancels;
    AgentVaultRuntimeServiceTesting::observe_worker_cancels(runtime, [&](VaultTransferWorker *worker) {
        cancels.push_back({worker, runtime.state().transfer_workers.values().contains(worker),
                           control.generation});
    });
    vault::VaultUploadTransferRequest request;
    VaultTransferWorker a(request);
    VaultTransferWorker b(request);
    runtime.state().transfer_workers.insert(QStringLiteral("a"), &a);
    runtime.state().transfer_workers.insert(QStringLiteral("b"), &b);
    runtime.state().transfer_workers.insert(QStringLiteral("gone"), nullptr);

    // An upload's progress commit issued under the lifetime before the sign-out.
    DesktopVaultUploadCheckpointRequest checkpoint;
    checkpoint.lifetime = runtime.checkpoint_lifetime();
    checkpoint.generation = checkpoint.lifetime->generation();
    checkpoint.resume_record.transfer_id = QStringLiteral("a");
    vault::VaultTransferSnapshot progress;
    progress.transfer_id = QStringLiteral("a");
    progress.direction = vault::VaultTransferDirection::upload;

    bool reconciled_after_clear = false;
    int sync_cleared = 0;
    bool sync_cleared_before_the_state = false;
    const auto reset = make_vault_state_reset(
        runtime, control,
        [&] {
            ++sync_cleared;
            // After the queue control went stale, before the workers leave the state.
            sync_cleared_before_the_state =
                control.generation == 1u && !runtime.state().transfer_workers.isEmpty();
        },
        [&] { reconciled_after_clear = runtime.state().transfer_workers.isEmpty() && !control.in_flight; });
    reset();
    EXPECT_EQ(sync_cleared, 1);
    EXPECT_TRUE(sync_cleared_before_the_state);

    // Once by the reset's own first step, then twice by the clear; each time still listed.
    ASSERT_EQ(cancels.size(), 6u);
    for (std::size_t i = 0; i < cancels.size(); ++i)
        EXPECT_TRUE(cancels[i].still_listed) << i;
    EXPECT_EQ(cancels[0].control_generation, 0u) << "the workers are cancelled first";
    EXPECT_EQ(cancels[2].control_generation, 1u);
    for (VaultTransferWorker *worker : {&a, &b}) {
        EXPECT_EQ(std::count_if(cancels.begin(), cancels.end(),
                                [worker](const CancelSeen &c) { return c.worker == worker; }),
                  3);
        EXPECT_TRUE(Seam::stop(*worker)->cancelled.load());
    }
    EXPECT_TRUE(reconciled_after_clear);
    EXPECT_EQ(control.generation, 1u);
    EXPECT_EQ(checkpoint.lifetime->generation(), 2u);
    QString error;
    EXPECT_FALSE(persist_desktop_vault_upload_progress(checkpoint, progress, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Vault progress checkpoint authorization expired."));
}

} // namespace vorlen::desktop::agent_detail::agent_vault_lanes_test
