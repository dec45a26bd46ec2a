#include "desktop_app/models/team_member_list_model.h"

TeamMemberListModel::TeamMemberListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TeamMemberListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant TeamMemberListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
