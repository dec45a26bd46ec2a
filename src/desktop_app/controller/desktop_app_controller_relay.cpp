#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include <QUrlQuery>

#include <algorithm>
#include <utility>

using vorlen::desktop::DesktopTransferQueueProduct;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop::relay::RelayErrorCategory;
using vorlen::desktop::relay::RelayTransferDirection;
using vorlen::desktop::relay::RelayTransferSnapshot;
using vorlen::desktop::relay::RelayTransferState;

namespace desktop_app_controller_detail {

QString human_size_text(qint64 bytes)
{
    if (bytes <= 0)
        return {};
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    static const char *const units[] = { "KiB", "MiB", "GiB", "TiB" };
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2")
        .arg(QString::number(value, 'f', value >= 10.0 ? 1 : 2), QLatin1String(units[unit]));
}

bool relay_transfer_visible_in_workspace(
    const RelayTransferSnapshot &snapshot, const DesktopTransferQueueRecord *record)
{
    if (!vorlen::desktop::relay::relay_is_terminal_state(snapshot.state))
        return true;
    const QString transferId = snapshot.transfer_id.trimmed();
    return snapshot.state == RelayTransferState::failed && !transferId.isEmpty()
        && snapshot.resume_eligible && record != nullptr
        && snapshot.last_error_category == RelayErrorCategory::retry_exhausted
        && record->product == DesktopTransferQueueProduct::relay
        && record->state == DesktopTransferQueueState::failed
        && record->transfer_id.trimmed() == transferId
        && record->resume_id.trimmed() == snapshot.server_transfer_id.trimmed();
}

} // namespace desktop_app_controller_detail

using namespace desktop_app_controller_detail;

namespace {

bool has_cloud_share_fragment(const RelayTransferSnapshot &snapshot)
{
    const QUrlQuery fragment(snapshot.share_url.fragment(QUrl::FullyEncoded));
    const QString version
        = fragment.queryItemValue(QStringLiteral("cloud"), QUrl::FullyDecoded);
    return version == QLatin1String("v1") || version == QLatin1String("v2");
}

bool history_only(const DesktopTransferQueueRecord &record)
{
    return vorlen::desktop::desktop_transfer_queue_payload_object(record.payload_json)
        .value(QStringLiteral("history_only"))
        .toBool();
}

} // namespace

// The relay screen's list: what shows, in which order, and the new send row to announce.

const DesktopTransferQueueRecord *DesktopAppController::transferQueueRecord(
    const QString &queueId) const
{
    const auto it = m_transferQueueById.constFind(queueId);
    return it == m_transferQueueById.constEnd() ? nullptr : &it.value();
}

QString DesktopAppController::relayQueueIdForSnapshot(const RelayTransferSnapshot &snapshot) const
{
    if (!snapshot.queue_id.isEmpty())
        return snapshot.queue_id;
    return queueIdForRelayResume(snapshot.direction, snapshot.server_transfer_id);
}

QString DesktopAppController::updateRelayTransferModel(
    const std::vector<RelayTransferSnapshot> &transfers)
{
    struct Row
    {
        const RelayTransferSnapshot *snapshot;
        QString queueId;
        qsizetype position;
    };
    std::vector<Row> rows;
    rows.reserve(transfers.size());
    for (const RelayTransferSnapshot &snapshot : transfers) {
        const QString queueId = relayQueueIdForSnapshot(snapshot);
        const DesktopTransferQueueRecord *record = transferQueueRecord(queueId);
        if (record && (record->activity_cleared || history_only(*record)))
            continue;
        const bool keep = snapshot.transport_mode == QLatin1String("cloud_backed")
            || (snapshot.direction == RelayTransferDirection::send
                && has_cloud_share_fragment(snapshot))
            || relay_transfer_visible_in_workspace(snapshot, record);
        if (keep)
            rows.push_back({ &snapshot, queueId, -1 });
    }
    std::reverse(rows.begin(), rows.end());
    QHash<QString, qsizetype> positions;
    const QStringList newestFirst = transferQueueIdsNewestFirst();
    for (qsizetype i = 0; i < newestFirst.size(); ++i)
        positions.insert(newestFirst.at(i), i);
    for (Row &row : rows)
        row.position = positions.value(row.queueId, -1);
    std::stable_sort(rows.begin(), rows.end(),
        [](const Row &a, const Row &b) { return a.position < b.position; });

    std::vector<RelayTransferSnapshot> sorted;
    sorted.reserve(rows.size());
    for (const Row &row : rows)
        sorted.push_back(*row.snapshot);
    if (m_relayFocusArmed && m_relayPendingFocusKey.isEmpty()) {
        for (const RelayTransferSnapshot &snapshot : sorted) {
            if (snapshot.direction != RelayTransferDirection::send)
                continue;
            const QString key = RelayTransferListModel::rowKey(snapshot);
            if (!key.isEmpty() && !m_relayFocusKnownKeys.contains(key)) {
                m_relayPendingFocusKey = key;
                break;
            }
        }
    }
    m_relayVisibleTransferCount = static_cast<int>(sorted.size());
    m_relayTransfers.setSnapshots(std::move(sorted));
    if (m_relayFocusStartAcknowledged && !m_relayPendingFocusKey.isEmpty()) {
        const QString key = m_relayPendingFocusKey;
        clearRelayTransferFocus();
        return key;
    }
    return {};
}

void DesktopAppController::armRelayTransferFocus()
{
    m_relayFocusArmed = true;
    m_relayFocusStartAcknowledged = false;
    m_relayPendingFocusKey.clear();
    m_relayFocusKnownKeys.clear();
    for (const RelayTransferSnapshot &snapshot : m_relayTransfers.snapshots()) {
        const QString key = RelayTransferListModel::rowKey(snapshot);
        if (!key.isEmpty())
            m_relayFocusKnownKeys.insert(key);
    }
}

void DesktopAppController::clearRelayTransferFocus()
{
    m_relayFocusArmed = false;
    m_relayFocusStartAcknowledged = false;
    m_relayPendingFocusKey.clear();
    m_relayFocusKnownKeys.clear();
}

void DesktopAppController::acknowledgeRelayTransferStart(
    const QString &direction, const QString &link)
{
    const bool send = direction == QLatin1String("send");
    if (send)
        m_relayFocusStartAcknowledged = true;
    emit relayTransferStarted(direction, link);
    if (send && !m_relayPendingFocusKey.isEmpty()) {
        const QString key = m_relayPendingFocusKey;
        clearRelayTransferFocus();
        emit relayTransferFocusRequested(key);
    }
}

// The agent matches a row by its transfer id, or by its queue record when the id names one.
bool DesktopAppController::sendRelayRowAction(
    const QString &method, const QString &id, QJsonObject params)
{
    params.insert(QStringLiteral("transfer_id"), id);
    params.insert(QStringLiteral("queue_id"), m_transferQueueById.contains(id) ? id : QString());
    return sendAgentRelayAction(method, params);
}

void DesktopAppController::acceptRelayCloudPolicy(const QString & /*request*/, bool /*remember*/)
{
    reportCloudUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
}

void DesktopAppController::dismissRelayCloudPolicy(const QString & /*request*/)
{
    reportCloudUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
}

bool DesktopAppController::updateRelayCloudPolicyPreference(bool /*remember*/)
{
    reportCloudUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

void DesktopAppController::openRelayCloudPolicy()
{
    reportCloudUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
}

bool DesktopAppController::relayStageFile(const QUrl & /*file_url*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::relayStageFileUrls(const QVariant & /*file_urls*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::relayAppendFileUrls(const QVariant & /*file_urls*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::relayAddFolder(const QUrl & /*folder_url*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

void DesktopAppController::relayAcceptOmissions()
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
}

void DesktopAppController::relayClearStagedFile()
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
}

bool DesktopAppController::relayBeginTransfer()
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::relayRefreshCloudOptions()
{
    reportCloudUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::relayConfirmFilePass()
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

void DesktopAppController::relayCancelFilePass()
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
}

void DesktopAppController::relayOpenFilePassPurchase()
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
}

void DesktopAppController::relayRefreshFilePassesAfterPurchase()
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
}

void DesktopAppController::relayRetryProductContext()
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
}

bool DesktopAppController::cloudTransfersRefresh(
    int /*funding*/, int /*cleanup_state*/, const QString & /*sort*/)
{
    reportCloudUnavailable(m_cloudTransfersError, &DesktopAppController::cloudTransfersChanged);
    return false;
}

bool DesktopAppController::cloudTransfersLoadMore()
{
    reportCloudUnavailable(m_cloudTransfersError, &DesktopAppController::cloudTransfersChanged);
    return false;
}

bool DesktopAppController::cloudTransfersRefreshStatuses()
{
    reportCloudUnavailable(m_cloudTransfersError, &DesktopAppController::cloudTransfersChanged);
    return false;
}

void DesktopAppController::cloudTransfersSetVisible(bool /*visible*/)
{
    reportCloudUnavailable(m_cloudTransfersError, &DesktopAppController::cloudTransfersChanged);
}

bool DesktopAppController::cloudTransfersRename(
    const QString & /*transfer_id*/, const QString & /*friendly_name*/)
{
    reportCloudUnavailable(m_cloudTransfersError, &DesktopAppController::cloudTransfersChanged);
    return false;
}

bool DesktopAppController::cloudTransfersRevoke(const QString & /*transfer_id*/)
{
    reportCloudUnavailable(m_cloudTransfersError, &DesktopAppController::cloudTransfersChanged);
    return false;
}

bool DesktopAppController::cloudTransfersExtendExpiry(
    const QString & /*transfer_id*/, const QString & /*expires_at*/)
{
    reportCloudUnavailable(m_cloudTransfersError, &DesktopAppController::cloudTransfersChanged);
    return false;
}

bool DesktopAppController::cloudLinksRefresh()
{
    reportCloudUnavailable(m_savedCloudLinksError, &DesktopAppController::savedCloudLinksChanged);
    return false;
}

bool DesktopAppController::cloudLinksForget(const QStringList & /*transfer_ids*/)
{
    reportCloudUnavailable(m_savedCloudLinksError, &DesktopAppController::savedCloudLinksChanged);
    return false;
}

bool DesktopAppController::cloudLinksCopy(const QString & /*transfer_id*/)
{
    reportCloudUnavailable(m_savedCloudLinksError, &DesktopAppController::savedCloudLinksChanged);
    return false;
}

bool DesktopAppController::cloudTransfersManage(
    const QString & /*transfer_id*/, const QString & /*workspace_id*/)
{
    reportCloudUnavailable(m_cloudTransfersError, &DesktopAppController::cloudTransfersChanged);
    return false;
}

bool DesktopAppController::cloudTransfersFocusMetadata(const QString & /*transfer_id*/)
{
    reportCloudUnavailable(m_cloudTransfersError, &DesktopAppController::cloudTransfersChanged);
    return false;
}

bool DesktopAppController::relayPrepareDownload(const QString & /*download_link*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::relaySubmitDownloadPassword(const QString & /*password*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

void DesktopAppController::relayResetDownloadPreparation()
{
    if (!m_relayDownloadMetadataRequestId.isEmpty())
        m_ignoredDownloadMetadataRequestIds.insert(
            std::exchange(m_relayDownloadMetadataRequestId, QString()));
    m_relayDownloadPreparing = false;
    m_relayDownloadMetadataBusy = false;
    m_relayDownloadMetadataLink.clear();
    m_relayBundleDirectoryLink.clear();
    m_relayDownloadSubmittedPassword.clear();
    m_relayDownloadPasswordLink.clear();
    m_relayDownloadPasswordError.clear();
    m_relayDownloadPasswordRequested = false;
    setRelayReceiveError(QString());
    emit relayStateChanged();
}

bool DesktopAppController::relayBeginDownload(
    const QString & /*download_link*/, const QUrl & /*output_file_url*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::relayBeginBundleDownload(const QString & /*download_link*/,
    const QUrl & /*destination_directory_url*/, const QUrl & /*current_directory_url*/,
    const QString & /*password*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::relayCancelTransfer(const QString &transfer_id)
{
    const QString id = transfer_id.trimmed();
    if (id.isEmpty())
        return false;
    if (sendRelayRowAction(QStringLiteral("relay.cancelTransfer"), id, {}))
        return true;
    setRelayError(tr("Could not contact VorlenFile Agent to cancel the transfer."));
    return false;
}

bool DesktopAppController::relayResumeTransfer(const QString &transfer_id)
{
    const QString id = transfer_id.trimmed();
    if (id.isEmpty()) {
        setRelayError(tr("No transfer was selected."));
        return false;
    }
    for (const RelayTransferSnapshot &row : m_relayTransfers.snapshots()) {
        if ((row.transfer_id != id && row.queue_id != id) || row.state != RelayTransferState::failed
            || row.last_error_category != RelayErrorCategory::retry_exhausted)
            continue;
        // A transfer whose retries ran out resumes through its queue record.
        const QString queueId = relayQueueIdForSnapshot(row);
        if (relay_transfer_visible_in_workspace(row, transferQueueRecord(queueId)))
            return transferQueueResume(queueId);
        setRelayError(tr("The saved transfer is no longer available to resume."));
        return false;
    }
    return sendRelayRowAction(QStringLiteral("relay.resumeTransfer"), id, {});
}

bool DesktopAppController::relayRetryBundleChild(
    const QString &transfer_id, const QString &child_id)
{
    const QString id = transfer_id.trimmed();
    const QString child = child_id.trimmed();
    if (id.isEmpty() || child.isEmpty())
        return false;
    return sendRelayRowAction(QStringLiteral("relay.retryBundleChild"), id,
        QJsonObject { { QStringLiteral("child_id"), child } });
}

bool DesktopAppController::relayCopyShareUrl(const QString &transfer_id)
{
    const QString id = transfer_id.trimmed();
    if (id.isEmpty()) {
        setRelayError(tr("No transfer was selected."));
        return false;
    }
    const auto &rows = m_relayTransfers.snapshots();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const RelayTransferSnapshot &s) {
        return s.queue_id == id
            || (s.transfer_id == id && s.direction == RelayTransferDirection::send);
    });
    QString link;
    if (row != rows.end()) {
        link = QString::fromUtf8(row->share_url.toEncoded(QUrl::FullyEncoded));
        const QString linkId
            = row->server_transfer_id.isEmpty() ? row->transfer_id : row->server_transfer_id;
        if (row->direction == RelayTransferDirection::send
            && row->transport_mode == QLatin1String("cloud_backed")
            && m_cloudLinksUnavailable.contains(linkId)) {
            setRelayError(m_cloudDownloadsUsed.contains(linkId)
                    ? tr("Delivery complete. This Cloud link no longer accepts new downloads.")
                    : tr("This Cloud link is no longer available for download."));
            return false;
        }
    }
    if (link.trimmed().isEmpty()) {
        setRelayError(tr("The download link is not ready yet."));
        return false;
    }
    if (!copy_text_to_system_clipboard(link)) {
        setRelayError(tr("Could not copy the download link."));
        return false;
    }
    setRelayError(QString());
    return true;
}
