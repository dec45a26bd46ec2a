// The "Delete now" queue: validation and merging, one worker at a time, completions back on
// the owner's thread, clearing during a run, the drain and the restore check. A run is held
// in its first wait by the background-work predicate, so nothing here sleeps.

#include "desktop_client/vault_sync/vault_sync_immediate_trash_runtime.h"

#include "support/qt_gtest_printers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace vault_sync_immediate_trash_runtime_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;

QString q(const char *text)
{
    return QString::fromUtf8(text);
}

VaultSyncImmediateTrashJob job(const char *root_id, const char *workspace, QStringList requested,
    QStringList protected_ids = {})
{
    VaultSyncImmediateTrashJob job;
    job.root.sync_root_id = q(root_id);
    job.root.workspace_id = q(workspace);
    job.root.vault_id = q("vault-1");
    // No such folder: a run that gets past its first wait stops at the storage check.
    job.root.local_path = QStringLiteral("/nonexistent/vf-runtime/%1").arg(q(root_id));
    job.state_database_path = q("/nonexistent/vf-runtime/state.sqlite");
    job.storage_device_id = QByteArray("8:1");
    job.root_identity = VaultSyncNativePathIdentity { 1, 0, 2 };
    job.remote_root_object_id = q("ROOT");
    job.require_remote_authority = false;
    job.requested_object_ids = std::move(requested);
    job.protected_object_ids = std::move(protected_ids);
    job.targets.push_back({ q("A"), q("a"), q("a"), q("file"), {} });
    return job;
}

// Holds every run in its first wait until released; counts the runs that reached it.
class Gate
{
public:
    bool allowed()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        return open_;
    }
    void wait_until_waiting(int runs_seen)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= runs_seen; });
    }
    void open()
    {
        std::unique_lock lock(mutex_);
        open_ = true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Runs the owner's event loop until the predicate holds; the guard only turns a hang into a
// failure.
bool spin_until(const std::function<bool()> &done)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(1);
    guard.start(60000);
    if (!done())
        loop.exec();
    return done();
}

TEST(VaultSyncImmediateTrashRuntime, RefusesIncompleteJobsAndNeedsAUsableClientForRemoteProof)
{
    VaultSyncImmediateTrashRuntime runtime;
    VaultSyncImmediateTrashJob remote = job("r1", "w1", { q("A") });
    remote.require_remote_authority = true;
    remote.client_config.api_base_url = QUrl(q("http://exa mple/%zz"));
    remote.client_config.session_cookie = q("cookie");
    EXPECT_FALSE(runtime.enqueue(remote));
    remote.client_config.api_base_url = QUrl(q("http://127.0.0.1:9/"));
    remote.client_config.session_cookie = q("   ");
    EXPECT_FALSE(runtime.enqueue(remote));
    remote.client_config.session_cookie = q("cookie");
    remote.remote_root_object_id = q(" ");
    EXPECT_FALSE(runtime.enqueue(remote));
    EXPECT_FALSE(runtime.busy());

    struct Case
    {
        const char *name;
        std::function<void(VaultSyncImmediateTrashJob &)> change;
    };
    const Case refused[] = {
        { "blank root id", [](auto &j) { j.root.sync_root_id = q("  "); } },
        { "blank workspace", [](auto &j) { j.root.workspace_id.clear(); } },
        { "blank vault", [](auto &j) { j.root.vault_id = q(" "); } },
        { "blank folder", [](auto &j) { j.root.local_path = q(" "); } },
        { "no state database", [](auto &j) { j.state_database_path.clear(); } },
        { "no storage device", [](auto &j) { j.storage_device_id.clear(); } },
        { "no root identity", [](auto &j) { j.root_identity.reset(); } },
        { "only blank requested ids",
            [](auto &j) {
                j.requested_object_ids = { q(" "), q("") };
            } },
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        VaultSyncImmediateTrashJob j = job("r1", "w1", { q("A") });
        c.change(j);
        EXPECT_FALSE(runtime.enqueue(j));
    }
    EXPECT_EQ(runtime.pendingCount(), 0);

    // The same job without remote proof does not need the client.
    remote.require_remote_authority = false;
    remote.client_config.api_base_url = QUrl(q("http://exa mple/%zz"));
    EXPECT_TRUE(runtime.enqueue(remote));
    EXPECT_EQ(runtime.pendingCount(), 1);
    EXPECT_EQ(runtime.pendingFrontJob()->remote_root_object_id, QString());
}

TEST(VaultSyncImmediateTrashRuntime, MergesIntoAPendingJobNeverTheRunningOne)
{
    Gate gate;
    VaultSyncImmediateTrashRuntime runtime;
    runtime.setBackgroundWorkAllowed([&gate] { return gate.allowed(); });
    ASSERT_TRUE(runtime.enqueue(job("r1", "w1", { q("A") })));
    ASSERT_TRUE(runtime.enqueue(job(" r2 ", "w2", { q("X") })));
    EXPECT_EQ(runtime.pendingCount(), 2);
    EXPECT_EQ(runtime.frontJob(), runtime.pendingFrontJob());

    std::vector<VaultSyncImmediateTrashJob> completed;
    const auto completion = [&](VaultSyncImmediateTrashJob j, VaultSyncImmediateTrashResult r) {
        EXPECT_EQ(QThread::currentThread(), runtime.thread());
        EXPECT_FALSE(runtime.running()); // idle again before the completion runs
        EXPECT_EQ(
            r.message, q("The Vault Sync storage device changed before local deletion started."));
        completed.push_back(std::move(j));
    };
    ASSERT_TRUE(runtime.startPendingFront(completion));
    gate.wait_until_waiting(1);
    EXPECT_TRUE(runtime.running());
    EXPECT_EQ(runtime.pendingCount(), 1);
    EXPECT_FALSE(runtime.startPendingFront(completion)); // one worker at a time
    EXPECT_EQ(runtime.pendingCount(), 1);

    // Two more jobs of the running job's binding: the first is queued, the second merges in.
    ASSERT_TRUE(runtime.enqueue(job("r1", "w1", { q("B") }, { q("PB") })));
    ASSERT_TRUE(runtime.enqueue(job("r1", "w1", { q("C") })));
    EXPECT_EQ(runtime.pendingCount(), 2);
    const std::vector<VaultSyncImmediateTrashJob> all = runtime.jobs();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].requested_object_ids, QStringList { q("A") });
    EXPECT_EQ(all[1].root.sync_root_id, q("r2"));
    EXPECT_EQ(all[2].requested_object_ids, (QStringList { q("B"), q("C") }));
    EXPECT_EQ(all[2].protected_object_ids, (QStringList { q("A"), q("B"), q("C"), q("PB") }));
    EXPECT_EQ(runtime.frontJob()->requested_object_ids, QStringList { q("A") });
    EXPECT_EQ(runtime.affectedRootIds(), (QSet<QString> { q("r1"), q("r2") }));
    EXPECT_EQ(runtime.affectedWorkspaceIds(), (QSet<QString> { q("w1"), q("w2") }));
    EXPECT_TRUE(runtime.affectsRoot(q(" r2 ")));
    EXPECT_FALSE(runtime.affectsRoot(q("r3")));
    EXPECT_TRUE(runtime.affectsWorkspace(q("w1")));

    gate.open();
    ASSERT_TRUE(spin_until([&] { return !completed.empty(); }));
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].requested_object_ids, QStringList { q("A") });
    EXPECT_FALSE(runtime.running());
    EXPECT_EQ(runtime.pendingCount(), 2);

    // A completion may start the next job at once.
    bool chained = false;
    const std::function<void(VaultSyncImmediateTrashJob, VaultSyncImmediateTrashResult)> next
        = [&](VaultSyncImmediateTrashJob j, VaultSyncImmediateTrashResult) {
              completed.push_back(std::move(j));
              if (!chained)
                  chained = runtime.startPendingFront(next);
          };
    ASSERT_TRUE(runtime.startPendingFront(next));
    ASSERT_TRUE(spin_until([&] { return completed.size() == 3; }));
    EXPECT_TRUE(chained);
    EXPECT_EQ(completed[1].root.sync_root_id, q("r2"));
    EXPECT_EQ(completed[2].requested_object_ids, (QStringList { q("B"), q("C") }));
    EXPECT_FALSE(runtime.busy());
    EXPECT_FALSE(runtime.startPendingFront(next)); // nothing pending
}

TEST(VaultSyncImmediateTrashRuntime, ClearAndJoinCancelsTheRunAndCallsNoCompletion)
{
    Gate gate; // never opened: the run leaves only through its cancel flag
    VaultSyncImmediateTrashRuntime runtime;
    runtime.setBackgroundWorkAllowed([&gate] { return gate.allowed(); });
    ASSERT_TRUE(runtime.enqueue(job("r1", "w1", { q("A") })));
    ASSERT_TRUE(runtime.enqueue(job("r2", "w1", { q("B") })));
    bool called = false;
    ASSERT_TRUE(runtime.startPendingFront([&](auto, auto) { called = true; }));
    gate.wait_until_waiting(1);

    runtime.clearAndJoin();
    EXPECT_FALSE(runtime.busy());
    EXPECT_FALSE(runtime.running());
    EXPECT_EQ(runtime.pendingCount(), 0);
    EXPECT_EQ(runtime.frontJob(), nullptr);
    EXPECT_TRUE(runtime.jobs().empty());
    EXPECT_FALSE(runtime.discardPendingFront());

    // The runtime takes work again at once. The cleared worker's finished signal is still
    // queued, and the new worker may even live at the old one's address: delivering the
    // signal must not end the new run.
    ASSERT_TRUE(runtime.enqueue(job("r3", "w1", { q("C") })));
    bool second_called = false;
    ASSERT_TRUE(runtime.startPendingFront([&](auto, auto) { second_called = true; }));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(called);
    EXPECT_FALSE(second_called);
    EXPECT_TRUE(runtime.running());
    EXPECT_EQ(runtime.frontJob()->root.sync_root_id, q("r3"));
    runtime.clearAndJoin();
    EXPECT_FALSE(second_called);

    ASSERT_TRUE(runtime.enqueue(job("r1", "w1", { q("A") })));
    EXPECT_TRUE(runtime.discardPendingFront());
    EXPECT_FALSE(runtime.busy());
    runtime.clearAndJoin(); // idle: nothing to do
}

TEST(VaultSyncImmediateTrashRuntime, TheDestructorJoinsARunningWorker)
{
    Gate gate;
    bool called = false;
    {
        VaultSyncImmediateTrashRuntime runtime;
        runtime.setBackgroundWorkAllowed([&gate] { return gate.allowed(); });
        ASSERT_TRUE(runtime.enqueue(job("r1", "w1", { q("A") })));
        ASSERT_TRUE(runtime.startPendingFront([&](auto, auto) { called = true; }));
        gate.wait_until_waiting(1);
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

TEST(VaultSyncImmediateTrashRuntime, RestoreIntersectionAndBlankIds)
{
    VaultSyncImmediateTrashRuntime runtime;
    EXPECT_TRUE(runtime.affectedRootIds().isEmpty());
    EXPECT_TRUE(runtime.affectedWorkspaceIds().isEmpty());
    EXPECT_FALSE(runtime.intersectsRestore(q("w1"), { q("A") }));
    ASSERT_TRUE(runtime.enqueue(job("r1", "w1", { q("A") }, { q("PARENT") })));
    ASSERT_TRUE(runtime.enqueue(job("r2", "w2", { q("B") })));

    EXPECT_FALSE(runtime.affectsRoot(q("   ")));
    EXPECT_FALSE(runtime.affectsWorkspace(q("")));
    EXPECT_TRUE(runtime.intersectsRestore(q(" w1 "), { q("x"), q(" PARENT ") }));
    EXPECT_TRUE(runtime.intersectsRestore(q("w1"), { q("A") }));
    EXPECT_FALSE(runtime.intersectsRestore(q("w1"), { q("B") })); // B is another workspace's
    EXPECT_TRUE(runtime.intersectsRestore(q("w2"), { q("B") }));
    EXPECT_FALSE(runtime.intersectsRestore(q("  "), { q("A") }));
    EXPECT_FALSE(runtime.intersectsRestore(q("w1"), { q(" "), q("") }));
    EXPECT_FALSE(runtime.intersectsRestore(q("w1"), {}));
}

TEST(VaultSyncImmediateTrashDrain, StopsAsksAndWaitsWithinItsLimit)
{
    int stops = 0;
    EXPECT_TRUE(drain_vault_sync_immediate_trash_activity([&] { ++stops; }, {}, 1000, 10));
    EXPECT_EQ(stops, 0);

    bool active = true;
    EXPECT_TRUE(drain_vault_sync_immediate_trash_activity(
        [&] { active = false; }, [&] { return active; }, 0, 0));

    // A limit of 0 still waits 1 ms, then gives up on an activity that never stops.
    stops = 0;
    EXPECT_FALSE(
        drain_vault_sync_immediate_trash_activity([&] { ++stops; }, [] { return true; }, 0, 0));
    EXPECT_GE(stops, 1);
    EXPECT_FALSE(drain_vault_sync_immediate_trash_activity(
        nullptr, [] { return true; }, -5, -5));

    // Queued completions run during the wait: the runtime becomes idle inside the drain.
    VaultSyncImmediateTrashRuntime runtime;
    ASSERT_TRUE(runtime.enqueue(job("r1", "w1", { q("A") })));
    bool called = false;
    ASSERT_TRUE(runtime.startPendingFront([&](auto, auto) { called = true; }));
    EXPECT_TRUE(drain_vault_sync_immediate_trash_activity(
        nullptr, [&] { return runtime.busy(); }, 60000, 1));
    EXPECT_TRUE(called);
}

// A loaded agent once took a "Delete now" request off its queue with the pass's end queued
// behind it: the wait inside the request never saw that end until its limit ran out.
TEST(VaultSyncImmediateTrashDrain, AnEndQueuedBehindTheRequestThatWaitsIsSeen)
{
    QObject context;
    bool active = true;
    bool drained = false;
    qint64 waited_ms = -1;
    QMetaObject::invokeMethod(&context, [&] {
        QElapsedTimer clock;
        clock.start();
        drained = drain_vault_sync_immediate_trash_activity(nullptr, [&] { return active; }, 5000, 10);
        waited_ms = clock.elapsed();
    }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(&context, [&] { active = false; }, Qt::QueuedConnection);
    QElapsedTimer clock;
    clock.start();
    while (waited_ms < 0 && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    EXPECT_TRUE(drained);
    EXPECT_LT(waited_ms, 2000);
}

} // namespace vault_sync_immediate_trash_runtime_test
