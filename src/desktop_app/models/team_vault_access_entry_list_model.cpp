#include "desktop_app/models/team_vault_access_entry_list_model.h"

TeamVaultAccessEntryListModel::TeamVaultAccessEntryListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TeamVaultAccessEntryListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant TeamVaultAccessEntryListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
