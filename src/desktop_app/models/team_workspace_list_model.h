/*
 * Declares a read-only list model over workspace records, plus a selected id that lives beside the
 * rows. Callers push in the rows and the id in any order, and views read both back through roles.
 */
#pragma once

#include "desktop_client/teams/teams_types.h"

#include <QAbstractListModel>

#include <vector>

// The workspaces of the signed-in account; one of them may be the selected one.
class TeamWorkspaceListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    // Values start above Qt::UserRole to stay clear of Qt's built-in roles. A new role needs a
    // case in data() and a name in roleNames().
    enum Role {
        WorkspaceIdRole = Qt::UserRole + 1,
        NameRole,
        RoleNameRole,
        RoleLabelRole,
        KindRole,
        PrivateWorkspaceRole,
        SelectedRole,
        RemoteAccessRole,
        AccessReadyRole,
        AccessLabelRole,
        HomeVerticalRole,
        HomeVerticalDisplayNameRole,
        CurrentVerticalRole,
        OpenUrlRole,
        OwnerEmailRole,
        CanManageTeamRole,
        CanManageTeamMembersRole,
        CanCreateTeamVaultRole,
        CanLeaveTeamRole,
        CanDeleteTeamRole,
    };
    Q_ENUM(Role)

    explicit TeamWorkspaceListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // Keeps the selected id, even if no new row carries it.
    void setWorkspaces(std::vector<vorlen::desktop::teams::TeamWorkspace> workspaces);
    void setSelectedWorkspaceId(QString id);
    [[nodiscard]] QString selectedWorkspaceId() const { return m_selectedWorkspaceId; }
    // Refers to the live rows, so the contents change with the next setWorkspaces.
    [[nodiscard]] const std::vector<vorlen::desktop::teams::TeamWorkspace> &workspaces() const
    {
        return m_rows;
    }
    // Points into the rows: valid only until the next setWorkspaces.
    [[nodiscard]] const vorlen::desktop::teams::TeamWorkspace *workspaceById(
        const QString &id) const;

private:
    std::vector<vorlen::desktop::teams::TeamWorkspace> m_rows;
    // Kept apart from the rows; may name a workspace that is not in the list.
    QString m_selectedWorkspaceId;
};
