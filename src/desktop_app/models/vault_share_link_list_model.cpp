#include "desktop_app/models/vault_share_link_list_model.h"

VaultShareLinkListModel::VaultShareLinkListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultShareLinkListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant VaultShareLinkListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
