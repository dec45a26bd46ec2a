// Two real agents under the test keyring and the devservice over real sockets, each driven
// over its IPC channel as the window speaks to it: a team made, a member invited, accepted,
// re-roled and removed, and each agent's selection kept across a restart.

#include "support/agent_process_fixture.h"

#include "desktop_ipc/local_rpc_async_client.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/serialized_http_client.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QNetworkRequest>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace agent_teams_process_test {

using namespace vorlen::desktop;
using vorlen::desktop::testing::AgentProcessFixture;
using vorlen::desktop::testing::AgentProcessOptions;
using vorlen::devservice::DevServiceHost;

// One bound in milliseconds for connecting, for a reply, for a polled state, and for shutdown and
// exit. A wait ends as soon as its signal or state arrives, so the large value costs time only
// when something fails.
constexpr int kWaitMs = 30000;
// Shared by both accounts: the test stores it in the devservice and sign_in sends it, so the two
// places must keep using the same constant.
const QString kPassword = QStringLiteral("correct horse battery");

// One agent and the window's channel to it.
class Agent
{
public:
    // Only builds the fixture; start() launches the process. That split is what lets the test stop
    // and start one Agent again under the same profile.
    Agent(DevServiceHost &host, const QString &profile)
    {
        AgentProcessOptions options;
        options.profile = profile;
        // App and API addresses both point at the devservice of this test, so the agent finds its
        // sign-in and its API on the local host.
        options.config = QJsonObject{{QStringLiteral("bootstrap_app_base_url"), host.base_url().toString()},
                                     {QStringLiteral("bootstrap_api_base_url"), host.base_url().toString()}};
        process = std::make_unique<AgentProcessFixture>(options);
    }

    // Also runs when a failed ASSERT leaves the test early. The agents are declared after the host
    // in the test, so they are stopped while the devservice still exists.
    ~Agent() { stop(); }

    ::testing::AssertionResult start()
    {
        QString error;
        if (!process->start(&error))
            return ::testing::AssertionFailure() << error.toStdString();
        // The window client and its spies are made anew at each start, so nothing recorded before
        // a restart is mistaken for a new signal. The process fixture is kept.
        window = std::make_unique<ipc::LocalRpcAsyncClient>();
        // The spies are attached before the window starts, so a signal emitted during the
        // connection is recorded too.
        connected = std::make_unique<QSignalSpy>(window.get(), &ipc::LocalRpcAsyncClient::connection_changed);
        finished = std::make_unique<QSignalSpy>(window.get(), &ipc::LocalRpcAsyncClient::request_finished);
        events = std::make_unique<QSignalSpy>(window.get(), &ipc::LocalRpcAsyncClient::event_received);
        window->set_auth_secret(process->ipc_secret(&error));
        window->start(process->endpoint());
        if (!connected->wait(kWaitMs))
            return ::testing::AssertionFailure() << "no connection";
        const ipc::RpcResponse subscribed = request(QStringLiteral("agent.subscribe"));
        if (!subscribed.valid || !subscribed.ok)
            return ::testing::AssertionFailure() << "no subscription";
        return ::testing::AssertionSuccess();
    }

    void stop()
    {
        // Runs twice in a normal test: once before the restart and once from the destructor. The
        // null check covers an agent whose start failed before the window was made, and the
        // running check skips the shutdown of a process that has already exited.
        if (window)
            window->stop();
        if (process && process->running()) {
            QString error;
            EXPECT_TRUE(process->request_shutdown(kWaitMs, &error)) << error.toStdString();
            EXPECT_EQ(process->wait_for_exit(kWaitMs).exit_code, 0);
        }
    }

    // Sends one request and blocks until its reply or the timeout. No request id is compared, so
    // requests must not overlap: the first reply recorded after the clear is taken as the answer.
    ipc::RpcResponse request(const QString &method, const QJsonObject &params = {})
    {
        finished->clear();
        window->send_request(method, params);
        // The spy is checked before waiting because QSignalSpy::wait counts only signals that
        // arrive during the wait; a reply already recorded would otherwise cost the full timeout.
        // On timeout a default response is returned, and callers look at its `valid`.
        if (finished->isEmpty() && !finished->wait(kWaitMs))
            return {};
        return finished->takeFirst().at(0).value<ipc::RpcResponse>();
    }

    // The teams section of the reply to a teams method; `ok` tells the outcome.
    QJsonObject teams(const QString &method, const QJsonObject &params = {}, bool *ok = nullptr)
    {
        // Two outcomes are kept apart. The response's own ok says the call was answered; the ok
        // inside the result says whether the teams action succeeded. A refused action therefore
        // passes this check and reports false through the pointer.
        const ipc::RpcResponse response = request(method, params);
        EXPECT_TRUE(response.valid && response.ok) << method.toStdString();
        if (ok)
            *ok = response.result.value(u"ok").toBool();
        return response.result.value(u"teams").toObject();
    }

    // Asks again until the teams section satisfies `wanted`; follow-ups finish on their own.
    bool teams_until(const std::function<bool(const QJsonObject &)> &wanted)
    {
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            const ipc::RpcResponse snapshot = request(QStringLiteral("agent.snapshot"));
            if (wanted(snapshot.result.value(u"snapshot")[u"teams"].toObject()))
                return true;
            // A change is broadcast: look again when one arrives, at least every 100 ms.
            events->wait(100);
        }
        return false;
    }

    void sign_in(DevServiceHost &host, const QString &username)
    {
        // Must come before the request, since it applies to the next challenge and the sign-in is
        // what raises one.
        host.service().verify_next_desktop_challenge(QStringLiteral("EU"));
        const ipc::RpcResponse reply = request(
            QStringLiteral("auth.startSignIn"),
            {{QStringLiteral("identifier"), username}, {QStringLiteral("password"), kPassword},
             {QStringLiteral("remember_me"), true}});
        ASSERT_TRUE(reply.valid && reply.ok);
        // A failed ASSERT here returns from sign_in only; the calling test goes on and fails at
        // its next check.
        ASSERT_EQ(reply.result.value(u"auth")[u"state"].toString(), QStringLiteral("signed_in"));
    }

    // Members are destroyed in reverse order: the spies go first, then the window they watch, then
    // the process the window talks to.
    std::unique_ptr<AgentProcessFixture> process;
    std::unique_ptr<ipc::LocalRpcAsyncClient> window;
    std::unique_ptr<QSignalSpy> connected;
    std::unique_ptr<QSignalSpy> finished;
    std::unique_ptr<QSignalSpy> events;
};

// The members section is an object that itself holds a `members` array, hence the double look-up.
// Without a match the result is an empty object, whose fields read as empty strings.
QJsonObject member_with_email(const QJsonObject &teams, const QString &email)
{
    for (const QJsonValue &m : teams.value(u"members")[u"members"].toArray()) {
        if (m.toObject().value(u"email").toString() == email)
            return m.toObject();
    }
    return {};
}

TEST(AgentTeamsProcess, TwoAgentsShareATeamAndKeepTheirSelection)
{
    DevServiceHost host;
    ASSERT_TRUE(host.started());
    for (const char *name : {"ada", "bo"}) {
        vorlen::devservice::DevAccount account;
        account.username = QString::fromLatin1(name);
        account.email = account.username + QStringLiteral("@example.test");
        account.password = kPassword;
        host.service().add_account(account);
    }
    Agent a(host, QStringLiteral("teams-process-a"));
    Agent b(host, QStringLiteral("teams-process-b"));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    a.sign_in(host, QStringLiteral("ada"));
    b.sign_in(host, QStringLiteral("bo"));

    bool ok = false;
    QJsonObject t = a.teams(QStringLiteral("teams.refreshWorkspaces"), {}, &ok);
    ASSERT_TRUE(ok) << t.value(u"error").toString().toStdString();
    EXPECT_EQ(t.value(u"selected_workspace_id").toString(), QStringLiteral("private_workspace"));
    t = a.teams(QStringLiteral("teams.createTeam"), {{QStringLiteral("team_name"), QStringLiteral("Otters")}}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(t.value(u"action")[u"message"].toString(), QStringLiteral("Team created."));
    QString team;
    // The reply to createTeam comes before the new team is listed. The predicate stores the
    // selected id in `team` on each try and accepts it only when the members section belongs to
    // the same team, so both follow-ups have landed by then.
    ASSERT_TRUE(a.teams_until([&](const QJsonObject &s) {
        team = s.value(u"selected_workspace_id").toString();
        return team != u"private_workspace" && !team.isEmpty()
               && s.value(u"members")[u"team_id"].toString() == team;
    }));

    t = a.teams(QStringLiteral("teams.inviteMember"),
                {{QStringLiteral("email"), QStringLiteral("bo@example.test")}, {QStringLiteral("role"), QStringLiteral("Zazuv")}}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(t.value(u"action")[u"message"].toString(), QStringLiteral("Team invite sent."));
    // Bo accepts directly at the devservice, not through his agent, so ada's agent learns of it
    // only from the refresh that follows.
    ASSERT_TRUE(host.service().teams_accept_invite(team, QStringLiteral("bo")));
    t = a.teams(QStringLiteral("teams.refreshMembers"), {}, &ok);
    ASSERT_TRUE(ok);
    const QJsonObject bo_member = member_with_email(t, QStringLiteral("bo@example.test"));
    EXPECT_EQ(bo_member.value(u"status").toString(), QStringLiteral("active"));

    t = a.teams(QStringLiteral("teams.updateMemberRole"),
                {{QStringLiteral("member_id"), bo_member.value(u"member_id").toString()},
                 {QStringLiteral("role"), QStringLiteral("Manage Members")}}, &ok);
    ASSERT_TRUE(ok);
    // Two workspaces: the private one and the shared team.
    ASSERT_TRUE(b.teams(QStringLiteral("teams.refreshWorkspaces"), {}, &ok).value(u"workspace_count").toInt() == 2);
    t = b.teams(QStringLiteral("teams.selectWorkspace"), {{QStringLiteral("workspace_id"), team}}, &ok);
    ASSERT_TRUE(ok);
    // This role lets bo manage the members but not the team itself, so the two flags must differ.
    EXPECT_TRUE(t.value(u"active_workspace")[u"can_manage_team_members"].toBool());
    EXPECT_FALSE(t.value(u"active_workspace")[u"can_manage_team"].toBool());

    // Removed, bo no longer sees the team.
    t = a.teams(QStringLiteral("teams.removeMember"), {{QStringLiteral("member_id"), bo_member.value(u"member_id").toString()}}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(t.value(u"action")[u"message"].toString(), QStringLiteral("Team member removed."));
    t = b.teams(QStringLiteral("teams.refreshWorkspaces"), {}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(t.value(u"workspace_count").toInt(), 1);
    EXPECT_EQ(t.value(u"selected_workspace_id").toString(), QStringLiteral("private_workspace"));
    // Bo's team-scoped requests are refused from now on.
    const QString bo_cookie = host.service().open_session(QStringLiteral("bo"));
    QNetworkRequest entitlements(host.base_url().resolved(
        QUrl(QStringLiteral("/api/v1/get-team-entitlements?team_id=") + team)));
    entitlements.setRawHeader("Cookie", "vf_sid=" + bo_cookie.toUtf8());
    vorlen::native::SerializedHttpClient http;
    EXPECT_EQ(http.get(entitlements, 5000, -1).http_status, 403);

    // Restarted, each agent selects what it last selected.
    a.stop();
    // Both agents are down before either starts again. No sign-in is repeated afterwards, so the
    // session has to come from what was kept after signing in with remember_me.
    b.stop();
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // The restored session answers the window's first refresh.
    const auto refreshed_selection = [](Agent &agent) {
        // A refresh may be answered before the restored session is ready, and then names no
        // selection. The loop asks again until one is named; at the deadline it returns an empty
        // string, which fails the comparisons below.
        QDeadlineTimer deadline(kWaitMs);
        QString selected;
        while (!deadline.hasExpired() && selected.isEmpty()) {
            selected = agent.teams(QStringLiteral("teams.refreshWorkspaces")).value(u"selected_workspace_id").toString();
            if (selected.isEmpty())
                agent.events->wait(100);
        }
        return selected;
    };
    EXPECT_EQ(refreshed_selection(a), team);
    // Bo's selection fell back to the private workspace when he was removed, and that is what he
    // gets after the restart.
    EXPECT_EQ(refreshed_selection(b), QStringLiteral("private_workspace"));

    // Signing out clears the teams state; a refresh then says why it lists nothing.
    ASSERT_TRUE(a.request(QStringLiteral("auth.signOut")).ok);
    ASSERT_TRUE(a.teams_until([](const QJsonObject &s) {
        return s.value(u"workspace_count").toInt() == 0 && s.value(u"selected_workspace_id").toString().isEmpty();
    }));
    t = a.teams(QStringLiteral("teams.refreshWorkspaces"), {}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(t.value(u"error").toString(), QStringLiteral("Sign in to load team workspaces."));
    EXPECT_FALSE(a.process->log_text().contains(QStringLiteral("ada@example.test")));
    EXPECT_FALSE(a.process->log_text().contains(team));
}

} // namespace agent_teams_process_test
