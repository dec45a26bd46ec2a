// The teams client against the devservice's teams API over real sockets: what each call sends,
// how each reply is read, and that no service text ever reaches a result.

#include "desktop_client/teams/teams_client.h"
#include "devservice/core/dev_service_host.h"

#include "support/qt_gtest_printers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace vorlen::desktop::teams {
namespace teams_client_test {

using devservice::DevFault;
using devservice::DevRequest;
using devservice::DevServiceHost;

// Each test gets a fresh host, cookie and rotation list, since the framework builds a new fixture
// per test. Clients are locals of the test bodies, so they are gone before the fixture their
// callback points into.
class TeamsClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here also skips the test body, so no test talks to a host that did not
        // start.
        ASSERT_TRUE(host.started());
        for (const char *name : {"ada", "bo"}) {
            devservice::DevAccount account;
            account.username = QString::fromLatin1(name);
            account.email = QStringLiteral("%1@example.test").arg(account.username);
            account.password = QStringLiteral("correct horse");
            host.service().add_account(account);
        }
        // The account has to be registered before its session is opened. Only ada gets a session,
        // so she is the caller behind the default cookie.
        cookie = host.service().open_session(QStringLiteral("ada"));
        ASSERT_FALSE(cookie.isEmpty());
    }

    // A null session selects ada's cookie. The test is isNull, not isEmpty, so an empty but
    // non-null string passes through unchanged and a test can ask for a client without a session.
    TeamsClientConfig config(const QString &session = QString())
    {
        TeamsClientConfig c;
        // The base address gets a path on purpose. The tests look for requests at /api/v1/..., so
        // a client that appended its endpoints to this path would fail them.
        c.base_url = host.base_url().resolved(QUrl(QStringLiteral("/some/base/path/")));
        c.session_cookie = session.isNull() ? cookie : session;
        c.timeout_ms = 10000;
        c.session_cookie_updated = [this](const QString &rotated) { rotations.append(rotated); };
        return c;
    }

    // Returns a default-constructed request when nothing reached the path, so a missing request
    // shows up as a failed comparison instead of a crash on an empty list.
    DevRequest last(const QString &path)
    {
        const QList<DevRequest> requests = host.service().requests_to(path);
        return requests.isEmpty() ? DevRequest{} : requests.back();
    }

    // Invalid JSON, or JSON that is not an object, comes back as an empty object and not as an
    // error.
    static QJsonObject body_of(const DevRequest &request)
    {
        return QJsonDocument::fromJson(request.body).object();
    }

    // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns a string. After a failure the test goes on with whatever id the result
    // holds.
    QString create(TeamsClient &client, const QString &name)
    {
        const TeamMutationResult created = client.create_team({name, QString(), false});
        EXPECT_TRUE(created.ok) << created.error.toStdString();
        return created.id;
    }

    DevServiceHost host;
    QString cookie;
    // One entry per run of the session_cookie_updated callback, in order, so the size tells how
    // often the client reported a new cookie.
    QStringList rotations;
};

TEST_F(TeamsClientTest, CreateListAndMembersSendTheirFormsAtTheRootOfTheHost)
{
    TeamsClient client(config());
    // From the personal workspace no team id travels, whichever way it is named.
    for (const QString &source : {QString(), QStringLiteral("private_workspace")}) {
        const TeamMutationResult created = client.create_team({QStringLiteral("  North  "), source, true});
        ASSERT_TRUE(created.ok) << created.error.toStdString();
        EXPECT_FALSE(created.id.isEmpty());
        const QJsonObject sent = body_of(last(QStringLiteral("/api/v1/create-team")));
        // The whole object is compared, so any extra key fails, a source team id included. The
        // padded "  North  " has to arrive as "North".
        EXPECT_EQ(sent, (QJsonObject{{"team_name", "North"}, {"require_same_region_members", true}}));
    }
    const QString team = create(client, QStringLiteral("South"));

    const ListTeamWorkspacesResult listed = client.list_workspaces();
    ASSERT_TRUE(listed.ok) << listed.error.toStdString();
    // One private workspace, two teams named North from the loop and one named South: 1 + 2 + 1 =
    // 4. The repeated name makes a second team and is not merged.
    ASSERT_EQ(listed.workspaces.size(), 4u);
    EXPECT_TRUE(listed.workspaces[0].private_workspace);
    EXPECT_EQ(listed.workspaces[0].workspace_id, QStringLiteral("private_workspace"));
    EXPECT_EQ(listed.workspaces[0].name, QStringLiteral("Private Workspace"));
    // The new team is found by id because only the private workspace is expected at a fixed
    // position, the first.
    const auto south = std::find_if(listed.workspaces.begin(), listed.workspaces.end(),
                                    [&](const TeamWorkspace &w) { return w.workspace_id == team; });
    ASSERT_NE(south, listed.workspaces.end());
    EXPECT_TRUE(south->is_owner);
    // An owner is offered deletion but not leaving; the two flags are expected to be opposite
    // here.
    EXPECT_TRUE(south->can_delete_team);
    EXPECT_FALSE(south->can_leave_team);
    EXPECT_EQ(south->home_vertical, QStringLiteral("EU"));
    // The path of a default request would differ, so this comparison shows that the list call
    // really reached the endpoint.
    EXPECT_EQ(last(QStringLiteral("/api/v1/get-teams")).path, QStringLiteral("/api/v1/get-teams"));

    // The padding around the id must be gone from the query, which is compared with the bare id
    // below.
    const ListTeamMembersResult members = client.list_members(QStringLiteral("  %1 ").arg(team));
    ASSERT_TRUE(members.ok) << members.error.toStdString();
    ASSERT_EQ(members.members.size(), 1u);
    EXPECT_TRUE(members.members[0].is_team_owner);
    EXPECT_TRUE(members.members[0].is_self);
    EXPECT_FALSE(members.members[0].can_remove);
    EXPECT_EQ(QUrlQuery(last(QStringLiteral("/api/v1/get-team-members")).query)
                  .queryItemValue(QStringLiteral("team_id")),
              team);
}

TEST_F(TeamsClientTest, CookieHeaderOnlyWithACookieAndRotationAdoptedOnce)
{
    {
        TeamsClient anonymous(config(QStringLiteral("")));
        const ListTeamWorkspacesResult listed = anonymous.list_workspaces();
        EXPECT_FALSE(listed.ok);
        EXPECT_EQ(listed.http_status, 401);
        EXPECT_EQ(listed.error, QStringLiteral("Sign in required"));
        EXPECT_TRUE(last(QStringLiteral("/api/v1/get-teams")).header_values("Cookie").isEmpty());
    }
    TeamsClient client(config());
    DevFault rotate;
    // The fault sets nothing but the rotation, and the call that meets it is still expected to
    // succeed.
    rotate.rotate_cookie = true;
    host.service().queue_fault(QStringLiteral("/api/v1/get-teams"), rotate);
    ASSERT_TRUE(client.list_workspaces().ok);
    ASSERT_EQ(rotations.size(), 1);
    EXPECT_NE(rotations[0], cookie);
    // The client stores the new cookie in its own config as well as passing it to the callback;
    // both have to agree.
    EXPECT_EQ(client.config().session_cookie, rotations[0]);
    // The next call carries the new cookie and changes nothing more.
    ASSERT_TRUE(client.list_workspaces().ok);
    ASSERT_EQ(rotations.size(), 1);
    // The header is checked as a whole, name and value, so a client still sending the old cookie
    // would fail here.
    EXPECT_EQ(last(QStringLiteral("/api/v1/get-teams")).header_values("Cookie").value(0),
              QByteArray("vf_sid=") + rotations[0].toUtf8());
}

TEST_F(TeamsClientTest, ServiceTextsNeverReachAResult)
{
    TeamsClient client(config());
    struct Case
    {
        const char *name;
        int status;
        QByteArray content_type;
        QByteArray body;
        QString expected;
    };
    const QByteArray big(10000, 'x');
    const Case cases[] = {
        {"json message", 403, "application/json", R"({"message":"<b>/etc/passwd</b>"})",
         QStringLiteral("Could not load team workspaces.")},
        {"plain text", 500, "text/plain", "internal path /srv/app/teams.py", QStringLiteral("Could not load team workspaces.")},
        {"long body", 502, "text/plain", big, QStringLiteral("Could not load team workspaces.")},
        {"object instead of array", 200, "application/json", R"({"teams":[]})",
         QStringLiteral("Could not load team workspaces.")},
        {"rate limited", 429, "application/json", R"({"message":"slow down, friend"})",
         QStringLiteral("Request was rate limited. Wait a moment and try again.")},
        {"redirect not followed", 302, "text/plain", "", QStringLiteral("Could not load team workspaces.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DevFault fault;
        fault.status = c.status;
        fault.headers = {{"Content-Type", c.content_type}};
        // The target lies on the same dev host, so a client that followed the redirect would leave
        // a request for /elsewhere in the log.
        if (c.status == 302)
            fault.headers.append({"Location", host.base_url().resolved(QUrl("/elsewhere")).toString().toUtf8()});
        fault.body = c.body;
        host.service().queue_fault(QStringLiteral("/api/v1/get-teams"), fault);
        // Clearing the log per case keeps the /elsewhere check tied to the call just below.
        host.service().clear_requests();
        const ListTeamWorkspacesResult result = client.list_workspaces();
        // Success does not follow from the status alone: the case with status 200 and {"teams":[]}
        // must fail too, because the reader wants an array at the top level.
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.http_status, c.status);
        EXPECT_EQ(result.error, c.expected);
        // A redirect is answered as it is: nothing goes to where it points.
        EXPECT_TRUE(host.service().requests_to(QStringLiteral("/elsewhere")).isEmpty());
    }
}

TEST_F(TeamsClientTest, ARefusedAddressSendsNothing)
{
    TeamsClientConfig c = config();
    c.base_url = QUrl(QStringLiteral("http://teams.example.invalid/"));
    TeamsClient client(c);
    host.service().clear_requests();
    const TeamMutationResult result = client.delete_team(QStringLiteral("t"));
    EXPECT_FALSE(result.ok);
    // The .invalid domain is reserved and never resolves. The exact text therefore tells a refusal
    // of the address from a failed lookup.
    EXPECT_EQ(result.error, QStringLiteral("The service address is not allowed."));
}

TEST_F(TeamsClientTest, GrantChangesCheckTheirGenerationBeforeSending)
{
    TeamsClient client(config());
    struct Case
    {
        QString generation;
        int status;
        const char *code;
    };
    // A missing generation gives 428, a malformed one 400. Unlike names and ids, " 1" is not
    // trimmed but refused, and so is the leading zero of "0123". The last value is 2^63, one more
    // than a signed 64-bit integer can hold.
    for (const Case &c : {Case{QString(), 428, "vault_authorization_generation_required"},
                          Case{QStringLiteral(" 1"), 400, "vault_authorization_generation_malformed"},
                          Case{QStringLiteral("0123"), 400, "vault_authorization_generation_malformed"},
                          Case{QStringLiteral("9223372036854775808"), 400,
                               "vault_authorization_generation_malformed"}}) {
        SCOPED_TRACE(c.generation.toStdString());
        host.service().clear_requests();
        const TeamMutationResult update =
            client.update_team_vault_access({QStringLiteral("t"), QStringLiteral("v"), c.generation,
                                             QStringLiteral("m"), QStringLiteral("read"), QString(), 1, 2});
        const TeamMutationResult remove = client.delete_team_vault_access(
            {QStringLiteral("t"), QStringLiteral("v"), c.generation, QStringLiteral("m")});
        for (const TeamMutationResult &r : {update, remove}) {
            EXPECT_FALSE(r.ok);
            // The client fills in status and code itself, as the empty request log below confirms
            // for both calls.
            EXPECT_EQ(r.http_status, c.status);
            EXPECT_EQ(r.error_code, QString::fromLatin1(c.code));
        }
        EXPECT_TRUE(host.service().requests().isEmpty());
    }
}

TEST_F(TeamsClientTest, GrantKeysTravelOnlyWithAGrantAndDeletesCarryBodies)
{
    TeamsClient client(config());
    const QString team = create(client, QStringLiteral("Keys"));
    // A grant of blanks counts as no grant, so both key fields must be absent; with "AAAA" both
    // must be present.
    for (const QString &grant : {QStringLiteral("   "), QStringLiteral("AAAA")}) {
        (void)client.update_team_vault_access({team, QStringLiteral("v"), QStringLiteral("7"),
                                               QStringLiteral("m"), QStringLiteral("Read_Write"),
                                               grant, 3, 2});
        const DevRequest sent = last(QStringLiteral("/api/v1/team-vault-access"));
        const QJsonObject body = body_of(sent);
        // "Read_Write" is sent under the service's name for it, "write".
        EXPECT_EQ(body.value("permission").toString(), QStringLiteral("write"));
        EXPECT_EQ(body.contains("sealed_tmk_b64"), !grant.trimmed().isEmpty());
        EXPECT_EQ(body.contains("tmk_version"), !grant.trimmed().isEmpty());
        if (!grant.trimmed().isEmpty()) {
            // Qt reports every JSON number as a double, so this rules out a version sent as a
            // string.
            EXPECT_TRUE(body.value("tmk_version").isDouble());
            EXPECT_EQ(body.value("tmk_wrap_algorithm").toInt(), 2);
        }
        // The generation travels as a header, not in the JSON body.
        EXPECT_EQ(sent.header_values("X-VorlenFile-Vault-Authorization-Generation").value(0), QByteArray("7"));
    }
    (void)client.remove_member({team, QStringLiteral(" m1 ")});
    const DevRequest removed = last(QStringLiteral("/api/v1/remove-team-member"));
    EXPECT_EQ(removed.method, QByteArray("DELETE"));
    EXPECT_EQ(body_of(removed), (QJsonObject{{"team_id", team}, {"member_guid", "m1"}}));
    // With both optional fields unset the call still goes out and succeeds, carrying the team id
    // alone.
    const TeamMutationResult renamed = client.rename_team({team, std::nullopt, std::nullopt});
    EXPECT_TRUE(renamed.ok) << renamed.error.toStdString();
    EXPECT_EQ(body_of(last(QStringLiteral("/api/v1/rename-team"))), (QJsonObject{{"team_id", team}}));
}

TEST(TeamsClientReaders, WorkspaceElementsReadAsTheServiceMeansThem)
{
    const auto read = [](const char *json) {
        return team_workspace_from_service_json(QJsonDocument::fromJson(json).object());
    };
    const TeamWorkspace no_id = read(R"({"name":""})");
    EXPECT_TRUE(no_id.private_workspace);
    EXPECT_EQ(no_id.workspace_id, QStringLiteral("private_workspace"));
    EXPECT_EQ(no_id.name, QStringLiteral("Private Workspace"));
    // The flag outweighs the id: "t1" is replaced by the private workspace id, and the workspace
    // also counts as remote.
    const TeamWorkspace remote_personal = read(R"({"id":"t1","remote_personal_workspace":true})");
    EXPECT_TRUE(remote_personal.private_workspace);
    EXPECT_TRUE(remote_personal.remote_access);
    EXPECT_EQ(remote_personal.workspace_id, QStringLiteral("private_workspace"));
    // " eu " is trimmed and upper-cased to "EU", which equals the current vertical, so access is
    // not remote. The ownership and leave flags need real JSON booleans: "true" and 1 read as
    // false, while "yes" still leaves access_ready true. An address without a scheme gets https.
    const TeamWorkspace loose =
        read(R"({"id":"t2","home_vertical":" eu ","current_vertical":"EU","access_ready":"yes","is_owner":"true","can_leave_team":1,"open_url":"teams.example.test/x"})");
    EXPECT_EQ(loose.home_vertical, QStringLiteral("EU"));
    EXPECT_FALSE(loose.remote_access);
    EXPECT_TRUE(loose.access_ready);
    EXPECT_FALSE(loose.is_owner);
    EXPECT_FALSE(loose.can_leave_team);
    EXPECT_EQ(loose.open_url.scheme(), QStringLiteral("https"));
    EXPECT_EQ(loose.open_url.host(), QStringLiteral("teams.example.test"));
    // Without current_vertical the current_dc value is compared instead; "us" differs from "EU",
    // so access is remote.
    const TeamWorkspace dc = read(R"({"id":"t3","home_vertical":"EU","current_dc":"us"})");
    EXPECT_TRUE(dc.remote_access);
    // A member needs a string id. A number or a missing id yields a result that tests as false,
    // not a half-filled member.
    EXPECT_FALSE(team_member_from_service_json(QJsonDocument::fromJson(R"({"id":5})").object()));
    EXPECT_FALSE(team_member_from_service_json(QJsonDocument::fromJson(R"({"email":"a"})").object()));
}

TEST(TeamsAccessAnnotation, OwnersAndUnknownMembersCannotBeChanged)
{
    std::vector<TeamVaultAccessMember> members(2);
    members[0].member_id = QStringLiteral("owner");
    members[0].is_team_owner = true;
    members[1].member_id = QStringLiteral("bo");
    struct Case
    {
        const char *member;
        const char *permission;
        bool service_can_modify;
        const char *expected_permission;
        bool expected_can_modify;
    };
    // The service's can_modify flag does not decide the outcome: bo goes from false to true, and
    // the owner and the stranger from true to false. The owner's "read" becomes "manage". "Bo"
    // does not match "bo", so ids are compared case-sensitively.
    for (const Case &c : {Case{"owner", "read", true, "manage", false},
                          Case{"bo", "write", false, "write", true},
                          Case{"stranger", "write", true, "write", false},
                          Case{"Bo", "read", true, "read", false}}) {
        SCOPED_TRACE(c.member);
        std::vector<TeamVaultAccessEntry> entries(1);
        entries[0].member_id = QString::fromLatin1(c.member);
        entries[0].permission = QString::fromLatin1(c.permission);
        entries[0].can_modify = c.service_can_modify;
        // The entries are changed in place, so the checks below read the same vector that was
        // passed in.
        annotate_team_vault_access_entries(entries, members);
        EXPECT_EQ(entries[0].permission, QString::fromLatin1(c.expected_permission));
        EXPECT_EQ(entries[0].can_modify, c.expected_can_modify);
        if (QString::fromLatin1(c.member) == u"owner") {
            EXPECT_EQ(entries[0].permission_label, QStringLiteral("Manage access"));
        }
    }
}

} // namespace teams_client_test
} // namespace vorlen::desktop::teams
