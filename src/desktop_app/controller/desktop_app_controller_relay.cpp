#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/relay/relay_bundle_destinations.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMetaObject>
#include <QScopeGuard>
#include <QThreadPool>
#include <QUrlQuery>

#include <limits>

#include <algorithm>
#include <utility>

using vorlen::desktop::DesktopTransferQueueProduct;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop::relay::RelayErrorCategory;
using vorlen::desktop::relay::RelayFileSnapshot;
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

RelayFileSnapshot relay_file_snapshot_from_info(const QFileInfo &info)
{
    RelayFileSnapshot snapshot;
    snapshot.local_path = info.absoluteFilePath();
    snapshot.display_name = info.fileName();
    snapshot.size = info.size();
    snapshot.last_modified_ms = info.lastModified().toMSecsSinceEpoch();
    return snapshot;
}

QUrl url_from_variant(const QVariant &value)
{
    if (value.canConvert<QUrl>() && (value.metaType() == QMetaType::fromType<QUrl>()
            || value.metaType() == QMetaType::fromType<QString>()))
        return value.toUrl();
    if (value.canConvert<QString>())
        return QUrl(value.toString().trimmed(), QUrl::TolerantMode);
    return {};
}

QList<QUrl> urls_from_variant(const QVariant &value)
{
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<QUrl>() || type == QMetaType::fromType<QString>())
        return { value.toUrl() };
    QList<QUrl> urls;
    if (type == QMetaType::fromType<QVariantList>()) {
        for (const QVariant &element : value.toList()) {
            const QUrl url = url_from_variant(element);
            if (url.isValid() || !url.isEmpty())
                urls.append(url);
        }
        return urls;
    }
    if (value.canConvert<QStringList>()) {
        for (const QString &text : value.toStringList()) {
            const QString trimmed = text.trimmed();
            if (!trimmed.isEmpty())
                urls.append(QUrl(trimmed, QUrl::TolerantMode));
        }
    }
    return urls;
}

bool relay_source_file_matches(const RelayFileSnapshot &snapshot, bool allow_empty)
{
    const QFileInfo info(snapshot.local_path);
    return info.exists() && info.isFile() && (allow_empty || info.size() > 0)
        && info.size() == snapshot.size
        && (snapshot.last_modified_ms <= 0
            || info.lastModified().toMSecsSinceEpoch() == snapshot.last_modified_ms);
}

} // namespace desktop_app_controller_detail

using namespace desktop_app_controller_detail;

namespace {

// A file URL gives its path, a URL without scheme is a plain path, other schemes give nothing.
QString local_path_of(const QUrl &url)
{
    if (url.isLocalFile())
        return url.toLocalFile();
    if (url.scheme().isEmpty())
        return url.toString(QUrl::PreferLocalFile);
    return {};
}

QString scheme_text(const QList<QUrl> &urls)
{
    return urls.isEmpty() || urls.first().scheme().isEmpty() ? QStringLiteral("<none>")
                                                              : urls.first().scheme();
}

// The recognisers read only the link's fragment as a query; the parsers check the whole link.
QUrlQuery fragment_query(const QString &link)
{
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid())
        return {};
    return QUrlQuery(url.fragment(QUrl::FullyEncoded));
}

bool cloud_transfer_link_requested(const QString &link)
{
    return fragment_query(link).queryItemValue(QStringLiteral("cloud")).startsWith(QLatin1Char('v'));
}

bool relay_single_link_requested(const QString &link)
{
    return fragment_query(link).hasQueryItem(QStringLiteral("single"));
}

bool relay_bundle_link_requested(const QString &link)
{
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.fragment().isEmpty())
        return false;
    const QUrlQuery query(url.fragment(QUrl::FullyEncoded));
    return query.hasQueryItem(QStringLiteral("bundle")) || query.hasQueryItem(QStringLiteral("j"));
}

// A local-file URL gives its path, a URL with another scheme nothing, a scheme-less URL its text.
QString output_path_of(const QUrl &url)
{
    if (url.isLocalFile())
        return url.toLocalFile();
    if (!url.scheme().isEmpty())
        return {};
    return url.toString();
}

// Binds a Dero Zaru confirmation to what was staged, where it goes and how much it carries.
QString relay_staging_fingerprint(
    const QList<RelayFileSnapshot> &files, const QString &workspace_id, qint64 transfer_size)
{
    const QJsonObject object {
        { QStringLiteral("files"), vorlen::desktop::relay::relay_file_snapshots_to_json(files) },
        { QStringLiteral("transfer_size"), QString::number(transfer_size) },
        { QStringLiteral("workspace_id"), workspace_id },
    };
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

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

// Send staging.

QString DesktopAppController::relayStagedSelectionFingerprint() const
{
    const QJsonObject object { { QStringLiteral("files"),
                                  vorlen::desktop::relay::relay_file_snapshots_to_json(m_relayStagedFiles) },
        { QStringLiteral("tree_manifest"), m_relayStagedTreeManifest } };
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void DesktopAppController::clearRelayFilePassConfirmation()
{
    m_relayFilePassConfirmationVisible = false;
    m_relayPendingFilePassTier.clear();
    m_relayPendingFilePassMaxFileSizeText.clear();
    m_relayPendingFilePassId.clear();
    m_relayPendingFilePassMaxFileSize = 0;
    m_relayPendingFilePassWorkspaceId.clear();
    m_relayPendingFilePassFingerprint.clear();
}

void DesktopAppController::refreshRelayStagedTexts()
{
    const QList<RelayFileSnapshot> &files = m_relayStagedFiles;
    const bool bundle = !m_relayStagedTreeManifest.isEmpty();
    const qint64 total = vorlen::desktop::relay::relay_total_size(files);
    const qsizetype count = files.size();
    m_relayHasStagedFile = !files.isEmpty() || bundle;
    m_relayStagedFileCount = static_cast<int>(count);
    m_relayStagedRawSize = total;
    m_relayStagedFileSize = count == 0 ? 0 : count == 1 ? files.first().size : total;
    m_relayStagedFilePath = count == 1 ? files.first().local_path
        : count > 1                    ? tr("%1 local files").arg(count)
                                       : QString();
    const QString totalText = human_size_text(total);
    m_relayStagedFileList.clear();
    if (bundle) {
        const qsizetype folders
            = m_relayStagedTreeManifest.value(QStringLiteral("directories")).toArray().size();
        m_relayStagedFileName = tr("%1, %2").arg(
            count == 1 ? tr("1 file") : tr("%1 files").arg(count),
            folders == 1 ? tr("1 folder") : tr("%1 folders").arg(folders));
        m_relayStagedSummary = m_relayStagedFileName + QStringLiteral(" - ") + totalText;
        if (const auto manifest
            = vorlen::desktop::relay::relay_bundle_manifest_from_json(m_relayStagedTreeManifest)) {
            const auto paths = vorlen::desktop::relay::relay_bundle_destination_paths(*manifest, {});
            if (paths.ok) {
                for (const auto &directory : manifest->directories)
                    m_relayStagedFileList.append(
                        paths.directory_paths.value(directory.directory_id) + QLatin1Char('/'));
                for (qsizetype i = 0; i < manifest->files.size() && i < paths.file_paths.size(); ++i)
                    m_relayStagedFileList.append(manifest->files.at(i).file_name
                        + QStringLiteral(" \u2192 ") + paths.file_paths.at(i));
            }
        }
    } else {
        m_relayStagedFileName = count == 0 ? QString()
            : count == 1                   ? files.first().display_name
                                           : tr("%1 files").arg(count);
        if (count == 0)
            m_relayStagedSummary.clear();
        else if (count == 1)
            m_relayStagedSummary = human_size_text(files.first().size);
        else
            m_relayStagedSummary = totalText.isEmpty()
                ? tr("%1 files selected").arg(count)
                : tr("%1 files selected - %2").arg(count).arg(totalText);
        for (const RelayFileSnapshot &file : files) {
            const QString size = human_size_text(file.size);
            m_relayStagedFileList.append(
                size.isEmpty() ? file.display_name : QStringLiteral("%1 - %2").arg(file.display_name, size));
        }
    }
    if (m_relaySelectionScanning)
        m_relayStagedSummary = tr("Scanning folders...");
}

bool DesktopAppController::replaceRelayStaging(QList<RelayFileSnapshot> files, QStringList paths)
{
    m_relayStagedFiles = std::move(files);
    if (m_relayScanCancel)
        m_relayScanCancel->store(true);
    m_relaySelectionScanning = false;
    m_relayStagedTreeManifest = QJsonObject();
    m_relaySelectionPaths = std::move(paths);
    m_relaySelectionOmissions.clear();
    m_relayOmissionsAccepted = false;
    ++m_relaySelectionGeneration;
    clearRelayFilePassConfirmation();
    clearRelayFilePassPurchaseState();
    m_relayError.clear();
    refreshRelayStagedTexts();
    emit relayStateChanged();
    return true;
}

bool DesktopAppController::relayStageFile(const QUrl &file_url)
{
    const QString path = local_path_of(file_url);
    if (path.trimmed().isEmpty()) {
        setRelayError(tr("Drop or select a local file."));
        return false;
    }
    const QFileInfo info(path);
    if (!info.exists()) {
        setRelayError(tr("The selected file no longer exists."));
        return false;
    }
    // A folder is scanned; its URL goes on as a file URL so the folder test recognises it and
    // does not hand it back here.
    if (info.isDir())
        return relayStageFileUrls(
            QStringList { QUrl::fromLocalFile(info.absoluteFilePath()).toString() });
    if (!info.isFile()) {
        setRelayError(tr("Select a regular file."));
        return false;
    }
    if (info.size() < 1) {
        setRelayError(tr("The selected file is empty."));
        return false;
    }
    const RelayFileSnapshot snapshot = relay_file_snapshot_from_info(info);
    VF_LOG_INFO("desktop_relay file_staged file_fp={} size={}",
        vorlen::desktop::diagnostic_fingerprint(
            vorlen::desktop::relay::relay_redact_local_path(snapshot.local_path)),
        snapshot.size);
    return replaceRelayStaging({ snapshot }, { path });
}

bool DesktopAppController::relayStageFileUrls(const QVariant &file_urls)
{
    const QList<QUrl> urls = urls_from_variant(file_urls);
    VF_LOG_INFO("desktop_relay drop_urls count={} first_scheme={} first_local={}", urls.size(),
        scheme_text(urls), !urls.isEmpty() && urls.first().isLocalFile());
    if (urls.isEmpty()) {
        VF_LOG_WARNING("desktop_relay drop_rejected reason=empty_urls");
        setRelayError(tr("Drop or select local files."));
        return false;
    }
    const bool folder = std::any_of(urls.begin(), urls.end(),
        [](const QUrl &url) { return url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir(); });
    if (folder) {
        QList<QString> paths;
        for (const QUrl &url : urls) {
            if (!url.isLocalFile()) {
                setRelayError(tr("Select local files and folders."));
                return false;
            }
            paths.append(url.toLocalFile());
        }
        return relayScanSelection(paths);
    }
    if (urls.size() == 1) {
        if (local_path_of(urls.first()).trimmed().isEmpty()) {
            VF_LOG_WARNING("desktop_relay drop_rejected reason=non_local_url scheme={}",
                scheme_text(urls));
            setRelayError(tr("Drop or select a local file."));
            return false;
        }
        return relayStageFile(urls.first());
    }
    QList<RelayFileSnapshot> files;
    QStringList paths;
    qint64 total = 0;
    for (const QUrl &url : urls) {
        const QString path = local_path_of(url);
        if (path.trimmed().isEmpty()) {
            VF_LOG_WARNING("desktop_relay drop_rejected reason=non_local_url_in_multi");
            setRelayError(tr("Drop or select local files."));
            return false;
        }
        const QFileInfo info(path);
        if (!info.exists() || !info.isFile()) {
            setRelayError(tr("All selected transfer items must be regular files."));
            return false;
        }
        RelayFileSnapshot snapshot = relay_file_snapshot_from_info(info);
        if (snapshot.size < 0 || snapshot.size > std::numeric_limits<qint64>::max() - total) {
            setRelayError(tr("The selected files are too large for one transfer."));
            return false;
        }
        total += snapshot.size;
        paths.append(snapshot.local_path);
        files.append(std::move(snapshot));
    }
    VF_LOG_INFO("desktop_relay multi_file_staged count={} raw_size={} bundle=true", files.size(),
        total);
    return replaceRelayStaging(std::move(files), std::move(paths));
}

bool DesktopAppController::relayAppendFileUrls(const QVariant &file_urls)
{
    if (relayBeginSendAdmissionBusy() || m_relaySelectionScanning)
        return false;
    const QList<QUrl> urls = urls_from_variant(file_urls);
    if (urls.isEmpty())
        return false;
    QStringList paths = m_relaySelectionPaths;
    for (const QUrl &url : urls) {
        const QString path = local_path_of(url);
        if (path.trimmed().isEmpty()) {
            setRelayError(tr("Select local files and folders."));
            return false;
        }
        const QFileInfo info(path);
        if (!info.exists() || (!info.isFile() && !info.isDir())) {
            setRelayError(tr("Select existing local files and folders."));
            return false;
        }
        const QString cleaned = QDir::cleanPath(info.absoluteFilePath());
        if (!paths.contains(cleaned))
            paths.append(cleaned);
    }
    const bool folder = std::any_of(
        paths.begin(), paths.end(), [](const QString &path) { return QFileInfo(path).isDir(); });
    if (!m_relayStagedTreeManifest.isEmpty() || folder)
        return relayScanSelection(paths);
    QStringList fileUrls;
    for (const QString &path : std::as_const(paths))
        fileUrls.append(QUrl::fromLocalFile(path).toString());
    return relayStageFileUrls(fileUrls);
}

bool DesktopAppController::relayAddFolder(const QUrl &folder_url)
{
    return relayAppendFileUrls(QStringList { folder_url.toString() });
}

void DesktopAppController::relayAcceptOmissions()
{
    if (relayBeginSendAdmissionBusy() || m_relaySelectionScanning || !m_relayHasStagedFile)
        return;
    m_relayOmissionsAccepted = true;
    m_relayError.clear();
    emit relayStateChanged();
}

void DesktopAppController::relayClearStagedFile()
{
    if (relayBeginSendAdmissionBusy())
        return;
    if (m_relayScanCancel)
        m_relayScanCancel->store(true);
    const bool staged = !m_relayStagedFiles.isEmpty() || !m_relayStagedTreeManifest.isEmpty()
        || m_relaySelectionScanning;
    if (!staged && m_relayError.isEmpty())
        return;
    m_relayStagedFiles.clear();
    m_relayStagedTreeManifest = QJsonObject();
    m_relaySelectionPaths.clear();
    m_relaySelectionOmissions.clear();
    m_relaySelectionScanning = false;
    m_relayOmissionsAccepted = false;
    if (staged)
        ++m_relaySelectionGeneration;
    clearRelayFilePassConfirmation();
    clearRelayFilePassPurchaseState();
    m_relayError.clear();
    refreshRelayStagedTexts();
    emit relayStateChanged();
}

bool DesktopAppController::relayScanSelection(const QList<QString> &paths)
{
    if (m_relayScanCancel)
        m_relayScanCancel->store(true);
    auto cancel = std::make_shared<std::atomic_bool>(false);
    m_relayScanCancel = cancel;
    const quint64 generation = ++m_relaySelectionGeneration;
    m_relaySelectionScanning = true;
    setRelayError(QString());
    refreshRelayStagedTexts();
    emit relayStateChanged();
    // The walk touches only its own copies; its result is posted to the application object
    // and the guard is read on the GUI thread, where the controller lives.
    QPointer<DesktopAppController> guard(this);
    QThreadPool::globalInstance()->start(
        [guard, paths, cancel, generation] {
            auto result = vorlen::native::relay_scan_directory_selection(
                paths, [cancel] { return cancel->load(); });
            QCoreApplication *application = QCoreApplication::instance();
            if (!application)
                return;
            QMetaObject::invokeMethod(
                application,
                [guard, paths, generation, result = std::move(result)]() mutable {
                    if (guard)
                        guard->applyRelayScanResult(generation, paths, std::move(result));
                },
                Qt::QueuedConnection);
        },
        0);
    return true;
}

void DesktopAppController::applyRelayScanResult(quint64 generation, const QList<QString> &paths,
    vorlen::native::RelayDirectorySelection result)
{
    if (generation != m_relaySelectionGeneration)
        return;
    m_relaySelectionScanning = false;
    m_relayScanCancel.reset();
    if (result.ok) {
        m_relayStagedFiles = std::move(result.files);
        m_relayStagedTreeManifest = vorlen::desktop::relay::relay_bundle_manifest_to_json(result.manifest);
        m_relaySelectionPaths = paths;
        m_relaySelectionOmissions = std::move(result.omissions);
        m_relayOmissionsAccepted = m_relaySelectionOmissions.isEmpty();
        clearRelayFilePassConfirmation();
        clearRelayFilePassPurchaseState();
    }
    refreshRelayStagedTexts();
    m_relayError = result.error;
    emit relayStateChanged();
}

bool DesktopAppController::relayBeginTransfer()
{
    if (relayBeginSendAdmissionBusy())
        return false;
    if (!m_signedIn)
        return relayConfirmFilePass();
    if (m_relayHasStagedFile && !requireRelayCloudPolicyAcceptance())
        return false;
    // Every send reads the workspace's limits afresh; the staging must not change meanwhile.
    m_relayLimitsForceRefresh = true;
    m_relayBeginSendAfterLimits = true;
    m_relayBeginAwaitingContextKey = currentRelayProductContextKey();
    m_relayBeginAwaitingContextGeneration = m_relaySelectionGeneration;
    refreshRelayProductContextForActiveWorkspace();
    // A refresh already on its way (its limits may have come first in a snapshot) answers for
    // this send too: its answer forces the fresh read the send waits for.
    if (relayContextLoading() || !m_relayContextRequestId.isEmpty()) {
        setRelayError(QString());
        return true;
    }
    m_relayBeginSendAfterLimits = false;
    if (consumeRelayCloudPolicyAcceptance())
        emit relayStateChanged();
    const QString error = m_relayContextError.trimmed();
    setRelayError(error.isEmpty() ? tr("Could not load workspace limits. Try again.") : error);
    return false;
}

bool DesktopAppController::relayConfirmFilePass()
{
    if (relayBeginSendAdmissionBusy()) {
        setRelayError(tr("VorlenFile Agent is still admitting the previous transfer."));
        return false;
    }
    // Every attempt uses up a one-time Cloud agreement, except the one that asks to confirm a
    // Dero Zaru: confirming the pass must not ask for the policy again.
    bool keepAcceptance = false;
    const auto consume = qScopeGuard([this, &keepAcceptance] {
        if (!keepAcceptance && consumeRelayCloudPolicyAcceptance())
            emit relayStateChanged();
    });
    const bool confirming = m_relayFilePassConfirmationVisible;
    // A failure hides the confirmation; the dialog must hear of it even when the text repeats.
    const auto refuse = [this](const QString &text) {
        const bool wasVisible = m_relayFilePassConfirmationVisible;
        clearRelayFilePassConfirmation();
        if (m_relayError != text) {
            m_relayError = text;
            emit relayStateChanged();
        } else if (wasVisible) {
            emit relayStateChanged();
        }
        return false;
    };
    if (m_relaySelectionScanning
        || (!m_relaySelectionOmissions.isEmpty() && !m_relayOmissionsAccepted))
        return refuse(tr("Finish the folder scan and review omitted items before sending."));
    if (!m_relayHasStagedFile)
        return refuse(tr("Select files before beginning the transfer."));
    if (!m_signedIn)
        return refuse(tr("Sign in before beginning a transfer."));
    if (!requireRelayCloudPolicyAcceptance())
        return false;
    if (!relayProductContextReady()) {
        m_relayBeginSendAfterLimits = false;
        m_relayLimitsForceRefresh = true;
        refreshRelayProductContextForActiveWorkspace();
        const QString error = m_relayContextError.trimmed();
        return refuse(m_relayContextLoading ? tr("Loading workspace limits and Dero Zarues.")
                : error.isEmpty()           ? tr("Could not load workspace limits. Try again.")
                                            : error);
    }
    if (!ensureActiveRelayWorkspaceForSend())
        return refuse(m_relayError);

    const QString workspace = currentRelayWorkspaceId();
    const bool bundle = !m_relayStagedTreeManifest.isEmpty() || m_relayStagedFiles.size() >= 2;
    for (const RelayFileSnapshot &file : std::as_const(m_relayStagedFiles)) {
        if (!relay_source_file_matches(file, bundle))
            return refuse(tr("A selected file changed or is missing. Select the files again "
                             "before beginning the transfer."));
    }
    const qint64 size = bundle ? vorlen::desktop::relay::relay_total_size(m_relayStagedFiles)
        : m_relayStagedFiles.isEmpty() ? 0
                                       : m_relayStagedFiles.first().size;

    const bool overCap = vorlen::native::relay_transfer_exceeds_fixed_size_cap(m_relayEntitlements, size);
    const bool passCovers = std::any_of(m_relayFilePasses.cbegin(), m_relayFilePasses.cend(),
        [size](const auto &pass) { return pass.max_file_size >= size; });
    // A live send over the cap the user did not steer becomes a Cloud send on a Dero Zaru, once:
    // the funding counts as chosen from then on.
    if (m_relayTransportMode != QLatin1String("cloud_backed") && !m_relayTransportChosen
        && !m_relayCloudFundingChosen && relayCloudFilePassAvailable() && overCap && passCovers) {
        clearRelayFilePassConfirmation();
        m_relayTransportMode = QStringLiteral("cloud_backed");
        m_relayCloudFunding = QStringLiteral("dero_zaru");
        m_relayCloudFundingChosen = true;
        normalizeRelayCloudRetention();
        m_relayCloudPolicyAccepted = false;
        emit relayStateChanged();
        requireRelayCloudPolicyAcceptance();
        return false;
    }
    const bool cloud = m_relayTransportMode == QLatin1String("cloud_backed");
    // Nothing to store: free storage carries an empty Cloud send whatever was chosen.
    if (size == 0 && cloud && m_relayCloudFunding != QLatin1String("free_account"))
        setRelayCloudFunding(QStringLiteral("free_account"));

    QString passId;
    if (cloud ? m_relayCloudFunding == QLatin1String("dero_zaru") : overCap) {
        if (m_relayFilePassReleasePending)
            return refuse(tr("Releasing Dero Zaru. Try again in a moment."));
        if (!relayFilePassDetailsReadable())
            return refuse(tr("This desktop app version cannot read the Dero Zaru details from the "
                             "server. Update VorlenFile, then retry."));
        QList<vorlen::native::WorkspaceFilePass> candidates;
        for (const auto &pass : std::as_const(m_relayFilePasses)) {
            if (pass.max_file_size >= size)
                candidates.append(pass);
        }
        std::stable_sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) {
            if (a.max_file_size != b.max_file_size)
                return a.max_file_size < b.max_file_size;
            return a.dero_zaru_id < b.dero_zaru_id;
        });
        if (candidates.isEmpty())
            return refuse(tr("A Dero Zaru is required for this transfer."));
        const QString fingerprint = relay_staging_fingerprint(m_relayStagedFiles, workspace, size);
        if (confirming) {
            if (m_relayPendingFilePassWorkspaceId != workspace
                || m_relayPendingFilePassFingerprint != fingerprint)
                return refuse(tr("The staged files or workspace changed. Review the Dero Zaru "
                                 "again before sending."));
            const auto found = std::find_if(candidates.cbegin(), candidates.cend(),
                [this](const auto &pass) { return pass.dero_zaru_id == m_relayPendingFilePassId; });
            if (found == candidates.cend())
                return refuse(tr("The selected Dero Zaru is no longer available. Review your "
                                 "available Dero Zarues again."));
            passId = found->dero_zaru_id;
        } else {
            // The smallest pass that fits; the user confirms it once before it is spent.
            const auto &pass = candidates.first();
            m_relayPendingFilePassId = pass.dero_zaru_id;
            m_relayPendingFilePassTier = pass.tier;
            m_relayPendingFilePassMaxFileSize = pass.max_file_size;
            m_relayPendingFilePassMaxFileSizeText = human_size_text(pass.max_file_size);
            m_relayPendingFilePassWorkspaceId = workspace;
            m_relayPendingFilePassFingerprint = fingerprint;
            m_relayFilePassConfirmationVisible = true;
            clearRelayFilePassPurchaseState();
            m_relayError.clear();
            emit relayStateChanged();
            keepAcceptance = true;
            return false;
        }
    } else if (confirming) {
        clearRelayFilePassConfirmation();
    }

    const bool settingsLoaded = m_relayAccountSettings.loaded;
    const QString historyName = settingsLoaded && m_relayAccountSettings.store_file_names_enabled
        ? m_relayStagedFileName
        : QString();
    const bool resumable = settingsLoaded ? m_relayAccountSettings.resumable_transfers_enabled : true;
    const bool encrypted = bundle || m_relayClientEncryptionEnabled;
    QJsonObject params {
        { QStringLiteral("files"),
            vorlen::desktop::relay::relay_file_snapshots_to_json(m_relayStagedFiles) },
        { QStringLiteral("workspace_id"), workspace },
        { QStringLiteral("history_file_name"), historyName },
        { QStringLiteral("resumable_requested"), resumable },
        { QStringLiteral("use_client_encryption"), encrypted },
        { QStringLiteral("chunk_size"),
            QString::number(vorlen::desktop::relay::StartRelaySendRequest {}.chunk_size) },
    };
    VF_LOG_INFO("desktop_relay transfer_enqueue workspace_fp={} count={} bundle={} encrypted={} "
                "resumable={} store_name={}",
        vorlen::desktop::diagnostic_fingerprint(workspace, 12), m_relayStagedFiles.size(), bundle,
        encrypted, resumable, !historyName.isEmpty());
    if (!m_relayStagedTreeManifest.isEmpty())
        params.insert(QStringLiteral("tree_manifest"), m_relayStagedTreeManifest);
    if (!passId.isEmpty()) {
        params.insert(QStringLiteral("use_dero_zaru"), true);
        params.insert(QStringLiteral("dero_zaru_id"), passId);
    }
    if (bundle) {
        params.insert(QStringLiteral("bundle"), true);
        params.insert(QStringLiteral("total_size"), QString::number(size));
    }
    if (cloud) {
        if (normalizeRelayCloudRetention())
            emit relayStateChanged();
        // The switches above may have changed the funding the agreement covered.
        if (!requireRelayCloudPolicyAcceptance())
            return false;
        if (!relayCloudFundingAvailable())
            return refuse(tr("Choose an available funding option before sending."));
        params.insert(QStringLiteral("transport_mode"), QStringLiteral("cloud_backed"));
        params.insert(QStringLiteral("funding"), m_relayCloudFunding);
        params.insert(QStringLiteral("cloud_policy_accepted"), true);
        if (consumeRelayCloudPolicyAcceptance())
            emit relayStateChanged();
        params.insert(QStringLiteral("retention_seconds"), m_relayCloudRetentionSeconds);
        const QString friendlyName = m_relayCloudFriendlyName.trimmed();
        if (!friendlyName.isEmpty())
            params.insert(QStringLiteral("friendly_name"), friendlyName);
        if (!m_relayCloudPassword.isEmpty())
            params.insert(QStringLiteral("password"), m_relayCloudPassword);
    }

    armRelayTransferFocus();
    if (!sendAgentRelayBeginSend(params)) {
        clearRelayTransferFocus();
        return refuse(tr("Could not contact VorlenFile Agent."));
    }
    // A spent pass changes what the workspace offers; the next limits read must be fresh.
    if (!passId.isEmpty())
        m_relayLimitsForceRefresh = true;
    clearRelayFilePassConfirmation();
    m_relayError.clear();
    emit relayStateChanged();
    return true;
}

void DesktopAppController::relayCancelFilePass()
{
    clearRelayFilePassConfirmation();
    consumeRelayCloudPolicyAcceptance();
    emit relayStateChanged();
}

void DesktopAppController::relayOpenFilePassPurchase()
{
    m_relayBeginSendAfterLimits = false;
    clearRelayFilePassConfirmation();
    m_relayFilePassPurchasePending = true;
    m_relayFilePassPurchaseRefreshPending = false;
    setRelayError(QString());
    openBrowserAction(vorlen::desktop::BrowserAction::FilePassPurchase,
        tr("Could not open Dero Zarues"), tr("Continue in your browser"),
        tr("Purchase a Dero Zaru in your browser, then return here."));
    emit relayStateChanged();
}

void DesktopAppController::relayRefreshFilePassesAfterPurchase()
{
    if (!m_relayFilePassPurchasePending || m_relayContextLoading)
        return;
    m_relayFilePassPurchaseRefreshPending = true;
    m_relayBeginSendAfterLimits = false;
    m_relayLimitsForceRefresh = true;
    refreshRelayProductContextForActiveWorkspace();
    if (!m_relayContextLoading)
        setRelayFilePassPurchaseRefreshError(m_relayContextError.trimmed());
}

void DesktopAppController::relayRetryProductContext()
{
    m_relayBeginSendAfterLimits = false;
    m_relayLimitsForceRefresh = true;
    m_relayContextRetryTimer.stop();
    refreshRelayProductContextForActiveWorkspace();
}

// Workspace limits.

QString DesktopAppController::currentRelayWorkspaceId() const
{
    const auto *team = activeTeamWorkspace();
    if (!team || team->private_workspace)
        return QStringLiteral("private");
    const QString id = team->workspace_id.trimmed();
    return id.isEmpty() ? QStringLiteral("private") : id;
}

QString DesktopAppController::currentRelayProductContextKey() const
{
    return QStringLiteral("%1:%2").arg(activeGlobalAccountGuid().trimmed(), currentRelayWorkspaceId());
}

bool DesktopAppController::ensureActiveRelayWorkspaceForSend()
{
    const auto *team = activeTeamWorkspace();
    if (!team || team->private_workspace || team->access_ready)
        return true;
    setRelayError(tr("Open this workspace in its home region before starting a transfer."));
    return false;
}

bool DesktopAppController::relayProductContextReady() const
{
    return m_signedIn && m_relayLimitsLoaded && !m_relayContextLoading
        && m_relayContextError.isEmpty() && m_relayLimitsKey == currentRelayProductContextKey();
}

bool DesktopAppController::relayWorkspaceReady() const
{
    const auto *team = activeTeamWorkspace();
    return m_signedIn && (!team || team->private_workspace || team->access_ready);
}

QString DesktopAppController::relayWorkspaceName() const
{
    if (!m_signedIn)
        return tr("Signed out");
    const auto *team = activeTeamWorkspace();
    return team ? team->name : tr("Private Workspace");
}

QString DesktopAppController::relayWorkspaceDetail() const
{
    const auto *team = activeTeamWorkspace();
    if (!m_signedIn)
        return tr("Sign in to send Zazuv uploads");
    if (team && !team->private_workspace && !team->access_ready)
        return tr("Open this workspace in its home region before sending");
    if (m_relayContextLoading)
        return tr("Loading workspace limits");
    if (!m_relayContextError.isEmpty())
        return tr("Loading workspace limits. Retrying automatically.");
    if (m_relayLimitsLoaded && m_relayLimitsKey == currentRelayProductContextKey())
        return !team || team->private_workspace
            ? tr("Private Zazuv uploads route through your account home")
            : tr("Team Zazuv uploads route through this workspace");
    return tr("Workspace limits are not loaded");
}

qint64 DesktopAppController::relayMaxFileSize() const
{
    return vorlen::native::effective_relay_max_file_size(m_relayEntitlements);
}

QString DesktopAppController::relayMaxFileSizeText() const
{
    return human_size_text(relayMaxFileSize());
}

bool DesktopAppController::relayNoFixedSizeCap() const
{
    return vorlen::native::relay_has_no_fixed_size_cap(m_relayEntitlements);
}

QString DesktopAppController::relayTransferSizePolicyText() const
{
    if (!relayProductContextReady())
        return {};
    if (relayNoFixedSizeCap())
        return tr("No fixed transfer-size cap (Zazuv meter active)");
    const QString size = relayMaxFileSizeText();
    const auto &policy = m_relayEntitlements.relay_transfer_policy;
    if (!policy.present)
        return tr("Plan max %1").arg(size);
    if (policy.state == QLatin1String("trial_blocked"))
        return tr("Trial Zazuv allowance exhausted. Use a Dero Zaru or convert to paid.");
    if (policy.state == QLatin1String("free_fallback")) {
        if (policy.resets_at && *policy.resets_at > 0)
            return tr("Free limit %1 until %2")
                .arg(size,
                    QLocale().toString(QDateTime::fromSecsSinceEpoch(*policy.resets_at).toLocalTime(),
                        QLocale::ShortFormat));
        return tr("Free limit %1 until monthly included Zazuv renews").arg(size);
    }
    if (policy.state == QLatin1String("free"))
        return tr("Free max %1").arg(size);
    if (policy.state == QLatin1String("trial"))
        return tr("Trial max %1").arg(size);
    return tr("Plan max %1").arg(size);
}

QString DesktopAppController::relayFilePassAvailabilityText() const
{
    if (!relayFilePassDetailsReadable())
        return {};
    if (m_relayFilePasses.isEmpty())
        return tr("No Dero Zarues available");
    qint64 largest = 0;
    for (const auto &pass : m_relayFilePasses)
        largest = std::max<qint64>(largest, pass.max_file_size);
    const QString size = human_size_text(largest);
    return m_relayFilePasses.size() == 1
        ? tr("1 Dero Zaru available (up to %1)").arg(size)
        : tr("%1 Dero Zarues available (up to %2)").arg(m_relayFilePasses.size()).arg(size);
}

qint64 DesktopAppController::relayStagedTransferSize() const
{
    if (m_relayStagedFiles.isEmpty())
        return 0;
    if (m_relayStagedFiles.size() == 1)
        return m_relayStagedFiles.first().size;
    return vorlen::desktop::relay::relay_total_size(m_relayStagedFiles);
}

// Live delivery only in this version: a pass is needed beyond the workspace's fixed cap.
bool DesktopAppController::relayFilePassNeeded() const
{
    if (m_relayTransportMode == QLatin1String("cloud_backed"))
        return m_relayCloudFunding == QLatin1String("dero_zaru");
    return vorlen::native::relay_transfer_exceeds_fixed_size_cap(
        m_relayEntitlements, relayStagedTransferSize());
}

bool DesktopAppController::relayFilePassPurchaseAvailable() const
{
    if (!m_relayHasStagedFile || !relayFilePassNeeded() || !relayFilePassDetailsReadable()
        || m_relayFilePassConfirmationVisible || m_relayFilePassPurchasePending)
        return false;
    const qint64 size = relayStagedTransferSize();
    return std::all_of(m_relayFilePasses.begin(), m_relayFilePasses.end(),
        [size](const auto &pass) { return pass.max_file_size < size; });
}

bool DesktopAppController::relayFilePassCompatibilityError() const
{
    return relayProductContextReady() && m_relayHasStagedFile && relayFilePassNeeded()
        && !relayFilePassDetailsReadable();
}

bool DesktopAppController::relayFilePassReleaseBlocksBegin() const
{
    return m_relayFilePassReleasePending && m_relayHasStagedFile && relayFilePassNeeded();
}

void DesktopAppController::refreshRelayProductContextForActiveWorkspace()
{
    const QString key = currentRelayProductContextKey();
    const QString workspace = currentRelayWorkspaceId();
    if (m_relayLimitsKey == key
        && (!m_relayContextRequestId.isEmpty() || m_relayContextRetryTimer.isActive()))
        return;
    if (!m_relayLimitsForceRefresh && m_signedIn && m_relayLimitsKey == key
        && relayProductContextReady())
        return;
    m_relayContextRetryTimer.stop();
    if (m_relayBeginAwaitingContextKey != key
        || m_relayBeginAwaitingContextGeneration != m_relaySelectionGeneration)
        m_relayBeginSendAfterLimits = false;
    m_relayLimitsKey = key;
    m_relayEntitlements = vorlen::native::WorkspaceEntitlements {};
    m_relayAccountSettings = vorlen::native::WorkspaceAccountSettings {};
    m_relayFilePasses.clear();
    m_relayFilePassesLoaded = false;
    m_relayFilePassesSupported = false;
    m_relayLimitsLoaded = false;
    clearRelayFilePassConfirmation();
    m_relayContextError.clear();
    m_relayContextLoading = m_signedIn;
    setRelayClientEncryptionEnabled(true);
    const auto finish = [this] {
        emit relayStateChanged();
        emit vaultStateChanged();
    };
    if (!m_signedIn) {
        m_relayContextLoading = false;
        m_relayBeginSendAfterLimits = false;
        finish();
        return;
    }
    if (!agentClientConnected()) {
        m_relayContextLoading = false;
        m_relayContextError = tr("VorlenFile Agent is not available.");
        if (!m_relayContextRetryTimer.isActive()) {
            m_relayLimitsForceRefresh = true;
            m_relayContextRetryTimer.start();
        }
        finish();
        return;
    }
    if (sendAgentRelayProductContextRefresh(key, workspace, m_relayLimitsForceRefresh)) {
        m_relayLimitsForceRefresh = false;
    } else {
        m_relayContextLoading = false;
        m_relayContextError = tr("Could not request workspace limits from VorlenFile Agent.");
        if (!m_relayContextRetryTimer.isActive()) {
            m_relayLimitsForceRefresh = true;
            m_relayContextRetryTimer.start();
        }
    }
    finish();
}

// Receive preparation.

bool DesktopAppController::requestRelayDownloadMetadata(const QString &link, const QString &password)
{
    if (!agentClientConnected()) {
        setRelayReceiveError(tr("Could not contact VorlenFile Agent."));
        return false;
    }
    m_relayDownloadMetadataLink = link;
    setRelayDownloadMetadataBusy(true);
    setRelayReceiveError(QString());
    m_relayDownloadMetadataRequestId = sendAgentRequest(QStringLiteral("relay.fetchDownloadMetadata"),
        { { QStringLiteral("download_link"), link }, { QStringLiteral("password"), password } });
    if (!m_relayDownloadMetadataRequestId.isEmpty())
        return true;
    setRelayDownloadMetadataBusy(false);
    setRelayReceiveError(tr("Could not contact VorlenFile Agent."));
    return false;
}

bool DesktopAppController::relayPrepareDownload(const QString &download_link)
{
    const QString link = download_link.trimmed();
    if (link.isEmpty()) {
        setRelayReceiveError(tr("Paste a Live or Cloud download link first."));
        return false;
    }
    if (relayDownloadMetadataBusy() || relayBeginReceiveAdmissionBusy())
        return false;
    relayResetDownloadPreparation();
    // The agent checks a Cloud link itself and says whether it wants a password.
    if (cloud_transfer_link_requested(link))
        return requestRelayDownloadMetadata(link, QString());
    const auto single = vorlen::desktop::relay::parse_relay_single_link(link);
    if (single.valid) {
        if (agentClientConnected())
            return requestRelayDownloadMetadata(link, QString());
        setRelayReceiveError(tr("Could not contact VorlenFile Agent."));
        return false;
    }
    if (relay_single_link_requested(link)) {
        VF_LOG_WARNING("desktop_relay single_download_link_rejected reason={}", single.error);
        setRelayReceiveError(tr("This download link is incomplete or invalid."));
        return false;
    }
    const auto bundle = vorlen::desktop::relay::parse_relay_bundle_link(link, 2);
    if (bundle.valid) {
        setRelayReceiveError(QString());
        emit relayBundleDownloadDirectoryRequested(
            link, suggested_download_folder_url(m_relayLastDownloadFolder));
        return true;
    }
    if (relay_bundle_link_requested(link)) {
        VF_LOG_WARNING("desktop_relay bundle_download_link_rejected reason={}", bundle.error);
        setRelayReceiveError(tr("This transfer link is incomplete or invalid."));
        return false;
    }
    const auto live = vorlen::desktop::relay::parse_relay_download_link(link);
    if (live.valid) {
        if (agentClientConnected())
            return requestRelayDownloadMetadata(link, QString());
        setRelayReceiveError(tr("Could not contact VorlenFile Agent."));
        return false;
    }
    VF_LOG_WARNING("desktop_relay download_metadata_link_rejected reason={}", live.error);
    setRelayReceiveError(
        live.error.isEmpty() ? tr("Enter a valid Live or Cloud download link.") : live.error);
    return false;
}

bool DesktopAppController::relaySubmitDownloadPassword(const QString &password)
{
    if (!m_relayDownloadPasswordRequested || m_relayDownloadPasswordLink.isEmpty()
        || password.isEmpty() || relayDownloadMetadataBusy() || relayBeginReceiveAdmissionBusy())
        return false;
    m_relayDownloadSubmittedPassword = password;
    m_relayDownloadPasswordError.clear();
    return requestRelayDownloadMetadata(m_relayDownloadPasswordLink, password);
}

bool DesktopAppController::relayBeginDownload(
    const QString &download_link, const QUrl &output_file_url)
{
    if (relayBeginReceiveAdmissionBusy())
        return false;
    const QString link = download_link.trimmed();
    if (link.isEmpty()) {
        VF_LOG_WARNING("desktop_relay download_enqueue_rejected reason=missing-link");
        setRelayReceiveError(tr("Paste a Live or Cloud download link first."));
        return false;
    }
    const QString output = output_path_of(output_file_url);
    if (output.trimmed().isEmpty()) {
        VF_LOG_WARNING("desktop_relay download_enqueue_rejected reason=missing-output link_fp={}",
            vorlen::desktop::diagnostic_fingerprint(link));
        setRelayReceiveError(tr("Choose where to save the download."));
        return false;
    }
    const auto single = vorlen::desktop::relay::parse_relay_single_link(link);
    if (!single.valid && relay_single_link_requested(link)) {
        setRelayReceiveError(tr("This download link is incomplete or invalid."));
        return false;
    }
    if (!single.valid && relay_bundle_link_requested(link)) {
        setRelayReceiveError(vorlen::desktop::relay::parse_relay_bundle_link(link, 2).valid
                ? tr("Choose a destination folder for this transfer.")
                : tr("This transfer link is incomplete or invalid."));
        return false;
    }
    vorlen::desktop::relay::RelayDownloadLink live;
    if (!single.valid) {
        live = vorlen::desktop::relay::parse_relay_download_link(link);
        if (!live.valid) {
            VF_LOG_WARNING("desktop_relay download_link_rejected reason={}", live.error);
            setRelayReceiveError(
                live.error.isEmpty() ? tr("Enter a valid Live or Cloud download link.") : live.error);
            return false;
        }
    }
    VF_LOG_INFO("desktop_relay download_enqueue endpoint={} encrypted={}",
        single.valid ? QStringLiteral("relay-single-lookup")
                     : vorlen::desktop::diagnostic_endpoint(live.endpoint),
        single.valid || live.encrypted);
    const QString folder = QFileInfo(output).absolutePath();
    if (!folder.isEmpty())
        m_relayLastDownloadFolder = QUrl::fromLocalFile(folder);
    setRelayReceiveError(QString());
    if (sendAgentRelayAction(QStringLiteral("relay.beginReceive"),
            { { QStringLiteral("download_link"), link }, { QStringLiteral("output_path"), output },
                { QStringLiteral("resumable_requested"), true } })) {
        m_relayDownloadPreparing = false;
        return true;
    }
    setRelayReceiveError(tr("Could not contact VorlenFile Agent."));
    return false;
}

bool DesktopAppController::relayBeginBundleDownload(const QString &download_link,
    const QUrl &destination_directory_url, const QUrl &current_directory_url,
    const QString &password)
{
    if (relayDownloadMetadataBusy() || relayBeginReceiveAdmissionBusy())
        return false;
    const QString link = download_link.trimmed();
    const QString folder = output_path_of(
        destination_directory_url.isEmpty() ? current_directory_url : destination_directory_url);
    const bool cloud = cloud_transfer_link_requested(link);
    if ((!cloud && !vorlen::desktop::relay::parse_relay_bundle_link(link, 2).valid)
        || folder.trimmed().isEmpty() || !QFileInfo(folder).isDir()) {
        setRelayReceiveError(tr("Choose a destination folder for the transfer."));
        return false;
    }
    m_relayLastDownloadFolder = QUrl::fromLocalFile(folder);
    setRelayReceiveError(QString());
    if (cloud && agentClientConnected()) {
        // The password the metadata look-up accepted, unless the dialog hands one over.
        const QString secret = password.isEmpty() && link == m_relayBundleDirectoryLink
            ? m_relayDownloadSubmittedPassword
            : password;
        VF_LOG_INFO("desktop_relay cloud_receive_enqueue link_fp={}",
            vorlen::desktop::diagnostic_fingerprint(link, 12));
        if (sendAgentRelayAction(QStringLiteral("relay.beginReceive"),
                { { QStringLiteral("download_link"), link },
                    { QStringLiteral("output_path"), folder },
                    { QStringLiteral("password"), secret } })) {
            relayResetDownloadPreparation();
            m_relayDownloadPreparing = false;
            return true;
        }
        setRelayReceiveError(tr("Could not contact VorlenFile Agent."));
        return false;
    }
    if (!cloud && agentClientConnected()) {
        m_relayBundleReceiveLink = link;
        m_relayBundleReceiveRequestId = sendAgentRequest(QStringLiteral("relay.beginBundleReceive"),
            { { QStringLiteral("download_link"), link },
                { QStringLiteral("destination_directory"), folder } });
    }
    if (!m_relayBundleReceiveRequestId.isEmpty()) {
        m_relayDownloadPreparing = false;
        m_relayDownloadMetadataRetrying = false;
        setRelayDownloadMetadataBusy(true);
        emit relayStateChanged();
        return true;
    }
    m_relayBundleReceiveLink.clear();
    setRelayReceiveError(tr("Could not contact VorlenFile Agent."));
    return false;
}

void DesktopAppController::relayResetDownloadPreparation()
{
    if (!m_relayDownloadMetadataRequestId.isEmpty())
        m_ignoredDownloadMetadataRequestIds.insert(
            std::exchange(m_relayDownloadMetadataRequestId, QString()));
    // From here until a begin request goes out, the receive line is this side's: the agent's
    // snapshots no longer overwrite it.
    m_relayDownloadPreparing = true;
    m_relayDownloadMetadataBusy = false;
    m_relayDownloadMetadataRetrying = false;
    m_relayDownloadMetadataLink.clear();
    m_relayBundleDirectoryLink.clear();
    m_relayDownloadSubmittedPassword.clear();
    m_relayDownloadPasswordLink.clear();
    m_relayDownloadPasswordError.clear();
    m_relayDownloadPasswordRequested = false;
    setRelayReceiveError(QString());
    emit relayStateChanged();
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
            && cloudLinkUnavailable(linkId)) {
            setRelayError(cloudDownloadUsed(linkId)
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
