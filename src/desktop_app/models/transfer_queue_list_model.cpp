#include "desktop_app/models/transfer_queue_list_model.h"

TransferQueueListModel::TransferQueueListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TransferQueueListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant TransferQueueListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}
