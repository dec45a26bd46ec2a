/*
 * Drives the controller against a scripted agent server and checks how workspaces, members and
 * Vault access reach it, which calls it refuses and what the accepted ones send. State is either
 * planted through DesktopAppControllerTestAccess or published as an agent.snapshotChanged event,
 * whose sequence number tells when the controller has applied it. The server's request log shows
 * what was sent and, because requests arrive in order, a later request also shows what was not. An
 * answer held by the server keeps a request pending until the test completes it. Later tests
 * follow a workspace change into the Cloud options, the relay limits and the sign-out.
 */
#include "desktop_app_controller_fixture.h"

#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "support/qt_gtest_printers.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <functional>

namespace desktop_app_controller_teams_test {

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;
using vorlen::desktop::teams::TeamWorkspace;
using Surface = DesktopAppController::TeamsActionSurface;

QString text(const char *value) { return QString::fromUtf8(value); }

// The id doubles as the name, and the manage, delete and leave rights are on, so that a refusal
// comes from the one thing a test switches off. access_ready keeps its default; the accepted calls
// on t1 depend on that default letting them through.
TeamWorkspace row(const char *id, bool isPrivate = false)
{
    TeamWorkspace w;
    w.workspace_id = text(id);
    w.name = text(id);
    w.private_workspace = isPrivate;
    w.can_manage_team = true;
    w.can_delete_team = true;
    w.can_leave_team = true;
    return w;
}

class TeamsFixture : public ControllerFixture
{
protected:
    // Lists the teams requests in order of arrival and leaves out other methods, so a test can
    // compare the complete list. An empty result means that none has arrived yet, not that none is
    // on its way.
    [[nodiscard]] QStringList teamsMethods() const
    {
        QStringList methods;
        for (const auto &request : server_->requests())
            if (request.method.startsWith(QLatin1String("teams.")))
                methods.append(request.method);
        return methods;
    }
};

TEST_F(TeamsFixture, RefreshAndSelectionSendOneRequestAndShowTheAgentsRefusal)
{
    server_->script(QStringLiteral("teams.refreshWorkspaces"),
        ScriptedAgentServer::Answer::failure(QStringLiteral("method_not_found"),
            QStringLiteral("Teams are not available in this version.")));
    // Held, so the selection of t1 stays pending to the end of the test and the calls after it
    // meet a busy selection.
    server_->script(QStringLiteral("teams.selectWorkspace"), ScriptedAgentServer::Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);

    ASSERT_TRUE(controller->teamsRefresh());
    EXPECT_TRUE(controller->teamsLoading());
    EXPECT_FALSE(controller->teamsRefresh()) << "one refresh at a time";
    ASSERT_TRUE(wait_until([&] { return !controller->teamsLoading(); }));
    // The agent's message is shown as it came; the code method_not_found does not appear.
    EXPECT_EQ(controller->teamsError(), QStringLiteral("Teams are not available in this version."));

    access.set_team_rows({ row("private_workspace", true), row("t1") });
    // Ids are matched with their letter case, so T1 does not find t1. Blanks around an id are
    // trimmed, which is why " t1 " is accepted next and goes out as t1.
    EXPECT_FALSE(controller->teamsSelectWorkspace(text("T1")));
    EXPECT_EQ(controller->teamsError(), QStringLiteral("That workspace is no longer available."));
    ASSERT_TRUE(controller->teamsSelectWorkspace(text(" t1 ")));
    // An accepted selection takes away the error that the attempt with T1 left.
    EXPECT_TRUE(controller->teamsError().isEmpty());
    // private_workspace is a listed row, so this refusal comes from the selection still pending.
    EXPECT_FALSE(controller->teamsSelectWorkspace(text("private_workspace")));
    EXPECT_FALSE(controller->teamsSelectWorkspace(text("gone")));
    EXPECT_EQ(controller->teamsError(), QStringLiteral("That workspace is no longer available."))
        << "an unknown id is reported even while a selection is pending";
    // Sending returns before the server has read the request, so the log cannot be checked
    // straight away.
    ASSERT_TRUE(wait_until([&] {
        return !server_->requests_for(QStringLiteral("teams.selectWorkspace")).isEmpty();
    }));
    EXPECT_EQ(server_->requests_for(QStringLiteral("teams.selectWorkspace")).first().params,
        (QJsonObject { { QStringLiteral("workspace_id"), QStringLiteral("t1") } }));
    // Six calls, two requests: the second refresh and three of the four selections were stopped in
    // the controller.
    EXPECT_EQ(teamsMethods(),
        (QStringList { QStringLiteral("teams.refreshWorkspaces"),
            QStringLiteral("teams.selectWorkspace") }));
}

// The agent may publish a snapshot between our refresh request and its taking it up; that
// snapshot's "not loading" must not make the loading indicator drop and rise again.
TEST_F(TeamsFixture, ASnapshotBeforeTheAgentTakesUpTheRefreshKeepsItLoading)
{
    // Held, so the refresh is still unanswered when the snapshot comes in.
    server_->script(QStringLiteral("teams.refreshWorkspaces"), ScriptedAgentServer::Answer::held());
    auto controller = make_ready();
    ASSERT_TRUE(controller->teamsRefresh());
    // The request has to be with the server before the snapshot is published; this puts the
    // snapshot between the request and its answer.
    ASSERT_TRUE(wait_until([&] {
        return !server_->requests_for(QStringLiteral("teams.refreshWorkspaces")).isEmpty();
    }));
    // A number above the last one seen, so reaching it can only mean that this snapshot was
    // handled.
    const qint64 sequence = controller->agentLastSequence() + 10;
    server_->publish(QStringLiteral("agent.snapshotChanged"), sequence,
        QJsonObject { { QStringLiteral("ready"), true },
            { QStringLiteral("teams"),
                QJsonObject { { QStringLiteral("loading"), false },
                    { QStringLiteral("error"), QString() },
                    { QStringLiteral("workspaces"), QJsonArray {} } } } });
    // The wait is on the sequence because the loading flag, the thing under test, is expected not
    // to move.
    ASSERT_TRUE(wait_until([&] { return controller->agentLastSequence() == sequence; }));
    EXPECT_TRUE(controller->teamsLoading());
}

// Each row sets up one obstacle and expects the message for it on the general line. The accepted
// call at the end then shows, by being the first request in the log, that none of the refused ones
// went out.
TEST_F(TeamsFixture, AdministrationRefusesWithItsReasonAndSendsNothing)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // This row keeps its rights, so its refusal can come from access_ready alone; the row after it
    // is the reverse, reachable but without rights.
    TeamWorkspace remoteOnly = row("t-remote");
    remoteOnly.access_ready = false;
    TeamWorkspace noRights = row("t-none");
    noRights.can_manage_team = noRights.can_delete_team = noRights.can_leave_team = false;
    access.set_team_rows({ row("private_workspace", true), row("t1"), remoteOnly, noRights });

    const struct
    {
        const char *name;
        bool signedIn;
        const char *active;
        bool canCreate;
        std::function<bool(DesktopAppController &)> call;
        // Some rows also pin down the order of the checks. A delete typed in lower case while
        // signed out reports the confirmation, so the word is looked at before the sign-in; with
        // DELETE spelled right, the missing right is what gets reported.
        const char *message;
    } cases[] = {
        { "signed out", false, "t1", true,
            [](DesktopAppController &c) { return c.teamsLeaveActiveTeam(); },
            "Sign in to manage teams." },
        { "no active workspace", true, "", true,
            [](DesktopAppController &c) { return c.teamsCreateTeam(text("A"), false); },
            "Select a workspace before managing teams." },
        { "private workspace", true, "private_workspace", true,
            [](DesktopAppController &c) { return c.teamsSaveActiveTeamSettings(text("A"), false); },
            "Select a team workspace first." },
        { "not access-ready", true, "t-remote", true,
            [](DesktopAppController &c) { return c.teamsLeaveActiveTeam(); },
            "Open this workspace in its home region before managing it." },
        { "cannot create", true, "t1", false,
            [](DesktopAppController &c) { return c.teamsCreateTeam(text("A"), false); },
            "This workspace cannot create teams." },
        { "blank name", true, "private_workspace", true,
            [](DesktopAppController &c) { return c.teamsCreateTeam(text("   "), false); },
            "Enter a team name." },
        { "no manage right", true, "t-none", true,
            [](DesktopAppController &c) { return c.teamsSaveActiveTeamSettings(text("A"), true); },
            "You do not have permission to manage this team." },
        { "lower-case confirmation even signed out", false, "t1", true,
            [](DesktopAppController &c) { return c.teamsDeleteActiveTeam(text("delete")); },
            "Type DELETE to confirm team deletion." },
        { "no delete right", true, "t-none", true,
            [](DesktopAppController &c) { return c.teamsDeleteActiveTeam(text("DELETE")); },
            "You do not have permission to delete this team." },
        { "no leave right", true, "t-none", true,
            [](DesktopAppController &c) { return c.teamsLeaveActiveTeam(); },
            "You cannot leave this team from the current account." },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        access.set_workspace(c.signedIn, false, text(c.active), QString(), QString());
        // "cannot create" is the one row that passes false here, so this flag does not explain the
        // other refusals.
        access.set_active_team(text(c.active), c.canCreate);
        EXPECT_FALSE(c.call(*controller));
        EXPECT_EQ(controller->teamsActionMessage(), text(c.message));
        EXPECT_TRUE(controller->teamsActionError());
        // A refusal must not leave the busy mark behind, or the next row would be stopped by it
        // and show no message.
        EXPECT_FALSE(controller->teamsActionBusy());
    }

    // While an action runs every member refuses and no line changes.
    access.set_workspace(true, false, text("t1"), QString(), QString());
    access.set_active_team(text("t1"), true);
    access.set_teams_action_busy(true);
    // Writing the members line also empties the general line, which still held the last row's
    // refusal. "kept" then works as a detector: a message on the general line would wipe it.
    access.teams_line(Surface::Members, text("kept"), false);
    EXPECT_FALSE(controller->teamsCreateTeam(text("A"), false));
    // With no action running, the lower-case word would bring its own message. Here the busy check
    // comes first, so nothing is written.
    EXPECT_FALSE(controller->teamsDeleteActiveTeam(text("delete")));
    EXPECT_FALSE(controller->teamsLeaveActiveTeam());
    EXPECT_EQ(controller->teamMembersActionMessage(), QStringLiteral("kept"));
    EXPECT_TRUE(controller->teamsActionMessage().isEmpty());
    access.set_teams_action_busy(false);

    ASSERT_TRUE(controller->teamsLeaveActiveTeam());
    ASSERT_TRUE(wait_until([&] { return !teamsMethods().isEmpty(); }));
    // leaveTeam is the sole entry. Requests arrive in order, so anything sent by the calls above
    // would stand before it.
    EXPECT_EQ(teamsMethods(), QStringList { QStringLiteral("teams.leaveTeam") });
}

// Sends the four administration actions one after the other, each with untidy input where it takes
// text, and compares what reached the agent.
TEST_F(TeamsFixture, AdministrationSendsTrimmedParametersOnTheGeneralLine)
{
    // Refused as the agent does today, so each action ends and the next may start.
    for (const char *method :
        { "teams.createTeam", "teams.saveTeamSettings", "teams.deleteTeam", "teams.leaveTeam" })
        server_->script(text(method),
            ScriptedAgentServer::Answer::failure(QStringLiteral("method_not_found"),
                QStringLiteral("Teams are not available in this version.")));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.set_team_rows({ row("private_workspace", true), row("t1") });
    access.set_workspace(true, false, text("t1"), QString(), QString());
    const struct
    {
        const char *name;
        std::function<bool(DesktopAppController &)> call;
        const char *method;
        // Compared as a whole object, so an additional key fails as well as an absent one. Leaving
        // sends an empty object. "Acme 2" is passed with a trailing tab, which shows that trimming
        // covers more than spaces.
        QJsonObject params;
    } cases[] = {
        { "create", [](DesktopAppController &c) { return c.teamsCreateTeam(text(" Acme "), true); },
            "teams.createTeam",
            { { QStringLiteral("team_name"), QStringLiteral("Acme") },
                { QStringLiteral("require_same_region_members"), true } } },
        { "save",
            [](DesktopAppController &c) {
                return c.teamsSaveActiveTeamSettings(text("Acme 2\t"), false);
            },
            "teams.saveTeamSettings",
            { { QStringLiteral("team_name"), QStringLiteral("Acme 2") },
                { QStringLiteral("require_same_region_members"), false } } },
        { "delete", [](DesktopAppController &c) { return c.teamsDeleteActiveTeam(text(" DELETE ")); },
            "teams.deleteTeam", { { QStringLiteral("confirmation"), QStringLiteral("DELETE") } } },
        { "leave", [](DesktopAppController &c) { return c.teamsLeaveActiveTeam(); },
            "teams.leaveTeam", {} },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The private row may create a team whatever its own flag says.
        access.set_active_team(text(std::string_view(c.method) == "teams.createTeam"
                                       ? "private_workspace"
                                       : "t1"),
            true);
        ASSERT_TRUE(c.call(*controller));
        // Busy is raised by the call itself, before the agent has seen the request.
        EXPECT_TRUE(controller->teamsActionBusy());
        // The failure answer ends the action. Without this wait the next row would be refused as a
        // second action.
        ASSERT_TRUE(wait_until([&] { return !controller->teamsActionBusy(); }));
        EXPECT_EQ(server_->requests_for(text(c.method)).last().params, c.params);
        EXPECT_EQ(controller->teamsActionMessage(),
            QStringLiteral("Teams are not available in this version."));
        EXPECT_TRUE(controller->teamsActionError());
    }
}

// Plants lines directly, without a ready agent, to check how the three lines affect each other:
// members and Vault access can stand side by side, the general line excludes both.
TEST_F(TeamsFixture, ActionLinesFollowTheChannelRules)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy changed(controller.get(), &DesktopAppController::teamsStateChanged);
    access.teams_line(Surface::Members, text("m"), false);
    access.teams_line(Surface::VaultAccess, text("v"), true);
    EXPECT_EQ(controller->teamMembersActionMessage(), QStringLiteral("m"));
    EXPECT_EQ(controller->teamVaultAccessActionMessage(), QStringLiteral("v"));
    access.teams_line(Surface::Teams, text("g"), true);
    EXPECT_EQ(controller->teamsActionMessage(), QStringLiteral("g"));
    // "m" and "v" stood together until the general line was written; that empties both.
    EXPECT_TRUE(controller->teamMembersActionMessage().isEmpty());
    EXPECT_TRUE(controller->teamVaultAccessActionMessage().isEmpty());
    // The error flag goes with its text: "v" had been written as an error.
    EXPECT_FALSE(controller->teamVaultAccessActionError());
    const int before = int(changed.count());
    access.teams_line(Surface::Teams, text("g"), true);
    EXPECT_EQ(changed.count(), before) << "the same text and flag change nothing";
    // A surface value that names none of the known lines is written to the general line.
    access.teams_line(static_cast<Surface>(7), text("x"), false);
    EXPECT_EQ(controller->teamsActionMessage(), QStringLiteral("x"));
    access.teams_line(Surface::Members, text("m2"), true);
    // The rule works the other way too: writing the members line empties the general one.
    EXPECT_TRUE(controller->teamsActionMessage().isEmpty());
}

// The destination is the row's own address if it is acceptable, otherwise one built from the home
// host: /teams for a team, /vault for the private workspace. With neither, the call is refused.
TEST_F(TeamsFixture, OpenWorkspaceUsesAnAllowedAddressOnly)
{
    // Collects the opened addresses in order, so the list below can be matched with the calls one
    // by one.
    UrlRecorder recorder;
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    TeamWorkspace withUrl = row("t-url");
    // This row has both an address and a host. The address wins and is opened unchanged, query
    // included.
    withUrl.open_url = QUrl(QStringLiteral("https://app.example.test/w/t-url?x=1"));
    withUrl.home_app_host = QStringLiteral("other.example.test");
    TeamWorkspace hostOnly = row("t-host");
    hostOnly.home_app_host = QStringLiteral(" eu.example.test ");
    TeamWorkspace privateHost = row("private_workspace", true);
    privateHost.home_app_host = QStringLiteral("eu.example.test");
    TeamWorkspace refusedUrl = row("t-refused");
    // Plain http is passed over, and the host of the same row steps in.
    refusedUrl.open_url = QUrl(QStringLiteral("http://app.example.test/w"));
    refusedUrl.home_app_host = QStringLiteral("eu.example.test");
    TeamWorkspace nothing = row("t-none");
    // A script address is not accepted either, and with no host in this row nothing is left to
    // open.
    nothing.open_url = QUrl(QStringLiteral("javascript:alert(1)"));
    access.set_team_rows({ withUrl, hostOnly, privateHost, refusedUrl, nothing });

    EXPECT_TRUE(controller->teamsOpenWorkspace(text("t-url")));
    EXPECT_TRUE(controller->teamsOpenWorkspace(text(" t-host")));
    EXPECT_TRUE(controller->teamsOpenWorkspace(text("private_workspace")));
    EXPECT_TRUE(controller->teamsOpenWorkspace(text("t-refused")));
    EXPECT_EQ(recorder.opened,
        (QList<QUrl> { withUrl.open_url, QUrl(QStringLiteral("https://eu.example.test/teams")),
            QUrl(QStringLiteral("https://eu.example.test/vault")),
            QUrl(QStringLiteral("https://eu.example.test/teams")) }));
    EXPECT_FALSE(controller->teamsOpenWorkspace(text("t-none")));
    EXPECT_EQ(controller->teamsError(),
        QStringLiteral("No browser destination is available for this workspace."));
    EXPECT_FALSE(controller->teamsOpenWorkspace(text("missing")));
    EXPECT_EQ(controller->teamsError(), QStringLiteral("That workspace is no longer available."));
    // Still the four accepted calls; the two refused ones opened nothing.
    EXPECT_EQ(recorder.opened.size(), 4);
}

// A workspace row as the agent sends it. Some values are chosen to show what the controller does
// with them: can_create_team is false even for the private row, eu is in lower case, and the
// owner's address has blanks around it.
QJsonObject workspace(const char *id, bool isPrivate = false, bool manageMembers = true,
    bool accessReady = true)
{
    return { { QStringLiteral("workspace_id"), text(id) }, { QStringLiteral("name"), text(id) },
        { QStringLiteral("private_workspace"), isPrivate },
        { QStringLiteral("can_manage_team_members"), manageMembers },
        { QStringLiteral("can_create_team"), false },
        { QStringLiteral("access_ready"), accessReady },
        { QStringLiteral("home_vertical"), QStringLiteral("eu") },
        { QStringLiteral("owner_email"), QStringLiteral(" owner@example.test ") } };
}

QJsonObject vault(const char *id)
{
    return { { QStringLiteral("vault_id"), text(id) }, { QStringLiteral("name"), text(id) },
        { QStringLiteral("authorization_generation"), QStringLiteral("1") } };
}

// A member as listed in the Vault access section, with an owner flag. The member list has its own
// rows, built by member(), which carry a role instead.
QJsonObject accessMember(const char *id, bool owner = false)
{
    return { { QStringLiteral("member_id"), text(id) },
        { QStringLiteral("email"), text(id) + QStringLiteral("@example.test") },
        { QStringLiteral("is_team_owner"), owner } };
}

// One rule: this member may read this Vault. The visible entry count is the number of rules whose
// Vault is the selected one.
QJsonObject entry(const char *vaultId, const char *memberId)
{
    return { { QStringLiteral("vault_id"), text(vaultId) },
        { QStringLiteral("member_id"), text(memberId) },
        { QStringLiteral("permission"), QStringLiteral("read") } };
}

QJsonObject member(const char *id)
{
    return { { QStringLiteral("member_id"), text(id) },
        { QStringLiteral("email"), text(id) + QStringLiteral("@example.test") },
        { QStringLiteral("role"), QStringLiteral("Zazuv") } };
}

// A team workspace t1 the account manages, with two Vaults, two access members (the first the
// team owner) and rules for both Vaults.
QJsonObject managedTeam()
{
    // v1 has two rules and v2 has one, so a visible count of 2, 1 or 0 tells whether v1, v2 or no
    // Vault is selected. m1 is in the member list alone and "owner" in the access list alone,
    // which shows which of the two lists a call looks an id up in.
    return { { QStringLiteral("workspaces"),
                 QJsonArray { workspace("private_workspace", true), workspace("t1") } },
        { QStringLiteral("selected_workspace_id"), QStringLiteral("t1") },
        { QStringLiteral("members"),
            QJsonObject { { QStringLiteral("members"), QJsonArray { member("m1"), member("m2") } } } },
        { QStringLiteral("vault_access"),
            QJsonObject { { QStringLiteral("team_id"), QStringLiteral("t1") },
                { QStringLiteral("vaults"), QJsonArray { vault("v1"), vault("v2") } },
                { QStringLiteral("members"),
                    QJsonArray { accessMember("owner", true), accessMember("m2") } },
                { QStringLiteral("access"),
                    QJsonArray { entry("v1", "owner"), entry("v1", "m2"), entry("v2", "m2") } } } } };
}

QJsonObject withTeams(const QJsonObject &teams)
{
    return { { QStringLiteral("ready"), true }, { QStringLiteral("teams"), teams } };
}

// Keeps one rising sequence for the test, so that snapshots can be published one after the other
// and each waited for by its own number.
class TeamsStateFixture : public TeamsFixture
{
protected:
    // Publishes the teams section as the agent does and waits until the controller applied it.
    void publish(DesktopAppController &controller, const QJsonObject &teams)
    {
        // The wait below compares for equality. With a number used before, it would succeed at
        // once, before the new section was applied.
        sequence_ += 1;
        server_->publish(QStringLiteral("agent.snapshotChanged"), sequence_, withTeams(teams));
        ASSERT_TRUE(wait_until([&] { return controller.agentLastSequence() == sequence_; }));
    }
    // Raised before use, so the first snapshot goes out as 101.
    qint64 sequence_ = 100;
};

// The rows run in order on one controller and build on each other. The empty objects are checked
// against the counts of the full view before them, and the row in which a Vault leaves the list
// needs the selection and the pending mark that the unlock row's check made. They cannot be
// reordered or run singly.
TEST_F(TeamsStateFixture, TeamsSectionAppliesAsTheAgentReportsIt)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy changed(controller.get(), &DesktopAppController::teamsStateChanged);
    // Fetched once and read in checks further down: the model object stays the same while its rows
    // are replaced.
    auto *workspaces = qobject_cast<QAbstractItemModel *>(controller->teamWorkspaces());

    const struct
    {
        const char *name;
        // The section does not say which line its action result belongs to. That follows from the
        // last action sent, so the loop sends one on this surface first.
        Surface surface;
        QJsonObject teams;
        // Runs after the section is applied, and may also change the controller for the row that
        // follows.
        std::function<void(DesktopAppController &)> check;
    } cases[] = {
        { "bad rows skipped, duplicates kept, selection by trimmed id", Surface::Teams,
            { { QStringLiteral("loading"), true }, { QStringLiteral("error"), QStringLiteral(" e ") },
                { QStringLiteral("workspaces"),
                    QJsonArray { workspace("private_workspace", true), 5, QJsonObject {},
                        workspace("t1"),
                        QJsonObject { { QStringLiteral("workspace_id"), QStringLiteral("t1") },
                            { QStringLiteral("name"), QStringLiteral("Second") } } } },
                { QStringLiteral("selected_workspace_id"), QStringLiteral(" t1 ") } },
            [&](DesktopAppController &c) {
                EXPECT_TRUE(c.teamsLoading());
                EXPECT_EQ(c.teamsError(), QStringLiteral("e"));
                // Five entries were sent. The number 5 and the object without an id are dropped,
                // while the private row and both t1 rows stay: 3 workspaces, 2 of them teams.
                EXPECT_EQ(c.teamsWorkspaceCount(), 3);
                EXPECT_EQ(c.teamsTeamCount(), 2);
                EXPECT_EQ(c.activeWorkspaceId(), QStringLiteral("t1"));
                EXPECT_EQ(c.activeWorkspaceName(), QStringLiteral("t1")) << "the first row wins";
                EXPECT_EQ(c.activeWorkspaceOwnerEmail(), QStringLiteral("owner@example.test"));
                EXPECT_FALSE(c.activeWorkspacePrivate());
                // The second t1 row does not merge into the first: the values read here are those
                // of the row that workspace() built.
                EXPECT_FALSE(c.activeWorkspaceCanCreateTeam());
                EXPECT_TRUE(c.activeWorkspaceCanManageTeamMembers());
                // Index 0 is the private row, so index 1 is the first t1, the one that counts as
                // selected.
                EXPECT_TRUE(workspaces->data(workspaces->index(1, 0),
                                           TeamWorkspaceListModel::SelectedRole)
                                .toBool());
                // The key is built from the applied row, with the home vertical in capitals: eu
                // was sent, EU stands here.
                EXPECT_EQ(access.applied_workspace_key(), QStringLiteral("t1|EU||||0|1"));
            } },
        { "the private row may always create teams", Surface::Teams,
            { { QStringLiteral("workspaces"), QJsonArray { workspace("private_workspace", true) } },
                { QStringLiteral("selected_workspace_id"), QStringLiteral("private_workspace") } },
            [&](DesktopAppController &c) {
                EXPECT_TRUE(c.activeWorkspacePrivate());
                // workspace() sent can_create_team as false, so this true comes from the
                // controller's own rule for the private row.
                EXPECT_TRUE(c.activeWorkspaceCanCreateTeam());
                // The opposite case: the right to manage members was sent as true, yet it does not
                // hold for the private workspace.
                EXPECT_FALSE(c.activeWorkspaceCanManageTeamMembers());
                EXPECT_EQ(c.activeWorkspaceRoleLabel(), QStringLiteral("Personal"));
                EXPECT_EQ(c.teamsTeamCount(), 0);
            } },
        { "a full team view", Surface::Teams, managedTeam(),
            [&](DesktopAppController &c) {
                EXPECT_EQ(c.teamMemberCount(), 2);
                EXPECT_EQ(c.teamVaultAccessVaultCount(), 2);
                EXPECT_EQ(c.teamVaultAccessMemberCount(), 2);
                EXPECT_EQ(c.teamVaultAccessEntryCount(), 3);
                EXPECT_EQ(c.teamVaultAccessVisibleEntryCount(), 0) << "no Vault chosen yet";
                EXPECT_EQ(access.vault_access_team_id(), QStringLiteral("t1"));
            } },
        { "empty members and Vault access objects change nothing", Surface::Teams,
            { { QStringLiteral("workspaces"), managedTeam().value(QStringLiteral("workspaces")) },
                { QStringLiteral("selected_workspace_id"), QStringLiteral("t1") },
                { QStringLiteral("members"), QJsonObject {} },
                { QStringLiteral("vault_access"), QJsonObject {} },
                { QStringLiteral("action"), QJsonObject {} } },
            [&](DesktopAppController &c) {
                // These are still the counts of the full view in the row before. An empty object
                // means "nothing reported", not "no members".
                EXPECT_EQ(c.teamMemberCount(), 2);
                EXPECT_EQ(c.teamVaultAccessEntryCount(), 3);
            } },
        { "an unlock: the id trimmed, the name as sent", Surface::Teams,
            [] {
                QJsonObject teams = managedTeam();
                QJsonObject access = teams.value(QStringLiteral("vault_access")).toObject();
                access.insert(QStringLiteral("unlocked"), true);
                access.insert(QStringLiteral("unlocked_team_id"), QStringLiteral(" t1 "));
                access.insert(QStringLiteral("unlocked_vault_id"), QStringLiteral(" v1 "));
                access.insert(QStringLiteral("unlocked_vault_name"), QStringLiteral(" Vault One "));
                // toObject() returned a copy, so the changed object has to be put back; without
                // this insert the section would go out without the unlock.
                teams.insert(QStringLiteral("vault_access"), access);
                return teams;
            }(),
            [&](DesktopAppController &c) {
                EXPECT_TRUE(c.teamVaultAccessUnlocked());
                EXPECT_EQ(c.teamVaultAccessUnlockedVaultId(), QStringLiteral("v1"));
                EXPECT_EQ(c.teamVaultAccessUnlockedVaultName(), QStringLiteral(" Vault One "));
                EXPECT_EQ(access.unlocked_team_id(), QStringLiteral("t1"));
                // Selecting the unlocked Vault keeps the unlock. The selection and the pending
                // mark set below are left in place for the next row.
                c.setTeamVaultAccessSelectedVaultId(QStringLiteral("v1"));
                // Of the three rules, v1 has two: owner and m2.
                EXPECT_EQ(c.teamVaultAccessVisibleEntryCount(), 2);
                access.set_unlock_pending(true);
            } },
        { "the selected Vault left the list: filter cleared, unlock forgotten, nothing asked",
            Surface::Teams,
            [] {
                QJsonObject teams = managedTeam();
                QJsonObject access = teams.value(QStringLiteral("vault_access")).toObject();
                // v1, selected and unlocked by the row before, is no longer listed, while the
                // rules sent along still name it.
                access.insert(QStringLiteral("vaults"), QJsonArray { vault("v2") });
                teams.insert(QStringLiteral("vault_access"), access);
                return teams;
            }(),
            [&](DesktopAppController &c) {
                EXPECT_TRUE(c.teamVaultAccessSelectedVaultId().isEmpty());
                // v1 still has rules in the section, but with the selection gone none of them is
                // visible.
                EXPECT_EQ(c.teamVaultAccessVisibleEntryCount(), 0);
                EXPECT_FALSE(c.teamVaultAccessUnlocked());
                EXPECT_TRUE(c.teamVaultAccessUnlockedVaultName().isEmpty());
                EXPECT_TRUE(access.unlocked_team_id().isEmpty());
                EXPECT_FALSE(access.unlock_pending());
                // An unlock lost through a snapshot is dropped locally. A user moving the
                // selection away does send this request, as a later test shows.
                EXPECT_TRUE(
                    server_->requests_for(QStringLiteral("teams.clearVaultAccessUnlock")).isEmpty());
            } },
        { "an action result on the Vault access line", Surface::VaultAccess,
            [] {
                QJsonObject teams = managedTeam();
                teams.insert(QStringLiteral("action"),
                    QJsonObject { { QStringLiteral("busy"), true },
                        { QStringLiteral("message"), QStringLiteral(" Granted ") },
                        { QStringLiteral("error"), false } });
                return teams;
            }(),
            [&](DesktopAppController &c) {
                EXPECT_TRUE(c.teamsActionBusy());
                // An action message keeps its blanks, unlike the section's error in the first row,
                // where " e " became "e".
                EXPECT_EQ(c.teamVaultAccessActionMessage(), QStringLiteral(" Granted "));
                // "kept" is the members line that the loop writes before each section. A result
                // for Vault access replaces the "old" text on its own line and leaves this one
                // alone.
                EXPECT_EQ(c.teamMembersActionMessage(), QStringLiteral("kept"));
                EXPECT_TRUE(c.teamsActionMessage().isEmpty());
            } },
        { "an action result on the general line empties the other two", Surface::Teams,
            [] {
                QJsonObject teams = managedTeam();
                teams.insert(QStringLiteral("action"),
                    QJsonObject { { QStringLiteral("message"), QStringLiteral("Saved") },
                        { QStringLiteral("error"), QStringLiteral("yes") } });
                return teams;
            }(),
            [&](DesktopAppController &c) {
                // This action object has no busy key, which counts as not busy.
                EXPECT_FALSE(c.teamsActionBusy());
                EXPECT_EQ(c.teamsActionMessage(), QStringLiteral("Saved"));
                EXPECT_FALSE(c.teamsActionError()) << "a flag that is not a boolean is false";
                EXPECT_TRUE(c.teamMembersActionMessage().isEmpty());
                EXPECT_TRUE(c.teamVaultAccessActionMessage().isEmpty());
            } },
        { "a selected id that names no row: no workspace, team views cleared", Surface::Teams,
            { { QStringLiteral("workspaces"), managedTeam().value(QStringLiteral("workspaces")) },
                { QStringLiteral("selected_workspace_id"), QStringLiteral("gone") } },
            [&](DesktopAppController &c) {
                EXPECT_TRUE(c.activeWorkspaceId().isEmpty());
                // Without a selected row the flags fall back to private and access-ready, but the
                // right to create teams is not granted along with them.
                EXPECT_TRUE(c.activeWorkspacePrivate());
                EXPECT_TRUE(c.activeWorkspaceAccessReady());
                EXPECT_FALSE(c.activeWorkspaceCanCreateTeam());
                EXPECT_EQ(c.teamMemberCount(), 0);
                EXPECT_EQ(c.teamVaultAccessEntryCount(), 0);
                EXPECT_TRUE(access.vault_access_team_id().isEmpty());
                // t1 is still listed at index 1; it is just no longer marked as selected.
                EXPECT_FALSE(workspaces->data(workspaces->index(1, 0),
                                            TeamWorkspaceListModel::SelectedRole)
                                 .toBool());
                // With no workspace the key begins with "private" where an id would stand.
                EXPECT_EQ(access.applied_workspace_key(), QStringLiteral("private||||||0|1"));
            } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The surface is the one of the last action sent.
        ASSERT_TRUE(access.teams_action(QStringLiteral("teams.noop"), {}, c.surface));
        // The answer to this action has to be in before the lines are written, since it could
        // otherwise overwrite them or add a signal to the count.
        ASSERT_TRUE(wait_until([&] { return access.teams_action_id().isEmpty(); }));
        access.teams_line(Surface::Members, text("kept"), false);
        access.teams_line(Surface::VaultAccess, text("old"), true);
        // Drops the signals caused by the action and the two lines above, so the count covers the
        // published section alone.
        changed.clear();
        publish(*controller, c.teams);
        EXPECT_EQ(changed.count(), 1) << "one signal for the whole section";
        c.check(*controller);
    }
}

TEST_F(TeamsStateFixture, AChangedWorkspaceRetargetsTheRelayStateOnce)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // An empty row is what "no workspace" looks like here. Its value() is Undefined, and inserting
    // Undefined into a QJsonObject leaves the key out, so the section then has no usable row and
    // no selected id.
    const auto teams = [](const QJsonObject &row) {
        return QJsonObject { { QStringLiteral("workspaces"), QJsonArray { row } },
            { QStringLiteral("selected_workspace_id"), row.value(QStringLiteral("workspace_id")) } };
    };
    // Lays down the same traces before each snapshot: a Cloud status and a Cloud action under way,
    // and both relay waits. Whatever is gone afterwards was reset by that snapshot.
    const auto plant = [&] {
        access.plant_cloud_state(QStringLiteral("status-1"), QStringLiteral("action-1"));
        access.set_relay_waits(true, true);
    };

    plant();
    publish(*controller, teams(workspace("t1")));
    // status-1 was asked for the workspace before, so its answer is marked to be ignored from now
    // on.
    EXPECT_TRUE(access.cloud_ignored(QStringLiteral("status-1")));
    EXPECT_FALSE(access.relay_begin_after_limits());
    EXPECT_FALSE(access.relay_purchase_refresh());

    // The same workspace again leaves the relay and Cloud state alone.
    access.clear_cloud_ignored();
    plant();
    publish(*controller, teams(workspace("t1")));
    EXPECT_FALSE(access.cloud_ignored(QStringLiteral("status-1")));
    EXPECT_TRUE(access.relay_begin_after_limits());
    EXPECT_TRUE(access.relay_purchase_refresh());

    // The same id no longer access-ready is another workspace, and loses its team views.
    publish(*controller, managedTeam());
    // An ASSERT, because the zero expected below would prove nothing if the members had not been
    // there first.
    ASSERT_EQ(controller->teamMemberCount(), 2);
    plant();
    // The arguments are: not private, may manage members, not access-ready. Only the last differs
    // from the t1 published before.
    QJsonObject remote = workspace("t1", false, true, false);
    publish(*controller, teams(remote));
    EXPECT_TRUE(access.cloud_ignored(QStringLiteral("status-1")));
    EXPECT_FALSE(access.relay_purchase_refresh());
    EXPECT_EQ(controller->teamMemberCount(), 0);
    EXPECT_EQ(controller->teamVaultAccessVaultCount(), 0);
    EXPECT_FALSE(controller->activeWorkspaceAccessReady());

    // No workspace: the purchase state goes, the Cloud state stays.
    access.clear_cloud_ignored();
    plant();
    publish(*controller, teams(QJsonObject {}));
    EXPECT_FALSE(access.cloud_ignored(QStringLiteral("status-1")));
    EXPECT_FALSE(access.relay_purchase_refresh());
    EXPECT_FALSE(access.relay_begin_after_limits());
}

// The Cloud options are asked for in the background: a team workspace's refusal stayed on the
// Upload page as "Cloud transfer request failed. Try again." after the switch back, until a file
// was picked. A refusal says what it means where it holds, and goes with its workspace.
TEST_F(TeamsStateFixture, ABackgroundCloudOptionsRefusalGoesWithTheWorkspaceThatRefused)
{
    const QString options = QStringLiteral("cloudTransfers.options");
    const QString refusal = QStringLiteral("Cloud transfers are not available to you in this workspace.");
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const auto teams = [](const char *selected) {
        return QJsonObject { { QStringLiteral("workspaces"),
                                 QJsonArray { workspace("private_workspace", true), workspace("t1") } },
            { QStringLiteral("selected_workspace_id"), text(selected) } };
    };
    // Both conditions matter. "Nothing pending" is also true before the request goes out, so the
    // last request must name the expected workspace as well.
    const auto asked_for = [&](const char *id) {
        return wait_until([&] {
            const auto sent = server_->requests_for(options);
            return !access.cloud_options_pending() && !sent.isEmpty()
                && sent.last().params.value(QStringLiteral("workspace_id")).toString() == text(id);
        });
    };

    server_->script(options, ScriptedAgentServer::Answer::failure(
        QStringLiteral("cloud_transfer_forbidden"), refusal));
    publish(*controller, teams("t1"));
    ASSERT_TRUE(asked_for("t1"));
    // The agent's own wording, not a general failure text.
    EXPECT_EQ(controller->relayError(), refusal);

    // Back in the personal workspace, whose answer is still to come: the team's refusal is gone.
    server_->script(options, ScriptedAgentServer::Answer::held());
    server_->forget_requests();
    publish(*controller, teams("private_workspace"));
    // Checked before the answer is released: it is the change of workspace that removes the
    // refusal, not the success that follows.
    EXPECT_TRUE(controller->relayError().isEmpty()) << controller->relayError().toStdString();
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    ASSERT_TRUE(server_->complete(server_->held_ids().first(),
        ScriptedAgentServer::Answer::success({ { QStringLiteral("ok"), true },
            { QStringLiteral("options"), QJsonObject {} } })));
    ASSERT_TRUE(wait_until([&] { return !access.cloud_options_pending(); }));
    EXPECT_TRUE(controller->relayError().isEmpty());
    // An empty options object is an answer too and marks the options as verified.
    EXPECT_TRUE(controller->relayCloudOptionsVerified());

    // An error the user's own send left is theirs: a workspace change does not take it.
    server_->script(options, ScriptedAgentServer::Answer::success({ { QStringLiteral("ok"), true },
        { QStringLiteral("options"), QJsonObject {} } }));
    publish(*controller, teams("t1"));
    ASSERT_TRUE(asked_for("t1"));
    // Planted as a send would leave it. The same switch that removed the refusal above has to keep
    // this text, because it did not come from an options request.
    access.set_relay_errors(QStringLiteral("The send failed."), QString());
    publish(*controller, teams("private_workspace"));
    ASSERT_TRUE(asked_for("private_workspace"));
    EXPECT_EQ(controller->relayError(), QStringLiteral("The send failed."));
}

TEST_F(TeamsStateFixture, MemberAndVaultAccessMembersRefuseWithTheirReasonAndSendNothing)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // The last two rows differ in one point each: t-remote has the right to manage members but is
    // not access-ready, t-plain is access-ready but lacks the right.
    const QJsonArray rows { workspace("private_workspace", true), workspace("t1"),
        workspace("t-remote", false, true, false), workspace("t-plain", false, false) };
    // Publishes the same members, Vaults and rules for each choice and changes just the selected
    // row, so a refusal does not come from different lists having been sent.
    const auto select = [&](const char *id) {
        QJsonObject teams = managedTeam();
        teams.insert(QStringLiteral("workspaces"), rows);
        teams.insert(QStringLiteral("selected_workspace_id"), text(id));
        publish(*controller, teams);
    };
    using Line = QString (DesktopAppController::*)() const;
    // Pointers to the four getters, so that a row can name the line its message belongs on.
    // Refused refreshes report on the error of their list, refused actions on the action line of
    // their area.
    const Line members = &DesktopAppController::teamMembersActionMessage;
    const Line vaults = &DesktopAppController::teamVaultAccessActionMessage;
    const Line membersError = &DesktopAppController::teamMembersError;
    const Line vaultsError = &DesktopAppController::teamVaultAccessError;
    const struct
    {
        const char *name;
        bool signedIn;
        const char *active;
        std::function<bool(DesktopAppController &)> call;
        Line line;
        // Similar obstacles differ by call. An invite on the private workspace asks for a team
        // workspace, while an unlock there asks for a team Vault. Roles must match in letter case,
        // so "admin" is not accepted although "Admin" is.
        const char *message;
    } cases[] = {
        { "member refresh signed out", false, "t1",
            [](DesktopAppController &c) { return c.teamsRefreshMembers(); }, membersError,
            "Sign in to load team members." },
        { "Vault access refresh signed out", false, "t1",
            [](DesktopAppController &c) { return c.teamsRefreshVaultAccess(); }, vaultsError,
            "Sign in to load team Vault access." },
        { "member refresh on the private workspace", true, "private_workspace",
            [](DesktopAppController &c) { return c.teamsRefreshMembers(); }, membersError,
            "Select a team workspace first." },
        { "Vault access refresh not access-ready", true, "t-remote",
            [](DesktopAppController &c) { return c.teamsRefreshVaultAccess(); }, vaultsError,
            "Open this workspace in its home region before managing it." },
        { "member refresh without the right", true, "t-plain",
            [](DesktopAppController &c) { return c.teamsRefreshMembers(); }, membersError,
            "You do not have permission to view team members." },
        { "Vault access refresh without the right", true, "t-plain",
            [](DesktopAppController &c) { return c.teamsRefreshVaultAccess(); }, vaultsError,
            "You do not have permission to manage team Vault access." },
        { "invite signed out", false, "t1",
            [](DesktopAppController &c) { return c.teamsInviteMember(text("a@x.test"), text("Zazuv")); },
            members, "Sign in to manage teams." },
        { "invite on the private workspace", true, "private_workspace",
            [](DesktopAppController &c) { return c.teamsInviteMember(text("a@x.test"), text("Zazuv")); },
            members, "Select a team workspace first." },
        { "invite without the right", true, "t-plain",
            [](DesktopAppController &c) { return c.teamsInviteMember(text("a@x.test"), text("Zazuv")); },
            members, "You do not have permission to invite team members." },
        { "role change without the right", true, "t-plain",
            [](DesktopAppController &c) { return c.teamsUpdateMemberRole(text("m1"), text("Admin")); },
            members, "You do not have permission to update team members." },
        { "removal without the right", true, "t-plain",
            [](DesktopAppController &c) { return c.teamsRemoveMember(text("m1")); }, members,
            "You do not have permission to remove team members." },
        { "invite with a blank e-mail", true, "t1",
            [](DesktopAppController &c) { return c.teamsInviteMember(text("  "), text("Zazuv")); },
            members, "Enter an email address to invite." },
        { "invite with a role in another letter case", true, "t1",
            [](DesktopAppController &c) { return c.teamsInviteMember(text("a@x.test"), text("admin")); },
            members, "Choose a valid team role." },
        { "role change for an unknown member", true, "t1",
            [](DesktopAppController &c) { return c.teamsUpdateMemberRole(text("m9"), text("Admin")); },
            members, "Select a valid team member." },
        { "removal of a blank member", true, "t1",
            [](DesktopAppController &c) { return c.teamsRemoveMember(text(" ")); }, members,
            "Select a valid team member." },
        { "unlock signed out", false, "t1",
            [](DesktopAppController &c) { return c.teamsUnlockVaultAccess(text("v1"), text("pw"), text("passphrase")); },
            vaults, "Sign in to manage teams." },
        { "unlock of an unknown Vault", true, "t1",
            [](DesktopAppController &c) { return c.teamsUnlockVaultAccess(text("v9"), text("pw"), text("passphrase")); },
            vaults, "Select a team Vault to unlock." },
        { "unlock on the private workspace", true, "private_workspace",
            [](DesktopAppController &c) { return c.teamsUnlockVaultAccess(text("v1"), text("pw"), text("passphrase")); },
            vaults, "Select a team Vault to unlock." },
        { "unlock with an empty secret", true, "t1",
            [](DesktopAppController &c) { return c.teamsUnlockVaultAccess(text("v1"), QString(), text("passphrase")); },
            vaults, "Enter your Vault password or recovery phrase." },
        { "grant to an unknown member", true, "t1",
            [](DesktopAppController &c) { return c.teamsSaveVaultAccess(text("v1"), text("m9"), text("read")); },
            vaults, "Select a team Vault and member." },
        { "grant not access-ready", true, "t-remote",
            [](DesktopAppController &c) { return c.teamsSaveVaultAccess(text("v1"), text("m2"), text("read")); },
            vaults, "Open this workspace in its home region before managing it." },
        { "grant without the right", true, "t-plain",
            [](DesktopAppController &c) { return c.teamsSaveVaultAccess(text("v1"), text("m2"), text("read")); },
            vaults, "You do not have permission to manage team Vault access." },
        { "grant for the team owner", true, "t1",
            [](DesktopAppController &c) { return c.teamsSaveVaultAccess(text("v1"), text("owner"), text("read")); },
            vaults, "Team owner Vault access cannot be modified." },
        { "removal of an unknown Vault", true, "t1",
            [](DesktopAppController &c) { return c.teamsRemoveVaultAccess(text("v9"), text("m2")); },
            vaults, "Select existing team Vault access to remove." },
        { "removal for the team owner", true, "t1",
            [](DesktopAppController &c) { return c.teamsRemoveVaultAccess(text("v1"), text("owner")); },
            vaults, "Team owner Vault access cannot be removed." },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Published again for each row, which restores the lists and the selection whatever the
        // row before did.
        select(c.active);
        access.set_signed_in(c.signedIn);
        EXPECT_FALSE(c.call(*controller));
        // Calls the getter the row points to on this controller.
        EXPECT_EQ(((*controller).*c.line)(), text(c.message));
        EXPECT_FALSE(controller->teamsActionBusy());
        // A refusal must not start a loading indicator, as no answer would come to end it.
        EXPECT_FALSE(controller->teamMembersLoading());
        EXPECT_FALSE(controller->teamVaultAccessLoading());
    }
    // A refused unlock has still chosen its Vault.
    select("t1");
    access.set_signed_in(true);
    EXPECT_FALSE(controller->teamsUnlockVaultAccess(text("v2"), QString(), text("passphrase")));
    // The empty secret stops the unlock after the selection has moved to v2, so the selection
    // stays there.
    EXPECT_EQ(controller->teamVaultAccessSelectedVaultId(), QStringLiteral("v2"));
    // The probe round trip shows nothing else was sent before it.
    ASSERT_TRUE(access.teams_refresh());
    // The id empties when the answer arrives, and by then the server has read whatever was sent
    // earlier.
    ASSERT_TRUE(wait_until([&] { return access.teams_refresh_id().isEmpty(); }));
    EXPECT_EQ(teamsMethods(), QStringList { QStringLiteral("teams.refreshWorkspaces") });
}

// Checks the exact parameters of each member and Vault access action, then how refreshes and
// overlapping actions keep out of each other's way.
TEST_F(TeamsStateFixture, MemberAndVaultAccessMembersSendTheirExactRequest)
{
    // Refused as the agent does today, so each action ends and the next may start.
    for (const char *method : { "teams.inviteMember", "teams.updateMemberRole",
             "teams.removeMember", "teams.unlockVaultAccess", "teams.saveVaultAccess",
             "teams.removeVaultAccess", "teams.refreshMembers", "teams.refreshVaultAccess" })
        server_->script(text(method),
            ScriptedAgentServer::Answer::failure(QStringLiteral("method_not_found"),
                QStringLiteral("Teams are not available in this version.")));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    publish(*controller, managedTeam());
    access.set_signed_in(true);
    const QString refusal = QStringLiteral("Teams are not available in this version.");
    const struct
    {
        const char *name;
        std::function<bool(DesktopAppController &)> call;
        const char *method;
        // What goes out is not what was passed in. Ids and e-mail addresses are trimmed, and role
        // labels are translated: Admin becomes Manage Members, Org Admin becomes Manage Teams. A
        // secret of three blanks and the permission "Write " are sent untouched, since trimming a
        // secret would change it.
        QJsonObject params;
        Surface surface;
    } cases[] = {
        { "invite: trimmed e-mail, canonical role",
            [](DesktopAppController &c) { return c.teamsInviteMember(text(" a@x.test "), text(" Admin ")); },
            "teams.inviteMember",
            { { QStringLiteral("email"), QStringLiteral("a@x.test") },
                { QStringLiteral("role"), QStringLiteral("Manage Members") } },
            Surface::Members },
        { "role change: trimmed id",
            [](DesktopAppController &c) { return c.teamsUpdateMemberRole(text(" m2 "), text("Org Admin")); },
            "teams.updateMemberRole",
            { { QStringLiteral("member_id"), QStringLiteral("m2") },
                { QStringLiteral("role"), QStringLiteral("Manage Teams") } },
            Surface::Members },
        { "removal",
            [](DesktopAppController &c) { return c.teamsRemoveMember(text("m1")); },
            "teams.removeMember", { { QStringLiteral("member_id"), QStringLiteral("m1") } },
            Surface::Members },
        { "unlock: a secret of blanks as typed",
            [](DesktopAppController &c) { return c.teamsUnlockVaultAccess(text(" v2 "), text("   "), text("recovery")); },
            "teams.unlockVaultAccess",
            { { QStringLiteral("vault_id"), QStringLiteral("v2") },
                { QStringLiteral("secret"), QStringLiteral("   ") },
                { QStringLiteral("method"), QStringLiteral("recovery") } },
            Surface::VaultAccess },
        { "grant: the permission unchanged",
            [](DesktopAppController &c) { return c.teamsSaveVaultAccess(text("v1"), text(" m2"), text("Write ")); },
            "teams.saveVaultAccess",
            { { QStringLiteral("vault_id"), QStringLiteral("v1") },
                { QStringLiteral("member_id"), QStringLiteral("m2") },
                { QStringLiteral("permission"), QStringLiteral("Write ") } },
            Surface::VaultAccess },
        { "grant removal",
            [](DesktopAppController &c) { return c.teamsRemoveVaultAccess(text("v1"), text("m2")); },
            "teams.removeVaultAccess",
            { { QStringLiteral("vault_id"), QStringLiteral("v1") },
                { QStringLiteral("member_id"), QStringLiteral("m2") } },
            Surface::VaultAccess },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.call(*controller));
        EXPECT_TRUE(controller->teamsActionBusy());
        // The surface is recorded when the request is sent and decides on which line the answer
        // will appear.
        EXPECT_EQ(access.teams_surface(), c.surface);
        EXPECT_FALSE(c.call(*controller)) << "one action at a time";
        ASSERT_TRUE(wait_until([&] { return !controller->teamsActionBusy(); }));
        // The call was made twice in this row and sent once.
        EXPECT_EQ(server_->requests_for(text(c.method)).size(), 1);
        EXPECT_EQ(server_->requests_for(text(c.method)).last().params, c.params);
        EXPECT_EQ(c.surface == Surface::Members ? controller->teamMembersActionMessage()
                                                : controller->teamVaultAccessActionMessage(),
            refusal);
    }

    // Refreshes: one at a time, each on its own line, and a start empties the general line.
    access.teams_line(Surface::Teams, text("general"), false);
    ASSERT_TRUE(controller->teamsRefreshMembers());
    // Emptied by starting the refresh, before any answer.
    EXPECT_TRUE(controller->teamsActionMessage().isEmpty());
    EXPECT_TRUE(controller->teamMembersLoading());
    // The second member refresh is refused while the first runs, yet the Vault access refresh
    // right after it is accepted: the limit of one holds for each list by itself.
    EXPECT_FALSE(controller->teamsRefreshMembers());
    ASSERT_TRUE(controller->teamsRefreshVaultAccess());
    ASSERT_TRUE(wait_until([&] {
        return !controller->teamMembersLoading() && !controller->teamVaultAccessLoading();
    }));
    EXPECT_EQ(controller->teamMembersError(), refusal);
    EXPECT_EQ(controller->teamVaultAccessError(), refusal);

    // With no action running but its answer still due, Vault access goes ahead, members wait.
    server_->script(QStringLiteral("teams.removeVaultAccess"), ScriptedAgentServer::Answer::held());
    ASSERT_TRUE(controller->teamsRemoveVaultAccess(text("v1"), text("m2")));
    // Lowers the busy mark by hand while the held answer is still due, which separates the two
    // conditions an action can wait on.
    access.set_teams_action_busy(false);
    // Member actions also wait for the outstanding answer. The Vault access action below looks
    // past it.
    EXPECT_FALSE(controller->teamsRemoveMember(text("m1")));
    const QString held = access.teams_action_id();
    ASSERT_TRUE(controller->teamsSaveVaultAccess(text("v2"), text("m2"), text("read")));
    // The new action's id has taken the place of the held one.
    EXPECT_NE(access.teams_action_id(), held);
}

TEST_F(TeamsStateFixture, MovingTheVaultSelectionOffAnUnlockedVaultForgetsItOnce)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    QJsonObject teams = managedTeam();
    QJsonObject vaultAccess = teams.value(QStringLiteral("vault_access")).toObject();
    vaultAccess.insert(QStringLiteral("unlocked"), true);
    vaultAccess.insert(QStringLiteral("unlocked_team_id"), QStringLiteral("t1"));
    vaultAccess.insert(QStringLiteral("unlocked_vault_id"), QStringLiteral("v1"));
    vaultAccess.insert(QStringLiteral("unlocked_vault_name"), QStringLiteral("One"));
    teams.insert(QStringLiteral("vault_access"), vaultAccess);
    publish(*controller, teams);
    // Attached after the snapshot, so the counts start with the first selection.
    QSignalSpy changed(controller.get(), &DesktopAppController::teamsStateChanged);

    controller->setTeamVaultAccessSelectedVaultId(text("v1"));
    EXPECT_EQ(changed.count(), 1);
    controller->setTeamVaultAccessSelectedVaultId(text(" v1 "));
    EXPECT_EQ(changed.count(), 1) << "the same Vault with blanks changes nothing";
    EXPECT_TRUE(controller->teamVaultAccessUnlocked()) << "the unlocked Vault keeps its unlock";
    // The two rules of v1.
    EXPECT_EQ(controller->teamVaultAccessVisibleEntryCount(), 2);

    controller->setTeamVaultAccessSelectedVaultId(text("v2"));
    // Forgotten locally at once; the controller does not wait for the agent to answer the clear
    // request.
    EXPECT_FALSE(controller->teamVaultAccessUnlocked());
    EXPECT_TRUE(controller->teamVaultAccessUnlockedVaultId().isEmpty());
    EXPECT_TRUE(controller->teamVaultAccessUnlockedVaultName().isEmpty());
    // v2 has a single rule, the one for m2.
    EXPECT_EQ(controller->teamVaultAccessVisibleEntryCount(), 1);
    // An empty id means no Vault, and so no visible rules. The unlock went with the move to v2, so
    // this step sends no second clear.
    controller->setTeamVaultAccessSelectedVaultId(QString());
    EXPECT_EQ(controller->teamVaultAccessVisibleEntryCount(), 0);
    // Serves as an end marker: once the refresh is answered, what was sent before it has reached
    // the server too, and the list below is complete.
    ASSERT_TRUE(access.teams_refresh());
    ASSERT_TRUE(wait_until([&] { return access.teams_refresh_id().isEmpty(); }));
    EXPECT_EQ(teamsMethods(),
        (QStringList { QStringLiteral("teams.clearVaultAccessUnlock"),
            QStringLiteral("teams.refreshWorkspaces") }));
    const auto clears = server_->requests_for(QStringLiteral("teams.clearVaultAccessUnlock"));
    ASSERT_EQ(clears.size(), 1);
    // The request carries no Vault id.
    EXPECT_TRUE(clears.first().params.isEmpty());

    // The user's own clear with the agent gone: forgotten here, the failure on its line.
    publish(*controller, teams);
    server_->close();
    // Wait until the client has noticed the closed connection; before that, a request might still
    // be taken for sending.
    ASSERT_TRUE(wait_until([&] { return !access.client()->is_connected(); }));
    controller->teamsClearVaultAccessUnlock();
    // The unlock is dropped even though the agent could not be told. The failure is reported but
    // does not bring it back.
    EXPECT_FALSE(controller->teamVaultAccessUnlocked());
    EXPECT_EQ(controller->teamVaultAccessActionMessage(),
        QStringLiteral("Could not contact VorlenFile Agent."));
    EXPECT_TRUE(controller->teamVaultAccessActionError());
}

// Four things have to go together: the unlocked mark, the Vault id, the team id and the pending
// mark. One left behind would describe an unlock that no longer exists.
TEST_F(TeamsStateFixture, ForgettingTheUnlockAlsoForgetsItsTeamAndThePendingMark)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    QJsonObject teams = managedTeam();
    QJsonObject vaultAccess = teams.value(QStringLiteral("vault_access")).toObject();
    vaultAccess.insert(QStringLiteral("unlocked"), true);
    vaultAccess.insert(QStringLiteral("unlocked_team_id"), QStringLiteral("t1"));
    vaultAccess.insert(QStringLiteral("unlocked_vault_id"), QStringLiteral("v1"));
    teams.insert(QStringLiteral("vault_access"), vaultAccess);
    publish(*controller, teams);
    access.set_unlock_pending(true);
    // Makes sure the id was there, so that finding it empty later means something.
    ASSERT_EQ(access.unlocked_team_id(), QStringLiteral("t1"));
    access.clear_unlock();
    EXPECT_FALSE(controller->teamVaultAccessUnlocked());
    EXPECT_TRUE(controller->teamVaultAccessUnlockedVaultId().isEmpty());
    EXPECT_TRUE(access.unlocked_team_id().isEmpty());
    EXPECT_FALSE(access.unlock_pending());
}

// Fills the teams state as far as it goes, clears it in one call and checks that nothing of the
// old account remains.
TEST_F(TeamsStateFixture, SignOutEmptiesTheTeamsStateAndTheWorkspaceLimits)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    publish(*controller, managedTeam());
    controller->setTeamVaultAccessSelectedVaultId(text("v1"));
    access.teams_line(Surface::Members, text("m"), true);
    access.teams_line(Surface::VaultAccess, text("v"), true);
    // Moves the recorded surface to Vault access, so that finding Teams afterwards shows a reset
    // and not the starting value.
    ASSERT_TRUE(access.teams_action(QStringLiteral("teams.noop"), {}, Surface::VaultAccess));
    access.plant_relay_limits();
    access.set_signed_in(true);
    QStringList order;
    // The context object of both connections. Declared after the list and the controller, it is
    // destroyed before them, and its connections end with it.
    QObject receiver;
    QObject::connect(controller.get(), &DesktopAppController::relayStateChanged, &receiver,
        [&] { order.append(QStringLiteral("relay")); });
    QObject::connect(controller.get(), &DesktopAppController::teamsStateChanged, &receiver,
        [&] { order.append(QStringLiteral("teams")); });

    access.clear_teams();
    // One signal each, the relay's first.
    EXPECT_EQ(order, (QStringList { QStringLiteral("relay"), QStringLiteral("teams") }));
    EXPECT_EQ(controller->teamsWorkspaceCount(), 0);
    EXPECT_EQ(controller->teamsTeamCount(), 0);
    EXPECT_EQ(controller->teamMemberCount(), 0);
    EXPECT_EQ(controller->teamVaultAccessEntryCount(), 0);
    EXPECT_EQ(controller->teamVaultAccessVisibleEntryCount(), 0);
    EXPECT_TRUE(controller->teamVaultAccessSelectedVaultId().isEmpty());
    EXPECT_TRUE(controller->activeWorkspaceId().isEmpty());
    EXPECT_TRUE(controller->activeWorkspacePrivate());
    EXPECT_TRUE(controller->teamMembersActionMessage().isEmpty());
    EXPECT_TRUE(controller->teamVaultAccessActionMessage().isEmpty());
    EXPECT_EQ(access.teams_surface(), Surface::Teams);
    // Empty, unlike the key starting with "private" that a snapshot without a workspace leaves:
    // after a sign-out no workspace counts as applied at all.
    EXPECT_TRUE(access.applied_workspace_key().isEmpty());
    EXPECT_TRUE(access.relay_limits_not_loaded());
    EXPECT_EQ(qobject_cast<QAbstractItemModel *>(controller->teamWorkspaces())->rowCount(), 0);
}

// The controller is built by hand because the test needs its own resolver, through which it sets
// the account of the active session.
TEST_F(TeamsStateFixture, RefreshAfterSignInWaitsOneTurnAndNeedsTheAccount)
{
    ASSERT_TRUE(server_->listen());
    // The controller receives the resolver's address, so the resolver is declared first and
    // outlives it.
    vorlen::desktop::DesktopEndpointResolver resolver(
        vorlen::desktop::DesktopConfig::production_defaults(), store_.get());
    auto controller = std::make_unique<DesktopAppController>(&resolver, &secure_store_,
        QUrl(QStringLiteral("https://web.example.test")), false, store_.get(), nullptr,
        pending_start());
    ASSERT_TRUE(wait_until(
        [&] { return controller->agentStatusText() == QLatin1String("Agent ready"); }));
    DesktopAppControllerTestAccess access(*controller);
    access.set_signed_in(true);
    // Connecting may have sent requests of its own; the log should hold what the calls below
    // cause.
    server_->forget_requests();

    // No account GUID: nothing is scheduled.
    access.refresh_teams_after_auth();
    // Runs one turn of the event loop, so a refresh that had been scheduled would start here.
    QCoreApplication::processEvents();
    EXPECT_TRUE(access.teams_refresh_id().isEmpty());

    vorlen::desktop::DesktopActiveSession session;
    // The blanks around the GUID do not keep it from counting as an account.
    session.global_account_guid = QStringLiteral(" guid-1 ");
    resolver.set_active_session_override(session);
    // Signed out before the next turn: still nothing.
    access.refresh_teams_after_auth();
    access.set_signed_in(false);
    // The sign-in is looked at again when the turn comes, so a refresh scheduled while signed in
    // is dropped if the user has signed out by then.
    QCoreApplication::processEvents();
    EXPECT_TRUE(access.teams_refresh_id().isEmpty());

    access.set_signed_in(true);
    access.refresh_teams_after_auth();
    EXPECT_TRUE(access.teams_refresh_id().isEmpty()) << "not before the next turn";
    QCoreApplication::processEvents();
    EXPECT_FALSE(access.teams_refresh_id().isEmpty());
    ASSERT_TRUE(wait_until([&] { return access.teams_refresh_id().isEmpty(); }));
    // Three calls, one request: the first had no account, the second lost its sign-in.
    EXPECT_EQ(teamsMethods(), QStringList { QStringLiteral("teams.refreshWorkspaces") });
}

// Teams snapshots move the workspace limits with the active workspace: one refresh per
// workspace and account, naming the workspace it is for, and nothing for the same one again.
// Clearing the teams state abandons what is in flight.
TEST_F(TeamsStateFixture, TheWorkspaceLimitsFollowTheActiveWorkspace)
{
    // Accepted at once: a request held open would hold the snapshots behind it.
    const QString method = QStringLiteral("relay.refreshProductContext");
    server_->script(method, ScriptedAgentServer::Answer::success({ { QStringLiteral("ok"), true } }));
    ASSERT_TRUE(server_->listen());
    vorlen::desktop::DesktopEndpointResolver resolver(
        vorlen::desktop::DesktopConfig::production_defaults(), store_.get());
    vorlen::desktop::DesktopActiveSession session;
    // The account is half of the key that decides whether the limits are asked for again; the
    // workspace id is the other half.
    session.global_account_guid = QStringLiteral("guid-1");
    resolver.set_active_session_override(session);
    auto controller = std::make_unique<DesktopAppController>(&resolver, &secure_store_,
        QUrl(QStringLiteral("https://web.example.test")), false, store_.get(), nullptr,
        pending_start());
    ASSERT_TRUE(wait_until(
        [&] { return controller->agentStatusText() == QLatin1String("Agent ready"); }));
    DesktopAppControllerTestAccess access(*controller);
    access.set_signed_in(true);
    server_->forget_requests();
    const auto teams = [](const QJsonObject &row) {
        return QJsonObject { { QStringLiteral("workspaces"), QJsonArray { row } },
            { QStringLiteral("selected_workspace_id"), row.value(QStringLiteral("workspace_id")) } };
    };
    // The workspaces named by the refreshes so far, once `count` have arrived. Requests arrive
    // in order, so a later one proves that none came between.
    const auto refreshed = [&](qsizetype count) {
        EXPECT_TRUE(wait_until([&] { return server_->requests_for(method).size() >= count; }));
        QStringList workspaces;
        for (const auto &request : server_->requests_for(method)) {
            // These refreshes follow from a snapshot and do not force a reload.
            EXPECT_FALSE(request.params.value(QStringLiteral("force")).toBool());
            workspaces.append(request.params.value(QStringLiteral("expected_workspace_id")).toString());
        }
        return workspaces;
    };

    publish(*controller, teams(workspace("t1")));
    EXPECT_EQ(refreshed(1), QStringList { QStringLiteral("t1") });
    // Account and workspace joined by a colon.
    EXPECT_EQ(access.context_key(), QStringLiteral("guid-1:t1"));

    publish(*controller, teams(workspace("t1")));
    // Set after the repeated t1, so it is the change to t2 that has to drop both waits.
    access.set_relay_waits(true, true);
    publish(*controller, teams(workspace("t2")));
    // Had the second t1 asked as well, the first two entries would read t1, t1.
    EXPECT_EQ(refreshed(2), (QStringList { QStringLiteral("t1"), QStringLiteral("t2") }))
        << "the same workspace again asks for nothing";
    EXPECT_FALSE(access.relay_begin_after_limits());
    EXPECT_FALSE(access.relay_purchase_refresh());

    // The same row under another account is another key.
    session.global_account_guid = QStringLiteral("guid-2");
    // Nothing is asked for yet: the next snapshot, with t2 unchanged, is what compares the new
    // account with the old key.
    resolver.set_active_session_override(session);
    publish(*controller, teams(workspace("t2")));
    EXPECT_EQ(refreshed(3).last(), QStringLiteral("t2"));
    EXPECT_EQ(access.context_key(), QStringLiteral("guid-2:t2"));

    // A team row followed by none: the private workspace's limits, once.
    publish(*controller, teams(QJsonObject {}));
    publish(*controller, teams(QJsonObject {}));
    // From here on answers are held, so the request for t1 is still in flight when the teams state
    // is cleared.
    server_->script(method, ScriptedAgentServer::Answer::held());
    publish(*controller, teams(workspace("t1")));
    // mid(3) skips the first three requests, t1, t2 and t2. Two snapshots without a workspace
    // added one "private", and t1 follows it directly.
    EXPECT_EQ(refreshed(5).mid(3), (QStringList { QStringLiteral("private"), QStringLiteral("t1") }));

    // Clearing the teams state forgets the limits and the request in flight; its late answer,
    // a failure that would otherwise arm the retry, changes nothing.
    access.show_file_pass_confirmation(QStringLiteral("20"));
    // The confirmation has to be open first, so that its closing can be put down to the clear.
    ASSERT_TRUE(controller->relayFilePassConfirmationVisible());
    access.clear_teams();
    EXPECT_TRUE(access.relay_limits_not_loaded());
    EXPECT_FALSE(controller->relayFilePassConfirmationVisible());
    // Loading ends with the clear, although the server still holds the request.
    EXPECT_FALSE(controller->relayContextLoading());
    // A success at the transport level whose body reports a failure, with a relay error in its
    // snapshot.
    const QJsonObject failed { { QStringLiteral("ok"), false },
        { QStringLiteral("snapshot"),
            QJsonObject { { QStringLiteral("relay"),
                QJsonObject { { QStringLiteral("error"), QStringLiteral("Relay down") } } } } } };
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // A copy of the ids, because completing the requests may change what the server still holds.
    const QStringList held = server_->held_ids();
    for (const QString &id : held)
        ASSERT_TRUE(server_->complete(id, ScriptedAgentServer::Answer::success(failed)));
    // One answered request after them proves the late answers were read.
    QString finished;
    // Declared after the string that the handler writes to, so the connection ends before the
    // string does.
    QObject probe;
    QObject::connect(access.client(), &vorlen::desktop::ipc::LocalRpcAsyncClient::request_finished,
        &probe, [&finished](const vorlen::desktop::ipc::RpcResponse &response) { finished = response.id; });
    const QString id = access.client()->send_request(QStringLiteral("agent.readinessProbe"), {});
    ASSERT_FALSE(id.isEmpty());
    // Answers come over the same connection, so once the probe's own id is back, the late ones
    // before it have been read.
    ASSERT_TRUE(wait_until([&] { return finished == id; }));
    EXPECT_TRUE(access.relay_limits_not_loaded());
    // "Relay down" must not appear: that answer belongs to a request the clear has abandoned.
    EXPECT_TRUE(controller->relayContextError().isEmpty());
    EXPECT_FALSE(controller->relayContextLoading());
    // Still the five from before, so the late failure has sent no further refresh.
    EXPECT_EQ(server_->requests_for(method).size(), 5);
}

} // namespace desktop_app_controller_teams_test
