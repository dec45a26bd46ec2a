// The controller's agent connection against the agent's own IPC server with a scripted agent.

#include "desktop_app_controller_vault_fixture.h"

#include "desktop_app/controller/desktop_app_controller_detail.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"

#include <QJsonArray>

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;

namespace {

// Takes a Latin-1 literal and matches the whole text, so a status that merely contains it does not
// count. The wait_until lambdas call it again on each poll, which is why it reads the controller
// afresh.
bool status_is(const DesktopAppController &controller, const char *text)
{
    return controller.agentStatusText() == QLatin1String(text);
}

} // namespace

// A default startup result has no endpoint, so the controller builds no client and reports the
// agent as not configured. Code that reaches for the client has to expect a null one in this
// state.
TEST_F(ControllerFixture, WithoutEndpointTheAgentIsNotConfigured)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent unavailable"));
    EXPECT_EQ(controller->agentErrorText(), QStringLiteral("VorlenFile Agent is not configured."));
    EXPECT_TRUE(controller->agentIssueVisible());
    EXPECT_EQ(controller->statusText(), QStringLiteral("Agent unavailable"));
    EXPECT_EQ(access.client(), nullptr);
    // With no client there is nothing to reconnect: a retry must neither create one nor leave the
    // controller in its reconnecting state.
    controller->retryAgentConnection();
    EXPECT_EQ(access.client(), nullptr);
    EXPECT_FALSE(controller->agentReconnecting());
}

// This hello has neither a sequence nor a session, so it only proves the link: the status stops at
// "Agent connected". The step to "Agent ready" has to come from the subscription made afterwards.
TEST_F(ControllerFixture, HelloAsTheAgentSendsItConnects)
{
    ASSERT_TRUE(server_->listen());
    DesktopAgentStartupResult startup;
    startup.endpoint = server_->endpoint();
    startup.connected = true;
    startup.ipc_authenticated = true;
    // The pid travels as the string "4321" and must still come out of agentPid() as the number
    // 4321.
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
    // One subscription is enough after a hello. A second one here would mean that the startup path
    // and the connection path had both subscribed.
    EXPECT_EQ(server_->subscribe_count(), 1);
}

// The body does not call listen(), so the ready state can only come from the hello itself. Its
// sequence and session fields make it count as a snapshot, even though the session is empty.
TEST_F(ControllerFixture, HelloCarryingASnapshotIsApplied)
{
    DesktopAgentStartupResult startup;
    startup.endpoint = server_->endpoint();
    startup.connected = true;
    startup.ipc_authenticated = true;
    startup.hello = QJsonObject { { QStringLiteral("ready"), true },
        { QStringLiteral("sequence"), 12 }, { QStringLiteral("session"), QJsonObject {} } };
    auto controller = make(startup);
    // Checked without waiting: a snapshot in the hello has to be applied by the time the
    // controller is handed over.
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent ready"));
    EXPECT_EQ(controller->agentLastSequence(), 12);
    EXPECT_EQ(controller->statusText(), QStringLiteral("Checking saved session"));
}

// ipc_authenticated keeps its default here. A link that is up but has not passed authentication is
// reported as an authentication failure, not as a missing or a starting agent.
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

// Walks a pending start from "Agent starting" to "Agent ready". The client exists from the
// beginning and keeps trying, so the agent may begin to listen at any later moment without the
// controller being told.
TEST_F(ControllerFixture, PendingStartConnectsWhenTheAgentListens)
{
    auto controller = make(pending_start());
    DesktopAppControllerTestAccess access(*controller);
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent starting"));
    EXPECT_EQ(controller->statusText(), QStringLiteral("Agent starting"));
    EXPECT_FALSE(controller->agentIssueVisible());
    // Nobody listens yet: the client's errors while starting are ignored.
    QSignalSpy errors(access.client(), &vorlen::desktop::ipc::LocalRpcAsyncClient::transport_error);
    // Waiting for a real failed attempt gives the next two checks their meaning: without it they
    // would pass simply because nothing had gone wrong yet.
    ASSERT_TRUE(errors.wait(5000));
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent starting"));
    EXPECT_FALSE(controller->agentIssueVisible());

    // The snapshot is set before listen(), because the client may connect and subscribe as soon as
    // the server listens. Sequence 3 is the value expected back from agentLastSequence() below.
    server_->set_snapshot(QJsonObject { { QStringLiteral("ready"), true },
                              { QStringLiteral("version"), QStringLiteral("1.0") } },
        3);
    ASSERT_TRUE(server_->listen());
    // Ten seconds rather than the default, as the client first has to make another attempt on its
    // own after the failed ones.
    EXPECT_TRUE(wait_until([&] { return status_is(*controller, "Agent ready"); }, 10000));
    EXPECT_EQ(server_->subscribe_count(), 1);
    EXPECT_EQ(controller->agentLastSequence(), 3);
    EXPECT_EQ(controller->agentVersion(), QStringLiteral("1.0"));
    EXPECT_TRUE(controller->agentErrorText().isEmpty());
}

// Errors during the start are ignored on screen but not lost: when the start deadline passes, the
// last one becomes the text shown with "Agent unavailable".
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
    // The spy goes on recording while the deadline runs, so last() is the newest error and not the
    // one waited for above. It goes through safe_agent_ipc_error because the window shows that
    // function's result, not the raw transport text.
    EXPECT_EQ(controller->agentErrorText(),
        desktop_app_controller_detail::safe_agent_ipc_error(errors.last().at(0).toString()));
}

TEST_F(ControllerFixture, ADropInsideTheGraceNeverShowsTheBanner)
{
    auto controller = make_ready();
    bool bannerShown = false;
    // The flag is gathered on every state change instead of being read at the end, so a banner
    // that appears for a moment and goes away again still fails the test.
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
    // One subscription from make_ready() and one from the new link. Each link has to subscribe for
    // itself.
    EXPECT_EQ(server_->subscribe_count(), 2);
}

// The grace is one budget for the whole outage. It starts with the first drop, further drops leave
// it running, and when it ends the reconnecting state gives way to "Agent unavailable" with a text
// of its own.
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
    // The grace was set to 300 ms and less than 250 was left before the second drop. A restart
    // would put the remainder back near 300, so a value still under 250 shows that the timer
    // simply ran on.
    EXPECT_LT(access.grace_remaining_ms(), 250);
    ASSERT_TRUE(wait_until([&] { return status_is(*controller, "Agent unavailable"); }));
    EXPECT_EQ(controller->agentErrorText(),
        QStringLiteral("The VorlenFile Agent is taking longer than expected to reconnect."));
    EXPECT_TRUE(controller->agentIssueVisible());
}

// The end of the grace changes what is shown but does not give up the subscription: its answer can
// still arrive, and it must then clear the error and make the agent ready.
TEST_F(ControllerFixture, ASubscriptionAnswerHeldPastTheGraceIsStillApplied)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_grace_ms(400);
    // Scripted only after make_ready(), whose own subscription needs an ordinary answer. It is the
    // subscription of the next link that gets held.
    server_->script_subscribe(ScriptedAgentServer::Answer::held());
    server_->close();
    ASSERT_TRUE(wait_until([&] { return controller->agentReconnecting(); }));
    ASSERT_TRUE(server_->listen());
    // A held id proves that the new link is up and its subscription is waiting, so the end of the
    // grace below falls on a request in flight and not on a failed connection.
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
    // Changed between close() and listen(), so the client that connected before comes back to the
    // same endpoint and finds another secret behind it.
    server_->set_secret(QByteArray(32, 'z'));
    ASSERT_TRUE(server_->listen());
    // The server drops a peer that cannot prove the secret; the grace ends unanswered.
    ASSERT_TRUE(wait_until([&] { return status_is(*controller, "Agent unavailable"); }, 10000));
    EXPECT_FALSE(controller->agentReady());
    // Still the single subscription made by make_ready(): no request of the client gets through
    // before the secret is proven.
    EXPECT_EQ(server_->subscribe_count(), 1);
}

// An authentication failure skips the grace, since waiting would not cure it. It also has to
// outlast the drop that follows, or the reason would be replaced by a plain reconnecting message.
TEST_F(ControllerFixture, AnAuthenticationFailureIsShownAtOnceAndKept)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // The signal is emitted on the client directly, so no real handshake has to fail. The capitals
    // matter: the word is recognised whatever its case, and the window shows its own fixed
    // sentence instead of this text.
    emit access.client()->transport_error(QStringLiteral("IPC AUTHENTICATION handshake failed"));
    EXPECT_EQ(controller->agentErrorText(),
        QStringLiteral("VorlenFile Agent IPC authentication failed."));
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent unavailable"));
    EXPECT_TRUE(controller->agentIssueVisible());
    // After an ordinary drop this signal would start the grace. Here it must change neither the
    // error nor the reconnecting flag.
    emit access.client()->connection_changed(false);
    EXPECT_EQ(controller->agentErrorText(),
        QStringLiteral("VorlenFile Agent IPC authentication failed."));
    EXPECT_FALSE(controller->agentReconnecting());
}

TEST_F(ControllerFixture, AFailedSubscriptionMentioningEncryptionIsShownAtOnce)
{
    // The code is the same "internal" as in the next test, which ends in a reconnect. Only the
    // message differs, so it is the word "encryption" in it that decides between showing the
    // failure and retrying.
    server_->script_subscribe(ScriptedAgentServer::Answer::failure(
        QStringLiteral("internal"), QStringLiteral("Session encryption broke")));
    ASSERT_TRUE(server_->listen());
    auto controller = make(pending_start());
    ASSERT_TRUE(wait_until([&] { return status_is(*controller, "Agent unavailable"); }, 10000));
    EXPECT_EQ(
        controller->agentErrorText(), QStringLiteral("VorlenFile Agent IPC encryption failed."));
}

// A failure without a recognised cause is treated like a lost link: the controller enters the
// grace, reconnects and subscribes again.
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
    // At least two, not exactly two: the reconnect may subscribe before the script is cleared, get
    // the failure once more and need a further round.
    EXPECT_GE(server_->subscribe_count(), 2);
    EXPECT_FALSE(controller->agentReconnecting());
}

// The event and the snapshot inside it both carry a sequence, 7 and 5. The event's number is the
// one to keep, as it gives the place in the stream of events.
TEST_F(ControllerFixture, SnapshotEventTakesTheEventSequence)
{
    auto controller = make_ready();
    QSignalSpy state(controller.get(), &DesktopAppController::agentStateChanged);
    server_->publish(QStringLiteral("agent.snapshotChanged"), 7,
        QJsonObject { { QStringLiteral("ready"), true }, { QStringLiteral("sequence"), 5 } });
    ASSERT_TRUE(wait_until([&] { return controller->agentLastSequence() == 7; }));
    // A snapshot stands for the whole state: the version and pid it leaves out read as empty and
    // 0.
    EXPECT_TRUE(controller->agentVersion().isEmpty());
    EXPECT_EQ(controller->agentPid(), 0);
    // Other events change nothing here.
    DesktopAppControllerTestAccess access(*controller);
    const qint64 before = controller->agentLastSequence();
    // Handed straight to the controller, so there is no delivery to wait for. Its sequence 99 and
    // its false "ready" would each show up below if an event with another name were applied.
    access.event({ true, QStringLiteral("agent.somethingElse"), 99,
        { { QStringLiteral("ready"), false } }, {} });
    EXPECT_EQ(controller->agentLastSequence(), before);
    EXPECT_TRUE(controller->agentReady());
}

// Four kinds of request are left open and then the link is lost. The controller must drop every
// stored id and busy flag at that moment, and an answer that comes later must find no request to
// belong to.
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
    // All four have to be at the agent first, so that the disconnect meets requests in flight and
    // not ones still on their way out.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 4; }));

    // Created after the setting was changed, so the single signal counted below is the one that
    // ends the busy state on disconnect.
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
    // The relay context is the request that leaves an error behind, while the checks after the
    // late answers find the Teams and Vault errors empty.
    EXPECT_EQ(access.relay_context_error(), QStringLiteral("VorlenFile Agent is not available."));

    // Their answers, arriving late, are not recognised.
    for (const QString &id : server_->held_ids())
        server_->complete(
            id, ScriptedAgentServer::Answer::failure(QStringLiteral("x"), QStringLiteral("late")));
    // The spies start after the disconnect has sent its own signals, so the zero counts below
    // speak of the late answers alone.
    QSignalSpy teams(controller.get(), &DesktopAppController::teamsStateChanged);
    QSignalSpy vault(controller.get(), &DesktopAppController::vaultStateChanged);
    // Delivers a failed answer to the controller under every request id the agent has recorded,
    // without depending on the link. If one id were still known, its "late" text or a change
    // signal would appear in the checks below.
    for (const auto &request : server_->requests())
        access.deliver({ true, false, false, request.id, {}, QStringLiteral("x"),
            QStringLiteral("late"), false, {} });
    EXPECT_TRUE(controller->teamsError().isEmpty());
    EXPECT_TRUE(controller->vaultError().isEmpty());
    EXPECT_EQ(teams.count(), 0);
    EXPECT_EQ(vault.count(), 0);
}

namespace {

// The agent's session section once it has checked a signed-in session.
QJsonObject signed_in_session(bool restoreChecked = true)
{
    // With restoreChecked false the session still says signed_in, yet the agent has not checked
    // it. The window has to go by restore_checked before it asks for anything.
    return { { QStringLiteral("restore_checked"), restoreChecked },
        { QStringLiteral("signed_in"), true },
        { QStringLiteral("account_email"), QStringLiteral("a@example.test") },
        { QStringLiteral("has_active_session"), true },
        { QStringLiteral("active"),
            QJsonObject { { QStringLiteral("global_account_guid"), QStringLiteral("guid-1") } } } };
}

// The pid tells the tests' agents apart: 100 is the one the window knew first, 200 one that was
// restarted. The sequence is not part of this object, it is given to the server beside it.
QJsonObject agent_snapshot(qint64 pid, const QJsonObject &session)
{
    return { { QStringLiteral("ready"), true }, { QStringLiteral("pid"), pid },
        { QStringLiteral("session"), session } };
}

// The new link's snapshot applied and the grace, if any, over.
bool reconnected(const DesktopAppController &controller)
{
    // Callers first wait until the controller shows that the link is lost. Otherwise the ready
    // state of the old link would satisfy this at once.
    return wait_until(
        [&] { return status_is(controller, "Agent ready") && !controller.agentReconnecting(); },
        10000);
}

// Keeps the order of the request, since the caller compares with an ordered list. A request
// without "domains" gives an empty list.
QStringList domains_of(const ScriptedAgentServer::Request &request)
{
    QStringList out;
    for (const QJsonValue &value : request.params.value(QStringLiteral("domains")).toArray())
        out.append(value.toString());
    return out;
}

// The requests of these methods the agent has seen, once the link has carried a marker after
// them: what was sent before it has arrived.
QList<ScriptedAgentServer::Request> requests_of(
    DesktopAppController &controller, ScriptedAgentServer &server, const QStringList &methods)
{
    // Lets work that is already queued in the event loop run first, so a request it sends goes out
    // ahead of the marker.
    QCoreApplication::processEvents();
    DesktopAppControllerTestAccess access(controller);
    const QString marker = access.client()->send_request(QStringLiteral("test.marker"), {});
    // Matches the id and not just the method, because the server may still hold markers of earlier
    // calls, and those say nothing about what was sent since.
    EXPECT_TRUE(wait_until([&] {
        for (const auto &request : server.requests_for(QStringLiteral("test.marker")))
            if (request.id == marker)
                return true;
        return false;
    }));
    QList<ScriptedAgentServer::Request> out;
    for (const auto &request : server.requests())
        if (methods.contains(request.method))
            out.append(request);
    return out;
}

} // namespace

// The agent restarted under an open window comes back with only what it restored, so the
// window asks it again for what it shows (the Vault list, the listing, the open panel, the team
// workspaces), and forgets what it had asked the agent that is gone; the same agent back after
// a dropped link still has it all and is asked for nothing.
TEST_F(ControllerFixture, ARestartedAgentIsAskedAgainForWhatTheWindowShows)
{
    // The cases vary who comes back, whether the grace has ended by then and when the session is
    // checked. In the expected results only the pid decides whether the window asks again, the
    // length of the outage does not.
    struct Case
    {
        const char *name;
        qint64 pidAfter;
        bool graceEnds; // the agent takes longer than the grace to come back
        bool restoredLater; // the new agent checks the saved session after it answered
        bool asked;
    };
    const Case cases[] = {
        { "restarted inside the grace", 200, false, false, true },
        { "restarted after the grace ended", 200, true, false, true },
        { "restarted, the session restored later", 200, false, true, true },
        { "the same agent back", 100, false, false, false },
        { "the same agent back after the grace", 100, true, false, false },
    };
    const QStringList methods { QStringLiteral("vault.refresh"),
        QStringLiteral("teams.refreshWorkspaces") };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_snapshot(agent_snapshot(100, signed_in_session()), 1);
        ASSERT_TRUE(server_->listen());
        // The controller is given the address of this resolver, so the resolver is declared first
        // and is destroyed after it.
        vorlen::desktop::DesktopEndpointResolver resolver(
            vorlen::desktop::DesktopConfig::production_defaults(), store_.get());
        auto controller = std::make_unique<DesktopAppController>(&resolver, &secure_store_,
            QUrl(QStringLiteral("https://web.example.test")), false, store_.get(), nullptr,
            pending_start());
        DesktopAppControllerTestAccess access(*controller);
        // This clock stands still, so the share links do not age during a case. Whether they are
        // asked for a second time then depends on the agent alone.
        access.set_vault_clock([] { return qint64(1'000'000); });
        // Signing in makes the window ask for the Vault and the teams on its own. Those requests
        // have to be finished before the panels are opened, or the counts below would mix.
        ASSERT_TRUE(wait_until([&] {
            return controller->signedIn() && !access.vault_pending()
                && access.teams_refresh_id().isEmpty();
        }));
        // Shown before the restart: the share links, then the activity panel, both asked for.
        ASSERT_TRUE(controller->vaultRefreshPanel(QStringLiteral("links"), false));
        ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }));
        ASSERT_TRUE(controller->vaultRefreshPanel(QStringLiteral("activity"), false));
        ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }));
        // Two requests from signing in and one for each of the two panels. They are then
        // forgotten, so that later counts cover only what follows the drop.
        ASSERT_EQ(requests_of(*controller, *server_, methods).size(), 4);
        server_->forget_requests();

        // A grace of 1 ms is over almost at once, while 60 seconds outlasts the waits of the test.
        // The wait below differs for the same reason: the first ends in "Agent unavailable", the
        // second stays in reconnecting.
        access.set_grace_ms(c.graceEnds ? 1 : 60000);
        server_->close();
        ASSERT_TRUE(wait_until([&] {
            return c.graceEnds ? status_is(*controller, "Agent unavailable")
                               : controller->agentReconnecting();
        }));
        server_->set_snapshot(agent_snapshot(c.pidAfter, signed_in_session(!c.restoredLater)), 1);
        ASSERT_TRUE(server_->listen());
        ASSERT_TRUE(reconnected(*controller));
        if (c.restoredLater) {
            // The marker inside requests_of() makes this emptiness meaningful: a request sent
            // before it would have arrived by now.
            EXPECT_TRUE(requests_of(*controller, *server_, methods).isEmpty())
                << "nothing asked before the new agent has checked the session";
            // Same pid, next sequence, and now a checked session: this event, not the reconnect,
            // is what must set off the questions.
            server_->publish(QStringLiteral("agent.snapshotChanged"), 2,
                agent_snapshot(c.pidAfter, signed_in_session()));
            ASSERT_TRUE(wait_until([&] { return controller->agentLastSequence() == 2; }));
        }
        ASSERT_TRUE(wait_until(
            [&] { return !access.vault_pending() && access.teams_refresh_id().isEmpty(); }));
        const auto asked = requests_of(*controller, *server_, methods);
        if (!c.asked) {
            // gtest evaluates the streamed part only when the check fails, so first() is not
            // called on an empty list.
            EXPECT_TRUE(asked.isEmpty()) << asked.first().method.toStdString();
        } else {
            ASSERT_EQ(asked.size(), 2);
            const auto vault = server_->requests_for(QStringLiteral("vault.refresh"));
            ASSERT_EQ(vault.size(), 1);
            // One request covers everything on screen. The panel in it is "activity", the one
            // opened last; "links" was shown earlier and is left out until it is opened again.
            EXPECT_EQ(domains_of(vault.first()),
                (QStringList { QStringLiteral("workspaces"), QStringLiteral("browser"),
                    QStringLiteral("activity") }));
            EXPECT_TRUE(vault.first().params.value(QStringLiteral("force")).toBool());
            EXPECT_EQ(server_->requests_for(QStringLiteral("teams.refreshWorkspaces")).size(), 1);
        }
        // The share links were asked of the agent before, seconds ago: only the same agent
        // still has them.
        server_->forget_requests();
        ASSERT_TRUE(controller->vaultRefreshPanel(QStringLiteral("links"), false));
        ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }));
        // The call above succeeds in both cases, but with the same agent it sends nothing, because
        // the links it already has are still fresh.
        EXPECT_EQ(requests_of(*controller, *server_, methods).size(), c.asked ? 1 : 0);
        // The controller goes before the server closes, so it does not see another drop, and the
        // shared server is left empty for the next case.
        controller.reset();
        server_->close();
        server_->forget_requests();
    }
}

namespace {

// Vault Sync of w1 with its root, enabled, paused or not.
QJsonObject sync_of_w1(bool paused)
{
    // Only paused varies, and with it the status text: false reads "Vault Sync is enabled", true
    // "Vault Sync is paused". The context and the root both name w1, so the root belongs to the
    // workspace shown.
    return { { QStringLiteral("context_workspace_id"), QStringLiteral("w1") },
        { QStringLiteral("entitlements_loaded"), true },
        { QStringLiteral("vault_sync_enabled"), true }, { QStringLiteral("root_loaded"), true },
        { QStringLiteral("root"),
            QJsonObject { { QStringLiteral("sync_root_id"), QStringLiteral("r1") },
                { QStringLiteral("workspace_id"), QStringLiteral("w1") },
                { QStringLiteral("enabled"), true }, { QStringLiteral("paused"), paused } } } };
}

} // namespace

// What the window shows of the vault comes whole from the agent's snapshot, so the first one of
// a restarted agent replaces all of it: nothing of the agent that is gone stays on screen.
TEST_F(ControllerFixture, TheFirstSnapshotOfARestartedAgentReplacesTheVaultShown)
{
    using namespace vault_test_support;
    // The state before the restart: one entry, an enabled sync root and one transfer in a batch.
    // Three of the cases below replace a single section of it, so a failure points to that
    // section.
    const QJsonObject shown = with(with(vault_section(entries({ entry_json("a") })),
                                       QStringLiteral("sync"), sync_of_w1(false)),
        QStringLiteral("transfers"),
        QJsonArray { QJsonObject { { QStringLiteral("transfer_id"), QStringLiteral("t1") },
            { QStringLiteral("batch_id"), QStringLiteral("b1") },
            { QStringLiteral("state"), QStringLiteral("transferring") } } });
    // A locked vault does not send an empty listing, it sends none at all. The window has to take
    // the missing section as a reason to clear the entries, not as "unchanged".
    QJsonObject locked = vault_section();
    for (const char *key : { "unlocked", "key_material_unlocked", "browser_loaded" })
        locked.insert(QLatin1String(key), false);
    locked.remove(QStringLiteral("browser"));
    struct Case
    {
        const char *name;
        QJsonObject after;
        // Tells whether the window shows the new state. It also takes the test access, because the
        // batches of transfers are read through that and not from the controller.
        std::function<bool(const DesktopAppController &, DesktopAppControllerTestAccess &)> shows;
    };
    const Case cases[] = {
        { "a vault list of one",
            with(shown, QStringLiteral("workspaces"), QJsonArray { workspace_json("w1") }),
            [](const DesktopAppController &c, DesktopAppControllerTestAccess &) {
                return c.vaultWorkspaceCount() == 1;
            } },
        { "the open vault locked", locked,
            [](const DesktopAppController &c, DesktopAppControllerTestAccess &) {
                return !c.vaultUnlocked() && c.vaultEntryCount() == 0
                    && c.vaultBreadcrumbText() == QLatin1String("Locked")
                    && c.vaultSyncStatusText()
                    == QLatin1String("Unlock key material to configure sync");
            } },
        { "the current root paused", with(shown, QStringLiteral("sync"), sync_of_w1(true)),
            [](const DesktopAppController &c, DesktopAppControllerTestAccess &) {
                return c.vaultSyncStatusText() == QLatin1String("Vault Sync is paused");
            } },
        { "the transfer gone", with(shown, QStringLiteral("transfers"), QJsonArray {}),
            [](const DesktopAppController &, DesktopAppControllerTestAccess &a) {
                return a.vault_transfer_batches().isEmpty();
            } },
    };
    const auto snapshot = [](qint64 pid, const QJsonObject &vault) {
        QJsonObject s = agent_snapshot(pid, signed_in_session());
        s.insert(QStringLiteral("vault"), vault);
        return s;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_snapshot(snapshot(100, shown), 1);
        ASSERT_TRUE(server_->listen());
        auto controller = make(pending_start());
        DesktopAppControllerTestAccess access(*controller);
        // The checks from here on make sure the old state really is on screen. Without them a case
        // could pass because its part had not been shown in the first place.
        ASSERT_TRUE(wait_until([&] { return controller->vaultEntryCount() == 1; }));
        ASSERT_EQ(controller->vaultWorkspaceCount(), 2);
        ASSERT_TRUE(controller->vaultUnlocked());
        ASSERT_EQ(controller->vaultSyncStatusText(), QStringLiteral("Vault Sync is enabled"));
        ASSERT_EQ(access.vault_transfer_batches(), QStringList { QStringLiteral("t1=b1") });

        access.set_grace_ms(60000);
        server_->close();
        ASSERT_TRUE(wait_until([&] { return controller->agentReconnecting(); }));
        // The new agent begins at sequence 1 again, the number the window has already seen. Its
        // snapshot must be applied all the same and not be taken for an old one.
        server_->set_snapshot(snapshot(200, c.after), 1);
        ASSERT_TRUE(server_->listen());
        ASSERT_TRUE(reconnected(*controller));
        // No wait here: by the time the status says "Agent ready" the vault part of the snapshot
        // has to be in place too.
        EXPECT_TRUE(c.shows(*controller, access));
        controller.reset();
        server_->close();
    }
}

// A delta sent while the link is down never arrives: the first list of the next link is whole,
// so a Vault Sync record it leaves out ended meanwhile. Only a list that says it left rows out
// keeps the window's.
TEST_F(ControllerFixture, VaultSyncWorkThatEndedWhileTheLinkWasDownLeavesTheWindow)
{
    using namespace vault_test_support;
    // The batch id ends in r1, the id of the root in sync_of_w1(), which ties the record to the
    // sync on screen. Only the queue id and the state vary.
    const auto record = [](const char *id, const char *state) {
        return QJsonObject { { QStringLiteral("queue_id"), QString::fromLatin1(id) },
            { QStringLiteral("product"), QStringLiteral("vault") },
            { QStringLiteral("direction"), QStringLiteral("upload") },
            { QStringLiteral("state"), QString::fromLatin1(state) },
            { QStringLiteral("batch_id"), QStringLiteral("vault-sync:r1") } };
    };
    const auto snapshot = [&](qint64 pid, const QJsonArray &records, int omitted) {
        QJsonObject s = agent_snapshot(pid, signed_in_session());
        s.insert(QStringLiteral("vault"),
            with(vault_section(), QStringLiteral("sync"), sync_of_w1(false)));
        // The count of omitted rows is written only when it is above zero, so a list without that
        // key is a whole one.
        QJsonObject queue { { QStringLiteral("vault_records"), records } };
        if (omitted > 0)
            queue.insert(QStringLiteral("vault_omitted"), omitted);
        s.insert(QStringLiteral("transfer_queue"), queue);
        return s;
    };
    struct Case
    {
        const char *name;
        qint64 pidAfter;
        QJsonArray after;
        int omitted;
        // The queue ids the window must still know after the reconnect.
        QStringList held;
    };
    // In the first case q1 gives way to q2, in the second an empty whole list removes q1. In the
    // third the list is just as empty but admits to 3 missing rows, so q1 stays, even though the
    // pid has changed.
    const Case cases[] = {
        { "a restarted agent without it", 200, { record("q2", "queued") }, 0, { "q2" } },
        { "the same agent after a dropped link", 100, {}, 0, {} },
        { "a list that left rows out", 200, {}, 3, { "q1" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_snapshot(snapshot(100, { record("q1", "running") }, 0), 1);
        ASSERT_TRUE(server_->listen());
        auto controller = make(pending_start());
        DesktopAppControllerTestAccess access(*controller);
        ASSERT_TRUE(wait_until([&] { return controller->vaultSyncProgressVisible(); }));
        // Within one link too, a list that left rows out keeps the record it does not list.
        server_->publish(QStringLiteral("agent.snapshotChanged"), 2, snapshot(100, {}, 1));
        ASSERT_TRUE(wait_until([&] { return controller->agentLastSequence() == 2; }));
        ASSERT_EQ(access.queue_record(QStringLiteral("q1")).queue_id, QStringLiteral("q1"));

        access.set_grace_ms(60000);
        server_->close();
        ASSERT_TRUE(wait_until([&] { return controller->agentReconnecting(); }));
        // Sequence 1 is lower than the 2 seen on the old link. A new link starts its own count, so
        // the snapshot is applied even when the pid is still 100.
        server_->set_snapshot(snapshot(c.pidAfter, c.after, c.omitted), 1);
        ASSERT_TRUE(server_->listen());
        ASSERT_TRUE(reconnected(*controller));
        // An id the window does not know yields a record with an empty queue_id, so both ids can
        // be looked up without checking first.
        QStringList held;
        for (const char *id : { "q1", "q2" })
            if (!access.queue_record(QString::fromLatin1(id)).queue_id.isEmpty())
                held.append(QString::fromLatin1(id));
        EXPECT_EQ(held, c.held);
        // A record that is only queued, like q2, keeps the progress visible just as a running one
        // does.
        EXPECT_EQ(controller->vaultSyncProgressVisible(), !c.held.isEmpty());
        controller.reset();
        server_->close();
    }
}

// The saved Cloud links shown on the transfers screen come only in the answer to the window's
// question; an answer lost with the link is asked for again once the agent is back, whichever
// agent that is, so the link's failure does not stay on screen.
TEST_F(ControllerFixture, ASavedCloudLinksListLostWithTheLinkIsAskedForAgain)
{
    const QString list = QStringLiteral("cloudLinks.list");
    for (const qint64 pidAfter : { 100, 200 }) {
        SCOPED_TRACE(pidAfter == 100 ? "the same agent back" : "a restarted agent");
        server_->set_snapshot(agent_snapshot(100, signed_in_session()), 1);
        // Held, so the list is still unanswered when the link closes. An answer given at once
        // would leave nothing to lose.
        server_->script(list, ScriptedAgentServer::Answer::held());
        ASSERT_TRUE(server_->listen());
        auto controller = make(pending_start());
        DesktopAppControllerTestAccess access(*controller);
        ASSERT_TRUE(wait_until([&] { return controller->signedIn(); }));
        // Showing the screen is what sends the question. It is not called again below, so the
        // second question has to come from the controller itself.
        controller->cloudTransfersSetVisible(true);
        ASSERT_TRUE(wait_until([&] { return !server_->held_ids().isEmpty(); }));

        access.set_grace_ms(60000);
        server_->close();
        // Waits for the error and not for the reconnecting state, as it proves that the open
        // request was ended by the drop.
        ASSERT_TRUE(wait_until([&] { return !controller->savedCloudLinksError().isEmpty(); }));
        server_->forget_requests();
        // Replaces the held answer before the server listens again, so that the repeated question
        // is answered at once.
        server_->script(list,
            ScriptedAgentServer::Answer::success(
                { { QStringLiteral("ok"), true }, { QStringLiteral("links"), QJsonArray {} } }));
        server_->set_snapshot(agent_snapshot(pidAfter, signed_in_session()), 1);
        ASSERT_TRUE(server_->listen());
        ASSERT_TRUE(reconnected(*controller));
        ASSERT_TRUE(wait_until([&] { return controller->savedCloudLinksError().isEmpty(); }))
            << controller->savedCloudLinksError().toStdString();
        // Exactly one question after the drop, for the same agent as for a restarted one: the
        // reconnect must not ask twice.
        EXPECT_EQ(requests_of(*controller, *server_, { list }).size(), 1);
        controller.reset();
        server_->close();
        server_->forget_requests();
    }
}
