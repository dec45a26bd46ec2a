#pragma once

#include <QAbstractListModel>

// Rows arrive with the feature that fills this list; until then the list is empty.
class TeamWorkspaceListModel : public QAbstractListModel
{
    Q_OBJECT

public:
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
};
