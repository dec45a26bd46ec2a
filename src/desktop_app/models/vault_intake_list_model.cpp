#include "desktop_app/models/vault_intake_list_model.h"

VaultIntakeListModel::VaultIntakeListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultIntakeListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant VaultIntakeListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
