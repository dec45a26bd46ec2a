#include "desktop_app/models/vault_sync_condition_list_model.h"

#include <QSet> // h102-controller

VaultSyncConditionListModel::VaultSyncConditionListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultSyncConditionListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 0;
}

QVariant VaultSyncConditionListModel::data(const QModelIndex & /*index*/, int /*role*/) const
{
    return {};
}

// h102-controller: the rows and the count the controller reads, until the model lands whole.
void VaultSyncConditionListModel::setConditions(
    std::vector<vorlen::desktop::DesktopVaultSyncCondition> conditions)
{
    m_conditions = std::move(conditions);
}

int VaultSyncConditionListModel::clearableFailureCount() const
{
    QSet<QString> queues;
    for (const auto &condition : m_conditions) {
        if (condition.severity.trimmed().compare(QLatin1String("failure"), Qt::CaseInsensitive) == 0
            && !condition.queue_id.trimmed().isEmpty())
            queues.insert(condition.queue_id.trimmed());
    }
    return int(queues.size());
}
