#pragma once

#include <QAbstractListModel>

// Rows arrive with the feature that fills this list; until then the list is empty.
class VaultIntakeListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        VaultIntakeIdRole = Qt::UserRole + 1,
        NameRole,
        StatusRole,
        RouteLabelRole,
        MetaLabelRole,
        PublicUrlRole,
        InstructionsRole,
        DetailRole,
        ActiveRole,
    };
    Q_ENUM(Role)

    explicit VaultIntakeListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
};
