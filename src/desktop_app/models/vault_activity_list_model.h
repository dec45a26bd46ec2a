#pragma once

#include <QAbstractListModel>

// Rows arrive with the feature that fills this list; until then the list is empty.
class VaultActivityListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        ActivityIdRole = Qt::UserRole + 1,
        TitleRole,
        BodyRole,
        WhenRole,
        UserEmailRole,
        ObjectKindRole,
        BytesDeltaTextRole,
        TransferActivityRole,
        TargetNameRole,
        DetailRole,
    };
    Q_ENUM(Role)

    explicit VaultActivityListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
};
