#include "desktop_app/models/vault_sync_condition_list_model.h"

VaultSyncConditionListModel::VaultSyncConditionListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultSyncConditionListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant VaultSyncConditionListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
