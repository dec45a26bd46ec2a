#include "desktop_app/models/team_vault_access_vault_list_model.h"

TeamVaultAccessVaultListModel::TeamVaultAccessVaultListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TeamVaultAccessVaultListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant TeamVaultAccessVaultListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
