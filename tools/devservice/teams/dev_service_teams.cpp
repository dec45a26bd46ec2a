// The teams API and its /__dev/teams switches. The service derives every capability from the
// caller's membership and refuses what the caller's role does not allow.
#include "devservice/teams/dev_service_teams.h"

#include "devservice/account/dev_service_accounts.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/vault/dev_service_vault.h"
#include "devservice/vault/dev_vault_checks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QUrlQuery>

namespace vorlen::devservice {

using namespace vault;

namespace {

// Answers the team routes from the state in teams_, accounts_ and vault_, working out a caller's
// rights from the membership on each request. dispatch_teams settles who is calling, serves the
// two routes that need no existing team, then finds the team and the caller's membership before it
// branches by path. Creating or deleting a team, leaving one and removing a member end by
// rebuilding the vault side's copy of the teams, and a departing member's vault grants are dropped
// first. Nothing here takes a lock, so the caller must already hold the one that guards this
// state.
const QString kZazuv = QStringLiteral("Zazuv");
const QString kManageMembers = QStringLiteral("Manage Members");
const QString kManageTeams = QStringLiteral("Manage Teams");

// The match is exact and case-sensitive, so "manage teams" is refused, and so is the empty string
// that a missing JSON value turns into.
bool canonical_role(const QString &role)
{
    return role == kZazuv || role == kManageMembers || role == kManageTeams;
}

// Also the answer for a team id that does not exist and for a vault that is not this team's, so
// the reply does not tell a caller which of these was the case.
DevReply denied()
{
    return error_reply(403, QStringLiteral("team_access_denied"),
                       QStringLiteral("devservice: not a member of that team"));
}

// Unlike denied(), this tells an active member that the team was found but the action is closed to
// them. It also covers attempts to change the owner or, on the member routes, oneself.
DevReply permission_required()
{
    return error_reply(403, QStringLiteral("team_permission_required"),
                       QStringLiteral("devservice: the role does not allow this"));
}

DevReply invalid(const QString &why)
{
    return error_reply(400, QStringLiteral("invalid_request"), QStringLiteral("devservice: %1").arg(why));
}

DevReply teams_done(const QString &message, QJsonObject body = {})
{
    body.insert(QStringLiteral("message"), QStringLiteral("devservice: %1").arg(message));
    return json_reply(200, body);
}

// What one membership may do in one team. The defaults are all false, so a value that is returned
// early grants nothing.
struct Capabilities
{
    bool owner = false;
    bool manage_team = false;
    bool manage_members = false;
    bool create_team_vault = false;
    bool leave = false;
    bool delete_team = false;
};

// Status is tested before ownership, so a membership that is not active gets no rights at all. The
// owner is recognised by guid, not by role, and gets everything except leave. For example, an
// active non-owner with kManageMembers ends with leave and manage_members, and one with
// kManageTeams also has manage_team and create_team_vault.
Capabilities capabilities_of(const DevService::Teams::Team &team,
                             const DevService::Teams::Membership &m)
{
    Capabilities c;
    if (m.status != QLatin1String("active"))
        return c;
    if (team.owner == m.guid) {
        c.owner = c.manage_team = c.manage_members = c.create_team_vault = c.delete_team = true;
        return c;
    }
    c.leave = true;
    // A role matching neither branch, kZazuv included, keeps only the right to leave.
    if (m.role == kManageTeams)
        c.manage_team = c.manage_members = c.create_team_vault = true;
    else if (m.role == kManageMembers)
        c.manage_members = true;
    return c;
}

// The value is percent-decoded, so "a%2Db" is looked up as "a-b". A missing parameter gives an
// empty string, which then goes through the same team lookup as any other id.
QString team_id_of_query(const DevRequest &request)
{
    return QUrlQuery(request.query).queryItemValue(QStringLiteral("team_id"), QUrl::FullyDecoded);
}

} // namespace

bool DevService::team_member_locked(const QString &team_id, const QString &guid) const
{
    return teams_->active_member(team_id, guid);
}

// Rebuilds the vault side's view of all teams from nothing, so a deleted team or departed member
// disappears without separate bookkeeping. Only active memberships tied to an account are copied.
// A team with its owner, one active kManageMembers member and one invited address gives two
// members and one vault creator, the owner.
void DevService::sync_vault_teams_locked()
{
    Vault &v = *vault_;
    v.teams.clear();
    for (const Teams::Team &team : std::as_const(teams_->teams)) {
        Vault::Team mirror;
        mirror.owner = team.owner;
        for (const Teams::Membership &m : team.members) {
            if (m.status == QLatin1String("active") && !m.guid.isEmpty()) {
                mirror.members.insert(m.guid);
                if (capabilities_of(team, m).create_team_vault)
                    mirror.vault_creators.insert(m.guid);
            }
        }
        v.teams.insert(team.id, mirror);
    }
}

// A member's grants go with the member; every vault that lost one gets a new generation.
void DevService::drop_team_grants_locked(const QString &team_id, const QString &guid)
{
    for (Vault::VaultRecord &vault : vault_->vaults) {
        if (vault.team_id != team_id)
            continue;
        // remove() returns how many entries went, so a vault in which this member had no grant
        // keeps its generation and requests already prepared against it stay valid.
        if (vault.team_grants.remove(guid) > 0)
            ++vault.generation;
    }
    // Permissions are stored on the team, by vault and then by account, apart from the grants on
    // the vaults. They need their own pass or they would outlive the grants they belong to.
    auto team = teams_->teams.find(team_id);
    if (team == teams_->teams.end())
        return;
    for (auto &by_guid : team->permissions)
        by_guid.remove(guid);
}

// Returns nullopt for a path that is not a team route, so the caller can tell "not mine" from a
// refusal. Otherwise it always produces a reply. The order of checks decides which error wins:
// session first, then team membership, then the checks of the single route.
std::optional<DevReply> DevService::dispatch_teams(
    const QString &region, const DevRequest &request, const QString &guid)
{
    // A route handled below must also be listed here, or it is never reached. The last path needs
    // care: whatever passes all the earlier branches is treated as remove-team-member.
    static const QStringList paths = { QStringLiteral("/api/v1/get-teams"),
        QStringLiteral("/api/v1/get-team-members"), QStringLiteral("/api/v1/team-vault-access"),
        QStringLiteral("/api/v1/create-team"), QStringLiteral("/api/v1/rename-team"),
        QStringLiteral("/api/v1/delete-team"), QStringLiteral("/api/v1/leave-team"),
        QStringLiteral("/api/v1/create-team-member"),
        QStringLiteral("/api/v1/update-team-member-permissions"),
        QStringLiteral("/api/v1/remove-team-member") };
    const QString &path = request.path;
    if (!paths.contains(path))
        return std::nullopt;
    if (guid.isEmpty())
        return error_reply(401, QStringLiteral("session_expired"));
    // A session can name an account that is no longer in the table. That gets the same 401 as no
    // session, and the check makes the dereference below valid.
    const auto account = accounts_->accounts.constFind(guid);
    if (account == accounts_->accounts.constEnd())
        return error_reply(401, QStringLiteral("session_expired"));
    const QString email = account->data.email.toLower();
    const QByteArray &method = request.method;
    Teams &t = *teams_;

    // home is where the account or team lives, while region is the one this request came in on, so
    // the two differ for a remote team. A home without an entry in base_urls gives an empty
    // home_app_host.
    const auto region_fields = [&](QJsonObject &entry, const QString &home) {
        entry.insert(QStringLiteral("home_vertical"), home);
        entry.insert(QStringLiteral("home_vertical_display_name"), QStringLiteral("Region %1").arg(home));
        entry.insert(QStringLiteral("home_app_host"),
                     state_->base_urls.value(home).toString(QUrl::StripTrailingSlash));
        entry.insert(QStringLiteral("current_vertical"), region);
    };

    if (path == QLatin1String("/api/v1/get-teams")) {
        if (method != "GET")
            return error_reply(405, QStringLiteral("method_not_allowed"));
        QJsonArray list;
        // The personal workspace comes first and has no id. It is the only entry with
        // can_create_team true, which matches create-team refusing a body that names a team.
        QJsonObject personal { { QStringLiteral("name"), QStringLiteral("Private Workspace") },
            { QStringLiteral("can_create_team"), true } };
        region_fields(personal, accounts_->home_region(*account));
        list.append(personal);
        for (const Teams::Team &team : std::as_const(t.teams)) {
            const Teams::Membership *m = t.membership_of(team.id, guid);
            if (!m)
                continue;
            // Any membership found is listed, whatever its status. One that is still "invited"
            // appears with its status and every capability false, because capabilities_of grants
            // rights to active memberships only.
            const Capabilities c = capabilities_of(team, *m);
            // The owner's account may be missing from the table, in which case owner_email is sent
            // empty and the iterator is not dereferenced.
            const auto owner = accounts_->accounts.constFind(team.owner);
            QJsonObject entry { { QStringLiteral("id"), team.id }, { QStringLiteral("name"), team.name },
                { QStringLiteral("owner_email"),
                    owner == accounts_->accounts.constEnd() ? QString() : owner->data.email },
                { QStringLiteral("role"), c.owner ? kManageTeams : m->role },
                { QStringLiteral("status"), m->status }, { QStringLiteral("is_owner"), c.owner },
                { QStringLiteral("can_leave_team"), c.leave },
                { QStringLiteral("can_manage_team"), c.manage_team },
                { QStringLiteral("can_manage_team_members"), c.manage_members },
                { QStringLiteral("can_delete_team"), c.delete_team },
                { QStringLiteral("can_create_team"), false },
                { QStringLiteral("can_create_team_vault"), c.create_team_vault },
                { QStringLiteral("can_request_team_migration"), false },
                { QStringLiteral("require_same_region_members"), team.require_same_region_members },
                { QStringLiteral("remote_team_access"), team.home_region != region },
                { QStringLiteral("access_ready"), team.access_ready } };
            region_fields(entry, team.home_region);
            if (!team.open_url.isEmpty())
                entry.insert(QStringLiteral("open_url"), team.open_url);
            list.append(entry);
        }
        // The reply is put together by hand because its top level is a JSON array, while
        // json_reply is given an object wherever it is used here.
        DevReply reply;
        reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
        reply.body = QJsonDocument(list).toJson(QJsonDocument::Compact);
        return reply;
    }

    if (path == QLatin1String("/api/v1/create-team")) {
        if (method != "POST")
            return error_reply(405, QStringLiteral("method_not_allowed"));
        const std::optional<QJsonObject> body = json_object_body(request);
        // team_id passes this key check although it is refused further down, so a body carrying it
        // gets the 403 for permission and not the 400 for a malformed request.
        if (!body
            || !keys_within(*body, { QStringLiteral("team_name"),
                                       QStringLiteral("require_same_region_members"),
                                       QStringLiteral("team_id") })
            || !body->value(QStringLiteral("team_name")).isString()
            || !body->value(QStringLiteral("require_same_region_members")).isBool())
            return invalid(QStringLiteral("a team name and the region rule"));
        const QString name = body->value(QStringLiteral("team_name")).toString().trimmed();
        // Length is measured after trimming, so a name of blanks counts as empty. size() counts
        // UTF-16 code units.
        if (name.isEmpty() || name.size() > 100)
            return invalid(QStringLiteral("a team name of 1 to 100 characters"));
        // Only the personal workspace creates teams.
        if (body->contains(QStringLiteral("team_id")))
            return permission_required();
        Teams::Team team;
        team.id = new_uuid();
        team.name = name;
        team.owner = guid;
        // The team's home is the creator's home region, which need not be the region that received
        // the request.
        team.home_region = accounts_->home_region(*account);
        team.require_same_region_members = body->value(QStringLiteral("require_same_region_members")).toBool();
        // The creator is stored as an ordinary active membership as well as in team.owner. Without
        // it the owner would fail the active-member check that guards the other routes and would
        // be missing from the vault side's copy.
        team.members.append({ new_uuid(), guid, email, kManageTeams, QStringLiteral("active") });
        t.teams.insert(team.id, team);
        sync_vault_teams_locked();
        return teams_done(QStringLiteral("team created"), { { QStringLiteral("id"), team.id } });
    }

    // Every other route names one team whose active member the caller must be.
    const bool get = method == "GET";
    // Set for every method except GET, which carries its team id in the query. A route below must
    // therefore turn GET away before it dereferences body.
    std::optional<QJsonObject> body;
    QString team_id;
    if (get) {
        team_id = team_id_of_query(request);
    } else {
        body = json_object_body(request);
        if (!body)
            return invalid(QStringLiteral("a JSON body"));
        team_id = body->value(QStringLiteral("team_id")).toString();
    }
    auto team_it = t.teams.find(team_id);
    // An unknown team and one the caller does not actively belong to get the same answer. Passing
    // this check is also what makes dereferencing membership_of below valid.
    if (team_it == t.teams.end() || !t.active_member(team_id, guid))
        return denied();
    Teams::Team &team = *team_it;
    const Capabilities caller = capabilities_of(team, *t.membership_of(team_id, guid));
    // The pointer refers into team.members and is good only until that list is changed. nullptr
    // means no membership has that id.
    const auto membership_by_id = [&team](const QString &id) -> Teams::Membership * {
        for (Teams::Membership &m : team.members) {
            if (m.id == id)
                return &m;
        }
        return nullptr;
    };
    // contains() comes first because operator[] would add an empty entry for an unknown guid, and
    // the member would then seem to have key material. Invitations without an account give
    // nullptr.
    const auto key_material = [this](const QString &member_guid) {
        return member_guid.isEmpty() ? nullptr
                                     : (vault_->user_key_material.contains(member_guid)
                                            ? &vault_->user_key_material[member_guid]
                                            : nullptr);
    };

    if (path == QLatin1String("/api/v1/get-team-members")) {
        if (!get)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        if (!caller.manage_members)
            return permission_required();
        QJsonArray list;
        for (const Teams::Membership &m : team.members) {
            const bool owner = m.guid == team.owner;
            const bool self = m.guid == guid;
            // The two can_ flags exclude just the owner and the caller, as the member routes do.
            // The limits on who may touch a kManageTeams member are applied when the change is
            // requested.
            list.append(QJsonObject { { QStringLiteral("id"), m.id }, { QStringLiteral("email"), m.email },
                { QStringLiteral("role"), m.role }, { QStringLiteral("status"), m.status },
                { QStringLiteral("is_team_owner"), owner }, { QStringLiteral("is_self"), self },
                { QStringLiteral("can_edit_role"), !owner && !self },
                { QStringLiteral("can_remove"), !owner && !self } });
        }
        DevReply reply;
        reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
        reply.body = QJsonDocument(list).toJson(QJsonDocument::Compact);
        return reply;
    }

    if (path == QLatin1String("/api/v1/team-vault-access")) {
        if (!caller.manage_members)
            return permission_required();
        if (get) {
            QJsonArray vaults;
            QJsonArray members;
            QJsonArray access;
            for (const Teams::Membership &m : team.members) {
                if (m.status != QLatin1String("active"))
                    continue;
                // A member without key material is still listed, with an empty public key and
                // has_vault_key_material false. A POST that grants such a member access is refused
                // below.
                const Vault::UserKeyMaterial *material = key_material(m.guid);
                members.append(QJsonObject { { QStringLiteral("member_id"), m.id },
                    { QStringLiteral("email"), m.email }, { QStringLiteral("status"), m.status },
                    { QStringLiteral("team_role"), m.role },
                    { QStringLiteral("access_public_key_b64"),
                        material ? material->access_public_key_b64 : QString() },
                    { QStringLiteral("access_key_algorithm"), 2 },
                    { QStringLiteral("is_team_owner"), m.guid == team.owner },
                    { QStringLiteral("has_vault_key_material"), material != nullptr } });
            }
            for (const Vault::VaultRecord &vault : std::as_const(vault_->vaults)) {
                if (vault.team_id != team.id || vault.pending_delete())
                    continue;
                // The generation goes out as decimal text, the same form the generation header is
                // compared with when access is changed.
                vaults.append(QJsonObject { { QStringLiteral("vault_id"), vault.id },
                    { QStringLiteral("name"), vault.display_name },
                    { QStringLiteral("authorization_generation"), QString::number(vault.generation) } });
                // One row is added for each membership that holds a grant on this vault. Status is
                // not checked here, unlike in the members list above, so member_status is sent
                // with the row.
                for (const Teams::Membership &m : team.members) {
                    if (m.guid.isEmpty() || !vault.team_grants.contains(m.guid))
                        continue;
                    // The owner is reported with "read" whatever is stored. For others, a grant
                    // with no stored permission also counts as "read".
                    const bool owner = m.guid == team.owner;
                    access.append(QJsonObject { { QStringLiteral("vault_id"), vault.id },
                        { QStringLiteral("vault_name"), vault.display_name },
                        { QStringLiteral("member_id"), m.id }, { QStringLiteral("member_email"), m.email },
                        { QStringLiteral("member_status"), m.status }, { QStringLiteral("team_role"), m.role },
                        { QStringLiteral("permission"),
                            owner ? QStringLiteral("read")
                                  : team.permissions.value(vault.id).value(m.guid, QStringLiteral("read")) },
                        { QStringLiteral("has_tmk_grant"), true } });
                }
            }
            return json_reply(200,
                { { QStringLiteral("team_id"), team.id }, { QStringLiteral("vaults"), vaults },
                    { QStringLiteral("members"), members }, { QStringLiteral("access"), access } });
        }
        const bool post = method == "POST";
        if (!post && method != "DELETE")
            return error_reply(405, QStringLiteral("method_not_allowed"));
        static const QStringList grant_keys = { QStringLiteral("sealed_tmk_b64"),
            QStringLiteral("tmk_version"), QStringLiteral("tmk_wrap_algorithm") };
        QStringList allowed = { QStringLiteral("team_id"), QStringLiteral("vault_id"),
            QStringLiteral("member_id") };
        // The permission and grant keys are allowed on POST only, so a DELETE that carries one is
        // refused as having unknown keys.
        if (post)
            allowed += QStringList { QStringLiteral("permission") } + grant_keys;
        if (!keys_within(*body, allowed))
            return invalid(QStringLiteral("unknown keys"));
        const auto vault_it = vault_->vaults.find(body->value(QStringLiteral("vault_id")).toString());
        if (vault_it == vault_->vaults.end() || vault_it->team_id != team.id || vault_it->pending_delete())
            return denied();
        Vault::VaultRecord &vault = *vault_it;
        // Guards against changes based on an outdated view. The header must occur exactly once and
        // match as text: at generation 7, "7" passes while "6" and "07" get 409.
        const QList<QByteArray> generation = request.header_values("X-VorlenFile-Vault-Authorization-Generation");
        if (generation.size() != 1 || generation.front() != QByteArray::number(static_cast<qint64>(vault.generation)))
            return error_reply(409, QStringLiteral("vault_authorization_generation_stale"),
                               QStringLiteral("devservice: the authorization generation is not current"));
        // member_id is the membership's id, not the account guid. The target must be active and
        // have an account, because grants and permissions are keyed by that account's guid.
        Teams::Membership *member = membership_by_id(body->value(QStringLiteral("member_id")).toString());
        if (!member || member->status != QLatin1String("active") || member->guid.isEmpty())
            return error_reply(404, QStringLiteral("team_member_not_found"));
        if (member->guid == team.owner)
            return permission_required();
        if (post) {
            const QString permission = body->value(QStringLiteral("permission")).toString();
            if (permission != QLatin1String("read") && permission != QLatin1String("write")
                && permission != QLatin1String("manage"))
                return invalid(QStringLiteral("a permission"));
            if (!key_material(member->guid))
                return invalid(QStringLiteral("the member has no key material"));
            // A POST may change only the permission if the member already holds a grant. Without
            // one, the sealed key must come along. Sending any of the three grant keys makes all
            // three required, so a grant is never stored half filled.
            const bool has_grant = vault.team_grants.contains(member->guid);
            bool any_grant_key = false;
            for (const QString &k : grant_keys)
                any_grant_key = any_grant_key || body->contains(k);
            if (!has_grant && !any_grant_key)
                return error_reply(400, QStringLiteral("team_vault_grant_required"));
            if (any_grant_key) {
                // The upper bound of 1 << 30, or 1073741824, keeps the version within int for the
                // cast below. The algorithm's lower and upper bounds are both 2, so no other form
                // is accepted.
                const auto version = json_integer(body->value(QStringLiteral("tmk_version")), 1, 1 << 30);
                const auto algorithm = json_integer(body->value(QStringLiteral("tmk_wrap_algorithm")), 2, 2);
                if (!base64_of_size(body->value(QStringLiteral("sealed_tmk_b64")), kMlKemSealedKeyBytes)
                    || !version || !algorithm)
                    return invalid(QStringLiteral("a sealed grant of 1160 bytes, its version and form 2"));
                // insert() replaces a grant the member already had, so the same request also
                // serves to renew one.
                vault.team_grants.insert(member->guid,
                    { body->value(QStringLiteral("sealed_tmk_b64")).toString(), static_cast<int>(*version), 2 });
            }
            team.permissions[vault.id].insert(member->guid, permission);
        } else {
            vault.team_grants.remove(member->guid);
            team.permissions[vault.id].remove(member->guid);
        }
        // Raised after every accepted change, even a DELETE that found no grant. A change sent at
        // generation 7 returns "8", and repeating it with the old header gets 409, so the caller
        // must carry on with the returned value.
        ++vault.generation;
        return teams_done(post ? QStringLiteral("access updated") : QStringLiteral("access removed"),
            { { QStringLiteral("authorization_generation"), QString::number(vault.generation) } });
    }

    if (path == QLatin1String("/api/v1/rename-team")) {
        if (method != "POST")
            return error_reply(405, QStringLiteral("method_not_allowed"));
        if (!keys_within(*body, { QStringLiteral("team_id"), QStringLiteral("team_name"),
                                    QStringLiteral("require_same_region_members") }))
            return invalid(QStringLiteral("unknown keys"));
        if (!caller.manage_team)
            return permission_required();
        // Both settings are optional, and one that is absent keeps its present value.
        if (body->contains(QStringLiteral("team_name"))) {
            const QString name = body->value(QStringLiteral("team_name")).toString().trimmed();
            if (!body->value(QStringLiteral("team_name")).isString() || name.isEmpty() || name.size() > 100)
                return invalid(QStringLiteral("a team name of 1 to 100 characters"));
            team.name = name;
        }
        if (body->contains(QStringLiteral("require_same_region_members"))) {
            if (!body->value(QStringLiteral("require_same_region_members")).isBool())
                return invalid(QStringLiteral("the region rule as a boolean"));
            team.require_same_region_members = body->value(QStringLiteral("require_same_region_members")).toBool();
        }
        return teams_done(QStringLiteral("team saved"));
    }

    if (path == QLatin1String("/api/v1/delete-team")) {
        if (method != "DELETE")
            return error_reply(405, QStringLiteral("method_not_allowed"));
        if (!caller.owner)
            return permission_required();
        // Vaults already pending deletion do not hold the team back. Any other vault of the team
        // does, so a live vault is not left pointing at a team that is gone.
        for (const Vault::VaultRecord &vault : std::as_const(vault_->vaults)) {
            if (vault.team_id == team.id && !vault.pending_delete())
                return error_reply(409, QStringLiteral("team_has_vaults"));
        }
        // This ends the life of the entry that team refers to, so neither team nor team_it may be
        // used afterwards.
        t.teams.erase(team_it);
        sync_vault_teams_locked();
        return teams_done(QStringLiteral("team deleted"));
    }

    if (path == QLatin1String("/api/v1/leave-team")) {
        if (method != "DELETE")
            return error_reply(405, QStringLiteral("method_not_allowed"));
        // Letting the owner go would leave team.owner naming someone without a membership, and
        // nobody could then pass the owner check in delete-team.
        if (caller.owner)
            return error_reply(409, QStringLiteral("team_owner_cannot_leave"));
        team.members.removeIf([&guid](const Teams::Membership &m) { return m.guid == guid; });
        drop_team_grants_locked(team.id, guid);
        sync_vault_teams_locked();
        return teams_done(QStringLiteral("team left"));
    }

    // The member routes.
    if (!caller.manage_members)
        return permission_required();
    if (path == QLatin1String("/api/v1/create-team-member")) {
        if (method != "POST")
            return error_reply(405, QStringLiteral("method_not_allowed"));
        if (!keys_within(*body, { QStringLiteral("team_id"), QStringLiteral("email"), QStringLiteral("role") }))
            return invalid(QStringLiteral("unknown keys"));
        const QString invitee = body->value(QStringLiteral("email")).toString().trimmed().toLower();
        const QString role = body->value(QStringLiteral("role")).toString();
        if (invitee.isEmpty() || !invitee.contains(QLatin1Char('@')) || !canonical_role(role))
            return invalid(QStringLiteral("an e-mail address and a role"));
        // Someone who may only manage members cannot hand out a role stronger than their own.
        if (role == kManageTeams && !caller.manage_team)
            return permission_required();
        for (const Teams::Membership &m : std::as_const(team.members)) {
            if (m.email == invitee)
                return error_reply(409, QStringLiteral("team_member_exists"));
        }
        Accounts::Account *known = accounts_->account_by_login(invitee);
        // The region rule can be tested only when the address belongs to a known account. An
        // unknown address is invited without it, and its membership is stored with an empty guid.
        if (known && team.require_same_region_members
            && accounts_->home_region(*known) != team.home_region)
            return error_reply(409, QStringLiteral("team_region_mismatch"));
        // An "invited" membership carries no rights and is left out of the vault side's copy, so
        // no sync is needed here.
        team.members.append({ new_uuid(), known ? known->data.global_account_guid : QString(), invitee,
            role, QStringLiteral("invited") });
        return teams_done(QStringLiteral("invitation sent"));
    }

    // Despite its key, member_guid is matched against the membership's id, the value
    // get-team-members sends as "id". This also lets an invitation without an account be
    // addressed. A GET has no body, so it looks up an empty id.
    Teams::Membership *member = membership_by_id(body ? body->value(QStringLiteral("member_guid")).toString() : QString());
    if (!member)
        return error_reply(404, QStringLiteral("team_member_not_found"));
    if (member->guid == team.owner || member->guid == guid)
        return permission_required();
    if (path == QLatin1String("/api/v1/update-team-member-permissions")) {
        if (method != "POST")
            return error_reply(405, QStringLiteral("method_not_allowed"));
        const QString role = body->value(QStringLiteral("new_role")).toString();
        if (!keys_within(*body, { QStringLiteral("team_id"), QStringLiteral("member_guid"), QStringLiteral("new_role") })
            || !canonical_role(role))
            return invalid(QStringLiteral("a role"));
        // Both the new and the present role are checked. A caller limited to managing members can
        // therefore neither promote someone to kManageTeams nor demote someone who has it.
        if ((role == kManageTeams || member->role == kManageTeams) && !caller.manage_team)
            return permission_required();
        member->role = role;
        return teams_done(QStringLiteral("member updated"));
    }
    // remove-team-member
    if (method != "DELETE")
        return error_reply(405, QStringLiteral("method_not_allowed"));
    if (member->role == kManageTeams && !caller.manage_team)
        return permission_required();
    // member points into the list that is about to shrink, so what is needed afterwards is copied
    // first.
    const QString gone = member->guid;
    const QString gone_id = member->id;
    // Removal goes by membership id, since invitations without an account share an empty guid and
    // matching on that would remove them all.
    team.members.removeIf([&gone_id](const Teams::Membership &m) { return m.id == gone_id; });
    // A membership without an account cannot hold grants, as these are keyed by guid, so there is
    // nothing to drop.
    if (!gone.isEmpty())
        drop_team_grants_locked(team.id, gone);
    sync_vault_teams_locked();
    return teams_done(QStringLiteral("member removed"));
}

} // namespace vorlen::devservice
