// Stopping an agent the test did not start as a child: by its pid from an earlier hello, which
// is only the agent's while the agent still serves its endpoint. Once it has ended, the pid
// may be any other process of the run, and a signal sent by it would end that process.

#include "support/agent_process_fixture.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace vorlen::desktop::testing {
namespace {

constexpr int kWaitMs = 15000;

// A process of the test run that has taken the pid of an ended agent, as far as a signal by
// pid can tell.
struct StandIn
{
    QProcess process;

    bool start()
    {
        process.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        return process.waitForStarted(kWaitMs);
    }
    // Still running: not even a zombie that waits to be reaped.
    [[nodiscard]] bool alive() const
    {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(process.processId()), &info,
                        WEXITED | WNOHANG | WNOWAIT) == 0
            && info.si_pid == 0;
    }
};

TEST(AgentProcessFixtureStop, EndsTheAgentThatServesTheEndpoint)
{
    AgentProcessFixture agent(with_profile("stop-serving"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    const QByteArray secret = agent.ipc_secret(&error);
    ASSERT_FALSE(secret.isEmpty()) << error.toStdString();
    EXPECT_TRUE(AgentProcessFixture::stop_agent(agent.endpoint(), secret, agent.pid(), &error))
        << error.toStdString();
    const AgentProcessFixture::Outcome outcome = agent.wait_for_exit(kWaitMs);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, QProcess::NormalExit) << "asked to go, not killed";
}

// The agent has ended (and been reaped), so the pid its hello reported may have been given to
// another process: it is not signalled, whether the pid is still free or taken.
TEST(AgentProcessFixtureStop, OfAnAgentThatAlreadyExitedSignalsNothing)
{
    AgentProcessFixture agent(with_profile("stop-ended"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    const QByteArray secret = agent.ipc_secret(&error);
    ASSERT_FALSE(secret.isEmpty()) << error.toStdString();
    const qint64 ended_pid = agent.pid();
    agent.kill();
    ASSERT_FALSE(agent.running());

    EXPECT_FALSE(AgentProcessFixture::stop_agent(agent.endpoint(), secret, ended_pid, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("already ended"))) << error.toStdString();

    StandIn reused;
    ASSERT_TRUE(reused.start());
    error.clear();
    EXPECT_FALSE(AgentProcessFixture::stop_agent(
        agent.endpoint(), secret, reused.process.processId(), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("nothing signalled"))) << error.toStdString();
    EXPECT_TRUE(reused.alive()) << "the process that took the ended agent's pid was signalled";
}

// Another agent serves the endpoint now (a replacement): the one the pid names is neither asked
// to go nor killed, and the replacement is left running too.
TEST(AgentProcessFixtureStop, OfAPidThatNoLongerServesTheEndpointSignalsNothing)
{
    AgentProcessFixture agent(with_profile("stop-replaced"));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    const QByteArray secret = agent.ipc_secret(&error);
    ASSERT_FALSE(secret.isEmpty()) << error.toStdString();
    StandIn other;
    ASSERT_TRUE(other.start());

    EXPECT_FALSE(AgentProcessFixture::stop_agent(
        agent.endpoint(), secret, other.process.processId(), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("no longer serves"))) << error.toStdString();
    EXPECT_TRUE(other.alive());
    EXPECT_TRUE(agent.running()) << "the agent that serves the endpoint was stopped";
}

} // namespace
} // namespace vorlen::desktop::testing
