/*
 * Checks the blocking LocalRpcClient: one request on a scripted connection, with each way the call
 * can end. The outcome is always read from an RpcResponse, where valid says that a verified answer
 * arrived, ok that the agent agreed, and local_error why there is no answer. Agents that serve
 * call_once are scripted for two connections, and the shared helper handles the first. The last
 * test needs no socket and feeds the replay cache directly with signed events.
 */
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/local_rpc_client.h"
#include "ipc_test_application.h"
#include "support/scripted_agent.h"

#include <QLocalServer>

#include <gtest/gtest.h>

namespace vorlen::desktop::ipc {
namespace local_rpc_client_test {

// The fill character selects the secret: the default is shared by both sides, and 'x' gives a
// well-formed secret that is not the client's.
QByteArray secret(char fill = 's')
{
    return QByteArray(32, fill);
}

QJsonObject event(const char *name, std::int64_t sequence)
{
    return make_event(QString::fromLatin1(name), sequence, {});
}

// The client's first connection only proves the channel; the request rides the second.
void prove_channel(int connection, ScriptedAgent::Peer &peer)
{
    // ASSERT macros return from the function they stand in, so they need one that returns void.
    // That is also why a script can write return prove_channel(...) and leave in the same step.
    ASSERT_EQ(connection, 0);
    ASSERT_TRUE(peer.handshake());
}

// Sends four objects after the request: its acknowledgement, a snapshot event, the completion of
// another id and at last its own completion. The call must pass over the first three, and the
// returned response has accepted false because it comes from the completion.
TEST(LocalRpcClient, AcceptedThenCompletionByIdSkippingOtherTraffic)
{
    ipc_test_application();
    ScriptedAgent agent(secret(), 2, [](int connection, ScriptedAgent::Peer &peer) {
        if (connection == 0)
            return prove_channel(connection, peer);
        ASSERT_TRUE(peer.handshake());
        const QJsonObject request = peer.read_sealed();
        // The request has to carry its own proof under the secret, in addition to being sealed by
        // the channel.
        EXPECT_TRUE(verify_ipc_request_auth_proof(request, secret(), kIpcAuthWindowMs).ok);
        const QString id = request_id(request);
        EXPECT_EQ(request_method(request), u"agent.hello");
        peer.send_sealed(peer.signed_response(make_accepted_response(id)));
        peer.send_sealed(peer.signed_event(event("agent.snapshotChanged", 7)));
        peer.send_sealed(peer.signed_event(make_request_completed_event(
            make_success_response(QStringLiteral("other-id"), {}), 1)));
        // The value 1 marks this completion, so the result check below cannot be met by the empty
        // result sent for the other id.
        peer.send_sealed(peer.signed_event(make_request_completed_event(
            make_success_response(id, QJsonObject{{QStringLiteral("agent"), 1}}), 2)));
    });
    const RpcResponse response =
        LocalRpcClient::call_once(agent.endpoint(), QStringLiteral("agent.hello"), {}, 2000, 2000,
                                  secret());
    EXPECT_TRUE(response.valid) << response.local_error.toStdString();
    EXPECT_TRUE(response.ok);
    EXPECT_FALSE(response.accepted);
    EXPECT_EQ(response.result.value(QStringLiteral("agent")).toInt(), 1);
}

// One way for the server to fail on the request connection. The script gets no index, because the
// proving connection is handled before it, and it starts with the handshake still to be done.
struct FailureCase
{
    const char *name;
    std::function<void(ScriptedAgent::Peer &)> second_connection;
    const char *expected;
};

class LocalRpcClientFailure : public ::testing::TestWithParam<FailureCase>
{
};

// A failed call must leave valid false and give the expected text in full, so that callers can
// tell the causes apart.
TEST_P(LocalRpcClientFailure, EndsTheCallWithItsText)
{
    ipc_test_application();
    const FailureCase &c = GetParam();
    // The reference c points at the test parameter, which outlives the agent that runs the script.
    ScriptedAgent agent(secret(), 2, [&c](int connection, ScriptedAgent::Peer &peer) {
        if (connection == 0)
            return prove_channel(connection, peer);
        c.second_connection(peer);
    });
    const RpcResponse response = LocalRpcClient::call_once(
        agent.endpoint(), QStringLiteral("agent.hello"), {}, 2000, 300, secret());
    EXPECT_FALSE(response.valid);
    EXPECT_EQ(response.local_error, QString::fromLatin1(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    ScriptedServer, LocalRpcClientFailure,
    ::testing::Values(
        FailureCase{"BadMac",
                    [](ScriptedAgent::Peer &peer) {
                        ASSERT_TRUE(peer.handshake());
                        const QString id = request_id(peer.read_sealed());
                        // The id is the right one, so the answer would be accepted if it were not
                        // signed with another secret.
                        peer.send_sealed(sign_ipc_response(make_success_response(id, {}),
                                                           secret('x')));
                    },
                    "IPC authentication failed."},
        FailureCase{"Unsigned",
                    [](ScriptedAgent::Peer &peer) {
                        ASSERT_TRUE(peer.handshake());
                        const QString id = request_id(peer.read_sealed());
                        // The same answer with no proof at all. It gets a different text from a
                        // wrong proof, although the frame is sealed in both cases.
                        peer.send_sealed(make_success_response(id, {}));
                    },
                    "IPC authentication is required."},
        FailureCase{"Replay",
                    [](ScriptedAgent::Peer &peer) {
                        ASSERT_TRUE(peer.handshake());
                        peer.read_sealed();
                        // The id is deliberately not the request's: the first copy is verified and
                        // passed over, and the client is still waiting when the second arrives.
                        // With the request's own id the call would already end on the first copy.
                        const QJsonObject once =
                            peer.signed_response(make_success_response(QStringLiteral("x"), {}));
                        peer.send_sealed(once);
                        peer.send_sealed(once);
                    },
                    "IPC authentication nonce was already used."},
        FailureCase{"HelloForAnotherSecret",
                    [](ScriptedAgent::Peer &peer) {
                        peer.handshake([](QJsonObject &hello, const QJsonObject &client) {
                            // Sends the client's own mac back to it, which must not count as the
                            // server's proof.
                            hello.insert(QStringLiteral("mac"), client.value(QStringLiteral("mac")));
                        });
                    },
                    "IPC encryption handshake failed: IPC crypto server handshake authentication "
                    "failed."},
        FailureCase{"SignedObjectInsteadOfHello",
                    [](ScriptedAgent::Peer &peer) {
                        peer.read_plain();
                        // The answer to the client's hello is a plain object with a proof. The
                        // client names this case a legacy endpoint, while the same object without
                        // a proof, in the next case, only counts as a missing server hello.
                        peer.send_plain(peer.signed_response(
                            make_success_response(QStringLiteral("x"), {})));
                    },
                    "IPC encryption handshake failed: legacy authenticated IPC endpoint does not "
                    "support encrypted IPC."},
        FailureCase{"UnsignedObjectInsteadOfHello",
                    [](ScriptedAgent::Peer &peer) {
                        peer.read_plain();
                        peer.send_plain(make_success_response(QStringLiteral("x"), {}));
                    },
                    "IPC encryption handshake failed: server did not return a crypto server "
                    "hello."},
        FailureCase{"SilentAfterHello",
                    [](ScriptedAgent::Peer &peer) { peer.read_plain(); },
                    "IPC encryption handshake timed out."},
        FailureCase{"SilentAfterRequest",
                    [](ScriptedAgent::Peer &peer) {
                        ASSERT_TRUE(peer.handshake());
                        // The request was read, so the handshake is over and the silence is
                        // reported as a request time-out.
                        peer.read_sealed();
                    },
                    "IPC request timed out"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

// An error answer that is properly signed is still an answer: valid is true and ok is false, and
// the agent's code and retry flag reach the caller.
TEST(LocalRpcClient, RefusalByTheAgentIsAValidResponse)
{
    ipc_test_application();
    ScriptedAgent agent(secret(), 2, [](int connection, ScriptedAgent::Peer &peer) {
        if (connection == 0)
            return prove_channel(connection, peer);
        ASSERT_TRUE(peer.handshake());
        const QString id = request_id(peer.read_sealed());
        peer.send_sealed(peer.signed_response(
            make_error_response(id, QStringLiteral("busy"), QStringLiteral("Busy"), true)));
    });
    const RpcResponse response = LocalRpcClient::call_once(
        agent.endpoint(), QStringLiteral("agent.hello"), {}, 2000, 2000, secret());
    EXPECT_TRUE(response.valid);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error_code, u"busy");
    EXPECT_TRUE(response.retryable);
}

TEST(LocalRpcClient, NoSecretMeansNoConnection)
{
    ipc_test_application();
    // An empty secret and one of 31 bytes, one short of the 32 used elsewhere, give the same
    // error. Nothing listens at the path, yet the text is about the secret, so that check comes
    // before any connection error.
    for (const QByteArray &bad : {QByteArray(), QByteArray(31, 's')}) {
        const RpcResponse response = LocalRpcClient::call_once(
            QDir::tempPath() + QStringLiteral("/vf-nobody"), QStringLiteral("agent.hello"), {},
            200, 200, bad);
        EXPECT_FALSE(response.valid);
        EXPECT_EQ(response.local_error,
                  u"IPC encryption handshake failed: IPC crypto secret is unavailable.");
    }
}

TEST(LocalRpcClient, EnrolmentThatIsNeverAnsweredFailsTheConnection)
{
    ipc_test_application();
    const QString endpoint = QDir::tempPath() + QStringLiteral("/vf-refusing-")
                             + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QDir().mkpath(peer_enrollment::directory());
    QLocalServer refusing;
    // Only the auxiliary address has a listener, and no handler takes its connections. The client
    // can connect there but gets no reply, and must give up on its 100 ms limit.
    ASSERT_TRUE(refusing.listen(peer_enrollment::auxiliary(endpoint)));
    const RpcResponse response = LocalRpcClient::call_once(
        endpoint, QStringLiteral("agent.hello"), {}, 100, 100, secret());
    EXPECT_FALSE(response.valid);
    EXPECT_EQ(response.local_error, u"IPC peer identity enrollment failed.");
}

TEST(LocalRpcClient, InheritedClientRefusesToTalk)
{
    ipc_test_application();
    // An empty script is enough, because connect_to_endpoint succeeds without the script sending
    // anything.
    ScriptedAgent agent(secret(), 1, [](int, ScriptedAgent::Peer &) {});
    LocalRpcClient client;
    client.set_auth_secret(secret());
    QString error;
    ASSERT_TRUE(client.connect_to_endpoint(agent.endpoint(), 2000, &error))
        << error.toStdString();
    client.set_owner_pid_for_test(1);
    // The first call is refused for the foreign owner and gives up the connection, which is why
    // the second call reports that there is none.
    EXPECT_EQ(client.call(QStringLiteral("agent.hello"), {}, 100).local_error,
              u"Inherited IPC channels require a fresh connection.");
    EXPECT_EQ(client.call(QStringLiteral("agent.hello"), {}, 100).local_error,
              u"IPC client is not connected");
}

// The agent's busiest stream (a delta kind every 250 ms for each kind, snapshots, completions)
// stays far below this rate; run it for longer than the proof window with an injected clock.
TEST(LocalRpcClient, ReplayCacheNeverLocksOutAHealthyStream)
{
    IpcReplayCache cache(kClientReplayCacheCapacity);
    std::int64_t now = 1'700'000'000'000;
    const IpcClock clock = [&now] { return now; };
    // At 100 objects a second the loop advances by 1000 / 100 = 10 ms. The run lasts 100,000 ms
    // longer than the proof window, which adds 10,000 objects after the first ones have expired,
    // so the cache has to keep room for new nonces.
    constexpr int kObjectsPerSecond = 100;
    const std::int64_t run_ms = kIpcAuthWindowMs + 100'000;
    QJsonObject first;
    std::int64_t sequence = 0;
    for (std::int64_t t = 0; t < run_ms; t += 1000 / kObjectsPerSecond) {
        // Signing and verifying read the same injected clock, so each new object has an age of
        // zero and cannot fail for being too old.
        now = 1'700'000'000'000 + t;
        const QJsonObject signed_event =
            sign_ipc_event(make_event(QStringLiteral("agent.transferQueueChanged"), ++sequence, {}),
                           secret(), clock);
        if (first.isEmpty())
            first = signed_event;
        QString error;
        ASSERT_TRUE(verify_inbound_object_auth(signed_event, secret(), cache, &error, clock))
            << "at " << t << " ms: " << error.toStdString();
        // At half the window the first event is still fresh, so it must be refused as a repeat and
        // not as expired. The comparison is exact, so the check runs only if half the window is a
        // multiple of the 10 ms step.
        if (t == kIpcAuthWindowMs / 2) {
            EXPECT_FALSE(verify_inbound_object_auth(first, secret(), cache, &error, clock));
            EXPECT_EQ(error, u"IPC authentication nonce was already used.");
        }
    }
    EXPECT_LE(cache.size(), kClientReplayCacheCapacity);
}

} // namespace local_rpc_client_test
} // namespace vorlen::desktop::ipc
