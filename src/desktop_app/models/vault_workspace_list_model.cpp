#include "desktop_app/models/vault_workspace_list_model.h"

VaultWorkspaceListModel::VaultWorkspaceListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultWorkspaceListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant VaultWorkspaceListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
