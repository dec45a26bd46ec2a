#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace vorlen::desktop::teams {

// One workspace of the signed-in account: a team, or the account's private workspace.
struct TeamWorkspace
{
    QString workspace_id;
    QString name;
    QString owner_email;
    QString role; // as the service sent it
    QString home_vertical;
    QString home_vertical_display_name;
    QString home_app_host;
    QString current_vertical;
    QUrl open_url;
    bool private_workspace = false;
    bool is_owner = false;
    bool can_leave_team = false;
    bool can_manage_team = false;
    bool can_manage_team_members = false;
    bool can_delete_team = false;
    bool can_create_team = false;
    bool can_create_team_vault = false;
    bool can_request_team_migration = false;
    bool require_same_region_members = false;
    bool remote_access = false;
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
    bool can_modify = true;
};

[[nodiscard]] QString private_workspace_id();
[[nodiscard]] QString normalize_team_role(QString role);
[[nodiscard]] QString normalize_team_vault_permission(const QString &permission);
[[nodiscard]] QString team_vault_permission_label(const QString &permission);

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

// The window's readers of the agent's teams section.
[[nodiscard]] std::optional<TeamWorkspace> team_workspace_from_json(const QJsonObject &object);
[[nodiscard]] std::vector<TeamWorkspace> team_workspaces_from_json(const QJsonArray &array);
[[nodiscard]] std::optional<TeamMember> team_member_from_json(const QJsonObject &object);
[[nodiscard]] std::vector<TeamMember> team_members_from_json(const QJsonArray &array);
[[nodiscard]] std::vector<TeamVaultAccessVault>
team_vault_access_vaults_from_json(const QJsonArray &array);
[[nodiscard]] std::vector<TeamVaultAccessMember>
team_vault_access_members_from_json(const QJsonArray &array);
[[nodiscard]] std::vector<TeamVaultAccessEntry>
team_vault_access_entries_from_json(const QJsonArray &array);

[[nodiscard]] QString team_role_label(const QString &role, bool is_owner, bool is_personal);
[[nodiscard]] QString team_role_label(const TeamWorkspace &workspace);
[[nodiscard]] QString team_access_label(const TeamWorkspace &workspace);
[[nodiscard]] QString team_member_status_label(const QString &status);

} // namespace vorlen::desktop::teams
