// The teams service with the real worker pool, a real state database and the devservice over
// real sockets: requests go through the command service as the window's do, follow-ups
// included, and every outcome is read from the teams state the snapshot publishes.

#include "desktop_agent/auth/desktop_agent_auth_service.h"
#include "desktop_agent/auth/desktop_agent_session_workspace_context.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_support.h"
#include "desktop_agent/teams/desktop_agent_teams_service.h"
#include "desktop_agent/teams/desktop_agent_teams_worker_service.h"

#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_crypto.h"
#include "devservice/core/dev_service_host.h"

#include "core/logger.h"
#include "support/in_memory_secure_store.h"
#include "support/qt_gtest_printers.h"
#include "support/vault_devservice_seed.h"
#include "support/wait_until.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorlen::desktop::agent_detail {
namespace agent_teams_service_test {

using devservice::DevFault;
using devservice::DevServiceHost;
using vf::test_support::wait_until;

// Bounds the waits of these tests and also serves as the network timeout of the teams and Vault
// client configurations built below.
constexpr int kWaitMs = 20000;

// The log lines written while the object lives.
struct LogCapture
{
    // `dir` is declared last but is still constructed before this body runs, so its path is valid
    // here. The logger is shared by the whole process, so only one capture may exist at a time.
    LogCapture() { ::Logger::Init("teams", triv::info, 1 << 22, 1, dir.path().toStdString(), false); }
    ~LogCapture() { ::Logger::ResetForTesting(); }
    // Takes the logger down before reading the files, which ends the capture. Call it after the
    // last action whose lines matter; later lines are not collected.
    QString text()
    {
        ::Logger::ResetForTesting();
        QString all;
        // Every file in the directory is joined, so the result does not depend on how the logger
        // names its files.
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files)) {
            QFile file(QDir(dir.path()).filePath(name));
            if (file.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(file.readAll());
        }
        return all;
    }
    QTemporaryDir dir;
};

// None of these may stand in a log line as they are.
void expect_none_in(const QString &log, const QStringList &secrets)
{
    for (const QString &secret : secrets) {
        // An empty secret is skipped because every string contains the empty string, so the check
        // would fail without any leak.
        if (!secret.isEmpty()) {
            // Letter case is ignored, so a hex value logged in capitals is found as well. The
            // failure message shows at most the first 24 characters.
            EXPECT_FALSE(log.contains(secret, Qt::CaseInsensitive)) << secret.left(24).toStdString();
        }
    }
}

// The service's Vault access listing for a team, as given: a reply a test forges.
DevFault vault_access_reply(const QString &team_id, const std::vector<teams::TeamVaultAccessVault> &vaults,
                            const std::vector<teams::TeamVaultAccessMember> &members,
                            const std::vector<teams::TeamVaultAccessEntry> &entries)
{
    // A queued fault replaces the reply of the service. With status 200 and a JSON body it passes
    // as an ordinary listing, and the production serializers keep its fields in the shape the
    // client parses.
    DevFault forged;
    forged.status = 200;
    forged.headers = {{"Content-Type", "application/json"}};
    forged.body = QJsonDocument(QJsonObject{{QStringLiteral("team_id"), team_id},
                                            {QStringLiteral("vaults"), teams::team_vault_access_vaults_to_json(vaults)},
                                            {QStringLiteral("members"), teams::team_vault_access_members_to_json(members)},
                                            {QStringLiteral("access"), teams::team_vault_access_entries_to_json(entries)}})
                      .toJson(QJsonDocument::Compact);
    return forged;
}

// One agent's teams service signed in as one account of the devservice.
class TeamsAgent
{
public:
    // Adopts a session cookie the devservice has already issued, so no sign-in flow runs. The
    // session client is given pointers to `secrets` and `network`, which is why those are declared
    // before it.
    TeamsAgent(DevServiceHost &host, const QString &username, const QString &cookie,
               const QString &database)
        : host(host)
        , session_client(host.base_url(), &secrets, &network, nullptr)
    {
        QString error;
        EXPECT_TRUE(session_client.adopt_rotated_session_cookie(cookie, &error, false))
            << error.toStdString();
        session.state_store_path = database;
        // This store lives only as long as the constructor. What remains is the path and the flag
        // that it could be opened; a test sets the flag to false later to make saving a selection
        // fail.
        SqliteDesktopStateStore store(database);
        session.state_store_open = store.open(&error);
        DesktopActiveSession active;
        // Selections are stored per account under this id, so a second agent for the same user
        // finds what the first one saved.
        active.global_account_guid = guid_of(username);
        session.active_session = active;
        // Requests take the window's route: command.execute calls this handler, which hands them
        // to the service. The handler captures `this`, so the object must stay where it was built;
        // the fixture therefore holds it in a unique_ptr.
        command.set_handler([this](const QJsonObject &request, AgentIpcReply reply) {
            service.handle_ipc(request, std::move(reply));
        });
        configure();
    }

    // The destructor body runs before any member is destroyed, so the workers are stopped while
    // the service, the session client and the state they use still exist.
    ~TeamsAgent() { pool.stop(5000); }

    QString guid_of(const QString &username)
    {
        // The account's id as the service states it in its routing reply.
        return host.service().account_guid(username);
    }

    // Wires the service to real parts, except for the callbacks that would reach the rest of the
    // agent; those only record that they were called.
    void configure()
    {
        AgentTeamsRuntimeService::Dependencies d;
        d.session_state = &session;
        d.session_client = &session_client;
        d.command_service = &command;
        d.worker_pool = &pool;
        // Returns a pointer into the service's own workspace list, or null when the selection is
        // not listed. It is valid only until that list is replaced.
        d.selected_team_workspace = [this]() -> const teams::TeamWorkspace * {
            for (const auto &w : service.state().workspaces) {
                if (w.workspace_id == service.state().selected_workspace_id.trimmed())
                    return &w;
            }
            return nullptr;
        };
        // The configuration is built at each call, so a request uses the cookie the session client
        // holds at that moment.
        d.teams_config = [this] { return config(); };
        // Every workspace is served by the same devservice here. The choice of a region's address
        // is tested separately in AgentTeamsRouting.
        d.teams_config_for_workspace = [this](const teams::TeamWorkspace &) { return config(); };
        d.vault_config_for_workspace = [this](const teams::TeamWorkspace &) {
            vault::VaultClientConfig c;
            c.api_base_url = host.base_url();
            c.session_cookie = session_client.session_cookie();
            c.timeout_ms = kWaitMs;
            return c;
        };
        // Only the status is noted; no confirmation of the rejected session takes place.
        d.schedule_auth_rejection_confirmation = [this](int status) { rejections.append(status); };
        d.fallback_error = &runtime_support::fallback_error;
        // The sequence is incremented before use, so the first snapshot carries 1.
        d.publish_snapshot = [this] { return QJsonObject{{QStringLiteral("sequence"), ++snapshots}}; };
        d.schedule_snapshot_broadcast = [this] { ++scheduled; };
        d.invalidate_relay_product_context = [this] { ++invalidations; };
        service.configure(std::move(d));
    }

    teams::TeamsClientConfig config()
    {
        teams::TeamsClientConfig c;
        c.base_url = host.base_url();
        c.session_cookie = session_client.session_cookie();
        c.timeout_ms = kWaitMs;
        return c;
    }

    // The teams result of one request sent as the window sends it; empty when none came.
    QJsonObject call(const QString &method, const QJsonObject &params = {})
    {
        // Shared with the callback, because a reply may still arrive after the wait has given up
        // and this frame is gone. The optional tells "no reply yet" from a reply that is empty.
        auto result = std::make_shared<std::optional<QJsonObject>>();
        command.execute(QJsonObject{{QStringLiteral("id"), QStringLiteral("r%1").arg(++requests)},
                                    {QStringLiteral("method"), method},
                                    {QStringLiteral("params"), params}},
                        [result](QJsonObject response) { *result = response; });
        // A timeout is recorded as a failure here, and the caller then gets an empty object.
        EXPECT_TRUE(wait_until([&] { return result->has_value(); }, kWaitMs)) << method.toStdString();
        return result->value_or(QJsonObject()).value(QStringLiteral("result")).toObject();
    }

    // False for a refusal and for a missing reply alike. The missing reply has already failed the
    // test inside call(), so EXPECT_FALSE on this result cannot hide a timeout.
    bool ok(const QString &method, const QJsonObject &params = {})
    {
        return call(method, params).value(QStringLiteral("ok")).toBool();
    }

    // The live state, not a copy: reading it again later shows what follow-ups have changed since.
    AgentTeamsState &state() { return service.state(); }

    // Null when nobody has this address. The pointer leads into the member list, so copy what is
    // needed before the next refresh replaces the list.
    const teams::TeamMember *member(const QString &email)
    {
        for (const auto &m : state().members) {
            if (m.email == email)
                return &m;
        }
        return nullptr;
    }

    // The order of the members matters: each object stands after the ones it is given pointers to,
    // so the service is destroyed before the pool, the command service and the session client it
    // was configured with.
    DevServiceHost &host;
    test::InMemorySecureStore secrets;
    QNetworkAccessManager network;
    DesktopSessionClient session_client;
    AgentSessionState session;
    AgentIpcRuntimeCommandService command;
    AgentIpcBlockingWorkerPool pool;
    AgentTeamsRuntimeService service;
    QList<int> rejections;
    int snapshots = 0;
    int scheduled = 0;
    int invalidations = 0;
    int requests = 0;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own devservice, its
// own directory and no saved selections.
class AgentTeamsServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests need not check
        // the host again.
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(dir.isValid());
    }

    // The database file is named after the user: two agents for ada share one saved selection,
    // while ada and bo never see each other's.
    std::unique_ptr<TeamsAgent> agent(const QString &username, const QString &cookie)
    {
        return std::make_unique<TeamsAgent>(host, username, cookie,
                                            dir.filePath(username + QStringLiteral(".sqlite")));
    }

    // Ada owns the team `team_id` with one team Vault "Shared"; bo is a plain member. Both have
    // a personal vault, so both hold Vault key material.
    struct SeededTeam
    {
        vault::testing::SeedAccount ada;
        vault::testing::SeedAccount bo;
        vault::testing::SeedVault ada_personal;
        vault::testing::SeedVault shared;
    };
    // Returns nullopt as soon as one step fails, and callers print seed.last_error() for the
    // reason. The personal vaults come first because they give both accounts the key material that
    // a team Vault and a later grant build on.
    std::optional<SeededTeam> seed_team(const QString &team_id)
    {
        SeededTeam t{seed.account(QStringLiteral("ada")), seed.account(QStringLiteral("bo")), {}, {}};
        const auto personal = seed.first_personal_vault(t.ada, QStringLiteral("A"));
        if (!personal || !seed.first_personal_vault(t.bo, QStringLiteral("B")))
            return std::nullopt;
        const auto shared = seed.team_vault(t.ada, t.ada, team_id, QStringLiteral("Shared"));
        // The team is seeded last, around a Vault already made under its id. The test that adds a
        // second Vault keeps the same order.
        if (!shared
            || !host.service().teams_seed(team_id, QStringLiteral("Crew"), QStringLiteral("ada"),
                                          {QJsonObject{{QStringLiteral("username"), QStringLiteral("bo")}}}))
            return std::nullopt;
        t.ada_personal = *personal;
        t.shared = *shared;
        return t;
    }

    // The team key a grant in `vault_id` gives the account, opened with its own password.
    std::optional<vault::VaultUnlockedKeys> open_with_grant(const vault::testing::SeedAccount &account,
                                                            const QString &vault_id)
    {
        // Goes straight to the service with the account's own session, past the agent. The service
        // returns the unlock material and the password opens it locally, so a success shows that
        // the stored grant really works for this account.
        vault::VaultClient client(seed.config(account));
        const vault::VaultUnlockMaterialResult material = client.unlock_vault(vault_id, QStringLiteral("passphrase"));
        EXPECT_TRUE(material.ok) << material.error.toStdString();
        if (!material.ok)
            return std::nullopt;
        vault::VaultUnlockedKeys keys =
            vault::unlock_vault_keys(material.material, account.password, vault::VaultSecretKind::passphrase);
        // The two steps fail separately: the check above means the service refused the material,
        // this one that the password did not open it. Either way the caller gets nullopt.
        EXPECT_TRUE(keys.ok) << keys.error.toStdString();
        return keys.ok ? std::optional<vault::VaultUnlockedKeys>(std::move(keys)) : std::nullopt;
    }

    // `seed` is built from `host`, so it has to be declared after it.
    DevServiceHost host;
    QTemporaryDir dir;
    vault::testing::VaultDevServiceSeed seed{host};
};

TEST_F(AgentTeamsServiceTest, UnconfiguredServiceAnswersUnavailable)
{
    // configure() is deliberately not called, so the service has no session, no worker pool and no
    // command service to use.
    AgentTeamsRuntimeService service;
    EXPECT_FALSE(service.select_workspace(QStringLiteral("private_workspace")));
    QJsonObject response;
    service.handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("1")},
                                   {QStringLiteral("method"), QStringLiteral("teams.refreshWorkspaces")}},
                       [&](QJsonObject r) { response = r; });
    // The reply is read without waiting, so it must arrive before handle_ipc returns. It is a
    // protocol error at the top level of the response, not a teams result with ok set to false.
    const QJsonObject error = response.value(QStringLiteral("error")).toObject();
    EXPECT_EQ(error.value(QStringLiteral("code")).toString(), QStringLiteral("ipc_unavailable"));
    EXPECT_EQ(error.value(QStringLiteral("message")).toString(), QStringLiteral("Teams runtime is unavailable"));
    EXPECT_TRUE(error.value(QStringLiteral("retryable")).toBool());
}

TEST_F(AgentTeamsServiceTest, CreateInviteAcceptRoleAndRemoveEndToEnd)
{
    const vault::testing::SeedAccount ada_account = seed.account(QStringLiteral("ada"));
    const vault::testing::SeedAccount bo_account = seed.account(QStringLiteral("bo"));
    // Two independent agents that share nothing but the devservice, so what one changes reaches
    // the other only through a refresh.
    auto ada = agent(QStringLiteral("ada"), ada_account.cookie);
    auto bo = agent(QStringLiteral("bo"), bo_account.cookie);

    ASSERT_TRUE(ada->ok(QStringLiteral("teams.refreshWorkspaces")));
    EXPECT_EQ(ada->state().selected_workspace_id, QStringLiteral("private_workspace"));
    // The name is sent with spaces around it and is still accepted; a name of spaces alone is
    // refused in the next test.
    const QJsonObject created = ada->call(QStringLiteral("teams.createTeam"),
                                          {{QStringLiteral("team_name"), QStringLiteral("  Otters ")}});
    EXPECT_TRUE(created.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(ada->state().action_message, QStringLiteral("Team created."));
    // Selected once the follow-up listed it; its members follow.
    ASSERT_TRUE(wait_until([&] { return ada->state().selected_workspace_id != u"private_workspace"; }, kWaitMs));
    // The id is copied once the selection has moved. The next wait needs it to tell the new team's
    // members from an earlier listing.
    const QString team = ada->state().selected_workspace_id;
    ASSERT_TRUE(wait_until([&] { return ada->state().members_team_id == team; }, kWaitMs));
    // The reply had already gone out when the follow-ups ran, so their results need at least one
    // scheduled broadcast to reach the window.
    EXPECT_GE(ada->scheduled, 1);

    // The address is sent with spaces around it and is found below under its trimmed form.
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.inviteMember"),
                        {{QStringLiteral("email"), QStringLiteral(" bo@example.test ")},
                         {QStringLiteral("role"), QStringLiteral("Zazuv only")}}));
    EXPECT_EQ(ada->state().action_message, QStringLiteral("Team invite sent."));
    // The invited member appears through a follow-up refresh, after the reply, so the test has to
    // wait for the row.
    ASSERT_TRUE(wait_until([&] { return ada->member(QStringLiteral("bo@example.test")); }, kWaitMs));
    EXPECT_EQ(ada->member(QStringLiteral("bo@example.test"))->status, QStringLiteral("invited"));
    // Accepted at the service, so ada's agent still shows "invited" until its own refresh.
    ASSERT_TRUE(host.service().teams_accept_invite(team, QStringLiteral("bo")));
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.refreshMembers")));
    EXPECT_EQ(ada->member(QStringLiteral("bo@example.test"))->status, QStringLiteral("active"));

    // A copy of the id, because member() points into a list that the next refresh replaces.
    const QString bo_member = ada->member(QStringLiteral("bo@example.test"))->member_id;
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.updateMemberRole"),
                        {{QStringLiteral("member_id"), bo_member}, {QStringLiteral("role"), QStringLiteral("Admin")}}));
    EXPECT_EQ(ada->state().action_message, QStringLiteral("Team member updated."));
    ASSERT_TRUE(bo->ok(QStringLiteral("teams.refreshWorkspaces")));
    ASSERT_TRUE(bo->service.select_workspace(team));
    // Points into bo's workspace list and is read at once; the refresh after the removal replaces
    // that list.
    const teams::TeamWorkspace *bo_view = nullptr;
    for (const auto &w : bo->state().workspaces)
        bo_view = w.workspace_id == team ? &w : bo_view;
    ASSERT_NE(bo_view, nullptr);
    // An admin may manage the members and leave the team, but managing the team itself stays with
    // the owner.
    EXPECT_TRUE(bo_view->can_manage_team_members);
    EXPECT_FALSE(bo_view->can_manage_team);
    EXPECT_TRUE(bo_view->can_leave_team);

    ASSERT_TRUE(ada->ok(QStringLiteral("teams.removeMember"), {{QStringLiteral("member_id"), bo_member}}));
    // Unlike the invite, a removal is applied to the local list before the reply is sent, so no
    // wait is needed.
    EXPECT_EQ(ada->member(QStringLiteral("bo@example.test")), nullptr) << "gone before the reply";
    ASSERT_TRUE(bo->ok(QStringLiteral("teams.refreshWorkspaces")));
    // The selected team is gone from bo's list, so the selection falls back to the private
    // workspace, the only one left.
    EXPECT_EQ(bo->state().selected_workspace_id, QStringLiteral("private_workspace"));
    EXPECT_EQ(bo->state().workspaces.size(), 1u);

    // Each account's selection was written; a fresh service reads it back.
    ASSERT_TRUE(wait_until([&] {
        // The selection may be written after the reply, so the database is polled until it names
        // the team instead of being read once.
        QString error;
        return AgentTeamsWorkerService::read_active_workspace(ada->session.state_store_path, true,
                                                              ada->session.active_session->global_account_guid,
                                                              &error) == team;
    }, kWaitMs));
    // A new service on the same database file. Its first refresh must select the team without any
    // call to select_workspace, so the id can only come from the saved row.
    auto ada_again = agent(QStringLiteral("ada"), ada_account.cookie);
    ASSERT_TRUE(ada_again->ok(QStringLiteral("teams.refreshWorkspaces")));
    EXPECT_EQ(ada_again->state().selected_workspace_id, team);
}

// Runs in two rounds, first with the private workspace selected and then with a team the account
// owns, because the check for a team comes before the checks of the arguments.
TEST_F(AgentTeamsServiceTest, RefusalsNameTheirReasonAndSendNothing)
{
    const vault::testing::SeedAccount ada_account = seed.account(QStringLiteral("ada"));
    auto ada = agent(QStringLiteral("ada"), ada_account.cookie);
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.refreshWorkspaces")));
    // One refused request: what is sent, the text it must leave behind, and which part of the
    // state holds that text.
    struct Case
    {
        const char *method;
        QJsonObject params;
        const char *message; // the action message, or the members section's error
        bool members_section;
    };
    // The private workspace is selected in this round. The confirmation must be DELETE in
    // capitals, so "delete" is refused. A name of three spaces counts as empty after trimming, and
    // the number 7 is treated as no name at all.
    const Case cases[] = {
        {"teams.deleteTeam", {{"confirmation", "delete"}}, "Type DELETE to confirm team deletion.", false},
        {"teams.createTeam", {{"team_name", "   "}}, "Enter a team name.", false},
        {"teams.createTeam", {{"team_name", 7}}, "Enter a team name.", false},
        {"teams.saveTeamSettings", {{"team_name", "x"}}, "Select a team workspace first.", false},
        {"teams.leaveTeam", {}, "Select a team workspace first.", false},
        {"teams.inviteMember", {{"email", "a@b"}, {"role", "Zazuv"}}, "Select a team workspace first.", false},
        {"teams.refreshMembers", {}, "Select a team workspace first.", true},
        {"teams.unlockVaultAccess", {{"vault_id", "v"}, {"secret", "s"}}, "Select a team Vault to unlock.", false},
        {"teams.saveVaultAccess", {{"vault_id", "v"}, {"member_id", "m"}}, "Select a team Vault and member.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        // The record is emptied before each case, so a request found afterwards can only come from
        // that case.
        host.service().clear_requests();
        EXPECT_FALSE(ada->ok(QString::fromLatin1(c.method), c.params));
        // Refreshing members is not an action, so its refusal is reported in the members section
        // and not as the action message.
        EXPECT_EQ(c.members_section ? ada->state().members_error : ada->state().action_message,
                  QString::fromLatin1(c.message));
        // A refusal must not leave the busy mark set, or the next action would be held off by one
        // that never ran.
        EXPECT_FALSE(ada->state().action_busy);
        EXPECT_TRUE(host.service().requests().isEmpty());
    }
    // A team selected: the member checks speak.
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.createTeam"), {{QStringLiteral("team_name"), QStringLiteral("T")}}));
    // The new team's follow-up refreshes (workspaces, members, Vault access) all answer first,
    // so a request seen below can only be one the refusal sent.
    ASSERT_TRUE(wait_until([&] {
        // The non-empty team id is needed next to the flags: the loading flags are also false
        // before the follow-ups have started.
        const auto &s = ada->state();
        return s.members_team_id.size() > 0 && !s.workspaces_loading && !s.members_loading
               && !s.vault_access_loading;
    }, kWaitMs));
    // Ada owns the selected team, so the arguments themselves are judged now. A blank address is
    // refused, "admin" fails although "Admin" is accepted elsewhere, "nobody" is not in the member
    // list, an owner cannot leave, and an empty secret is refused before anything is sent.
    const Case team_cases[] = {
        {"teams.inviteMember", {{"email", " "}, {"role", "Zazuv"}}, "Enter an email address to invite.", false},
        {"teams.inviteMember", {{"email", "x@y"}, {"role", "admin"}}, "Choose a valid team role.", false},
        {"teams.updateMemberRole", {{"member_id", "nobody"}, {"role", "Zazuv"}}, "Select a valid team member.", false},
        {"teams.leaveTeam", {}, "You cannot leave this team from the current account.", false},
        {"teams.unlockVaultAccess", {{"vault_id", "v"}, {"secret", ""}}, "Select a team Vault to unlock.", false},
    };
    for (const Case &c : team_cases) {
        SCOPED_TRACE(c.method);
        host.service().clear_requests();
        EXPECT_FALSE(ada->ok(QString::fromLatin1(c.method), c.params));
        EXPECT_EQ(ada->state().action_message, QString::fromLatin1(c.message));
        EXPECT_TRUE(host.service().requests().isEmpty());
    }
    // Selection refusals leave the selection as it was.
    const QString selected = ada->state().selected_workspace_id;
    // Ids are compared with exact letter case, so the capitalised id counts as a workspace that is
    // not listed.
    EXPECT_FALSE(ada->service.select_workspace(selected.toUpper()));
    EXPECT_EQ(ada->state().workspaces_error, QStringLiteral("That workspace is no longer available."));
    // With the store marked as closed the choice cannot be saved. The selection then has to stay
    // on the team, so that what is shown never differs from what a restart would restore.
    ada->session.state_store_open = false;
    EXPECT_FALSE(ada->service.select_workspace(QStringLiteral("private_workspace")));
    EXPECT_EQ(ada->state().workspaces_error, QStringLiteral("Could not save the selected workspace."));
    EXPECT_EQ(ada->state().selected_workspace_id, selected);
}

TEST_F(AgentTeamsServiceTest, StaleResultsChangeNothing)
{
    const vault::testing::SeedAccount ada_account = seed.account(QStringLiteral("ada"));
    auto ada = agent(QStringLiteral("ada"), ada_account.cookie);
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.refreshWorkspaces")));

    // The state cleared while a refresh waits for its reply: that reply is not applied.
    DevFault hold;
    // The service receives the request but keeps its reply back until release_held(), which leaves
    // a moment in which the state can be cleared in between.
    hold.hold_reply = true;
    host.service().queue_fault(QStringLiteral("/api/v1/get-teams"), hold);
    // Sent through execute() directly, since call() would block on the very reply that is being
    // held.
    auto late = std::make_shared<std::optional<QJsonObject>>();
    ada->command.execute(QJsonObject{{QStringLiteral("id"), QStringLiteral("late")},
                                     {QStringLiteral("method"), QStringLiteral("teams.refreshWorkspaces")}},
                         [late](QJsonObject r) { *late = r; });
    // The refresh at the start already made one request to this path, so the held one is the
    // second. Clearing the state earlier could come before the request was sent and would test
    // nothing.
    ASSERT_TRUE(wait_until([&] { return !host.service().requests_to(QStringLiteral("/api/v1/get-teams")).isEmpty()
                                        && host.service().requests_to(QStringLiteral("/api/v1/get-teams")).size() >= 2; },
                           kWaitMs));
    // The state must be cleared before the reply is released; in the other order the result would
    // be applied normally.
    ada->service.clear_state();
    host.service().release_held();
    ASSERT_TRUE(wait_until([&] { return late->has_value(); }, kWaitMs));
    // The caller still gets an answer, with ok set to false, so a window is not left waiting for a
    // request whose result was dropped.
    EXPECT_FALSE(late->value().value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(ada->state().workspaces.empty());
    EXPECT_TRUE(ada->state().selected_workspace_id.isEmpty());
}

TEST_F(AgentTeamsServiceTest, GrantedMemberOpensTheTeamVaultWithTheirOwnPassword)
{
    // Created before the agent, so the whole exchange is logged, and destroyed after it.
    LogCapture logs;
    const QString team_id = QStringLiteral("7d1f5a0e-7b5e-4c61-9a43-0f3f4d2b8c11");
    const std::optional<SeededTeam> seeded = seed_team(team_id);
    ASSERT_TRUE(seeded) << seed.last_error().toStdString();
    const vault::testing::SeedAccount &ada_account = seeded->ada;
    const vault::testing::SeedAccount &bo_account = seeded->bo;
    // These point into `seeded`, which lives to the end of the test and is never changed.
    const vault::testing::SeedVault *personal = &seeded->ada_personal;
    const vault::testing::SeedVault *shared = &seeded->shared;

    auto ada = agent(QStringLiteral("ada"), ada_account.cookie);
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.refreshWorkspaces")));
    ASSERT_TRUE(ada->service.select_workspace(team_id));
    // Selecting returns before the Vault access listing is loaded. The team id of the listing
    // shows that it belongs to this team.
    ASSERT_TRUE(wait_until([&] { return ada->state().vault_access_team_id == team_id; }, kWaitMs));
    ASSERT_EQ(ada->state().vault_access_vaults.size(), 1u);
    // Bo's member id is taken from the access listing, the same source a window would use for the
    // request.
    QString bo_member;
    for (const auto &m : ada->state().vault_access_members)
        bo_member = m.email == u"bo@example.test" ? m.member_id : bo_member;
    ASSERT_FALSE(bo_member.isEmpty());
    // The owner's row shows full access and cannot be changed.
    ASSERT_EQ(ada->state().vault_access_entries.size(), 1u);
    // The owner's access is the only entry at first: bo belongs to the team but has no entry for
    // the Vault yet.
    EXPECT_EQ(ada->state().vault_access_entries[0].permission_label, QStringLiteral("Manage access"));
    EXPECT_FALSE(ada->state().vault_access_entries[0].can_modify);

    // Reused for the refusal without an unlock, for the three malformed keys, for the real grant
    // and, with another permission, for the later change.
    const QJsonObject grant{{QStringLiteral("vault_id"), shared->vault_id},
                            {QStringLiteral("member_id"), bo_member},
                            {QStringLiteral("permission"), QStringLiteral("write")}};
    // Granting new access means sealing the team key for bo, and the agent holds no team key
    // before an unlock.
    EXPECT_FALSE(ada->ok(QStringLiteral("teams.saveVaultAccess"), grant));
    EXPECT_EQ(ada->state().action_message, QStringLiteral("Unlock the selected team Vault before granting new access."));

    EXPECT_FALSE(ada->ok(QStringLiteral("teams.unlockVaultAccess"),
                         {{QStringLiteral("vault_id"), shared->vault_id}, {QStringLiteral("secret"), QStringLiteral("wrong")}}));
    // The wrong password shows up only when the key is unwrapped, so the message is the one from
    // decryption.
    EXPECT_EQ(ada->state().action_message, QStringLiteral("xchacha unwrap decrypt failed"));
    // An unlock dropped while it runs ends its action: later actions are not refused for ever.
    DevFault hold;
    hold.hold_reply = true;
    const QString unlock_path = QStringLiteral("/api/v1/vaults/%1/unlock").arg(shared->vault_id);
    host.service().queue_fault(unlock_path, hold);
    // The attempt with the wrong password used the same path. Without clearing, the wait below
    // would be satisfied by that earlier request.
    host.service().clear_requests();
    // Sent without call(), which would wait for the reply this test holds back.
    auto dropped = std::make_shared<std::optional<QJsonObject>>();
    ada->command.execute(QJsonObject{{QStringLiteral("id"), QStringLiteral("dropped")},
                                     {QStringLiteral("method"), QStringLiteral("teams.unlockVaultAccess")},
                                     {QStringLiteral("params"),
                                      QJsonObject{{QStringLiteral("vault_id"), shared->vault_id},
                                                  {QStringLiteral("secret"), ada_account.password}}}},
                         [dropped](QJsonObject r) { *dropped = r; });
    ASSERT_TRUE(wait_until([&] { return !host.service().requests_to(unlock_path).isEmpty(); }, kWaitMs));
    EXPECT_TRUE(ada->state().action_busy);
    // Dropping the unlock ends the action at once, while the request is still waiting for the
    // service.
    ada->service.clear_vault_access_unlock();
    EXPECT_FALSE(ada->state().action_busy);
    host.service().release_held();
    ASSERT_TRUE(wait_until([&] { return dropped->has_value(); }, kWaitMs));
    // The password was right, so the unlock would have succeeded if it had not been dropped. The
    // late result must neither report success nor store the key.
    EXPECT_FALSE(dropped->value().value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(ada->state().unlocked_tmk.has_value());

    // The recovery phrase opens the Vault as well. The method is accepted with spaces around it
    // and in mixed case; when it is left out, as below, the secret is taken as the password.
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.unlockVaultAccess"),
                        {{QStringLiteral("vault_id"), shared->vault_id},
                         {QStringLiteral("secret"), ada_account.recovery_phrase},
                         {QStringLiteral("method"), QStringLiteral(" Recovery ")}}))
        << ada->state().action_message.toStdString();
    // The key held from the recovery phrase is given up, so the next unlock has to succeed by the
    // password alone.
    ada->service.clear_vault_access_unlock();
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.unlockVaultAccess"),
                        {{QStringLiteral("vault_id"), shared->vault_id}, {QStringLiteral("secret"), ada_account.password}}));
    EXPECT_TRUE(ada->state().unlocked_tmk.has_value());
    EXPECT_EQ(ada->state().action_message, QStringLiteral("Team Vault unlocked for access changes."));
    // A wrong password later keeps the unlock that is held.
    EXPECT_FALSE(ada->ok(QStringLiteral("teams.unlockVaultAccess"),
                         {{QStringLiteral("vault_id"), shared->vault_id}, {QStringLiteral("secret"), QStringLiteral("  ")}}));
    // Two spaces are a real, if wrong, password: they are not trimmed and fail in decryption. An
    // empty secret is refused earlier, with "Select a team Vault to unlock."
    EXPECT_EQ(ada->state().action_message, QStringLiteral("xchacha unwrap decrypt failed"));
    EXPECT_TRUE(ada->state().unlocked_tmk.has_value());
    EXPECT_EQ(ada->state().unlocked_vault_id, shared->vault_id);
    {
        // A personal vault listed as the team's opens, but holds no team key.
        std::vector<teams::TeamVaultAccessVault> vaults = ada->state().vault_access_vaults;
        teams::TeamVaultAccessVault own;
        own.vault_id = personal->vault_id;
        own.name = QStringLiteral("A");
        own.authorization_generation = QStringLiteral("1");
        vaults.push_back(own);
        // The forged listing answers the next request to this path, which is the refresh right
        // below.
        host.service().queue_fault(QStringLiteral("/api/v1/team-vault-access"),
                                   vault_access_reply(team_id, vaults, ada->state().vault_access_members,
                                                      ada->state().vault_access_entries));
        ASSERT_TRUE(ada->ok(QStringLiteral("teams.refreshVaultAccess")));
        EXPECT_FALSE(ada->ok(QStringLiteral("teams.unlockVaultAccess"),
                             {{QStringLiteral("vault_id"), personal->vault_id}, {QStringLiteral("secret"), ada_account.password}}));
        // The password does open this vault, so the error is the general one and not the
        // decryption error seen for a wrong password.
        EXPECT_EQ(ada->state().action_message, QStringLiteral("Could not unlock team Vault access."));
        EXPECT_EQ(ada->state().unlocked_vault_id, shared->vault_id) << "the earlier unlock stays";
    }

    // A member key the service sends that is not exactly a canonical ML-KEM-768 key: nothing is
    // sealed or sent.
    for (const QString &bad_key : {QString::fromLatin1(QByteArray(1183, 'k').toBase64()),
                                   QString::fromLatin1(QByteArray(1184, 'k').toBase64()).insert(8, QLatin1Char(' ')),
                                   QString::fromLatin1(QByteArray(1184, 'k').toBase64(QByteArray::OmitTrailingEquals))}) {
        // The three keys are 1183 bytes, one short; 1184 bytes with a space inside the base64; and
        // 1184 bytes without the closing "=". Qt's default decoder skips the space and accepts the
        // missing padding, so the last two still decode to the right length. Only a check of the
        // exact encoding catches them.
        SCOPED_TRACE(bad_key.left(12).toStdString());
        std::vector<teams::TeamVaultAccessMember> members = ada->state().vault_access_members;
        // Only bo's key is changed; the rest of the listing stays as the service sent it, so the
        // refusal can have no other cause.
        for (auto &m : members) {
            if (m.member_id == bo_member)
                m.access_public_key_b64 = bad_key;
        }
        host.service().queue_fault(QStringLiteral("/api/v1/team-vault-access"),
                                   vault_access_reply(team_id, ada->state().vault_access_vaults, members,
                                                      ada->state().vault_access_entries));
        ASSERT_TRUE(ada->ok(QStringLiteral("teams.refreshVaultAccess")));
        // The unlock must survive the refresh. Otherwise the save would be refused for want of an
        // unlock and never reach the key check.
        ASSERT_TRUE(ada->state().unlocked_tmk.has_value());
        // Cleared after the refresh, because listing and saving use the same path and the refresh
        // would count as a request sent.
        host.service().clear_requests();
        EXPECT_FALSE(ada->ok(QStringLiteral("teams.saveVaultAccess"), grant));
        EXPECT_EQ(ada->state().action_message, QStringLiteral("ML-KEM-768 public key has unexpected size"));
        EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/team-vault-access")).isEmpty());
    }
    // A genuine listing replaces the forged one, so the grant below uses bo's real key.
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.refreshVaultAccess")));

    // Copied before the save, since the follow-up refresh replaces the listing it is read from.
    const QString generation_before = ada->state().vault_access_vaults[0].authorization_generation;
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.saveVaultAccess"), grant)) << ada->state().action_message.toStdString();
    EXPECT_EQ(ada->state().action_message, QStringLiteral("Team Vault access updated."));
    const QJsonArray grants = host.service().teams_state().value("teams").toArray()[0].toObject().value("grants").toArray();
    bool bo_granted = false;
    for (const QJsonValue &g : grants) {
        // The write permission marks bo's grant, the only one made with it in this test.
        if (g.toObject().value("permission").toString() == u"write") {
            bo_granted = true;
            // Checks only the length of the sealed key the service stored. That its content is
            // right is shown below, when bo opens the Vault with it.
            EXPECT_EQ(g.toObject().value("sealed_tmk_bytes").toInt(), 1160);
            // Compared as numbers, because as text "10" would sort before "9".
            EXPECT_GT(g.toObject().value("authorization_generation").toString().toLongLong(),
                      generation_before.toLongLong());
        }
    }
    // The checks inside the loop do not run when no such grant exists, so its presence is asserted
    // separately.
    EXPECT_TRUE(bo_granted);

    // Bo opens the vault with nothing but the grant and his own password.
    const std::optional<vault::VaultUnlockedKeys> keys = open_with_grant(bo_account, shared->vault_id);
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->is_team);
    // Equal to the key made at seeding: the grant carried the right team key, not merely one that
    // can be opened.
    EXPECT_EQ(keys->tmk, shared->tmk);
    EXPECT_EQ(keys->root_dir_key, shared->root_dir_key);

    // A permission change needs no unlock and sends no key.
    ada->service.clear_vault_access_unlock();
    // Bo's entry has to show has_tmk_grant first, because that is what lets a permission change go
    // through without a key. Each round asks for a new listing; its result is ignored, since an
    // unsuccessful refresh only costs another round.
    ASSERT_TRUE(wait_until([&] {
        for (const auto &e : ada->state().vault_access_entries)
            if (e.member_id == bo_member && e.has_tmk_grant)
                return true;
        (void)ada->ok(QStringLiteral("teams.refreshVaultAccess"));
        return false;
    }, kWaitMs));
    host.service().clear_requests();
    QJsonObject to_read = grant;
    // insert() replaces the permission already in the object, so the Vault and the member stay
    // those of the grant.
    to_read.insert(QStringLiteral("permission"), QStringLiteral("read"));
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.saveVaultAccess"), to_read));
    // The first request after clearing is the update. A follow-up refresh may add later requests
    // to the same path, so front() is the right one to look at.
    const QJsonObject sent = QJsonDocument::fromJson(
        host.service().requests_to(QStringLiteral("/api/v1/team-vault-access")).front().body).object();
    EXPECT_FALSE(sent.contains(QStringLiteral("sealed_tmk_b64")));

    // Removing the access takes the grant: bo's next unlock is refused.
    ASSERT_TRUE(wait_until([&] { return !ada->state().vault_access_loading; }, kWaitMs));
    (void)ada->ok(QStringLiteral("teams.refreshVaultAccess"));
    // The unlock was dropped before the permission change and not renewed, so removing access also
    // works without the team key.
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.removeVaultAccess"),
                        {{QStringLiteral("vault_id"), shared->vault_id}, {QStringLiteral("member_id"), bo_member}}));
    // Asks the service directly instead of using open_with_grant, which would record the expected
    // refusal as a test failure.
    vault::VaultClient bo_again(seed.config(bo_account));
    EXPECT_FALSE(bo_again.unlock_vault(shared->vault_id, QStringLiteral("passphrase")).ok);

    // Unlocking another vault of the team moves the unlock there; a grant in the first then
    // needs its own unlock again.
    const std::optional<vault::testing::SeedVault> other =
        seed.team_vault(ada_account, ada_account, team_id, QStringLiteral("Other"));
    ASSERT_TRUE(other) << seed.last_error().toStdString();
    // The team is seeded again after the new Vault is made. The agent knows nothing of either
    // change until the two refreshes below.
    ASSERT_TRUE(host.service().teams_seed(team_id, QStringLiteral("Crew"), QStringLiteral("ada"),
                                          {QJsonObject{{QStringLiteral("username"), QStringLiteral("bo")}}}));
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.refreshMembers")));
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.refreshVaultAccess")));
    ASSERT_EQ(ada->state().vault_access_vaults.size(), 2u);
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.unlockVaultAccess"),
                        {{QStringLiteral("vault_id"), other->vault_id}, {QStringLiteral("secret"), ada_account.password}}));
    // Only one unlock is held at a time, and its id and name move to the new Vault together.
    EXPECT_EQ(ada->state().unlocked_vault_id, other->vault_id);
    EXPECT_EQ(ada->state().unlocked_vault_name, QStringLiteral("Other"));
    // Read again from the new listing, since the team has been seeded a second time.
    QString bo_again_member;
    for (const auto &m : ada->state().vault_access_members)
        bo_again_member = m.email == u"bo@example.test" ? m.member_id : bo_again_member;
    // Bo lost his access above, so this is a new grant and needs the key of "Shared". The key now
    // held belongs to "Other" and must not be used for it.
    EXPECT_FALSE(ada->ok(QStringLiteral("teams.saveVaultAccess"),
                         {{QStringLiteral("vault_id"), shared->vault_id}, {QStringLiteral("member_id"), bo_again_member},
                          {QStringLiteral("permission"), QStringLiteral("read")}}));
    EXPECT_EQ(ada->state().action_message, QStringLiteral("Unlock the selected team Vault before granting new access."));

    const QString log = logs.text();
    // Shows that the log was really captured; with an empty text the absence checks below would
    // pass without proving anything.
    EXPECT_TRUE(log.contains(QStringLiteral("desktop_agent teams vault_access_update_ok")));
    // Keys could be written as hex or as base64, so the team key is searched for in both forms.
    const auto hex = [](const auto &bytes) {
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size())).toHex());
    };
    const auto b64 = [](const auto &bytes) {
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size())).toBase64());
    };
    // Of the public key only the first 64 base64 characters are searched, so a shortened copy in a
    // log line is found too.
    expect_none_in(log, {ada_account.password, bo_account.password, ada_account.recovery_phrase,
                         ada_account.cookie, bo_account.cookie, hex(shared->tmk), b64(shared->tmk),
                         b64(bo_account.access_public_key).left(64), QStringLiteral("ada@example.test"),
                         QStringLiteral("bo@example.test"), team_id, shared->vault_id, bo_member,
                         QString::fromLatin1(host.service().teams_state().value("teams").toArray()[0]
                                                 .toObject().value("owner").toString().toLatin1())});
}

// A member listed on a Vault without a key grant (a row the service keeps for the permission
// alone) needs a sealed key like a new member; and the invite of a member who may not manage
// members never leaves the agent.
TEST_F(AgentTeamsServiceTest, ARowWithoutAGrantIsSealedOnlyAfterAnUnlockAndAnUnmanagedInviteSendsNothing)
{
    const QString team_id = QStringLiteral("4b0c2f6e-2a8d-4f7e-9c1b-6d5e3a2f1b90");
    const std::optional<SeededTeam> seeded = seed_team(team_id);
    ASSERT_TRUE(seeded) << seed.last_error().toStdString();
    const vault::testing::SeedAccount &ada_account = seeded->ada;
    const vault::testing::SeedAccount &bo_account = seeded->bo;
    const vault::testing::SeedVault *shared = &seeded->shared;
    // The path serves both the listing and the update. That is why the record of requests is
    // cleared after each refresh and before each save.
    const QString access_path = QStringLiteral("/api/v1/team-vault-access");

    auto ada = agent(QStringLiteral("ada"), ada_account.cookie);
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.refreshWorkspaces")));
    ASSERT_TRUE(ada->service.select_workspace(team_id));
    // Loading must have ended as well, so that a refresh still under way does not take the forged
    // reply queued below.
    ASSERT_TRUE(wait_until([&] { return ada->state().vault_access_team_id == team_id
                                        && !ada->state().vault_access_loading; }, kWaitMs));
    QString bo_member;
    for (const auto &m : ada->state().vault_access_members)
        bo_member = m.email == u"bo@example.test" ? m.member_id : bo_member;
    ASSERT_FALSE(bo_member.isEmpty());

    // The listing as the service would send it with bo's row kept but no grant behind it. Our
    // refresh takes the forged reply unless a follow-up refresh came first: then it is forged
    // again, so none is left for a later request.
    const auto forge_row_without_grant = [&] {
        // Starts from the entries now listed and adds one for bo, so the owner's entry stays in
        // place.
        std::vector<teams::TeamVaultAccessEntry> entries = ada->state().vault_access_entries;
        teams::TeamVaultAccessEntry row;
        row.vault_id = shared->vault_id;
        row.member_id = bo_member;
        row.member_email = QStringLiteral("bo@example.test");
        row.member_status = QStringLiteral("active");
        row.permission = QStringLiteral("read");
        // The point of the forgery: bo has a permission on the Vault but no key behind it.
        row.has_tmk_grant = false;
        entries.push_back(row);
        host.service().queue_fault(access_path, vault_access_reply(team_id, ada->state().vault_access_vaults,
                                                                   ada->state().vault_access_members, entries));
        if (!ada->ok(QStringLiteral("teams.refreshVaultAccess")))
            return false;
        // Success means the agent now lists bo's row without a grant. If another refresh took the
        // forged reply, this one brought the real listing and the helper reports false.
        for (const auto &e : ada->state().vault_access_entries) {
            if (e.vault_id == shared->vault_id && e.member_id == bo_member)
                return !e.has_tmk_grant;
        }
        return false;
    };
    const auto list_row_without_grant = [&] {
        // A few attempts are enough, since a try is lost only when a follow-up refresh comes in
        // between.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (forge_row_without_grant())
                return true;
        }
        return false;
    };
    const QJsonObject to_write{{QStringLiteral("vault_id"), shared->vault_id},
                               {QStringLiteral("member_id"), bo_member},
                               {QStringLiteral("permission"), QStringLiteral("write")}};

    ASSERT_TRUE(list_row_without_grant());
    // Forging the listing used the same path, so its requests are removed before the save is
    // judged.
    host.service().clear_requests();
    EXPECT_FALSE(ada->ok(QStringLiteral("teams.saveVaultAccess"), to_write));
    EXPECT_EQ(ada->state().action_message, QStringLiteral("Unlock the selected team Vault before granting new access."));
    EXPECT_TRUE(host.service().requests_to(access_path).isEmpty());
    // The refusal must release the action, otherwise the unlock that follows could not run.
    EXPECT_FALSE(ada->state().action_busy);

    ASSERT_TRUE(ada->ok(QStringLiteral("teams.unlockVaultAccess"),
                        {{QStringLiteral("vault_id"), shared->vault_id}, {QStringLiteral("secret"), ada_account.password}}))
        << ada->state().action_message.toStdString();
    // Any refresh that follows the unlock is left to finish, so it can neither take the next
    // forged reply nor overwrite the forged row.
    ASSERT_TRUE(wait_until([&] { return !ada->state().vault_access_loading; }, kWaitMs));
    ASSERT_TRUE(list_row_without_grant());
    // With the key still held after the forged refresh, the save below differs from the refused
    // one only by the unlock.
    ASSERT_TRUE(ada->state().unlocked_tmk.has_value());
    host.service().clear_requests();
    ASSERT_TRUE(ada->ok(QStringLiteral("teams.saveVaultAccess"), to_write)) << ada->state().action_message.toStdString();
    EXPECT_EQ(ada->state().action_message, QStringLiteral("Team Vault access updated."));
    const auto sent = host.service().requests_to(access_path);
    ASSERT_FALSE(sent.isEmpty());
    // The first request is the update itself; a follow-up listing could only come after it.
    const QJsonObject body = QJsonDocument::fromJson(sent.front().body).object();
    EXPECT_EQ(body.value(QStringLiteral("permission")).toString(), QStringLiteral("write"));
    // Bo's row existed already, yet a sealed key is sent. In the previous test the same kind of
    // change sent none, because there the row had a grant behind it.
    EXPECT_EQ(QByteArray::fromBase64(body.value(QStringLiteral("sealed_tmk_b64")).toString().toLatin1()).size(), 1160);
    EXPECT_EQ(body.value(QStringLiteral("tmk_wrap_algorithm")).toInt(), 2);
    // The grant opens the Vault for bo with his own password.
    const std::optional<vault::VaultUnlockedKeys> keys = open_with_grant(bo_account, shared->vault_id);
    ASSERT_TRUE(keys);
    // The key bo opens is the one the Vault was seeded with, so the sealed bytes were made for him
    // and from the right key.
    EXPECT_EQ(keys->tmk, shared->tmk);

    // Bo is a plain member: his invite is refused here, and the service hears nothing of it.
    auto bo = agent(QStringLiteral("bo"), bo_account.cookie);
    ASSERT_TRUE(bo->ok(QStringLiteral("teams.refreshWorkspaces")));
    ASSERT_TRUE(bo->service.select_workspace(team_id));
    // The follow-ups of the selection must be over, because the check below allows no request of
    // any kind and a late refresh would break it.
    ASSERT_TRUE(wait_until([&] {
        const auto &s = bo->state();
        return !s.workspaces_loading && !s.members_loading && !s.vault_access_loading && !s.action_busy;
    }, kWaitMs));
    // The number of members at the service is taken before the invite and compared afterwards, so
    // a change made by any route would show.
    const qsizetype members_before = host.service().teams_state().value("teams").toArray()[0].toObject()
                                         .value("members").toArray().size();
    host.service().clear_requests();
    EXPECT_FALSE(bo->ok(QStringLiteral("teams.inviteMember"),
                        {{QStringLiteral("email"), QStringLiteral("cy@example.test")},
                         {QStringLiteral("role"), QStringLiteral("Zazuv")}}));
    EXPECT_EQ(bo->state().action_message, QStringLiteral("You do not have permission to invite team members."));
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/create-team-member")).isEmpty());
    // Stricter than the check on the one path above: the agent may not contact the service at all
    // for a refused invite.
    EXPECT_TRUE(host.service().requests().isEmpty());
    EXPECT_FALSE(bo->state().action_busy);
    EXPECT_EQ(host.service().teams_state().value("teams").toArray()[0].toObject().value("members").toArray().size(),
              members_before);
}

// Calls the worker's functions directly on a database file, without a service, a pool or a
// network. The contexts are saved one by one, and what was written before a refusal stays.
TEST(AgentTeamsWorker, SavesContextsInOrderAndStopsAtTheFirstRefusal)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.sqlite"));
    // All contexts belong to the same account; only the workspace id and the kind differ.
    const auto context = [](const QString &id, DesktopWorkspaceContext::Kind kind) {
        DesktopWorkspaceContext c;
        c.global_account_guid = QStringLiteral("acct");
        c.workspace_id = id;
        c.kind = kind;
        return c;
    };
    using Kind = DesktopWorkspaceContext::Kind;
    // The second of the three contexts has an empty id and is refused. It stands in the middle on
    // purpose, so the test can tell what was saved before the refusal from what would have come
    // after it.
    AgentTeamWorkspacePersistenceRequest request{path, true, QStringLiteral("acct"),
                                                 {context(QStringLiteral("private_workspace"), Kind::Private),
                                                  context(QString(), Kind::Team),
                                                  context(QStringLiteral("t2"), Kind::Team)},
                                                 QStringLiteral("t2")};
    const AgentTeamWorkspacePersistenceResult refused = AgentTeamsWorkerService::persist_workspaces(request);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, QStringLiteral("Global account GUID and workspace ID are required"));
    // A separate store on the same file, so the rows are read from the database and not from the
    // result of the call.
    SqliteDesktopStateStore store(path);
    ASSERT_TRUE(store.open());
    EXPECT_TRUE(store.workspace_context(QStringLiteral("acct"), QStringLiteral("private_workspace")));
    // The third context is valid but was never reached, and the active workspace "t2" is not
    // recorded either.
    EXPECT_FALSE(store.workspace_context(QStringLiteral("acct"), QStringLiteral("t2")));
    QString error;
    // The active workspace was not written, so the personal one answers.
    EXPECT_EQ(AgentTeamsWorkerService::read_active_workspace(path, true, QStringLiteral("acct"), &error),
              QStringLiteral("private_workspace"));
    // Removes the invalid context at index 1 and sends the same request again. The private
    // workspace is already stored, so this also shows that saving it twice is accepted.
    request.workspace_contexts.erase(request.workspace_contexts.begin() + 1);
    EXPECT_TRUE(AgentTeamsWorkerService::persist_workspaces(request).ok);
    EXPECT_EQ(AgentTeamsWorkerService::read_active_workspace(path, true, QStringLiteral("acct"), &error),
              QStringLiteral("t2"));
    // Closed or without an account: nothing read, nothing written.
    EXPECT_TRUE(AgentTeamsWorkerService::read_active_workspace(path, false, QStringLiteral("acct"), &error).isEmpty());
    // An account id made of spaces counts as none, just as a closed store gives no answer.
    EXPECT_TRUE(AgentTeamsWorkerService::read_active_workspace(path, true, QStringLiteral(" "), &error).isEmpty());
}

// A team's requests go to its home region only at an origin the agent already knows; an
// address known only from the team's own row gets neither the request nor the cookie.
TEST(AgentTeamsRouting, ATeamIsAddressedToItsHomeRegionOnlyAtAKnownOrigin)
{
    // The agent's own origin is the EU one. US is the second configured region, and any other
    // code, such as ZZ below, is unknown to it.
    DesktopConfig config = DesktopConfig::production_defaults();
    config.bootstrap_app_base_url = QUrl(QStringLiteral("https://eu.teams.example.test/"));
    config.bootstrap_api_base_url = QUrl(QStringLiteral("https://api.eu.teams.example.test/"));
    // An unusual value, so that finding it in the results shows it was carried over from this
    // configuration and is not some default.
    config.network_timeout_ms = 12345;
    for (const char *region : {"EU", "US"}) {
        DesktopVerticalEndpoint endpoint;
        endpoint.code = QString::fromLatin1(region);
        endpoint.app_base_url = QUrl(QStringLiteral("https://%1.teams.example.test/").arg(endpoint.code.toLower()));
        endpoint.api_base_url = QUrl(QStringLiteral("https://api.%1.teams.example.test/").arg(endpoint.code.toLower()));
        // Stored under the region code, which is what a team's home_vertical is looked up by.
        config.verticals.insert(endpoint.code, endpoint);
    }
    DesktopEndpointResolver resolver(config, nullptr);
    DesktopActiveSession session;
    session.home_vertical = QStringLiteral(" eu ");
    session.global_account_guid = QStringLiteral("acct");
    session.app_base_url = config.bootstrap_app_base_url;
    session.api_base_url = config.bootstrap_api_base_url;
    // The resolver is built without a store, so the active session has to be given to it directly.
    resolver.set_active_session_override(session);
    test::InMemorySecureStore secrets;
    QNetworkAccessManager network;
    DesktopSessionClient session_client(config.bootstrap_api_base_url, &secrets, &network, nullptr);
    QString error;
    ASSERT_TRUE(session_client.adopt_rotated_session_cookie(QStringLiteral("cookie-1"), &error, false));
    AgentAuthRuntimeService auth(1000, 1800000);
    AgentTeamsRuntimeService teams_service;
    const AgentSessionWorkspaceContext context(
        AgentSessionWorkspaceContext::Dependencies{&resolver, &session_client, &auth, &teams_service});

    // The configuration without a workspace: the session's own region, cookie and timeout. The
    // cases below compare against the same host whenever a team's address is not accepted.
    const teams::TeamsClientConfig home = context.teams_config();
    EXPECT_EQ(home.base_url.host(), QStringLiteral("api.eu.teams.example.test"));
    EXPECT_EQ(home.session_cookie, QStringLiteral("cookie-1"));
    EXPECT_EQ(home.timeout_ms, 12345);

    // Holds the three address fields of a team's row and the host that must come out; an empty
    // string means the row does not state the field.
    struct Case
    {
        const char *name;
        const char *home_vertical;
        const char *home_app_host;
        const char *open_url;
        const char *expected_host;
    };
    // US is configured, so its team goes to api.us. ZZ is not, so the host named in its row is
    // ignored and the request stays at api.eu. The foreign open URL is ignored in the same way,
    // and the session's own host leads to api.eu as well.
    for (const Case &c : {Case{"a configured region", "US", "", "", "api.us.teams.example.test"},
                          Case{"an unknown region's own host", "ZZ", "evil.example.net", "", "api.eu.teams.example.test"},
                          Case{"an open URL elsewhere", "", "", "https://evil.example.net/t", "api.eu.teams.example.test"},
                          Case{"the session's own origin", "", "api.eu.teams.example.test", "", "api.eu.teams.example.test"}}) {
        SCOPED_TRACE(c.name);
        // A new workspace for each case, so no address field is carried over from the one before.
        teams::TeamWorkspace workspace;
        workspace.workspace_id = QStringLiteral("t1");
        workspace.home_vertical = QString::fromLatin1(c.home_vertical);
        workspace.home_app_host = QString::fromLatin1(c.home_app_host);
        workspace.open_url = QUrl(QString::fromLatin1(c.open_url));
        const teams::TeamsClientConfig routed = context.teams_config_for_workspace(workspace);
        EXPECT_EQ(routed.base_url.host(), QString::fromLatin1(c.expected_host));
        EXPECT_EQ(routed.timeout_ms, 12345);
        const vault::VaultClientConfig vault = context.vault_config_for_workspace(workspace);
        // Vault requests for the team must go to the same origin with the same cookie as its teams
        // requests; a difference would mean that one of them skipped the origin check.
        EXPECT_EQ(vault.api_base_url, routed.base_url);
        EXPECT_EQ(vault.session_cookie, routed.session_cookie);
    }

    // The workspace look-ups read the teams state: trimmed ids, exact letter case.
    teams::TeamWorkspace listed;
    // The id mixes upper and lower case, so the look-up in small letters below differs from it
    // only in case.
    listed.workspace_id = QStringLiteral("Team-1");
    // The list is written straight into the state; the look-ups read it without any refresh.
    teams_service.state().workspaces = {listed};
    EXPECT_NE(context.team_workspace_for_id(QStringLiteral(" Team-1 ")), nullptr);
    EXPECT_EQ(context.team_workspace_for_id(QStringLiteral("team-1")), nullptr);
    // A listed workspace is not enough: nothing is selected until the id is set on the next line.
    EXPECT_EQ(context.selected_team_workspace(), nullptr);
    teams_service.state().selected_workspace_id = QStringLiteral("Team-1");
    // Compares addresses: the look-up returns the element in the state itself, so the pointer must
    // not be kept once the list is replaced.
    EXPECT_EQ(context.selected_team_workspace(), &teams_service.state().workspaces[0]);
}

} // namespace agent_teams_service_test
} // namespace vorlen::desktop::agent_detail
