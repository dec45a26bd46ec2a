#include "async_client_recorder.h"
#include "support/agent_process_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/local_rpc_async_client.h"
#include "desktop_ipc/local_rpc_client.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace vorlen::desktop::ipc {
namespace {

using testing::AgentProcessFixture;
using testing::AgentProcessOptions;
using vf::test_support::wait_until;

constexpr int kWaitMs = 15000;

// Answered by the runtime thread, so the agent acknowledges it first and completes it later.
const QString kRuntimeMethod = QStringLiteral("auth.cancel");

// A stopped agent still accepts sockets and answers nothing; where it serves enrolment the
// attempt ends there, otherwise in the channel handshake.
QString hung_agent_error(const AgentProcessFixture &agent)
{
    return QFileInfo::exists(peer_enrollment::auxiliary(agent.endpoint()))
               ? QStringLiteral("IPC peer identity enrollment failed.")
               : QStringLiteral("IPC encryption handshake timed out.");
}

TEST(LocalRpcClientWithAgent, DirectAndCompletedAnswersAndAHungAgent)
{
    AgentProcessOptions options;
    options.profile = QStringLiteral("link-blocking");
    AgentProcessFixture agent(options);
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    const QByteArray secret = agent.ipc_secret(&error);
    ASSERT_EQ(secret.size(), 32) << error.toStdString();

    const RpcResponse hello = LocalRpcClient::call_once(
        agent.endpoint(), QStringLiteral("agent.hello"), {}, kWaitMs, kWaitMs, secret);
    ASSERT_TRUE(hello.valid && hello.ok) << hello.local_error.toStdString();
    EXPECT_FALSE(hello.accepted);
    EXPECT_EQ(hello.result.value(u"pid").toInteger(), agent.pid());

    // One connection, several calls: the acknowledgement is passed over and the completion
    // that carries the same id is the answer, whatever snapshots arrive in between.
    LocalRpcClient client;
    client.set_auth_secret(secret);
    ASSERT_TRUE(client.connect_to_endpoint(agent.endpoint(), kWaitMs, &error))
        << error.toStdString();
    for (int round = 0; round < 3; ++round) {
        const RpcResponse completed = client.call(kRuntimeMethod, {}, kWaitMs);
        ASSERT_TRUE(completed.valid) << completed.local_error.toStdString();
        EXPECT_TRUE(completed.ok) << completed.error_code.toStdString();
        EXPECT_FALSE(completed.accepted);
        EXPECT_FALSE(completed.id.isEmpty());
        EXPECT_TRUE(completed.result.value(u"ok").toBool());
        EXPECT_TRUE(completed.result.value(u"auth").isObject());
        EXPECT_TRUE(completed.result.value(u"snapshot").isObject());
    }

    // The agent drops a peer that cannot prove the secret before anything is answered.
    const RpcResponse wrong_secret = LocalRpcClient::call_once(
        agent.endpoint(), QStringLiteral("agent.hello"), {}, kWaitMs, kWaitMs,
        QByteArray(32, 'w'));
    EXPECT_FALSE(wrong_secret.valid);
    EXPECT_FALSE(wrong_secret.local_error.isEmpty());

    // A hung agent does not hang the caller: every call ends on its deadline.
    ASSERT_TRUE(agent.suspend(&error)) << error.toStdString();
    const RpcResponse on_new_connection = LocalRpcClient::call_once(
        agent.endpoint(), QStringLiteral("agent.hello"), {}, 400, 400, secret);
    EXPECT_FALSE(on_new_connection.valid);
    EXPECT_EQ(on_new_connection.local_error, hung_agent_error(agent));
    const RpcResponse on_open_connection = client.call(QStringLiteral("agent.hello"), {}, 400);
    EXPECT_FALSE(on_open_connection.valid);
    EXPECT_EQ(on_open_connection.local_error, u"IPC request timed out");
    agent.resume();

    const RpcResponse resumed = LocalRpcClient::call_once(
        agent.endpoint(), QStringLiteral("agent.hello"), {}, kWaitMs, kWaitMs, secret);
    EXPECT_TRUE(resumed.valid && resumed.ok) << resumed.local_error.toStdString();
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
}

TEST(LocalRpcAsyncClientWithAgent, ServesRequestsAndEventsAndFollowsTheAgentAcrossRestarts)
{
    AgentProcessOptions options;
    options.profile = QStringLiteral("link-async");
    AgentProcessFixture agent(options);
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    const QByteArray secret = agent.ipc_secret(&error);
    ASSERT_EQ(secret.size(), 32) << error.toStdString();

    LocalRpcAsyncClient client;
    AsyncClientRecorder rec(client);
    // Short delays keep the test quick; the doubling is what is checked.
    client.set_reconnect_delays(10, 80);
    client.set_auth_secret(secret);
    client.start(agent.endpoint());
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }, kWaitMs)) << rec.errors.size();
    // The agent's own broadcasts may follow at once, but never before the connection.
    EXPECT_EQ(rec.log.lines.front(), "connected");
    EXPECT_TRUE(rec.errors.empty());

    const QString subscribe = client.send_request(QStringLiteral("agent.subscribe"), {});
    ASSERT_FALSE(subscribe.isEmpty());
    ASSERT_TRUE(wait_until([&] { return rec.finished.size() == 1; }, kWaitMs));
    ASSERT_TRUE(rec.finished[0].valid && rec.finished[0].ok);
    EXPECT_EQ(rec.finished[0].id, subscribe);
    const qint64 subscribed = rec.finished[0].result.value(u"sequence").toInteger(-1);
    EXPECT_GE(subscribed, 0);

    // Acknowledged, then completed by id; the snapshot it caused comes after the answer.
    rec.log.lines.clear();
    rec.events.clear();
    const QString id = client.send_request(kRuntimeMethod, {});
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(wait_until(
        [&] {
            return std::any_of(rec.events.begin(), rec.events.end(), [&](const RpcEvent &e) {
                return e.event == u"agent.snapshotChanged" && e.sequence > subscribed;
            });
        },
        kWaitMs));
    ASSERT_GE(rec.log.lines.size(), 3u);
    EXPECT_EQ(rec.log.lines[0], "accepted " + id.toStdString());
    EXPECT_EQ(rec.log.lines[1], "finished " + id.toStdString());
    EXPECT_EQ(std::count(rec.log.lines.begin(), rec.log.lines.end(), rec.log.lines[0]), 1);
    EXPECT_EQ(std::count(rec.log.lines.begin(), rec.log.lines.end(), rec.log.lines[1]), 1);
    const RpcResponse &completed = rec.finished.back();
    EXPECT_TRUE(completed.valid && completed.ok && !completed.accepted);
    EXPECT_TRUE(completed.result.value(u"auth").isObject());
    const RpcEvent &changed = rec.events.back();
    EXPECT_EQ(changed.payload.value(u"sequence").toInteger(), changed.sequence);
    EXPECT_TRUE(rec.errors.empty());

    // A hung agent: the request waits, and a new attempt gives up on its identity budget.
    ASSERT_TRUE(agent.suspend(&error)) << error.toStdString();
    rec.finished.clear();
    rec.errors.clear();
    const QString stuck = client.send_request(QStringLiteral("agent.hello"), {});
    ASSERT_FALSE(stuck.isEmpty());
    client.set_identity_budget_ms_for_test(300);
    client.reconnect_now();
    ASSERT_TRUE(wait_until([&] { return !rec.errors.empty(); }, kWaitMs));
    EXPECT_EQ(rec.errors.front(), hung_agent_error(agent));
    ASSERT_EQ(rec.finished.size(), 1u);
    EXPECT_EQ(rec.finished[0].id, stuck);
    EXPECT_EQ(rec.finished[0].local_error, u"IPC disconnected");
    client.set_identity_budget_ms_for_test(LocalRpcAsyncClient::kIdentityBudgetMs);
    agent.resume();
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }, kWaitMs));

    // The agent dies: the open request ends as disconnected, the client keeps trying with a
    // doubling delay and is back as soon as an agent serves the endpoint again.
    const qint64 first_pid = agent.pid();
    rec.finished.clear();
    rec.errors.clear();
    rec.log.lines.clear();
    std::vector<int> delays;
    QObject::connect(&client, &LocalRpcAsyncClient::transport_error, &rec.context,
                     [&] { delays.push_back(client.reconnect_delay_ms()); });
    const QString in_flight = client.send_request(kRuntimeMethod, {});
    ASSERT_FALSE(in_flight.isEmpty());
    agent.kill();
    ASSERT_TRUE(wait_until([&] { return delays.size() >= 4; }, kWaitMs));
    EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 4),
              (std::vector<int>{20, 40, 80, 80}));
    EXPECT_TRUE(rec.has_line("disconnected"));
    ASSERT_FALSE(rec.finished.empty());
    EXPECT_EQ(rec.finished[0].id, in_flight);
    // Answered before the end, or ended by it: never both and never left open.
    if (!rec.finished[0].valid) {
        EXPECT_EQ(rec.finished[0].local_error, u"IPC disconnected");
    }

    // Regression: start() once returned on the first agent's ready line, before the new one
    // served anything.
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    ASSERT_NE(agent.pid(), first_pid);
    const RpcResponse restarted = LocalRpcClient::call_once(
        agent.endpoint(), QStringLiteral("agent.hello"), {}, kWaitMs, kWaitMs, secret);
    ASSERT_TRUE(restarted.valid && restarted.ok) << restarted.local_error.toStdString();
    EXPECT_EQ(restarted.result.value(u"pid").toInteger(), agent.pid());
    ASSERT_TRUE(wait_until([&] { return client.is_connected(); }, kWaitMs));
    rec.finished.clear();
    const QString again = client.send_request(QStringLiteral("agent.hello"), {});
    ASSERT_TRUE(wait_until([&] { return !rec.finished.empty(); }, kWaitMs));
    EXPECT_EQ(rec.finished[0].id, again);
    EXPECT_EQ(rec.finished[0].result.value(u"pid").toInteger(), agent.pid());
    client.stop();
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
}

} // namespace
} // namespace vorlen::desktop::ipc
