// The /__dev/teams switches and their C++ calls: seeding teams, accepting an invitation (which
// happens outside the desktop app) and a team workspace's routing switches.
#include "devservice/teams/dev_service_teams.h"

#include "devservice/account/dev_service_accounts.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/vault/dev_service_vault.h"
#include "devservice/vault/dev_vault_checks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>

namespace vorlen::devservice {

namespace {

// Serves the test switches for teams, over HTTP in control_teams and through the C++ calls at the
// end. Both ways in take mutex_ once and run the same _locked helpers, so a switch behaves alike
// from either side. The helpers change the records in teams_, and a change of membership ends with
// sync_vault_teams_locked, because the vault routes judge access by their own copy of the teams. A
// helper that refuses returns false and leaves a phrase in *why, which an HTTP caller gets as a
// 400 and a C++ caller sees as a plain false.
DevReply control_bad(const QString &why)
{
    return error_reply(400, QStringLiteral("invalid_request"), QStringLiteral("devservice: %1").arg(why));
}

} // namespace

// Returns nullopt for a path outside /__dev/teams, which leaves the request to the caller. GET
// works on the bare path alone; the switches are POSTs with a JSON object as body, where a refusal
// gives 400 and success an empty object.
std::optional<DevReply> DevService::control_teams(const DevRequest &request)
{
    // The prefix is tested with its closing slash, so a path such as /__dev/teamsters is not taken
    // for one of these. This test reads the request alone and comes before the lock.
    if (request.path != QLatin1String("/__dev/teams") && !request.path.startsWith(QLatin1String("/__dev/teams/")))
        return std::nullopt;
    // Held until the reply is built. The _locked helpers below do not take the mutex themselves
    // and count on this.
    QMutexLocker lock(&mutex_);
    if (request.path == QLatin1String("/__dev/teams") && request.method == "GET")
        return json_reply(200, teams_state_locked());
    if (request.method != "POST")
        return error_reply(405, QStringLiteral("method_not_allowed"));
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return control_bad(QStringLiteral("the body is not a JSON object"));
    const QJsonObject body = document.object();
    // What follows the prefix picks the switch: /__dev/teams leaves an empty name and seeds a
    // team, /__dev/teams/workspace leaves "/workspace".
    const QString name = request.path.mid(QStringLiteral("/__dev/teams").size());
    QString why;
    bool ok = false;
    if (name.isEmpty())
        ok = seed_team_locked(body, &why);
    else if (name == QLatin1String("/accept-invite"))
        ok = accept_team_invite_locked(body.value(QStringLiteral("team_id")).toString(),
                                       body.value(QStringLiteral("username")).toString(), &why);
    else if (name == QLatin1String("/workspace"))
        ok = set_team_workspace_locked(body, &why);
    else
        return error_reply(404, QStringLiteral("not_found"));
    return ok ? json_reply(200, {}) : control_bad(why);
}

// Builds the team in a local value and stores it as the last step, so a bad member further down
// the list leaves teams_ untouched. Seeding an id that exists replaces that team whole: workspace
// switches and vault permissions fall back to their defaults.
bool DevService::seed_team_locked(const QJsonObject &body, QString *why)
{
    const QString team_id = body.value(QStringLiteral("team_id")).toString();
    const QString owner = account_guid_locked(body.value(QStringLiteral("owner")).toString());
    const QString name = body.value(QStringLiteral("name")).toString(QStringLiteral("Team")).trimmed();
    // Seeds may name a team as tests like; teams the API creates get lower-case UUIDs.
    if (team_id.trimmed().isEmpty() || team_id.trimmed() != team_id || owner.isEmpty() || name.isEmpty() || name.size() > 100) {
        *why = QStringLiteral("a team id, a known owner and a name");
        return false;
    }
    Teams::Team team;
    team.id = team_id;
    team.name = name;
    team.owner = owner;
    team.home_region = accounts_->home_region(accounts_->accounts[owner]);
    // The owner goes in first, as an active member. The list in the body must therefore leave the
    // owner out, and the loop refuses an entry that names the owner again.
    team.members.append({ vault::new_uuid(), owner, accounts_->accounts[owner].data.email.toLower(),
        QStringLiteral("Manage Teams"), QStringLiteral("active") });
    for (const QJsonValue &value : body.value(QStringLiteral("members")).toArray()) {
        const QJsonObject member = value.toObject();
        const QString guid = account_guid_locked(member.value(QStringLiteral("username")).toString());
        const QString role = member.value(QStringLiteral("role")).toString(QStringLiteral("Zazuv"));
        // A missing or non-string status counts as active here, while a bare Membership starts out
        // as invited. A seed that wants a pending invitation has to say so.
        const QString status = member.value(QStringLiteral("status")).toString(QStringLiteral("active"));
        if (guid.isEmpty() || guid == owner
            || (role != QLatin1String("Zazuv") && role != QLatin1String("Manage Members")
                && role != QLatin1String("Manage Teams"))
            || (status != QLatin1String("active") && status != QLatin1String("invited"))) {
            *why = QStringLiteral("members of known accounts with a role and a status");
            return false;
        }
        team.members.append({ vault::new_uuid(), guid, accounts_->accounts[guid].data.email.toLower(), role, status });
    }
    teams_->teams.insert(team_id, team);
    // Runs after the insert, since the vault side's view is made from teams_ as it stands at that
    // moment.
    sync_vault_teams_locked();
    return true;
}

// Turns one pending invitation into an active membership. An entry that is already active does not
// match, so accepting twice fails the second time.
bool DevService::accept_team_invite_locked(const QString &team_id, const QString &username, QString *why)
{
    auto team = teams_->teams.find(team_id);
    Accounts::Account *account = accounts_->account_by_login(username);
    if (team == teams_->teams.end() || !account) {
        *why = QStringLiteral("a known team and account");
        return false;
    }
    const QString email = account->data.email.toLower();
    for (Teams::Membership &m : team->members) {
        // An invitation sent to an e-mail without an account has an empty guid, so the address is
        // compared too; both sides are lower case. The guid is then written in, because
        // membership_of finds members by guid alone.
        if ((m.guid == account->data.global_account_guid || m.email == email)
            && m.status == QLatin1String("invited")) {
            m.guid = account->data.global_account_guid;
            m.status = QStringLiteral("active");
            sync_vault_teams_locked();
            return true;
        }
    }
    *why = QStringLiteral("no invitation of that account");
    return false;
}

// Changes just the settings whose keys are in the body and leaves the others as they are. The
// region is the one value that can be refused, and it is checked before the first write, so a
// refusal changes nothing.
bool DevService::set_team_workspace_locked(const QJsonObject &body, QString *why)
{
    auto team = teams_->teams.find(body.value(QStringLiteral("team_id")).toString());
    if (team == teams_->teams.end()) {
        *why = QStringLiteral("a known team");
        return false;
    }
    if (body.contains(QStringLiteral("home_vertical"))) {
        const QString region = body.value(QStringLiteral("home_vertical")).toString();
        if (!state_->regions.contains(region)) {
            *why = QStringLiteral("a region of this service");
            return false;
        }
        team->home_region = region;
    }
    // toBool(true) means a value that is not a boolean counts as ready; it takes an explicit false
    // to switch access off.
    if (body.contains(QStringLiteral("access_ready")))
        team->access_ready = body.value(QStringLiteral("access_ready")).toBool(true);
    if (body.contains(QStringLiteral("open_url")))
        team->open_url = body.value(QStringLiteral("open_url")).toString();
    return true;
}

// Puts the two halves of a team together for tests: members come from teams_, grants from the
// vaults that carry the team's id. A permission is an empty string when the team has none recorded
// for that vault and account.
QJsonObject DevService::teams_state_locked() const
{
    QJsonArray teams;
    for (const Teams::Team &team : std::as_const(teams_->teams)) {
        QJsonArray members;
        for (const Teams::Membership &m : team.members) {
            members.append(QJsonObject { { QStringLiteral("id"), m.id },
                { QStringLiteral("global_account_guid"), m.guid }, { QStringLiteral("role"), m.role },
                { QStringLiteral("status"), m.status } });
        }
        QJsonArray grants;
        for (const Vault::VaultRecord &vault : std::as_const(vault_->vaults)) {
            if (vault.team_id != team.id)
                continue;
            for (auto it = vault.team_grants.cbegin(); it != vault.team_grants.cend(); ++it) {
                // The sealed key is reported by its decoded length, not its content: the four
                // base64 characters "AAAA" would show as 3.
                grants.append(QJsonObject { { QStringLiteral("vault_id"), vault.id },
                    { QStringLiteral("global_account_guid"), it.key() },
                    { QStringLiteral("sealed_tmk_bytes"),
                        QByteArray::fromBase64(it->sealed_tmk_b64.toLatin1()).size() },
                    { QStringLiteral("tmk_version"), it->tmk_version },
                    { QStringLiteral("permission"), team.permissions.value(vault.id).value(it.key()) },
                    { QStringLiteral("authorization_generation"), QString::number(vault.generation) } });
            }
        }
        teams.append(QJsonObject { { QStringLiteral("team_id"), team.id }, { QStringLiteral("name"), team.name },
            { QStringLiteral("owner"), team.owner }, { QStringLiteral("home_vertical"), team.home_region },
            { QStringLiteral("require_same_region_members"), team.require_same_region_members },
            { QStringLiteral("members"), members }, { QStringLiteral("grants"), grants } });
    }
    return { { QStringLiteral("teams"), teams } };
}

// Packs its arguments into the JSON body that the HTTP switch takes, so both pass the same checks.
// The reason for a refusal is dropped.
bool DevService::teams_seed(const QString &team_id, const QString &name, const QString &owner,
    const QJsonArray &members)
{
    QMutexLocker lock(&mutex_);
    QString why;
    return seed_team_locked({ { QStringLiteral("team_id"), team_id }, { QStringLiteral("name"), name },
                                { QStringLiteral("owner"), owner }, { QStringLiteral("members"), members } },
        &why);
}

bool DevService::teams_accept_invite(const QString &team_id, const QString &username)
{
    QMutexLocker lock(&mutex_);
    QString why;
    return accept_team_invite_locked(team_id, username, &why);
}

bool DevService::teams_workspace(const QJsonObject &settings)
{
    QMutexLocker lock(&mutex_);
    QString why;
    return set_team_workspace_locked(settings, &why);
}

// The locking twin of account_guid_locked, for callers outside the service; code that already
// holds mutex_ calls the _locked form.
QString DevService::account_guid(const QString &username)
{
    QMutexLocker lock(&mutex_);
    return account_guid_locked(username);
}

QJsonObject DevService::teams_state() const
{
    QMutexLocker lock(&mutex_);
    return teams_state_locked();
}

} // namespace vorlen::devservice
