#include "support/agent_process_fixture.h"

#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/local_rpc_async_client.h"
#include "desktop_ipc/local_rpc_client.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>

using namespace vorlen::desktop;
using vorlen::desktop::testing::AgentProcessFixture;
using vorlen::desktop::testing::AgentProcessOptions;

namespace {

constexpr int kWaitMs = 15000;

AgentProcessOptions with_profile(const char *profile)
{
    AgentProcessOptions options;
    options.profile = QString::fromLatin1(profile);
    return options;
}

// Waits for the next response of the client; the spy must exist before the request.
ipc::RpcResponse next_response(QSignalSpy &finished)
{
    if (finished.isEmpty() && !finished.wait(kWaitMs))
        return {};
    return finished.takeFirst().at(0).value<ipc::RpcResponse>();
}

// Starts the agent and connects the client to it with the profile's secret.
void start_and_connect(AgentProcessFixture &agent, ipc::LocalRpcClient &client,
                       QByteArray *secret)
{
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    *secret = agent.ipc_secret(&error);
    ASSERT_EQ(secret->size(), 32) << error.toStdString();
    client.set_auth_secret(*secret);
    ASSERT_TRUE(client.connect_to_endpoint(agent.endpoint(), kWaitMs, &error))
        << error.toStdString();
}

} // namespace

TEST(AgentProcess, ServesTheChannelAndExitsCleanlyAfterShutdownForUpdate)
{
    AgentProcessFixture agent(with_profile("served"));
    ipc::LocalRpcClient client;
    QByteArray secret;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(agent, client, &secret));
    QString error;
    ASSERT_TRUE(client.ensure_crypto_session(kWaitMs, &error)) << error.toStdString();

    const ipc::RpcResponse hello = client.call(QStringLiteral("agent.hello"), {}, kWaitMs);
    ASSERT_TRUE(hello.valid && hello.ok) << hello.local_error.toStdString();
    EXPECT_EQ(hello.result.value(u"ready").toBool(), true);
    EXPECT_EQ(hello.result.value(u"agent").toString(), u"vorlenfile-agent");
    EXPECT_EQ(hello.result.value(u"protocol").toInt(), 1);
    EXPECT_EQ(hello.result.value(u"profile_id").toString(), agent.profile());
    EXPECT_EQ(hello.result.value(u"endpoint").toString(), agent.endpoint());
    EXPECT_EQ(hello.result.value(u"pid").toInteger(), agent.pid());
    EXPECT_EQ(hello.result.value(u"executable_path").toString(),
              QFileInfo(AgentProcessFixture::agent_program()).canonicalFilePath());
    EXPECT_EQ(hello.result.value(u"executable_sha256").toString().size(), 64);

    // Near misses of served names are as unknown as invented ones.
    for (const char *method : {"agent.noSuchMethod", "Agent.hello", "agent.hello "}) {
        const ipc::RpcResponse unknown = client.call(QString::fromLatin1(method), {}, kWaitMs);
        EXPECT_TRUE(unknown.valid) << method;
        EXPECT_FALSE(unknown.ok) << method;
        EXPECT_EQ(unknown.error_code, u"method_not_found") << method;
        EXPECT_EQ(unknown.error_message, u"Unknown agent method") << method;
        EXPECT_FALSE(unknown.retryable) << method;
    }

    // The window's client: handshake and identity on connect, then subscribe.
    ipc::LocalRpcAsyncClient window;
    QSignalSpy connected(&window, &ipc::LocalRpcAsyncClient::connection_changed);
    QSignalSpy finished(&window, &ipc::LocalRpcAsyncClient::request_finished);
    QSignalSpy events(&window, &ipc::LocalRpcAsyncClient::event_received);
    window.set_auth_secret(secret);
    window.start(agent.endpoint());
    ASSERT_TRUE(connected.wait(kWaitMs));
    ASSERT_TRUE(connected.takeFirst().at(0).toBool());

    window.send_request(QStringLiteral("agent.subscribe"), {});
    const ipc::RpcResponse subscribed = next_response(finished);
    ASSERT_TRUE(subscribed.valid && subscribed.ok) << subscribed.local_error.toStdString();
    const qint64 subscribed_sequence = subscribed.result.value(u"sequence").toInteger(-1);
    EXPECT_GE(subscribed_sequence, 0);
    EXPECT_TRUE(subscribed.result.value(u"snapshot").toObject().contains(u"agent_diagnostics"));
    // The secure-store maintenance queue runs in the agent and reports its counters.
    EXPECT_EQ(subscribed.result.value(u"snapshot")[u"agent_diagnostics"][u"maintenance"]
                  .toObject()
                  .size(),
              13);

    // Any state change broadcasts; cancelling an absent sign-in is one the agent always makes.
    window.send_request(QStringLiteral("auth.cancel"), {});
    const ipc::RpcResponse cancelled = next_response(finished);
    EXPECT_TRUE(cancelled.valid && cancelled.ok) << cancelled.error_code.toStdString();
    // The agent's periodic snapshot may arrive just after the reply to agent.subscribe with
    // the sequence that reply already carried; only a newer one answers the change.
    ipc::RpcEvent changed;
    while (changed.event != u"agent.snapshotChanged" || changed.sequence <= subscribed_sequence) {
        if (events.isEmpty()) {
            ASSERT_TRUE(events.wait(kWaitMs)) << "no newer agent.snapshotChanged";
        }
        changed = events.takeFirst().at(0).value<ipc::RpcEvent>();
    }
    EXPECT_EQ(changed.payload.value(u"sequence").toInteger(), changed.sequence);

    const ipc::RpcResponse shutdown =
        client.call(QStringLiteral("agent.shutdownForUpdate"), {}, kWaitMs);
    ASSERT_TRUE(shutdown.valid && shutdown.ok) << shutdown.local_error.toStdString();
    EXPECT_EQ(shutdown.result,
              (QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("accepted"), true}}));
    const AgentProcessFixture::Outcome outcome = agent.wait_for_exit(kWaitMs);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, QProcess::NormalExit);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err.toStdString();
    EXPECT_TRUE(agent.log_text().contains(
        QStringLiteral("desktop_agent shutdown_for_update response_written")));
    EXPECT_FALSE(agent.log_text().contains(QStringLiteral("[ERROR]")));
    window.stop();
}

// The name is read once, exactly as sent: white space around a known name makes an unknown one
// for every stage, so nothing answers "not found" and carries the request out anyway.
TEST(AgentProcess, MethodNamesWithSurroundingWhiteSpaceAreUnknownAndChangeNothing)
{
    AgentProcessFixture agent(with_profile("padded"));
    ipc::LocalRpcClient client;
    QByteArray secret;
    ASSERT_NO_FATAL_FAILURE(start_and_connect(agent, client, &secret));
    QString error;

    const char *const names[] = {
        "agent.shutdownForUpdate\n", " agent.shutdownForUpdate", "\tagent.shutdownForUpdate",
        "agent.shutdownForUpdate ",   " agent.hello",             "auth.cancel\t",
        "power.setPreventSleep\n",
    };
    for (const char *name : names) {
        const ipc::RpcResponse refused =
            client.call(QString::fromLatin1(name), {{QStringLiteral("enabled"), true}}, kWaitMs);
        ASSERT_TRUE(refused.valid) << name << refused.local_error.toStdString();
        EXPECT_FALSE(refused.ok) << name;
        EXPECT_EQ(refused.error_code, u"method_not_found") << name;
        const ipc::RpcResponse hello = client.call(QStringLiteral("agent.hello"), {}, kWaitMs);
        ASSERT_TRUE(hello.valid && hello.ok) << name << hello.local_error.toStdString();
    }
    const ipc::RpcResponse hello = ipc::LocalRpcClient::call_once(
        agent.endpoint(), QStringLiteral("agent.hello"), {}, kWaitMs, kWaitMs, secret);
    ASSERT_TRUE(hello.valid && hello.ok) << hello.local_error.toStdString();
    EXPECT_EQ(hello.result.value(u"pid").toInteger(), agent.pid());
    EXPECT_FALSE(agent.log_text().contains(QStringLiteral("shutdown_for_update")));
    EXPECT_FALSE(agent.log_text().contains(QStringLiteral("prevent_sleep")));
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
    EXPECT_EQ(agent.wait_for_exit(0).exit_code, 0);
}

TEST(AgentProcess, SecondAgentOnTheSameProfileExitsZeroAndTheFirstKeepsServing)
{
    AgentProcessFixture agent(with_profile("owned"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();

    const AgentProcessFixture::Outcome second = agent.run_another_agent({}, 30000);
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.exit_status, QProcess::NormalExit);
    EXPECT_EQ(second.exit_code, 0) << second.err.toStdString();
    EXPECT_TRUE(agent.log_text().contains(QStringLiteral("desktop_agent endpoint already owned")));

    ASSERT_TRUE(agent.running());
    const QByteArray secret = agent.ipc_secret(&error);
    const ipc::RpcResponse hello = ipc::LocalRpcClient::call_once(
        agent.endpoint(), QStringLiteral("agent.hello"), {}, kWaitMs, kWaitMs, secret);
    ASSERT_TRUE(hello.valid && hello.ok) << hello.local_error.toStdString();
    EXPECT_EQ(hello.result.value(u"pid").toInteger(), agent.pid());
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
    EXPECT_EQ(agent.wait_for_exit(0).exit_code, 0);
}

// A logout or a service manager stops the agent with SIGTERM; it must shut down as cleanly as
// after agent.shutdownForUpdate and leave the endpoint free for the next agent.
TEST(AgentProcess, TerminationSignalQuitsCleanlyAndFreesTheEndpoint)
{
    AgentProcessFixture agent(with_profile("sigterm"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(agent.pid()), SIGTERM), 0);
    const AgentProcessFixture::Outcome outcome = agent.wait_for_exit(kWaitMs);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, QProcess::NormalExit);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err.toStdString();
    EXPECT_TRUE(agent.log_text().contains(QStringLiteral("desktop_agent termination_signal signal=15")));
    EXPECT_FALSE(agent.log_text().contains(QStringLiteral("[ERROR]")));

    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
}

TEST(AgentProcess, PreventSleepIsSavedPublishedAndRefusedForANonBoolean)
{
    AgentProcessFixture agent(with_profile("power"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    ipc::LocalRpcAsyncClient window;
    QSignalSpy connected(&window, &ipc::LocalRpcAsyncClient::connection_changed);
    QSignalSpy finished(&window, &ipc::LocalRpcAsyncClient::request_finished);
    window.set_auth_secret(agent.ipc_secret(&error));
    window.start(agent.endpoint());
    ASSERT_TRUE(connected.wait(kWaitMs));

    window.send_request(QStringLiteral("power.setPreventSleep"),
                        QJsonObject{{QStringLiteral("enabled"), QStringLiteral("false")}});
    const ipc::RpcResponse refused = next_response(finished);
    ASSERT_TRUE(refused.valid) << refused.local_error.toStdString();
    EXPECT_EQ(refused.error_code, u"invalid_params");
    EXPECT_EQ(refused.error_message, u"enabled must be a boolean");

    window.send_request(QStringLiteral("power.setPreventSleep"),
                        QJsonObject{{QStringLiteral("enabled"), false}});
    const ipc::RpcResponse saved = next_response(finished);
    ASSERT_TRUE(saved.valid && saved.ok) << saved.error_code.toStdString();
    EXPECT_TRUE(saved.result.value(u"ok").toBool());
    const QJsonObject snapshot = saved.result.value(u"snapshot").toObject();
    EXPECT_EQ(saved.result.value(u"sequence").toInteger(-1),
              snapshot.value(u"sequence").toInteger(-2));
    EXPECT_EQ(saved.result.value(u"power").toObject(), snapshot.value(u"power").toObject());
    EXPECT_FALSE(snapshot.value(u"power").toObject().value(u"prevent_sleep_enabled").toBool(true));
    EXPECT_FALSE(snapshot.value(u"power").toObject().value(u"inhibited").toBool(true));

    window.stop();
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
    EXPECT_FALSE(agent.log_text().contains(QStringLiteral("[ERROR]")));
}

TEST(AgentProcess, BrokenFramesCloseOnlyTheirConnection)
{
    AgentProcessFixture agent(with_profile("hostile"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    struct Case
    {
        const char *name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"length beyond any frame", QByteArray::fromHex("7fffffff") + QByteArray(16, 'x')},
        {"not json", ipc::encode_raw_frame(QByteArrayLiteral("{not json"))},
        {"plain request without the handshake",
         ipc::encode_frame(QJsonObject{{QStringLiteral("id"), QStringLiteral("1")},
                                       {QStringLiteral("method"), QStringLiteral("agent.hello")}})},
    };
    for (const Case &c : cases) {
        QLocalSocket socket;
        QSignalSpy disconnected(&socket, &QLocalSocket::disconnected);
        socket.connectToServer(agent.endpoint());
        ASSERT_TRUE(socket.waitForConnected(kWaitMs)) << c.name;
        socket.write(c.bytes);
        ASSERT_TRUE(disconnected.wait(kWaitMs)) << c.name;
    }
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
    EXPECT_EQ(agent.wait_for_exit(0).exit_code, 0);
}
