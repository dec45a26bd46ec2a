#include "desktop_app/models/team_vault_access_member_list_model.h"

TeamVaultAccessMemberListModel::TeamVaultAccessMemberListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TeamVaultAccessMemberListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant TeamVaultAccessMemberListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
