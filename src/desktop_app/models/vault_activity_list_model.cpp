#include "desktop_app/models/vault_activity_list_model.h"

VaultActivityListModel::VaultActivityListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultActivityListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant VaultActivityListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
