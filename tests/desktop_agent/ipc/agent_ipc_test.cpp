/*
 * Exercises the agent's IPC path from the method lists through to the replies and broadcasts. The
 * control plane answers a few methods from the snapshot store and defers the other known ones,
 * which the command service and the feature router then handle. The priority gate counts requests
 * in flight and runs its drain callbacks through the event loop once the count is back at zero. In
 * the core service tests one sequence counter is shared by the publisher and the service, so
 * replies, events and stored snapshots can be compared by number. Several tests therefore depend
 * on calling install first and on draining events before they look at the results.
 */
#include "desktop_agent/agent_test_support.h"

#include "desktop_agent/ipc/desktop_agent_ipc_control_plane.h"
#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"
#include "desktop_agent/ipc/desktop_agent_ipc_priority_gate.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_core_ipc_service.h"
#include "desktop_agent/relay/desktop_agent_relay_service.h"
#include "desktop_agent/transfers/desktop_agent_transfer_queue_ipc_service.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_snapshot_publisher.h"

#include "core/desktop_diagnostics.h"
#include "core/logger.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "desktop_ipc/local_rpc_client.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "support/wait_until.h"

#include <gtest/gtest.h>

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using agent_detail::testing::AgentStateFixture;
using agent_detail::testing::test_application;
using vf::test_support::wait_until;

namespace {

// All requests share one id, which is fine because the tests tell replies apart by their
// callbacks.
QJsonObject request(const QString &method, const QJsonObject &params = {})
{
    return ipc::make_request(QStringLiteral("req-1"), method, params);
}

// A response without an error object yields an empty string, so comparing with a code also fails
// cleanly on a success reply.
QString error_code(const QJsonObject &response)
{
    return response.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString();
}

// Work posted to the test thread runs here and not earlier, which lets a test check the state both
// before and after a queued call.
void drain_events()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

} // namespace

TEST(AgentIpcMethodRegistry, HoldsEveryServedMethodAndTheAsyncOnlySubset)
{
    // Adding or removing a served method changes these totals, so they must be updated together
    // with the lists.
    EXPECT_EQ(agent_ipc_methods().size(), 115);
    EXPECT_EQ(agent_ipc_async_dispatch_only_methods().size(), 88);
    // An async-only name missing from the full list would be a method that is marked for dispatch
    // but not known as served.
    for (const QString &method : agent_ipc_async_dispatch_only_methods())
        EXPECT_TRUE(agent_ipc_methods().contains(method)) << method.toStdString();
    EXPECT_FALSE(agent_ipc_async_dispatch_only_methods().contains(QStringLiteral("auth.signOut")));
}

// The router hands the relay runtime and the transfer-queue service exactly their lists, and
// both lists are served off the control thread, in the order the window and the router expect.
TEST(AgentIpcMethodRegistry, TheRelayRuntimeServesTheRelayListAndBothRelayListsAreAsync)
{
    // QStringList equality covers order as well as content, so reordering either side fails here.
    EXPECT_EQ(AgentRelayRuntimeService::ipc_methods(), agent_relay_ipc_methods());
    EXPECT_EQ(AgentTransferQueueIpcService::ipc_methods(), agent_transfer_queue_ipc_methods());
    EXPECT_EQ(agent_relay_ipc_methods().first(), QStringLiteral("relay.beginSend"));
    EXPECT_EQ(agent_transfer_queue_ipc_methods().first(), QStringLiteral("relay.pauseTransfer"));
    EXPECT_EQ(agent_transfer_queue_ipc_methods().last(), QStringLiteral("transferQueue.clearFailed"));
    for (const QStringList *list : {&agent_relay_ipc_methods(), &agent_transfer_queue_ipc_methods()}) {
        for (const QString &method : *list) {
            EXPECT_TRUE(agent_ipc_methods().contains(method)) << method.toStdString();
            EXPECT_TRUE(agent_ipc_async_dispatch_only_methods().contains(method)) << method.toStdString();
        }
    }
}

// Holds a loaded record across later publishes, then publishes a lower sequence last.
TEST(AgentIpcSnapshotStore, ReadersKeepTheirRecordAndTheLastPublishWins)
{
    AgentIpcSnapshotStore store;
    // Nothing has been published yet, so load gives null and a reader has to check for it.
    EXPECT_EQ(store.load(), nullptr);
    store.publish(5, QJsonObject{{QStringLiteral("n"), 5}});
    const auto five = store.load();
    store.publish(6, QJsonObject{{QStringLiteral("n"), 6}});
    // The store does not compare sequences: after 5, 6 and 3 the current record is 3, because it
    // was published last. Keeping numbers in order is up to the publisher.
    store.publish(3, QJsonObject{{QStringLiteral("n"), 3}});
    // The record loaded earlier is unchanged by the two publishes that followed it.
    EXPECT_EQ(five->sequence, 5);
    EXPECT_EQ(five->snapshot.value(QStringLiteral("n")).toInt(), 5);
    EXPECT_EQ(store.load()->sequence, 3);
}

TEST(AgentIpcFeatureRouter, TrimsNamesLaterRegistrationWinsAndUnknownKeepsTheReply)
{
    AgentIpcFeatureRouter router;
    QString served_by;
    // The padded name is trimmed on registration, so it lands on the same key as the next
    // registration and is replaced by it. The empty name is there to show that it does no harm to
    // the lookup below.
    router.register_handler({QStringLiteral(" vault.browse "), QString()},
                            [&](const QJsonObject &, AgentIpcReply) { served_by = "first"; });
    router.register_handler({QStringLiteral("vault.browse")},
                            [&](const QJsonObject &, AgentIpcReply reply) {
                                served_by = "second";
                                reply({});
                            });
    bool replied = false;
    AgentIpcReply reply = [&](QJsonObject) { replied = true; };
    // dispatch returns true once a handler has been found and called; whether the reply is sent is
    // up to that handler.
    EXPECT_TRUE(router.dispatch(request(QStringLiteral("vault.browse")), reply));
    EXPECT_EQ(served_by, "second");
    EXPECT_TRUE(replied);

    AgentIpcReply kept = [](QJsonObject) {};
    // Names are trimmed when registered but not when dispatched, so the trailing space makes this
    // one unknown.
    EXPECT_FALSE(router.dispatch(request(QStringLiteral("vault.browse ")), kept));
    // On a miss the reply callback must stay usable, since the caller still needs it to send its
    // own error.
    EXPECT_TRUE(static_cast<bool>(kept));
}

// A family is registered by prefix, and an exact registration takes precedence over it.
TEST(AgentIpcFeatureRouter, AFamilyServesOnlyTheNamesNoRegistrationCovers)
{
    AgentIpcFeatureRouter router;
    QStringList served;
    router.register_handler({QStringLiteral("vault.sync.now")},
                            [&](const QJsonObject &, AgentIpcReply) { served << "exact"; });
    router.register_family_handler(QStringLiteral("vault.sync."),
                                   [&](const QJsonObject &, AgentIpcReply) { served << "family"; });
    router.register_family_handler(QStringLiteral("vault.sync.trash."),
                                   [&](const QJsonObject &, AgentIpcReply) { served << "trash family"; });
    // The third name matches both prefixes and goes to the narrower one, so the expected order is
    // exact, family, trash family.
    for (const char *method : {"vault.sync.now", "vault.sync.bogus", "vault.sync.trash.bogus"}) {
        AgentIpcReply reply = [](QJsonObject) {};
        EXPECT_TRUE(router.dispatch(request(QLatin1String(method)), reply)) << method;
    }
    EXPECT_EQ(served, (QStringList{"exact", "family", "trash family"}));
    // None of these matches: the first lacks the dot after sync, the second is outside the family,
    // and the third differs in letter case.
    for (const char *method : {"vault.syncNow", "vault.browse", "Vault.sync.now"}) {
        AgentIpcReply kept = [](QJsonObject) {};
        EXPECT_FALSE(router.dispatch(request(QLatin1String(method)), kept)) << method;
        EXPECT_TRUE(static_cast<bool>(kept));
    }
}

// Tests the control handler by calling it directly, without a server. An empty optional means the
// request is deferred, while a filled one is the finished response.
class AgentIpcControlPlaneTest : public ::testing::Test
{
protected:
    std::shared_ptr<AgentIpcSnapshotStore> store = std::make_shared<AgentIpcSnapshotStore>();
    // Initialised from store, so store has to be declared first. Both share the same object, which
    // is how a publish in a test becomes visible to the handler.
    AgentIpcControlPlane::ControlHandler handler = make_handler(store);

    static AgentIpcControlPlane::ControlHandler make_handler(std::shared_ptr<AgentIpcSnapshotStore> store)
    {
        AgentIpcControlPlaneConfiguration configuration;
        configuration.identity = {QStringLiteral("work"), QStringLiteral("/tmp/io.vorlen.x"),
                                  QStringLiteral("2.3.4"), 20304, QStringLiteral("/opt/agent"),
                                  QStringLiteral("ab"), 77};
        // The timer must be started before it is handed over, because a QElapsedTimer that was not
        // started has no valid elapsed time to report.
        configuration.uptime.start();
        configuration.snapshot_store = std::move(store);
        configuration.methods = agent_ipc_methods();
        // The handler outlives the control plane object.
        return AgentIpcControlPlane(configuration).control_handler();
    }
};

TEST_F(AgentIpcControlPlaneTest, HelloAnswersTheElevenIdentityKeys)
{
    const auto response = handler(request(QStringLiteral("agent.hello")));
    // Stops the test here when the handler defers, since the next line dereferences the optional.
    ASSERT_TRUE(response);
    const QJsonObject result = response->value(QStringLiteral("result")).toObject();
    // The exact count catches an added key as well as a missing one.
    EXPECT_EQ(result.size(), 11);
    EXPECT_EQ(result.value(QStringLiteral("agent")).toString(), QStringLiteral("vorlenfile-agent"));
    EXPECT_EQ(result.value(QStringLiteral("protocol")).toInt(), 1);
    EXPECT_EQ(result.value(QStringLiteral("version_code")).toInteger(), 20304);
    EXPECT_EQ(result.value(QStringLiteral("pid")).toInteger(), 77);
    // Uptime varies from run to run, so its type is checked and not its value.
    EXPECT_TRUE(result.value(QStringLiteral("uptime_ms")).isDouble());
}

TEST_F(AgentIpcControlPlaneTest, SnapshotReadsWaitForTheFirstPublishThenAnswerFromTheStore)
{
    for (const char *method : {"agent.status", "agent.snapshot", "agent.subscribe"})
        EXPECT_FALSE(handler(request(QLatin1String(method)))) << method;
    // Until this publish the three reads are deferred; afterwards the handler answers them itself
    // from the stored record.
    store->publish(4, QJsonObject{{QStringLiteral("ready"), true}});
    // agent.status returns the bare snapshot object, whereas agent.subscribe wraps it together
    // with its sequence.
    EXPECT_EQ(handler(request(QStringLiteral("agent.status")))->value(QStringLiteral("result")).toObject(),
              (QJsonObject{{QStringLiteral("ready"), true}}));
    const QJsonObject snapshot =
        handler(request(QStringLiteral("agent.subscribe")))->value(QStringLiteral("result")).toObject();
    EXPECT_EQ(snapshot.value(QStringLiteral("sequence")).toInteger(), 4);
    EXPECT_TRUE(snapshot.value(QStringLiteral("snapshot")).isObject());
}

TEST_F(AgentIpcControlPlaneTest, KnownMethodsAreDeferredAndNearMissesAreUnknown)
{
    // Known names come back as an empty optional, leaving the answer to the normal dispatch path.
    EXPECT_FALSE(handler(request(QStringLiteral("vault.refreshWorkspaces"))));
    EXPECT_FALSE(handler(request(QStringLiteral("transfers.resources.memoryObservation"))));
    // A family's unknown names are its service's to answer, in its own words.
    EXPECT_FALSE(handler(request(QStringLiteral("vault.sync.bogus"))));
    // Matching is exact, including case and trailing spaces. The bare prefix "vault.sync." is
    // unknown too, although "vault.sync.bogus" above counts as part of the family.
    for (const char *method : {"Agent.hello", "agent.hello ", "agent.nothing", "vault.sync.", "vault.syncNow"}) {
        const auto response = handler(request(QLatin1String(method)));
        ASSERT_TRUE(response) << method;
        EXPECT_EQ(error_code(*response), QStringLiteral("method_not_found"));
        EXPECT_EQ(response->value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString(),
                  QStringLiteral("Unknown agent method"));
    }
    // Answered at once even though nothing has been published in this test, so the shutdown
    // acknowledgement does not depend on a snapshot.
    const auto shutdown = handler(request(QStringLiteral("agent.shutdownForUpdate")));
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->value(QStringLiteral("result")).toObject(),
              (QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("accepted"), true}}));
}

// Drives a gate without a server. The members the gate uses are declared before it, so they exist
// when it is built and outlive it.
class AgentIpcPriorityGateTest : public ::testing::Test
{
protected:
    // The drain is delivered through Qt's event loop, which needs an application object.
    void SetUp() override { test_application(); }

    QObject context;
    std::shared_ptr<std::atomic<std::int32_t>> depth = std::make_shared<std::atomic<std::int32_t>>(0);
    std::shared_ptr<std::atomic_bool> stopping = std::make_shared<std::atomic_bool>(false);
    int drains = 0;
    QStringList order;
    // The two callbacks record their order, and the first also counts drains. The last two numbers
    // are the warning thresholds in microseconds, for dispatch wait and for acceptance.
    AgentIpcPriorityGate gate{AgentIpcPriorityGate::Dependencies{
        &context, depth, stopping, {}, [this] { ++drains; order << "first"; },
        [this] { order << "second"; }, 50000, 250000}};
};

TEST_F(AgentIpcPriorityGateTest, DrainsOnceWhenTheLastOfTwoRequestsIsReleased)
{
    // Two starts bring the depth to 2. The first release leaves 1 and no drain; the second reaches
    // 0 and posts a single drain.
    gate.request_started();
    gate.request_started();
    gate.request_admission_released();
    drain_events();
    EXPECT_EQ(drains, 0);
    gate.request_admission_released();
    drain_events();
    EXPECT_EQ(drains, 1);
    EXPECT_EQ(order, (QStringList{"first", "second"}));
    EXPECT_EQ(depth->load(), 0);
}

TEST_F(AgentIpcPriorityGateTest, UnbalancedReleaseResetsToZeroAndStoppingSkipsTheDrain)
{
    // A release without a start would take the depth to -1. It is put back to 0, so the next
    // request still counts from the right base.
    gate.request_admission_released();
    EXPECT_EQ(depth->load(), 0);
    gate.request_started();
    gate.request_admission_released();
    // Set after the call was posted: the posted call checks again.
    stopping->store(true);
    drain_events();
    EXPECT_EQ(drains, 0);
}

// Warnings start exactly at their thresholds; below them a line is debug only, which this logger
// does not write.
TEST_F(AgentIpcPriorityGateTest, SlowDispatchAndAcceptanceWarnFromTheirThresholdsOn)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The logger is shared by the whole process, so state left by another test has to be cleared
    // before Init points it at this directory.
    Logger::ResetForTesting();
    Logger::Init("gate", triv::trace, 1 << 20, 1, dir.path().toStdString(), false);
    // Each pair sits on both sides of a threshold: 49999 stays quiet and 50000 warns, then 249999
    // stays quiet and 250000 warns. The last call, at 900000, adds no warning because its stage is
    // "final" and not "accepted".
    gate.request_dispatched(QStringLiteral("agent.status"), QStringLiteral("a"), 49999, 1);
    gate.request_dispatched(QStringLiteral("agent.status"), QStringLiteral("b"), 50000, 2);
    gate.request_stage_timing(QStringLiteral("auth.cancel"), QStringLiteral("c"),
                              QStringLiteral("accepted"), 249999);
    gate.request_stage_timing(QStringLiteral("auth.cancel"), QStringLiteral("d"),
                              QStringLiteral("accepted"), 250000);
    gate.request_stage_timing(QStringLiteral("auth.cancel"), QStringLiteral("e"),
                              QStringLiteral("final"), 900000);
    // Writes what is queued and closes the file.
    Logger::ResetForTesting();
    QFile file(QDir(dir.path()).filePath(QStringLiteral("gate.log")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList warnings;
    // Cuts each line at the marker, so timestamps and other prefixes do not enter the comparison.
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("desktop_agent ipc_")))
            warnings << line.mid(line.indexOf(QLatin1String("desktop_agent ipc_")));
    // Log lines carry a fingerprint of the request id in place of the id itself, so the expected
    // text has to be built with the same function and length.
    const QString b = diagnostic_fingerprint(QStringLiteral("b"), 12);
    const QString d = diagnostic_fingerprint(QStringLiteral("d"), 12);
    EXPECT_EQ(warnings,
              (QStringList{
                  QStringLiteral("desktop_agent ipc_control_queue_slow method=agent.status "
                                 "request_fp=%1 wait_us=50000 pending=2")
                      .arg(b),
                  QStringLiteral("desktop_agent ipc_accept_slow method=auth.cancel request_fp=%1 "
                                 "elapsed_us=250000")
                      .arg(d)}));
}

// Installed on a real server, the gate counts a request from its start until its admission is
// released, and runs the drain callbacks once the count is back at zero.
TEST(AgentIpcPriorityGateOnAServer, CountsARequestUntilItsReleaseThenDrains)
{
    test_application();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray secret(32, '\x42');
    auto depth = std::make_shared<std::atomic<std::int32_t>>(0);
    // Starts at -1 so that a handler that was not run cannot be mistaken for one that saw depth 0.
    // It is atomic because the handler may run on the server's I/O thread.
    std::atomic<std::int32_t> depth_while_handled{-1};
    QObject context;
    int drains = 0;
    AgentIpcPriorityGate gate{AgentIpcPriorityGate::Dependencies{
        &context, depth, std::make_shared<std::atomic_bool>(false), {}, [&] { ++drains; }, {},
        50000, 250000}};
    ipc::LocalRpcServer server;
    server.enable_dedicated_io_thread(true);
    server.set_auth_secret(secret);
    server.set_control_handler([&](const QJsonObject &request) -> std::optional<QJsonObject> {
        depth_while_handled = depth->load();
        return ipc::make_success_response(ipc::request_id(request), {});
    });
    // The gate is installed before the server listens, so the first request is already counted.
    gate.install(server);
    const QString endpoint = dir.filePath(QStringLiteral("agent.sock"));
    ASSERT_TRUE(server.listen(endpoint));

    const ipc::RpcResponse response = ipc::LocalRpcClient::call_once(
        endpoint, QStringLiteral("agent.status"), {}, 5000, 5000, secret);
    ASSERT_TRUE(response.valid && response.ok) << response.local_error.toStdString();
    // The request is counted before its handler runs and is still held while the handler works.
    EXPECT_EQ(depth_while_handled.load(), 1);
    // The reply can reach the client before the drain has run on this thread, so the test waits
    // for it instead of checking at once.
    ASSERT_TRUE(wait_until([&] { return drains == 1; }));
    EXPECT_EQ(depth->load(), 0);
    server.close();
}

// Wires the core IPC service to a publisher, router and command service that share one sequence,
// store and clock. Members are initialised in declaration order, so those passed by reference
// stand above the objects that use them. A test has to call service.install before its methods are
// served.
class AgentCoreIpcTest : public ::testing::Test
{
protected:
    void SetUp() override { test_application(); }

    AgentStateFixture state;
    AgentRuntimeSnapshotBuilder builder = state.builder();
    // Starts at 0, so the first published snapshot gets sequence 1. The publisher and the service
    // are given the same variable.
    std::int64_t sequence = 0;
    QElapsedTimer clock = [] { QElapsedTimer t; t.start(); return t; }();
    AgentIpcRuntimeCommandService command_service;
    AgentIpcSnapshotStore store;
    struct Event
    {
        QString name;
        std::int64_t sequence;
    };
    QList<Event> events;
    // Records name and sequence and leaves out the payload, which is enough to check what was
    // broadcast and in which order.
    AgentIpcEventBroadcaster broadcaster = [this](const QString &name, std::int64_t s, const QJsonObject &) {
        events.append({name, s});
    };
    AgentSnapshotPublisher publisher{sequence, broadcaster, command_service, clock, store,
                                     [this](std::int64_t s) { return builder.build(s); }, 1000};
    AgentIpcFeatureRouter router;
    std::shared_ptr<std::atomic<std::int32_t>> depth = std::make_shared<std::atomic<std::int32_t>>(0);
    bool install_called = false;
    // Just the third operation is filled in, with a flag that shows whether an install request got
    // through.
    AgentRuntimeCoreIpcService::UpdateOperations updates{
        {}, {}, [this] { install_called = true; return true; }, {}};
    AgentRuntimeCoreIpcService service{AgentRuntimeCoreIpcService::Dependencies{
        broadcaster, command_service, router, publisher, state.updates, updates, state.session,
        state.auth, state.teams, {}, sequence, {}, 5000, clock, {}, depth}};

    // Expects one reply before execute returns; the callback refers to locals, so it does not suit
    // methods that answer later.
    QJsonObject call(const QString &method, const QJsonObject &params = {})
    {
        QJsonObject response;
        int replies = 0;
        command_service.execute(request(method, params), [&](QJsonObject r) {
            response = std::move(r);
            ++replies;
        });
        EXPECT_EQ(replies, 1) << method.toStdString();
        return response;
    }
};

TEST_F(AgentCoreIpcTest, HardGateLetsOnlyTheEightMethodsThroughAndWinsOverTheInstallGate)
{
    service.install();
    bool routed = false;
    router.register_handler({QStringLiteral("vault.sync.now")},
                            [&](const QJsonObject &, AgentIpcReply reply) { routed = true; reply({}); });
    // With both gates on, the error code shows which is checked first: client_update_required
    // means the hard gate wins.
    state.updates.hard_gate_active = true;
    state.updates.installing = true;
    EXPECT_EQ(error_code(call(QStringLiteral("vault.sync.now"))), QStringLiteral("client_update_required"));
    // The refusal comes before routing, so a registered handler is not reached.
    EXPECT_FALSE(routed);
    EXPECT_EQ(error_code(call(QStringLiteral("updates.dismiss"))), QStringLiteral("client_update_required"));
    // updates.install passes the hard gate even though an install is already marked as running;
    // otherwise a client that must update could not start the update.
    const QJsonObject installed = call(QStringLiteral("updates.install"));
    EXPECT_TRUE(installed.value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(install_called);

    // installing is still true, so the install gate now applies. Its error is retryable, because
    // the block is tied to the running update.
    state.updates.hard_gate_active = false;
    const QJsonObject busy = call(QStringLiteral("relay.beginSend"));
    EXPECT_EQ(error_code(busy), QStringLiteral("update_in_progress"));
    EXPECT_TRUE(busy.value(QStringLiteral("error")).toObject().value(QStringLiteral("retryable")).toBool());
}

TEST_F(AgentCoreIpcTest, UnservedMethodsGetAsyncDispatchRequiredOrMethodNotFound)
{
    service.install();
    // vault.browse is a known async-only method with no handler registered here, so it gets a
    // different error from a name that is not served, such as the one below.
    EXPECT_EQ(error_code(call(QStringLiteral("vault.browse"))), QStringLiteral("async_dispatch_required"));
    EXPECT_EQ(error_code(call(QStringLiteral("Agent.hello"))), QStringLiteral("method_not_found"));
    // No update service yet: the request is refused through the outcome flag.
    const QJsonObject check = call(QStringLiteral("updates.check"));
    EXPECT_FALSE(check.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool());
}

TEST_F(AgentCoreIpcTest, SnapshotKeepsTheSequenceAndSubscribeAdvancesThenBroadcasts)
{
    service.install();
    // Uses up sequence 1 before the calls. Two agent.snapshot calls then both report 1, and
    // agent.subscribe moves on to 2.
    publisher.snapshot_for_sequence(publisher.next_sequence());
    const auto sequence_of = [](const QJsonObject &response) {
        return response.value(QStringLiteral("result")).toObject().value(QStringLiteral("sequence")).toInteger();
    };
    EXPECT_EQ(sequence_of(call(QStringLiteral("agent.snapshot"))), 1);
    EXPECT_EQ(sequence_of(call(QStringLiteral("agent.snapshot"))), 1);
    EXPECT_EQ(sequence_of(call(QStringLiteral("agent.subscribe"))), 2);
    // The subscriber learns its sequence from the reply first; the matching event is posted and
    // appears once the events are drained.
    EXPECT_TRUE(events.isEmpty()) << "the reply goes first";
    drain_events();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.first().name, QStringLiteral("agent.snapshotChanged"));
    EXPECT_EQ(events.first().sequence, 2);
    // The store has to hold the snapshot that was announced, so that control-plane reads agree
    // with the event.
    EXPECT_EQ(store.load()->sequence, 2);
}

// A busy team action is reported through ok false inside the result, together with a new snapshot,
// so the caller can refresh its view.
TEST_F(AgentCoreIpcTest, TeamsMutationWhileBusyAnswersOkFalseWithAFreshSnapshot)
{
    service.install();
    state.teams.action_busy = true;
    const QJsonObject result = call(QStringLiteral("teams.createTeam")).value(QStringLiteral("result")).toObject();
    EXPECT_FALSE(result.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(result.value(QStringLiteral("sequence")).toInteger(), 1);
    // No events were drained before this check, so this broadcast, unlike the one for
    // agent.subscribe, has already happened when the call returns.
    EXPECT_EQ(events.size(), 1);
    // Not subject to the short-circuit.
    const QJsonObject cleared = call(QStringLiteral("teams.clearVaultAccessUnlock"));
    EXPECT_TRUE(cleared.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool());
}

TEST_F(AgentCoreIpcTest, ShutdownAndAuthCancelUpdateTheirStateAndBroadcast)
{
    service.install();
    state.updates.error = QStringLiteral("old");
    call(QStringLiteral("agent.shutdownForUpdate"));
    EXPECT_EQ(state.updates.status_text, QStringLiteral("Installer started"));
    EXPECT_TRUE(state.updates.error.isEmpty());
    // auth.cancel settles on a state that fits the session: with signed_in set, it ends as
    // signed_in and clears the old error.
    state.session.signed_in = true;
    state.auth.error = QStringLiteral("x");
    call(QStringLiteral("auth.cancel"));
    EXPECT_EQ(state.auth.state, QStringLiteral("signed_in"));
    EXPECT_EQ(state.auth.status_text, QStringLiteral("Signed in"));
    EXPECT_TRUE(state.auth.error.isEmpty());
    // One broadcast for each of the two calls.
    EXPECT_EQ(events.size(), 2);
}

TEST_F(AgentCoreIpcTest, DestroyedServiceLeavesNoHandlerBehind)
{
    {
        // Installs a separate service in an inner scope; the fixture's own service is not
        // installed in this test, so no other handler can answer afterwards.
        AgentRuntimeCoreIpcService second{AgentRuntimeCoreIpcService::Dependencies{
            broadcaster, command_service, router, publisher, state.updates, {}, state.session,
            state.auth, state.teams, {}, sequence, {}, 5000, clock, {}, depth}};
        second.install();
    }
    bool replied = false;
    command_service.execute(request(QStringLiteral("agent.hello")), [&](QJsonObject) { replied = true; });
    // With the handler gone, execute drops the request without a reply. A handler left behind
    // would run on a destroyed service.
    EXPECT_FALSE(replied);
}

TEST(AgentNewWorkAdmission, EmptyPredicateAdmits)
{
    // A missing predicate means there is no restriction, so new work is admitted; a predicate that
    // returns false blocks it.
    EXPECT_TRUE(new_work_admission_allowed({}));
    EXPECT_FALSE(new_work_admission_allowed([] { return false; }));
    // The same pair of methods as in the hard gate test above, checked here on the bare function
    // without a service.
    EXPECT_TRUE(hard_update_gate_allows_method(QStringLiteral("updates.install")));
    EXPECT_FALSE(hard_update_gate_allows_method(QStringLiteral("updates.dismiss")));
}
