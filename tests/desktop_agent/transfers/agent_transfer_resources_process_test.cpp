/*
 * Drives a running agent process over its local RPC channel to show that transfer limits are
 * checked, stored and read again after a restart. Client does the connection work: it takes the
 * secret from the fixture, connects, sets up the crypto session and then passes calls through. One
 * fixture object serves both runs of the agent, so the second run sees the state the first one
 * left. Each run ends with a requested shutdown, and the first client is gone before its shutdown
 * is asked for.
 */
#include "support/agent_process_fixture.h"

#include "desktop_ipc/local_rpc_client.h"

#include <gtest/gtest.h>

using namespace vorlen::desktop;
using vorlen::desktop::testing::AgentProcessFixture;
using vorlen::desktop::testing::AgentProcessOptions;

namespace {

constexpr int kWaitMs = 15000;

QJsonObject limits(int cpu_workers, int memory_percent)
{
    return QJsonObject{{QStringLiteral("cpu_workers"), cpu_workers},
                       {QStringLiteral("memory_percent"), memory_percent}};
}

// A signed, sealed client of the running agent.
class Client
{
public:
    explicit Client(AgentProcessFixture &agent)
    {
        QString error;
        // The secret has to be set before connecting. A read that fails shows up as a size other
        // than 32, with the reason in error.
        const QByteArray secret = agent.ipc_secret(&error);
        EXPECT_EQ(secret.size(), 32) << error.toStdString();
        client_.set_auth_secret(secret);
        // The crypto session is tried only once the connection stands, so after a failed connect
        // the error text still describes the connect. EXPECT cannot end the test from a
        // constructor, which is why callers assert connected().
        connected_ = client_.connect_to_endpoint(agent.endpoint(), kWaitMs, &error)
                     && client_.ensure_crypto_session(kWaitMs, &error);
        EXPECT_TRUE(connected_) << error.toStdString();
    }

    bool connected() const { return connected_; }

    ipc::RpcResponse call(const char *method, const QJsonObject &params = {})
    {
        return client_.call(QString::fromLatin1(method), params, kWaitMs);
    }

    QJsonObject transfer_resources()
    {
        // A snapshot without the section yields an empty object, so the callers' value checks fail
        // instead of crashing.
        const ipc::RpcResponse snapshot = call("agent.snapshot");
        EXPECT_TRUE(snapshot.valid && snapshot.ok) << snapshot.local_error.toStdString();
        return snapshot.result.value(u"snapshot")
            .toObject()
            .value(u"transfer_resources")
            .toObject();
    }

private:
    ipc::LocalRpcClient client_;
    bool connected_ = false;
};

} // namespace

// The user's limits go through the real agent's channel, are stored in its state database
// and come back from it after a restart.
TEST(AgentTransferResourcesProcess, LimitsAreValidatedStoredAndSurviveARestart)
{
    AgentProcessOptions options;
    options.profile = QStringLiteral("resources");
    AgentProcessFixture agent(options);
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    {
        Client client(agent);
        ASSERT_TRUE(client.connected());
        const QJsonObject initial = client.transfer_resources();
        EXPECT_TRUE(initial.value(u"supported").toBool());
        EXPECT_EQ(initial.value(u"limits").toObject(), limits(0, 70));
        EXPECT_TRUE(initial.value(u"memory_budget_bytes").isString());

        const ipc::RpcResponse refused =
            client.call("transfers.resources.setLimits", limits(0, 95));
        // valid and ok are separate: the reply must arrive intact and still carry the agent's
        // refusal.
        ASSERT_TRUE(refused.valid) << refused.local_error.toStdString();
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error_code, u"invalid_params");
        EXPECT_EQ(refused.error_message,
                  u"Choose automatic CPU workers or an available thread count, and 10 to 90 "
                  u"percent RAM.");
        EXPECT_EQ(client.transfer_resources().value(u"limits").toObject(), limits(0, 70));

        const ipc::RpcResponse saved = client.call("transfers.resources.setLimits", limits(1, 35));
        ASSERT_TRUE(saved.valid && saved.ok) << saved.local_error.toStdString();
        EXPECT_TRUE(saved.result.value(u"ok").toBool())
            << saved.result.value(u"error").toString().toStdString();
        const QJsonObject section =
            saved.result.value(u"snapshot").toObject().value(u"transfer_resources").toObject();
        EXPECT_EQ(section.value(u"limits").toObject(), limits(1, 35));
        // One worker is available on any machine, so the effective count can be pinned exactly;
        // automatic, stored as 0, could not.
        EXPECT_EQ(section.value(u"effective_cpu_workers").toInt(), 1);

        const ipc::RpcResponse observed = client.call("transfers.resources.memoryObservation");
        ASSERT_TRUE(observed.valid && observed.ok) << observed.error_message.toStdString();
        EXPECT_TRUE(observed.result.contains(u"host_valid"));
    }
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
    EXPECT_FALSE(agent.log_text().contains(QStringLiteral("[ERROR]"))) << agent.log_text().toStdString();

    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    Client client(agent);
    ASSERT_TRUE(client.connected());
    // 1 and 35 both differ from the defaults 0 and 70, so a lost setting cannot pass here.
    EXPECT_EQ(client.transfer_resources().value(u"limits").toObject(), limits(1, 35));
    ASSERT_TRUE(agent.request_shutdown(kWaitMs, &error)) << error.toStdString();
}
