/*
 * Drives a WorkerRelayTransport from its owner thread, over scripted inner transports, and checks
 * how jobs share a bounded set of lane threads and how lanes get answers from the owner through a
 * bridge. A typical case sends jobs through Fixture, watches the scripted call log, and steers a
 * job through the transport, its RelayTransfer or a closure run on its lane. Waiting with
 * wait_until lets queued owner work run, while wait_without_events or a semaphore holds it back,
 * and several cases depend on which is used at which step.
 */
#include "native_relay/transport/worker_relay_transport.h"

#include "core/logger.h"
#include "desktop_client/relay/relay_retry_policy.h"
#include "desktop_client/relay/relay_transfer.h"
#include "native_relay/transport/worker_relay_transport_p.h"
#include "support/scripted_relay_transport.h"
#include "support/wait_until.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorlen::desktop::relay {

// Sits in the named namespace, outside the anonymous one below, so it has one fixed qualified name
// that the transport's own header can refer to. The cases use it to read lanes and the bridge and
// to call tick() directly instead of waiting for the next one.
class WorkerRelayTransportTestAccess
{
public:
    static WorkerRelayTransport::Impl &impl(WorkerRelayTransport &transport)
    {
        return *transport.impl_;
    }
};

} // namespace vorlen::desktop::relay

namespace {

using namespace vorlen::desktop::relay;
using vf::test_support::wait_until;
using vorlen::test::ScriptedRelayTransport;
using vorlen::test::ScriptedRelayTransportFactory;
using Access = WorkerRelayTransportTestAccess;

// Gives the transfer a single file of 100 bytes. The cases that play an upload to its end report
// that same figure in their upload_finished and completed events.
std::shared_ptr<RelayTransfer> make_send(const QString &id)
{
    StartRelaySendRequest request;
    RelayFileSnapshot file;
    file.local_path = QStringLiteral("/data/%1.bin").arg(id);
    file.size = 100;
    request.files.append(file);
    return std::make_shared<RelayTransfer>(id, request, relay_transfer_retry_policy());
}

// The byte count stays 0 for events that carry no progress, such as connecting or
// peer_disconnected.
RelayTransportEvent event(RelayTransportEventType type, qint64 bytes = 0)
{
    RelayTransportEvent e;
    e.type = type;
    e.bytes = bytes;
    return e;
}

// Waits for a condition another thread makes true, without running this thread's event loop:
// for the cases where the owner thread must stay blocked.
template <typename Predicate>
[[nodiscard]] bool wait_without_events(Predicate done, int timeout_ms = 10000)
{
    QDeadlineTimer deadline(timeout_ms);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // Gives other threads a chance to run without sleeping or handling Qt events, so calls
        // queued for this thread stay queued.
        std::this_thread::yield();
    }
    return true;
}

// Runs the owner's queue up to everything posted before this call.
[[nodiscard]] bool drain_owner(QObject *owner)
{
    bool reached = false;
    // Qt delivers queued calls for one receiver in posting order, so once this marker has run,
    // whatever was posted to the owner earlier has run too. Work that those calls post in turn may
    // still be pending.
    QMetaObject::invokeMethod(owner, [&reached] { reached = true; }, Qt::QueuedConnection);
    return wait_until([&] { return reached; });
}

QString lane_holder(WorkerRelayTransport &transport, std::size_t lane)
{
    const auto &lanes = Access::impl(transport).lanes;
    // An idle lane yields an empty string, while a lane not yet created yields "<no lane>". That
    // keeps an isEmpty() check from passing when there is no lane at all. The index counts from 0
    // but thread names count from 1, so lane 0 is the thread RelayTransfer-1.
    return lane < lanes.size() ? lanes[lane]->current_id : QStringLiteral("<no lane>");
}

QString thread_of(const ScriptedRelayTransportFactory &scripted, const QString &operation,
    const QString &id)
{
    // Looks at the first matching call, and gives an empty string when the operation was not
    // logged for this id.
    const auto call = scripted.log()->first(operation, id);
    return call ? call->thread_name : QString();
}

// Declared ahead of the transport in the cases that use it, so the scripted factory and the
// transfers outlive the transport and can still be inspected after it is destroyed.
struct Fixture
{
    ScriptedRelayTransportFactory scripted;
    std::map<QString, std::shared_ptr<RelayTransfer>> transfers;

    std::shared_ptr<RelayTransfer> send(WorkerRelayTransport &transport, const QString &id)
    {
        auto transfer = make_send(id);
        // Keeps a reference to the transfer, so a case can end it directly or read its state after
        // the transport has let go of it. Sending the same id again would replace the entry.
        transfers[id] = transfer;
        // The transport gets an empty request; the file list is held by the transfer alone.
        transport.start_send(transfer, StartRelaySendRequest{});
        return transfer;
    }

    [[nodiscard]] bool started(const QString &id) const
    {
        // Demands exactly one start, so a job started twice does not count as started and the wait
        // in wait_started would time out.
        return scripted.log()->count(QStringLiteral("start_send"), id) == 1;
    }

    [[nodiscard]] bool wait_started(const QString &id)
    {
        return wait_until([&] { return started(id); });
    }

    // Runs `function` with the scripted transport of `id` on its lane.
    void on_lane(const QString &id, std::function<void(ScriptedRelayTransport &)> function)
    {
        const auto transport = scripted.transport_for(id);
        // A failed assertion here leaves only on_lane, not the calling case, which then carries on
        // without its closure having run.
        ASSERT_TRUE(transport);
        // The closure holds a plain pointer, so queuing it does not prolong the life of the
        // scripted transport.
        ScriptedRelayTransport *raw = transport.get();
        transport->run([raw, function = std::move(function)] { function(*raw); });
    }
};

TEST(WorkerRelayTransportTest, LaneCountIsClampedToOneToSixtyFour)
{
    // Covers both sides of each bound: 0 and -3 are raised to 1, 65 is lowered to 64, and 1, 10
    // and 64 pass through unchanged.
    const struct
    {
        int lane_count;
        quint32 expected;
    } cases[] = { { -3, 1 }, { 0, 1 }, { 1, 1 }, { 10, 10 }, { 64, 64 }, { 65, 64 } };
    for (const auto &row : cases) {
        WorkerRelayTransport transport(
            RelayClientConfig{}, row.lane_count, ScriptedRelayTransportFactory().factory());
        EXPECT_EQ(Access::impl(transport).lane_limit, row.expected) << row.lane_count;
        // Lanes are created on demand, so a transport that was given no job has none, whatever its
        // limit.
        EXPECT_TRUE(Access::impl(transport).lanes.empty());
    }
}

// With two lanes, a and b start on RelayTransfer-1 and RelayTransfer-2 while c waits. Ending b
// hands the second lane to c, and no third lane appears.
TEST(WorkerRelayTransportTest, ThirdJobTakesTheLaneFreedAtTheNextTick)
{
    Fixture f;
    WorkerRelayTransport transport(RelayClientConfig{}, 2, f.scripted.factory());
    f.send(transport, QStringLiteral("a"));
    f.send(transport, QStringLiteral("b"));
    f.send(transport, QStringLiteral("c"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    ASSERT_TRUE(f.wait_started(QStringLiteral("b")));
    EXPECT_EQ(Access::impl(transport).lanes.size(), 2U);
    EXPECT_EQ(thread_of(f.scripted, QStringLiteral("start_send"), QStringLiteral("a")),
        QStringLiteral("RelayTransfer-1"));
    EXPECT_EQ(thread_of(f.scripted, QStringLiteral("start_send"), QStringLiteral("b")),
        QStringLiteral("RelayTransfer-2"));
    EXPECT_FALSE(f.started(QStringLiteral("c")));
    // A job still waiting for a lane counts as unfinished, even though nothing has been built for
    // it.
    EXPECT_FALSE(transport.is_quiescent(QStringLiteral("c")));

    // Ends the transfer itself and says nothing to the transport, which has to notice the ended
    // state on its own before it can pass the lane on.
    f.transfers[QStringLiteral("b")]->cancel();
    ASSERT_TRUE(f.wait_started(QStringLiteral("c")));
    EXPECT_EQ(thread_of(f.scripted, QStringLiteral("start_send"), QStringLiteral("c")),
        QStringLiteral("RelayTransfer-2"));
    EXPECT_EQ(Access::impl(transport).lanes.size(), 2U);
    EXPECT_TRUE(transport.is_quiescent(QStringLiteral("b")));
    EXPECT_FALSE(transport.is_quiescent(QStringLiteral("a")));
    EXPECT_TRUE(transport.release_terminal_transfer(QStringLiteral("b")));
    // Releasing is repeatable: once b is forgotten it still reads as quiescent, and a second
    // release answers true as well.
    EXPECT_TRUE(transport.is_quiescent(QStringLiteral("b")));
    EXPECT_TRUE(transport.release_terminal_transfer(QStringLiteral("b")));
    // One inner transport per job, not per lane: c gets its own on the thread that b used.
    EXPECT_EQ(f.scripted.built(), 3);
}

TEST(WorkerRelayTransportTest, TheOwnerHearsOnceWhenAnEndedTransferIsLetGo)
{
    Fixture f;
    RelayClientConfig config;
    QStringList settled;
    // The callback writes to a local list by reference, so the list is declared before the
    // transport and outlives it.
    config.on_transfer_settled = [&settled](const QString &id) { settled.append(id); };
    WorkerRelayTransport transport(config, 2, f.scripted.factory());
    f.send(transport, QStringLiteral("a"));
    f.send(transport, QStringLiteral("b"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    ASSERT_TRUE(f.wait_started(QStringLiteral("b")));
    // The inner transports never get the callback: only the worker tells the owner.
    EXPECT_FALSE(f.scripted.transport_for(QStringLiteral("a"))->config().on_transfer_settled);

    f.transfers[QStringLiteral("a")]->cancel();
    ASSERT_TRUE(wait_until([&] { return !settled.isEmpty(); }));
    EXPECT_TRUE(transport.is_quiescent(QStringLiteral("a")));
    // Later looks at the job say nothing more.
    for (int i = 0; i < 3; ++i)
        Access::impl(transport).tick();
    // Lets a repeated notice that the extra ticks might have queued arrive before the list is
    // compared; without this the check could pass too early.
    ASSERT_TRUE(drain_owner(&transport));
    EXPECT_EQ(settled, QStringList{QStringLiteral("a")});
    EXPECT_FALSE(transport.is_quiescent(QStringLiteral("b")));
}

TEST(WorkerRelayTransportTest, CancelledBeforeItsLaneNeverStarts)
{
    Fixture f;
    WorkerRelayTransport transport(RelayClientConfig{}, 1, f.scripted.factory());
    f.send(transport, QStringLiteral("a"));
    // The single lane belongs to a, so b is still waiting when it is cancelled below.
    const auto waiting = f.send(transport, QStringLiteral("b"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));

    transport.cancel(QStringLiteral("b"));
    EXPECT_TRUE(transport.is_quiescent(QStringLiteral("b")));
    // Cancelling through the transport takes the job out of the queue but leaves the RelayTransfer
    // in its own state. The transfer is therefore not terminal yet, and release is refused
    // although the job is already quiescent. Cancelling the transfer itself, at the end, makes the
    // release succeed.
    EXPECT_FALSE(transport.release_terminal_transfer(QStringLiteral("b")));

    // The lane comes free and a later job gets it; the cancelled one still never starts.
    f.transfers[QStringLiteral("a")]->cancel();
    f.send(transport, QStringLiteral("c"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("c")));
    EXPECT_EQ(f.scripted.log()->count(QStringLiteral("start_send"), QStringLiteral("b")), 0);
    // Only a and c had an inner transport built; b was dropped before one was made for it.
    EXPECT_EQ(f.scripted.built(), 2);

    ASSERT_TRUE(waiting->cancel());
    EXPECT_TRUE(transport.release_terminal_transfer(QStringLiteral("b")));
}

TEST(WorkerRelayTransportTest, PausedWaitingJobStartsOnlyAfterResume)
{
    Fixture f;
    WorkerRelayTransport transport(RelayClientConfig{}, 1, f.scripted.factory());
    f.send(transport, QStringLiteral("a"));
    f.send(transport, QStringLiteral("b"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    // b has not started, so the pause has to be remembered on the waiting job and honoured when a
    // lane comes free.
    transport.pause(QStringLiteral("b"));
    f.transfers[QStringLiteral("a")]->cancel();
    ASSERT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("a")); }));
    // Forces one more scheduling pass with the lane already free, so b staying put is due to its
    // pause and not to a tick that has yet to come.
    Access::impl(transport).tick();
    EXPECT_FALSE(f.started(QStringLiteral("b")));
    EXPECT_TRUE(lane_holder(transport, 0).isEmpty());

    transport.resume(QStringLiteral("b"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("b")));
}

TEST(WorkerRelayTransportTest, ConfirmedPauseFreesTheLane)
{
    Fixture f;
    WorkerRelayTransport transport(RelayClientConfig{}, 1, f.scripted.factory());
    f.send(transport, QStringLiteral("a"));
    f.send(transport, QStringLiteral("b"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));

    transport.pause(QStringLiteral("a"));
    // The wait runs the owner's queue, which is where the lane's confirmation of the pause
    // arrives. Once that is handled, the lane goes to b.
    ASSERT_TRUE(f.wait_started(QStringLiteral("b")));
    EXPECT_EQ(f.scripted.log()->count(QStringLiteral("pause"), QStringLiteral("a")), 1);
    EXPECT_EQ(thread_of(f.scripted, QStringLiteral("start_send"), QStringLiteral("b")),
        QStringLiteral("RelayTransfer-1"));
    // A paused job gives up its lane but not its place in the transport, since it can still be
    // resumed.
    EXPECT_FALSE(transport.is_quiescent(QStringLiteral("a")));
}

// A pause confirmation may free the lane only if no later control was sent for the same job. Here
// the cancel follows at once, so the confirmation is out of date when the owner gets to it, and a
// must keep its lane until its transfer has really ended.
TEST(WorkerRelayTransportTest, PauseOvertakenByAnotherControlKeepsTheLane)
{
    Fixture f;
    WorkerRelayTransport transport(RelayClientConfig{}, 1, f.scripted.factory());
    f.send(transport, QStringLiteral("a"));
    f.send(transport, QStringLiteral("b"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));

    transport.pause(QStringLiteral("a"));
    transport.cancel(QStringLiteral("a"));
    // The pause's confirmation was queued here before the lane applied the cancel.
    ASSERT_TRUE(wait_without_events([&] {
        return f.scripted.log()->count(QStringLiteral("cancel"), QStringLiteral("a")) == 1;
    }));
    // Delivers the outdated confirmation. The two ticks after it would give the lane to b if that
    // confirmation had been accepted.
    ASSERT_TRUE(drain_owner(&transport));
    Access::impl(transport).tick();
    Access::impl(transport).tick();
    EXPECT_EQ(lane_holder(transport, 0), QStringLiteral("a"));
    EXPECT_FALSE(f.started(QStringLiteral("b")));

    // The scripted cancel only logs the call here and leaves the transfer running, so the transfer
    // is ended by hand to free the lane.
    f.transfers[QStringLiteral("a")]->cancel();
    ASSERT_TRUE(f.wait_started(QStringLiteral("b")));
}

// A paused job goes back to the lane it started on. Although the limit is two, a waits behind b on
// the first lane, and its resume finally runs on RelayTransfer-1, the same thread as its start.
TEST(WorkerRelayTransportTest, ResumeWaitsForItsOwnLane)
{
    Fixture f;
    WorkerRelayTransport transport(RelayClientConfig{}, 2, f.scripted.factory());
    f.send(transport, QStringLiteral("a"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    transport.pause(QStringLiteral("a"));
    // The lane has to be idle before b is sent. Otherwise b would find it occupied and could open
    // the second lane that the limit allows.
    ASSERT_TRUE(wait_until([&] { return lane_holder(transport, 0).isEmpty(); }));

    f.send(transport, QStringLiteral("b"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("b")));
    EXPECT_EQ(lane_holder(transport, 0), QStringLiteral("b"));

    transport.resume(QStringLiteral("a"));
    Access::impl(transport).tick();
    ASSERT_TRUE(drain_owner(&transport));
    // Never moved to a second lane, though the limit allows one.
    EXPECT_EQ(Access::impl(transport).lanes.size(), 1U);
    EXPECT_EQ(f.scripted.log()->count(QStringLiteral("resume"), QStringLiteral("a")), 0);

    // Ending b frees the lane that a is waiting for, and the held-back resume is then passed to
    // the inner transport exactly once.
    f.transfers[QStringLiteral("b")]->cancel();
    ASSERT_TRUE(wait_until([&] {
        return f.scripted.log()->count(QStringLiteral("resume"), QStringLiteral("a")) == 1;
    }));
    EXPECT_EQ(thread_of(f.scripted, QStringLiteral("resume"), QStringLiteral("a")),
        QStringLiteral("RelayTransfer-1"));
    EXPECT_EQ(lane_holder(transport, 0), QStringLiteral("a"));
    EXPECT_EQ(Access::impl(transport).lanes.size(), 1U);
}

// Traces the stored generation: c5 sets it to 5 after trimming, c3 and c5b are dropped because 3
// and 5 are not above 5, and the blank value is dropped despite its 9. The call without a number
// then counts as 6. Had the blank one raised the generation to 9, c7 and c8 would later be
// refused.
TEST(WorkerRelayTransportTest, SessionCookieUpdatesKeepOnlyNewerGenerations)
{
    Fixture f;
    RelayClientConfig config;
    config.session_cookie = QStringLiteral("c0");
    WorkerRelayTransport transport(config, 2, f.scripted.factory());
    f.send(transport, QStringLiteral("a"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    EXPECT_EQ(f.scripted.config_of(0)->session_cookie, QStringLiteral("c0"));

    const auto applied_cookie = [&](const QString &cookie) {
        return wait_until([&] {
            return f.scripted.log()->count(QStringLiteral("cookie"), cookie) == 1;
        });
    };
    transport.update_session_cookie(QStringLiteral(" c5 "), 5);
    ASSERT_TRUE(applied_cookie(QStringLiteral("c5")));
    transport.update_session_cookie(QStringLiteral("c3"), 3);
    transport.update_session_cookie(QStringLiteral("c5b"), 5);
    transport.update_session_cookie(QStringLiteral("   "), 9);
    transport.update_session_cookie(QStringLiteral("c6")); // the current generation plus one
    ASSERT_TRUE(applied_cookie(QStringLiteral("c6")));

    // A lane held up until both newer cookies were accepted applies only the newest.
    QSemaphore hold;
    // Parks the lane inside a closure so that c7 and c8 are both accepted before it can apply
    // either. Without the hold, the lane might apply c7 first and the expected list would vary
    // from run to run.
    f.on_lane(QStringLiteral("a"), [&hold](ScriptedRelayTransport &) { hold.acquire(); });
    transport.update_session_cookie(QStringLiteral("c7"), 7);
    transport.update_session_cookie(QStringLiteral("c8"), 8);
    hold.release();
    ASSERT_TRUE(applied_cookie(QStringLiteral("c8")));
    QStringList applied;
    for (const auto &call : f.scripted.log()->calls()) {
        // The scripted log stores the cookie text in the id field for this operation.
        if (call.operation == QStringLiteral("cookie"))
            applied.append(call.id);
    }
    EXPECT_EQ(applied, QStringList({ QStringLiteral("c5"), QStringLiteral("c6"),
                           QStringLiteral("c8") }));

    f.send(transport, QStringLiteral("b"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("b")));
    // A transport built later receives the newest cookie in its configuration, with no separate
    // update. The index is the order of building, so 1 is the one made for b.
    EXPECT_EQ(f.scripted.config_of(1)->session_cookie, QStringLiteral("c8"));
}

TEST(WorkerRelayTransportTest, MetadataTransportIsBuiltOnceFromThePlainConfiguration)
{
    Fixture f;
    int commits = 0;
    RelayClientConfig config;
    config.commit_resume_metadata = [&commits](const QString &, const RelayResumeMetadata &) {
        ++commits;
        return true;
    };
    WorkerRelayTransport transport(config, 1, f.scripted.factory());
    int answers = 0;
    transport.fetch_download_metadata({}, [&answers](RelayDownloadMetadata) { ++answers; });
    transport.fetch_download_metadata({}, [&answers](RelayDownloadMetadata) { ++answers; });
    // Both answers are in before any event loop has run, so the metadata path calls the inner
    // transport directly on the owner thread. The second fetch reuses the first one's transport,
    // which is why just one is built, and no lane is opened.
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(f.scripted.built(), 1);
    EXPECT_TRUE(Access::impl(transport).lanes.empty());
    EXPECT_EQ(thread_of(f.scripted, QStringLiteral("fetch_download_metadata"), QString()),
        QThread::currentThread()->objectName());
    // Called here directly, not through the lanes' bridge.
    EXPECT_TRUE(f.scripted.config_of(0)->commit_resume_metadata(QStringLiteral("x"), {}));
    EXPECT_EQ(commits, 1);

    transport.update_session_cookie(QStringLiteral("fresh"));
    // Checked without waiting, because the update reaches the metadata transport within the call
    // itself.
    EXPECT_EQ(f.scripted.log()->count(QStringLiteral("cookie"), QStringLiteral("fresh")), 1);
}

// An upload whose bytes are all sent can give up its lane while the transfer is still being
// finalized. Two conditions must hold together: the transfer has reached that stage, and the inner
// transport reports itself quiescent.
TEST(WorkerRelayTransportTest, FinalizingBackgroundUploadIsDoneWithoutBeingTerminal)
{
    Fixture f;
    WorkerRelayTransport transport(RelayClientConfig{}, 1, f.scripted.factory());
    const auto upload = f.send(transport, QStringLiteral("a"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    // Set before the events are applied, so no tick can see the finished upload together with a
    // quiescent inner transport and free the lane early.
    f.scripted.log()->set_quiescent(QStringLiteral("a"), false);
    ASSERT_TRUE(upload->begin_preparing());
    ASSERT_TRUE(upload->apply_transport_event(event(RelayTransportEventType::connecting)));
    ASSERT_TRUE(upload->apply_transport_event(event(RelayTransportEventType::transfer_started)));
    ASSERT_TRUE(upload->apply_transport_event(event(RelayTransportEventType::upload_finished, 100)));
    f.send(transport, QStringLiteral("b"));

    // Not while the inner transport still holds something.
    Access::impl(transport).tick();
    ASSERT_TRUE(drain_owner(&transport));
    EXPECT_FALSE(transport.is_quiescent(QStringLiteral("a")));

    f.scripted.log()->set_quiescent(QStringLiteral("a"), true);
    ASSERT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("a")); }));
    // Quiescent is not the same as terminal: the job no longer needs its lane, yet the transport
    // keeps it until the completed event ends the transfer.
    EXPECT_FALSE(transport.release_terminal_transfer(QStringLiteral("a")));
    ASSERT_TRUE(f.wait_started(QStringLiteral("b")));

    ASSERT_TRUE(upload->apply_transport_event(event(RelayTransportEventType::completed, 100)));
    EXPECT_TRUE(transport.release_terminal_transfer(QStringLiteral("a")));
}

TEST(WorkerRelayTransportTest, ShutdownCancelsBoundJobsAndDropsWaitingOnes)
{
    Fixture f;
    // Held in an optional so that reset() runs the destructor in the middle of the case, with the
    // transfers and the call log still there to inspect.
    std::optional<WorkerRelayTransport> transport;
    transport.emplace(RelayClientConfig{}, 1, f.scripted.factory());
    const auto bound = f.send(*transport, QStringLiteral("a"));
    const auto waiting = f.send(*transport, QStringLiteral("b"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    transport.reset();
    EXPECT_EQ(bound->snapshot().state, RelayTransferState::cancelled);
    EXPECT_EQ(f.scripted.log()->count(QStringLiteral("cancel"), QStringLiteral("a")), 1);
    // The waiting job was never bound to a lane, so shutdown drops it without touching its
    // transfer, which still reads as queued.
    EXPECT_EQ(waiting->snapshot().state, RelayTransferState::queued);
    EXPECT_EQ(f.scripted.built(), 1);
    // The factory does not keep the inner transport alive, and an empty result shows that it is
    // gone by the time the destructor returns.
    EXPECT_FALSE(f.scripted.transport_for(QStringLiteral("a")));
}

TEST(WorkerRelayTransportTest, EmptyRuntimeCallbacksStayEmptyAndAClosedBridgeRefuses)
{
    Fixture f;
    std::optional<WorkerRelayTransport> transport;
    RelayClientConfig config;
    config.reserve_encrypted_resume_state = [](const QString &) { return true; };
    config.background_work_allowed = [] { return true; };
    config.report_receive_phase = [](const QString &, const QString &, qint64, qint64) {};
    transport.emplace(config, 1, f.scripted.factory());
    f.send(*transport, QStringLiteral("a"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    // Copies the configuration by value, so the wrapped callbacks can still be called after the
    // transport and its inner transport are gone.
    const RelayClientConfig worker = *f.scripted.config_of(0);
    // A callback that the runtime left empty stays empty, so an inner transport can tell that the
    // feature is absent; the ones that were set arrive as bridge wrappers.
    EXPECT_FALSE(worker.commit_resume_metadata);
    EXPECT_TRUE(worker.reserve_encrypted_resume_state);
    EXPECT_TRUE(worker.report_receive_phase);
    EXPECT_TRUE(worker.background_work_allowed());
    transport.reset();

    EXPECT_FALSE(worker.background_work_allowed());
    EXPECT_FALSE(worker.reserve_encrypted_resume_state(QStringLiteral("a")));
    // The runtime set neither of these two, and after the close both calls have to return quietly.
    worker.persist_resume_state(QStringLiteral("a"));
    worker.on_session_cookie_rotated(QStringLiteral("c"));
}

// Bridge.

struct LaneAnswers
{
    std::mutex mutex;
    std::map<QString, bool> results;
    // Counts finished answers, which lets the owner block for one without handling events.
    QSemaphore returned;

    void put(const QString &id, bool result)
    {
        {
            // The inner scope drops the lock before the semaphore is released, so a woken reader
            // does not run straight into a held mutex.
            const std::lock_guard lock(mutex);
            results[id] = result;
        }
        returned.release();
    }
    std::optional<bool> get(const QString &id)
    {
        const std::lock_guard lock(mutex);
        const auto it = results.find(id);
        // An empty optional means that no answer has come yet, which differs from an answer of
        // false. Comparing it with false fails, so a missing answer cannot pass for a refusal.
        return it == results.end() ? std::nullopt : std::optional<bool>(it->second);
    }
};

// Every started scripted transport asks the runtime to commit its resume metadata at once.
void commit_on_start(Fixture &f, LaneAnswers &answers)
{
    // Has to be installed before the first job is sent. The hook runs on the lane's thread as part
    // of the scripted call, so the commit request below blocks that lane until the owner answers,
    // the bridge times out or the transport shuts down.
    f.scripted.set_on_call([&answers](ScriptedRelayTransport &inner, const QString &operation) {
        if (operation != QStringLiteral("start_send"))
            return;
        const QString id = inner.transfer()->id();
        const bool result = inner.config().commit_resume_metadata(id, RelayResumeMetadata{});
        answers.put(id, result);
    });
}

// Requests from lanes take their turn in the owner's ordinary event queue. The marker posted
// between the two requests must run between them, which gives the order a, owner, b, and each lane
// gets the answer meant for its own id.
TEST(WorkerRelayBridgeTest, BlockingRequestsAreAnsweredInOwnerQueueOrder)
{
    Fixture f;
    LaneAnswers answers;
    commit_on_start(f, answers);
    QStringList order;
    RelayClientConfig config;
    config.commit_resume_metadata = [&order](const QString &id, const RelayResumeMetadata &) {
        order.append(id);
        return id == QStringLiteral("a");
    };
    WorkerRelayTransport transport(config, 2, f.scripted.factory());
    const auto &bridge = Access::impl(transport).bridge;
    f.send(transport, QStringLiteral("a"));
    // The owner handles no events while it waits, so the first request is known to be queued, and
    // still unanswered, before the marker is posted behind it.
    ASSERT_TRUE(wait_without_events([&] { return bridge->waiting_count() == 1; }));
    QMetaObject::invokeMethod(
        &transport, [&order] { order.append(QStringLiteral("owner")); }, Qt::QueuedConnection);
    f.send(transport, QStringLiteral("b"));
    ASSERT_TRUE(wait_without_events([&] { return bridge->waiting_count() == 2; }));

    // From here the owner runs its queue, and both blocked lanes get their answers.
    ASSERT_TRUE(wait_until([&] {
        return answers.get(QStringLiteral("a")).has_value()
            && answers.get(QStringLiteral("b")).has_value();
    }));
    EXPECT_EQ(order, QStringList({ QStringLiteral("a"), QStringLiteral("owner"),
                         QStringLiteral("b") }));
    EXPECT_EQ(answers.get(QStringLiteral("a")), true);
    EXPECT_EQ(answers.get(QStringLiteral("b")), false);
    EXPECT_EQ(bridge->waiting_count(), 0U);
}

TEST(WorkerRelayBridgeTest, LaneGivesUpOnABlockedOwnerAndTheRequestNeverRuns)
{
    // Declared first so that the directory outlives the transport and the logger that writes into
    // it.
    QTemporaryDir logs;
    ::Logger::Init("bridge", triv::info, 1 << 20, 1, logs.path().toStdString(), false);
    Fixture f;
    LaneAnswers answers;
    commit_on_start(f, answers);
    int commits = 0;
    RelayClientConfig config;
    config.commit_resume_metadata = [&commits](const QString &, const RelayResumeMetadata &) {
        ++commits;
        return true;
    };
    {
        // The bridge waits 20 ms at most. The enclosing scope destroys the transport, and with it
        // the lane threads, before the logger is reset and the files are read.
        WorkerRelayTransport transport(
            config, 1, f.scripted.factory(), std::chrono::milliseconds(20));
        f.send(transport, QStringLiteral("a"));
        // The owner stays blocked until the lane has its answer.
        ASSERT_TRUE(answers.returned.tryAcquire(1, 30000));
        EXPECT_EQ(answers.get(QStringLiteral("a")), false);
        // The abandoned request is still in the owner's queue. Draining it shows that it is
        // skipped, with no commit made after the lane has already been told false.
        ASSERT_TRUE(drain_owner(&transport));
        EXPECT_EQ(commits, 0);
        EXPECT_EQ(Access::impl(transport).bridge->waiting_count(), 0U);
    }
    ::Logger::ResetForTesting();

    QString text;
    for (const QString &name : QDir(logs.path()).entryList(QDir::Files)) {
        QFile file(QDir(logs.path()).filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    // Stops at "waited_ms=" because the measured time differs between runs.
    EXPECT_TRUE(text.contains(QStringLiteral("desktop_relay worker_bridge_timeout lane=1 waited_ms=")))
        << text.toStdString();
}

TEST(WorkerRelayBridgeTest, RequestOnTheOwnerThreadAnswersFalseAtOnce)
{
    QObject owner;
    // The 60 second limit makes the point visible: had the request waited, the owner would be
    // blocking on work that only its own queue can run, and the call would not return until the
    // limit ran out.
    const auto bridge
        = std::make_shared<WorkerRelayBridge>(&owner, std::chrono::milliseconds(60000));
    bool ran = false;
    EXPECT_FALSE(bridge->request(1, [&ran] {
        ran = true;
        return true;
    }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(bridge->waiting_count(), 0U);
}

// Run many times: every round tears down with lanes blocked in a request, which must wake them
// with false and finish (AddressSanitizer builds check the memory side).
TEST(WorkerRelayBridgeTest, ShutdownWakesLanesBlockedInARequest)
{
    for (int round = 0; round < 20; ++round) {
        Fixture f;
        LaneAnswers answers;
        commit_on_start(f, answers);
        int commits = 0;
        RelayClientConfig config;
        config.commit_resume_metadata = [&commits](const QString &, const RelayResumeMetadata &) {
            ++commits;
            return true;
        };
        std::optional<WorkerRelayTransport> transport;
        // Three lanes for four jobs: a, b and c each block in their commit request, while d is
        // left waiting without a lane.
        transport.emplace(config, 3, f.scripted.factory());
        for (const char *id : { "a", "b", "c", "d" })
            f.send(*transport, QString::fromLatin1(id));
        // Takes its own shared reference, since the bridge is questioned again after the transport
        // has been destroyed.
        const auto bridge = Access::impl(*transport).bridge;
        // Teardown starts only once all three lanes are inside a request. The owner has handled no
        // events by then, so none of the commits can have run and the count must stay 0.
        ASSERT_TRUE(wait_without_events([&] { return bridge->waiting_count() == 3; }));
        transport.reset();
        for (const char *id : { "a", "b", "c" }) {
            EXPECT_EQ(answers.get(QString::fromLatin1(id)), false) << id;
            EXPECT_EQ(f.transfers[QString::fromLatin1(id)]->snapshot().state,
                RelayTransferState::cancelled);
        }
        EXPECT_EQ(f.transfers[QStringLiteral("d")]->snapshot().state, RelayTransferState::queued);
        EXPECT_EQ(commits, 0);
        EXPECT_TRUE(bridge->is_closed());
        EXPECT_FALSE(bridge->request(1, [] { return true; }));
    }
}

// Filled from a lane thread and read by the owner. The thread name is set under the same lock as
// the decision, so a reader that has seen a decision through all() also sees the thread that
// delivered it.
struct Decisions
{
    std::mutex mutex;
    QList<bool> decisions;
    QString thread_name;

    void put(bool admitted)
    {
        const std::lock_guard lock(mutex);
        decisions.append(admitted);
        thread_name = QThread::currentThread()->objectName();
    }
    QList<bool> all()
    {
        const std::lock_guard lock(mutex);
        return decisions;
    }
};

// Plays the part of an inner transport that wants to reconnect, from its own lane. The semaphore
// signals that the ask has been handed over, not that it has been decided; the decision arrives
// later through the callback.
void ask_admission(Fixture &f, const QString &id, Decisions &decisions, QSemaphore *asked = nullptr)
{
    f.on_lane(id, [id, &decisions, asked](ScriptedRelayTransport &inner) {
        inner.config().request_reconnect_admission(id, RelayTransferDirection::send,
            [&decisions](bool admitted) { decisions.put(admitted); });
        if (asked)
            asked->release();
    });
}

TEST(WorkerRelayBridgeTest, AdmissionHandOffAfterAPauseIsDropped)
{
    Fixture f;
    int asks = 0;
    RelayClientConfig config;
    config.request_reconnect_admission
        = [&asks](const QString &, RelayTransferDirection, std::function<void(bool)> done) {
              ++asks;
              done(true);
          };
    WorkerRelayTransport transport(config, 1, f.scripted.factory());
    f.send(transport, QStringLiteral("a"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    Decisions decisions;
    QSemaphore asked;
    ask_admission(f, QStringLiteral("a"), decisions, &asked);
    // Blocks the owner without handling events, so the ask is still queued when the pause is
    // issued on the next line.
    ASSERT_TRUE(asked.tryAcquire(1, 30000));
    transport.pause(QStringLiteral("a"));
    ASSERT_TRUE(wait_until([&] { return lane_holder(transport, 0).isEmpty(); }));
    ASSERT_TRUE(drain_owner(&transport));
    // The ask reached the owner after the pause and was dropped whole: the runtime was not
    // consulted, and the lane received no decision, not even false.
    EXPECT_EQ(asks, 0);
    EXPECT_TRUE(decisions.all().isEmpty());
}

TEST(WorkerRelayBridgeTest, RefusedAdmissionFreesTheLane)
{
    Fixture f;
    std::function<void(bool)> decide;
    RelayClientConfig config;
    config.request_reconnect_admission
        = [&decide](const QString &, RelayTransferDirection, std::function<void(bool)> done) {
              // Keeps the answer function so that the case can pick the moment of the decision and
              // check the lane while it is still open.
              decide = std::move(done);
          };
    WorkerRelayTransport transport(config, 1, f.scripted.factory());
    f.send(transport, QStringLiteral("a"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    Decisions decisions;
    ask_admission(f, QStringLiteral("a"), decisions);
    ASSERT_TRUE(wait_until([&] { return bool(decide); }));
    // An undecided admission keeps the lane with its job, so b cannot start even after an extra
    // tick.
    EXPECT_EQ(lane_holder(transport, 0), QStringLiteral("a"));

    f.send(transport, QStringLiteral("b"));
    Access::impl(transport).tick();
    EXPECT_FALSE(f.started(QStringLiteral("b")));

    decide(false);
    ASSERT_TRUE(wait_until([&] { return !decisions.all().isEmpty(); }));
    EXPECT_EQ(decisions.all(), QList<bool>({ false }));
    // The decision was made on the owner thread but is delivered on the lane's own thread, where
    // the inner transport runs.
    EXPECT_EQ(decisions.thread_name, QStringLiteral("RelayTransfer-1"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("b")));
    decide(true); // a second answer changes nothing
    // Gives the second answer time to have an effect before the lane is checked; b must still hold
    // it.
    ASSERT_TRUE(drain_owner(&transport));
    EXPECT_EQ(lane_holder(transport, 0), QStringLiteral("b"));
}

// A reconnect asks at once, though the job waiting for a lane took its lane when it gave it
// up: it runs on its own thread beside that job, which keeps the lane.
TEST(WorkerRelayBridgeTest, EmptyAdmissionCallbackGrantsAtOnceBesideTheJobThatTookTheLane)
{
    Fixture f;
    WorkerRelayTransport transport(RelayClientConfig{}, 1, f.scripted.factory());
    f.send(transport, QStringLiteral("b"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("b")));
    f.send(transport, QStringLiteral("a"));
    Decisions decisions;
    ask_admission(f, QStringLiteral("b"), decisions);
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    ASSERT_TRUE(wait_until([&] { return !decisions.all().isEmpty(); }));
    // With no admission callback in the runtime's configuration, the ask is granted rather than
    // refused or left open.
    EXPECT_EQ(decisions.all(), QList<bool>({ true }));
    EXPECT_EQ(decisions.thread_name, QStringLiteral("RelayTransfer-1"));
    EXPECT_EQ(lane_holder(transport, 0), QStringLiteral("a"));
    // The reconnecting job shares the one existing thread and does not open another.
    EXPECT_EQ(Access::impl(transport).lanes.size(), 1U);
}

// A transfer whose peer went away gives its lane up, and the next job launched takes that lane
// and never ends (it waits at the broker for good). The first transfer's reconnect still
// reaches the runtime, runs on its own thread and completes while the other job waits on.
TEST(WorkerRelayBridgeTest, AReconnectIsNotStarvedByAJobHeldOnItsLane)
{
    Fixture f;
    QStringList asked;
    RelayClientConfig config;
    config.request_reconnect_admission
        = [&asked](const QString &id, RelayTransferDirection, std::function<void(bool)> done) {
              asked.append(id);
              done(true);
          };
    WorkerRelayTransport transport(config, 2, f.scripted.factory());
    const auto a = f.send(transport, QStringLiteral("a"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    // Plays the transfer's events on the lane thread up to the lost peer, which leaves the state
    // at reconnecting, and then gives the admission back. The runtime set no release callback, but
    // the call still frees the lane.
    f.on_lane(QStringLiteral("a"), [a](ScriptedRelayTransport &inner) {
        EXPECT_TRUE(a->begin_preparing());
        EXPECT_TRUE(a->apply_transport_event(event(RelayTransportEventType::connecting)));
        EXPECT_TRUE(a->apply_transport_event(event(RelayTransportEventType::transfer_started)));
        EXPECT_TRUE(a->apply_transport_event(event(RelayTransportEventType::peer_disconnected)));
        inner.config().release_reconnect_admission(QStringLiteral("a"), RelayTransferDirection::send);
    });
    // Waits for an idle lane first. With a limit of two, sending at once could put the held job on
    // a second lane and miss the sharing that this case is about.
    ASSERT_TRUE(wait_until([&] { return lane_holder(transport, 0).isEmpty(); }));
    f.send(transport, QStringLiteral("held"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("held")));
    EXPECT_EQ(thread_of(f.scripted, QStringLiteral("start_send"), QStringLiteral("held")),
        QStringLiteral("RelayTransfer-1"));
    EXPECT_EQ(lane_holder(transport, 0), QStringLiteral("held"));

    Decisions decisions;
    ask_admission(f, QStringLiteral("a"), decisions);
    ASSERT_TRUE(wait_until([&] { return !decisions.all().isEmpty(); }));
    EXPECT_EQ(asked, QStringList({ QStringLiteral("a") }));
    EXPECT_EQ(decisions.all(), QList<bool>({ true }));
    EXPECT_EQ(decisions.thread_name, QStringLiteral("RelayTransfer-1"));
    // Runs on the lane's thread although the lane is now bound to the held job. The transfer goes
    // from reconnecting through started to completed without becoming the lane's holder again.
    f.on_lane(QStringLiteral("a"), [a](ScriptedRelayTransport &) {
        EXPECT_EQ(a->snapshot().state, RelayTransferState::reconnecting);
        EXPECT_TRUE(a->apply_transport_event(event(RelayTransportEventType::transfer_started)));
        EXPECT_TRUE(a->apply_transport_event(event(RelayTransportEventType::completed, 100)));
    });
    ASSERT_TRUE(wait_until([&] { return transport.is_quiescent(QStringLiteral("a")); }));
    EXPECT_EQ(a->snapshot().state, RelayTransferState::completed);
    EXPECT_FALSE(transport.is_quiescent(QStringLiteral("held")));
    EXPECT_EQ(lane_holder(transport, 0), QStringLiteral("held"));
}

TEST(WorkerRelayBridgeTest, AdmissionReleaseFreesTheLaneAndTellsTheRuntime)
{
    Fixture f;
    QStringList released;
    RelayClientConfig config;
    config.release_reconnect_admission = [&released](const QString &id, RelayTransferDirection) {
        released.append(id);
    };
    WorkerRelayTransport transport(config, 1, f.scripted.factory());
    f.send(transport, QStringLiteral("a"));
    f.send(transport, QStringLiteral("b"));
    ASSERT_TRUE(f.wait_started(QStringLiteral("a")));
    f.on_lane(QStringLiteral("a"), [](ScriptedRelayTransport &inner) {
        inner.config().release_reconnect_admission(
            QStringLiteral("a"), RelayTransferDirection::send);
    });
    ASSERT_TRUE(f.wait_started(QStringLiteral("b")));
    // Read without a further wait, so the runtime has to be told no later than the lane is handed
    // on to b.
    EXPECT_EQ(released, QStringList({ QStringLiteral("a") }));
    // Giving back the admission frees the lane only; the job itself is still unfinished.
    EXPECT_FALSE(transport.is_quiescent(QStringLiteral("a")));
}

} // namespace
