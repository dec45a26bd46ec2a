#pragma once

#include <QAbstractListModel>

// Rows arrive with the feature that fills this list; until then the list is empty.
class TeamVaultAccessMemberListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        MemberIdRole = Qt::UserRole + 1,
        EmailRole,
        StatusRole,
        StatusLabelRole,
        TeamRoleRole,
        TeamOwnerRole,
        HasVaultKeyMaterialRole,
        EligibleForGrantRole,
    };
    Q_ENUM(Role)

    explicit TeamVaultAccessMemberListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
};
