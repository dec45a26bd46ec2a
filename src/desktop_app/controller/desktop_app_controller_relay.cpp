#include "desktop_app/controller/desktop_app_controller.h"

#include <utility>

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

bool DesktopAppController::relayCancelTransfer(const QString & /*transfer_id*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::relayResumeTransfer(const QString & /*transfer_id*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::relayRetryBundleChild(
    const QString & /*transfer_id*/, const QString & /*child_id*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}

bool DesktopAppController::relayCopyShareUrl(const QString & /*transfer_id*/)
{
    reportUnavailable(m_relayError, &DesktopAppController::relayStateChanged);
    return false;
}
