#include "desktop_app/models/relay_transfer_list_model.h"

RelayTransferListModel::RelayTransferListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int RelayTransferListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant RelayTransferListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
