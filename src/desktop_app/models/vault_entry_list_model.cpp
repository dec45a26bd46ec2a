#include "desktop_app/models/vault_entry_list_model.h"

VaultEntryListModel::VaultEntryListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultEntryListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant VaultEntryListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
