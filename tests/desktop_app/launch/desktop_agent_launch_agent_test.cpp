#include "desktop_app/launch/desktop_agent_launch_manager.h"

#include "desktop_client/config/desktop_executable_identity.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/local_rpc_client.h"
#include "support/agent_process_fixture.h"
#include "support/scripted_agent.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorlen::desktop {
namespace {

using testing::AgentProcessFixture;
using testing::AgentProcessOptions;

// The window's own budget is 3500 ms; a loaded test machine may start the agent more slowly,
// and these tests assert outcomes, never durations.
constexpr int kBudgetMs = 30000;
constexpr int kCallTimeoutMs = 10000;

// Each test its own profile, so agents and stand-ins of different tests never meet; short,
// because the endpoint's socket path holds 107 bytes.
QString profile_for_current_test()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QByteArray name = QByteArray(info->test_suite_name()) + '.' + info->name();
    return QStringLiteral("launch-")
           + QString::fromLatin1(QCryptographicHash::hash(name, QCryptographicHash::Sha256)
                                     .toHex()
                                     .left(12));
}

class AgentLaunch : public ::testing::Test
{
protected:
    void SetUp() override { prepare({}); }

    // A fixture whose configuration and profile the launch uses; `program` runs in its place.
    void prepare(const QString &program)
    {
        AgentProcessOptions options;
        options.profile = profile_for_current_test();
        options.program = program;
        fixture_ = std::make_unique<AgentProcessFixture>(options);
        QString error;
        ASSERT_TRUE(fixture_->write_configuration(&error)) << error.toStdString();
        secret_ = fixture_->ipc_secret(&error);
        ASSERT_EQ(secret_.size(), 32) << error.toStdString();
        set_agent_path(AgentProcessFixture::agent_program());
    }

    void TearDown() override
    {
        qunsetenv(kDesktopAgentPathVariable);
        stop_started_agents();
        if (fixture_)
            fixture_->kill();
    }

    static void set_agent_path(const QString &path)
    {
        qputenv(kDesktopAgentPathVariable, path.toLocal8Bit());
    }

    DesktopAgentLaunchHooks hooks()
    {
        DesktopAgentLaunchHooks hooks;
        hooks.check_environment = fixture_->environment();
        hooks.agent_environment = fixture_->environment();
        hooks.check_exit_observed = [this](int code) { check_exits_.push_back(code); };
        hooks.access_preparation_observed = [this](bool ok, const QString &) {
            preparations_.push_back(ok);
        };
        return hooks;
    }

    DesktopAgentStartupResult launch() { return launch(hooks()); }
    DesktopAgentStartupResult launch(const DesktopAgentLaunchHooks &hooks)
    {
        const DesktopAgentStartupResult result =
            ensure_desktop_agent_running(fixture_->launch_load_result(), kBudgetMs, hooks);
        if (result.started)
            started_ = true;
        if (result.hello.contains(QStringLiteral("pid")))
            started_pids_.push_back(result.hello.value(QStringLiteral("pid")).toInteger());
        return result;
    }

    // Asks whoever answers on the profile's endpoint who it is.
    std::optional<QJsonObject> hello_now() const
    {
        const ipc::RpcResponse response = ipc::LocalRpcClient::call_once(
            fixture_->endpoint(), QStringLiteral("agent.hello"), {}, kCallTimeoutMs,
            kCallTimeoutMs, secret_);
        if (!response.valid || !response.ok)
            return std::nullopt;
        return response.result;
    }

    // Every agent a launch started is stopped: agent.shutdownForUpdate, then by its pid.
    void stop_started_agents()
    {
        if (!started_)
            return;
        if (started_pids_.empty()) {
            if (const auto hello = hello_now())
                started_pids_.push_back(hello->value(QStringLiteral("pid")).toInteger());
        }
        for (const qint64 pid : started_pids_) {
            if (fixture_ && pid == fixture_->pid())
                continue;
            QString error;
            EXPECT_TRUE(AgentProcessFixture::stop_agent(fixture_->endpoint(), secret_, pid, &error))
                << error.toStdString();
        }
    }

    void expect_matches_built_agent(const DesktopAgentStartupResult &result) const
    {
        const DesktopExecutableIdentity expected =
            desktop_executable_identity(AgentProcessFixture::agent_program());
        EXPECT_EQ(result.path, expected.path);
        EXPECT_EQ(result.expected_fp, expected.fingerprint());
        EXPECT_EQ(result.reported_fp, result.expected_fp);
        EXPECT_EQ(result.reported_path, expected.path);
    }

    std::unique_ptr<AgentProcessFixture> fixture_;
    QByteArray secret_;
    std::vector<int> check_exits_;
    std::vector<bool> preparations_;
    std::vector<qint64> started_pids_;
    bool started_ = false;
};

TEST_F(AgentLaunch, NothingRunningChecksStartsAndConnects)
{
    const DesktopAgentStartupResult result = launch();
    EXPECT_EQ(check_exits_, std::vector<int>{0});
    EXPECT_TRUE(preparations_.empty());
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.connected) << result.error.toStdString();
    EXPECT_TRUE(result.ipc_authenticated);
    EXPECT_FALSE(result.start_pending);
    EXPECT_FALSE(result.replaced_existing);
    EXPECT_TRUE(result.replacement_reason.isEmpty());
    EXPECT_TRUE(result.replaced_path.isEmpty());
    EXPECT_TRUE(result.error.isEmpty());
    EXPECT_EQ(result.endpoint, fixture_->endpoint());
    EXPECT_FALSE(result.expected_fp.isEmpty());
    expect_matches_built_agent(result);
    EXPECT_EQ(result.hello.value(QStringLiteral("profile_id")).toString(), fixture_->profile());
}

TEST_F(AgentLaunch, MatchingAgentRunningIsKept)
{
    QString error;
    ASSERT_TRUE(fixture_->start(&error)) << error.toStdString();
    const DesktopAgentStartupResult result = launch();
    EXPECT_TRUE(result.connected) << result.error.toStdString();
    EXPECT_TRUE(result.ipc_authenticated);
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.replaced_existing);
    EXPECT_TRUE(check_exits_.empty());
    EXPECT_TRUE(result.error.isEmpty());
    expect_matches_built_agent(result);
    const auto hello = hello_now();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->value(QStringLiteral("pid")).toInteger(), fixture_->pid());
    EXPECT_TRUE(fixture_->running());
}

// Runs without a session bus, outside the keyring wrapper.
TEST(LaunchWithoutSecretService, ReportsTheStoreErrorAndTouchesNothing)
{
    AgentProcessOptions options;
    options.profile = profile_for_current_test();
    AgentProcessFixture fixture(options);
    QString error;
    ASSERT_TRUE(fixture.write_configuration(&error)) << error.toStdString();
    qputenv(kDesktopAgentPathVariable, AgentProcessFixture::agent_program().toLocal8Bit());
    std::atomic<int> connections{0};
    {
        ScriptedAgent stand_in(QByteArray(32, 's'), 1000,
                               [&connections](int, ScriptedAgent::Peer &) { ++connections; },
                               fixture.endpoint());
        ASSERT_TRUE(stand_in.listening());
        const DesktopAgentStartupResult result =
            ensure_desktop_agent_running(fixture.launch_load_result(), kBudgetMs);
        EXPECT_EQ(result.error, QStringLiteral("Secure store is not available (OSStatus -25291)"));
        EXPECT_EQ(result.endpoint, fixture.endpoint());
        EXPECT_FALSE(result.connected);
        EXPECT_FALSE(result.started);
        EXPECT_FALSE(result.start_pending);
        EXPECT_TRUE(result.path.isEmpty());
    }
    qunsetenv(kDesktopAgentPathVariable);
    EXPECT_EQ(connections, 0);
}

} // namespace
} // namespace vorlen::desktop
