/*
 * Converts workspaces, members and Vault access records to and from JSON, and maps roles,
 * permissions and statuses to fixed values and display labels. The encoders write one flat key per
 * field, and the decoders read those keys back, some accepting a second key for an id or name. A
 * decoder returns no value when a required field is missing, and the list decoders drop such
 * records and keep the others in order. Vault access entries can be decoded first and then
 * annotated against the member list, which overrides what they say about who may be changed. The
 * functions keep no state between calls.
 */
#include "desktop_client/teams/teams_types.h"
#include "desktop_client/transfers/json_list.h"

#include "desktop_client/transfers/agent_record_json_readers.h"

#include <algorithm>

namespace vorlen::desktop::teams {

namespace json = agent_json;

namespace {

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// Prefers the trimmed value of `name` and otherwise returns the fallback unchanged. The decoders
// below use it to accept two spellings of a key, such as `member_id` before `id`.
QString json_string_or(const QJsonObject &object, const QString &name, const QString &fallback)
{
    const QString value = json::trimmed(object, name);
    return value.isEmpty() ? fallback : value;
}

// Gives text for a value that may arrive as a string, a boolean or a number; null, arrays and
// objects give an empty string.
QString scalar_text(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble()) {
        const double number = value.toDouble();
        // `toInteger` yields 0 for a number with a fraction, so comparing it with the double shows
        // whether the value is whole. 2.0 matches and prints "2"; 2.5 gives 0, does not match, and
        // prints "2.5". Seventeen significant digits are enough to restore any double exactly.
        const qint64 whole = value.toInteger();
        return static_cast<double>(whole) == number ? QString::number(whole)
                                                    : QString::number(number, 'g', 17);
    }
    return {};
}

// Decodes the objects of an array in order. Other element types and records that the decoder
// refuses are skipped, so positions in the result need not match those in the array. Duplicates
// are kept.
template<typename Record, typename Decoder>
std::vector<Record> decode_list(const QJsonArray &array, Decoder decode)
{
    std::vector<Record> records;
    // Reserves for the case where each element is accepted, so the vector does not regrow while it
    // fills.
    records.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            continue;
        if (auto record = decode(element.toObject()))
            records.push_back(std::move(*record));
    }
    return records;
}

} // namespace

// The single source of the marker id. The service reader writes it, `create_team` compares against
// it to leave the id out, and `team_workspace_from_json` uses it to default the private flag, so a
// different value would no longer match ids already written to JSON.
QString private_workspace_id()
{
    return QStringLiteral("private_workspace");
}

// Accepts both the stored role values and the labels that `team_role_label` shows for them, and
// returns the stored value. Matching is exact apart from outer spaces: " Org Admin " gives "Manage
// Teams", while "admin" gives an empty string. Callers must treat empty as "not a known role".
QString normalize_team_role(QString role)
{
    role = role.trimmed();
    if (role == u"Zazuv" || role == u"Manage Members" || role == u"Manage Teams")
        return role;
    if (role == u"Zazuv only")
        return QStringLiteral("Zazuv");
    if (role == u"Admin")
        return QStringLiteral("Manage Members");
    if (role == u"Org Admin")
        return QStringLiteral("Manage Teams");
    return {};
}

// Ignores case and outer spaces, so " Read_Write " gives "write". Unknown or empty text falls to
// "read", so a misspelled value cannot raise access. Normalizing a result again does not change
// it, which lets several layers call this freely.
QString normalize_team_vault_permission(const QString &permission)
{
    const QString p = permission.trimmed().toLower();
    if (p == u"manage" || p == u"admin")
        return QStringLiteral("manage");
    if (p == u"write" || p == u"read_write")
        return QStringLiteral("write");
    return QStringLiteral("read");
}

// Normalizes first, so aliases get the same label as the value they stand for, and unknown text is
// labelled "Read only".
QString team_vault_permission_label(const QString &permission)
{
    const QString p = normalize_team_vault_permission(permission);
    if (p == u"manage")
        return QStringLiteral("Manage access");
    if (p == u"write")
        return QStringLiteral("Read and write");
    return QStringLiteral("Read only");
}

// Writes the keys that `team_workspace_from_json` reads, which differ from the service's: the id
// is `workspace_id` here and `id` or `team_id` there. A field added on one side must be added on
// the other, or it is lost on a round trip.
QJsonObject team_workspace_to_json(const TeamWorkspace &w)
{
    return QJsonObject{
        {key("workspace_id"), w.workspace_id},
        {key("name"), w.name},
        {key("owner_email"), w.owner_email},
        {key("role"), w.role},
        {key("home_vertical"), w.home_vertical},
        {key("home_vertical_display_name"), w.home_vertical_display_name},
        {key("home_app_host"), w.home_app_host},
        {key("current_vertical"), w.current_vertical},
        {key("open_url"), w.open_url.isEmpty() ? QString() : w.open_url.toString(QUrl::FullyEncoded)},
        {key("private_workspace"), w.private_workspace},
        {key("is_owner"), w.is_owner},
        {key("can_leave_team"), w.can_leave_team},
        {key("can_manage_team"), w.can_manage_team},
        {key("can_manage_team_members"), w.can_manage_team_members},
        {key("can_delete_team"), w.can_delete_team},
        {key("can_create_team"), w.can_create_team},
        {key("can_create_team_vault"), w.can_create_team_vault},
        {key("can_request_team_migration"), w.can_request_team_migration},
        {key("require_same_region_members"), w.require_same_region_members},
        {key("remote_access"), w.remote_access},
        {key("access_ready"), w.access_ready},
    };
}

QJsonArray team_workspaces_to_json(const std::vector<TeamWorkspace> &workspaces)
{
    return encode_json_list(workspaces, team_workspace_to_json);
}

// The counterpart of `team_member_from_json`. The id is written as `member_id`, the key that the
// decoder tries first.
QJsonObject team_member_to_json(const TeamMember &m)
{
    return QJsonObject{
        {key("member_id"), m.member_id},
        {key("email"), m.email},
        {key("role"), m.role},
        {key("status"), m.status},
        {key("is_team_owner"), m.is_team_owner},
        {key("is_self"), m.is_self},
        {key("can_edit_role"), m.can_edit_role},
        {key("can_remove"), m.can_remove},
    };
}

QJsonArray team_members_to_json(const std::vector<TeamMember> &members)
{
    return encode_json_list(members, team_member_to_json);
}

// The generation must be written along with the id, because `team_vault_access_vault_from_json`
// refuses a vault without a valid one.
QJsonObject team_vault_access_vault_to_json(const TeamVaultAccessVault &v)
{
    return QJsonObject{
        {key("vault_id"), v.vault_id},
        {key("name"), v.name},
        {key("authorization_generation"), v.authorization_generation},
    };
}

QJsonArray team_vault_access_vaults_to_json(const std::vector<TeamVaultAccessVault> &vaults)
{
    return encode_json_list(vaults, team_vault_access_vault_to_json);
}

QJsonObject team_vault_access_member_to_json(const TeamVaultAccessMember &m)
{
    return QJsonObject{
        {key("member_id"), m.member_id},
        {key("email"), m.email},
        {key("status"), m.status},
        {key("team_role"), m.team_role},
        {key("access_key_algorithm"), m.access_key_algorithm},
        {key("access_public_key_b64"), m.access_public_key_b64},
        {key("is_team_owner"), m.is_team_owner},
        {key("has_vault_key_material"), m.has_vault_key_material},
    };
}

QJsonArray team_vault_access_members_to_json(const std::vector<TeamVaultAccessMember> &members)
{
    return encode_json_list(members, team_vault_access_member_to_json);
}

// The permission is normalized again on output, so a record filled in by hand with "admin" is
// written as "manage". The label is written as stored and not derived anew, so code that changes
// the permission must update the label too.
QJsonObject team_vault_access_entry_to_json(const TeamVaultAccessEntry &e)
{
    return QJsonObject{
        {key("vault_id"), e.vault_id},
        {key("vault_name"), e.vault_name},
        {key("member_id"), e.member_id},
        {key("member_email"), e.member_email},
        {key("member_status"), e.member_status},
        {key("team_role"), e.team_role},
        {key("permission"), normalize_team_vault_permission(e.permission)},
        {key("permission_label"), e.permission_label},
        {key("has_tmk_grant"), e.has_tmk_grant},
        {key("can_modify"), e.can_modify},
    };
}

QJsonArray team_vault_access_entries_to_json(const std::vector<TeamVaultAccessEntry> &entries)
{
    return encode_json_list(entries, team_vault_access_entry_to_json);
}

// Requires an id, taken from `vault_id` or else `id`, and a valid generation. This decoder serves
// both stored JSON and the service's Vault access reply.
std::optional<TeamVaultAccessVault> team_vault_access_vault_from_json(const QJsonObject &object)
{
    TeamVaultAccessVault vault;
    vault.vault_id = json_string_or(object, key("vault_id"), json::text(object, key("id")));
    if (vault.vault_id.isEmpty())
        return std::nullopt;
    vault.name = json_string_or(object, key("name"), json::text(object, key("vault_name")));
    // The generation must be a JSON string: a number is refused rather than converted, and the
    // whole vault is dropped. Access changes have to send a generation, so a vault without one
    // could not be changed.
    const QJsonValue generation = object.value(key("authorization_generation"));
    if (!generation.isString() || !json::valid_authorization_generation(generation.toString()))
        return std::nullopt;
    vault.authorization_generation = generation.toString();
    return vault;
}

// Only the id is required. A member without a public key is kept, with that field empty, so it can
// still be listed.
std::optional<TeamVaultAccessMember> team_vault_access_member_from_json(const QJsonObject &object)
{
    TeamVaultAccessMember member;
    member.member_id = json_string_or(object, key("member_id"), json::text(object, key("id")));
    if (member.member_id.isEmpty())
        return std::nullopt;
    member.email = json::trimmed(object, key("email"));
    member.status = json::text(object, key("status"));
    member.team_role = json::text(object, key("team_role"));
    member.access_public_key_b64 = json::text(object, key("access_public_key_b64"));
    // The algorithm may come as a string or as a number: 1 and "1" both end up as "1".
    member.access_key_algorithm = scalar_text(object.value(key("access_key_algorithm")));
    member.is_team_owner = json::flag(object, key("is_team_owner"), false);
    member.has_vault_key_material = json::flag(object, key("has_vault_key_material"), false);
    return member;
}

// An entry links a vault and a member, so both ids are required, and neither has a second key to
// fall back on.
std::optional<TeamVaultAccessEntry> team_vault_access_entry_from_json(const QJsonObject &object)
{
    TeamVaultAccessEntry entry;
    entry.vault_id = json::trimmed(object, key("vault_id"));
    entry.member_id = json::trimmed(object, key("member_id"));
    if (entry.vault_id.isEmpty() || entry.member_id.isEmpty())
        return std::nullopt;
    entry.vault_name = json::text(object, key("vault_name"));
    entry.member_email = json::text(object, key("member_email"));
    entry.member_status = json::text(object, key("member_status"));
    entry.team_role = json::text(object, key("team_role"));
    // Normalized before the label is chosen, because the fallback label is derived from it. With
    // permission "read_write" and no label sent, the entry gets "write" and "Read and write".
    entry.permission = normalize_team_vault_permission(json::text(object, key("permission")));
    entry.permission_label = json_string_or(object, key("permission_label"),
                                            team_vault_permission_label(entry.permission));
    entry.has_tmk_grant = json::flag(object, key("has_tmk_grant"), false);
    // Unlike the other flags, this one defaults to true: an entry counts as changeable unless the
    // data says otherwise or annotation later clears it.
    entry.can_modify = json::flag(object, key("can_modify"), true);
    return entry;
}

// Sets `can_modify` from the member list and overwrites the decoded value. Both lists must be
// complete before the call, since an entry whose member is not listed is locked. Each entry
// searches the members in turn, and with duplicate ids the first match counts.
void annotate_team_vault_access_entries(std::vector<TeamVaultAccessEntry> &entries,
                                        const std::vector<TeamVaultAccessMember> &members)
{
    for (TeamVaultAccessEntry &entry : entries) {
        const auto member = std::find_if(members.begin(), members.end(), [&](const auto &m) {
            return m.member_id == entry.member_id;
        });
        // Without a member record, ownership is unknown, so the entry cannot be changed; its
        // permission and label stay as decoded.
        if (member == members.end()) {
            entry.can_modify = false;
            continue;
        }
        entry.can_modify = !member->is_team_owner;
        // An owner's entry is shown with full access whatever was stored: an owner decoded with
        // "read" becomes "manage", labelled "Manage access" and locked. Other members keep their
        // permission and become changeable, even if the entry had `can_modify` false.
        if (member->is_team_owner) {
            entry.permission = QStringLiteral("manage");
            entry.permission_label = team_vault_permission_label(entry.permission);
        }
    }
}

// Reads the form written by `team_workspace_to_json`. A record without an id is refused here,
// whereas the service reader turns it into the private workspace. Remote access is taken as stored
// and not worked out from the region codes, and an address without a scheme is left as it is.
std::optional<TeamWorkspace> team_workspace_from_json(const QJsonObject &object)
{
    TeamWorkspace w;
    w.workspace_id = json_string_or(object, key("workspace_id"), json::text(object, key("id")));
    if (w.workspace_id.isEmpty())
        return std::nullopt;
    w.name = json::text(object, key("name"));
    w.owner_email = json::trimmed(object, key("owner_email"));
    w.role = json::text(object, key("role"));
    w.home_vertical = json::trimmed(object, key("home_vertical")).toUpper();
    w.home_vertical_display_name = json::text(object, key("home_vertical_display_name"));
    w.home_app_host = json::trimmed(object, key("home_app_host"));
    w.current_vertical = json::trimmed(object, key("current_vertical")).toUpper();
    const QString open_url = json::trimmed(object, key("open_url"));
    w.open_url = open_url.isEmpty() ? QUrl() : QUrl(open_url, QUrl::TolerantMode);
    // The id supplies just the default. A stored flag takes precedence over it, and the id itself
    // is not rewritten.
    w.private_workspace =
        json::flag(object, key("private_workspace"), w.workspace_id == private_workspace_id());
    w.is_owner = json::flag(object, key("is_owner"), false);
    w.can_leave_team = json::flag(object, key("can_leave_team"), false);
    w.can_manage_team = json::flag(object, key("can_manage_team"), false);
    w.can_manage_team_members = json::flag(object, key("can_manage_team_members"), false);
    w.can_delete_team = json::flag(object, key("can_delete_team"), false);
    w.can_create_team = json::flag(object, key("can_create_team"), false);
    w.can_create_team_vault = json::flag(object, key("can_create_team_vault"), false);
    w.can_request_team_migration = json::flag(object, key("can_request_team_migration"), false);
    w.require_same_region_members = json::flag(object, key("require_same_region_members"), false);
    w.remote_access = json::flag(object, key("remote_access"), false);
    w.access_ready = json::flag(object, key("access_ready"), true);
    // This has to come after the private flag is known. Another workspace without a name keeps it
    // empty.
    if (w.name.isEmpty() && w.private_workspace)
        w.name = QStringLiteral("Private Workspace");
    return w;
}

std::vector<TeamWorkspace> team_workspaces_from_json(const QJsonArray &array)
{
    return decode_list<TeamWorkspace>(array, team_workspace_from_json);
}

// More lenient than `team_member_from_service_json`: it tries `member_id` and then `id`, and trims
// the address.
std::optional<TeamMember> team_member_from_json(const QJsonObject &object)
{
    TeamMember m;
    m.member_id = json_string_or(object, key("member_id"), json::text(object, key("id")));
    if (m.member_id.isEmpty())
        return std::nullopt;
    m.email = json::trimmed(object, key("email"));
    m.role = json::text(object, key("role"));
    m.status = json::text(object, key("status"));
    m.is_team_owner = json::flag(object, key("is_team_owner"), false);
    m.is_self = json::flag(object, key("is_self"), false);
    m.can_edit_role = json::flag(object, key("can_edit_role"), false);
    m.can_remove = json::flag(object, key("can_remove"), false);
    return m;
}

std::vector<TeamMember> team_members_from_json(const QJsonArray &array)
{
    return decode_list<TeamMember>(array, team_member_from_json);
}

// Uses the same decoder as the service's Vault access reply, so a vault without a valid generation
// is dropped here too.
std::vector<TeamVaultAccessVault> team_vault_access_vaults_from_json(const QJsonArray &array)
{
    return decode_list<TeamVaultAccessVault>(array, team_vault_access_vault_from_json);
}

std::vector<TeamVaultAccessMember> team_vault_access_members_from_json(const QJsonArray &array)
{
    return decode_list<TeamVaultAccessMember>(array, team_vault_access_member_from_json);
}

std::vector<TeamVaultAccessEntry> team_vault_access_entries_from_json(const QJsonArray &array)
{
    return decode_list<TeamVaultAccessEntry>(array, team_vault_access_entry_from_json);
}

// Personal wins over owner, and owner wins over the stored role, so an owner whose role is "Manage
// Members" is shown as "Owner". "Owner", "Personal" and "Member" are labels only:
// `normalize_team_role` returns an empty string for them.
QString team_role_label(const QString &role, bool is_owner, bool is_personal)
{
    if (is_personal)
        return QStringLiteral("Personal");
    if (is_owner)
        return QStringLiteral("Owner");
    const QString r = role.trimmed();
    if (r.isEmpty())
        return QStringLiteral("Member");
    if (r == u"Zazuv")
        return QStringLiteral("Zazuv only");
    if (r == u"Manage Teams")
        return QStringLiteral("Org Admin");
    if (r == u"Manage Members")
        return QStringLiteral("Admin");
    // An unrecognized role is shown as its trimmed text, so a role that this code does not know
    // stays visible.
    return r;
}

QString team_role_label(const TeamWorkspace &workspace)
{
    return team_role_label(workspace.role, workspace.is_owner, workspace.private_workspace);
}

QString team_access_label(const TeamWorkspace &workspace)
{
    const QString region = workspace.home_vertical_display_name.isEmpty()
                               ? workspace.home_vertical
                               : workspace.home_vertical_display_name;
    // Readiness is tested first, so a workspace that is not ready gets a sync text whether or not
    // it is remote. A ready one with region "EU1" reads "Open in EU1" when remote and "Local
    // ready" when not.
    if (workspace.access_ready) {
        if (!workspace.remote_access)
            return QStringLiteral("Local ready");
        return region.isEmpty() ? QStringLiteral("Remote workspace")
                                : QStringLiteral("Open in %1").arg(region);
    }
    return region.isEmpty() ? QStringLiteral("Available after regional sync")
                            : QStringLiteral("Available in %1 after regional sync").arg(region);
}

// Compares in lower case but returns unknown statuses in their own spelling: "PENDING" gives
// "Invited", " Suspended " gives "Suspended", and blank text gives "Unknown".
QString team_member_status_label(const QString &status)
{
    const QString s = status.trimmed();
    const QString lower = s.toLower();
    if (lower.isEmpty())
        return QStringLiteral("Unknown");
    if (lower == u"invited" || lower == u"pending")
        return QStringLiteral("Invited");
    if (lower == u"active")
        return QStringLiteral("Active");
    return s;
}

} // namespace vorlen::desktop::teams
