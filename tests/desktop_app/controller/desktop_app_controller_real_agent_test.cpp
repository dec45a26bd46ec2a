// The controller against the real agent, in a throw-away keyring: connection, subscription,
// the agent killed and started again, and a method the agent does not serve.

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app_controller_test_access.h"

#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/secure_store/secure_store.h"
#include "support/agent_process_fixture.h"
#include "support/wait_until.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using vf::test_support::wait_until;
using vorlen::desktop::testing::AgentProcessFixture;

TEST(DesktopAppControllerRealAgent, ConnectsReconnectsAndReportsUnservedMethods)
{
    vorlen::desktop::testing::AgentProcessOptions options;
    options.profile = QStringLiteral("controller-real-agent");
    AgentProcessFixture fixture(options);
    QString error;
    ASSERT_TRUE(fixture.start(&error)) << error.toStdString();
    const auto store = vorlen::desktop::make_platform_secure_store(
        vorlen::desktop::desktop_secure_store_service_name(fixture.profile()), 5000);

    vorlen::desktop::DesktopAgentStartupResult startup;
    startup.endpoint = fixture.endpoint();
    startup.start_pending = true;
    DesktopAppController controller(nullptr, store.get(), QUrl(), false, nullptr, nullptr, startup);
    DesktopAppControllerTestAccess access(controller);
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent ready"); }, 30000))
        << controller.agentErrorText().toStdString();
    EXPECT_EQ(controller.agentVersion(), vorlen::desktop::desktop_build_metadata().version);
    EXPECT_EQ(controller.agentPid(), fixture.pid());
    EXPECT_GT(controller.agentLastSequence(), 0);
    EXPECT_TRUE(controller.agentErrorText().isEmpty());

    // A request the agent does not serve comes back on the feature's own line.
    ASSERT_TRUE(access.vault(QStringLiteral("vault.noSuchMethod")));
    ASSERT_TRUE(wait_until([&] { return !controller.vaultError().isEmpty(); }, 10000));
    EXPECT_EQ(controller.vaultError(), QStringLiteral("Unknown agent method"));

    // Until the teams service exists the agent refuses the teams methods with a reason.
    ASSERT_TRUE(controller.teamsRefresh());
    ASSERT_TRUE(wait_until([&] { return !controller.teamsLoading(); }, 10000));
    EXPECT_EQ(controller.teamsError(), QStringLiteral("Teams are not available in this version."));

    bool bannerDuringGrace = false;
    QObject::connect(&controller, &DesktopAppController::agentStateChanged, [&] {
        if (controller.agentReconnecting())
            bannerDuringGrace |= controller.agentIssueVisible();
    });
    access.set_grace_ms(1500);
    fixture.kill();
    ASSERT_TRUE(wait_until([&] { return controller.agentReconnecting(); }, 10000));
    EXPECT_EQ(controller.agentStatusText(), QStringLiteral("Reconnecting to agent"));
    EXPECT_FALSE(controller.agentIssueVisible());
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent unavailable"); }, 10000));
    EXPECT_FALSE(bannerDuringGrace);

    ASSERT_TRUE(fixture.start(&error)) << error.toStdString();
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent ready"); }, 30000));
    EXPECT_TRUE(controller.agentErrorText().isEmpty());
    EXPECT_EQ(controller.agentPid(), fixture.pid());
}
