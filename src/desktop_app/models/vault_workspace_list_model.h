#pragma once

#include <QAbstractListModel>

// Rows arrive with the feature that fills this list; until then the list is empty.
class VaultWorkspaceListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        WorkspaceIdRole = Qt::UserRole + 1,
        VaultIdRole,
        NameRole,
        DetailRole,
        KindLabelRole,
        ScopeLabelRole,
        SecondaryRole,
        TeamIdRole,
        SelectedRole,
        SharedScopeRole,
        VaultIntakeRole,
        CanWriteRole,
        StorageTextRole,
    };
    Q_ENUM(Role)

    explicit VaultWorkspaceListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
};
