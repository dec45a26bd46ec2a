#pragma once

#include <QAbstractListModel>

// Rows arrive with the feature that fills this list; until then the list is empty.
class TeamMemberListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        MemberIdRole = Qt::UserRole + 1,
        EmailRole,
        RoleNameRole,
        RoleLabelRole,
        StatusRole,
        StatusLabelRole,
        TeamOwnerRole,
        SelfRole,
        CanEditRoleRole,
        CanRemoveRole,
    };
    Q_ENUM(Role)

    explicit TeamMemberListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
};
