#include "desktop_app/models/team_workspace_list_model.h"

TeamWorkspaceListModel::TeamWorkspaceListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TeamWorkspaceListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant TeamWorkspaceListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
