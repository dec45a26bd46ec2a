#include "desktop_app_controller_fixture.h"

#include "support/qt_gtest_printers.h"

#include <functional>

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;
using vorlen::desktop::teams::TeamWorkspace;
using Surface = DesktopAppController::TeamsActionSurface;

namespace {

QString text(const char *value) { return QString::fromUtf8(value); }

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
    [[nodiscard]] QStringList teamsMethods() const
    {
        QStringList methods;
        for (const auto &request : server_->requests())
            if (request.method.startsWith(QLatin1String("teams.")))
                methods.append(request.method);
        return methods;
    }
};

} // namespace

TEST_F(TeamsFixture, RefreshAndSelectionSendOneRequestAndShowTheAgentsRefusal)
{
    server_->script(QStringLiteral("teams.refreshWorkspaces"),
        ScriptedAgentServer::Answer::failure(QStringLiteral("method_not_found"),
            QStringLiteral("Teams are not available in this version.")));
    server_->script(QStringLiteral("teams.selectWorkspace"), ScriptedAgentServer::Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);

    ASSERT_TRUE(controller->teamsRefresh());
    EXPECT_TRUE(controller->teamsLoading());
    EXPECT_FALSE(controller->teamsRefresh()) << "one refresh at a time";
    ASSERT_TRUE(wait_until([&] { return !controller->teamsLoading(); }));
    EXPECT_EQ(controller->teamsError(), QStringLiteral("Teams are not available in this version."));

    access.set_team_rows({ row("private_workspace", true), row("t1") });
    EXPECT_FALSE(controller->teamsSelectWorkspace(text("T1")));
    EXPECT_EQ(controller->teamsError(), QStringLiteral("That workspace is no longer available."));
    ASSERT_TRUE(controller->teamsSelectWorkspace(text(" t1 ")));
    EXPECT_TRUE(controller->teamsError().isEmpty());
    EXPECT_FALSE(controller->teamsSelectWorkspace(text("private_workspace")));
    EXPECT_FALSE(controller->teamsSelectWorkspace(text("gone")));
    EXPECT_EQ(controller->teamsError(), QStringLiteral("That workspace is no longer available."))
        << "an unknown id is reported even while a selection is pending";
    ASSERT_TRUE(wait_until([&] {
        return !server_->requests_for(QStringLiteral("teams.selectWorkspace")).isEmpty();
    }));
    EXPECT_EQ(server_->requests_for(QStringLiteral("teams.selectWorkspace")).first().params,
        (QJsonObject { { QStringLiteral("workspace_id"), QStringLiteral("t1") } }));
    EXPECT_EQ(teamsMethods(),
        (QStringList { QStringLiteral("teams.refreshWorkspaces"),
            QStringLiteral("teams.selectWorkspace") }));
}

TEST_F(TeamsFixture, AdministrationRefusesWithItsReasonAndSendsNothing)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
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
        access.set_active_team(text(c.active), c.canCreate);
        EXPECT_FALSE(c.call(*controller));
        EXPECT_EQ(controller->teamsActionMessage(), text(c.message));
        EXPECT_TRUE(controller->teamsActionError());
        EXPECT_FALSE(controller->teamsActionBusy());
    }

    // While an action runs every member refuses and no line changes.
    access.set_workspace(true, false, text("t1"), QString(), QString());
    access.set_active_team(text("t1"), true);
    access.set_teams_action_busy(true);
    access.teams_line(Surface::Members, text("kept"), false);
    EXPECT_FALSE(controller->teamsCreateTeam(text("A"), false));
    EXPECT_FALSE(controller->teamsDeleteActiveTeam(text("delete")));
    EXPECT_FALSE(controller->teamsLeaveActiveTeam());
    EXPECT_EQ(controller->teamMembersActionMessage(), QStringLiteral("kept"));
    EXPECT_TRUE(controller->teamsActionMessage().isEmpty());
    access.set_teams_action_busy(false);

    ASSERT_TRUE(controller->teamsLeaveActiveTeam());
    ASSERT_TRUE(wait_until([&] { return !teamsMethods().isEmpty(); }));
    EXPECT_EQ(teamsMethods(), QStringList { QStringLiteral("teams.leaveTeam") });
}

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
        EXPECT_TRUE(controller->teamsActionBusy());
        ASSERT_TRUE(wait_until([&] { return !controller->teamsActionBusy(); }));
        EXPECT_EQ(server_->requests_for(text(c.method)).last().params, c.params);
        EXPECT_EQ(controller->teamsActionMessage(),
            QStringLiteral("Teams are not available in this version."));
        EXPECT_TRUE(controller->teamsActionError());
    }
}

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
    EXPECT_TRUE(controller->teamMembersActionMessage().isEmpty());
    EXPECT_TRUE(controller->teamVaultAccessActionMessage().isEmpty());
    EXPECT_FALSE(controller->teamVaultAccessActionError());
    const int before = int(changed.count());
    access.teams_line(Surface::Teams, text("g"), true);
    EXPECT_EQ(changed.count(), before) << "the same text and flag change nothing";
    access.teams_line(static_cast<Surface>(7), text("x"), false);
    EXPECT_EQ(controller->teamsActionMessage(), QStringLiteral("x"));
    access.teams_line(Surface::Members, text("m2"), true);
    EXPECT_TRUE(controller->teamsActionMessage().isEmpty());
}

TEST_F(TeamsFixture, OpenWorkspaceUsesAnAllowedAddressOnly)
{
    UrlRecorder recorder;
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    TeamWorkspace withUrl = row("t-url");
    withUrl.open_url = QUrl(QStringLiteral("https://app.example.test/w/t-url?x=1"));
    withUrl.home_app_host = QStringLiteral("other.example.test");
    TeamWorkspace hostOnly = row("t-host");
    hostOnly.home_app_host = QStringLiteral(" eu.example.test ");
    TeamWorkspace privateHost = row("private_workspace", true);
    privateHost.home_app_host = QStringLiteral("eu.example.test");
    TeamWorkspace refusedUrl = row("t-refused");
    refusedUrl.open_url = QUrl(QStringLiteral("http://app.example.test/w"));
    refusedUrl.home_app_host = QStringLiteral("eu.example.test");
    TeamWorkspace nothing = row("t-none");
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
    EXPECT_EQ(recorder.opened.size(), 4);
}
