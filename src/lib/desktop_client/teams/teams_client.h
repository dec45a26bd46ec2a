#pragma once

#include "desktop_client/teams/teams_types.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>

class QNetworkAccessManager;

namespace vorlen::desktop::teams {

struct TeamsClientConfig
{
    QUrl base_url; // each path replaces its path
    QString session_cookie; // vf_sid; replaced when a reply rotates it
    std::function<void(const QString &)> session_cookie_updated;
    std::int32_t timeout_ms = 15000;
    // Plain http to a non-local host; filled from the configuration file's flag.
    bool allow_local_http = false;
};

// One finished exchange as the readers take it.
struct TeamsReply
{
    bool sent = false; // false: the address was refused and nothing left
    int status = 0;
    int network_error = 0;
    QString transport_error; // Qt's text, used only when no HTTP status arrived
    QByteArray body;
    QByteArray content_type;
    QByteArray cf_mitigated;

    [[nodiscard]] bool transport_failed() const { return network_error != 0 && status == 0; }
    [[nodiscard]] bool success_status() const { return status >= 200 && status <= 299; }
};

// The readers of the three lists; any reply gives a result, a failure always with a text.
[[nodiscard]] ListTeamWorkspacesResult team_workspaces_from_reply(const TeamsReply &reply);
[[nodiscard]] ListTeamMembersResult team_members_from_reply(const TeamsReply &reply);
[[nodiscard]] TeamVaultAccessResult team_vault_access_from_reply(const TeamsReply &reply);

// The synchronous client of the teams REST API. Build one per job on the thread that runs it:
// each call blocks that thread in a local event loop until the reply is complete or the time
// limit ends. Nothing throws; the service's own texts never reach a result's `error`.
class TeamsClient : public QObject
{
    Q_OBJECT

public:
    explicit TeamsClient(TeamsClientConfig config, QNetworkAccessManager *manager = nullptr,
                         QObject *parent = nullptr);
    ~TeamsClient() override;

    [[nodiscard]] const TeamsClientConfig &config() const { return config_; }

    ListTeamWorkspacesResult list_workspaces();
    ListTeamMembersResult list_members(const QString &team_id);
    TeamVaultAccessResult team_vault_access(const QString &team_id);
    TeamMutationResult create_team(const CreateTeamRequest &request);
    TeamMutationResult rename_team(const RenameTeamRequest &request);
    TeamMutationResult delete_team(const QString &team_id);
    TeamMutationResult leave_team(const QString &team_id);
    TeamMutationResult invite_member(const InviteTeamMemberRequest &request);
    TeamMutationResult update_member_role(const UpdateTeamMemberRoleRequest &request);
    TeamMutationResult remove_member(const RemoveTeamMemberRequest &request);
    TeamMutationResult update_team_vault_access(const UpdateTeamVaultAccessRequest &request);
    TeamMutationResult delete_team_vault_access(const DeleteTeamVaultAccessRequest &request);

    using Exchange = TeamsReply;

private:
    Exchange send(const char *operation, const QByteArray &verb, const QString &path,
                  const QString &team_id_query, const QJsonObject *body,
                  const QString *authorization_generation, bool log_elapsed);

    TeamsClientConfig config_;
    QNetworkAccessManager *manager_ = nullptr;
    QNetworkAccessManager *own_manager_ = nullptr;
};

// One decoded element of the get-teams list, as the service sends it.
[[nodiscard]] TeamWorkspace team_workspace_from_service_json(const QJsonObject &object);
// One element of the get-team-members list; empty without a string id.
[[nodiscard]] std::optional<TeamMember> team_member_from_service_json(const QJsonObject &object);

} // namespace vorlen::desktop::teams
