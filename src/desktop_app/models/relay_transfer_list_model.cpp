/*
 * Keeps the transfer rows for a Qt view and answers its roles from the stored snapshots and from
 * separately kept speed and ETA figures. setSnapshots() merges duplicates, refreshes the figures,
 * swaps the rows in and signals the change; that signal restarts the activity clock. Between
 * snapshots a one-second timer ages the activity counters of Cloud rows and feeds the smoothing
 * again, so a stall shows without new data. The figures are stored under rowKey(), which lets them
 * outlive a replaced snapshot and vanish with their row.
 */
#include "desktop_app/models/relay_transfer_list_model.h"

#include "desktop_app/models/desktop_transfer_format.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <chrono>
#include <cmath>

using vorlen::desktop::relay::RelayErrorCategory;
using vorlen::desktop::relay::RelayTransferActivity;
using vorlen::desktop::relay::RelayTransferDirection;
using vorlen::desktop::relay::RelayTransferSnapshot;
using vorlen::desktop::relay::RelayTransferState;

namespace {

const QString kCloudBacked = QStringLiteral("cloud_backed");

bool is_cloud(const RelayTransferSnapshot &s)
{
    return s.transport_mode == kCloudBacked;
}

bool is_terminal(const RelayTransferSnapshot &s)
{
    return vorlen::desktop::relay::relay_is_terminal_state(s.state);
}

// The byte count behind the progress, the bytes text and the Cloud smoothing. BytesSentRole
// bypasses it and reports bytes_sent even for a background upload.
qint64 done_bytes(const RelayTransferSnapshot &s)
{
    return s.background_upload ? s.uploaded_bytes : s.bytes_sent;
}

// The server's id wins when there is one. The id sets given to setCloudDownloadsUsed() and
// setCloudLinksUnavailable() are matched against this value, so they must hold ids of the same
// kind.
QString transfer_identifier(const RelayTransferSnapshot &s)
{
    return s.server_transfer_id.isEmpty() ? s.transfer_id : s.server_transfer_id;
}

// Without a total there is no ratio to take: a Cloud row that is completed, or is finalizing a
// background upload, then counts as full, and other rows as 0. With a total the ratio is clamped,
// so 120 of 100 bytes gives 1.0.
double progress_of(const RelayTransferSnapshot &s)
{
    if (s.bytes_total < 1) {
        const bool full = is_cloud(s)
            && (s.state == RelayTransferState::completed || (s.background_upload && s.finalizing));
        return full ? 1.0 : 0.0;
    }
    return std::clamp(
        static_cast<double>(done_bytes(s)) / static_cast<double>(s.bytes_total), 0.0, 1.0);
}

// The switch has no default, which lets a compiler warn about an enumerator left out. The return
// after it covers values outside the enumeration.
QString state_display_text(RelayTransferState state)
{
    switch (state) {
    case RelayTransferState::queued: return RelayTransferListModel::tr("Queued");
    case RelayTransferState::preparing: return RelayTransferListModel::tr("Preparing");
    case RelayTransferState::waiting_for_receiver:
        return RelayTransferListModel::tr("Waiting for receiver");
    case RelayTransferState::connecting: return RelayTransferListModel::tr("Connecting");
    case RelayTransferState::transferring: return RelayTransferListModel::tr("Transferring");
    case RelayTransferState::paused: return RelayTransferListModel::tr("Paused");
    case RelayTransferState::reconnecting: return RelayTransferListModel::tr("Reconnecting");
    case RelayTransferState::completed: return RelayTransferListModel::tr("Completed");
    case RelayTransferState::failed: return RelayTransferListModel::tr("Failed");
    case RelayTransferState::cancelled: return RelayTransferListModel::tr("Cancelled");
    }
    return RelayTransferListModel::tr("Unknown");
}

// resume_eligible is a precondition for all cases. A failed Cloud row may then resume whatever the
// error was, a failed live row only when its retries ran out.
bool can_resume(const RelayTransferSnapshot &s)
{
    if (!s.resume_eligible)
        return false;
    return s.cloud_upload_needs_attention || s.state == RelayTransferState::paused
        || (s.state == RelayTransferState::failed
            && (is_cloud(s) || s.last_error_category == RelayErrorCategory::retry_exhausted));
}

// Only exhausted retries get their text from the category. The hint to select Resume is added just
// when can_resume() agrees, so the text does not point to an action the row refuses.
QString error_text(const RelayTransferSnapshot &s)
{
    if (s.last_error_category != RelayErrorCategory::retry_exhausted)
        return s.safe_error_message;
    const QString text = vorlen::desktop::relay::relay_safe_error_message(s.last_error_category);
    if (!can_resume(s))
        return text;
    return QStringLiteral("%1 %2").arg(text, RelayTransferListModel::tr("Select Resume to try again."));
}

// Cloud rows count whole seconds; live rows show one decimal as the agent reports it.
QString eta_text(double seconds, bool cloud)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return QStringLiteral("ETA --");
    // The limit is tested before rounding, so a live row at 59.96 seconds reads "ETA 60.0s".
    if (seconds < 60)
        return QStringLiteral("ETA %1s").arg(QString::number(seconds, 'f', cloud ? 0 : 1));
    auto minutes = static_cast<qint64>(std::floor(seconds / 60));
    auto rest = static_cast<qint64>(std::llround(seconds - static_cast<double>(minutes) * 60));
    // Rounding can fill up the minute: 119.7 seconds splits into 1 minute and 59.7, which rounds
    // to 60 and is carried to give "2:00" instead of "1:60".
    if (rest >= 60) {
        ++minutes;
        rest = 0;
    }
    // Minutes are not split into hours, so 3600 seconds reads "ETA 60:00 min".
    return QStringLiteral("ETA %1:%2 min").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
}

// Reads a count that is sent as a JSON string. A missing value, a JSON number or malformed text
// gives 0, because toString() is empty for anything but a string.
qint64 decimal_text(const QJsonValue &value)
{
    bool ok = false;
    const qint64 number = value.toString().toLongLong(&ok);
    return ok ? number : 0;
}

// Without a QGuiApplication, as under a plain QCoreApplication, there is no window state to ask,
// and the model counts as visible.
bool window_hidden_or_suspended()
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr)
        return false;
    const Qt::ApplicationState state = QGuiApplication::applicationState();
    return state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended;
}

// Moves the counters on by delta milliseconds. A negative retry_after_ms is left alone, while a
// running one stops at 0: 1500 becomes 500 after one second and 0 after the next.
void advance_activity(RelayTransferActivity &activity, qint64 delta)
{
    activity.elapsed_ms += delta;
    activity.progress_idle_ms += delta;
    if (activity.retry_after_ms >= 0)
        activity.retry_after_ms = std::max<qint64>(0, activity.retry_after_ms - delta);
}

} // namespace

// Wires the clock to the model's own signals, so setSnapshots() needn't restart it itself: a reset
// does so, and so does a dataChanged with an empty role list. The timer is a child of the model
// and is deleted with it.
RelayTransferListModel::RelayTransferListModel(QObject *parent)
    : QAbstractListModel(parent)
    , m_activityClock(std::make_shared<ActivityClock>())
    , m_activityTimer(new QTimer(this))
{
    m_activityTimer->setInterval(1000);
    m_activityTimer->setTimerType(Qt::PreciseTimer);
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
            &RelayTransferListModel::applicationStateChanged);
    }
    connect(this, &QAbstractItemModel::modelReset, this,
        &RelayTransferListModel::synchronizeActivityClock);
    connect(this, &QAbstractItemModel::dataChanged, this,
        [this](const QModelIndex &, const QModelIndex &, const QList<int> &roles) {
            // Only a new snapshot list restarts the clock, not the tick's own signal.
            if (roles.isEmpty())
                synchronizeActivityClock();
        });
    connect(m_activityTimer, &QTimer::timeout, this, &RelayTransferListModel::activityTick);
}

RelayTransferListModel::~RelayTransferListModel() = default;

int RelayTransferListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

// The row's identity for merging duplicates, comparing row order and finding metrics. The
// direction prefix keeps a sent and a received transfer with the same transfer_id apart when
// neither has a queue id.
QString RelayTransferListModel::rowKey(const RelayTransferSnapshot &s)
{
    if (!s.queue_id.isEmpty())
        return s.queue_id;
    return (s.direction == RelayTransferDirection::receive ? QStringLiteral("receive:")
                                                           : QStringLiteral("send:"))
        + s.transfer_id;
}

// Milliseconds from a steady clock, so setting the system time can't fake a gap or a stall. A time
// source, when set, replaces it for the smoothing and the activity clock alike.
qint64 RelayTransferListModel::now() const
{
    if (m_timeSource)
        return m_timeSource();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The pointer leads into m_metrics and is only good until that hash changes. Callers treat null as
// "speed and ETA unknown".
const RelayTransferListModel::TransferMetrics *RelayTransferListModel::metricsFor(
    const RelayTransferSnapshot &s) const
{
    const auto it = m_metrics.constFind(rowKey(s));
    return it == m_metrics.cend() ? nullptr : &it.value();
}

bool RelayTransferListModel::cloudDownloadUsed(const RelayTransferSnapshot &s) const
{
    return s.direction == RelayTransferDirection::send && is_cloud(s)
        && !m_cloudDownloadsUsed.isEmpty() && m_cloudDownloadsUsed.contains(transfer_identifier(s));
}

// The order decides which text wins. A used download hides everything else, then a needed check
// hides finalizing, and finalizing hides the completed or transferring text. Live rows other than
// that show the plain state name.
QString RelayTransferListModel::stateText(const RelayTransferSnapshot &s) const
{
    const bool receive = s.direction == RelayTransferDirection::receive;
    if (cloudDownloadUsed(s))
        return tr("Download used");
    if (!is_cloud(s))
        return state_display_text(s.state);
    if (s.cloud_upload_needs_attention)
        return tr("Verification needs attention");
    if (s.finalizing)
        return receive ? tr("Confirming download") : tr("Finalizing upload");
    if (s.state == RelayTransferState::completed)
        return receive ? tr("Download complete") : tr("Upload complete");
    if (s.state == RelayTransferState::transferring)
        return receive ? tr("Downloading") : tr("Uploading");
    return state_display_text(s.state);
}

// Receiving rows have no link to offer, and a used or unavailable Cloud download withdraws it.
// What remains depends on the kind of link, which is read from the address itself rather than from
// transport_mode.
bool RelayTransferListModel::canCopyShareUrl(const RelayTransferSnapshot &s) const
{
    if (cloudDownloadUsed(s))
        return false;
    const bool send = s.direction == RelayTransferDirection::send;
    if (send && is_cloud(s) && m_cloudLinksUnavailable.contains(transfer_identifier(s)))
        return false;
    if (!send)
        return false;
    if (s.share_url.isValid() && !s.share_url.host().isEmpty()) {
        // The fragment is parsed like a query, so "#cloud=v1" yields "v1". Such a link stays
        // copyable during the transfer and after completion, and is withdrawn only on failure or
        // cancellation.
        const QString cloud = QUrlQuery(s.share_url.fragment()).queryItemValue(QStringLiteral("cloud"));
        if (cloud == QLatin1String("v1") || cloud == QLatin1String("v2"))
            return s.state != RelayTransferState::failed
                && s.state != RelayTransferState::cancelled;
    }
    // A live link is only worth sharing until its single receiver has started.
    return !s.share_url.toDisplayString().trimmed().isEmpty() && s.bytes_sent < 1
        && s.state != RelayTransferState::transferring
        && s.state != RelayTransferState::reconnecting && !is_terminal(s);
}

// Works on copies, so the stored snapshot keeps the agent's raw child speeds for the next
// updateMetrics() call.
QJsonArray RelayTransferListModel::bundleChildDetails(const RelayTransferSnapshot &s) const
{
    const TransferMetrics *metrics = metricsFor(s);
    QJsonArray result;
    for (const QJsonValue &value : s.bundle_child_details) {
        QJsonObject child = value.toObject();
        if (is_cloud(s) && metrics != nullptr) {
            const auto it = metrics->children.constFind(
                child.value(QLatin1String("childId")).toString());
            // The smoothed speed replaces the raw one. A child without metrics gets -1, which the
            // speed text below shows as "--".
            child.insert(QStringLiteral("speedBytesPerSecond"),
                it == metrics->children.cend() ? -1.0 : it->shownSpeed);
        }
        const bool transferring
            = child.value(QLatin1String("state")).toString() == QLatin1String("transferring");
        child.insert(QStringLiteral("speedText"),
            transferring ? vorlen::desktop::ui::format_network_speed(
                               child.value(QLatin1String("speedBytesPerSecond")).toDouble(-1))
                         : QString());
        result.append(child);
    }
    return result;
}

// metricsFor() and the activity check run once here for whichever role is asked. The range check
// matters because the row indexes m_rows directly.
QVariant RelayTransferListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const RelayTransferSnapshot &s = m_rows[static_cast<std::size_t>(index.row())];
    const TransferMetrics *metrics = metricsFor(s);
    const bool transferring = s.state == RelayTransferState::transferring;
    const bool delayed = vorlen::desktop::relay::relay_transfer_activity_delayed(s.activity);
    // An ETA is withheld while finalizing or while the activity counts as delayed, even though a
    // last figure may still be stored.
    const bool showEta = transferring && !s.finalizing && !delayed;
    switch (role) {
    case TransferIdRole: return s.transfer_id;
    case FileNameRole:
        return s.diagnostics.local_file_display_name.isEmpty()
            ? tr("Selected file")
            : s.diagnostics.local_file_display_name;
    case StateRole: return vorlen::desktop::relay::relay_transfer_state_to_string(s.state);
    case StateTextRole: return stateText(s);
    case BytesSentRole: return s.bytes_sent;
    case BytesTotalRole: return s.bytes_total;
    case ProgressRole: return progress_of(s);
    case ShareUrlRole: return s.share_url.toString(QUrl::FullyEncoded);
    case ErrorTextRole: return error_text(s);
    // The Cloud job flag can keep Cancel available on a row that is already terminal.
    case CanCancelRole: return s.cloud_job_can_cancel || !is_terminal(s);
    case ActiveRole: return !is_terminal(s);
    case TerminalRole: return is_terminal(s);
    // An unknown speed is 0 in this role but "--" in the text role. The ETA role keeps -1 for
    // unknown, since 0 would mean "done now".
    case SpeedBytesPerSecondRole:
        return transferring && metrics != nullptr && metrics->shownSpeed >= 0
            ? metrics->shownSpeed
            : 0.0;
    case SpeedTextRole:
        if (!transferring || s.finalizing)
            return QString();
        return vorlen::desktop::ui::format_network_speed(metrics ? metrics->shownSpeed : -1);
    case EtaSecondsRole:
        return showEta && metrics != nullptr && metrics->shownEta >= 0 ? metrics->shownEta : -1.0;
    case EtaTextRole:
        return showEta ? eta_text(metrics ? metrics->shownEta : -1, is_cloud(s)) : QString();
    case BytesTextRole:
        return QStringLiteral("%1 / %2").arg(
            vorlen::desktop::ui::format_transfer_bytes(static_cast<double>(done_bytes(s)), 1),
            vorlen::desktop::ui::format_transfer_bytes(static_cast<double>(s.bytes_total), 1));
    case ProgressTextRole:
        return QStringLiteral("%1%").arg(QString::number(progress_of(s) * 100, 'f', 1));
    case RetryCountRole: return s.retry_count;
    case ResumeEligibleRole: return s.resume_eligible;
    case TransferUrlRole: return s.transfer_url.toDisplayString();
    case RelayVerticalRole: return s.relay_vertical;
    case ShareExpiresAtTextRole:
        // The expiry is in seconds since the epoch and is shown in local time; values below 1 give
        // an empty text.
        return s.share_expires_at >= 1
            ? QDateTime::fromSecsSinceEpoch(s.share_expires_at)
                  .toLocalTime()
                  .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
            : QString();
    case DirectionRole:
        return vorlen::desktop::relay::relay_transfer_direction_to_string(s.direction);
    case DirectionTextRole:
        return s.direction == RelayTransferDirection::receive ? tr("Receive") : tr("Send");
    case LocalPathRole: return s.local_path;
    case ClientEncryptedRole: return s.client_encrypted;
    case PlanEntitlementRole: return s.plan_entitlement;
    case ServerTransferIdRole: return s.server_transfer_id;
    case PeerClientKindRole: return s.peer_client_kind;
    case PeerDurableRestartResumeRole: return s.peer_durable_restart_resume;
    case BundleChildDetailsRole: return bundleChildDetails(s);
    case CanResumeRole: return can_resume(s);
    case CanCopyShareUrlRole: return canCopyShareUrl(s);
    case QueueIdRole: return s.queue_id;
    case TransportModeRole: return s.transport_mode;
    case WorkspaceIdRole: return s.workspace_id;
    case CloudDownloadUsedRole: return cloudDownloadUsed(s);
    // A paused or ended row, or one with an error message, shows no activity, so the two texts
    // don't compete.
    case ActivityTextRole:
        if (s.state == RelayTransferState::paused || is_terminal(s)
            || !s.safe_error_message.isEmpty())
            return QString();
        return vorlen::desktop::relay::relay_transfer_activity_text(s.activity);
    default: return {};
    }
}

// QML delegates bind to these names, so renaming one breaks its bindings without a compile error.
// A new role needs an entry here before QML can reach it by name.
QHash<int, QByteArray> RelayTransferListModel::roleNames() const
{
    return {
        {TransferIdRole, "transferId"},
        {FileNameRole, "fileName"},
        {StateRole, "state"},
        {StateTextRole, "stateText"},
        {BytesSentRole, "bytesSent"},
        {BytesTotalRole, "bytesTotal"},
        {ProgressRole, "progress"},
        {ShareUrlRole, "shareUrl"},
        {ErrorTextRole, "errorText"},
        {CanCancelRole, "canCancel"},
        {ActiveRole, "active"},
        {TerminalRole, "terminal"},
        {SpeedBytesPerSecondRole, "speedBytesPerSecond"},
        {SpeedTextRole, "speedText"},
        {EtaSecondsRole, "etaSeconds"},
        {EtaTextRole, "etaText"},
        {BytesTextRole, "bytesText"},
        {ProgressTextRole, "progressText"},
        {RetryCountRole, "retryCount"},
        {ResumeEligibleRole, "resumeEligible"},
        {TransferUrlRole, "transferUrl"},
        {RelayVerticalRole, "relayVertical"},
        {ShareExpiresAtTextRole, "shareExpiresAtText"},
        {DirectionRole, "direction"},
        {DirectionTextRole, "directionText"},
        {LocalPathRole, "localPath"},
        {ClientEncryptedRole, "clientEncrypted"},
        {PlanEntitlementRole, "planEntitlement"},
        {ServerTransferIdRole, "serverTransferId"},
        {PeerClientKindRole, "peerClientKind"},
        {PeerDurableRestartResumeRole, "peerDurableRestartResume"},
        {BundleChildDetailsRole, "bundleChildDetails"},
        {CanResumeRole, "canResume"},
        {CanCopyShareUrlRole, "canCopyShareUrl"},
        {QueueIdRole, "queueId"},
        {TransportModeRole, "transportMode"},
        {WorkspaceIdRole, "workspaceId"},
        {CloudDownloadUsedRole, "cloudDownloadUsed"},
        {ActivityTextRole, "activityText"},
    };
}

// Replaces the whole list. The model takes the snapshots over, and the kind of signal depends on
// whether the row keys and their order stayed the same.
void RelayTransferListModel::setSnapshots(std::vector<RelayTransferSnapshot> snapshots)
{
    std::vector<RelayTransferSnapshot> rows;
    rows.reserve(snapshots.size());
    QHash<QString, std::size_t> positions;
    for (RelayTransferSnapshot &s : snapshots) {
        const QString key = rowKey(s);
        const auto it = positions.constFind(key);
        if (it != positions.cend()) {
            // A later duplicate takes the place of the first: keys A, B, A leave two rows, the
            // second A and then B.
            rows[it.value()] = std::move(s);
        } else {
            positions.insert(key, rows.size());
            rows.push_back(std::move(s));
        }
    }
    // Has to come before the swap is signalled, because views call data() from within the signal
    // and would otherwise show the new rows with old figures or none.
    updateMetrics(rows);
    // Only the keys are compared, in order. A mere reordering therefore counts as a different list
    // and resets the model, which makes views rebuild their delegates.
    const bool sameRows = rows.size() == m_rows.size()
        && std::equal(rows.begin(), rows.end(), m_rows.begin(),
            [](const auto &a, const auto &b) { return rowKey(a) == rowKey(b); });
    if (!sameRows) {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
        return;
    }
    m_rows = std::move(rows);
    // The empty role list means "all roles" to Qt, and it is also the mark by which the
    // constructor's handler recognises a new snapshot list.
    if (!m_rows.empty())
        emit dataChanged(index(0), index(rowCount() - 1), {});
}

void RelayTransferListModel::setCloudDownloadsUsed(const QSet<QString> &ids)
{
    if (ids == m_cloudDownloadsUsed)
        return;
    m_cloudDownloadsUsed = ids;
    // These roles are the ones whose answers depend on the set through cloudDownloadUsed().
    emitAllRows({StateTextRole, CanCopyShareUrlRole, CloudDownloadUsedRole});
}

void RelayTransferListModel::setCloudLinksUnavailable(const QSet<QString> &ids)
{
    if (ids == m_cloudLinksUnavailable)
        return;
    m_cloudLinksUnavailable = ids;
    emitAllRows({CanCopyShareUrlRole});
}

// Callers must name at least one role: an empty list would be taken for a new snapshot list and
// restart the activity clock. With no rows there is no valid index to signal.
void RelayTransferListModel::emitAllRows(const QList<int> &roles)
{
    if (!m_rows.empty())
        emit dataChanged(index(0), index(rowCount() - 1), roles);
}

// Brings the speed and ETA figures in line with the given rows, which may not be in m_rows yet. It
// runs for new snapshots, timer ticks and application state changes, so the same sample may be fed
// more than once at different times.
void RelayTransferListModel::updateMetrics(const std::vector<RelayTransferSnapshot> &rows)
{
    const qint64 nowMs = now();
    const bool hidden = window_hidden_or_suspended();
    QSet<QString> seen;
    for (const RelayTransferSnapshot &s : rows) {
        const QString key = rowKey(s);
        seen.insert(key);
        // Creates the entry on first sight. The reference holds for this pass only, as a later
        // insertion may move the hash's contents.
        TransferMetrics &m = m_metrics[key];
        const QString identity = s.workspace_id + QLatin1Char(':')
            + vorlen::desktop::relay::relay_transfer_direction_to_string(s.direction)
            + QLatin1Char(':') + s.transport_mode;
        // A key can come back with another workspace, direction or transport. Its old averages
        // would then describe a different transfer, so the smoothing starts over.
        if (identity != m.identity) {
            m.cloud.reset();
            m.children.clear();
            m.identity = identity;
        }
        // Live rows show the agent's figures unsmoothed, also while the window is hidden.
        if (!is_cloud(s)) {
            m.shownSpeed = s.speed_bytes_per_second;
            m.shownEta = s.eta_seconds;
            continue;
        }
        // The smoothing rests while nobody can see it. The key is already in seen, so the entry
        // survives the clean-up at the end.
        if (hidden)
            continue;
        // An inactive sample resets the smoothing and yields -1 for both figures, so a resumed
        // transfer is measured afresh.
        const bool active = s.state == RelayTransferState::transferring && !s.finalizing;
        std::tie(m.shownSpeed, m.shownEta) = m.cloud.update(
            s.speed_bytes_per_second, done_bytes(s), s.bytes_total, active, nowMs);
        QSet<QString> seenChildren;
        for (const QJsonValue &value : s.bundle_child_details) {
            const QJsonObject child = value.toObject();
            const QString childId = child.value(QLatin1String("childId")).toString();
            seenChildren.insert(childId);
            const bool childActive = active
                && child.value(QLatin1String("state")).toString() == QLatin1String("transferring");
            // The returned pair is not needed: bundleChildDetails() later reads shownSpeed from
            // the stored object. The counts arrive as text and are converted here.
            m.children[childId].update(
                child.value(QLatin1String("speedBytesPerSecond")).toDouble(-1),
                decimal_text(child.value(QLatin1String("bytesTransferred"))),
                decimal_text(child.value(QLatin1String("size"))), childActive, nowMs);
        }
        // Drops children that the latest details no longer list. erase() returns the next
        // position, so the iterator is advanced by hand only for those kept.
        for (auto it = m.children.begin(); it != m.children.end();) {
            if (seenChildren.contains(it.key()))
                ++it;
            else
                it = m.children.erase(it);
        }
    }
    // The same clean-up for rows that have gone; without it the hash would grow with each finished
    // and removed transfer.
    for (auto it = m_metrics.begin(); it != m_metrics.end();) {
        if (seen.contains(it.key()))
            ++it;
        else
            it = m_metrics.erase(it);
    }
}

bool RelayTransferListModel::activityTicking() const
{
    return m_activityTimer->isActive();
}

// Makes this moment the zero point for the activity counters, since a new snapshot brings its own
// elapsed times and the seconds added before must not be counted again. It then starts or stops
// the timer.
void RelayTransferListModel::synchronizeActivityClock()
{
    m_activityClock->started = true;
    m_activityClock->startMs = now();
    m_activityClock->appliedMs = 0;
    // Ticking is worthwhile for an unfinished Cloud row that is transferring, where the smoothing
    // must notice stalls, or that is in a named activity phase and not paused.
    const bool needed = std::any_of(m_rows.cbegin(), m_rows.cend(), [](const auto &s) {
        return is_cloud(s) && !is_terminal(s)
            && (s.state == RelayTransferState::transferring
                || (s.state != RelayTransferState::paused && !s.activity.phase.isEmpty()));
    });
    bool run = needed;
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr) {
        const Qt::ApplicationState state = QGuiApplication::applicationState();
        run = state != Qt::ApplicationHidden && needed && state != Qt::ApplicationSuspended;
    }
    // A timer already running is left alone. Restarting it would put off its next timeout, and
    // snapshots arriving faster than once a second could hold it off for good.
    if (!run)
        m_activityTimer->stop();
    else if (!m_activityTimer->isActive())
        m_activityTimer->start();
}

// Derives the time to add from the clock instead of counting timeouts, so late or missed ticks are
// caught up.
void RelayTransferListModel::activityTick()
{
    if (!m_activityClock->started)
        return;
    // Integer division cuts to whole seconds. With 1000 ms applied, a tick at 3100 ms gives 3000
    // and adds 2000; the spare 100 ms stay in the clock for later.
    const qint64 whole = (now() - m_activityClock->startMs) / 1000 * 1000;
    const qint64 delta = whole - m_activityClock->appliedMs;
    if (delta <= 0)
        return;
    m_activityClock->appliedMs = whole;
    for (RelayTransferSnapshot &s : m_rows) {
        if (!is_cloud(s) || s.activity.phase.isEmpty() || s.state == RelayTransferState::paused
            || is_terminal(s))
            continue;
        advance_activity(s.activity, delta);
        for (qsizetype i = 0; i < s.bundle_child_details.size(); ++i) {
            QJsonObject child = s.bundle_child_details.at(i).toObject();
            // Children keep their activity as JSON, so it is decoded, advanced and written back
            // together with the text made from it.
            RelayTransferActivity activity = vorlen::desktop::relay::relay_transfer_activity_from_json(
                child.value(QLatin1String("activity")).toObject());
            if (activity.phase.isEmpty())
                continue;
            advance_activity(activity, delta);
            child.insert(QStringLiteral("activity"),
                vorlen::desktop::relay::relay_transfer_activity_to_json(activity));
            child.insert(QStringLiteral("activityText"),
                vorlen::desktop::relay::relay_transfer_activity_text(activity));
            // at() gave a copy, so the changed child has to be put back into the array.
            s.bundle_child_details.replace(i, child);
        }
    }
    // Feeds the unchanged byte counts again at a later time. After 10 s without growth this turns
    // a transferring Cloud row's speed to 0, even if the agent sends nothing.
    updateMetrics(m_rows);
    // Naming the roles keeps this signal from restarting the clock, which would move the zero
    // point with every tick.
    emitAllRows({ActivityTextRole, SpeedTextRole, SpeedBytesPerSecondRole, EtaTextRole,
        EtaSecondsRole, BundleChildDetailsRole});
}

// Going out of sight discards the figures, so Cloud rows begin a new seeding window on return
// instead of averaging over the hidden time. updateMetrics() then recreates the entries, which
// gives live rows their figures back at once, and the timer is stopped or started to match.
void RelayTransferListModel::applicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended)
        m_metrics.clear();
    updateMetrics(m_rows);
    synchronizeActivityClock();
    emitAllRows({SpeedTextRole, SpeedBytesPerSecondRole, EtaTextRole, EtaSecondsRole});
}
