#pragma once

#include <QAbstractListModel>

// Rows arrive with the feature that fills this list; until then the list is empty.
class VaultShareLinkListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        ShareLinkIdRole = Qt::UserRole + 1,
        TargetObjectIdRole,
        TargetNameRole,
        TargetTypeRole,
        TargetPathRole,
        StatusRole,
        CreatedAtRole,
        ExpiresAtRole,
        ObjectCountRole,
        DownloadCountRole,
        MaxDownloadsRole,
        CanRevokeRole,
        ActiveRole,
    };
    Q_ENUM(Role)

    explicit VaultShareLinkListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
};
