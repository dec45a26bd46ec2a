#include "desktop_app/models/vault_sync_condition_list_model.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QSet>

using vorlen::desktop::DesktopVaultSyncCondition;

namespace {

// Cut after the last '/'; a path that ends in '/' names no leaf.
QString leaf_name(const QString &path)
{
    const QString trimmed = path.trimmed();
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? trimmed : trimmed.mid(slash + 1);
}

bool same_condition(const DesktopVaultSyncCondition &a, const DesktopVaultSyncCondition &b)
{
    return a.condition_id == b.condition_id && a.sync_root_id == b.sync_root_id
        && a.workspace_id == b.workspace_id && a.vault_id == b.vault_id && a.severity == b.severity
        && a.category == b.category && a.reason == b.reason && a.relative_path == b.relative_path
        && a.local_relative_path == b.local_relative_path && a.local_path == b.local_path
        && a.display_name == b.display_name && a.message == b.message && a.queue_id == b.queue_id
        && a.transfer_id == b.transfer_id && a.object_fingerprint == b.object_fingerprint
        && a.created_at == b.created_at && a.updated_at == b.updated_at
        && a.resolved_at == b.resolved_at;
}

} // namespace

bool vault_sync_condition_is_failure(const DesktopVaultSyncCondition &condition)
{
    return condition.severity.trimmed().compare(QLatin1String("failure"), Qt::CaseInsensitive) == 0;
}

bool vault_sync_condition_is_clearable_failure(const DesktopVaultSyncCondition &condition)
{
    return vault_sync_condition_is_failure(condition) && !condition.queue_id.trimmed().isEmpty();
}

QString vault_sync_condition_severity_text(const QString &severity)
{
    const QString key = severity.trimmed().toLower();
    if (key == QLatin1String("failure"))
        return QObject::tr("Failure");
    if (key == QLatin1String("warning"))
        return QObject::tr("Warning");
    if (key == QLatin1String("skipped"))
        return QObject::tr("Skipped");
    return QObject::tr("Review");
}

QString vault_sync_condition_title(const DesktopVaultSyncCondition &condition)
{
    if (const QString name = condition.display_name.trimmed(); !name.isEmpty())
        return name;
    if (!condition.relative_path.trimmed().isEmpty())
        return leaf_name(condition.relative_path);
    if (!condition.local_relative_path.trimmed().isEmpty())
        return leaf_name(condition.local_relative_path);
    if (const QString path = condition.local_path.trimmed(); !path.isEmpty())
        return QFileInfo(path).fileName();
    if (const QString fingerprint = condition.object_fingerprint.trimmed(); !fingerprint.isEmpty())
        return QObject::tr("Vault item %1").arg(fingerprint);
    return QObject::tr("Vault Sync item");
}

VaultSyncConditionListModel::VaultSyncConditionListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int VaultSyncConditionListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant VaultSyncConditionListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const DesktopVaultSyncCondition &row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case ConditionIdRole:
        return row.condition_id;
    case SeverityRole:
        return row.severity;
    case SeverityTextRole:
        return vault_sync_condition_severity_text(row.severity);
    case CategoryRole:
        return row.category;
    case ReasonRole:
        return row.reason;
    case TitleRole:
        return vault_sync_condition_title(row);
    case MessageRole:
        return row.message;
    case RelativePathRole:
        return row.relative_path;
    case LocalRelativePathRole:
        return row.local_relative_path;
    case LocalPathRole:
        return row.local_path;
    case DisplayNameRole:
        return row.display_name;
    case QueueIdRole:
        return row.queue_id;
    case TransferIdRole:
        return row.transfer_id;
    case UpdatedAtRole:
        return QVariant::fromValue<qint64>(row.updated_at);
    case UpdatedTextRole:
        if (row.updated_at <= 0)
            return QString();
        return QLocale().toString(
            QDateTime::fromSecsSinceEpoch(row.updated_at).toLocalTime(), QLocale::ShortFormat);
    case RetryableRole:
        return vault_sync_condition_is_clearable_failure(row);
    default:
        return {};
    }
}

QHash<int, QByteArray> VaultSyncConditionListModel::roleNames() const
{
    return {
        { ConditionIdRole, "conditionId" },
        { SeverityRole, "severity" },
        { SeverityTextRole, "severityText" },
        { CategoryRole, "category" },
        { ReasonRole, "reason" },
        { TitleRole, "title" },
        { MessageRole, "message" },
        { RelativePathRole, "relativePath" },
        { LocalRelativePathRole, "localRelativePath" },
        { LocalPathRole, "localPath" },
        { DisplayNameRole, "displayName" },
        { QueueIdRole, "queueId" },
        { TransferIdRole, "transferId" },
        { UpdatedAtRole, "updatedAt" },
        { UpdatedTextRole, "updatedText" },
        { RetryableRole, "retryable" },
    };
}

void VaultSyncConditionListModel::setConditions(std::vector<DesktopVaultSyncCondition> conditions)
{
    bool sameIds = conditions.size() == m_rows.size();
    for (std::size_t i = 0; sameIds && i < conditions.size(); ++i)
        sameIds = conditions[i].condition_id == m_rows[i].condition_id;
    if (!sameIds) {
        beginResetModel();
        m_rows = std::move(conditions);
        endResetModel();
        return;
    }
    int first = -1;
    int last = -1;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (same_condition(conditions[i], m_rows[i]))
            continue;
        if (first < 0)
            first = static_cast<int>(i);
        last = static_cast<int>(i);
    }
    if (first < 0)
        return;
    m_rows = std::move(conditions);
    emit dataChanged(index(first), index(last));
}

int VaultSyncConditionListModel::clearableFailureCount() const
{
    QSet<QString> queues;
    for (const DesktopVaultSyncCondition &row : m_rows)
        if (vault_sync_condition_is_clearable_failure(row))
            queues.insert(row.queue_id.trimmed());
    return static_cast<int>(queues.size());
}
