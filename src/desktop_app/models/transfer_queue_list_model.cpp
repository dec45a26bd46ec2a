/*
 * Turns successive snapshots of the transfer queue into view rows with ready-made texts for size,
 * progress, speed and time left. A new snapshot first passes through the metrics step, which
 * compares it with what was remembered per queue id and writes the missing texts into it. Only
 * then is it compared with the rows on show, so a changed text counts as a changed row. If the ids
 * and their order are the same, the span of changed rows is signalled; otherwise the model resets.
 * Reads just return stored values.
 */
#include "desktop_app/models/transfer_queue_list_model.h"

#include "desktop_app/models/desktop_transfer_format.h"

#include <QLocale>
#include <QSet>

#include <algorithm>
#include <chrono>

namespace {

// QString's equality ignores null-ness, which here tells "fill this in" from "keep it empty".
bool same_text(const QString &a, const QString &b)
{
    return a.isNull() == b.isNull() && a == b;
}

// A steady clock does not jump when the system time is set. Its starting point is arbitrary, so
// only differences between two readings mean anything.
qint64 monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString progress_text(double progress, qint64 bytesTotal)
{
    // Without a total there is no meaningful percentage, whatever progress says.
    if (bytesTotal <= 0)
        return TransferQueueListModel::tr("Waiting");
    // Keeps the text within 0% and 100%: 1.2 gives 100%, -0.1 gives 0%, and 0.756 gives 75%.
    const double clamped = std::clamp(progress, 0.0, 1.0);
    // Truncated, so a row shows 100% only once it is done.
    return TransferQueueListModel::tr("%1%").arg(static_cast<int>(clamped * 100));
}

// Negative counts show as zero. The traditional format divides by 1024 but writes kB and MB, so
// 1536 reads as 1.5 kB in an English locale.
QString data_size(qint64 bytes)
{
    return QLocale().formattedDataSize(
        std::max<qint64>(bytes, 0), 1, QLocale::DataSizeTraditionalFormat);
}

} // namespace

// Decides in setItems whether a row has changed. A field left out here could change without the
// views being told, so a new field belongs in this list too. Texts go through same_text, which
// makes a null and an empty text differ.
bool DesktopTransferQueueItem::operator==(const DesktopTransferQueueItem &o) const
{
    return same_text(queueId, o.queueId) && same_text(product, o.product)
        && same_text(productText, o.productText) && same_text(directionText, o.directionText)
        && same_text(fileName, o.fileName) && same_text(state, o.state)
        && same_text(stateText, o.stateText) && bytesDone == o.bytesDone
        && bytesTotal == o.bytesTotal && progress == o.progress
        && same_text(bytesText, o.bytesText) && same_text(progressText, o.progressText)
        && same_text(speedText, o.speedText) && same_text(etaText, o.etaText)
        && same_text(errorText, o.errorText) && same_text(detailText, o.detailText)
        && same_text(activityText, o.activityText)
        && same_text(activityAnnouncement, o.activityAnnouncement)
        && cloudFinalizing == o.cloudFinalizing && verificationProgress == o.verificationProgress
        && same_text(finalizationText, o.finalizationText)
        && same_text(finalizationDetail, o.finalizationDetail) && same_text(batchId, o.batchId)
        && same_text(transportMode, o.transportMode) && same_text(transferId, o.transferId)
        && same_text(workspaceId, o.workspaceId) && bundleChildDetails == o.bundleChildDetails
        && canCopyShareUrl == o.canCopyShareUrl && cloudDownloadUsed == o.cloudDownloadUsed
        && active == o.active && terminal == o.terminal && indeterminate == o.indeterminate
        && canPause == o.canPause && canResume == o.canResume && canCancel == o.canCancel
        && canClear == o.canClear && moving == o.moving;
}

TransferQueueListModel::TransferQueueListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TransferQueueListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant TransferQueueListModel::data(const QModelIndex &index, int role) const
{
    // Checked before the row is read, because the vector access below does no range check of its
    // own.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const DesktopTransferQueueItem &item = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case QueueIdRole: return item.queueId;
    case ProductRole: return item.product;
    case ProductTextRole: return item.productText;
    case DirectionTextRole: return item.directionText;
    case FileNameRole: return item.fileName;
    case StateRole: return item.state;
    case StateTextRole: return item.stateText;
    case BytesDoneRole: return item.bytesDone;
    case BytesTotalRole: return item.bytesTotal;
    case ProgressRole: return item.progress;
    case BytesTextRole: return item.bytesText;
    case ProgressTextRole: return item.progressText;
    case SpeedTextRole: return item.speedText;
    case EtaTextRole: return item.etaText;
    case ErrorTextRole: return item.errorText;
    case DetailTextRole: return item.detailText;
    case BatchIdRole: return item.batchId;
    case ActiveRole: return item.active;
    case TerminalRole: return item.terminal;
    case IndeterminateRole: return item.indeterminate;
    case CanPauseRole: return item.canPause;
    case CanResumeRole: return item.canResume;
    case CanCancelRole: return item.canCancel;
    case CanClearRole: return item.canClear;
    case TransportModeRole: return item.transportMode;
    case TransferIdRole: return item.transferId;
    case WorkspaceIdRole: return item.workspaceId;
    case CanCopyShareUrlRole: return item.canCopyShareUrl;
    case BundleChildDetailsRole: return item.bundleChildDetails;
    case CloudDownloadUsedRole: return item.cloudDownloadUsed;
    case ActivityTextRole: return item.activityText;
    case ActivityAnnouncementRole: return item.activityAnnouncement;
    case CloudFinalizingRole: return item.cloudFinalizing;
    case VerificationProgressRole: return item.verificationProgress;
    case FinalizationTextRole: return item.finalizationText;
    case FinalizationDetailRole: return item.finalizationDetail;
    default: return {};
    }
}

QHash<int, QByteArray> TransferQueueListModel::roleNames() const
{
    // QML delegates bind to these names, so renaming one breaks the bindings that use it.
    return {
        {QueueIdRole, "queueId"},
        {ProductRole, "product"},
        {ProductTextRole, "productText"},
        {DirectionTextRole, "directionText"},
        {FileNameRole, "fileName"},
        {StateRole, "state"},
        {StateTextRole, "stateText"},
        {BytesDoneRole, "bytesDone"},
        {BytesTotalRole, "bytesTotal"},
        {ProgressRole, "progress"},
        {BytesTextRole, "bytesText"},
        {ProgressTextRole, "progressText"},
        {SpeedTextRole, "speedText"},
        {EtaTextRole, "etaText"},
        {ErrorTextRole, "errorText"},
        {DetailTextRole, "detailText"},
        {BatchIdRole, "batchId"},
        {ActiveRole, "active"},
        {TerminalRole, "terminal"},
        {IndeterminateRole, "indeterminate"},
        {CanPauseRole, "canPause"},
        {CanResumeRole, "canResume"},
        {CanCancelRole, "canCancel"},
        {CanClearRole, "canClear"},
        {TransportModeRole, "transportMode"},
        {TransferIdRole, "transferId"},
        {WorkspaceIdRole, "workspaceId"},
        {CanCopyShareUrlRole, "canCopyShareUrl"},
        {BundleChildDetailsRole, "bundleChildDetails"},
        {CloudDownloadUsedRole, "cloudDownloadUsed"},
        {ActivityTextRole, "activityText"},
        {ActivityAnnouncementRole, "activityAnnouncement"},
        {CloudFinalizingRole, "cloudFinalizing"},
        {VerificationProgressRole, "verificationProgress"},
        {FinalizationTextRole, "finalizationText"},
        {FinalizationDetailRole, "finalizationDetail"},
    };
}

void TransferQueueListModel::setItems(std::vector<DesktopTransferQueueItem> items)
{
    // Must run before the comparisons below: the stored rows already have their texts filled in,
    // and unfilled new rows would differ from them on nearly every call. It also has to see
    // unchanged snapshots, since time passes for the speed.
    updateMetrics(items);
    // Same ids in the same order means row numbers still point to the same transfers. An added,
    // removed or moved row fails this test.
    const bool sameRows = items.size() == m_rows.size()
        && std::equal(items.begin(), items.end(), m_rows.begin(),
            [](const auto &a, const auto &b) { return a.queueId == b.queueId; });
    // The reset is the simple way to tell views that row numbers have changed; they lose their
    // scroll position and row state.
    if (!sameRows) {
        beginResetModel();
        m_rows = std::move(items);
        endResetModel();
        return;
    }
    int first = -1;
    int last = -1;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i] == m_rows[i])
            continue;
        // The first differing row fixes the start, while the end moves on with each further
        // difference. If rows 1 and 4 differ, the signal covers 1 to 4, including the unchanged
        // rows between them.
        if (first < 0)
            first = static_cast<int>(i);
        last = static_cast<int>(i);
    }
    // Nothing visible changed, so the old rows stay and no signal goes out; the metrics have still
    // been brought up to date.
    if (first < 0)
        return;
    m_rows = std::move(items);
    // An empty role list tells views that all roles may have changed.
    emit dataChanged(index(first), index(last), {});
}

void TransferQueueListModel::updateMetrics(std::vector<DesktopTransferQueueItem> &items)
{
    // Read once, so all rows of a snapshot are measured against the same moment.
    const qint64 now = m_timeSource ? m_timeSource() : monotonic_ms();
    QSet<QString> seen;
    for (DesktopTransferQueueItem &item : items) {
        // Recorded before the sync branch leaves the loop, so the cleanup at the end counts sync
        // ids as present as well.
        seen.insert(item.queueId);
        // For sync rows the byte fields hold item counts, so sizes, speed and time left would make
        // no sense. With 3 done of 10, the text is "3 of 10 items".
        if (item.product == QLatin1String("sync")) {
            if (item.bytesText.isNull()) {
                const QLocale locale;
                // Three cases: a known total, nothing done yet, and a count without a total.
                if (item.bytesTotal > 0)
                    item.bytesText = tr("%1 of %2 items")
                                         .arg(locale.toString(item.bytesDone),
                                             locale.toString(item.bytesTotal));
                else if (item.bytesDone < 1)
                    item.bytesText = tr("Working");
                else
                    item.bytesText = tr("%1 items").arg(locale.toString(item.bytesDone));
            }
            if (item.progressText.isNull())
                item.progressText = progress_text(item.progress, item.bytesTotal);
            // Cleared even if the caller had set a text, unlike the other texts, which are filled
            // only when null.
            item.speedText = QString();
            item.etaText = QString();
            continue;
        }

        // Creates a default entry for an id not met before; its valid flag is false, so the first
        // snapshot takes the baseline branch.
        TransferMetrics &m = m_metrics[item.queueId];
        const bool moving = item.active && item.moving;
        // The measurement goes on only while state and movement stay the same and the bytes do not
        // fall. A pause, a state change or a restart from a lower count begins a new one, so idle
        // time and old bytes do not distort the speed.
        if (m.valid && m.lastMoving == moving && m.lastState == item.state
            && item.bytesDone >= m.lastBytes) {
            // Average since the baseline, in bytes per second: from 1,000,000 bytes at 2000 ms to
            // 3,000,000 at 4000 ms gives 1,000,000. The time test prevents a division by zero.
            // Later, in a stall, the average sinks as time passes.
            if (now > m.baseTime && item.bytesDone > m.baseBytes)
                m.speed = static_cast<double>(item.bytesDone - m.baseBytes) * 1000.0
                    / static_cast<double>(now - m.baseTime);
        } else {
            m.baseBytes = item.bytesDone;
            m.baseTime = now;
            // -1 means moving but not measured yet, which shows as "Calculating"; 0 means standing
            // still.
            m.speed = moving ? -1 : 0;
        }
        m.lastBytes = item.bytesDone;
        m.lastState = item.state;
        m.lastMoving = moving;
        m.valid = true;

        // Null asks for a text here; an empty but non-null text from the caller is left alone.
        if (item.bytesText.isNull()) {
            item.bytesText = item.bytesTotal < 1
                ? data_size(item.bytesDone)
                : tr("%1 of %2").arg(data_size(item.bytesDone), data_size(item.bytesTotal));
        }
        if (item.progressText.isNull())
            item.progressText = progress_text(item.progress, item.bytesTotal);
        // A row that is not moving keeps its null speed text.
        if (item.speedText.isNull() && moving) {
            item.speedText = m.speed < 0 ? tr("Calculating")
                                         : vorlen::desktop::ui::format_network_speed(m.speed);
        }
        // Needs a known total, bytes still to go and a measured speed; the speed test also rules
        // out -1 and a division by zero.
        if (item.etaText.isNull() && moving && item.bytesTotal > 0
            && item.bytesTotal > item.bytesDone && m.speed > 0) {
            // Fractions are dropped at each step: 90,000,000 bytes left at 1,000,000 per second is
            // 90 seconds, shown as "1m left".
            const auto seconds = static_cast<qint64>(
                static_cast<double>(item.bytesTotal - item.bytesDone) / m.speed);
            if (seconds < 60)
                item.etaText = tr("%1s left").arg(seconds);
            else if (seconds < 3600)
                item.etaText = tr("%1m left").arg(seconds / 60);
            else
                item.etaText = tr("%1h left").arg(seconds / 3600);
        }
    }
    // Forgets transfers that have left the queue, so the table does not grow without end. An id
    // that comes back later starts with a fresh baseline. erase returns the next position, hence
    // no increment in that branch.
    for (auto it = m_metrics.begin(); it != m_metrics.end();) {
        if (seen.contains(it.key()))
            ++it;
        else
            it = m_metrics.erase(it);
    }
}
