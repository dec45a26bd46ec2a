/*
 * Holds the data passed between the teams client, the agent and the window: plain value structs
 * for workspaces, members and vault access, one result struct per kind of reply, one request
 * struct per change, and the functions that turn the values into JSON and back. A service reply
 * fills a result, the to_json functions write its lists out, and the from_json functions rebuild
 * them in the window. The structs check nothing themselves, so rules about their texts rest with
 * the code that fills or reads them.
 */
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <vector>

namespace vorlen::desktop::teams {

// One workspace of the signed-in account: a team, or the account's private workspace.
struct TeamWorkspace
{
    QString workspace_id;
    QString name;
    QString owner_email;
    // Text and flag are separate fields, and nothing in this struct keeps role in step with
    // is_owner; whoever fills one must set the other.
    QString role; // as the service sent it
    QString home_vertical;
    QString home_vertical_display_name;
    QString home_app_host;
    QString current_vertical;
    QUrl open_url;
    bool private_workspace = false;
    bool is_owner = false;
    // The can_ flags start false, so a right that was not filled in reads as not granted.
    bool can_leave_team = false;
    bool can_manage_team = false;
    bool can_manage_team_members = false;
    bool can_delete_team = false;
    bool can_create_team = false;
    bool can_create_team_vault = false;
    bool can_request_team_migration = false;
    bool require_same_region_members = false;
    bool remote_access = false;
    // The one flag here that starts true: a workspace counts as ready until something clears this,
    // so code that learns otherwise has to set it to false.
    bool access_ready = true;
};

struct TeamMember
{
    QString member_id;
    QString email;
    QString role;
    QString status;
    bool is_team_owner = false;
    bool is_self = false;
    bool can_edit_role = false;
    bool can_remove = false;
};

struct TeamVaultAccessVault
{
    QString vault_id;
    QString name;
    // As text the value keeps every digit; 9007199254740993 held in a double would become
    // 9007199254740992.
    QString authorization_generation; // decimal text of 1 .. 2^63-1
};

struct TeamVaultAccessMember
{
    QString member_id;
    QString email;
    QString status;
    QString team_role;
    QString access_key_algorithm;
    QString access_public_key_b64;
    bool is_team_owner = false;
    bool has_vault_key_material = false;
};

// One member's permission on one vault. Name, email, status and role are copies held beside the
// two ids, so a change in the vault or member lists does not reach an entry already built.
struct TeamVaultAccessEntry
{
    QString vault_id;
    QString vault_name;
    QString member_id;
    QString member_email;
    QString member_status;
    QString team_role;
    QString permission;
    QString permission_label;
    bool has_tmk_grant = false;
    // Starts true, so an entry that has not been through annotate_team_vault_access_entries reads
    // as changeable. Run that function after both the entries and the members are filled.
    bool can_modify = true;
};

// The results of the teams client; the first four fields are common to all of them.
struct ListTeamWorkspacesResult
{
    // A result returned untouched reads as a failure, with status 0, which no HTTP response
    // carries.
    bool ok = false;
    std::int32_t http_status = 0;
    QString error_code;
    QString error; // the text to show
    // Empty for a failed call as well as for an account without workspaces; test ok before reading
    // it as "none".
    std::vector<TeamWorkspace> workspaces;
};

// The results share field names but no base class, so code meant to serve all of them has to be a
// template or be repeated for each type.
struct ListTeamMembersResult
{
    bool ok = false;
    std::int32_t http_status = 0;
    QString error_code;
    QString error;
    std::vector<TeamMember> members;
};

struct TeamVaultAccessResult
{
    bool ok = false;
    std::int32_t http_status = 0;
    QString error_code;
    QString error;
    QString team_id;
    std::vector<TeamVaultAccessVault> vaults;
    std::vector<TeamVaultAccessMember> members;
    std::vector<TeamVaultAccessEntry> access;
};

struct TeamMutationResult
{
    bool ok = false;
    std::int32_t http_status = 0;
    QString error_code;
    QString error;
    QString id; // of a created team
    QString message; // the service's; never shown or logged
};

struct CreateTeamRequest
{
    QString name;
    QString team_id; // the workspace it is created from; empty for the personal one
    bool require_same_region_members = false;
};

struct RenameTeamRequest
{
    QString team_id;
    // An absent name differs from an empty one: nullopt carries no value at all, while an empty
    // string is a value.
    std::optional<QString> name;
    // Testing the optional itself asks whether a value was given, not what it is: one holding
    // false still tests true. Use has_value() for presence and dereference it for the setting.
    std::optional<bool> require_same_region_members;
};

struct InviteTeamMemberRequest
{
    QString team_id;
    QString email;
    QString role;
};

struct UpdateTeamMemberRoleRequest
{
    QString team_id;
    QString member_id;
    QString role;
};

struct RemoveTeamMemberRequest
{
    QString team_id;
    QString member_id;
};

struct UpdateTeamVaultAccessRequest
{
    QString team_id;
    QString vault_id;
    QString authorization_generation; // tested as given
    QString member_id;
    QString permission;
    QString sealed_tmk_b64; // empty: no new grant
    // This and the algorithm below keep their defaults when sealed_tmk_b64 is empty, so neither of
    // them shows that a grant is present.
    std::int32_t tmk_version = 1;
    std::int32_t tmk_wrap_algorithm = 2;
};

struct DeleteTeamVaultAccessRequest
{
    QString team_id;
    QString vault_id;
    QString authorization_generation;
    QString member_id;
};

[[nodiscard]] QString private_workspace_id();
// Works on its own copy; the caller's string keeps its spelling and only the returned text is
// normalized.
[[nodiscard]] QString normalize_team_role(QString role);
[[nodiscard]] QString normalize_team_vault_permission(const QString &permission);
[[nodiscard]] QString team_vault_permission_label(const QString &permission);

// A field added to one of these structs crosses to the window only when both its to_json writer
// and its from_json reader handle it.
[[nodiscard]] QJsonObject team_workspace_to_json(const TeamWorkspace &workspace);
[[nodiscard]] QJsonArray team_workspaces_to_json(const std::vector<TeamWorkspace> &workspaces);
[[nodiscard]] QJsonObject team_member_to_json(const TeamMember &member);
[[nodiscard]] QJsonArray team_members_to_json(const std::vector<TeamMember> &members);
[[nodiscard]] QJsonObject team_vault_access_vault_to_json(const TeamVaultAccessVault &vault);
[[nodiscard]] QJsonArray
team_vault_access_vaults_to_json(const std::vector<TeamVaultAccessVault> &vaults);
[[nodiscard]] QJsonObject team_vault_access_member_to_json(const TeamVaultAccessMember &member);
[[nodiscard]] QJsonArray
team_vault_access_members_to_json(const std::vector<TeamVaultAccessMember> &members);
[[nodiscard]] QJsonObject team_vault_access_entry_to_json(const TeamVaultAccessEntry &entry);
[[nodiscard]] QJsonArray
team_vault_access_entries_to_json(const std::vector<TeamVaultAccessEntry> &entries);

[[nodiscard]] std::optional<TeamVaultAccessVault>
team_vault_access_vault_from_json(const QJsonObject &object);
[[nodiscard]] std::optional<TeamVaultAccessMember>
team_vault_access_member_from_json(const QJsonObject &object);
[[nodiscard]] std::optional<TeamVaultAccessEntry>
team_vault_access_entry_from_json(const QJsonObject &object);

// What the user may change: an unknown member's rule nothing, the owner's nothing (shown as
// full access), everyone else's everything.
void annotate_team_vault_access_entries(std::vector<TeamVaultAccessEntry> &entries,
                                        const std::vector<TeamVaultAccessMember> &members);

// The window's readers of the agent's teams section.
[[nodiscard]] std::optional<TeamWorkspace> team_workspace_from_json(const QJsonObject &object);
// The plain vector has no place to report an element that could not be read, unlike the optional
// of the single reader.
[[nodiscard]] std::vector<TeamWorkspace> team_workspaces_from_json(const QJsonArray &array);
[[nodiscard]] std::optional<TeamMember> team_member_from_json(const QJsonObject &object);
[[nodiscard]] std::vector<TeamMember> team_members_from_json(const QJsonArray &array);
[[nodiscard]] std::vector<TeamVaultAccessVault>
team_vault_access_vaults_from_json(const QJsonArray &array);
[[nodiscard]] std::vector<TeamVaultAccessMember>
team_vault_access_members_from_json(const QJsonArray &array);
[[nodiscard]] std::vector<TeamVaultAccessEntry>
team_vault_access_entries_from_json(const QJsonArray &array);

// The two flags are neighbouring bools, so swapped arguments compile silently; the overload below
// takes a whole workspace and leaves no order to get wrong.
[[nodiscard]] QString team_role_label(const QString &role, bool is_owner, bool is_personal);
[[nodiscard]] QString team_role_label(const TeamWorkspace &workspace);
[[nodiscard]] QString team_access_label(const TeamWorkspace &workspace);
[[nodiscard]] QString team_member_status_label(const QString &status);

} // namespace vorlen::desktop::teams
