// The controller's agent connection against the agent's own IPC server with a scripted agent.

#include "desktop_app_controller_fixture.h"

#include "desktop_app/controller/desktop_app_controller_detail.h"

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;

namespace {

bool status_is(const DesktopAppController &controller, const char *text)
{
    return controller.agentStatusText() == QLatin1String(text);
}

} // namespace

TEST_F(ControllerFixture, WithoutEndpointTheAgentIsNotConfigured)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent unavailable"));
    EXPECT_EQ(controller->agentErrorText(), QStringLiteral("VorlenFile Agent is not configured."));
    EXPECT_TRUE(controller->agentIssueVisible());
    EXPECT_EQ(controller->statusText(), QStringLiteral("Agent unavailable"));
    EXPECT_EQ(access.client(), nullptr);
    controller->retryAgentConnection();
    EXPECT_EQ(access.client(), nullptr);
    EXPECT_FALSE(controller->agentReconnecting());
}

TEST_F(ControllerFixture, HelloAsTheAgentSendsItConnects)
{
    ASSERT_TRUE(server_->listen());
    DesktopAgentStartupResult startup;
    startup.endpoint = server_->endpoint();
    startup.connected = true;
    startup.ipc_authenticated = true;
    startup.hello = QJsonObject { { QStringLiteral("ready"), true },
        { QStringLiteral("version"), QStringLiteral("9.8.7") },
        { QStringLiteral("pid"), QStringLiteral("4321") } };
    auto controller = make(startup);
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent connected"));
    EXPECT_EQ(controller->agentVersion(), QStringLiteral("9.8.7"));
    EXPECT_EQ(controller->agentPid(), 4321);
    EXPECT_EQ(controller->statusText(), QStringLiteral("Checking saved session"));
    EXPECT_FALSE(controller->agentIssueVisible());
    EXPECT_TRUE(wait_until([&] { return status_is(*controller, "Agent ready"); }));
    EXPECT_EQ(server_->subscribe_count(), 1);
}

TEST_F(ControllerFixture, HelloCarryingASnapshotIsApplied)
{
    DesktopAgentStartupResult startup;
    startup.endpoint = server_->endpoint();
    startup.connected = true;
    startup.ipc_authenticated = true;
    startup.hello = QJsonObject { { QStringLiteral("ready"), true },
        { QStringLiteral("sequence"), 12 }, { QStringLiteral("session"), QJsonObject {} } };
    auto controller = make(startup);
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent ready"));
    EXPECT_EQ(controller->agentLastSequence(), 12);
    EXPECT_EQ(controller->statusText(), QStringLiteral("Checking saved session"));
}

TEST_F(ControllerFixture, ConnectedButNotAuthenticated)
{
    DesktopAgentStartupResult startup;
    startup.endpoint = server_->endpoint();
    startup.connected = true;
    auto controller = make(startup);
    EXPECT_EQ(controller->agentErrorText(),
        QStringLiteral("VorlenFile Agent IPC authentication failed."));
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent unavailable"));
    EXPECT_TRUE(controller->agentIssueVisible());
}

TEST_F(ControllerFixture, PendingStartConnectsWhenTheAgentListens)
{
    auto controller = make(pending_start());
    DesktopAppControllerTestAccess access(*controller);
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent starting"));
    EXPECT_EQ(controller->statusText(), QStringLiteral("Agent starting"));
    EXPECT_FALSE(controller->agentIssueVisible());
    // Nobody listens yet: the client's errors while starting are ignored.
    QSignalSpy errors(access.client(), &vorlen::desktop::ipc::LocalRpcAsyncClient::transport_error);
    ASSERT_TRUE(errors.wait(5000));
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent starting"));
    EXPECT_FALSE(controller->agentIssueVisible());

    server_->set_snapshot(QJsonObject { { QStringLiteral("ready"), true },
                              { QStringLiteral("version"), QStringLiteral("1.0") } },
        3);
    ASSERT_TRUE(server_->listen());
    EXPECT_TRUE(wait_until([&] { return status_is(*controller, "Agent ready"); }, 10000));
    EXPECT_EQ(server_->subscribe_count(), 1);
    EXPECT_EQ(controller->agentLastSequence(), 3);
    EXPECT_EQ(controller->agentVersion(), QStringLiteral("1.0"));
    EXPECT_TRUE(controller->agentErrorText().isEmpty());
}

TEST_F(ControllerFixture, AStartThatNeverCompletesEnds)
{
    vorlen::desktop::DesktopAgentStartupResult startup = pending_start();
    auto controller = make(startup);
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy errors(access.client(), &vorlen::desktop::ipc::LocalRpcAsyncClient::transport_error);
    ASSERT_TRUE(errors.wait(5000));
    // A running timer restarts with its new interval.
    access.set_start_deadline_ms(50);
    ASSERT_TRUE(wait_until([&] { return status_is(*controller, "Agent unavailable"); }));
    EXPECT_TRUE(controller->agentIssueVisible());
    EXPECT_EQ(controller->agentErrorText(),
        desktop_app_controller_detail::safe_agent_ipc_error(errors.last().at(0).toString()));
}

TEST_F(ControllerFixture, ADropInsideTheGraceNeverShowsTheBanner)
{
    auto controller = make_ready();
    bool bannerShown = false;
    QObject::connect(controller.get(), &DesktopAppController::agentStateChanged,
        [&] { bannerShown |= controller->agentIssueVisible(); });
    server_->close();
    ASSERT_TRUE(wait_until([&] { return controller->agentReconnecting(); }));
    EXPECT_FALSE(controller->agentReady());
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Reconnecting to agent"));
    ASSERT_TRUE(server_->listen());
    ASSERT_TRUE(wait_until([&] { return status_is(*controller, "Agent ready"); }, 10000));
    EXPECT_FALSE(bannerShown);
    EXPECT_FALSE(controller->agentReconnecting());
    EXPECT_TRUE(controller->agentErrorText().isEmpty());
    EXPECT_EQ(server_->subscribe_count(), 2);
}

TEST_F(ControllerFixture, ADropThatStaysDownEndsTheGrace)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_grace_ms(300);
    server_->close();
    ASSERT_TRUE(wait_until([&] { return controller->agentReconnecting(); }));
    // Once part of the grace has run, a second drop must not start it again.
    ASSERT_TRUE(wait_until([&] { return access.grace_remaining_ms() < 250; }));
    emit access.client()->connection_changed(false);
    EXPECT_LT(access.grace_remaining_ms(), 250);
    ASSERT_TRUE(wait_until([&] { return status_is(*controller, "Agent unavailable"); }));
    EXPECT_EQ(controller->agentErrorText(),
        QStringLiteral("The VorlenFile Agent is taking longer than expected to reconnect."));
    EXPECT_TRUE(controller->agentIssueVisible());
}

TEST_F(ControllerFixture, ASubscriptionAnswerHeldPastTheGraceIsStillApplied)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_grace_ms(400);
    server_->script_subscribe(ScriptedAgentServer::Answer::held());
    server_->close();
    ASSERT_TRUE(wait_until([&] { return controller->agentReconnecting(); }));
    ASSERT_TRUE(server_->listen());
    ASSERT_TRUE(wait_until([&] { return !server_->held_ids().isEmpty(); }, 10000));
    ASSERT_TRUE(wait_until([&] { return status_is(*controller, "Agent unavailable"); }));
    EXPECT_EQ(controller->agentErrorText(),
        QStringLiteral("The VorlenFile Agent is taking longer than expected to reconnect."));
    ASSERT_TRUE(server_->complete(server_->held_ids().first(),
        ScriptedAgentServer::Answer::success({ { QStringLiteral("sequence"), 9 },
            { QStringLiteral("snapshot"), QJsonObject { { QStringLiteral("ready"), true } } } })));
    ASSERT_TRUE(wait_until([&] { return status_is(*controller, "Agent ready"); }));
    EXPECT_EQ(controller->agentLastSequence(), 9);
    EXPECT_TRUE(controller->agentErrorText().isEmpty());
}

TEST_F(ControllerFixture, AnAgentUnderAnotherSecretIsNeverTrusted)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_grace_ms(500);
    server_->close();
    server_->set_secret(QByteArray(32, 'z'));
    ASSERT_TRUE(server_->listen());
    // The server drops a peer that cannot prove the secret; the grace ends unanswered.
    ASSERT_TRUE(wait_until([&] { return status_is(*controller, "Agent unavailable"); }, 10000));
    EXPECT_FALSE(controller->agentReady());
    EXPECT_EQ(server_->subscribe_count(), 1);
}

TEST_F(ControllerFixture, AnAuthenticationFailureIsShownAtOnceAndKept)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    emit access.client()->transport_error(QStringLiteral("IPC AUTHENTICATION handshake failed"));
    EXPECT_EQ(controller->agentErrorText(),
        QStringLiteral("VorlenFile Agent IPC authentication failed."));
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent unavailable"));
    EXPECT_TRUE(controller->agentIssueVisible());
    emit access.client()->connection_changed(false);
    EXPECT_EQ(controller->agentErrorText(),
        QStringLiteral("VorlenFile Agent IPC authentication failed."));
    EXPECT_FALSE(controller->agentReconnecting());
}

TEST_F(ControllerFixture, AFailedSubscriptionMentioningEncryptionIsShownAtOnce)
{
    server_->script_subscribe(ScriptedAgentServer::Answer::failure(
        QStringLiteral("internal"), QStringLiteral("Session encryption broke")));
    ASSERT_TRUE(server_->listen());
    auto controller = make(pending_start());
    ASSERT_TRUE(wait_until([&] { return status_is(*controller, "Agent unavailable"); }, 10000));
    EXPECT_EQ(
        controller->agentErrorText(), QStringLiteral("VorlenFile Agent IPC encryption failed."));
}

TEST_F(ControllerFixture, AnyOtherFailedSubscriptionEntersTheGraceAndReconnects)
{
    server_->script_subscribe(
        ScriptedAgentServer::Answer::failure(QStringLiteral("internal"), QStringLiteral("Busy")));
    ASSERT_TRUE(server_->listen());
    auto controller = make(pending_start());
    ASSERT_TRUE(wait_until([&] { return controller->agentReconnecting(); }, 10000));
    // The immediate reconnect subscribes again; let it succeed.
    server_->script_subscribe(std::nullopt);
    ASSERT_TRUE(wait_until([&] { return status_is(*controller, "Agent ready"); }, 10000));
    EXPECT_GE(server_->subscribe_count(), 2);
    EXPECT_FALSE(controller->agentReconnecting());
}

TEST_F(ControllerFixture, SnapshotEventTakesTheEventSequence)
{
    auto controller = make_ready();
    QSignalSpy state(controller.get(), &DesktopAppController::agentStateChanged);
    server_->publish(QStringLiteral("agent.snapshotChanged"), 7,
        QJsonObject { { QStringLiteral("ready"), true }, { QStringLiteral("sequence"), 5 } });
    ASSERT_TRUE(wait_until([&] { return controller->agentLastSequence() == 7; }));
    EXPECT_TRUE(controller->agentVersion().isEmpty());
    EXPECT_EQ(controller->agentPid(), 0);
    // Other events change nothing here.
    DesktopAppControllerTestAccess access(*controller);
    const qint64 before = controller->agentLastSequence();
    access.event({ true, QStringLiteral("agent.somethingElse"), 99,
        { { QStringLiteral("ready"), false } }, {} });
    EXPECT_EQ(controller->agentLastSequence(), before);
    EXPECT_TRUE(controller->agentReady());
}

TEST_F(ControllerFixture, DisconnectForgetsPendingRequestsAndTheirLateAnswers)
{
    server_->script(QStringLiteral("teams.refreshWorkspaces"), ScriptedAgentServer::Answer::held());
    server_->script(QStringLiteral("vault.refresh"), ScriptedAgentServer::Answer::held());
    server_->script(
        QStringLiteral("relay.refreshProductContext"), ScriptedAgentServer::Answer::held());
    server_->script(QStringLiteral("power.setPreventSleep"), ScriptedAgentServer::Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(access.teams_refresh());
    ASSERT_TRUE(access.vault(QStringLiteral("vault.refresh")));
    ASSERT_TRUE(access.relay_context(QStringLiteral("key"), QStringLiteral("ws"), false));
    ASSERT_TRUE(controller->setAppSettingPreventSleepDuringTransfers(false));
    EXPECT_TRUE(controller->appSettingPreventSleepBusy());
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 4; }));

    QSignalSpy settings(controller.get(), &DesktopAppController::appSettingsChanged);
    // An authentication failure reported by the link disconnects at once.
    emit access.client()->transport_error(QStringLiteral("IPC authentication failed"));
    EXPECT_TRUE(access.teams_refresh_id().isEmpty());
    EXPECT_TRUE(access.power_id().isEmpty());
    EXPECT_TRUE(access.relay_context_id().isEmpty());
    EXPECT_EQ(access.vault_request_count(), 0);
    EXPECT_FALSE(controller->appSettingPreventSleepBusy());
    EXPECT_EQ(settings.count(), 1);
    EXPECT_FALSE(controller->teamsLoading());
    EXPECT_FALSE(controller->vaultLoading());
    EXPECT_EQ(access.relay_context_error(), QStringLiteral("VorlenFile Agent is not available."));

    // Their answers, arriving late, are not recognised.
    for (const QString &id : server_->held_ids())
        server_->complete(
            id, ScriptedAgentServer::Answer::failure(QStringLiteral("x"), QStringLiteral("late")));
    QSignalSpy teams(controller.get(), &DesktopAppController::teamsStateChanged);
    QSignalSpy vault(controller.get(), &DesktopAppController::vaultStateChanged);
    for (const auto &request : server_->requests())
        access.deliver({ true, false, false, request.id, {}, QStringLiteral("x"),
            QStringLiteral("late"), false, {} });
    EXPECT_TRUE(controller->teamsError().isEmpty());
    EXPECT_TRUE(controller->vaultError().isEmpty());
    EXPECT_EQ(teams.count(), 0);
    EXPECT_EQ(vault.count(), 0);
}
