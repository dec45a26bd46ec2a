// The devservice's teams model on its own terms: who may reach which team route, the
// capabilities it derives from a role, the grant rules and the cascades of leaving and removal.

#include "devservice/core/dev_service_host.h"

#include "desktop_client/vault/vault_crypto.h"
#include "support/vault_devservice_seed.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace vorlen::devservice::dev_service_teams_test {

using desktop::vault::testing::SeedAccount;
using desktop::vault::testing::VaultDevServiceSeed;

// What one request came back with. Both fields have harmless defaults, so a failed request shows
// up as a mismatch in the test's expectations and not as a crash.
struct Answer
{
    // Stays 0 when no HTTP status was received, for example after a timeout, because an unset
    // attribute converts to 0.
    int status = 0;
    QJsonDocument body;
    // Gives an empty string when the body is an array, is not JSON or has no "error" key, so it
    // can be compared without checking the body first.
    QString error() const { return body.object().value(QStringLiteral("error")).toString(); }
};

// Any verb with a JSON body and any headers, as the real clients send them.
class RawCaller
{
public:
    explicit RawCaller(QUrl base) : base_(std::move(base)) {}

    // Sends one request and blocks until it has finished, by running a nested event loop around
    // Qt's asynchronous reply. An empty cookie or generation means that the header is left out
    // altogether, not sent empty.
    Answer send(const QByteArray &verb, const QString &path, const QString &cookie,
                const QJsonObject &body = {}, const QByteArray &generation = {})
    {
        QNetworkRequest request(base_.resolved(QUrl(path)));
        if (!cookie.isEmpty())
            request.setRawHeader("Cookie", "vf_sid=" + cookie.toUtf8());
        if (!generation.isEmpty())
            request.setRawHeader("X-VorlenFile-Vault-Authorization-Generation", generation);
        QByteArray payload;
        // A GET goes out with neither body nor content type. With any other verb the default body
        // is still sent, as an empty JSON object.
        if (verb != "GET") {
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
            payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
        }
        // sendCustomRequest is used because the DELETE routes here take a JSON body, which
        // deleteResource cannot carry.
        QNetworkReply *reply = verb == "GET" ? network_.get(request)
                                             : network_.sendCustomRequest(request, verb, payload);
        QEventLoop loop;
        // Gives up after ten seconds, and the answer then has status 0. The loop is the timer's
        // receiver, so a late timeout cannot reach a loop that is already gone.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A reply that had already finished would not emit the signal again, and the loop would
        // then sit out the whole ten seconds.
        if (!reply->isFinished())
            loop.exec();
        Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                      QJsonDocument::fromJson(reply->readAll())};
        reply->deleteLater();
        return answer;
    }

private:
    QUrl base_;
    QNetworkAccessManager network_;
};

// GoogleTest builds a new fixture for each test, so every test has its own host, accounts and
// team, and the destructive calls in one cannot disturb another.
class DevServiceTeamsTest : public ::testing::Test
{
protected:
    // Run by the framework before each test, and called again by the two tests that need the crew
    // back after team_vault. It therefore has to work on a host that already holds these accounts
    // and this team; the account map simply has its entries replaced.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        // Six accounts but only five memberships: "outsider" has a valid session and no row in the
        // team, so its refusals come from membership and not from login.
        for (const char *name : {"owner", "lead", "admin", "plain", "invited", "outsider"})
            accounts.insert(QString::fromLatin1(name), seed.account(QString::fromLatin1(name)));
        // The owner is passed apart from the member list. Only "invited" carries a status; the
        // tests treat the other rows as full members.
        ASSERT_TRUE(host.service().teams_seed(
            kTeam, QStringLiteral("Crew"), QStringLiteral("owner"),
            {QJsonObject{{"username", "lead"}, {"role", "Manage Teams"}},
             QJsonObject{{"username", "admin"}, {"role", "Manage Members"}},
             QJsonObject{{"username", "plain"}, {"role", "Zazuv"}},
             QJsonObject{{"username", "invited"}, {"role", "Zazuv"}, {"status", "invited"}}}));
    }

    QString cookie(const char *name) { return accounts.value(QString::fromLatin1(name)).cookie; }

    // Asks the get-teams route with the person's own session, so the flags are those that this
    // caller is shown. The result is empty when the team is not listed, which the removal test
    // relies on.
    QJsonObject team_entry(const char *name)
    {
        const Answer listed = caller.send("GET", QStringLiteral("/api/v1/get-teams"), cookie(name));
        for (const QJsonValue &entry : listed.body.array()) {
            if (entry.toObject().value(QStringLiteral("id")).toString() == kTeam)
                return entry.toObject();
        }
        return {};
    }

    // Reads the service's state directly, so it works whatever the roles allow. It turns a
    // username into an account guid and then into the id of the membership row; that row id is
    // what the routes take as member_guid or member_id. The first match in any team wins, which is
    // enough while each account is in one team, and an unknown user gives an empty string.
    QString membership_of(const QString &username)
    {
        const QString guid = host.service().account_guid(username);
        for (const QJsonValue &team : host.service().teams_state().value("teams").toArray()) {
            for (const QJsonValue &m : team.toObject().value("members").toArray()) {
                if (m.toObject().value("global_account_guid").toString() == guid)
                    return m.toObject().value("id").toString();
            }
        }
        return {};
    }

    const QString kTeam = QStringLiteral("0b7f6f9e-3c2a-4d5b-8e1f-2a3b4c5d6e7f");
    // The host must be declared before the seed and the caller, because members are initialised in
    // declaration order and both initialisers use it. It is also destroyed after them.
    DevServiceHost host;
    VaultDevServiceSeed seed{host};
    RawCaller caller{host.base_url()};
    QHash<QString, SeedAccount> accounts;
};

// Runs 13 routes for two callers, 26 refusals in all, and expects the same status and error code
// each time.
TEST_F(DevServiceTeamsTest, EveryTeamRouteRefusesOutsidersAndInvitedMembers)
{
    // The GET routes name the team in the query, while the other verbs name it in the JSON body.
    const QString q = QStringLiteral("?team_id=") + kTeam;
    struct Route
    {
        QByteArray verb;
        QString path;
        QJsonObject body;
    };
    // The ids "m" and "v" are made up, and the vault POST carries no generation header. Expecting
    // team_access_denied even so pins the order of checks: membership is decided before a member,
    // vault or generation is looked at.
    const Route routes[] = {
        {"GET", QStringLiteral("/api/v1/get-team-members") + q, {}},
        {"GET", QStringLiteral("/api/v1/team-vault-access") + q, {}},
        {"GET", QStringLiteral("/api/v1/get-team-entitlements") + q, {}},
        {"GET", QStringLiteral("/api/v1/get-team-account-settings") + q, {}},
        {"GET", QStringLiteral("/api/v1/active-file-passes") + q, {}},
        {"POST", QStringLiteral("/api/v1/rename-team"), {{"team_id", kTeam}, {"team_name", "X"}}},
        {"DELETE", QStringLiteral("/api/v1/delete-team"), {{"team_id", kTeam}}},
        {"DELETE", QStringLiteral("/api/v1/leave-team"), {{"team_id", kTeam}}},
        {"POST", QStringLiteral("/api/v1/create-team-member"),
         {{"team_id", kTeam}, {"email", "new@example.test"}, {"role", "Zazuv"}}},
        {"POST", QStringLiteral("/api/v1/update-team-member-permissions"),
         {{"team_id", kTeam}, {"member_guid", "m"}, {"new_role", "Zazuv"}}},
        {"DELETE", QStringLiteral("/api/v1/remove-team-member"), {{"team_id", kTeam}, {"member_guid", "m"}}},
        {"POST", QStringLiteral("/api/v1/team-vault-access"),
         {{"team_id", kTeam}, {"vault_id", "v"}, {"member_id", "m"}, {"permission", "read"}}},
        {"DELETE", QStringLiteral("/api/v1/team-vault-access"), {{"team_id", kTeam}, {"vault_id", "v"}, {"member_id", "m"}}},
    };
    // The outsider has no row and the invited account has one that is still pending. Both must get
    // the same answer, so an invitation alone opens none of these routes.
    for (const char *who : {"outsider", "invited"}) {
        for (const Route &route : routes) {
            SCOPED_TRACE(std::string(who) + " " + route.verb.toStdString() + " " + route.path.toStdString());
            const Answer answer = caller.send(route.verb, route.path, cookie(who), route.body);
            EXPECT_EQ(answer.status, 403);
            EXPECT_EQ(answer.error(), QStringLiteral("team_access_denied"));
        }
    }
    // A relay code in the team's name is refused the same way.
    QNetworkRequest request(host.base_url().resolved(QUrl(QStringLiteral("/api/v1/create-fp-auth-code"))));
    request.setRawHeader("Cookie", "vf_sid=" + cookie("outsider").toUtf8());
    // This route takes a form, so the request is built by hand; RawCaller sends only JSON. The
    // team id is hex digits and hyphens and needs no percent-encoding.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QNetworkAccessManager network;
    QNetworkReply *reply = network.post(request, "file_size=10&team_id=" + kTeam.toUtf8());
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 403);
    reply->deleteLater();
    // Without a session: 401 before anything else.
    EXPECT_EQ(caller.send("GET", QStringLiteral("/api/v1/get-teams"), QString()).status, 401);
}

TEST_F(DevServiceTeamsTest, CapabilitiesFollowTheRole)
{
    // The flags stand in the order in which they are checked below; "remove" is compared with
    // can_delete_team. The row for "admin", for example, expects only manage_members and leave to
    // be true.
    struct Case
    {
        const char *who;
        bool owner, manage_team, manage_members, create_vault, leave, remove;
    };
    for (const Case &c : {Case{"owner", true, true, true, true, false, true},
                          Case{"lead", false, true, true, true, true, false},
                          Case{"admin", false, false, true, false, true, false},
                          Case{"plain", false, false, false, false, true, false}}) {
        SCOPED_TRACE(c.who);
        const QJsonObject entry = team_entry(c.who);
        // A missing key reads as false, so an empty entry would satisfy every expected false
        // below. This check stops that.
        ASSERT_FALSE(entry.isEmpty());
        EXPECT_EQ(entry.value("is_owner").toBool(), c.owner);
        EXPECT_EQ(entry.value("can_manage_team").toBool(), c.manage_team);
        EXPECT_EQ(entry.value("can_manage_team_members").toBool(), c.manage_members);
        EXPECT_EQ(entry.value("can_create_team_vault").toBool(), c.create_vault);
        EXPECT_EQ(entry.value("can_leave_team").toBool(), c.leave);
        EXPECT_EQ(entry.value("can_delete_team").toBool(), c.remove);
        // False for all four roles, the owner included.
        EXPECT_FALSE(entry.value("can_create_team").toBool());
        EXPECT_FALSE(entry.value("can_request_team_migration").toBool());
    }
    // The invited member sees the team, with nothing allowed yet.
    const QJsonObject invited = team_entry("invited");
    // Also proves that the entry was found, without which the false expected next would mean
    // nothing.
    EXPECT_EQ(invited.value("status").toString(), QStringLiteral("invited"));
    EXPECT_FALSE(invited.value("can_leave_team").toBool());
    // The personal workspace alone creates teams; the owner cannot leave.
    EXPECT_EQ(caller.send("DELETE", QStringLiteral("/api/v1/leave-team"), cookie("owner"), {{"team_id", kTeam}}).error(),
              QStringLiteral("team_owner_cannot_leave"));
    // This body and the next differ only in their last key. Naming a team gives 403, while an
    // unknown key gives 400.
    EXPECT_EQ(caller.send("POST", QStringLiteral("/api/v1/create-team"), cookie("owner"),
                          {{"team_name", "Sub"}, {"require_same_region_members", false}, {"team_id", kTeam}})
                  .status,
              403);
    EXPECT_EQ(caller.send("POST", QStringLiteral("/api/v1/create-team"), cookie("owner"),
                          {{"team_name", "Sub"}, {"require_same_region_members", false}, {"extra", 1}})
                  .status,
              400);
    // Members management: a "Manage Members" cannot hand out "Manage Teams"; nobody re-roles
    // the owner or themselves.
    EXPECT_EQ(caller.send("POST", QStringLiteral("/api/v1/create-team-member"), cookie("admin"),
                          {{"team_id", kTeam}, {"email", "x@example.test"}, {"role", "Manage Teams"}})
                  .error(),
              QStringLiteral("team_permission_required"));
    // The address differs from the existing member's only in case, so the duplicate check must
    // ignore case. The role is one that "admin" may hand out, which leaves the duplicate as the
    // reason for refusal.
    EXPECT_EQ(caller.send("POST", QStringLiteral("/api/v1/create-team-member"), cookie("admin"),
                          {{"team_id", kTeam}, {"email", "PLAIN@example.test"}, {"role", "Zazuv"}})
                  .error(),
              QStringLiteral("team_member_exists"));
    // "lead" may manage members, as the table above shows, so the refusal is due to the target
    // being the owner.
    EXPECT_EQ(caller.send("POST", QStringLiteral("/api/v1/update-team-member-permissions"), cookie("lead"),
                          {{"team_id", kTeam}, {"member_guid", membership_of("owner")}, {"new_role", "Zazuv"}})
                  .error(),
              QStringLiteral("team_permission_required"));
    EXPECT_EQ(caller.send("POST", QStringLiteral("/api/v1/update-team-member-permissions"), cookie("lead"),
                          {{"team_id", kTeam}, {"member_guid", "nobody"}, {"new_role", "Zazuv"}})
                  .error(),
              QStringLiteral("team_member_not_found"));
    // A full member without the right gets team_permission_required, not the team_access_denied
    // given to outsiders.
    EXPECT_EQ(caller.send("GET", QStringLiteral("/api/v1/get-team-members?team_id=") + kTeam, cookie("plain")).error(),
              QStringLiteral("team_permission_required"));
    // A team with a live vault cannot be deleted.
    SeedAccount owner = accounts.value(QStringLiteral("owner"));
    ASSERT_TRUE(seed.first_personal_vault(owner, QStringLiteral("Own")));
    ASSERT_TRUE(seed.team_vault(owner, owner, kTeam, QStringLiteral("Shared")));
    EXPECT_EQ(caller.send("DELETE", QStringLiteral("/api/v1/delete-team"), cookie("owner"), {{"team_id", kTeam}}).error(),
              QStringLiteral("team_has_vaults"));
}

TEST_F(DevServiceTeamsTest, GrantsNeedTheCurrentGenerationAndAWellFormedSeal)
{
    // These are copies, separate from the map's entries. The seed calls work on them, and plain's
    // public key is later read from this copy.
    SeedAccount owner = accounts.value(QStringLiteral("owner"));
    SeedAccount plain = accounts.value(QStringLiteral("plain"));
    ASSERT_TRUE(seed.first_personal_vault(owner, QStringLiteral("Own")));
    ASSERT_TRUE(seed.first_personal_vault(plain, QStringLiteral("Mine")));
    const auto vault = seed.team_vault(owner, owner, kTeam, QStringLiteral("Shared"));
    ASSERT_TRUE(vault) << seed.last_error().toStdString();
    // team_vault seeded the team again with the owner alone; the crew comes back.
    SetUp();
    // Must follow the second SetUp: until then "plain" has no row in the team and the id would be
    // empty.
    const QString member = membership_of(QStringLiteral("plain"));
    // Fetches the value anew on each call. It reads the first vault listed, which is the right one
    // because the team has only one, and it arrives as a string, hence the conversions to a number
    // below.
    const auto generation = [&] {
        const Answer access =
            caller.send("GET", QStringLiteral("/api/v1/team-vault-access?team_id=") + kTeam, cookie("owner"));
        return access.body.object().value("vaults").toArray()[0].toObject().value("authorization_generation").toString();
    };
    const QString sealed = desktop::vault::seal_team_member_tmk_grant_b64(plain.access_public_key, vault->tmk);
    const QJsonObject base{{"team_id", kTeam}, {"vault_id", vault->vault_id}, {"member_id", member}, {"permission", "write"}};
    // Copies the base and lets the extra keys replace those of the same name, so {"permission",
    // "read"} overrides "write" and leaves the rest alone.
    const auto with = [&](QJsonObject extra) {
        QJsonObject body = base;
        for (auto it = extra.begin(); it != extra.end(); ++it)
            body.insert(it.key(), it.value());
        return body;
    };
    const QString g1 = generation();
    struct Case
    {
        const char *name;
        QJsonObject body;
        QByteArray generation;
        int status;
        const char *error;
    };
    // The base64 is valid, so the refusal has to come from the decoded bytes.
    const QByteArray short_grant = QByteArray(1159, 'a').toBase64();
    // Each row breaks one rule. The stale row sends g1 + 1: if g1 were 3 it would send 4, so a
    // number ahead of the current one is refused as well. The owner's row has no seal either, yet
    // expects 403 and not the 400 for an absent grant.
    const Case cases[] = {
        {"stale generation", with({{"sealed_tmk_b64", sealed}, {"tmk_version", 1}, {"tmk_wrap_algorithm", 2}}),
         QByteArray::number(g1.toLongLong() + 1), 409, "vault_authorization_generation_stale"},
        {"no grant for a member without one", base, g1.toUtf8(), 400, "team_vault_grant_required"},
        {"1159 bytes", with({{"sealed_tmk_b64", QString::fromLatin1(short_grant)}, {"tmk_version", 1}, {"tmk_wrap_algorithm", 2}}),
         g1.toUtf8(), 400, "invalid_request"},
        {"form 1", with({{"sealed_tmk_b64", sealed}, {"tmk_version", 1}, {"tmk_wrap_algorithm", 1}}), g1.toUtf8(),
         400, "invalid_request"},
        {"the owner's row", with({{"member_id", membership_of("owner")}}), g1.toUtf8(), 403, "team_permission_required"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = caller.send("POST", QStringLiteral("/api/v1/team-vault-access"), cookie("owner"), c.body, c.generation);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.error(), QString::fromLatin1(c.error));
        // It also keeps g1 current for the rows that follow.
        EXPECT_EQ(generation(), g1) << "a refusal changes nothing";
    }
    // The same body as the stale row, now with the current generation, so the header alone decides
    // between 409 and 200.
    const Answer granted = caller.send("POST", QStringLiteral("/api/v1/team-vault-access"), cookie("owner"),
                                       with({{"sealed_tmk_b64", sealed}, {"tmk_version", 1}, {"tmk_wrap_algorithm", 2}}), g1.toUtf8());
    ASSERT_EQ(granted.status, 200);
    const QString g2 = generation();
    EXPECT_EQ(g2.toLongLong(), g1.toLongLong() + 1);
    // With a grant held, a permission change carries no seal.
    ASSERT_EQ(caller.send("POST", QStringLiteral("/api/v1/team-vault-access"), cookie("owner"), with({{"permission", "read"}}), g2.toUtf8()).status, 200);

    // Leaving takes the member's grants and raises the generation.
    const QString g3 = generation();
    ASSERT_EQ(caller.send("DELETE", QStringLiteral("/api/v1/leave-team"), cookie("plain"), {{"team_id", kTeam}}).status, 200);
    EXPECT_EQ(generation().toLongLong(), g3.toLongLong() + 1);
    const QJsonArray grants = host.service().teams_state().value("teams").toArray()[0].toObject().value("grants").toArray();
    EXPECT_EQ(grants.size(), 1) << "the owner's alone";
    // The removal test opens a team vault with the same passphrase while a grant is held, so the
    // failure here comes from the lost grant.
    desktop::vault::VaultClient plain_client(seed.config(plain));
    EXPECT_FALSE(plain_client.unlock_vault(vault->vault_id, QStringLiteral("passphrase")).ok);
}

TEST_F(DevServiceTeamsTest, RemovalTakesTheMembersGrantsToo)
{
    SeedAccount owner = accounts.value(QStringLiteral("owner"));
    SeedAccount admin = accounts.value(QStringLiteral("admin"));
    ASSERT_TRUE(seed.first_personal_vault(owner, QStringLiteral("Own")));
    ASSERT_TRUE(seed.first_personal_vault(admin, QStringLiteral("Mine")));
    const auto vault = seed.team_vault(owner, owner, kTeam, QStringLiteral("Shared"));
    ASSERT_TRUE(vault);
    // Brings back the rows of "admin", who is to be removed, and "lead", who removes them. The
    // vault outlives the reseeding, as the unlock below shows.
    SetUp();
    // Stores the grant through the service itself, so no generation has to be fetched for it.
    ASSERT_TRUE(host.service().vault_team_grants(vault->vault_id, QStringLiteral("admin"),
        desktop::vault::seal_team_member_tmk_grant_b64(admin.access_public_key, vault->tmk), 2));
    desktop::vault::VaultClient admin_client(seed.config(admin));
    // Shows that the grant works before the removal; without this the later failed unlock would
    // prove nothing.
    ASSERT_TRUE(admin_client.unlock_vault(vault->vault_id, QStringLiteral("passphrase")).ok);
    ASSERT_EQ(caller.send("DELETE", QStringLiteral("/api/v1/remove-team-member"), cookie("lead"),
                          {{"team_id", kTeam}, {"member_guid", membership_of("admin")}})
                  .status,
              200);
    // Uses the same client that has just opened the vault, so an earlier unlock must not carry
    // over past the removal.
    EXPECT_FALSE(admin_client.unlock_vault(vault->vault_id, QStringLiteral("passphrase")).ok);
    EXPECT_TRUE(team_entry("admin").isEmpty());
    // 403 and not 401: the account's session is still valid and only its membership is gone.
    EXPECT_EQ(caller.send("GET", QStringLiteral("/api/v1/get-team-entitlements?team_id=") + kTeam, cookie("admin")).status, 403);
}

} // namespace vorlen::devservice::dev_service_teams_test
