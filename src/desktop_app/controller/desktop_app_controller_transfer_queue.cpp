#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"
#include "desktop_client/transfers/desktop_agent_record_decoders.h"
#include "desktop_client/vault/vault_transfer_snapshot_decoder.h"

#include <QDateTime>

using namespace desktop_app_controller_detail;
using vorlen::desktop::DesktopTransferQueueDirection;
using vorlen::desktop::DesktopTransferQueueProduct;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::relay::RelayTransferDirection;
using vorlen::desktop::relay::RelayTransferSnapshot;

namespace desktop_app_controller_detail {

QString relay_resume_key(RelayTransferDirection direction, const QString &id)
{
    return vorlen::desktop::desktop_relay_transfer_queue_resume_key(direction, id);
}

QString relay_queue_id_for_resume(RelayTransferDirection direction, const QString &id)
{
    return vorlen::desktop::desktop_relay_transfer_queue_id_for_resume(direction, id);
}

} // namespace desktop_app_controller_detail

namespace {

const QString kVaultSyncBatchPrefix = QStringLiteral("vault-sync:");

RelayTransferDirection record_relay_direction(const DesktopTransferQueueRecord &record)
{
    return record.direction == DesktopTransferQueueDirection::receive
        ? RelayTransferDirection::receive
        : RelayTransferDirection::send;
}

bool record_terminal(const DesktopTransferQueueRecord &record)
{
    return vorlen::desktop::desktop_transfer_queue_state_is_terminal(record.state);
}

QString relay_transfer_key(const RelayTransferSnapshot &snapshot)
{
    if (!snapshot.queue_id.isEmpty())
        return snapshot.queue_id;
    return (snapshot.direction == RelayTransferDirection::receive ? QStringLiteral("receive:")
                                                                   : QStringLiteral("send:"))
        + snapshot.transfer_id;
}

// Keys already in `order` keep their place; new ones join at the end.
std::vector<RelayTransferSnapshot> ordered_relay_transfer_snapshots(
    const QHash<QString, RelayTransferSnapshot> &table, QList<QString> *order)
{
    std::vector<RelayTransferSnapshot> result;
    result.reserve(static_cast<std::size_t>(table.size()));
    QSet<QString> taken;
    taken.reserve(table.size());
    for (const QString &key : std::as_const(*order)) {
        const auto it = table.constFind(key);
        if (it == table.constEnd() || taken.contains(key))
            continue;
        taken.insert(key);
        result.push_back(it.value());
    }
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        if (taken.contains(it.key()))
            continue;
        result.push_back(it.value());
        order->append(it.key());
    }
    return result;
}

// The earliest positive creation time wins; blank fields are filled from the other record.
DesktopTransferQueueRecord fillRelayQueueRecordFallback(DesktopTransferQueueRecord preferred,
    const DesktopTransferQueueRecord &fallback, const QString &queueId)
{
    preferred.queue_id = queueId;
    if (preferred.created_at <= 0
        || (fallback.created_at > 0 && fallback.created_at < preferred.created_at))
        preferred.created_at = fallback.created_at;
    const auto fill = [](QString &field, const QString &other) {
        if (field.trimmed().isEmpty())
            field = other;
    };
    fill(preferred.workspace_id, fallback.workspace_id);
    fill(preferred.transfer_id, fallback.transfer_id);
    fill(preferred.resume_id, fallback.resume_id);
    fill(preferred.display_name, fallback.display_name);
    fill(preferred.batch_id, fallback.batch_id);
    fill(preferred.secret_ref, fallback.secret_ref);
    fill(preferred.payload_json, fallback.payload_json);
    fill(preferred.safe_error_message, fallback.safe_error_message);
    if (preferred.completed_at <= 0)
        preferred.completed_at = fallback.completed_at;
    return preferred;
}

} // namespace

bool DesktopAppController::transferQueuePause(const QString & /*queue_id*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueueResume(const QString & /*queue_id*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueueCancel(const QString & /*queue_id*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueuePauseBatch(const QString & /*batch_id*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueueResumeBatch(const QString & /*batch_id*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueueCancelBatch(const QString & /*batch_id*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueueClearCompleted()
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::transferQueueClearFailed(const QString & /*queue_id*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::vaultSyncClearFailure(const QString & /*queue_id*/)
{
    reportUnavailable(m_vaultSyncReviewActionError, &DesktopAppController::vaultSyncReviewActionStateChanged);
    return false;
}

bool DesktopAppController::vaultSyncClearAllFailures()
{
    reportUnavailable(m_vaultSyncReviewActionError, &DesktopAppController::vaultSyncReviewActionStateChanged);
    return false;
}

// The mirrors of the agent's transfer lists.

bool DesktopAppController::isVaultSyncQueueRecord(
    const DesktopTransferQueueRecord &record, const QString &rootId) const
{
    if (record.product != DesktopTransferQueueProduct::vault)
        return false;
    const QString batch = record.batch_id.trimmed();
    if (!batch.startsWith(kVaultSyncBatchPrefix) || batch.size() == kVaultSyncBatchPrefix.size())
        return false;
    const QString root = rootId.trimmed();
    return root.isEmpty() || batch.mid(kVaultSyncBatchPrefix.size()) == root;
}

QString DesktopAppController::queueIdForRelayResume(
    RelayTransferDirection direction, const QString &id) const
{
    const QString key = relay_resume_key(direction, id);
    if (key.isEmpty())
        return {};
    const QString indexed = m_relayQueueIdsByResumeKey.value(key);
    if (!indexed.isEmpty())
        return indexed;
    const QString alias = relay_queue_id_for_resume(direction, id);
    return m_transferQueueById.contains(alias) ? alias : QString();
}

void DesktopAppController::clearTransferQueueRecordIndexes(const DesktopTransferQueueRecord &record)
{
    if (record.product == DesktopTransferQueueProduct::vault) {
        m_vaultQueueIdsByTransferId.remove(record.transfer_id.trimmed());
        m_vaultQueueIdsByTransferId.remove(record.resume_id.trimmed());
        return;
    }
    m_relayQueueIdsByTransferId.remove(record.transfer_id.trimmed());
    const QString resume = record.resume_id.trimmed();
    if (!resume.isEmpty())
        m_relayQueueIdsByResumeKey.remove(relay_resume_key(record_relay_direction(record), resume));
}

void DesktopAppController::eraseTransferQueueOrder(const QString &queueId)
{
    if (m_transferQueueOrderIds.remove(queueId))
        m_transferQueueOrder.removeAll(queueId);
}

void DesktopAppController::removeTransferQueueRecord(const QString &queueId)
{
    const auto it = m_transferQueueById.find(queueId);
    if (it == m_transferQueueById.end())
        return;
    clearTransferQueueRecordIndexes(it.value());
    m_transferQueueById.erase(it);
}

// The agent owns the queue's store; `persist` is false at every call, so nothing is written.
void DesktopAppController::upsertTransferQueueRecord(DesktopTransferQueueRecord record, bool persist)
{
    Q_UNUSED(persist);
    record.queue_id = record.queue_id.trimmed();
    if (record.queue_id.isEmpty())
        return;
    const QString receivedId = record.queue_id;
    const QString resume = record.resume_id.trimmed();
    if (record.product == DesktopTransferQueueProduct::relay && !resume.isEmpty()) {
        // One resumable relay transfer shows as one row, whatever ids its records carried.
        const RelayTransferDirection direction = record_relay_direction(record);
        const QString alias = relay_queue_id_for_resume(direction, resume);
        if (alias != record.queue_id) {
            const auto existing = m_transferQueueById.constFind(alias);
            if (existing != m_transferQueueById.constEnd()) {
                const DesktopTransferQueueRecord stored = existing.value();
                if (!record_terminal(stored))
                    record = fillRelayQueueRecordFallback(stored, record, alias);
                else if (!record_terminal(record))
                    record = fillRelayQueueRecordFallback(record, stored, alias);
                else
                    record = fillRelayQueueRecordFallback(stored, record, alias);
            } else {
                record.queue_id = alias;
            }
            removeTransferQueueRecord(receivedId);
            eraseTransferQueueOrder(receivedId);
        }
        // Every relay record goes through here, so the resume index names the one record
        // of this transfer that may still be stored under another id.
        const QString duplicate = m_relayQueueIdsByResumeKey.value(relay_resume_key(direction, resume));
        const auto other = m_transferQueueById.constFind(duplicate);
        if (!duplicate.isEmpty() && duplicate != record.queue_id
            && other != m_transferQueueById.constEnd()
            && other->product == DesktopTransferQueueProduct::relay
            && record_relay_direction(*other) == direction
            && other->resume_id.trimmed() == resume) {
            record = fillRelayQueueRecordFallback(record, *other, alias);
            removeTransferQueueRecord(duplicate);
            eraseTransferQueueOrder(duplicate);
        }
    }

    const bool terminal = record_terminal(record);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (record.created_at <= 0)
        record.created_at = now;
    record.updated_at = now;
    if (const auto stored = m_transferQueueById.constFind(record.queue_id);
        stored != m_transferQueueById.constEnd())
        clearTransferQueueRecordIndexes(stored.value());
    if (!m_transferQueueOrderIds.contains(record.queue_id)) {
        m_transferQueueOrderIds.insert(record.queue_id);
        m_transferQueueOrder.append(record.queue_id);
    }
    const QString transferId = record.transfer_id.trimmed();
    const QString resumeId = record.resume_id.trimmed();
    if (record.product == DesktopTransferQueueProduct::vault) {
        if (!transferId.isEmpty())
            m_vaultQueueIdsByTransferId.insert(transferId, record.queue_id);
        if (!resumeId.isEmpty())
            m_vaultQueueIdsByTransferId.insert(resumeId, record.queue_id);
    } else {
        if (!transferId.isEmpty())
            m_relayQueueIdsByTransferId.insert(transferId, record.queue_id);
        const QString key = relay_resume_key(record_relay_direction(record), resumeId);
        if (!key.isEmpty())
            m_relayQueueIdsByResumeKey.insert(key, record.queue_id);
    }
    const QString queueId = record.queue_id;
    m_transferQueueById.insert(queueId, std::move(record));
    requestTransferQueueModelRefresh(terminal);
}

void DesktopAppController::upsertTransferQueueRecords(const QJsonObject &payload)
{
    for (DesktopTransferQueueRecord record :
        vorlen::desktop::desktop_transfer_queue_records_from_safe_json(
            payload.value(QStringLiteral("relay_records")).toArray())) {
        record.product = DesktopTransferQueueProduct::relay;
        upsertTransferQueueRecord(std::move(record), false);
    }
    for (DesktopTransferQueueRecord record :
        vorlen::desktop::desktop_transfer_queue_records_from_safe_json(
            payload.value(QStringLiteral("vault_records")).toArray())) {
        record.product = DesktopTransferQueueProduct::vault;
        upsertTransferQueueRecord(std::move(record), false);
    }
}

void DesktopAppController::beginTransferUiBatch()
{
    ++m_transferUiBatchDepth;
}

void DesktopAppController::endTransferUiBatch()
{
    if (m_transferUiBatchDepth <= 0)
        return;
    --m_transferUiBatchDepth;
    if (m_transferUiBatchDepth == 0 && m_transferQueueRefreshPending)
        requestTransferQueueModelRefresh(true);
}

void DesktopAppController::requestTransferQueueModelRefresh(bool immediate)
{
    m_transferQueueRefreshPending = true;
    if (m_transferUiBatchDepth > 0)
        return;
    if (m_transferQueueRefreshTimer.isActive()) {
        if (!immediate || m_transferQueueRefreshTimer.remainingTime() <= 0)
            return;
        m_transferQueueRefreshTimer.stop();
        m_transferQueueRefreshTimer.start(0);
        return;
    }
    m_transferQueueRefreshTimer.start(immediate ? 0 : kTransferQueueRefreshDelayMs);
}

void DesktopAppController::refreshTransferQueueModelNow()
{
    if (m_transferUiBatchDepth > 0) {
        m_transferQueueRefreshPending = true;
        return;
    }
    m_transferQueueRefreshPending = false;
    m_transferQueueRefreshTimer.stop();
    rebuildTransferQueueModel();
}

void DesktopAppController::setRelayCounts(int total, int active, int completed, int failed)
{
    if (m_relayTransferCount == total && m_relayActiveCount == active
        && m_relayCompletedCount == completed && m_relayFailedCount == failed)
        return;
    m_relayTransferCount = total;
    m_relayActiveCount = active;
    m_relayCompletedCount = completed;
    m_relayFailedCount = failed;
    emit relayStateChanged();
}

QString DesktopAppController::refreshRelayTransfersFromMirror()
{
    return updateRelayTransferModel(
        ordered_relay_transfer_snapshots(m_relayTransfersByKey, &m_relayTransferOrder));
}

void DesktopAppController::installRelayTransferList(const QJsonArray &transfers)
{
    m_relayTransfersByKey.clear();
    m_relayTransferOrder.clear();
    for (RelayTransferSnapshot &snapshot :
        vorlen::desktop::relay::relay_transfer_snapshots_from_json(transfers)) {
        const QString key = relay_transfer_key(snapshot);
        if (!m_relayTransfersByKey.contains(key))
            m_relayTransferOrder.append(key);
        m_relayTransfersByKey.insert(key, std::move(snapshot));
    }
}

void DesktopAppController::applyAgentRelayTransfersDelta(const QJsonObject &payload)
{
    if (payload.isEmpty())
        return;
    // Patched in place: nothing below can fail half-way.
    QHash<QString, RelayTransferSnapshot> &table = m_relayTransfersByKey;
    QList<QString> &order = m_relayTransferOrder;
    if (payload.value(QStringLiteral("reset")).toBool()) {
        table.clear();
        order.clear();
    }
    for (const QJsonValue &value : payload.value(QStringLiteral("removed_transfer_ids")).toArray()) {
        const QString id = value.toString().trimmed();
        if (id.isEmpty())
            continue;
        if (table.remove(id)) {
            order.removeAll(id);
            continue;
        }
        for (auto it = table.begin(); it != table.end();) {
            if (it.value().transfer_id == id) {
                order.removeAll(it.key());
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (RelayTransferSnapshot &snapshot : vorlen::desktop::relay::relay_transfer_snapshots_from_json(
             payload.value(QStringLiteral("upserts")).toArray())) {
        const QString key = relay_transfer_key(snapshot);
        if (!table.contains(key))
            order.append(key);
        table.insert(key, std::move(snapshot));
    }
    const QString focus = refreshRelayTransfersFromMirror();
    const auto count = [&](const char *key, int current) {
        return static_cast<int>(json_i64_value(payload.value(QLatin1String(key)), current));
    };
    setRelayCounts(count("transfer_count", m_relayTransferCount),
        count("active_count", m_relayActiveCount), count("completed_count", m_relayCompletedCount),
        count("failed_count", m_relayFailedCount));
    emit relayStateChanged();
    if (!focus.isEmpty())
        emit relayTransferFocusRequested(focus);
    requestTransferQueueModelRefresh(false);
}

void DesktopAppController::applyAgentVaultTransfersDelta(const QJsonObject &payload)
{
    if (payload.isEmpty())
        return;
    if (payload.value(QStringLiteral("reset")).toBool())
        m_vaultTransfersById.clear();
    for (const QJsonValue &value : payload.value(QStringLiteral("removed_transfer_ids")).toArray()) {
        const QString id = value.toString().trimmed();
        if (!id.isEmpty())
            m_vaultTransfersById.remove(id);
    }
    for (auto &snapshot : vorlen::desktop::vault::vault_transfer_snapshots_from_json(
             payload.value(QStringLiteral("upserts")).toArray())) {
        const QString id = snapshot.transfer_id;
        m_vaultTransfersById.insert(id, std::move(snapshot));
    }
    emit vaultStateChanged();
    requestTransferQueueModelRefresh(false);
}

void DesktopAppController::applyAgentTransferQueueSnapshot(const QJsonObject &section)
{
    QStringList replaced;
    for (auto it = m_transferQueueById.constBegin(); it != m_transferQueueById.constEnd(); ++it) {
        const DesktopTransferQueueRecord &record = it.value();
        if (record.product == DesktopTransferQueueProduct::relay
            || (record.product == DesktopTransferQueueProduct::vault
                && !isVaultSyncQueueRecord(record, QString())))
            replaced.append(it.key());
    }
    for (const QString &id : std::as_const(replaced))
        removeTransferQueueRecord(id);
    beginTransferUiBatch();
    upsertTransferQueueRecords(section);
    for (const QString &id : std::as_const(replaced)) {
        if (!m_transferQueueById.contains(id))
            eraseTransferQueueOrder(id);
    }
    endTransferUiBatch();
    const QString focus = refreshRelayTransfersFromMirror();
    requestTransferQueueModelRefresh(true);
    emit relayStateChanged();
    if (!focus.isEmpty())
        emit relayTransferFocusRequested(focus);
}

void DesktopAppController::applyAgentTransferQueueDelta(const QJsonObject &payload)
{
    if (payload.isEmpty())
        return;
    if (payload.value(QStringLiteral("reset")).toBool()) {
        applyAgentTransferQueueSnapshot(payload);
        return;
    }
    for (const QJsonValue &value : payload.value(QStringLiteral("removed_queue_ids")).toArray()) {
        const QString id = value.toString().trimmed();
        if (id.isEmpty())
            continue;
        removeTransferQueueRecord(id);
        eraseTransferQueueOrder(id);
    }
    beginTransferUiBatch();
    upsertTransferQueueRecords(payload);
    endTransferUiBatch();
    const QString focus = refreshRelayTransfersFromMirror();
    requestTransferQueueModelRefresh(false);
    emit relayStateChanged();
    if (!focus.isEmpty())
        emit relayTransferFocusRequested(focus);
}
