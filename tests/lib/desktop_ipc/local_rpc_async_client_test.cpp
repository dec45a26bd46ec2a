/*
 * Runs LocalRpcAsyncClient against scripted servers and compares what a recorder saw, in order and
 * text, with what each script should cause. A script is called with a connection index: 0 is the
 * channel proof and 1 carries agent.hello and then the requests, which is why the agents are built
 * for two connections. The client reports through signals, so the tests spin the event loop until
 * a condition holds and then inspect the recorder. Several tests set reconnect delays of 60000 ms,
 * so that a retry does not mix a second attempt into the result.
 */
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "async_client_recorder.h"
#include "desktop_ipc/local_rpc_async_client.h"
#include "ipc_test_application.h"
#include "support/scripted_agent.h"

#include <QLocalServer>

#include <gtest/gtest.h>

namespace vorlen::desktop::ipc {
namespace local_rpc_async_client_test {

// The fill character selects the secret: secret() is the one both sides share, while secret('x')
// has the right length but gives proofs the client must reject.
QByteArray secret(char fill = 'a')
{
    return QByteArray(32, fill);
}

// The first connection proves the channel, the second authenticates with agent.hello.
bool serve_hello(int connection, ScriptedAgent::Peer &peer)
{
    // True only on the second connection, once agent.hello has been answered. False on the first
    // connection is the normal outcome, and it tells the calling script to return and let the
    // client connect again.
    if (!peer.handshake())
        return false;
    if (connection == 0)
        return false;
    const QJsonObject hello = peer.read_sealed();
    if (request_method(hello) != u"agent.hello")
        return false;
    peer.send_sealed(peer.signed_response(make_success_response(request_id(hello), {})));
    return true;
}

QJsonObject ev(const char *name, std::int64_t sequence)
{
    return make_event(QString::fromLatin1(name), sequence, {});
}

// Follows one request through its acknowledgement, the events sent meanwhile and its completion.
// Of the event sequences 1 to 4, number 2 and number 4 survive, so the wait is for two events;
// both must be logged after the request has finished, although the server sent them before the
// completion.
TEST(LocalRpcAsyncClient, ConnectsAndOrdersRepliesBeforeHeldEvents)
{
    ipc_test_application();
    std::promise<void> finished_script;
    ScriptedAgent agent(secret(), 2, [&](int connection, ScriptedAgent::Peer &peer) {
        if (!serve_hello(connection, peer))
            return;
        const QJsonObject request = peer.read_sealed();
        const QString id = request_id(request);
        peer.send_sealed(peer.signed_response(make_accepted_response(id)));
        // Held while the request is pending; three snapshots collapse into the last one.
        peer.send_sealed(peer.signed_event(ev("agent.snapshotChanged", 1)));
        peer.send_sealed(peer.signed_event(ev("agent.transferQueueChanged", 2)));
        peer.send_sealed(peer.signed_event(ev("agent.snapshotChanged", 3)));
        peer.send_sealed(peer.signed_event(ev("agent.snapshotChanged", 4)));
        // The completion travels as an event that wraps a response with the request's id. The
        // client turns it into the finished line, so it does not appear among the recorded events.
        peer.send_sealed(peer.signed_event(
            make_request_completed_event(make_success_response(id, {}), 1)));
        finished_script.set_value();
    });
    LocalRpcAsyncClient client;
    AsyncClientRecorder rec(client);
    client.set_reconnect_delays(250, 2500);
    client.set_auth_secret(secret());
    client.start(agent.endpoint());
    ASSERT_TRUE(run_event_loop_until([&] { return client.is_connected(); }));
    // Two connections were made but only one line is logged: the connection that proves the
    // channel is not reported.
    EXPECT_EQ(rec.log.lines, std::vector<std::string>{"connected"});

    const QString id = client.send_request(QStringLiteral("vault.list"), {});
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(run_event_loop_until([&] { return rec.events.size() == 2; }));
    const std::vector<std::string> expected{
        "connected",
        "accepted " + id.toStdString(),
        "finished " + id.toStdString(),
        "event agent.transferQueueChanged 2",
        "event agent.snapshotChanged 4",
    };
    EXPECT_EQ(rec.log.lines, expected);
    EXPECT_TRUE(rec.finished.front().valid);
    client.stop();
    // No event loop runs between stop and this check, so the disconnect has to be reported from
    // inside stop.
    EXPECT_EQ(rec.log.lines.back(), "disconnected");
}

// One way for the server to misbehave. The name becomes the test's suffix, the script runs for
// each connection with its index, and expected is compared with the whole error text.
struct ConnectionFailure
{
    const char *name;
    std::function<void(int, ScriptedAgent::Peer &)> script;
    const char *expected;
};

class LocalRpcAsyncClientFailure : public ::testing::TestWithParam<ConnectionFailure>
{
};

// Covers failures on both sides of the connected state. When the attempt fails earlier, no request
// is sent and only the error text is checked; when it fails later, the pending request has to end
// with that same text.
TEST_P(LocalRpcAsyncClientFailure, ReportsTheTextAndFailsPendingRequests)
{
    ipc_test_application();
    const ConnectionFailure &c = GetParam();
    ScriptedAgent agent(secret(), 2, c.script);
    LocalRpcAsyncClient client;
    // The scripts that fall silent end on this budget, so 300 ms keeps them short.
    client.set_identity_budget_ms_for_test(300);
    client.set_reconnect_delays(60000, 60000);
    AsyncClientRecorder rec(client);
    client.set_auth_secret(secret());
    client.start(agent.endpoint());
    // A request made once connected must finish with the same text as the failure.
    QString id;
    // The request is sent from inside the wait because some scripts break the connection only
    // after reading it. Once id is set the condition sends nothing more, so exactly one request
    // can be pending.
    ASSERT_TRUE(run_event_loop_until([&] {
        if (id.isEmpty() && client.is_connected())
            id = client.send_request(QStringLiteral("queue.list"), {});
        return !rec.errors.empty();
    }));
    EXPECT_EQ(rec.errors.front(), QString::fromLatin1(c.expected));
    if (!id.isEmpty()) {
        ASSERT_EQ(rec.finished.size(), 1u);
        EXPECT_EQ(rec.finished.front().id, id);
        EXPECT_EQ(rec.finished.front().local_error, QString::fromLatin1(c.expected));
    }
    EXPECT_FALSE(client.is_connected());
    client.stop();
}

// A script that ignores the index already fails on the proving connection; one that returns on
// index 0 lets the proof succeed and fails during or after agent.hello. The expected texts follow
// this split between encryption and authentication.
INSTANTIATE_TEST_SUITE_P(
    ScriptedServer, LocalRpcAsyncClientFailure,
    ::testing::Values(
        ConnectionFailure{"SilentAfterClientHello",
                          [](int, ScriptedAgent::Peer &peer) { peer.read_plain(); },
                          "IPC encryption handshake timed out."},
        ConnectionFailure{"SilentAfterAgentHello",
                          [](int connection, ScriptedAgent::Peer &peer) {
                              peer.handshake();
                              // The channel is up and the hello has been read, so silence from
                              // this point is reported as an authentication time-out, not an
                              // encryption one.
                              if (connection == 1)
                                  peer.read_sealed();
                          },
                          "IPC authentication handshake timed out."},
        ConnectionFailure{"HelloRefused",
                          [](int connection, ScriptedAgent::Peer &peer) {
                              peer.handshake();
                              if (connection == 0)
                                  return;
                              const QString id = request_id(peer.read_sealed());
                              // The message is sent with a space on each side and expected without
                              // them, so the client has to trim the agent's text before showing
                              // it.
                              peer.send_sealed(peer.signed_response(make_error_response(
                                  id, QStringLiteral("denied"), QStringLiteral(" Nope "), false)));
                          },
                          "IPC authentication failed: Nope"},
        ConnectionFailure{"HelloOnlyAccepted",
                          [](int connection, ScriptedAgent::Peer &peer) {
                              peer.handshake();
                              if (connection == 0)
                                  return;
                              const QString id = request_id(peer.read_sealed());
                              // For an ordinary request an acknowledgement means the answer
                              // follows later; for agent.hello the client takes it as a failure.
                              peer.send_sealed(peer.signed_response(make_accepted_response(id)));
                          },
                          "IPC authentication failed: handshake was accepted without completing."},
        ConnectionFailure{"WrongServerHello",
                          [](int, ScriptedAgent::Peer &peer) {
                              // Replaces the server's mac with the one from the client's own
                              // hello. An echoed value must not pass as proof that the server
                              // knows the secret.
                              peer.handshake([](QJsonObject &hello, const QJsonObject &client) {
                                  hello.insert(QStringLiteral("mac"),
                                               client.value(QStringLiteral("mac")));
                              });
                          },
                          "IPC encryption handshake failed: IPC crypto server handshake "
                          "authentication failed."},
        ConnectionFailure{"EventBeforeHandshakeCompleted",
                          [](int connection, ScriptedAgent::Peer &peer) {
                              peer.handshake();
                              if (connection == 0)
                                  return;
                              peer.read_sealed();
                              // The event is correctly signed and sealed, so it is refused for its
                              // timing alone: the client is still waiting for the answer to
                              // agent.hello.
                              peer.send_sealed(peer.signed_event(ev("agent.snapshotChanged", 1)));
                          },
                          "IPC authentication failed: unexpected event before handshake "
                          "completed."},
        ConnectionFailure{"BadMacAfterConnect",
                          [](int connection, ScriptedAgent::Peer &peer) {
                              if (!serve_hello(connection, peer))
                                  return;
                              const QString id = request_id(peer.read_sealed());
                              // The id matches and the channel is the proven one; only the signing
                              // secret differs. A sealed frame therefore does not excuse a wrong
                              // proof.
                              peer.send_sealed(sign_ipc_response(make_success_response(id, {}),
                                                                 secret('x')));
                          },
                          "IPC authentication failed."},
        ConnectionFailure{"ReplayedEvent",
                          [](int connection, ScriptedAgent::Peer &peer) {
                              if (!serve_hello(connection, peer))
                                  return;
                              peer.read_sealed();
                              // Signed once and sent twice, so both copies carry the same nonce.
                              // Each copy is sealed separately, which lets the second one through
                              // the channel and makes it fail at the nonce check.
                              const QJsonObject once =
                                  peer.signed_event(ev("agent.snapshotChanged", 5));
                              peer.send_sealed(once);
                              peer.send_sealed(once);
                          },
                          "IPC authentication nonce was already used."},
        ConnectionFailure{"MalformedEventEnvelope",
                          [](int connection, ScriptedAgent::Peer &peer) {
                              if (!serve_hello(connection, peer))
                                  return;
                              peer.read_sealed();
                              // Zero is the highest sequence that is not positive. The proof is
                              // valid, so the failure comes from the envelope check that follows
                              // it.
                              peer.send_sealed(peer.signed_event(ev("agent.snapshotChanged", 0)));
                          },
                          "IPC event sequence must be positive"}),
    [](const ::testing::TestParamInfo<ConnectionFailure> &info) { return info.param.name; });

TEST(LocalRpcAsyncClient, RefusedEnrolmentFailsTheAttempt)
{
    ipc_test_application();
    // The random part keeps parallel runs apart, and cutting it to 12 characters keeps the path
    // short, since local socket paths have a small length limit.
    const QString endpoint = QDir::tempPath() + QStringLiteral("/vf-refusing-")
                             + QUuid::createUuid().toString(QUuid::Id128).left(12);
    // A local server does not create missing directories, so listen would fail without this.
    QDir().mkpath(peer_enrollment::directory());
    QLocalServer refusing;
    ASSERT_TRUE(refusing.listen(peer_enrollment::auxiliary(endpoint)));
    // The handler runs on the test's own thread, so connections are closed only while the wait
    // below spins the event loop.
    QObject::connect(&refusing, &QLocalServer::newConnection, &refusing, [&refusing] {
        delete refusing.nextPendingConnection(); // the agent closes without answering
    });
    LocalRpcAsyncClient client;
    client.set_identity_budget_ms_for_test(500);
    client.set_reconnect_delays(60000, 60000);
    AsyncClientRecorder rec(client);
    client.set_auth_secret(secret());
    client.start(endpoint);
    ASSERT_TRUE(run_event_loop_until([&] { return !rec.errors.empty(); }));
    EXPECT_EQ(rec.errors.front(), u"IPC peer identity enrollment failed.");
    client.stop();
}

// Needs no server: each error is expected directly after the call that causes it, without running
// the event loop.
TEST(LocalRpcAsyncClient, UsageErrorsAndDelays)
{
    ipc_test_application();
    LocalRpcAsyncClient client;
    AsyncClientRecorder rec(client);
    // A name of blanks counts as empty. The client stays unstarted, so the request that follows
    // fails as not connected and returns an empty id.
    client.start(QStringLiteral("   "));
    EXPECT_FALSE(client.started());
    EXPECT_TRUE(client.send_request(QStringLiteral("x"), {}).isEmpty());
    EXPECT_EQ(rec.errors, (std::vector<QString>{QStringLiteral("IPC endpoint name is empty"),
                                                QStringLiteral("IPC client is not connected")}));

    // Delays are raised to at least 1 ms, and the maximum is never below the minimum: 500 and 100
    // become 500 and 500. The current delay follows the new minimum as well, down from the 2000
    // set just before.
    client.set_reconnect_delays(0, 0);
    EXPECT_EQ(client.reconnect_min_delay_ms(), 1);
    EXPECT_EQ(client.reconnect_max_delay_ms(), 1);
    client.set_reconnect_delays(2000, 4000);
    client.set_reconnect_delays(500, 100);
    EXPECT_EQ(client.reconnect_min_delay_ms(), 500);
    EXPECT_EQ(client.reconnect_max_delay_ms(), 500);
    EXPECT_EQ(client.reconnect_delay_ms(), 500);

    // The window never falls back to plain frames: without a secret it does not connect.
    rec.errors.clear();
    client.set_reconnect_delays(60000, 60000);
    client.start(QDir::tempPath() + QStringLiteral("/vf-nobody"));
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors.front(),
              u"IPC encryption handshake failed: IPC crypto secret is unavailable.");
    client.stop();
}

TEST(LocalRpcAsyncClient, SecretChangeFinishesPendingRequestsAndInheritedClientGoesQuiet)
{
    ipc_test_application();
    ScriptedAgent agent(secret(), 2, [](int connection, ScriptedAgent::Peer &peer) {
        if (!serve_hello(connection, peer))
            return;
        // Reads the three requests and answers none, so all of them are still pending when the
        // secret changes.
        for (int i = 0; i < 3; ++i)
            peer.read_sealed();
    });
    LocalRpcAsyncClient client;
    client.set_reconnect_delays(60000, 60000);
    AsyncClientRecorder rec(client);
    client.set_auth_secret(secret());
    client.start(agent.endpoint());
    ASSERT_TRUE(run_event_loop_until([&] { return client.is_connected(); }));
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(client.send_request(QStringLiteral("x"), {}).isEmpty());
    client.set_auth_secret(secret());
    EXPECT_TRUE(rec.finished.empty()) << "the same bytes change nothing";
    // A different secret ends the pending requests inside the call itself; the count is checked
    // without spinning the loop.
    client.set_auth_secret(secret('b'));
    ASSERT_EQ(rec.finished.size(), 3u);
    for (const RpcResponse &r : rec.finished)
        EXPECT_EQ(r.local_error, u"IPC authentication changed");
    EXPECT_TRUE(rec.has_line("disconnected"));

    // Naming another process as the owner makes the client act as if it had been carried over a
    // fork. The next request is refused with an empty id, and the client stops.
    client.set_owner_pid_for_test(1);
    rec.errors.clear();
    EXPECT_TRUE(client.send_request(QStringLiteral("x"), {}).isEmpty());
    EXPECT_EQ(rec.errors.back(), u"Inherited IPC channels require a fresh connection.");
    EXPECT_FALSE(client.started());
}

// The script acknowledges the request and sends an event but no completion. With a hold limit of
// 50 ms, event 9 must be delivered while the request is still open, and stop then ends that
// request with its own text.
TEST(LocalRpcAsyncClient, LongRequestDoesNotHoldEventsForever)
{
    ipc_test_application();
    ScriptedAgent agent(secret(), 2, [&](int connection, ScriptedAgent::Peer &peer) {
        if (!serve_hello(connection, peer))
            return;
        const QString id = request_id(peer.read_sealed());
        peer.send_sealed(peer.signed_response(make_accepted_response(id)));
        peer.send_sealed(peer.signed_event(ev("agent.transferQueueChanged", 9)));
    });
    LocalRpcAsyncClient client;
    client.set_event_hold_limit_ms_for_test(50);
    AsyncClientRecorder rec(client);
    client.set_auth_secret(secret());
    client.start(agent.endpoint());
    ASSERT_TRUE(run_event_loop_until([&] { return client.is_connected(); }));
    const QString id = client.send_request(QStringLiteral("vault.upload"), {});
    ASSERT_TRUE(run_event_loop_until([&] { return !rec.events.empty(); }));
    EXPECT_TRUE(rec.finished.empty()) << "the request is still running";
    EXPECT_EQ(rec.events.front().sequence, 9);
    client.stop();
    ASSERT_EQ(rec.finished.size(), 1u);
    EXPECT_EQ(rec.finished.front().local_error, u"IPC client stopped");
}

} // namespace local_rpc_async_client_test
} // namespace vorlen::desktop::ipc
