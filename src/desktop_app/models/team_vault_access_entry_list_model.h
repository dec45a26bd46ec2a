#pragma once

#include <QAbstractListModel>

// Rows arrive with the feature that fills this list; until then the list is empty.
class TeamVaultAccessEntryListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        VaultIdRole = Qt::UserRole + 1,
        VaultNameRole,
        MemberIdRole,
        MemberEmailRole,
        MemberStatusRole,
        MemberStatusLabelRole,
        TeamRoleRole,
        PermissionRole,
        PermissionLabelRole,
        HasTmkGrantRole,
        CanModifyRole,
    };
    Q_ENUM(Role)

    explicit TeamVaultAccessEntryListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
};
