/*
 * Serves a flat list of workspaces to Qt views, one row per record, and marks the row whose id
 * equals a separately stored selected id. Rows arrive as a whole list that replaces the old one
 * through a model reset, while a change of selection only signals the affected role. Reads compute
 * the mark and several labels on the spot, so nothing derived is kept that could go stale. Rows
 * and selected id are independent: replacing the rows leaves the id as it was, and it may then
 * match no row.
 */
#include "desktop_app/models/team_workspace_list_model.h"
#include "desktop_app/models/workspace_list_rows.h"

using namespace vorlen::desktop::teams;

TeamWorkspaceListModel::TeamWorkspaceListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TeamWorkspaceListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list has rows only under the invalid root index; a row used as parent has no
    // children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant TeamWorkspaceListModel::data(const QModelIndex &index, int role) const
{
    // Indexes of another model, such as a proxy on top of this one, are refused too, since their
    // row numbers need not match m_rows.
    if (!index.isValid() || index.model() != this || index.row() < 0 || index.column() != 0
        || index.row() >= int(m_rows.size()))
        return {};
    const TeamWorkspace &r = m_rows[std::size_t(index.row())];
    switch (role) {
    case WorkspaceIdRole:
        return r.workspace_id;
    case NameRole:
        return r.name;
    case RoleNameRole:
        return r.role;
    case RoleLabelRole:
        return team_role_label(r);
    case KindRole:
        return r.private_workspace ? QStringLiteral("private") : QStringLiteral("team");
    case PrivateWorkspaceRole:
        return r.private_workspace;
    // The mark is not part of the record but compared on read, so setSelectedWorkspaceId needs no
    // change to the rows.
    case SelectedRole:
        return r.workspace_id == m_selectedWorkspaceId;
    case RemoteAccessRole:
        return r.remote_access;
    case AccessReadyRole:
        return r.access_ready;
    case AccessLabelRole:
        return team_access_label(r);
    case HomeVerticalRole:
        return r.home_vertical;
    case HomeVerticalDisplayNameRole:
        return r.home_vertical_display_name;
    case CurrentVerticalRole:
        return r.current_vertical;
    // The display form of a QUrl leaves out a password and is meant for showing, so it may differ
    // from the full URL.
    case OpenUrlRole:
        return r.open_url.toDisplayString();
    case OwnerEmailRole:
        return r.owner_email;
    case CanManageTeamRole:
        return r.can_manage_team;
    case CanManageTeamMembersRole:
        return r.can_manage_team_members;
    case CanCreateTeamVaultRole:
        return r.can_create_team_vault;
    case CanLeaveTeamRole:
        return r.can_leave_team;
    case CanDeleteTeamRole:
        return r.can_delete_team;
    default:
        return {};
    }
}

QHash<int, QByteArray> TeamWorkspaceListModel::roleNames() const
{
    // QML delegates bind to these names. A role handled in data() but absent here cannot be
    // reached by name.
    return {
        { WorkspaceIdRole, QByteArrayLiteral("workspaceId") },
        { NameRole, QByteArrayLiteral("name") },
        { RoleNameRole, QByteArrayLiteral("roleName") },
        { RoleLabelRole, QByteArrayLiteral("roleLabel") },
        { KindRole, QByteArrayLiteral("kind") },
        { PrivateWorkspaceRole, QByteArrayLiteral("privateWorkspace") },
        { SelectedRole, QByteArrayLiteral("selected") },
        { RemoteAccessRole, QByteArrayLiteral("remoteAccess") },
        { AccessReadyRole, QByteArrayLiteral("accessReady") },
        { AccessLabelRole, QByteArrayLiteral("accessLabel") },
        { HomeVerticalRole, QByteArrayLiteral("homeVertical") },
        { HomeVerticalDisplayNameRole, QByteArrayLiteral("homeVerticalDisplayName") },
        { CurrentVerticalRole, QByteArrayLiteral("currentVertical") },
        { OpenUrlRole, QByteArrayLiteral("openUrl") },
        { OwnerEmailRole, QByteArrayLiteral("ownerEmail") },
        { CanManageTeamRole, QByteArrayLiteral("canManageTeam") },
        { CanManageTeamMembersRole, QByteArrayLiteral("canManageTeamMembers") },
        { CanCreateTeamVaultRole, QByteArrayLiteral("canCreateTeamVault") },
        { CanLeaveTeamRole, QByteArrayLiteral("canLeaveTeam") },
        { CanDeleteTeamRole, QByteArrayLiteral("canDeleteTeam") },
    };
}

// Resets even if the new list equals the old one, so views drop their row state on each call.
void TeamWorkspaceListModel::setWorkspaces(std::vector<TeamWorkspace> workspaces)
{
    // The swap must sit between begin and end: views discard their indexes first and read the new
    // rows afterwards.
    beginResetModel();
    m_rows = std::move(workspaces);
    endResetModel();
}

void TeamWorkspaceListModel::setSelectedWorkspaceId(QString id)
{
    // The helper updates the stored id in place; a false result ends the call without a signal.
    if (!move_selected_workspace_id(m_selectedWorkspaceId, std::move(id)))
        return;
    // Only the mark moves; the rows stay and the views keep their place.
    if (!m_rows.empty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), { SelectedRole });
}

const TeamWorkspace *TeamWorkspaceListModel::workspaceById(const QString &id) const
{
    return workspace_row_by_id(m_rows, id);
}
