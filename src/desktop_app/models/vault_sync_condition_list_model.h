#pragma once

#include <QAbstractListModel>

// Rows arrive with the feature that fills this list; until then the list is empty.
class VaultSyncConditionListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        ConditionIdRole = Qt::UserRole + 1,
        SeverityRole,
        SeverityTextRole,
        CategoryRole,
        ReasonRole,
        TitleRole,
        MessageRole,
        RelativePathRole,
        LocalRelativePathRole,
        LocalPathRole,
        DisplayNameRole,
        QueueIdRole,
        TransferIdRole,
        UpdatedAtRole,
        UpdatedTextRole,
        RetryableRole,
    };
    Q_ENUM(Role)

    explicit VaultSyncConditionListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
};
