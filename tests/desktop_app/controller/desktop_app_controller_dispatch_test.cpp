// Request senders and the answer dispatch, against the scripted agent and with answers
// delivered as the client would.

#include "desktop_app_controller_fixture.h"

namespace desktop_app_controller_dispatch_test {

using vf::test_support::wait_until;
using vorlen::desktop::ipc::RpcResponse;

// Builds an answer for a request that got none. The valid flag keeps its default, and with no
// local error given the controller has to find a text of its own.
RpcResponse lost(const QString &id, const QString &local_error = {})
{
    RpcResponse response;
    response.id = id;
    response.local_error = local_error;
    return response;
}

// Builds an answer that did arrive but carries an error. The message is passed on as given, empty
// or padded with spaces, so that callers can test both the fallback text and the trimming.
RpcResponse refused(const QString &id, const QString &message)
{
    RpcResponse response;
    response.valid = true;
    response.id = id;
    response.error_code = QStringLiteral("failed");
    response.error_message = message;
    return response;
}

// Gives an empty id when the agent has not recorded such a request yet. Sending is asynchronous,
// so callers wait for the request to show up first.
QString last_id(const ScriptedAgentServer &server, const QString &method)
{
    const auto requests = server.requests_for(method);
    return requests.isEmpty() ? QString() : requests.last().id;
}

// Four sends get through and their order at the agent is the order of the calls, which the indexes
// below rely on. Names and workspace ids are sent trimmed: "  ws-1 " arrives as "ws-1".
TEST_F(ControllerFixture, SendersRecordWhatTheAgentReceives)
{
    // The held answer keeps the first begin-send outstanding, which is the condition for the
    // refusal of the second.
    server_->script(QStringLiteral("relay.beginSend"), ScriptedAgentServer::Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(access.teams_select(QStringLiteral("  ws-1 ")));
    ASSERT_TRUE(access.relay_context(QStringLiteral("ctx"), QStringLiteral(" ws-2 "), true));
    ASSERT_TRUE(access.relay(QStringLiteral(" relay.cancel "), { { QStringLiteral("id"), 1 } }));
    ASSERT_TRUE(access.relay_begin_send({ { QStringLiteral("files"), 2 } }));
    // Refused because a begin-send is still unanswered. It sends nothing, so the count awaited
    // next is four and not five.
    EXPECT_FALSE(access.relay_begin_send({ { QStringLiteral("files"), 3 } }));
    ASSERT_TRUE(wait_until([&] { return server_->requests().size() == 4; }));
    const auto &requests = server_->requests();
    EXPECT_EQ(requests.at(0).method, QStringLiteral("teams.selectWorkspace"));
    EXPECT_EQ(requests.at(0).params,
        (QJsonObject { { QStringLiteral("workspace_id"), QStringLiteral("ws-1") } }));
    EXPECT_EQ(requests.at(1).method, QStringLiteral("relay.refreshProductContext"));
    EXPECT_EQ(requests.at(1).params,
        (QJsonObject { { QStringLiteral("expected_workspace_id"), QStringLiteral("ws-2") },
            { QStringLiteral("force"), true } }));
    EXPECT_EQ(requests.at(2).method, QStringLiteral("relay.cancel"));
    EXPECT_EQ(requests.at(3).method, QStringLiteral("relay.beginSend"));
    // Blank text counts as missing: after trimming there is no workspace, key or method left, so
    // these return false although the agent is connected.
    EXPECT_FALSE(access.teams_select(QStringLiteral("   ")));
    EXPECT_FALSE(access.relay_context(QStringLiteral(" "), QStringLiteral("ws"), false));
    EXPECT_FALSE(access.vault(QStringLiteral("  ")));
}

// The start is still pending, so no sender may report success. A refusal must also leave no trace:
// a busy flag or a request id recorded for something never sent would wait for an answer that
// cannot come.
TEST_F(ControllerFixture, EverySenderRefusesWhileDisconnected)
{
    auto controller = make(pending_start());
    DesktopAppControllerTestAccess access(*controller);
    EXPECT_FALSE(access.auth(QStringLiteral("auth.signIn")));
    EXPECT_FALSE(access.teams_refresh());
    EXPECT_FALSE(access.teams_select(QStringLiteral("ws")));
    EXPECT_FALSE(access.teams_members());
    EXPECT_FALSE(access.teams_vault_access());
    EXPECT_FALSE(access.teams_action(QStringLiteral("teams.invite"), {}));
    EXPECT_FALSE(access.relay(QStringLiteral("relay.cancel"), {}));
    EXPECT_FALSE(access.relay(QStringLiteral("relay.beginReceive"), {}));
    EXPECT_FALSE(access.relay_context(QStringLiteral("k"), QStringLiteral("ws"), false));
    EXPECT_FALSE(access.relay_begin_send({}));
    EXPECT_FALSE(access.vault(QStringLiteral("vault.refresh")));
    EXPECT_FALSE(access.transfer_queue(QStringLiteral("transferQueue.pause")));
    EXPECT_FALSE(access.update(QStringLiteral("updates.check")));
    EXPECT_FALSE(controller->setAppSettingPreventSleepDuringTransfers(true));
    // The setter was refused, so the setting must not stay marked as busy.
    EXPECT_FALSE(controller->appSettingPreventSleepBusy());
    EXPECT_TRUE(access.teams_refresh_id().isEmpty());
    EXPECT_EQ(access.auth_request_count(), 0);
}

// The crafted answers are delivered under the ids of real requests, because an answer with an id
// the controller does not know would be dropped.
TEST_F(ControllerFixture, FailuresReachTheFeaturesOwnLines)
{
    // Held so that the agent's own answer cannot finish the request before the crafted refusal
    // does.
    server_->script(QStringLiteral("updates.download"), ScriptedAgentServer::Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);

    // A vault answer that never arrived.
    QString vaultId;
    ASSERT_TRUE(access.vault(QStringLiteral("vault.refresh"), {}, &vaultId));
    access.deliver(lost(vaultId));
    EXPECT_EQ(controller->vaultError(), QStringLiteral("Could not contact VorlenFile Agent."));
    // The request is forgotten even though its answer was lost; otherwise Vault would look busy
    // for good.
    EXPECT_EQ(access.vault_request_count(), 0);

    // An update download refused without a message.
    ASSERT_TRUE(access.update(QStringLiteral("updates.download")));
    // The id is read from the agent's record, so the request has to be there before last_id is
    // asked.
    ASSERT_TRUE(wait_until(
        [&] { return !server_->requests_for(QStringLiteral("updates.download")).isEmpty(); }));
    access.deliver(refused(last_id(*server_, QStringLiteral("updates.download")), QString()));
    EXPECT_EQ(controller->updateError(), QStringLiteral("Could not update VorlenFile."));
    EXPECT_EQ(controller->updateStatusText(), QStringLiteral("Update download failed"));
}

TEST_F(ControllerFixture, SignInAndSignOutFailures)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // The message is what the agent sends, the error what the window shows for it. The sign_out
    // flag picks the sender and with it the expected status text.
    struct Case
    {
        bool sign_out;
        QString message;
        QString error;
        QString status;
    };
    const QList<Case> cases {
        { false, QStringLiteral(" Wrong password "), QStringLiteral("Wrong password"),
            QStringLiteral("Sign in failed") },
        { false, QString(), QStringLiteral("Could not update sign-in state."),
            QStringLiteral("Sign in failed") },
        { true, QString(), QStringLiteral("Could not update sign-in state."),
            QStringLiteral("Sign out failed") },
    };
    // All rows run on one controller, so each pass also depends on the one before having cleared
    // its request and busy flag.
    for (const Case &c : cases) {
        QString id;
        const bool sent = c.sign_out ? access.sign_out(&id)
                                     : access.auth(QStringLiteral("auth.signIn"), {}, &id);
        ASSERT_TRUE(sent);
        access.deliver(refused(id, c.message));
        EXPECT_EQ(controller->authError(), c.error);
        EXPECT_EQ(controller->statusText(), c.status);
        EXPECT_FALSE(controller->authBusy());
        EXPECT_EQ(access.auth_request_count(), 0);
        // The sign-out key is looked at just for sign-out rows; for sign-in the condition is true
        // without reading it.
        EXPECT_TRUE(!c.sign_out || access.sign_out_key().isEmpty());
    }
}

// Unlike a begin-send, a second workspace refresh may go out while the first is unanswered. The
// newer id replaces the older one, and the older answer then belongs to nobody.
TEST_F(ControllerFixture, OnlyTheLatestWorkspaceRefreshIsRecognised)
{
    server_->script(QStringLiteral("teams.refreshWorkspaces"), ScriptedAgentServer::Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(access.teams_refresh());
    const QString first = access.teams_refresh_id();
    ASSERT_TRUE(access.teams_refresh());
    const QString second = access.teams_refresh_id();
    ASSERT_NE(first, second);
    // Both requests must have reached the agent before they can be completed by id.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 2; }));
    server_->complete(
        first, ScriptedAgentServer::Answer::failure(QStringLiteral("x"), QStringLiteral("first")));
    server_->complete(second,
        ScriptedAgentServer::Answer::failure(QStringLiteral("x"), QStringLiteral("second")));
    // The wait ends on any error text. Had the first answer been taken, "first" could appear here
    // and the comparison below would fail.
    ASSERT_TRUE(wait_until([&] { return !controller->teamsError().isEmpty(); }));
    EXPECT_EQ(controller->teamsError(), QStringLiteral("second"));
}

TEST_F(ControllerFixture, IgnoredAndUnknownAnswersChangeNothing)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    QString id;
    ASSERT_TRUE(access.cloud_list_abandoned(&id));
    // The spies start after the list was abandoned, so signals from abandoning it are not counted.
    QSignalSpy cloud(controller.get(), &DesktopAppController::cloudTransfersChanged);
    QSignalSpy agent(controller.get(), &DesktopAppController::agentStateChanged);
    access.deliver(refused(id, QStringLiteral("late")));
    // The ignored id is used up by its answer, so the set of ignored ids does not keep growing.
    EXPECT_FALSE(access.cloud_ignored(id));
    EXPECT_TRUE(controller->cloudTransfersError().isEmpty());
    access.deliver(refused(QStringLiteral("nobody-asked"), QStringLiteral("boom")));
    access.deliver(lost(QString()));
    EXPECT_EQ(cloud.count(), 0);
    EXPECT_EQ(agent.count(), 0);
    EXPECT_EQ(controller->agentStatusText(), QStringLiteral("Agent ready"));
}

TEST_F(ControllerFixture, ABeginReceiveWhileABundleReceiveIsPendingIsRefused)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_bundle_receive(QStringLiteral("bundle-1"));
    EXPECT_FALSE(access.relay(QStringLiteral("relay.beginReceive"),
        { { QStringLiteral("download_link"), QStringLiteral("https://x.test/d") } }));
    // Sent as a marker: requests arrive in order, so once this one is on record, a begin-receive
    // sent before it would be on record too and its absence means something.
    ASSERT_TRUE(access.relay(QStringLiteral("relay.cancel"), {}));
    ASSERT_TRUE(wait_until([&] { return !server_->requests().isEmpty(); }));
    EXPECT_TRUE(server_->requests_for(QStringLiteral("relay.beginReceive")).isEmpty());
}

TEST_F(ControllerFixture, TheAccountModelsCommandsGoToTheAgentWhileConnected)
{
    auto controller = make_ready();
    auto *account = qobject_cast<vorlen::native::AccountModel *>(controller->account());
    ASSERT_NE(account, nullptr);
    const QJsonObject command { { QStringLiteral("id"), QStringLiteral("c1") },
        { QStringLiteral("op"), QStringLiteral("profile") } };
    emit account->command(command);
    ASSERT_TRUE(wait_until(
        [&] { return !server_->requests_for(QStringLiteral("account.execute")).isEmpty(); }));
    // The command object travels unchanged as the request's parameters.
    EXPECT_EQ(server_->requests_for(QStringLiteral("account.execute")).first().params, command);

    DesktopAppControllerTestAccess access(*controller);
    emit access.client()->transport_error(QStringLiteral("IPC authentication failed"));
    access.client()->stop();
    // Counted after the client has stopped, so the comparison covers just the second command.
    const int before = server_->requests().size();
    emit account->command(command);
    EXPECT_EQ(server_->requests().size(), before);
}

// Here the failure comes from the scripted agent itself. The agent's own message is shown in the
// Vault line, and the general text for a lost connection is not used since an answer did arrive.
TEST_F(ControllerFixture, AFeatureTheAgentDoesNotServeReportsItsMessage)
{
    server_->script(QStringLiteral("vault.refresh"),
        ScriptedAgentServer::Answer::failure(
            QStringLiteral("method_not_found"), QStringLiteral("Unknown agent method")));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(access.vault(QStringLiteral("vault.refresh")));
    ASSERT_TRUE(wait_until([&] { return !controller->vaultError().isEmpty(); }));
    EXPECT_EQ(controller->vaultError(), QStringLiteral("Unknown agent method"));
}

} // namespace desktop_app_controller_dispatch_test
