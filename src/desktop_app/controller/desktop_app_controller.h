/*
 * Gives QML one object to read the window's state from and to call for actions. Accessors read
 * private fields and list models, and a change is announced by a signal that a whole area shares,
 * such as relayStateChanged. Actions go out through the send functions, and request ids kept in
 * fields tie each later answer to its purpose. Snapshots fill whole sections while deltas patch
 * the mirrored transfer lists; sequence numbers keep older news from undoing newer. Timers cover
 * reconnecting, retries, prompts and delayed list refreshes.
 */
#pragma once

#include "desktop_app/launch/desktop_agent_launch_manager.h"
#include "desktop_app/models/relay_transfer_list_model.h"
#include "desktop_app/models/team_member_list_model.h"
#include "desktop_app/models/team_vault_access_entry_list_model.h"
#include "desktop_app/models/team_vault_access_member_list_model.h"
#include "desktop_app/models/team_vault_access_vault_list_model.h"
#include "desktop_app/models/team_workspace_list_model.h"
#include "desktop_app/models/transfer_queue_list_model.h"
#include "desktop_app/models/vault_activity_list_model.h"
#include "desktop_app/models/vault_entry_list_model.h"
#include "desktop_app/models/vault_intake_list_model.h"
#include "desktop_app/models/vault_share_link_list_model.h"
#include "desktop_app/models/vault_sync_condition_list_model.h"
#include "desktop_app/models/vault_workspace_list_model.h"
#include "desktop_client/config/browser_action_router.h"
#include "desktop_client/relay/relay_types.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/transfers/desktop_transfer_queue_tile.h"
#include "desktop_client/state/desktop_vault_sync_root.h"
#include "desktop_client/state/desktop_vault_sync_safety_event.h"
#include "desktop_client/updates/desktop_update_client.h"
#include "desktop_client/vault/vault_browser.h"
#include "desktop_client/vault/vault_intake_settings.h"
#include "desktop_client/vault/vault_settings.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "desktop_app/controller/desktop_recovery_code_actions.h"
#include "desktop_app/controller/desktop_transfer_list_sequences.h"
#include "native_client/account_model.h"
#include "native_client/workspace_dero_zarues.h"
#include "native_client/workspace_product_policy.h"
#include "native_relay/send/relay_directory_selection.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QWindow>

#include <atomic>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::desktop {
// A declaration is enough here, since the controller only keeps a pointer to this class and to the
// two after it.
class DesktopEndpointResolver;
class SecureStore;
class SqliteDesktopStateStore;
namespace ipc {
// Held in a unique_ptr, which needs the complete type where it is destroyed. The controller's
// destructor is therefore defined in the source file, which includes the client's header.
class LocalRpcAsyncClient;
}
} // namespace vorlen::desktop

// Declared at global scope, where the friend declaration inside the controller looks for it.
class DesktopAppControllerTestAccess;

// The window's one controller: it mirrors what the agent reports, forwards the user's actions
// to it, and keeps the few settings that belong to the window alone. GUI thread only.
class DesktopAppController : public QObject
{
    Q_OBJECT

    Q_PROPERTY(bool sidebarCollapsed READ sidebarCollapsed NOTIFY vaultStateChanged)
    Q_PROPERTY(
        bool verificationExportsEnabled READ verificationExportsEnabled NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultVerificationExportUnavailableReason READ
            vaultVerificationExportUnavailableReason NOTIFY vaultStateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    // The address a page of ours failed to open at, shown beside the failure for the user to
    // copy; empty while no such failure is news.
    Q_PROPERTY(QString browserFailureUrl READ browserFailureUrl NOTIFY statusTextChanged)
    Q_PROPERTY(bool agentConnected READ agentConnected NOTIFY agentStateChanged)
    Q_PROPERTY(bool agentReady READ agentReady NOTIFY agentStateChanged)
    Q_PROPERTY(bool agentReconnecting READ agentReconnecting NOTIFY agentStateChanged)
    Q_PROPERTY(bool agentIssueVisible READ agentIssueVisible NOTIFY agentStateChanged)
    Q_PROPERTY(QString agentStatusText READ agentStatusText NOTIFY agentStateChanged)
    Q_PROPERTY(QString agentErrorText READ agentErrorText NOTIFY agentStateChanged)
    Q_PROPERTY(QString agentEndpointName READ agentEndpointName NOTIFY agentStateChanged)
    Q_PROPERTY(QString agentVersion READ agentVersion NOTIFY agentStateChanged)
    Q_PROPERTY(qlonglong agentPid READ agentPid NOTIFY agentStateChanged)
    Q_PROPERTY(qlonglong agentLastSequence READ agentLastSequence NOTIFY agentStateChanged)
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
    Q_PROPERTY(qlonglong appVersionCode READ appVersionCode CONSTANT)
    Q_PROPERTY(QString appPlatform READ appPlatform CONSTANT)
    Q_PROPERTY(QString appArch READ appArch CONSTANT)
    Q_PROPERTY(QString appPackageKind READ appPackageKind CONSTANT)
    Q_PROPERTY(QString appDistributionChannel READ appDistributionChannel CONSTANT)
    Q_PROPERTY(QString appUpdateMode READ appUpdateMode CONSTANT)
    Q_PROPERTY(QString appStoreId READ appStoreId CONSTANT)
    Q_PROPERTY(bool appSelfHostedUpdates READ appSelfHostedUpdates CONSTANT)
    Q_PROPERTY(bool appPackageManagerUpdates READ appPackageManagerUpdates CONSTANT)
    Q_PROPERTY(bool appStoreManaged READ appStoreManaged CONSTANT)
    Q_PROPERTY(bool updateSupported READ updateSupported NOTIFY updateStateChanged)
    Q_PROPERTY(bool updateChecking READ updateChecking NOTIFY updateStateChanged)
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY updateStateChanged)
    Q_PROPERTY(bool updateMandatory READ updateMandatory NOTIFY updateStateChanged)
    Q_PROPERTY(bool updateHardGateActive READ updateHardGateActive NOTIFY updateStateChanged)
    Q_PROPERTY(qlonglong updateRequiredVersionCode READ updateRequiredVersionCode NOTIFY
            updateStateChanged)
    Q_PROPERTY(bool updateBusy READ updateBusy NOTIFY updateStateChanged)
    Q_PROPERTY(bool updateReadyToInstall READ updateReadyToInstall NOTIFY updateStateChanged)
    Q_PROPERTY(bool updateWindowsMsi READ updateWindowsMsi NOTIFY updateStateChanged)
    Q_PROPERTY(int updateProgressPercent READ updateProgressPercent NOTIFY updateStateChanged)
    Q_PROPERTY(qlonglong updateBytesReceived READ updateBytesReceived NOTIFY updateStateChanged)
    Q_PROPERTY(qlonglong updateBytesTotal READ updateBytesTotal NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateLatestVersion READ updateLatestVersion NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateReleaseNotesUrl READ updateReleaseNotesUrl NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateStatusText READ updateStatusText NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateError READ updateError NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateStagedFilePath READ updateStagedFilePath NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateInstallMethod READ updateInstallMethod NOTIFY updateStateChanged)
    Q_PROPERTY(QString updatePackageManager READ updatePackageManager NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateUpgradeCommand READ updateUpgradeCommand NOTIFY updateStateChanged)
    Q_PROPERTY(QString updateSetupCommand READ updateSetupCommand NOTIFY updateStateChanged)
    Q_PROPERTY(bool updateCanLaunchPackageManager READ updateCanLaunchPackageManager NOTIFY
            updateStateChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
    Q_PROPERTY(QObject *account READ account CONSTANT)
    Q_PROPERTY(
        bool recoveryCodesExportBusy READ recoveryCodesExportBusy NOTIFY recoveryCodesActionChanged)
    Q_PROPERTY(
        QString recoveryCodesMessage READ recoveryCodesMessage NOTIFY recoveryCodesActionChanged)
    Q_PROPERTY(bool recoveryCodesActionError READ recoveryCodesActionError NOTIFY
            recoveryCodesActionChanged)
    Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY accountIdentityChanged)
    Q_PROPERTY(QString workspaceContextText READ workspaceContextText NOTIFY teamsStateChanged)
    Q_PROPERTY(bool authBusy READ authBusy NOTIFY authStateChanged)
    Q_PROPERTY(QString registrationState READ registrationState NOTIFY authStateChanged)
    Q_PROPERTY(QString authError READ authError NOTIFY authStateChanged)
    Q_PROPERTY(bool mfaRequired READ mfaRequired NOTIFY authStateChanged)
    Q_PROPERTY(QStringList mfaMethods READ mfaMethods NOTIFY authStateChanged)
    Q_PROPERTY(QString challengeUrl READ challengeUrl NOTIFY authStateChanged)
    Q_PROPERTY(bool challengeReady READ challengeReady NOTIFY authStateChanged)
    Q_PROPERTY(
        bool browserVerificationPending READ browserVerificationPending NOTIFY authStateChanged)
    Q_PROPERTY(
        bool verificationFallbackVisible READ verificationFallbackVisible NOTIFY authStateChanged)
    Q_PROPERTY(bool browserInteractionPromptVisible READ browserInteractionPromptVisible NOTIFY
            browserInteractionPromptChanged)
    Q_PROPERTY(QString browserInteractionPromptTitle READ browserInteractionPromptTitle NOTIFY
            browserInteractionPromptChanged)
    Q_PROPERTY(QString browserInteractionPromptMessage READ browserInteractionPromptMessage NOTIFY
            browserInteractionPromptChanged)
    Q_PROPERTY(QObject *transferQueue READ transferQueue CONSTANT)
    Q_PROPERTY(int transferQueueCount READ transferQueueCount NOTIFY transferQueueStateChanged)
    Q_PROPERTY(
        int transferQueueActiveCount READ transferQueueActiveCount NOTIFY transferQueueStateChanged)
    Q_PROPERTY(
        int transferQueueQueuedCount READ transferQueueQueuedCount NOTIFY transferQueueStateChanged)
    Q_PROPERTY(int transferQueueCompletedCount READ transferQueueCompletedCount NOTIFY
            transferQueueStateChanged)
    Q_PROPERTY(
        int transferQueueFailedCount READ transferQueueFailedCount NOTIFY transferQueueStateChanged)
    Q_PROPERTY(bool transferQueueCanClearDone READ transferQueueCanClearDone NOTIFY
            transferQueueStateChanged)
    Q_PROPERTY(int transferQueueOmittedCount READ transferQueueOmittedCount NOTIFY
            transferQueueStateChanged)
    Q_PROPERTY(QObject *relayTransfers READ relayTransfers CONSTANT)
    Q_PROPERTY(bool relayHasStagedFile READ relayHasStagedFile NOTIFY relayStateChanged)
    Q_PROPERTY(int relayStagedFileCount READ relayStagedFileCount NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayStagedFileName READ relayStagedFileName NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayStagedFilePath READ relayStagedFilePath NOTIFY relayStateChanged)
    Q_PROPERTY(qlonglong relayStagedFileSize READ relayStagedFileSize NOTIFY relayStateChanged)
    Q_PROPERTY(qlonglong relayStagedRawSize READ relayStagedRawSize NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayStagedSummary READ relayStagedSummary NOTIFY relayStateChanged)
    Q_PROPERTY(QStringList relayStagedFileList READ relayStagedFileList NOTIFY relayStateChanged)
    Q_PROPERTY(
        bool relayStagedSendUnencrypted READ relayStagedSendUnencrypted NOTIFY relayStateChanged)
    Q_PROPERTY(bool relaySelectionScanning READ relaySelectionScanning NOTIFY relayStateChanged)
    Q_PROPERTY(
        QStringList relaySelectionOmissions READ relaySelectionOmissions NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayOmissionsAccepted READ relayOmissionsAccepted NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayError READ relayError NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayReceiveError READ relayReceiveError NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayClientEncryptionEnabled READ relayClientEncryptionEnabled WRITE
            setRelayClientEncryptionEnabled NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayTransportMode READ relayTransportMode WRITE setRelayTransportMode NOTIFY
            relayStateChanged)
    Q_PROPERTY(QString relayCloudFunding READ relayCloudFunding WRITE setRelayCloudFunding NOTIFY
            relayStateChanged)
    Q_PROPERTY(QString relayCloudFriendlyName READ relayCloudFriendlyName WRITE
            setRelayCloudFriendlyName NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayCloudPassword READ relayCloudPassword WRITE setRelayCloudPassword NOTIFY
            relayStateChanged)
    Q_PROPERTY(int relayCloudRetentionSeconds READ relayCloudRetentionSeconds WRITE
            setRelayCloudRetentionSeconds NOTIFY relayStateChanged)
    Q_PROPERTY(int relayCloudMaximumRetentionSeconds READ relayCloudMaximumRetentionSeconds NOTIFY
            relayStateChanged)
    Q_PROPERTY(int relayCloudMinimumRetentionSeconds READ relayCloudMinimumRetentionSeconds NOTIFY
            relayStateChanged)
    Q_PROPERTY(bool relayCloudAlwaysAgreePolicy READ relayCloudAlwaysAgreePolicy WRITE
            setRelayCloudAlwaysAgreePolicy NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayCloudPolicyConfirmationId READ relayCloudPolicyConfirmationId NOTIFY
            relayStateChanged)
    Q_PROPERTY(bool relayCloudPolicyAccepted READ relayCloudPolicyAccepted WRITE
            setRelayCloudPolicyAccepted NOTIFY relayStateChanged)
    Q_PROPERTY(
        bool relayCloudOptionsVerified READ relayCloudOptionsVerified NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayCloudOffered READ relayCloudOffered NOTIFY relayStateChanged)
    Q_PROPERTY(
        bool relayCloudFundingAvailable READ relayCloudFundingAvailable NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayCloudFreeFundingVisible READ relayCloudFreeFundingVisible NOTIFY
            relayStateChanged)
    Q_PROPERTY(bool relayCloudSubscriptionFundingVisible READ relayCloudSubscriptionFundingVisible
            NOTIFY relayStateChanged)
    Q_PROPERTY(
        bool relayCloudFilePassAvailable READ relayCloudFilePassAvailable NOTIFY relayStateChanged)
    Q_PROPERTY(
        QString relayCloudFundingAdvisory READ relayCloudFundingAdvisory NOTIFY relayStateChanged)
    Q_PROPERTY(
        QString relayCloudPolicySummary READ relayCloudPolicySummary NOTIFY relayStateChanged)
    Q_PROPERTY(QVariantList cloudTransfers READ cloudTransfers NOTIFY cloudTransfersChanged)
    Q_PROPERTY(bool cloudTransfersLoading READ cloudTransfersLoading NOTIFY cloudTransfersChanged)
    Q_PROPERTY(bool cloudTransfersHasMore READ cloudTransfersHasMore NOTIFY cloudTransfersChanged)
    Q_PROPERTY(QString cloudTransfersError READ cloudTransfersError NOTIFY cloudTransfersChanged)
    Q_PROPERTY(
        QString cloudTransfersActionId READ cloudTransfersActionId NOTIFY cloudTransfersChanged)
    Q_PROPERTY(QVariantList savedCloudLinks READ savedCloudLinks NOTIFY savedCloudLinksChanged)
    Q_PROPERTY(
        bool savedCloudLinksLoading READ savedCloudLinksLoading NOTIFY savedCloudLinksChanged)
    Q_PROPERTY(QString savedCloudLinksError READ savedCloudLinksError NOTIFY savedCloudLinksChanged)
    Q_PROPERTY(
        bool relayDownloadMetadataBusy READ relayDownloadMetadataBusy NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayDownloadMetadataRetrying READ relayDownloadMetadataRetrying NOTIFY
            relayStateChanged)
    Q_PROPERTY(bool relayDownloadPasswordRequested READ relayDownloadPasswordRequested NOTIFY
            relayStateChanged)
    Q_PROPERTY(
        QString relayDownloadPasswordError READ relayDownloadPasswordError NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayWorkspaceReady READ relayWorkspaceReady NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayWorkspaceName READ relayWorkspaceName NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayWorkspaceDetail READ relayWorkspaceDetail NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayContextLoading READ relayContextLoading NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayContextError READ relayContextError NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayProductContextReady READ relayProductContextReady NOTIFY relayStateChanged)
    Q_PROPERTY(qlonglong relayMaxFileSize READ relayMaxFileSize NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayMaxFileSizeText READ relayMaxFileSizeText NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayNoFixedSizeCap READ relayNoFixedSizeCap NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayTransferSizePolicyText READ relayTransferSizePolicyText NOTIFY
            relayStateChanged)
    Q_PROPERTY(QString relayFilePassAvailabilityText READ relayFilePassAvailabilityText NOTIFY
            relayStateChanged)
    Q_PROPERTY(bool relayFilePassConfirmationVisible READ relayFilePassConfirmationVisible NOTIFY
            relayStateChanged)
    Q_PROPERTY(
        QString relayPendingFilePassTier READ relayPendingFilePassTier NOTIFY relayStateChanged)
    Q_PROPERTY(QString relayPendingFilePassMaxFileSizeText READ relayPendingFilePassMaxFileSizeText
            NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayFilePassPurchaseAvailable READ relayFilePassPurchaseAvailable NOTIFY
            relayStateChanged)
    Q_PROPERTY(bool relayFilePassPurchasePending READ relayFilePassPurchasePending NOTIFY
            relayStateChanged)
    Q_PROPERTY(bool relayFilePassCompatibilityError READ relayFilePassCompatibilityError NOTIFY
            relayStateChanged)
    Q_PROPERTY(
        bool relayFilePassReleasePending READ relayFilePassReleasePending NOTIFY relayStateChanged)
    Q_PROPERTY(
        QString relayFilePassReleaseStatus READ relayFilePassReleaseStatus NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayFilePassReleaseBlocksBegin READ relayFilePassReleaseBlocksBegin NOTIFY
            relayStateChanged)
    Q_PROPERTY(
        bool relayBeginSendAdmissionBusy READ relayBeginSendAdmissionBusy NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayBeginReceiveAdmissionBusy READ relayBeginReceiveAdmissionBusy NOTIFY
            relayStateChanged)
    Q_PROPERTY(QUrl homeFolderUrl READ homeFolderUrl CONSTANT)
    Q_PROPERTY(
        bool relayStoreFileNamesEnabled READ relayStoreFileNamesEnabled NOTIFY relayStateChanged)
    Q_PROPERTY(bool relayResumableTransfersEnabled READ relayResumableTransfersEnabled NOTIFY
            relayStateChanged)
    Q_PROPERTY(int relayTransferCount READ relayTransferCount NOTIFY relayStateChanged)
    Q_PROPERTY(
        int relayVisibleTransferCount READ relayVisibleTransferCount NOTIFY relayStateChanged)
    Q_PROPERTY(int relayActiveCount READ relayActiveCount NOTIFY relayStateChanged)
    Q_PROPERTY(int relayCompletedCount READ relayCompletedCount NOTIFY relayStateChanged)
    Q_PROPERTY(int relayFailedCount READ relayFailedCount NOTIFY relayStateChanged)
    Q_PROPERTY(QObject *teamWorkspaces READ teamWorkspaces CONSTANT)
    Q_PROPERTY(QObject *teamMembers READ teamMembers CONSTANT)
    Q_PROPERTY(QObject *teamVaultAccessVaults READ teamVaultAccessVaults CONSTANT)
    Q_PROPERTY(QObject *teamVaultAccessMembers READ teamVaultAccessMembers CONSTANT)
    Q_PROPERTY(QObject *teamVaultAccessEntries READ teamVaultAccessEntries CONSTANT)
    Q_PROPERTY(bool teamsLoading READ teamsLoading NOTIFY teamsStateChanged)
    Q_PROPERTY(QString teamsError READ teamsError NOTIFY teamsStateChanged)
    Q_PROPERTY(bool teamMembersLoading READ teamMembersLoading NOTIFY teamsStateChanged)
    Q_PROPERTY(QString teamMembersError READ teamMembersError NOTIFY teamsStateChanged)
    Q_PROPERTY(
        QString teamMembersActionMessage READ teamMembersActionMessage NOTIFY teamsStateChanged)
    Q_PROPERTY(bool teamMembersActionError READ teamMembersActionError NOTIFY teamsStateChanged)
    Q_PROPERTY(bool teamVaultAccessLoading READ teamVaultAccessLoading NOTIFY teamsStateChanged)
    Q_PROPERTY(QString teamVaultAccessError READ teamVaultAccessError NOTIFY teamsStateChanged)
    Q_PROPERTY(QString teamVaultAccessActionMessage READ teamVaultAccessActionMessage NOTIFY
            teamsStateChanged)
    Q_PROPERTY(
        bool teamVaultAccessActionError READ teamVaultAccessActionError NOTIFY teamsStateChanged)
    Q_PROPERTY(bool teamVaultAccessUnlocked READ teamVaultAccessUnlocked NOTIFY teamsStateChanged)
    Q_PROPERTY(QString teamVaultAccessUnlockedVaultId READ teamVaultAccessUnlockedVaultId NOTIFY
            teamsStateChanged)
    Q_PROPERTY(QString teamVaultAccessUnlockedVaultName READ teamVaultAccessUnlockedVaultName NOTIFY
            teamsStateChanged)
    Q_PROPERTY(QString teamVaultAccessSelectedVaultId READ teamVaultAccessSelectedVaultId WRITE
            setTeamVaultAccessSelectedVaultId NOTIFY teamsStateChanged)
    Q_PROPERTY(bool teamsActionBusy READ teamsActionBusy NOTIFY teamsStateChanged)
    Q_PROPERTY(QString teamsActionMessage READ teamsActionMessage NOTIFY teamsStateChanged)
    Q_PROPERTY(bool teamsActionError READ teamsActionError NOTIFY teamsStateChanged)
    Q_PROPERTY(QString activeWorkspaceId READ activeWorkspaceId NOTIFY teamsStateChanged)
    Q_PROPERTY(QString activeWorkspaceName READ activeWorkspaceName NOTIFY teamsStateChanged)
    Q_PROPERTY(QString activeWorkspaceDetail READ activeWorkspaceDetail NOTIFY teamsStateChanged)
    Q_PROPERTY(
        QString activeWorkspaceOwnerEmail READ activeWorkspaceOwnerEmail NOTIFY teamsStateChanged)
    Q_PROPERTY(bool activeWorkspaceRemote READ activeWorkspaceRemote NOTIFY teamsStateChanged)
    Q_PROPERTY(
        bool activeWorkspaceAccessReady READ activeWorkspaceAccessReady NOTIFY teamsStateChanged)
    Q_PROPERTY(bool activeWorkspacePrivate READ activeWorkspacePrivate NOTIFY teamsStateChanged)
    Q_PROPERTY(
        QString activeWorkspaceRoleLabel READ activeWorkspaceRoleLabel NOTIFY teamsStateChanged)
    Q_PROPERTY(bool activeWorkspaceCanCreateTeam READ activeWorkspaceCanCreateTeam NOTIFY
            teamsStateChanged)
    Q_PROPERTY(bool activeWorkspaceCanManageTeam READ activeWorkspaceCanManageTeam NOTIFY
            teamsStateChanged)
    Q_PROPERTY(bool activeWorkspaceCanManageTeamMembers READ activeWorkspaceCanManageTeamMembers
            NOTIFY teamsStateChanged)
    Q_PROPERTY(bool activeWorkspaceCanCreateTeamVault READ activeWorkspaceCanCreateTeamVault NOTIFY
            teamsStateChanged)
    Q_PROPERTY(bool activeWorkspaceCanLeave READ activeWorkspaceCanLeave NOTIFY teamsStateChanged)
    Q_PROPERTY(bool activeWorkspaceCanDelete READ activeWorkspaceCanDelete NOTIFY teamsStateChanged)
    Q_PROPERTY(bool activeWorkspaceRequireSameRegionMembers READ
            activeWorkspaceRequireSameRegionMembers NOTIFY teamsStateChanged)
    Q_PROPERTY(int teamsWorkspaceCount READ teamsWorkspaceCount NOTIFY teamsStateChanged)
    Q_PROPERTY(int teamsTeamCount READ teamsTeamCount NOTIFY teamsStateChanged)
    Q_PROPERTY(int teamMemberCount READ teamMemberCount NOTIFY teamsStateChanged)
    Q_PROPERTY(
        int teamVaultAccessVaultCount READ teamVaultAccessVaultCount NOTIFY teamsStateChanged)
    Q_PROPERTY(
        int teamVaultAccessMemberCount READ teamVaultAccessMemberCount NOTIFY teamsStateChanged)
    Q_PROPERTY(
        int teamVaultAccessEntryCount READ teamVaultAccessEntryCount NOTIFY teamsStateChanged)
    Q_PROPERTY(int teamVaultAccessVisibleEntryCount READ teamVaultAccessVisibleEntryCount NOTIFY
            teamsStateChanged)
    Q_PROPERTY(QObject *vaultWorkspaces READ vaultWorkspaces CONSTANT)
    Q_PROPERTY(QObject *vaultEntries READ vaultEntries CONSTANT)
    Q_PROPERTY(QObject *vaultMoveDestinationFolders READ vaultMoveDestinationFolders CONSTANT)
    Q_PROPERTY(QObject *vaultShareLinks READ vaultShareLinks CONSTANT)
    Q_PROPERTY(QObject *vaultActivity READ vaultActivity CONSTANT)
    Q_PROPERTY(QObject *vaultIntakes READ vaultIntakes CONSTANT)
    Q_PROPERTY(QVariantList vaultCreateTargets READ vaultCreateTargets NOTIFY teamsStateChanged)
    Q_PROPERTY(bool vaultLoading READ vaultLoading NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultNavigationPending READ vaultNavigationPending NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultPendingNavigationObjectId READ vaultPendingNavigationObjectId NOTIFY
            vaultStateChanged)
    Q_PROPERTY(
        QString vaultPendingNavigationName READ vaultPendingNavigationName NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultActionBusy READ vaultActionBusy NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultCanExportForVerification READ vaultCanExportForVerification NOTIFY
            vaultStateChanged)
    Q_PROPERTY(
        QVariantMap vaultVerificationExport READ vaultVerificationExport NOTIFY vaultStateChanged)
    Q_PROPERTY(
        bool vaultFolderUploadPreparing READ vaultFolderUploadPreparing NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultFolderUploadPreparingText READ vaultFolderUploadPreparingText NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultShareLinksLoading READ vaultShareLinksLoading NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultAdminLoading READ vaultAdminLoading NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultUnlocked READ vaultUnlocked NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultKeyMaterialUnlocked READ vaultKeyMaterialUnlocked NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultRememberPasswordAvailable READ vaultRememberPasswordAvailable NOTIFY
            vaultStateChanged)
    Q_PROPERTY(QString vaultError READ vaultError NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultUnlockError READ vaultUnlockError NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultAdminError READ vaultAdminError NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultSearchQuery READ vaultSearchQuery NOTIFY vaultSearchStateChanged)
    Q_PROPERTY(bool vaultSearchActive READ vaultSearchActive NOTIFY vaultSearchStateChanged)
    Q_PROPERTY(QString vaultActiveWorkspaceId READ vaultActiveWorkspaceId NOTIFY vaultStateChanged)
    Q_PROPERTY(
        QString vaultActiveWorkspaceName READ vaultActiveWorkspaceName NOTIFY vaultStateChanged)
    Q_PROPERTY(
        QString vaultActiveWorkspaceDetail READ vaultActiveWorkspaceDetail NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultBreadcrumbText READ vaultBreadcrumbText NOTIFY vaultStateChanged)
    Q_PROPERTY(QVariantList vaultBreadcrumbItems READ vaultBreadcrumbItems NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultStorageText READ vaultStorageText NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultContentsText READ vaultContentsText NOTIFY vaultStateChanged)
    Q_PROPERTY(
        QString vaultBrowserContentsText READ vaultBrowserContentsText NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultFolderUploadPreviewReady READ vaultFolderUploadPreviewReady NOTIFY
            vaultStateChanged)
    Q_PROPERTY(QString vaultFolderUploadPreviewFolderName READ vaultFolderUploadPreviewFolderName
            NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultFolderUploadPreviewFolderPath READ vaultFolderUploadPreviewFolderPath
            NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultFolderUploadPreviewDestination READ vaultFolderUploadPreviewDestination
            NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultFolderUploadPreviewFileCount READ vaultFolderUploadPreviewFileCount NOTIFY
            vaultStateChanged)
    Q_PROPERTY(int vaultFolderUploadPreviewDirectoryCount READ
            vaultFolderUploadPreviewDirectoryCount NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultFolderUploadPreviewTotalSizeText READ
            vaultFolderUploadPreviewTotalSizeText NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultFolderUploadPreviewSkippedCount READ vaultFolderUploadPreviewSkippedCount
            NOTIFY vaultStateChanged)
    Q_PROPERTY(QStringList vaultFolderUploadPreviewSamplePaths READ
            vaultFolderUploadPreviewSamplePaths NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultActiveSharedScope READ vaultActiveSharedScope NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultActiveCanWrite READ vaultActiveCanWrite NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultCanNavigateUp READ vaultCanNavigateUp NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultSelectedObjectId READ vaultSelectedObjectId NOTIFY vaultStateChanged)
    Q_PROPERTY(
        QString vaultSelectedObjectName READ vaultSelectedObjectName NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSelectedFile READ vaultSelectedFile NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSelectedFolder READ vaultSelectedFolder NOTIFY vaultStateChanged)
    Q_PROPERTY(
        bool vaultSelectedPendingDelete READ vaultSelectedPendingDelete NOTIFY vaultStateChanged)
    Q_PROPERTY(QVariantList vaultSelectedObjectDetailRows READ vaultSelectedObjectDetailRows NOTIFY
            vaultStateChanged)
    Q_PROPERTY(int vaultSelectedEntryIndex READ vaultSelectedEntryIndex NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultBatchSelectionMode READ vaultBatchSelectionMode NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultShowVersions READ vaultShowVersions NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultSelectedObjectCount READ vaultSelectedObjectCount NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultSelectedObjectsSummary READ vaultSelectedObjectsSummary NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultSelectedHasFile READ vaultSelectedHasFile NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSelectedHasFolder READ vaultSelectedHasFolder NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSelectedAnyPendingDelete READ vaultSelectedAnyPendingDelete NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultSelectedAllPendingDelete READ vaultSelectedAllPendingDelete NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultSelectedMixedDeleteState READ vaultSelectedMixedDeleteState NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultMoveMode READ vaultMoveMode NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultMoveObjectName READ vaultMoveObjectName NOTIFY vaultStateChanged)
    Q_PROPERTY(
        QString vaultMoveDestinationPath READ vaultMoveDestinationPath NOTIFY vaultStateChanged)
    Q_PROPERTY(QVariantList vaultMoveDestinationBreadcrumbItems READ
            vaultMoveDestinationBreadcrumbItems NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultMoveDestinationCanNavigateUp READ vaultMoveDestinationCanNavigateUp NOTIFY
            vaultStateChanged)
    Q_PROPERTY(
        bool vaultMoveDestinationLoading READ vaultMoveDestinationLoading NOTIFY vaultStateChanged)
    Q_PROPERTY(
        QString vaultMoveDestinationError READ vaultMoveDestinationError NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultWorkspaceCount READ vaultWorkspaceCount NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultEntryCount READ vaultEntryCount NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultFolderCount READ vaultFolderCount NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultFileCount READ vaultFileCount NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultShareLinkCount READ vaultShareLinkCount NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultActivityCount READ vaultActivityCount NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultActivityPage READ vaultActivityPage NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultActivityHasPreviousPage READ vaultActivityHasPreviousPage NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultActivityHasNextPage READ vaultActivityHasNextPage NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultIntakeCount READ vaultIntakeCount NOTIFY vaultStateChanged)
    Q_PROPERTY(qulonglong vaultSettingsRevision READ vaultSettingsRevision NOTIFY
            vaultSettingsRevisionChanged)
    Q_PROPERTY(bool vaultSettingsLoaded READ vaultSettingsLoaded NOTIFY vaultStateChanged)
    Q_PROPERTY(
        QString vaultSettingsDisplayName READ vaultSettingsDisplayName NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSettingsVersioningEnabled READ vaultSettingsVersioningEnabled NOTIFY
            vaultStateChanged)
    Q_PROPERTY(int vaultSettingsKeepRevisionCount READ vaultSettingsKeepRevisionCount NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultSettingsVaultIntake READ vaultSettingsVaultIntake NOTIFY vaultStateChanged)
    Q_PROPERTY(
        bool vaultSettingsPendingDelete READ vaultSettingsPendingDelete NOTIFY vaultStateChanged)
    Q_PROPERTY(
        QString vaultSettingsDeletingAt READ vaultSettingsDeletingAt NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultSettingsFullyDeletedAt READ vaultSettingsFullyDeletedAt NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultDeleteActionRequiresMfa READ vaultDeleteActionRequiresMfa NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultBrandingEnabled READ vaultBrandingEnabled NOTIFY vaultStateChanged)
    Q_PROPERTY(
        QString vaultBrandingDisplayName READ vaultBrandingDisplayName NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultBrandingHasLogo READ vaultBrandingHasLogo NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultBrandingLogoText READ vaultBrandingLogoText NOTIFY vaultStateChanged)
    Q_PROPERTY(
        QString vaultIntakeInstructions READ vaultIntakeInstructions NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultIntakeRequireSenderNote READ vaultIntakeRequireSenderNote NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultIntakeRequireAccessCode READ vaultIntakeRequireAccessCode NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultIntakeAccessCodeConfigured READ vaultIntakeAccessCodeConfigured NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultIntakeRequireHumanVerification READ vaultIntakeRequireHumanVerification
            NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultIntakeAutoExpire READ vaultIntakeAutoExpire NOTIFY vaultStateChanged)
    Q_PROPERTY(
        int vaultIntakeExpireAfterDays READ vaultIntakeExpireAfterDays NOTIFY vaultStateChanged)
    Q_PROPERTY(
        bool vaultIntakeNotifyOnUpload READ vaultIntakeNotifyOnUpload NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultIntakeNotifyTargetsText READ vaultIntakeNotifyTargetsText NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultIntakeAllowDirectoryUploads READ vaultIntakeAllowDirectoryUploads NOTIFY
            vaultStateChanged)
    Q_PROPERTY(QString vaultIntakeMaxUploadSizeText READ vaultIntakeMaxUploadSizeText NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultPublicVaultIntakeLoaded READ vaultPublicVaultIntakeLoaded NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultPublicVaultIntakeLoading READ vaultPublicVaultIntakeLoading NOTIFY
            vaultStateChanged)
    Q_PROPERTY(
        QString vaultPublicVaultIntakeName READ vaultPublicVaultIntakeName NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultPublicVaultIntakeDetail READ vaultPublicVaultIntakeDetail NOTIFY
            vaultStateChanged)
    Q_PROPERTY(QString vaultPublicVaultIntakeInstructions READ vaultPublicVaultIntakeInstructions
            NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultPublicVaultIntakeError READ vaultPublicVaultIntakeError NOTIFY
            vaultStateChanged)
    Q_PROPERTY(bool vaultPublicVaultIntakeRequireSenderNote READ
            vaultPublicVaultIntakeRequireSenderNote NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultPublicVaultIntakeRequireAccessCode READ
            vaultPublicVaultIntakeRequireAccessCode NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultPublicVaultIntakeNeedsBrowserVerification READ
            vaultPublicVaultIntakeNeedsBrowserVerification NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultPublicVaultIntakeVerificationPending READ
            vaultPublicVaultIntakeVerificationPending NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultPublicVaultIntakeAllowDirectoryUploads READ
            vaultPublicVaultIntakeAllowDirectoryUploads NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultPublicVaultIntakeMaxUploadSizeText READ
            vaultPublicVaultIntakeMaxUploadSizeText NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSyncAvailable READ vaultSyncAvailable NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSyncPlanLocked READ vaultSyncPlanLocked NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSyncContextRetryShown READ vaultSyncContextRetryShown NOTIFY
            vaultStateChanged)
    Q_PROPERTY(
        bool vaultSyncUpgradeAvailable READ vaultSyncUpgradeAvailable NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSyncEnabled READ vaultSyncEnabled NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSyncBusy READ vaultSyncBusy NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSyncPaused READ vaultSyncPaused NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSyncReadOnly READ vaultSyncReadOnly NOTIFY vaultStateChanged)
    Q_PROPERTY(double vaultSyncProgress READ vaultSyncProgress NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSyncProgressVisible READ vaultSyncProgressVisible NOTIFY vaultStateChanged)
    Q_PROPERTY(bool vaultSyncProgressIndeterminate READ vaultSyncProgressIndeterminate NOTIFY
            vaultStateChanged)
    Q_PROPERTY(QString vaultSyncLocalPath READ vaultSyncLocalPath NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultSyncStatusText READ vaultSyncStatusText NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultSyncError READ vaultSyncError NOTIFY vaultStateChanged)
    Q_PROPERTY(qlonglong vaultSyncTrashBytes READ vaultSyncTrashBytes NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultSyncTrashFiles READ vaultSyncTrashFiles NOTIFY vaultStateChanged)
    Q_PROPERTY(int vaultSyncTrashBatches READ vaultSyncTrashBatches NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultSyncTrashSummary READ vaultSyncTrashSummary NOTIFY vaultStateChanged)
    Q_PROPERTY(QString vaultSyncTrashError READ vaultSyncTrashError NOTIFY vaultStateChanged)
    Q_PROPERTY(
        QVariantList vaultSyncTrashBatchList READ vaultSyncTrashBatchList NOTIFY vaultStateChanged)
    Q_PROPERTY(
        int vaultSyncTrashRetentionDays READ vaultSyncTrashRetentionDays NOTIFY appSettingsChanged)
    Q_PROPERTY(bool vaultSyncTrashAutoPruneEnabled READ vaultSyncTrashAutoPruneEnabled NOTIFY
            appSettingsChanged)
    Q_PROPERTY(bool vaultSyncRestoreLocalDeletes READ vaultSyncRestoreLocalDeletes NOTIFY
            appSettingsChanged)
    Q_PROPERTY(QObject *vaultSyncConditions READ vaultSyncConditions CONSTANT)
    Q_PROPERTY(
        int vaultSyncConditionCount READ vaultSyncConditionCount NOTIFY vaultSyncConditionsChanged)
    Q_PROPERTY(int vaultSyncFailureConditionCount READ vaultSyncFailureConditionCount NOTIFY
            vaultSyncConditionsChanged)
    Q_PROPERTY(int vaultSyncWarningConditionCount READ vaultSyncWarningConditionCount NOTIFY
            vaultSyncConditionsChanged)
    Q_PROPERTY(int vaultSyncSkippedConditionCount READ vaultSyncSkippedConditionCount NOTIFY
            vaultSyncConditionsChanged)
    Q_PROPERTY(int vaultSyncClearableFailureConditionCount READ
            vaultSyncClearableFailureConditionCount NOTIFY vaultSyncConditionsChanged)
    Q_PROPERTY(bool vaultSyncReviewActionBusy READ vaultSyncReviewActionBusy NOTIFY
            vaultSyncReviewActionStateChanged)
    Q_PROPERTY(QString vaultSyncReviewActionError READ vaultSyncReviewActionError NOTIFY
            vaultSyncReviewActionStateChanged)
    Q_PROPERTY(
        bool vaultSyncSafetyPending READ vaultSyncSafetyPending NOTIFY vaultSyncSafetyChanged)
    Q_PROPERTY(QString vaultSyncSafetyTitle READ vaultSyncSafetyTitle NOTIFY vaultSyncSafetyChanged)
    Q_PROPERTY(
        QString vaultSyncSafetyMessage READ vaultSyncSafetyMessage NOTIFY vaultSyncSafetyChanged)
    Q_PROPERTY(QString vaultSyncSafetyReasonLabel READ vaultSyncSafetyReasonLabel NOTIFY
            vaultSyncSafetyChanged)
    Q_PROPERTY(QString vaultSyncSafetyLocalPath READ vaultSyncSafetyLocalPath NOTIFY
            vaultSyncSafetyChanged)
    Q_PROPERTY(
        QString vaultSyncSafetySummary READ vaultSyncSafetySummary NOTIFY vaultSyncSafetyChanged)
    Q_PROPERTY(QString vaultSyncSafetyAffectedPathsText READ vaultSyncSafetyAffectedPathsText NOTIFY
            vaultSyncSafetyChanged)
    Q_PROPERTY(bool appSettingVaultSyncPauseOnEmptyScan READ appSettingVaultSyncPauseOnEmptyScan
            NOTIFY appSettingsChanged)
    Q_PROPERTY(bool appSettingPreventSleepDuringTransfers READ appSettingPreventSleepDuringTransfers
            NOTIFY appSettingsChanged)
    Q_PROPERTY(bool appSettingVaultSyncPauseBusy READ appSettingVaultSyncPauseBusy NOTIFY
            appSettingsChanged)
    Q_PROPERTY(
        bool appSettingPreventSleepBusy READ appSettingPreventSleepBusy NOTIFY appSettingsChanged)
    Q_PROPERTY(QString appSettingTheme READ appSettingTheme NOTIFY appSettingsChanged)
    Q_PROPERTY(bool transferResourcesSupported READ transferResourcesSupported NOTIFY
            transferResourcesChanged)
    Q_PROPERTY(
        bool transferResourcesBusy READ transferResourcesBusy NOTIFY transferResourcesChanged)
    Q_PROPERTY(int transferCpuWorkers READ transferCpuWorkers NOTIFY transferResourcesChanged)
    Q_PROPERTY(int transferAvailableCpuWorkers READ transferAvailableCpuWorkers NOTIFY
            transferResourcesChanged)
    Q_PROPERTY(int transferMemoryPercent READ transferMemoryPercent NOTIFY transferResourcesChanged)
    Q_PROPERTY(
        QString transferResourcesError READ transferResourcesError NOTIFY transferResourcesChanged)

public:
    // Names the place where the result of a team action is shown. setTeamsActionMessageForSurface
    // turns it into one of three pairs of message and error flag, and m_teamsActionSurface
    // remembers it while the request is pending.
    enum class TeamsActionSurface : int {
        // Has no case of its own in setTeamsActionMessageForSurface: it takes the default branch,
        // which clears both narrower lines.
        Teams = 0,
        // Writing to this surface clears the general line and leaves the Vault access line alone.
        Members = 1,
        VaultAccess = 2,
    };

    // One folder, one file and one left-out item of a previewed folder upload; paths use '/'.
    struct PendingVaultFolderUploadDirectory
    {
        QString relativePath;
        QString parentRelativePath;
        QString name;
        // Ties the folder to its children by id: a child names this value as its
        // parentClientDirectoryId, next to the pair of paths that says the same.
        QString clientDirectoryId;
        QString parentClientDirectoryId;
    };
    struct PendingVaultFolderUploadFile
    {
        // Where the file lies on disk, as opposed to relativePath, its place inside the chosen
        // folder.
        QString localPath;
        QString relativePath;
        QString displayPath;
        QString parentRelativePath;
        qint64 size = 0;
        qint64 lastModifiedMs = 0;
    };
    struct PendingVaultFolderUploadSkippedItem
    {
        QString relativePath;
        QString displayPath;
        // Kept per item, so the preview can say why something was left out and not only how many.
        QString reason;
    };
    // A browser verification of the public Vault Intake the window itself would follow; the
    // agent runs the verification, so nothing fills it yet.
    struct PendingPublicVaultIntakeVerification
    {
        QString challengeId;
        QUrl challengeUrl;
        // Milliseconds; 0 together with an empty id and an invalid URL is the state in which no
        // verification is recorded.
        qint64 startedAtMs = 0;
    };
    // Test seams of the folder walk: a file's size, a folder's identity and a call between
    // listing a folder and opening one of its subfolders.
    struct VaultFolderWalkSeams
    {
        // Receives the size found on disk and returns the one to use. Calling an empty
        // std::function throws, so each seam has to be tested before it is called.
        std::function<qint64(const QString &relativePath, qint64 size)> size;
        // Receives the device and inode found for a folder and returns the pair to use. On POSIX
        // systems that pair identifies a folder, so a test can make two paths look like one
        // folder.
        std::function<std::pair<quint64, quint64>(
            const QString &relativePath, quint64 device, quint64 inode)>
            identity;
        // Gives a test the moment in which the tree may change under the walk, after a name was
        // listed and before it is opened.
        std::function<void(const QString &relativePath)> beforeOpenFolder;
    };

    // The running Vault Sync pass as the agent reports it.
    struct VaultSyncProgressState
    {
        // Starts false, so a default-built state stands for no running pass.
        bool active = false;
        bool waitingForTransferMemory = false;
        QString jobId;
        // The root and workspace ids say whose progress this is; a report for another root must
        // not be drawn as progress of the one shown.
        QString syncRootId;
        QString workspaceId;
        QString phaseText;
        QString detailText;
        // done and total both start at 0, so total has to be tested before anything is divided by
        // it.
        qint64 done = 0;
        qint64 total = 0;
        double fraction = 0.0;
        // Starts true, because 0 of 0 gives no share that a bar could draw.
        bool indeterminate = true;
    };

    // h102-queuewin: the Vault Sync work of one sync root as the transfer list and the
    // progress bar see it; completed items are never counted.
    struct VaultSyncQueueSummary
    {
        // The root that the figures belong to; vaultSyncQueueSummary takes the same id as its
        // argument.
        QString syncRootId;
        int totalCount = 0;
        int activeCount = 0;
        int waitingForMemoryCount = 0;
        int queuedCount = 0;
        int pausedCount = 0;
        int completedCount = 0;
        int failedCount = 0;
        qint64 bytesDone = 0;
        qint64 bytesTotal = 0;
        double progressFraction = 0.0;
        // Separates a real total of 0 bytes from items that gave no size, which bytesTotal alone
        // cannot express.
        bool hasByteTotals = false;
        // Kept as its own answer, so callers do not have to decide again which of the counts above
        // mean unfinished work.
        bool hasPendingWork = false;
    };

    // Production intervals; the test access shortens them.
    static constexpr int kReconnectGraceMs = 5000;
    // Thirty seconds, installed as the interval of the single-shot start timer; when it runs out,
    // handleAgentStartDeadline is called.
    static constexpr int kAgentStartDeadlineMs = 30000;
    // The browser prompt hides itself after fifteen seconds, through the timer connected to
    // hideBrowserInteractionPrompt.
    static constexpr int kBrowserPromptMs = 15000;
    // Five seconds until the relay context is asked for again. relayContextLoading stays true for
    // this wait, so the view does not fall back to idle between two attempts.
    static constexpr int kRelayContextRetryMs = 5000;
    // The timer with this interval repeats, so the verification is polled once a second until the
    // timer is stopped.
    static constexpr int kPublicIntakeVerificationPollMs = 1000;
    // A quarter of a second. The constructor does not install it as the interval of the refresh
    // timer, unlike the constants above.
    static constexpr int kTransferQueueRefreshDelayMs = 250;

    // The resolver and the two stores are kept as plain pointers and are not deleted here, so
    // their owner must keep them alive longer than the controller. stateStore may be null. startup
    // is taken by value because the constructor moves it on.
    DesktopAppController(vorlen::desktop::DesktopEndpointResolver *resolver,
        vorlen::desktop::SecureStore *secureStore, QUrl webBaseUrl, bool webBaseUrlOverridden,
        vorlen::desktop::SqliteDesktopStateStore *stateStore, QObject *parent,
        vorlen::desktop::DesktopAgentStartupResult startup);
    // Works in a fixed order: a running scan is told to stop, then the RPC client is stopped so
    // that requests which fail now still find whole members. Members are destroyed only after
    // that.
    ~DesktopAppController() override;

    // Connections, timers and the model addresses given to QML all belong to this one instance, so
    // a copy would make no sense.
    DesktopAppController(const DesktopAppController &) = delete;
    DesktopAppController &operator=(const DesktopAppController &) = delete;

    // The window whose attention the safety review asks for; the badge follows the review.
    void setMainWindowForAttention(QWindow *window);

    // Property accessors.
    [[nodiscard]] bool sidebarCollapsed() const { return m_sidebarCollapsed; }
    // Announced by vaultStateChanged, like the sidebar flag; code that changes either one has to
    // emit that signal.
    [[nodiscard]] bool verificationExportsEnabled() const { return m_verificationExportsEnabled; }
    // Empty means that an export is possible; vaultCanExportForVerification is derived from
    // exactly that. A new obstacle therefore only needs a text here and no second condition.
    [[nodiscard]] QString vaultVerificationExportUnavailableReason() const;
    [[nodiscard]] QString statusText() const { return m_statusText; }
    [[nodiscard]] QString browserFailureUrl() const
    {
        // The address is given out only while the status line is still the failure's own text.
        // Once any other status replaces it, the address reads as empty without having to be
        // cleared.
        return m_statusText == m_browserFailureStatus ? m_browserFailureUrl : QString();
    }
    // Connected, ready and reconnecting are separate flags. agentIssueVisible combines them, so a
    // view should ask that getter instead of drawing its own conclusion from one flag.
    [[nodiscard]] bool agentConnected() const { return m_agentConnected; }
    [[nodiscard]] bool agentReady() const { return m_agentReady; }
    [[nodiscard]] bool agentReconnecting() const { return m_agentReconnecting; }
    // False for the whole reconnect phase, and true with no text at all when there is neither a
    // link nor a start under way.
    [[nodiscard]] bool agentIssueVisible() const;
    [[nodiscard]] QString agentStatusText() const { return m_agentStatusText; }
    [[nodiscard]] QString agentErrorText() const { return m_agentErrorText; }
    [[nodiscard]] QString agentEndpointName() const { return m_agentEndpointName; }
    [[nodiscard]] QString agentVersion() const { return m_agentVersion; }
    [[nodiscard]] qint64 agentPid() const { return m_agentPid; }
    // Shown as part of the agent state; staleness of events is decided by
    // m_agentConnectionSequence, which holds for one connection.
    [[nodiscard]] qint64 agentLastSequence() const { return m_agentLastSequence; }
    // The build getters down to appStoreManaged are fixed for the life of the process, which is
    // why their properties have no notify signal.
    [[nodiscard]] QString appVersion() const;
    [[nodiscard]] qint64 appVersionCode() const;
    [[nodiscard]] QString appPlatform() const;
    [[nodiscard]] QString appArch() const;
    [[nodiscard]] QString appPackageKind() const;
    [[nodiscard]] QString appDistributionChannel() const;
    [[nodiscard]] QString appUpdateMode() const;
    [[nodiscard]] QString appStoreId() const;
    [[nodiscard]] bool appSelfHostedUpdates() const;
    [[nodiscard]] bool appPackageManagerUpdates() const;
    [[nodiscard]] bool appStoreManaged() const;
    // Decided once in the constructor from the build metadata, which also fills the install method
    // and the package manager commands.
    [[nodiscard]] bool updateSupported() const { return m_updateSupported; }
    [[nodiscard]] bool updateChecking() const { return m_updateChecking; }
    [[nodiscard]] bool updateAvailable() const { return m_updateAvailable; }
    [[nodiscard]] bool updateMandatory() const { return m_updateMandatory; }
    [[nodiscard]] bool updateHardGateActive() const { return m_updateHardGateActive; }
    [[nodiscard]] qint64 updateRequiredVersionCode() const { return m_updateRequiredVersionCode; }
    // Combines four flags, of which only the checking one has a property of its own. Changing any
    // of them has to emit updateStateChanged.
    [[nodiscard]] bool updateBusy() const;
    [[nodiscard]] bool updateReadyToInstall() const { return m_updateReadyToInstall; }
    [[nodiscard]] bool updateWindowsMsi() const { return m_updateWindowsMsi; }
    // Stays within 0 and 100. An unknown total gives 0 and not an error, so a view that wants to
    // show an unknown size has to look at updateBytesTotal.
    [[nodiscard]] int updateProgressPercent() const;
    [[nodiscard]] qint64 updateBytesReceived() const { return m_updateBytesReceived; }
    // A value of 0 or below is treated as unknown by updateProgressPercent.
    [[nodiscard]] qint64 updateBytesTotal() const { return m_updateBytesTotal; }
    [[nodiscard]] QString updateLatestVersion() const { return m_updateLatestVersion; }
    [[nodiscard]] QString updateReleaseNotesUrl() const { return m_updateReleaseNotesUrl; }
    [[nodiscard]] QString updateStatusText() const { return m_updateStatusText; }
    [[nodiscard]] QString updateError() const { return m_updateError; }
    [[nodiscard]] QString updateStagedFilePath() const { return m_updateStagedFilePath; }
    [[nodiscard]] QString updateInstallMethod() const { return m_updateInstallMethod; }
    [[nodiscard]] QString updatePackageManager() const { return m_updatePackageManager; }
    [[nodiscard]] QString updateUpgradeCommand() const { return m_updateUpgradeCommand; }
    [[nodiscard]] QString updateSetupCommand() const { return m_updateSetupCommand; }
    [[nodiscard]] bool updateCanLaunchPackageManager() const
    {
        return m_updateCanLaunchPackageManager;
    }
    // Has its own signal, but workspaceContextText and the relay retry read the same field, so a
    // change of sign-in reaches further than this property.
    [[nodiscard]] bool signedIn() const { return m_signedIn; }
    // Not const, since it gives QML a pointer through which the model can be changed. The property
    // is CONSTANT: the object stays the same while its contents change.
    [[nodiscard]] QObject *account();
    [[nodiscard]] bool recoveryCodesExportBusy() const;
    [[nodiscard]] QString recoveryCodesMessage() const;
    [[nodiscard]] bool recoveryCodesActionError() const;
    // Created on first use, owned by the controller; exports the account model's codes.
    DesktopRecoveryCodeActions *recoveryCodeActions();
    // The signed-in account's global id, from the resolver's active session.
    [[nodiscard]] QString activeGlobalAccountGuid() const;
    [[nodiscard]] QString rememberedVaultPasswordKey() const;
    void removeRememberedVaultPasswordByKey(const QString &key);
    // Uses accountIdentityChanged and not signedInChanged, so a binding on the address does not
    // depend on when the sign-in flag flips.
    [[nodiscard]] QString accountEmail() const { return m_accountEmail; }
    // Depends on the sign-in flag as well as on the active workspace, but listens only to
    // teamsStateChanged. Signing in or out therefore has to emit that signal too.
    [[nodiscard]] QString workspaceContextText() const;
    // The sign-in properties from here to verificationFallbackVisible share authStateChanged;
    // several fields can be changed first and announced once.
    [[nodiscard]] bool authBusy() const { return m_authBusy; }
    [[nodiscard]] QString registrationState() const { return m_registrationState; }
    [[nodiscard]] QString authError() const { return m_authError; }
    [[nodiscard]] bool mfaRequired() const { return m_mfaRequired; }
    [[nodiscard]] QStringList mfaMethods() const { return m_mfaMethods; }
    // Meant for display, as a password inside the URL is left out.
    [[nodiscard]] QString challengeUrl() const;
    // Tests the URL and nothing else: an invalid or unset challenge URL gives false, and clearing
    // the URL is enough to withdraw it.
    [[nodiscard]] bool challengeReady() const;
    [[nodiscard]] bool browserVerificationPending() const { return m_browserVerificationPending; }
    [[nodiscard]] bool verificationFallbackVisible() const { return m_verificationFallbackVisible; }
    [[nodiscard]] bool browserInteractionPromptVisible() const
    {
        // Turned off by hideBrowserInteractionPrompt, which the prompt timer calls when it runs
        // out.
        return m_browserInteractionPromptVisible;
    }
    [[nodiscard]] QString browserInteractionPromptTitle() const
    {
        return m_browserInteractionPromptTitle;
    }
    [[nodiscard]] QString browserInteractionPromptMessage() const
    {
        return m_browserInteractionPromptMessage;
    }
    // Returns the address of a member, which does not change while the controller lives; the
    // property can therefore be CONSTANT, and row changes reach QML through the model's own
    // signals. The model must not be deleted by whoever receives it.
    [[nodiscard]] QObject *transferQueue() { return &m_transferQueue; }
    // The queue counters are stored figures and not the row count of the model, so they can differ
    // from the rows held.
    [[nodiscard]] int transferQueueCount() const { return m_transferQueueCount; }
    [[nodiscard]] int transferQueueActiveCount() const { return m_transferQueueActiveCount; }
    [[nodiscard]] int transferQueueQueuedCount() const { return m_transferQueueQueuedCount; }
    [[nodiscard]] int transferQueueCompletedCount() const { return m_transferQueueCompletedCount; }
    [[nodiscard]] int transferQueueFailedCount() const { return m_transferQueueFailedCount; }
    [[nodiscard]] bool transferQueueCanClearDone() const { return m_transferQueueCanClearDone; }
    [[nodiscard]] int transferQueueOmittedCount() const
    {
        // Adds up the rows that both transfer lists had to leave out: 3 relay rows and 5 vault
        // rows give 8. A view needs it to say that the list it shows is not complete.
        return m_relayQueueOmitted + m_vaultQueueOmitted;
    }
    // Also watched by the controller itself: a change of the activity text in this model asks for
    // a refresh of the transfer queue.
    [[nodiscard]] QObject *relayTransfers() { return &m_relayTransfers; }
    // A stored flag next to the count and the names, so code that changes the staged selection has
    // to bring all of them up to date before it emits relayStateChanged.
    [[nodiscard]] bool relayHasStagedFile() const { return m_relayHasStagedFile; }
    [[nodiscard]] int relayStagedFileCount() const { return m_relayStagedFileCount; }
    [[nodiscard]] QString relayStagedFileName() const { return m_relayStagedFileName; }
    [[nodiscard]] QString relayStagedFilePath() const { return m_relayStagedFilePath; }
    [[nodiscard]] qint64 relayStagedFileSize() const { return m_relayStagedFileSize; }
    [[nodiscard]] qint64 relayStagedRawSize() const { return m_relayStagedRawSize; }
    [[nodiscard]] QString relayStagedSummary() const { return m_relayStagedSummary; }
    [[nodiscard]] QStringList relayStagedFileList() const { return m_relayStagedFileList; }
    // True while the folder scan runs; its result arrives later and applies only if the selection
    // has not changed since.
    [[nodiscard]] bool relaySelectionScanning() const { return m_relaySelectionScanning; }
    [[nodiscard]] QStringList relaySelectionOmissions() const { return m_relaySelectionOmissions; }
    // Records that the user accepted the listed omissions. It belongs to one selection, since
    // other files bring other omissions.
    [[nodiscard]] bool relayOmissionsAccepted() const { return m_relayOmissionsAccepted; }
    // Written through setRelayError, which also settles whether the text came from a Cloud options
    // check.
    [[nodiscard]] QString relayError() const { return m_relayError; }
    [[nodiscard]] QString relayReceiveError() const { return m_relayReceiveError; }
    [[nodiscard]] bool relayClientEncryptionEnabled() const
    {
        // Starts true. It is the user's choice; whether the next send really goes without
        // encryption is answered by relayStagedSendUnencrypted.
        return m_relayClientEncryptionEnabled;
    }
    [[nodiscard]] QString relayTransportMode() const { return m_relayTransportMode; }
    [[nodiscard]] QString relayCloudFunding() const { return m_relayCloudFunding; }
    [[nodiscard]] QString relayCloudFriendlyName() const { return m_relayCloudFriendlyName; }
    [[nodiscard]] QString relayCloudPassword() const { return m_relayCloudPassword; }
    // Seconds; 604800 is seven days, the value it starts with.
    [[nodiscard]] int relayCloudRetentionSeconds() const { return m_relayCloudRetentionSeconds; }
    [[nodiscard]] int relayCloudMaximumRetentionSeconds() const;
    [[nodiscard]] int relayCloudMinimumRetentionSeconds() const;
    // Read from the state store when the controller is built, and true only if the stored revision
    // is the current one.
    [[nodiscard]] bool relayCloudAlwaysAgreePolicy() const { return m_relayCloudAlwaysAgreePolicy; }
    // Identifies the confirmation that is being asked for. The view gives it back to
    // acceptRelayCloudPolicy, so an answer to an outdated question can be told apart.
    [[nodiscard]] QString relayCloudPolicyConfirmationId() const;
    [[nodiscard]] bool relayCloudPolicyAccepted() const;
    [[nodiscard]] bool relayCloudOptionsVerified() const { return m_relayCloudOptionsVerified; }
    [[nodiscard]] bool relayCloudOffered() const;
    [[nodiscard]] bool relayCloudFundingAvailable() const;
    [[nodiscard]] bool relayCloudFreeFundingVisible() const;
    [[nodiscard]] bool relayCloudSubscriptionFundingVisible() const;
    [[nodiscard]] bool relayCloudFilePassAvailable() const;
    [[nodiscard]] QString relayCloudFundingAdvisory() const;
    [[nodiscard]] QString relayCloudPolicySummary() const;
    // Returned as a plain variant list, so each change replaces the whole list in QML instead of
    // updating single rows.
    [[nodiscard]] QVariantList cloudTransfers() const;
    [[nodiscard]] bool cloudTransfersLoading() const { return m_cloudTransfersLoading; }
    [[nodiscard]] bool cloudTransfersHasMore() const { return m_cloudTransfersHasMore; }
    [[nodiscard]] QString cloudTransfersError() const { return m_cloudTransfersError; }
    [[nodiscard]] QString cloudTransfersActionId() const { return m_cloudTransfersActionId; }
    [[nodiscard]] QVariantList savedCloudLinks() const { return m_savedCloudLinks; }
    [[nodiscard]] bool savedCloudLinksLoading() const;
    [[nodiscard]] QString savedCloudLinksError() const { return m_savedCloudLinksError; }
    // True for the stored flag and for a pending metadata or bundle request, so the download form
    // stays blocked across the steps from one to the next.
    [[nodiscard]] bool relayDownloadMetadataBusy() const;
    [[nodiscard]] bool relayDownloadMetadataRetrying() const
    {
        return m_relayDownloadMetadataRetrying;
    }
    [[nodiscard]] bool relayDownloadPasswordRequested() const
    {
        // Goes together with the error below: the first asks for a password, the second says what
        // was wrong with the last one.
        return m_relayDownloadPasswordRequested;
    }
    [[nodiscard]] QString relayDownloadPasswordError() const
    {
        return m_relayDownloadPasswordError;
    }
    [[nodiscard]] bool relayWorkspaceReady() const;
    [[nodiscard]] QString relayWorkspaceName() const;
    [[nodiscard]] QString relayWorkspaceDetail() const;
    [[nodiscard]] bool relayContextLoading() const
    {
        // Counts the pause before an automatic retry as loading. Without the timer test the view
        // would show an idle state for the five seconds between two attempts.
        return m_relayContextLoading || m_relayContextRetryTimer.isActive();
    }
    [[nodiscard]] QString relayContextError() const { return m_relayContextError; }
    [[nodiscard]] bool relayProductContextReady() const;
    [[nodiscard]] qint64 relayMaxFileSize() const;
    [[nodiscard]] QString relayMaxFileSizeText() const;
    [[nodiscard]] bool relayNoFixedSizeCap() const;
    [[nodiscard]] QString relayTransferSizePolicyText() const;
    [[nodiscard]] QString relayFilePassAvailabilityText() const;
    [[nodiscard]] bool relayFilePassConfirmationVisible() const
    {
        // A pending confirmation is described by the tier and size text that follow;
        // clearRelayFilePassConfirmation is there to withdraw it.
        return m_relayFilePassConfirmationVisible;
    }
    [[nodiscard]] QString relayPendingFilePassTier() const { return m_relayPendingFilePassTier; }
    [[nodiscard]] QString relayPendingFilePassMaxFileSizeText() const
    {
        return m_relayPendingFilePassMaxFileSizeText;
    }
    [[nodiscard]] bool relayFilePassPurchaseAvailable() const;
    [[nodiscard]] bool relayFilePassPurchasePending() const
    {
        // Cleared together with the refresh flag by clearRelayFilePassPurchaseState.
        return m_relayFilePassPurchasePending;
    }
    [[nodiscard]] bool relayFilePassCompatibilityError() const;
    [[nodiscard]] bool relayFilePassReleasePending() const { return m_relayFilePassReleasePending; }
    [[nodiscard]] QString relayFilePassReleaseStatus() const
    {
        return m_relayFilePassReleaseStatus;
    }
    [[nodiscard]] bool relayFilePassReleaseBlocksBegin() const;
    // A send request the agent has not answered, or a Begin Transfer waiting on its limits.
    [[nodiscard]] bool relayBeginSendAdmissionBusy() const
    {
        // The waiting flag alone is not enough: it counts only while the context is loading or its
        // request is open. A begin that waits with nothing under way would otherwise leave the
        // button busy for good.
        return !m_relayBeginSendRequestId.isEmpty()
            || (m_relayBeginSendAfterLimits
                && (m_relayContextLoading || !m_relayContextRequestId.isEmpty()));
    }
    // True exactly when the next send would go without client-side encryption.
    [[nodiscard]] bool relayStagedSendUnencrypted() const
    {
        // Several files or a tree manifest make this false whatever the switch says, and so does
        // an empty selection. Example: one file, no manifest, switch off gives true; adding a
        // second file gives false.
        return m_relayStagedFiles.size() == 1 && m_relayStagedTreeManifest.isEmpty()
            && !m_relayClientEncryptionEnabled;
    }
    [[nodiscard]] bool relayBeginReceiveAdmissionBusy() const
    {
        // A single file and a bundle use different requests, and either one blocks a new receive
        // until its answer has come.
        return !m_relayBeginReceiveRequestId.isEmpty() || !m_relayBundleReceiveRequestId.isEmpty();
    }
    [[nodiscard]] QUrl homeFolderUrl() const;
    // Read from the account settings record, so it shows that type's default until a relay context
    // has filled the record.
    [[nodiscard]] bool relayStoreFileNamesEnabled() const { return m_relayAccountSettings.store_file_names_enabled; }
    [[nodiscard]] bool relayResumableTransfersEnabled() const { return m_relayAccountSettings.resumable_transfers_enabled; }
    [[nodiscard]] int relayTransferCount() const { return m_relayTransferCount; }
    [[nodiscard]] int relayVisibleTransferCount() const { return m_relayVisibleTransferCount; }
    // The relay counters are set together by setRelayCounts, while the visible count is a figure
    // of its own.
    [[nodiscard]] int relayActiveCount() const { return m_relayActiveCount; }
    [[nodiscard]] int relayCompletedCount() const { return m_relayCompletedCount; }
    [[nodiscard]] int relayFailedCount() const { return m_relayFailedCount; }
    // The team models are members handed out by address in the same way as transferQueue.
    // Replacing their contents is announced by the models, the counts beside them by
    // teamsStateChanged.
    [[nodiscard]] QObject *teamWorkspaces() { return &m_teamWorkspaces; }
    [[nodiscard]] QObject *teamMembers() { return &m_teamMembers; }
    [[nodiscard]] QObject *teamVaultAccessVaults() { return &m_teamVaultAccessVaults; }
    [[nodiscard]] QObject *teamVaultAccessMembers() { return &m_teamVaultAccessMembers; }
    [[nodiscard]] QObject *teamVaultAccessEntries() { return &m_teamVaultAccessEntries; }
    [[nodiscard]] bool teamsLoading() const { return m_teamsLoading; }
    [[nodiscard]] QString teamsError() const { return m_teamsError; }
    [[nodiscard]] bool teamMembersLoading() const { return m_teamMembersLoading; }
    [[nodiscard]] QString teamMembersError() const { return m_teamMembersError; }
    [[nodiscard]] QString teamMembersActionMessage() const { return m_teamMembersActionMessage; }
    [[nodiscard]] bool teamMembersActionError() const { return m_teamMembersActionError; }
    [[nodiscard]] bool teamVaultAccessLoading() const { return m_teamVaultAccessLoading; }
    [[nodiscard]] QString teamVaultAccessError() const { return m_teamVaultAccessError; }
    // Kept apart from the general teams message, so that the result of a change of access appears
    // next to the access list.
    [[nodiscard]] QString teamVaultAccessActionMessage() const
    {
        return m_teamVaultAccessActionMessage;
    }
    [[nodiscard]] bool teamVaultAccessActionError() const { return m_teamVaultAccessActionError; }
    // Says whether a Vault is unlocked for managing access here; the Vault browser has its own
    // vaultUnlocked.
    [[nodiscard]] bool teamVaultAccessUnlocked() const { return m_teamVaultAccessUnlocked; }
    [[nodiscard]] QString teamVaultAccessUnlockedVaultId() const
    {
        return m_teamVaultAccessUnlockedVaultId;
    }
    [[nodiscard]] QString teamVaultAccessUnlockedVaultName() const
    {
        return m_teamVaultAccessUnlockedVaultName;
    }
    [[nodiscard]] QString teamVaultAccessSelectedVaultId() const
    {
        // The selection lives in the entries model and has no copy in the controller, so the
        // filter and this property cannot disagree.
        return m_teamVaultAccessEntries.selectedVaultId();
    }
    [[nodiscard]] bool teamsActionBusy() const { return m_teamsActionBusy; }
    [[nodiscard]] QString teamsActionMessage() const { return m_teamsActionMessage; }
    [[nodiscard]] bool teamsActionError() const { return m_teamsActionError; }
    [[nodiscard]] QString activeWorkspaceId() const { return m_activeWorkspaceId; }
    [[nodiscard]] QString activeWorkspaceName() const { return m_activeWorkspaceName; }
    [[nodiscard]] QString activeWorkspaceDetail() const { return m_activeWorkspaceDetail; }
    [[nodiscard]] QString activeWorkspaceOwnerEmail() const { return m_activeWorkspaceOwnerEmail; }
    [[nodiscard]] bool activeWorkspaceRemote() const { return m_activeWorkspaceRemote; }
    [[nodiscard]] bool activeWorkspaceAccessReady() const { return m_activeWorkspaceAccessReady; }
    // Starts true, which is why a signed-in window without a known workspace is labelled as
    // personal.
    [[nodiscard]] bool activeWorkspacePrivate() const { return m_activeWorkspacePrivate; }
    [[nodiscard]] QString activeWorkspaceRoleLabel() const { return m_activeWorkspaceRoleLabel; }
    [[nodiscard]] bool activeWorkspaceCanCreateTeam() const
    {
        // The permission flags from here on are stored answers for the active workspace. A change
        // of workspace has to replace all of them, or the rights of the former one would show.
        return m_activeWorkspaceCanCreateTeam;
    }
    [[nodiscard]] bool activeWorkspaceCanManageTeam() const
    {
        return m_activeWorkspaceCanManageTeam;
    }
    [[nodiscard]] bool activeWorkspaceCanManageTeamMembers() const
    {
        return m_activeWorkspaceCanManageTeamMembers;
    }
    [[nodiscard]] bool activeWorkspaceCanCreateTeamVault() const
    {
        return m_activeWorkspaceCanCreateTeamVault;
    }
    [[nodiscard]] bool activeWorkspaceCanLeave() const { return m_activeWorkspaceCanLeave; }
    [[nodiscard]] bool activeWorkspaceCanDelete() const { return m_activeWorkspaceCanDelete; }
    [[nodiscard]] bool activeWorkspaceRequireSameRegionMembers() const
    {
        return m_activeWorkspaceRequireSameRegionMembers;
    }
    [[nodiscard]] int teamsWorkspaceCount() const { return m_teamsWorkspaceCount; }
    [[nodiscard]] int teamsTeamCount() const { return m_teamsTeamCount; }
    // Read from the model and therefore right as soon as the rows are in place, whereas the counts
    // around it are stored fields.
    [[nodiscard]] int teamMemberCount() const { return m_teamMembers.rowCount(); }
    [[nodiscard]] int teamVaultAccessVaultCount() const { return m_teamVaultAccessVaultCount; }
    [[nodiscard]] int teamVaultAccessMemberCount() const { return m_teamVaultAccessMemberCount; }
    // The stored count; the next getter counts the rows that the model holds now, and the two
    // differ when a selected vault narrows the list.
    [[nodiscard]] int teamVaultAccessEntryCount() const { return m_teamVaultAccessEntryCount; }
    [[nodiscard]] int teamVaultAccessVisibleEntryCount() const
    {
        // Taken from the model, so a change of selection has to emit teamsStateChanged for this
        // number to be read again.
        return m_teamVaultAccessEntries.rowCount();
    }
    [[nodiscard]] QObject *vaultWorkspaces() { return &m_vaultWorkspaces; }
    [[nodiscard]] QObject *vaultEntries() { return &m_vaultEntries; }
    // A second instance of the entry model, so that browsing for a destination leaves the main
    // listing untouched.
    [[nodiscard]] QObject *vaultMoveDestinationFolders() { return &m_vaultMoveDestinationFolders; }
    [[nodiscard]] QObject *vaultShareLinks() { return &m_vaultShareLinks; }
    [[nodiscard]] QObject *vaultActivity() { return &m_vaultActivity; }
    [[nodiscard]] QObject *vaultIntakes() { return &m_vaultIntakes; }
    // Listens to teamsStateChanged although it serves the Vault screens: a change in the teams is
    // what makes the targets be read again.
    [[nodiscard]] QVariantList vaultCreateTargets() const;
    [[nodiscard]] bool vaultLoading() const { return m_vaultLoading; }
    [[nodiscard]] bool vaultNavigationPending() const;
    [[nodiscard]] QString vaultPendingNavigationObjectId() const;
    [[nodiscard]] QString vaultPendingNavigationName() const;
    [[nodiscard]] bool vaultActionBusy() const
    {
        // Also busy while a folder upload is being prepared, when no action request has been sent
        // yet. Without it a second action could start during the scan.
        return m_vaultActionBusy || m_vaultFolderUploadPreparing;
    }
    [[nodiscard]] bool vaultCanExportForVerification() const
    {
        // The reason text is the single source of the answer, so the button and its explanation
        // cannot contradict each other.
        return vaultVerificationExportUnavailableReason().isEmpty();
    }
    [[nodiscard]] QVariantMap vaultVerificationExport() const;
    [[nodiscard]] bool vaultFolderUploadPreparing() const { return m_vaultFolderUploadPreparing; }
    [[nodiscard]] QString vaultFolderUploadPreparingText() const;
    [[nodiscard]] bool vaultShareLinksLoading() const { return m_vaultShareLinksLoading; }
    [[nodiscard]] bool vaultAdminLoading() const { return m_vaultAdminLoading; }
    // Unlocked and key material unlocked are two states with separate fields; code that needs the
    // keys should ask the second one.
    [[nodiscard]] bool vaultUnlocked() const { return m_vaultUnlocked; }
    [[nodiscard]] bool vaultKeyMaterialUnlocked() const { return m_vaultKeyMaterialUnlocked; }
    [[nodiscard]] bool vaultRememberPasswordAvailable() const;
    // Loading, unlock and admin errors have separate texts, so a failure in the settings panel
    // does not cover the browser's own message.
    [[nodiscard]] QString vaultError() const { return m_vaultError; }
    [[nodiscard]] QString vaultUnlockError() const { return m_vaultUnlockError; }
    [[nodiscard]] QString vaultAdminError() const { return m_vaultAdminError; }
    [[nodiscard]] QString vaultSearchQuery() const { return m_vaultSearchQuery; }
    // Announced by vaultSearchStateChanged, so typing a query does not make the large set of
    // vaultStateChanged bindings run again.
    [[nodiscard]] bool vaultSearchActive() const { return m_vaultSearchActive; }
    [[nodiscard]] QString vaultActiveWorkspaceId() const { return m_vaultActiveWorkspaceId; }
    [[nodiscard]] QString vaultActiveWorkspaceName() const { return m_vaultActiveWorkspaceName; }
    [[nodiscard]] QString vaultActiveWorkspaceDetail() const
    {
        return m_vaultActiveWorkspaceDetail;
    }
    [[nodiscard]] QString vaultBreadcrumbText() const { return m_vaultBreadcrumbText; }
    [[nodiscard]] QVariantList vaultBreadcrumbItems() const;
    [[nodiscard]] QString vaultStorageText() const { return m_vaultStorageText; }
    [[nodiscard]] QString vaultContentsText() const { return m_vaultContentsText; }
    [[nodiscard]] QString vaultBrowserContentsText() const { return m_vaultBrowserContentsText; }
    [[nodiscard]] bool vaultFolderUploadPreviewReady() const
    {
        // Needs the chosen folder and at least one directory record. The files are not tested, so
        // a folder without files can still be ready for upload.
        return !m_vaultFolderUploadPreviewUrl.isEmpty()
            && !m_vaultFolderUploadPreviewDirectories.empty();
    }
    [[nodiscard]] QString vaultFolderUploadPreviewFolderName() const
    {
        return m_vaultFolderUploadPreviewFolderName;
    }
    [[nodiscard]] QString vaultFolderUploadPreviewFolderPath() const
    {
        return m_vaultFolderUploadPreviewFolderPath;
    }
    [[nodiscard]] QString vaultFolderUploadPreviewDestination() const
    {
        return m_vaultFolderUploadPreviewDestination;
    }
    [[nodiscard]] int vaultFolderUploadPreviewFileCount() const
    {
        // A stored count, unlike the directory count, which is taken from the list itself.
        return m_vaultFolderUploadPreviewFileCount;
    }
    [[nodiscard]] int vaultFolderUploadPreviewDirectoryCount() const
    {
        // The list size is narrowed to int because QML properties use int for counts.
        return static_cast<int>(m_vaultFolderUploadPreviewDirectories.size());
    }
    [[nodiscard]] QString vaultFolderUploadPreviewTotalSizeText() const;
    [[nodiscard]] int vaultFolderUploadPreviewSkippedCount() const
    {
        return m_vaultFolderUploadPreviewSkippedCount;
    }
    [[nodiscard]] QStringList vaultFolderUploadPreviewSamplePaths() const
    {
        // A selection of paths for display; the file count is what says how much the upload
        // contains.
        return m_vaultFolderUploadPreviewSamplePaths;
    }
    [[nodiscard]] bool vaultActiveSharedScope() const { return m_vaultActiveSharedScope; }
    [[nodiscard]] bool vaultActiveCanWrite() const { return m_vaultActiveCanWrite; }
    [[nodiscard]] bool vaultCanNavigateUp() const { return m_vaultCanNavigateUp; }
    // The selection getters down to vaultSelectedMixedDeleteState are announced by
    // vaultStateChanged, so changing the selection has to emit that signal.
    [[nodiscard]] QString vaultSelectedObjectId() const;
    [[nodiscard]] QString vaultSelectedObjectName() const;
    [[nodiscard]] bool vaultSelectedFile() const;
    [[nodiscard]] bool vaultSelectedFolder() const;
    [[nodiscard]] bool vaultSelectedPendingDelete() const;
    [[nodiscard]] QVariantList vaultSelectedObjectDetailRows() const;
    [[nodiscard]] int vaultSelectedEntryIndex() const;
    [[nodiscard]] bool vaultBatchSelectionMode() const { return m_vaultBatchSelectionMode; }
    [[nodiscard]] bool vaultShowVersions() const { return m_vaultShowVersions; }
    [[nodiscard]] int vaultSelectedObjectCount() const;
    [[nodiscard]] QString vaultSelectedObjectsSummary() const;
    [[nodiscard]] bool vaultSelectedHasFile() const;
    [[nodiscard]] bool vaultSelectedHasFolder() const;
    // Any and all are asked separately: a selection in which only some entries await deletion has
    // the first true and the second false, which is the case a view must not treat as uniform.
    [[nodiscard]] bool vaultSelectedAnyPendingDelete() const;
    [[nodiscard]] bool vaultSelectedAllPendingDelete() const;
    [[nodiscard]] bool vaultSelectedMixedDeleteState() const;
    // There is no flag for the mode; a non-empty object id is the mode. Clearing
    // m_vaultMoveObjectId ends it, and leaving an id behind would keep it open.
    [[nodiscard]] bool vaultMoveMode() const { return !m_vaultMoveObjectId.isEmpty(); }
    [[nodiscard]] QString vaultMoveObjectName() const { return m_vaultMoveObjectName; }
    [[nodiscard]] QString vaultMoveDestinationPath() const { return m_vaultMoveDestinationPath; }
    [[nodiscard]] QVariantList vaultMoveDestinationBreadcrumbItems() const;
    [[nodiscard]] bool vaultMoveDestinationCanNavigateUp() const
    {
        // The path includes the top folder, so one part means already at the top. With two parts
        // the user can go up one level. Outside the move mode a leftover path does not count.
        return vaultMoveMode() && m_vaultMoveDestinationFolderPath.size() >= 2;
    }
    [[nodiscard]] bool vaultMoveDestinationLoading() const { return m_vaultMoveDestinationLoading; }
    [[nodiscard]] QString vaultMoveDestinationError() const { return m_vaultMoveDestinationError; }
    // The workspace, entry, folder and file counts are stored, while the three list counts below
    // them ask their models.
    [[nodiscard]] int vaultWorkspaceCount() const { return m_vaultWorkspaceCount; }
    [[nodiscard]] int vaultEntryCount() const { return m_vaultEntryCount; }
    [[nodiscard]] int vaultFolderCount() const { return m_vaultFolderCount; }
    [[nodiscard]] int vaultFileCount() const { return m_vaultFileCount; }
    [[nodiscard]] int vaultShareLinkCount() const { return m_vaultShareLinks.rowCount(); }
    [[nodiscard]] int vaultActivityCount() const { return m_vaultActivity.rowCount(); }
    [[nodiscard]] int vaultActivityPage() const
    {
        // The page is stored from 0 and shown from 1, so a stored 2 reads as page 3. An empty list
        // gives 0, which tells the view that there is no page at all.
        return m_vaultActivity.rowCount() == 0 ? 0 : m_vaultActivityPage + 1;
    }
    [[nodiscard]] bool vaultActivityHasPreviousPage() const
    {
        // Both paging flags are stored and not worked out from the page number, since the number
        // alone does not say whether another page follows.
        return m_vaultActivityHasPreviousPage;
    }
    [[nodiscard]] bool vaultActivityHasNextPage() const { return m_vaultActivityHasNextPage; }
    [[nodiscard]] int vaultIntakeCount() const { return m_vaultIntakes.rowCount(); }
    // Has a signal of its own. A form can watch it to see that new settings were applied, apart
    // from the many other causes of vaultStateChanged.
    [[nodiscard]] quint64 vaultSettingsRevision() const { return m_vaultSettingsRevision; }
    [[nodiscard]] bool vaultSettingsLoaded() const { return m_vaultSettingsLoaded; }
    [[nodiscard]] QString vaultSettingsDisplayName() const { return m_vaultSettings.display_name; }
    [[nodiscard]] bool vaultSettingsVersioningEnabled() const { return m_vaultSettings.versioning_enabled; }
    // A negative count is shown as 0, so the control behind it never receives a value below its
    // range.
    [[nodiscard]] int vaultSettingsKeepRevisionCount() const { return std::max(0, m_vaultSettings.keep_revision_count); }
    [[nodiscard]] bool vaultSettingsVaultIntake() const { return m_vaultSettings.is_vault_intake; }
    [[nodiscard]] bool vaultSettingsPendingDelete() const;
    // Given as the text held in the settings record; it is not parsed here.
    [[nodiscard]] QString vaultSettingsDeletingAt() const { return m_vaultSettings.deleting_at; }
    [[nodiscard]] QString vaultSettingsFullyDeletedAt() const { return m_vaultSettings.fully_deleted_at; }
    [[nodiscard]] bool vaultDeleteActionRequiresMfa() const
    {
        // Tells the view whether to ask for a second factor before the delete action; the
        // credential is then an argument of vaultDeleteActiveVault.
        return m_vaultDeleteActionRequiresMfa;
    }
    [[nodiscard]] bool vaultBrandingEnabled() const { return m_vaultSettings.branding.branding_enabled; }
    [[nodiscard]] QString vaultBrandingDisplayName() const { return m_vaultSettings.branding.branding_display_name; }
    [[nodiscard]] bool vaultBrandingHasLogo() const { return m_vaultSettings.branding.has_logo; }
    [[nodiscard]] QString vaultBrandingLogoText() const;
    [[nodiscard]] QString vaultIntakeInstructions() const { return m_vaultSettings.vault_intake_settings.instructions; }
    [[nodiscard]] bool vaultIntakeRequireSenderNote() const { return m_vaultSettings.vault_intake_settings.require_sender_note; }
    [[nodiscard]] bool vaultIntakeRequireAccessCode() const { return m_vaultSettings.vault_intake_settings.require_access_code; }
    [[nodiscard]] bool vaultIntakeAccessCodeConfigured() const { return m_vaultSettings.vault_intake_settings.access_code_configured; }
    [[nodiscard]] bool vaultIntakeRequireHumanVerification() const { return m_vaultSettings.vault_intake_settings.require_human_verification; }
    [[nodiscard]] bool vaultIntakeAutoExpire() const { return m_vaultSettings.vault_intake_settings.auto_expire; }
    // Values below 2 are shown as 1, so 0 and negative values read as one day, while 30 stays 30.
    // The view therefore has a valid number of days even when the record holds none.
    [[nodiscard]] int vaultIntakeExpireAfterDays() const { return m_vaultSettings.vault_intake_settings.expire_after_days < 2 ? 1 : m_vaultSettings.vault_intake_settings.expire_after_days; }
    [[nodiscard]] bool vaultIntakeNotifyOnUpload() const { return m_vaultSettings.vault_intake_settings.notify_on_upload; }
    [[nodiscard]] QString vaultIntakeNotifyTargetsText() const;
    [[nodiscard]] bool vaultIntakeAllowDirectoryUploads() const { return m_vaultSettings.vault_intake_settings.allow_directory_uploads; }
    [[nodiscard]] QString vaultIntakeMaxUploadSizeText() const;
    // The vault id marks the manifest as loaded; an id of only spaces does not count. Resetting
    // the record has to empty the id, or the old intake would still look open.
    [[nodiscard]] bool vaultPublicVaultIntakeLoaded() const { return !m_publicVaultIntake.vault_id.trimmed().isEmpty(); }
    [[nodiscard]] bool vaultPublicVaultIntakeLoading() const
    {
        return m_vaultPublicVaultIntakeLoading;
    }
    [[nodiscard]] QString vaultPublicVaultIntakeName() const { return m_publicVaultIntake.name; }
    [[nodiscard]] QString vaultPublicVaultIntakeDetail() const;
    [[nodiscard]] QString vaultPublicVaultIntakeInstructions() const { return m_publicVaultIntake.settings.instructions; }
    [[nodiscard]] QString vaultPublicVaultIntakeError() const
    {
        return m_vaultPublicVaultIntakeError;
    }
    [[nodiscard]] bool vaultPublicVaultIntakeRequireSenderNote() const { return m_publicVaultIntake.settings.require_sender_note; }
    [[nodiscard]] bool vaultPublicVaultIntakeRequireAccessCode() const { return m_publicVaultIntake.settings.require_access_code; }
    [[nodiscard]] bool vaultPublicVaultIntakeNeedsBrowserVerification() const;
    [[nodiscard]] bool vaultPublicVaultIntakeVerificationPending() const
    {
        // Belongs to the public intake and is separate from browserVerificationPending, which
        // serves the sign-in.
        return m_vaultPublicVaultIntakeVerificationPending;
    }
    [[nodiscard]] bool vaultPublicVaultIntakeAllowDirectoryUploads() const { return m_publicVaultIntake.settings.allow_directory_uploads; }
    [[nodiscard]] QString vaultPublicVaultIntakeMaxUploadSizeText() const
    {
        // Uses the same formatter as the Vault's own sizes, so both show a limit in one style.
        return formatVaultSizeText(m_publicVaultIntake.settings.max_upload_size_bytes);
    }
    [[nodiscard]] bool vaultSyncAvailable() const;
    [[nodiscard]] bool vaultSyncPlanLocked() const;
    [[nodiscard]] bool vaultSyncUpgradeAvailable() const;
    [[nodiscard]] bool vaultSyncContextRetryShown() const;
    // A root can be known and still be disabled, so both tests are needed.
    [[nodiscard]] bool vaultSyncEnabled() const { return m_vaultSyncRoot.has_value() && m_vaultSyncRoot->enabled; }
    [[nodiscard]] bool vaultSyncBusy() const { return m_vaultSyncBusy; }
    // The paused flag counts only for an enabled root: a root that was paused and then disabled
    // reads as neither enabled nor paused.
    [[nodiscard]] bool vaultSyncPaused() const { return m_vaultSyncRoot.has_value() && m_vaultSyncRoot->enabled && m_vaultSyncRoot->paused; }
    [[nodiscard]] bool vaultSyncReadOnly() const { return m_vaultSyncReadOnly; }
    [[nodiscard]] double vaultSyncProgress() const; // h102-queuewin
    [[nodiscard]] bool vaultSyncProgressVisible() const; // h102-queuewin
    [[nodiscard]] bool vaultSyncProgressIndeterminate() const; // h102-queuewin
    [[nodiscard]] QString vaultSyncLocalPath() const { return m_vaultSyncLocalPath; }
    [[nodiscard]] QString vaultSyncStatusText() const;
    [[nodiscard]] QString vaultSyncError() const { return m_vaultSyncError; }
    // Bytes, files and batches describe the same trash and should be replaced together; a view
    // that saw only one of them change would show figures that do not fit.
    [[nodiscard]] qint64 vaultSyncTrashBytes() const { return m_vaultSyncTrashBytes; }
    [[nodiscard]] int vaultSyncTrashFiles() const { return m_vaultSyncTrashFiles; }
    [[nodiscard]] int vaultSyncTrashBatches() const { return m_vaultSyncTrashBatches; }
    [[nodiscard]] QString vaultSyncTrashSummary() const;
    [[nodiscard]] QString vaultSyncTrashError() const { return m_vaultSyncTrashError; }
    [[nodiscard]] QVariantList vaultSyncTrashBatchList() const { return m_vaultSyncTrashBatchList; }
    // Announced by appSettingsChanged, unlike the trash figures above, because it is a setting and
    // not a state of the trash.
    [[nodiscard]] int vaultSyncTrashRetentionDays() const { return m_vaultSyncTrashRetentionDays; }
    [[nodiscard]] bool vaultSyncTrashAutoPruneEnabled() const
    {
        return m_vaultSyncTrashAutoPruneEnabled;
    }
    [[nodiscard]] bool vaultSyncRestoreLocalDeletes() const
    {
        return m_vaultSyncRestoreLocalDeletes;
    }
    [[nodiscard]] QObject *vaultSyncConditions() { return &m_vaultSyncConditions; }
    [[nodiscard]] int vaultSyncConditionCount() const { return m_vaultSyncConditionCount; }
    [[nodiscard]] int vaultSyncFailureConditionCount() const
    {
        // The failure, warning and skipped counts are stored figures; only the clearable count
        // below is asked from the model.
        return m_vaultSyncFailureConditionCount;
    }
    [[nodiscard]] int vaultSyncWarningConditionCount() const
    {
        return m_vaultSyncWarningConditionCount;
    }
    [[nodiscard]] int vaultSyncSkippedConditionCount() const
    {
        return m_vaultSyncSkippedConditionCount;
    }
    [[nodiscard]] int vaultSyncClearableFailureConditionCount() const
    {
        // Not each failure can be cleared, so this can be lower than the failure count. It decides
        // whether a button that clears them has anything to do.
        return m_vaultSyncConditions.clearableFailureCount();
    }
    // True while the review request is unanswered, which keeps a second clear action from being
    // sent on top of it.
    [[nodiscard]] bool vaultSyncReviewActionBusy() const;
    [[nodiscard]] QString vaultSyncReviewActionError() const
    {
        return m_vaultSyncReviewActionError;
    }
    // The same field sets the application badge, so a change has to go with a call of
    // updateApplicationBadge.
    [[nodiscard]] bool vaultSyncSafetyPending() const { return m_vaultSyncSafetyEvent.pending; }
    [[nodiscard]] QString vaultSyncSafetyTitle() const;
    [[nodiscard]] QString vaultSyncSafetyMessage() const;
    [[nodiscard]] QString vaultSyncSafetyReasonLabel() const;
    [[nodiscard]] QString vaultSyncSafetyLocalPath() const;
    [[nodiscard]] QString vaultSyncSafetySummary() const;
    [[nodiscard]] QString vaultSyncSafetyAffectedPathsText() const;
    [[nodiscard]] bool appSettingVaultSyncPauseOnEmptyScan() const
    {
        // Has a busy getter of its own below, since the setting is sent to the agent and stays
        // open until the answer comes.
        return m_appSettingVaultSyncPauseOnEmptyScan;
    }
    [[nodiscard]] bool appSettingPreventSleepDuringTransfers() const
    {
        return m_appSettingPreventSleepDuringTransfers;
    }
    // Derived from m_syncPauseSettingRequestId; clearing that id ends the busy state.
    [[nodiscard]] bool appSettingVaultSyncPauseBusy() const;
    [[nodiscard]] bool appSettingPreventSleepBusy() const;
    // Starts as system and is kept by the window, so there is no busy state for it.
    [[nodiscard]] QString appSettingTheme() const { return m_appSettingTheme; }
    [[nodiscard]] bool transferResourcesSupported() const { return m_transferResourcesSupported; }
    // Covers the time between setTransferResourceLimits and the agent's answer.
    [[nodiscard]] bool transferResourcesBusy() const;
    [[nodiscard]] int transferCpuWorkers() const { return m_transferCpuWorkers; }
    [[nodiscard]] int transferAvailableCpuWorkers() const { return m_transferAvailableCpuWorkers; }
    [[nodiscard]] int transferMemoryPercent() const { return m_transferMemoryPercent; }
    [[nodiscard]] QString transferResourcesError() const { return m_transferResourcesError; }

    // Write accessors of the writable properties.
    void setRelayClientEncryptionEnabled(bool value);
    // The mode, funding, name, password and retention are the options of one send. A changed
    // option can make a policy confirmation outdated, since the confirmation records the funding
    // and retention it was given for.
    void setRelayTransportMode(const QString &value);
    void setRelayCloudFunding(const QString &value);
    void setRelayCloudFriendlyName(const QString &value);
    void setRelayCloudPassword(const QString &value);
    // Takes seconds. normalizeRelayCloudRetention and clampRelayCloudRetention exist to keep the
    // value within what the service allows.
    void setRelayCloudRetentionSeconds(int value);
    // Standing agreement, as opposed to setRelayCloudPolicyAccepted, which serves a single send.
    void setRelayCloudAlwaysAgreePolicy(bool value);
    void setRelayCloudPolicyAccepted(bool value);
    // The matching getter reads the selection out of the entries model, so the value has to end up
    // there.
    void setTeamVaultAccessSelectedVaultId(const QString &value);

    // The minimum sizes come from the caller because QML knows the layout; a saved size that no
    // longer suits it can then be judged here.
    Q_INVOKABLE QVariantMap savedWindowGeometry(int minimum_width, int minimum_height) const;
    Q_INVOKABLE QVariantMap startupWindowGeometry(int preferred_width, int preferred_height,
        int preferred_minimum_width, int preferred_minimum_height) const;
    // Returns whether the geometry was stored; the minimum sizes are passed again so that the same
    // rule can apply on saving and on loading.
    Q_INVOKABLE bool saveWindowGeometry(
        int x, int y, int width, int height, int minimum_width, int minimum_height);
    Q_INVOKABLE void retryAgentConnection();
    Q_INVOKABLE void dismissBrowserInteractionPrompt();
    // A call from QML without an argument counts as started by the user, so an automatic check has
    // to pass false.
    Q_INVOKABLE bool checkForUpdates(bool user_initiated = true);
    Q_INVOKABLE bool downloadUpdate();
    Q_INVOKABLE bool installUpdate();
    Q_INVOKABLE bool copyUpdateCommand();
    Q_INVOKABLE void dismissUpdate();
    // Sends both limits at once; transferResourcesBusy is true until the answer arrives, and the
    // stored figures are what the agent reports.
    Q_INVOKABLE bool setTransferResourceLimits(int cpu_workers, int memory_percent);
    // The bool can only speak for what is decided during the call. The outcome of the sign-in
    // arrives later and shows through authStateChanged and signedInChanged.
    Q_INVOKABLE bool signIn(const QString &username, const QString &password, bool remember_me);
    Q_INVOKABLE bool beginSignIn(const QString &identifier);
    Q_INVOKABLE bool submitSignIn(
        const QString &username, const QString &password, bool remember_me);
    Q_INVOKABLE bool submitTotp(const QString &code);
    Q_INVOKABLE bool submitRecoveryCode(const QString &recovery_code);
    Q_INVOKABLE bool signOut();
    // Ends a sign-in that is still under way, which may be waiting for a second factor or for the
    // browser.
    Q_INVOKABLE void cancelSignIn();
    Q_INVOKABLE void openVerificationLink();
    Q_INVOKABLE bool registerAccount(
        const QString &username, const QString &email, const QString &password);
    Q_INVOKABLE void openRegistration();
    Q_INVOKABLE void openAccountRecovery();
    Q_INVOKABLE void openBilling();
    Q_INVOKABLE void openAccountSupport();
    Q_INVOKABLE bool copyRecoveryCodes();
    Q_INVOKABLE void downloadRecoveryCodes();
    Q_INVOKABLE void openAccountSettings();
    Q_INVOKABLE void openDesktopGuide();
    Q_INVOKABLE void openVerificationHelp();
    Q_INVOKABLE bool teamsRefresh();
    Q_INVOKABLE bool teamsSelectWorkspace(const QString &workspace_id);
    Q_INVOKABLE bool teamsOpenWorkspace(const QString &workspace_id);
    Q_INVOKABLE bool teamsRefreshMembers();
    Q_INVOKABLE bool teamsCreateTeam(const QString &team_name, bool require_same_region_members);
    Q_INVOKABLE bool teamsSaveActiveTeamSettings(
        const QString &team_name, bool require_same_region_members);
    Q_INVOKABLE bool teamsDeleteActiveTeam(const QString &confirmation);
    Q_INVOKABLE bool teamsLeaveActiveTeam();
    Q_INVOKABLE bool teamsInviteMember(const QString &email, const QString &role);
    Q_INVOKABLE bool teamsUpdateMemberRole(const QString &member_id, const QString &role);
    Q_INVOKABLE bool teamsRemoveMember(const QString &member_id);
    Q_INVOKABLE bool teamsRefreshVaultAccess();
    Q_INVOKABLE bool teamsUnlockVaultAccess(
        const QString &vault_id, const QString &secret, const QString &method);
    Q_INVOKABLE bool teamsSaveVaultAccess(
        const QString &vault_id, const QString &member_id, const QString &permission);
    Q_INVOKABLE bool teamsRemoveVaultAccess(const QString &vault_id, const QString &member_id);
    Q_INVOKABLE void teamsClearVaultAccessUnlock();
    // The request is the id that relayCloudPolicyConfirmationId gave out, so an acceptance can be
    // matched with the question it answers. remember asks for the standing agreement as well.
    Q_INVOKABLE void acceptRelayCloudPolicy(const QString &request, bool remember);
    // May be called without an id, in which case no particular confirmation is named.
    Q_INVOKABLE void dismissRelayCloudPolicy(const QString &request = {});
    Q_INVOKABLE bool updateRelayCloudPolicyPreference(bool remember);
    Q_INVOKABLE void openRelayCloudPolicy();
    Q_INVOKABLE bool transferQueuePause(const QString &queue_id);
    Q_INVOKABLE bool transferQueueResume(const QString &queue_id);
    Q_INVOKABLE bool transferQueueCancel(const QString &queue_id);
    // Works on all rows of a batch by the batch id; the three calls above take the id of a single
    // row.
    Q_INVOKABLE bool transferQueuePauseBatch(const QString &batch_id);
    Q_INVOKABLE bool transferQueueResumeBatch(const QString &batch_id);
    Q_INVOKABLE bool transferQueueCancelBatch(const QString &batch_id);
    Q_INVOKABLE bool transferQueueClearCompleted();
    // An empty id names no single row, so a call without an argument is about the failed rows as a
    // group.
    Q_INVOKABLE bool transferQueueClearFailed(const QString &queue_id = {});
    Q_INVOKABLE bool vaultSyncClearFailure(const QString &queue_id);
    Q_INVOKABLE bool vaultSyncClearAllFailures();
    Q_INVOKABLE bool relayStageFile(const QUrl &file_url);
    // Takes a QVariant because QML hands over a file selection as a list whose exact type depends
    // on the dialog or drop that produced it.
    Q_INVOKABLE bool relayStageFileUrls(const QVariant &file_urls);
    // Adds to the staged selection, whereas relayStageFileUrls sets a new one; the chosen paths
    // are kept in m_relaySelectionPaths for this.
    Q_INVOKABLE bool relayAppendFileUrls(const QVariant &file_urls);
    Q_INVOKABLE bool relayAddFolder(const QUrl &folder_url);
    Q_INVOKABLE void relayAcceptOmissions();
    Q_INVOKABLE void relayClearStagedFile();
    Q_INVOKABLE bool relayBeginTransfer();
    Q_INVOKABLE bool relayRefreshCloudOptions();
    Q_INVOKABLE bool relayConfirmFilePass();
    // Leaves the staged files alone and gives up only the question about the pass.
    Q_INVOKABLE void relayCancelFilePass();
    Q_INVOKABLE void relayOpenFilePassPurchase();
    Q_INVOKABLE void relayRefreshFilePassesAfterPurchase();
    Q_INVOKABLE void relayRetryProductContext();
    // The defaults are the unfiltered list in the order called recent, the same order that
    // m_cloudTransfersSort starts with.
    Q_INVOKABLE bool cloudTransfersRefresh(
        int funding = 0, int cleanup_state = 0, const QString &sort = QStringLiteral("recent"));
    // Continues from the stored cursor with the filters of the last refresh, so it takes no
    // arguments.
    Q_INVOKABLE bool cloudTransfersLoadMore();
    Q_INVOKABLE bool cloudTransfersRefreshStatuses();
    // Told by the view when the Cloud transfers screen is shown or left, since the controller
    // cannot see that for itself.
    Q_INVOKABLE void cloudTransfersSetVisible(bool visible);
    Q_INVOKABLE bool cloudTransfersRename(const QString &transfer_id, const QString &friendly_name);
    Q_INVOKABLE bool cloudTransfersRevoke(const QString &transfer_id);
    Q_INVOKABLE bool cloudTransfersExtendExpiry(
        const QString &transfer_id, const QString &expires_at);
    Q_INVOKABLE bool cloudLinksRefresh();
    Q_INVOKABLE bool cloudLinksForget(const QStringList &transfer_ids);
    Q_INVOKABLE bool cloudLinksCopy(const QString &transfer_id);
    Q_INVOKABLE bool cloudTransfersManage(const QString &transfer_id, const QString &workspace_id);
    Q_INVOKABLE bool cloudTransfersFocusMetadata(const QString &transfer_id);
    Q_INVOKABLE bool relayPrepareDownload(const QString &download_link);
    Q_INVOKABLE bool relaySubmitDownloadPassword(const QString &password);
    Q_INVOKABLE void relayResetDownloadPreparation();
    Q_INVOKABLE bool relayBeginDownload(const QString &download_link, const QUrl &output_file_url);
    // The last two arguments are positional: a caller with a password has to give the current
    // directory too, even if it is empty.
    Q_INVOKABLE bool relayBeginBundleDownload(const QString &download_link,
        const QUrl &destination_directory_url, const QUrl &current_directory_url = {},
        const QString &password = {});
    Q_INVOKABLE bool relayCancelTransfer(const QString &transfer_id);
    Q_INVOKABLE bool relayResumeTransfer(const QString &transfer_id);
    // Needs both ids, because a child is only known within its bundle.
    Q_INVOKABLE bool relayRetryBundleChild(const QString &transfer_id, const QString &child_id);
    Q_INVOKABLE bool relayCopyShareUrl(const QString &transfer_id);
    Q_INVOKABLE bool setAppSettingTheme(const QString &theme);
    Q_INVOKABLE void setSidebarCollapsed(bool collapsed);
    Q_INVOKABLE void setVerificationExportsEnabled(bool enabled);
    Q_INVOKABLE bool vaultRefresh();
    // Without force a panel that was refreshed a moment ago may be skipped by the throttle.
    Q_INVOKABLE bool vaultRefreshPanel(const QString &panel, bool force = false);
    Q_INVOKABLE bool vaultSelectWorkspace(const QString &workspace_id);
    // remember_password is off unless asked for, so a call with two arguments leaves nothing
    // behind for a later unlock.
    Q_INVOKABLE bool vaultUnlockKeyMaterial(
        const QString &secret, const QString &method, bool remember_password = false);
    // The defaults describe an ordinary Vault; the intake options only matter once vault_intake is
    // true. Human verification is on by default, and the 30 days apply only with auto_expire.
    // Several booleans follow each other, so a swapped pair compiles without a complaint.
    Q_INVOKABLE bool vaultCreateVault(const QString &name, const QString &team_id,
        const QString &passphrase, const QString &passphrase_confirm,
        const QString &recovery_phrase, bool vault_intake = false,
        const QString &vault_intake_instructions = {}, bool require_sender_note = false,
        bool require_access_code = false, const QString &access_code = {},
        bool require_human_verification = true, bool auto_expire = false,
        int expire_after_days = 30, bool notify_on_upload = false,
        const QString &notify_targets_text = {}, bool allow_directory_uploads = false,
        const QString &max_upload_size_text = {});
    Q_INVOKABLE QString vaultGenerateRecoveryPhrase();
    Q_INVOKABLE bool vaultCopyRecoveryPhrase(const QString &phrase);
    Q_INVOKABLE void vaultLock();
    Q_INVOKABLE bool vaultOpenEntry(const QString &object_id);
    Q_INVOKABLE bool vaultNavigateUp();
    Q_INVOKABLE bool vaultNavigateToBreadcrumb(const QString &object_id);
    Q_INVOKABLE void vaultOpenInBrowser();
    // Const and without a request: it asks about the listing at hand and does not fetch anything.
    Q_INVOKABLE bool vaultEntryVisible(const QString &object_id) const;
    Q_INVOKABLE bool vaultSelectEntry(const QString &object_id);
    Q_INVOKABLE void vaultSetBatchSelectionMode(bool enabled);
    Q_INVOKABLE void vaultSetShowVersions(bool enabled);
    Q_INVOKABLE bool vaultToggleEntrySelection(const QString &object_id);
    // Sets a given state, whereas the toggle above inverts the present one. Repeating this call
    // changes nothing more.
    Q_INVOKABLE bool vaultSetEntryChecked(const QString &object_id, bool checked);
    Q_INVOKABLE bool vaultSelectEntryRange(const QString &object_id);
    Q_INVOKABLE void vaultClearSelection();
    Q_INVOKABLE void vaultSelectAllVisibleEntries();
    Q_INVOKABLE bool vaultSearch(const QString &query);
    Q_INVOKABLE bool vaultClearSearch();
    Q_INVOKABLE bool vaultUploadFile(const QUrl &file_url);
    Q_INVOKABLE bool vaultUploadFileUrls(const QVariant &file_urls);
    Q_INVOKABLE bool vaultUploadFolder(const QUrl &folder_url);
    // First half of the folder upload: it fills the preview fields. vaultConfirmFolderUpload sends
    // what was previewed, and vaultCancelFolderUploadPreview gives it up.
    Q_INVOKABLE bool vaultPrepareFolderUploadPreview(const QUrl &folder_url);
    Q_INVOKABLE bool vaultConfirmFolderUpload();
    Q_INVOKABLE void vaultCancelFolderUploadPreview();
    Q_INVOKABLE bool vaultRequestVerificationExport();
    // The version goes along with the id, so the export is about the version that the user was
    // warned about and not about one uploaded in between.
    Q_INVOKABLE bool vaultBeginVerificationExport(
        const QString &object_id, int object_version, const QUrl &directory);
    Q_INVOKABLE void vaultCancelVerificationExport();
    Q_INVOKABLE bool vaultRequestDownload(const QString &object_id);
    Q_INVOKABLE bool vaultRequestSelectedDownload();
    Q_INVOKABLE bool vaultBeginDownload(const QString &object_id, const QUrl &output_file_url);
    Q_INVOKABLE bool vaultBeginSelectedDirectoryDownload(const QUrl &destination_directory_url);
    Q_INVOKABLE bool vaultCreateFolder(const QString &folder_name);
    Q_INVOKABLE bool vaultRenameEntry(const QString &object_id, const QString &new_name);
    // Starts the move by recording the object, which is what turns vaultMoveMode on; one of the
    // two commits or vaultCancelMove ends it.
    Q_INVOKABLE bool vaultBeginMove(const QString &object_id);
    Q_INVOKABLE bool vaultBeginMoveSelected();
    Q_INVOKABLE bool vaultCommitMoveHere();
    // Walks through the destination listing only. The main browser keeps its folder, as the two
    // have separate models and paths.
    Q_INVOKABLE bool vaultBrowseMoveDestination(const QString &object_id);
    Q_INVOKABLE bool vaultMoveDestinationUp();
    Q_INVOKABLE bool vaultCommitMoveDestination();
    Q_INVOKABLE void vaultCancelMove();
    // delete_now is the caller's choice between immediate and delayed deletion; it has no default,
    // so it has to be made explicitly.
    Q_INVOKABLE bool vaultDeleteEntry(const QString &object_id, bool delete_now);
    Q_INVOKABLE bool vaultDeleteSelected(bool delete_now);
    Q_INVOKABLE bool vaultRestoreEntry(const QString &object_id);
    Q_INVOKABLE bool vaultRestoreSelected();
    Q_INVOKABLE bool vaultRefreshShareLinks();
    // The two limits are plain integers given by the view with each link; they are not kept in the
    // controller.
    Q_INVOKABLE bool vaultCreateShareLink(
        const QString &object_id, int expires_in_days, int max_downloads);
    Q_INVOKABLE bool vaultRevokeShareLink(const QString &share_link_id);
    Q_INVOKABLE bool vaultCopyShareLink(const QString &share_link_id);
    Q_INVOKABLE bool vaultOpenShareLink(const QString &share_link_id);
    Q_INVOKABLE bool vaultRefreshActivity();
    Q_INVOKABLE bool vaultActivityPreviousPage();
    Q_INVOKABLE bool vaultActivityNextPage();
    Q_INVOKABLE bool vaultRefreshSettings();
    Q_INVOKABLE bool vaultRefreshVaultIntakees();
    // Comes before vaultDeleteActiveVault: it settles whether a second factor has to be asked for.
    Q_INVOKABLE bool vaultPrepareVaultDeleteAction();
    Q_INVOKABLE bool vaultDeleteActiveVault(bool delete_now, const QString &credential);
    Q_INVOKABLE bool vaultRestoreActiveVault();
    // Sends the complete set of settings, so a form has to pass the unchanged values as well.
    // There are no defaults, which keeps a forgotten argument from resetting something.
    Q_INVOKABLE bool vaultSaveSettings(const QString &display_name, bool versioning_enabled,
        int keep_revision_count, bool branding_enabled, const QString &branding_display_name,
        const QString &vault_intake_instructions, bool require_sender_note,
        bool require_access_code, const QString &access_code, bool require_human_verification,
        bool auto_expire, int expire_after_days, bool notify_on_upload,
        const QString &notify_targets_text, bool allow_directory_uploads,
        const QString &max_upload_size_text);
    Q_INVOKABLE bool vaultUploadBrandingLogo(const QUrl &logo_file_url);
    Q_INVOKABLE bool vaultRemoveBrandingLogo();
    Q_INVOKABLE bool vaultCopyVaultIntakeLink(const QString &vault_intake_id);
    Q_INVOKABLE bool vaultOpenVaultIntake(const QString &vault_intake_id);
    // Takes a link to an intake that need not belong to the signed-in account; the result goes
    // into m_publicVaultIntake, apart from the own Vault's settings.
    Q_INVOKABLE bool vaultLoadPublicVaultIntake(const QString &vault_intake_link);
    Q_INVOKABLE bool vaultUploadPublicVaultIntakeFile(
        const QUrl &file_url, const QString &sender_note, const QString &access_code);
    Q_INVOKABLE bool vaultUploadPublicVaultIntakeFileUrls(
        const QVariant &file_urls, const QString &sender_note, const QString &access_code);
    Q_INVOKABLE bool vaultUploadPublicVaultIntakeFolder(
        const QUrl &folder_url, const QString &sender_note, const QString &access_code);
    Q_INVOKABLE bool vaultReopenPublicVaultIntakeVerification();
    Q_INVOKABLE bool vaultOpenPublicVaultIntake();
    Q_INVOKABLE bool vaultEnableSync(const QUrl &folder_url);
    Q_INVOKABLE bool vaultDisableSync();
    Q_INVOKABLE bool vaultPauseSync();
    Q_INVOKABLE bool vaultResumeSync();
    // Stops the running pass, while vaultPauseSync and vaultDisableSync concern the root itself.
    Q_INVOKABLE bool vaultCancelSync();
    Q_INVOKABLE bool vaultSyncNow();
    Q_INVOKABLE bool retryVaultSyncContext();
    Q_INVOKABLE bool refreshVaultSyncTrash();
    Q_INVOKABLE bool emptyVaultSyncTrash();
    Q_INVOKABLE bool restoreVaultSyncTrashBatch(const QString &batch_id);
    // Restores chosen files of one batch; the paths are relative, so they mean something only
    // together with the batch id.
    Q_INVOKABLE bool restoreVaultSyncTrashFiles(
        const QString &batch_id, const QVariant &relative_paths);
    // This and the revert below are the two answers to a pending safety review, the state that
    // puts 1 on the application badge.
    Q_INVOKABLE bool vaultSyncSafetyApply();
    Q_INVOKABLE bool vaultSyncSafetyRevert();
    Q_INVOKABLE bool setAppSettingVaultSyncPauseOnEmptyScan(bool enabled);
    Q_INVOKABLE bool setAppSettingPreventSleepDuringTransfers(bool enabled);
    Q_INVOKABLE bool setVaultSyncRestoreLocalDeletes(bool enabled);
    // Days, shown by vaultSyncTrashRetentionDays. The value takes effect only where automatic
    // pruning is enabled as well.
    Q_INVOKABLE bool setVaultSyncTrashRetentionDays(int days);
    Q_INVOKABLE bool setVaultSyncTrashAutoPruneEnabled(bool enabled);

signals:
    // Serves the busy flag, the message and the error flag of the recovery code export, so the
    // three can change as one.
    void recoveryCodesActionChanged();
    void cloudTransfersChanged();
    void savedCloudLinksChanged();
    void cloudTransferManagementScopeChanged();
    // Carries the workspace along with the transfer, since the transfer may belong to another
    // workspace than the active one.
    void cloudTransferManagementRequested(const QString &transfer_id, const QString &workspace_id);
    // Serves two properties, the status text and the address of a failed page, because the second
    // is derived from the first.
    void statusTextChanged();
    void signedInChanged();
    void accountIdentityChanged();
    // One signal for the whole sign-in form. Emit it after all the fields have been set, or
    // bindings see a half-changed state.
    void authStateChanged();
    void transferQueueStateChanged();
    // Makes every relay property with this signal be read again. That is convenient but not cheap,
    // so the setters emit only on a real change where they compare.
    void relayStateChanged();
    // Also read by workspaceContextText and vaultCreateTargets, so it matters outside the teams
    // screen.
    void teamsStateChanged();
    // The widest signal here: besides the Vault browser it serves settings, intake, sync and even
    // the sidebar flag.
    void vaultStateChanged();
    void vaultSettingsRevisionChanged();
    // Tells the form that its own save has ended, which vaultStateChanged cannot say because it
    // has many causes.
    void vaultSettingsSaveFinished(bool success);
    void vaultSettingsRefreshFinished(bool success);
    void vaultSearchStateChanged();
    void updateStateChanged();
    void agentStateChanged();
    void browserInteractionPromptChanged();
    // Stands for the window's own settings and for those that the agent keeps, including the sync
    // trash settings.
    void appSettingsChanged();
    void transferResourcesChanged();
    // Serves the texts of the safety review; the badge is not bound to it and has to be updated by
    // a direct call.
    void vaultSyncSafetyChanged();
    void vaultSyncConditionsChanged();
    void vaultSyncReviewActionStateChanged();
    // Asks the view to let the user choose a place. The link travels with it because
    // relayBeginDownload needs it back together with the chosen file.
    void relayDownloadSaveRequested(const QString &download_link, const QUrl &suggested_file_url,
        const QUrl &suggested_folder_url, const QString &suggested_file_name);
    void relayBundleDownloadQueued(const QString &download_link);
    // The counterpart for bundles, which need a folder and not a file name; the answer goes to
    // relayBeginBundleDownload.
    void relayBundleDownloadDirectoryRequested(
        const QString &download_link, const QUrl &suggested_folder_url);
    void relayTransferFocusRequested(const QString &transfer_id);
    // Has no argument: the confirmation to answer is read from relayCloudPolicyConfirmationId.
    void relayCloudPolicyAcceptanceRequired();
    void relayTransferStarted(const QString &direction, const QString &download_link);
    // Asks for consent before an export. The id and version are given back to
    // vaultBeginVerificationExport with the chosen directory.
    void vaultVerificationExportWarningRequested(const QString &object_id, int object_version,
        const QString &package_name, const QString &key_name);
    // The suggestion consists of a file, a folder and a name, so the view can fill a dialog that
    // accepts only one of them; vaultBeginDownload takes the choice.
    void vaultDownloadSaveRequested(const QString &object_id, const QUrl &suggested_file_url,
        const QUrl &suggested_folder_url, const QString &suggested_file_name);
    // Names no objects, because vaultBeginSelectedDirectoryDownload works on the current
    // selection.
    void vaultSelectedDownloadDirectoryRequested(const QUrl &suggested_folder_url);
    void vaultTransferQueued();

private:
    // Lets the tests reach private state and the seams below without widening the public
    // interface.
    friend class DesktopAppControllerTestAccess;

    // Agent connection.
    void initializeAgentStatus(vorlen::desktop::DesktopAgentStartupResult startup);
    // Called from the constructor before the startup result is moved away.
    void setAgentEndpointName(const QString &name);
    void startAgentStatusClient();
    // The answer is matched through m_subscribeRequestId; after that, snapshots and events keep
    // the window current.
    void requestAgentSubscribe();
    // Opens the period in which a lost link counts as reconnecting and not as an issue; the
    // single-shot timer limits it to five seconds.
    void beginAgentReconnectGrace(bool reconnectNow);
    void noteAgentLinkLost();
    // Compares the pid in a snapshot with the one whose link was lost, which is how a restarted
    // agent is told from a link that merely dropped.
    void noteAgentProcess(qint64 pid);
    // Runs when the grace timer ends without a restored link; until then agentIssueVisible stays
    // false.
    void handleAgentReconnectGraceTimeout();
    void completeAgentReconnectSnapshot();
    // Takes the text that the view will show, so it is for an end of the link that the user should
    // see.
    void setAgentDisconnected(const QString &message);
    void handleAgentConnectionChanged(bool connected);
    void handleAgentTransportError(const QString &message);
    // Ends a start that gave no result, so the window does not show a starting agent for ever.
    void handleAgentStartDeadline();
    // Gives up the pending single-file receive; its counterpart below does so for a bundle. Both
    // ids block new receives while they are set.
    void abandonRelayBeginReceive();
    void abandonRelayBundleReceive();
    // Writes only a different text. Go through it and not through the field, or statusTextChanged
    // is missed.
    void setStatusText(const QString &text);
    void setAuthBusy(bool busy);
    void setAuthError(const QString &error);

    // Senders and dispatch.
    bool sendAgentAuthAction(
        const QString &method, const QJsonObject &params, QString *requestId = nullptr);
    // The sign-in members' shared steps.
    void clearAuthFlow();
    // Returns a bool so that a caller can report the failure and leave in one statement.
    bool reportAuthContactFailure();
    bool sendAuthRequestOrUndo(const QString &method, const QJsonObject &params);
    bool startSignInRequest(const QString &method, const QJsonObject &params);
    bool submitSecondFactor(
        const QString &method, const QString &key, const QString &value, bool authenticator);
    bool sendAgentTeamsRefreshWorkspaces();
    bool sendAgentTeamsSelectWorkspace(const QString &workspaceId);
    bool sendAgentTeamsRefreshMembers();
    bool sendAgentTeamsRefreshVaultAccess();
    // The surface is handed over with the request, so the answer appears beside the list on which
    // the action was started.
    bool sendAgentTeamsAction(
        const QString &method, const QJsonObject &params, TeamsActionSurface surface);
    // The team administration members' shared steps.
    [[nodiscard]] const vorlen::desktop::teams::TeamWorkspace *activeTeamWorkspace() const;
    bool ensureActiveTeamAccess(bool requireTeam);
    bool failTeamsAction(const QString &message);
    bool sendTeamsAdministration(const QString &method, const QJsonObject &params);
    // The teams state the agent's snapshots fill, and its resets.
    void applyAgentTeamsSnapshot(const QJsonObject &section);
    // Takes a pointer and not a reference, since there may be no row for the active workspace.
    void applyActiveWorkspace(const vorlen::desktop::teams::TeamWorkspace *row);
    [[nodiscard]] QString appliedWorkspaceKey(
        const vorlen::desktop::teams::TeamWorkspace *row) const;
    // Called after a sign-in, when the lists of the former session are no longer valid.
    void refreshTeamsAfterAuth();
    void clearTeamsState();
    // Brings the workspace fields back to where they start: private and with access ready, but
    // without rights.
    void resetActiveWorkspaceFields();
    void clearTeamMembersState();
    // Concerns the Vault access view as a whole; clearTeamVaultAccessUnlock gives up the unlock
    // alone.
    void clearTeamVaultAccessState();
    void clearTeamVaultAccessUnlock();
    // The three message setters name their surface in the function;
    // setTeamsActionMessageForSurface does the same for a surface known only at run time.
    void setTeamsActionMessage(const QString &message, bool error);
    void setTeamMembersActionMessage(const QString &message, bool error);
    void setTeamVaultAccessActionMessage(const QString &message, bool error);
    void notifyTeamsStateChanged();
    // The member and Vault access members' shared steps.
    [[nodiscard]] QString teamManagementRefusal(const QString &signedOutText,
        const QString &noTeamText, bool rowsFound, const QString &permissionText) const;
    // The members list and the Vault access list load alike; only their own state differs.
    bool refreshTeamList(const QString &signedOutText, const QString &permissionText,
        void (DesktopAppController::*setLoading)(bool),
        void (DesktopAppController::*setError)(const QString &),
        void (DesktopAppController::*setActionMessage)(const QString &, bool),
        bool (DesktopAppController::*send)());
    // Shows the reason and returns a bool, so a guard can refuse in a single return statement.
    bool refuseTeamMembersAction(const QString &message);
    // False, with the reason shown on the members surface, unless a member action may start now.
    bool teamMembersActionAllowed(const QString &permissionText);
    bool refuseTeamVaultAccessAction(const QString &message);
    bool sendTeamsAccessAction(
        const QString &method, const QJsonObject &params, TeamsActionSurface surface);
    bool sendAgentRelayAction(const QString &method, const QJsonObject &params);
    // The key says which workspace and routing the context is for, so an answer that comes after a
    // switch can be recognised as outdated.
    bool sendAgentRelayProductContextRefresh(
        const QString &key, const QString &workspaceId, bool force);
    bool sendAgentRelayBeginSend(const QJsonObject &params);
    // requestId is optional: pass a pointer when the answer to this one request has to be told
    // apart from other Vault answers.
    bool sendAgentVaultAction(
        const QString &method, const QJsonObject &params, QString *requestId = nullptr);
    bool sendAgentTransferQueueAction(
        const QString &method, const QJsonObject &params, QString *requestId = nullptr);
    bool sendAgentUpdateAction(const QString &method, const QJsonObject &params);
    // Asks the client itself. m_agentConnected is what the window shows and may lag behind it.
    [[nodiscard]] bool agentClientConnected() const;
    // The lowest sender: it returns the id under which the answer will arrive, which callers store
    // in one of the request fields. Those fields are what later gives the answer its meaning.
    QString sendAgentRequest(const QString &method, const QJsonObject &params);
    // Entry point for answers and failures alike; the id in the response leads to the field that
    // was waiting for it.
    void handleAgentRequestFinished(const vorlen::desktop::ipc::RpcResponse &response);
    void handleTrackedAgentResponse(const vorlen::desktop::ipc::RpcResponse &response);
    // A link that drops takes open answers with it. During the reconnect phase such a loss should
    // not turn into an error for the user.
    bool forgetLostAnswerWhileReconnecting(const vorlen::desktop::ipc::RpcResponse &response);
    // Only named here and defined in the source, which is enough because the functions below take
    // it by reference.
    struct AgentRequestMatch;
    // wellFormed separates an answer that reports a failure from one that could not be read; the
    // context key says which workspace a relay failure belongs to.
    void routeAgentFailure(const AgentRequestMatch &match, const QString &requestedContextKey,
        const QString &failure, bool wellFormed);
    void handleAccountCommand(const QJsonObject &command);
    // Receives the match as well as the response, so the purpose of the request does not have to
    // be worked out a second time.
    void handleAgentSuccess(
        const vorlen::desktop::ipc::RpcResponse &response, const AgentRequestMatch &match);
    void quitApplicationSoon();
    void applyCloudTransfersPage(const QJsonObject &result);
    void applyDownloadMetadata(const QJsonObject &metadata);
    void applyCloudOptions(const QJsonObject &result);
    // Takes the workspace the question was about, since the active one may have changed before the
    // failure arrived.
    void applyCloudOptionsFailure(
        const QString &workspaceId, const QString &failure, bool wellFormed);
    // Removes the shown error only if it came from the options check, which
    // m_relayErrorFromCloudOptions records.
    void clearCloudOptionsRelayError();
    void applyCloudTransferStatus(const vorlen::desktop::ipc::RpcResponse &response);
    void applyCloudTransferFocusMetadata(const vorlen::desktop::ipc::RpcResponse &response);
    // One function for listing and forgetting, since both answers leave a saved list to show.
    void applySavedCloudLinks(const vorlen::desktop::ipc::RpcResponse &response, bool forget);
    void applyVaultShareLink(const QJsonObject &result, bool open);
    void applyVaultMoveDestination(const QJsonObject &result);
    // The scope holds the filters that were set when the action began. If they have changed, the
    // refresh would bring a list that nobody is looking at.
    void refreshCloudTransfersAfterAction(const QJsonObject &scope, const QString &focusId);
    void clearRelayStagedSelection();
    void invalidateCloudTransferManagementState(bool resetAvailability);
    // Undoes a workspace switch that failed, going back to m_vaultPreviousWorkspaceId and showing
    // the message.
    void restorePreviousVaultWorkspace(const QString &message);

    // Vault window state: snapshot intake, refreshes, workspace shell, browsing, selection and
    // settings.
    // `sequence` is the snapshot's; 0 when unknown, which replaces the transfers whole.
    void applyAgentVaultSnapshot(const QJsonObject &vault, qint64 sequence = 0);
    // Installs a whole list, so the sequence matters: deltas newer than the list must not be lost
    // through it.
    void replaceVaultTransfers(const QJsonArray &listed, qint64 sequence);
    void clearVaultState();
    void refreshVaultAfterAuth();
    void resetVaultActivityState();
    void setVaultAdminError(const QString &text);
    void setVaultUnlockError(const QString &text);
    // The clock of the throttle in milliseconds. It is read through one function, so a test that
    // sets m_vaultClock governs all of it.
    [[nodiscard]] qint64 vaultNowMs() const;
    // Maps what QML passes to one of the known panels, so the functions below need not deal with
    // stray spellings.
    [[nodiscard]] QString normalizedVaultPanel(const QString &panel) const;
    [[nodiscard]] QStringList vaultRefreshDomainsForPanel(const QString &panel) const;
    [[nodiscard]] QStringList normalizedVaultRefreshDomains(const QStringList &domains) const;
    // Only asks and records nothing. The mark is a call of its own, so a refresh that was never
    // sent does not start the waiting period.
    [[nodiscard]] bool vaultRefreshDomainsThrottled(const QStringList &domains, qint64 now) const;
    // Takes the time as an argument; giving it the value that was used for the question above
    // keeps both on one instant.
    void markVaultRefreshDomainsRequested(const QStringList &domains, qint64 now);
    // The entry point for refreshes. What cannot be sent now is kept in the m_vaultRefresh fields,
    // which mirror these four arguments.
    bool requestVaultRefreshDomains(
        const QStringList &domains, const QString &reason, bool force, bool showLoading);
    // Sends without asking the throttle, so it is for callers that have already decided.
    bool sendVaultRefreshDomainsNow(
        const QStringList &domains, const QString &reason, bool force, bool showLoading);
    // Sends what was held back. The collected domains, reason and flags have to be emptied with
    // it, or they would be sent a second time.
    bool flushPendingVaultRefresh();
    void applyVaultWorkspaceShell(
        const vorlen::desktop::vault::VaultWorkspace *workspace, bool loading);
    // Turns a link from the service into one that can be opened or copied; it resolves and does
    // not check that the page exists.
    [[nodiscard]] QString resolveVaultPublicShareUrl(const QString &url) const;
    // Takes an optional size, so that no limit and a limit of 0 bytes can be told apart.
    [[nodiscard]] QString formatVaultSizeText(std::optional<long long> bytes) const;
    bool copyTextThroughClipboardWriter(const QString &text);
    // Browsing and search.
    bool loadVaultBrowserForFolder(const QString &objectId, const QString &scopeObjectId,
        int missingFolderPolicy, bool clearSearch, const QString &displayName);
    // Rebuilds the visible rows. preserveSelection keeps the user's choice when the same folder is
    // shown again; a different folder calls for false.
    void refreshVaultVisibleEntries(bool preserveSelection);
    void setVaultSearchState(bool active, const QString &query, const QString &previousObjectId);
    void clearVaultSearchState();
    // The two flags separate emitting from forgetting the request, so a caller that resets more
    // state can announce everything once.
    void clearVaultNavigationState(bool notify, bool forgetRequest);
    // Returns whether the answer belonged to the navigation that is still wanted. An answer to an
    // abandoned navigation must not change the folder shown.
    bool finishVaultNavigationRequest(const QString &requestId);
    bool ensureVaultUnlockedForAction();
    // Selection.
    void clearVaultSelectionState(bool keepBatchMode);
    // The checked ids of the batch mode are a list beside the single selection;
    // effectiveVaultSelection joins the two into one answer.
    void setVaultCheckedObjectIds(const QStringList &ids);
    void setVaultSelectedObjectId(const QString &id);
    // Returns copies, so the entries stay valid when a snapshot replaces the listing during an
    // action.
    [[nodiscard]] std::vector<vorlen::desktop::vault::VaultEntry> effectiveVaultSelection() const;
    [[nodiscard]] QStringList effectiveVaultSelectedObjectIds() const;
    void sendVaultIntakeSenderNoteRequest(const QString &objectId);
    // Settings.
    void applyVaultSettingsState(const vorlen::desktop::vault::VaultSettings &settings);
    // Ends with the defaults of the settings type, so no value of the previous Vault is left on
    // the form.
    void clearVaultSettingsState();
    // Owned by the action features; built here because the resets call them.
    void clearVaultFolderUploadPreparing(bool notify);
    // The notify argument lets a larger reset stay silent and emit a single signal at its end.
    void clearVaultMoveDestinationState(bool notify);
    void clearPendingVaultShareLinkResolutions();
    // Vault actions: the write guard and the busy-flag protocol they share, uploads with the
    // folder walk, moves, share links and the public Vault Intake.
    bool vaultWriteGuard();
    // A weaker test than vaultWriteGuard: downloading needs the keys but not the right to write.
    bool ensureVaultUnlockedForDownload();
    bool openVaultMoveDestinationBrowser();
    bool runVaultAction(const QString &method, const QJsonObject &params,
        QString *requestId = nullptr);
    // For actions on the listed entries, as against the general runVaultAction; both return
    // whether the request was sent.
    bool runVaultEntriesAction(const QString &method, const QJsonObject &params);
    // Hands work to the transfer queue, where the progress shows, and does not wait for the
    // transfer itself.
    bool queueVaultTransfer(const QString &method, const QJsonObject &params);
    bool vaultBrandingGuard();
    // The two texts cover the two refusals: nothing is selected, or what is selected awaits
    // deletion.
    bool usableVaultSelection(const std::vector<vorlen::desktop::vault::VaultEntry> &selection,
        const QString &emptyText, const QString &pendingText);
    // Takes the setter of a loading flag as a pointer to a member function, so share links and
    // administration can use one path with their own flag.
    bool sendVaultAdminRequest(void (DesktopAppController::*setFlag)(bool), const QString &method,
        const QJsonObject &params, QString *requestId = nullptr);
    // Static and given its path, so it serves the breadcrumb of the browser and that of the move
    // destination without knowing which one it builds.
    [[nodiscard]] static QVariantList vaultFolderPathItems(
        const std::vector<vorlen::desktop::vault::VaultFolder> &path, const QString &currentId);
    bool scanVaultFolderUpload(const QUrl &folderUrl, bool notify);
    void clearVaultFolderUploadPreview();
    [[nodiscard]] QJsonObject vaultFolderUploadParams(const QString &batchId) const;
    // Measures the request that vaultFolderUploadParams would build. A folder with very many
    // entries makes a large message, and its size has to be known before it is sent.
    [[nodiscard]] qint64 vaultFolderUploadParamsSize(const QString &batchId) const;
    bool loadVaultMoveDestinationFolder(const QString &folderObjectId);
    void applyVaultMoveDestinationBrowser(const vorlen::desktop::vault::VaultBrowser &browser);
    bool refuseVaultMoveCommit(const QString &text);
    // open decides between opening the resolved link and copying it; it is remembered with the
    // request because the answer carries only the link.
    bool resolveVaultShareLink(const QString &shareLinkId, bool open);
    bool sendVaultActivityPage(const QString &direction);
    bool queuePublicVaultIntakeUploadBatch(const QList<QUrl> &fileUrls, const QUrl &folderUrl,
        const QString &senderNote, const QString &accessCode);
    void clearPublicVaultIntakeVerification();
    // Called once a second by the repeating timer, so it has to stop the timer itself when nothing
    // is pending.
    void pollPublicVaultIntakeVerification();
    void setVaultPublicVaultIntakeError(const QString &text);
    // Not const, since it updates the cache of decoded entries while it works.
    [[nodiscard]] std::vector<vorlen::desktop::vault::VaultEntry> decodeVaultEntries(
        const QJsonArray &entries);

    // Snapshots and events.
    void handleAgentEvent(const vorlen::desktop::ipc::RpcEvent &event);
    // Carries the sequence number along with the content, as only the number tells whether the
    // snapshot is newer than what the window holds.
    void applyAgentSnapshot(const QJsonObject &snapshot, qint64 sequence);
    // `sequence` is the snapshot's; 0 when unknown.
    void applyAgentSnapshotSections(const QJsonObject &snapshot, bool firstOfLink, qint64 sequence);
    // Compares with the highest snapshot applied on this connection. Numbers of an earlier
    // connection mean nothing here.
    [[nodiscard]] bool agentEventIsStale(qint64 sequence) const;
    void applyAgentSessionSnapshot(const QJsonObject &section);
    void applyAgentAuthSnapshot(const QJsonObject &section);
    // `sequence` is the snapshot's; 0 when unknown, which replaces the transfers whole.
    void applyAgentRelaySnapshot(const QJsonObject &section, qint64 sequence = 0);
    // Brings the limits, passes and account settings for one workspace; a send that waits for its
    // limits can then go on.
    void applyAgentRelayProductContext(const QJsonObject &context);
    // The key is compared with the one the waiting send started from, so a send is not continued
    // under the limits of another workspace.
    void continueRelayBeginAfterContext(const QString &key, quint64 revision);
    // `sequence` is the snapshot's; 0 for a reset delta, which never ends a Vault Sync record.
    void applyAgentTransferQueueSnapshot(
        const QJsonObject &section, bool firstOfLink = false, qint64 sequence = 0);
    void applyAgentUpdatesSnapshot(const QJsonObject &section);
    void applyAgentTransferResources(const QJsonObject &section);
    void applyAgentPowerSnapshot(const QJsonObject &section);
    void setAccountEmail(const QString &email);
    // Goes beyond the flag: the sign-in state also decides which texts and retries are allowed.
    void setSignedIn(bool value);

    // Transfer deltas and the mirrors they patch.
    // `sequence` is the event's; 0 when unknown.
    void applyAgentTransferQueueDelta(const QJsonObject &payload, qint64 sequence = 0);
    // What still applies of a transfer-queue delta older than the applied snapshot.
    void applyLateTransferQueueDeltaRemovals(const QJsonObject &payload);
    // Takes the new figures of a delta. Rows that arrive one by one were counted as omitted
    // before, so without this they would be counted twice.
    void lowerTransferQueueOmitted(const QJsonObject &figures);
    void lowerOmittedTiles(const QJsonObject &payload,
                           const vorlen::desktop::DesktopTransferQueueTileCounts &relayHeld,
                           const vorlen::desktop::DesktopTransferQueueTileCounts &vaultHeld);
    // `sequence` is the event's; 0 when unknown.
    void applyAgentRelayTransfersDelta(const QJsonObject &payload, qint64 sequence = 0);
    // The same treatment for Vault transfers, with a sequence record of their own.
    void applyAgentVaultTransfersDelta(const QJsonObject &payload, qint64 sequence = 0);
    // False when the list is older than the one the window holds, which it then keeps.
    bool installRelayTransferList(const QJsonArray &transfers, qint64 sequence);
    [[nodiscard]] QString refreshRelayTransfersFromMirror();
    // A record sits in several containers: the hash by id, the order list and the lookup tables.
    // Removing it from one of them alone would leave dangling ids.
    void removeTransferQueueRecord(const QString &queueId);
    // The order is kept as a list and as a set of its ids, and both have to lose the entry.
    void eraseTransferQueueOrder(const QString &queueId);
    // The agent removed row `rowId` of the resumable relay transfer held as `heldId`.
    void removeRelayQueueRow(const QString &heldId, const QString &rowId, qint64 sequence);
    // Has to run while the record still holds its transfer and resume ids, since those are the
    // keys of the tables to be cleared.
    void clearTransferQueueRecordIndexes(const vorlen::desktop::DesktopTransferQueueRecord &record);
    // Taken by value, so the caller's record can be moved in. persist separates new information
    // from a record that is only being put back.
    void upsertTransferQueueRecord(vorlen::desktop::DesktopTransferQueueRecord record, bool persist);
    // `delta` is the sequence of the delta that brought the records, which names them; 0 when
    // unknown, which names nothing.
    void upsertTransferQueueRecords(const QJsonObject &payload, qint64 delta = 0);
    // Opens a bracket around several changes to the lists; each begin needs its end, as the depth
    // is counted.
    void beginTransferUiBatch();
    void endTransferUiBatch();
    // Immediate asks for the refresh now; otherwise the request is left pending for the timer, and
    // several requests end in one rebuild.
    void requestTransferQueueModelRefresh(bool immediate);
    // Does the work directly. The timer's handler clears the pending flag first and then calls it.
    void refreshTransferQueueModelNow();
    [[nodiscard]] bool isVaultSyncQueueRecord(
        const vorlen::desktop::DesktopTransferQueueRecord &record, const QString &rootId) const;
    // h102-queuewin: Vault Sync work in the transfer list, its progress and failure clearing.
    [[nodiscard]] bool isVaultSyncTransferSnapshot(
        const vorlen::desktop::vault::VaultTransferSnapshot &snapshot, const QString &rootId) const;
    // The root whose work the queue and the progress bar should show; both need the same answer.
    [[nodiscard]] QString transferQueueSyncRootId() const;
    [[nodiscard]] VaultSyncQueueSummary vaultSyncQueueSummary(const QString &rootId) const;
    // Asks about a given root and not simply the current one, since queue rows can belong to
    // another.
    [[nodiscard]] bool syncRootPaused(const QString &rootId) const;
    // One queue row for Vault Sync work, with what is needed to place it and to count it.
    struct VaultSyncQueueRow
    {
        DesktopTransferQueueItem item;
        // Starts at -1, which is no position in a list, so a row without a place can be told from
        // one in first place.
        qsizetype orderIndex = -1;
        bool countsCompleted = false;
    };
    // Takes a list of ids because several records can be folded into one row; no value means that
    // there is nothing to show for them.
    [[nodiscard]] std::optional<VaultSyncQueueRow> vaultSyncQueueRow(const QStringList &ids) const;
    bool sendVaultSyncReviewClearAction(const QJsonObject &parameters);
    void setVaultSyncReviewActionError(const QString &text);
    [[nodiscard]] QString queueIdForRelayResume(
        vorlen::desktop::relay::RelayTransferDirection direction, const QString &id) const;
    // Sets the four relay counters in one go, so they always describe the same list.
    void setRelayCounts(int total, int active, int completed, int failed);
    // The relay list: which snapshots show, in which order, and the new send row to focus.
    [[nodiscard]] QString updateRelayTransferModel(
        const std::vector<vorlen::desktop::relay::RelayTransferSnapshot> &transfers);
    [[nodiscard]] QString relayQueueIdForSnapshot(
        const vorlen::desktop::relay::RelayTransferSnapshot &snapshot) const;
    // Gives a pointer and not a copy, null for an unknown id. Use it before the records change: a
    // QHash may move its values when something is inserted or removed.
    [[nodiscard]] const vorlen::desktop::DesktopTransferQueueRecord *transferQueueRecord(
        const QString &queueId) const;
    // Fixes the display order in one place, so callers do not each turn the stored order round.
    [[nodiscard]] QStringList transferQueueIdsNewestFirst() const;
    // Called as a send begins. The keys that exist at that moment are remembered, since the row to
    // focus is the one not among them.
    void armRelayTransferFocus();
    void clearRelayTransferFocus();
    void acknowledgeRelayTransferStart(const QString &direction, const QString &link);
    // Takes its parameters by value, so it can add to its own copy without touching the caller's
    // object.
    bool sendRelayRowAction(const QString &method, const QString &id, QJsonObject params);
    // Two method names are given because a Vault Sync row and an ordinary queue row are controlled
    // by different requests.
    bool sendTransferQueueRowAction(
        const QString &queueId, const QString &syncMethod, const QString &queueMethod);
    bool sendTransferQueueBatchAction(const QString &batchId, const QString &method);
    void rebuildTransferQueueModel();
    bool requestRelayDownloadMetadata(const QString &link, const QString &password);
    // Send staging: the shared tail of a restaging, the texts the screen shows, and the folder
    // scan with its result, applied only while its generation is current.
    bool replaceRelayStaging(
        QList<vorlen::desktop::relay::RelayFileSnapshot> files, QStringList paths);
    // Derives the displayed texts from the staged files. Call it after each change of the staging,
    // or the summary describes the former selection.
    void refreshRelayStagedTexts();
    bool relayScanSelection(const QList<QString> &paths);
    // Receives the generation under which the scan began. If the selection has changed since, the
    // number no longer fits and the result is dropped.
    void applyRelayScanResult(quint64 generation, const QList<QString> &paths,
        vorlen::native::RelayDirectorySelection result);
    // Sums the members of one folder download into a single row; no value means that the batch has
    // no row to show.
    [[nodiscard]] std::optional<DesktopTransferQueueItem> vaultDownloadBatchRow(
        const QString &batchId,
        const QHash<QString, vorlen::desktop::vault::VaultTransferSnapshot> &vaultSnapshots) const;
    // Fills a row that the caller owns, combining the queue record with the live transfer; the
    // record knows the place in the queue and the snapshot the progress.
    void fillRelayQueueRow(DesktopTransferQueueItem &row,
        const vorlen::desktop::DesktopTransferQueueRecord &record,
        const vorlen::desktop::relay::RelayTransferSnapshot &snapshot, int listRow) const;

    // Browser actions.
    void refreshBrowserRouterFromResolver(bool signedIn);
    // Opens a page chosen by action through the router; the prompt texts are for the time in which
    // the user is busy in the browser.
    void openBrowserAction(vorlen::desktop::BrowserAction action, const QString &failureText,
        const QString &promptTitle, const QString &promptMessage);
    bool openBrowserUrlForInteraction(
        const QUrl &url, const QString &title, const QString &message);
    // Returns whether the system accepted the URL, which says nothing about whether the page
    // loaded.
    bool openExternalUrl(const QUrl &url);
    void hideBrowserInteractionPrompt();
    // Sets the status line and the remembered failure together. browserFailureUrl compares the
    // two, so setting only one of them would hide the address.
    void showBrowserFailureStatus(const QString &failureText, const QUrl &url = {});
    void clearBrowserFailureStatus();

    // App-local settings.
    void loadAppLocalSettings();
    // Returns whether the store took the value, so a setter can keep the old setting when it did
    // not.
    bool saveAppBoolSetting(const QString &key, bool value);

    // Members of features built elsewhere that the core already calls; they do nothing until
    // their feature arrives.
    void refreshRelayProductContextForActiveWorkspace();
    // Saved Cloud links and what the service said about each transfer's availability.
    void rememberCloudTransferAvailability(const QVariantMap &metadata);
    // The session endpoint's API base: Cloud availability learnt for one service holds there only.
    [[nodiscard]] QUrl cloudTransferAvailabilityOrigin() const;
    // Answers from what the service has said before; no request is made.
    [[nodiscard]] bool cloudLinkUnavailable(const QString &transfer_id) const;
    [[nodiscard]] bool cloudDownloadUsed(const QString &transfer_id) const;
    // automatic says whether the user asked for it. The difference matters on failure, when
    // forgetting on its own can be suspended.
    bool startCloudLinksForget(const QStringList &ids, bool automatic);
    // False, with the saved links' error set and announced, while the agent is not connected.
    bool cloudLinksAgentReachable();
    // Works through the queue of ids in portions, each started after the previous answer; false
    // means that nothing was sent.
    bool sendNextCloudLinksForgetBatch();
    void forgetUnavailableCloudLinks();
    void pumpCloudTransferStatusRequests();
    // Collects the transfers to ask about; pumpCloudTransferStatusRequests sends them from the
    // queue.
    void queueCloudTransferStatusRequests();
    bool sendCloudTransferAction(
        const QString &method, const QString &transfer_id, QJsonObject params);
    // Cloud delivery options and the policy acceptance that binds them to one selection.
    void applyRelayCloudFundingDefault();
    // Returns whether the value had to be changed, so the caller knows if there is something to
    // announce.
    bool normalizeRelayCloudRetention();
    // Const and free of side effects: it gives the allowed value for a wish and leaves storing it
    // to the caller.
    [[nodiscard]] int clampRelayCloudRetention(int seconds) const;
    // Records what the user was asked to agree to. If the context, the staged files, the funding
    // or the retention differ afterwards, the agreement was given for something else.
    struct RelayCloudPolicyConfirmation
    {
        QString id;
        QString contextKey;
        // Compared as a number, so a changed selection is noticed without comparing the files.
        quint64 stagingGeneration = 0;
        QString funding;
        // Seconds, like the retention property it is taken from.
        int retention = 0;
    };
    bool requireRelayCloudPolicyAcceptance();
    // Tests a confirmation against the present state; call it before using one, since the options
    // can change while the question is on the screen.
    [[nodiscard]] bool relayCloudPolicyConfirmationCurrent(
        const RelayCloudPolicyConfirmation &confirmation) const;
    // Stores the standing agreement, which the constructor reads back and accepts only for the
    // same revision.
    bool persistRelayCloudPolicyPreference(bool remember);
    // Withdraws a one-time acceptance; true when there was one to withdraw.
    bool consumeRelayCloudPolicyAcceptance();
    // Describes the staged files in one comparable text, so a pass or a send can be tied to
    // exactly this selection.
    [[nodiscard]] QString relayStagedSelectionFingerprint() const;
    bool resetRelayUploadOptions();
    // Vault Sync: the snapshot's `sync` object, the reset of sign-out and the workspace shell,
    // and the badge and window alert of a pending safety review.
    void applyAgentVaultSyncSnapshot(const QJsonObject &sync);
    // Must also end a pending review, and with it the badge, or the 1 would stay after signing
    // out.
    void clearVaultSyncState();
    void updateVaultSyncSafetyBadge();
    // Asks for the user's attention on the main window; m_mainWindow may be null by then, which
    // has to be allowed for.
    void requestVaultSyncSafetyAttention();
    [[nodiscard]] bool vaultSyncPlanGate() const;
    void clearRelayFilePassConfirmation();
    void clearRelayFilePassPurchaseState()
    {
        // Both flags go together. Without the second one cleared, a later context failure would
        // still be shown as a failed refresh after a purchase. Nothing is emitted here, so the
        // caller announces relayStateChanged.
        m_relayFilePassPurchasePending = false;
        m_relayFilePassPurchaseRefreshPending = false;
    }
    // Starts the five-second timer unless it is running, so repeated failures do not push the
    // retry further away.
    void scheduleRelayProductContextRetry();
    // The key under which limits are asked for and stored. Comparing keys is how an answer for a
    // workspace left in the meantime is recognised.
    [[nodiscard]] QString currentRelayProductContextKey() const;
    [[nodiscard]] QString currentRelayWorkspaceId() const;
    bool ensureActiveRelayWorkspaceForSend();
    // The size that will be sent, which can differ from the raw size of the files once they are
    // packed into a bundle.
    [[nodiscard]] qint64 relayStagedTransferSize() const;
    [[nodiscard]] bool relayFilePassNeeded() const;
    [[nodiscard]] bool relayFilePassDetailsReadable() const
    {
        // Both are needed: loaded says that an answer came, supported that its details can be
        // used. An empty pass list alone would not show which of them is missing.
        return m_relayFilePassesLoaded && m_relayFilePassesSupported;
    }
    // Besides the text it withdraws the mark of a Cloud options error, even when the text stays
    // the same.
    void setRelayError(const QString &text);
    void setRelayReceiveError(const QString &text);
    void setRelayDownloadMetadataBusy(bool busy);
    // Does nothing unless a refresh after a purchase is open, and stays silent while a retry is
    // scheduled. A blank text is replaced by a general message.
    void setRelayFilePassPurchaseRefreshError(const QString &text);
    void setTeamsLoading(bool value);
    void setTeamMembersLoading(bool value);
    void setTeamVaultAccessLoading(bool value);
    void setTeamsActionBusy(bool value);
    void setTeamsError(const QString &text);
    void setTeamMembersError(const QString &text);
    void setTeamVaultAccessError(const QString &text);
    // Replaces the line of one surface and clears those that must not show beside it, with a
    // single signal at the end.
    void setTeamsActionMessageForSurface(
        TeamsActionSurface surface, const QString &message, bool error);
    void setVaultLoading(bool value);
    // Sets the request part of the busy state; the preparation of a folder upload is a separate
    // flag that the property adds.
    void setVaultActionBusy(bool value);
    void setVaultShareLinksLoading(bool value);
    void setVaultAdminLoading(bool value);
    void setVaultError(const QString &text);
    void setVaultMoveDestinationError(const QString &text);
    // Reads the pending review directly, so it can be called at any time and has no state of its
    // own.
    void updateApplicationBadge();

    // Owned objects. Members die in reverse order of declaration: the feature state and
    // timers first, then the request bookkeeping, the models, the router, the window pointer,
    // the IPC client, and the account model last.
    vorlen::native::AccountModel m_account;
    // Not owned, like the two stores below: no destructor here deletes them.
    vorlen::desktop::DesktopEndpointResolver *m_resolver = nullptr;
    vorlen::desktop::SecureStore *m_secureStore = nullptr;
    // May be null; test it before each use, as the constructor does.
    vorlen::desktop::SqliteDesktopStateStore *m_stateStore = nullptr;
    // Owned here and empty until recoveryCodeActions is first called, so code that only reads the
    // state has to allow for null.
    std::unique_ptr<DesktopRecoveryCodeActions> m_recoveryCodeActions;
    // Maps a request id to what the account model asked for, since its answers arrive among all
    // the others.
    QHash<QString, QString> m_accountRequestIds;
    QString m_registrationState;
    // Null until the link is set up, which is why the destructor tests it. It is declared before
    // the models, so it is destroyed after them; stopping it explicitly in the destructor keeps
    // late answers away from members that are gone.
    std::unique_ptr<vorlen::desktop::ipc::LocalRpcAsyncClient> m_agentClient;
    // Turns null by itself when the window is destroyed, so a late alert does not follow a
    // dangling pointer.
    QPointer<QWindow> m_mainWindow;
    // Takes over the base URL in the constructor and is adjusted later to the endpoint of the
    // resolver.
    vorlen::desktop::BrowserActionRouter m_browserRouter;
    bool m_accountConnected = false;

    // The models are members and not heap objects. QML receives their addresses, so they must stay
    // in place as long as the controller lives; their contents are replaced, not the objects.
    RelayTransferListModel m_relayTransfers;
    TransferQueueListModel m_transferQueue;
    VaultSyncConditionListModel m_vaultSyncConditions;
    TeamWorkspaceListModel m_teamWorkspaces;
    TeamMemberListModel m_teamMembers;
    TeamVaultAccessVaultListModel m_teamVaultAccessVaults;
    TeamVaultAccessMemberListModel m_teamVaultAccessMembers;
    TeamVaultAccessEntryListModel m_teamVaultAccessEntries;
    VaultWorkspaceListModel m_vaultWorkspaces;
    VaultEntryListModel m_vaultEntries;
    // Of the same type as the main listing but independent of it.
    VaultEntryListModel m_vaultMoveDestinationFolders;
    VaultShareLinkListModel m_vaultShareLinks;
    VaultActivityListModel m_vaultActivity;
    VaultIntakeListModel m_vaultIntakes;

    // Requests in flight.
    QString m_subscribeRequestId;
    // A non-empty id means that the sleep setting is waiting for its answer;
    // appSettingPreventSleepBusy reads nothing else.
    QString m_powerRequestId;
    QString m_syncPauseSettingRequestId;
    // Is the busy state of the transfer limits. Clear it on failure as well as on success, or the
    // controls stay locked.
    QString m_transferResourcesRequestId;
    // A set, since a sign-in can have more than one request open and each answer removes only its
    // own id.
    QSet<QString> m_authRequestIds;
    QString m_signOutRequestId;
    // Kept from the moment sign-out is asked for, because the account it was derived from may no
    // longer be known when the answer comes.
    QString m_signOutVaultPasswordKey;
    QString m_teamsRefreshWorkspacesRequestId;
    QString m_teamsSelectWorkspaceRequestId;
    QString m_teamsRefreshMembersRequestId;
    QString m_teamsRefreshVaultAccessRequestId;
    QString m_teamsActionRequestId;
    // Belongs to m_teamsActionRequestId and says where that answer's text will be shown.
    TeamsActionSurface m_teamsActionSurface = TeamsActionSurface::Teams;
    QString m_relayActionRequestId;
    // While set, a new send is not admitted; relayBeginSendAdmissionBusy tests it first.
    QString m_relayBeginSendRequestId;
    // The fingerprint and the generation below describe the selection that was sent, so an answer
    // does not clear files the user has staged since.
    QString m_relayBeginSendSelectionFingerprint;
    quint64 m_relayBeginSendSelectionGeneration = 0;
    // Together with the bundle id below it blocks further receives; each request keeps its own
    // link beside it.
    QString m_relayBeginReceiveRequestId;
    QString m_relayBeginReceiveLink;
    QString m_relayBundleReceiveRequestId;
    QString m_relayBundleReceiveLink;
    QString m_relayDownloadMetadataRequestId;
    // Answers to these requests are expected but no longer wanted. Keeping the ids lets them be
    // recognised and dropped without an error.
    QSet<QString> m_ignoredDownloadMetadataRequestIds;
    // Maps each open context request to the key it was sent for; the field below names the one
    // whose answer counts at present.
    QHash<QString, QString> m_relayContextRequests;
    QString m_relayContextRequestId;
    QString m_cloudOptionsRequestId;
    // The workspace the pending options request asks about.
    QString m_cloudOptionsRequestWorkspaceId;
    QString m_cloudTransfersListRequestId;
    QString m_cloudTransferFocusRequestId;
    QString m_cloudTransferFocusTransferId;
    // Several status and action requests can be open at once, so each id leads to its transfer.
    QHash<QString, QString> m_cloudTransferStatusRequests;
    QHash<QString, QString> m_cloudTransferActionRequests;
    QString m_cloudLinksListRequestId;
    QString m_cloudLinksForgetRequestId;
    // Ids whose answers are to be swallowed, for example after the scope of the Cloud list has
    // changed.
    QSet<QString> m_cloudIgnoredRequestIds;
    QString m_transferQueueActionRequestId;
    // The busy state of the Vault Sync review buttons.
    QString m_vaultSyncReviewRequestId;
    QSet<QString> m_vaultRequestIds;
    // Remembers for each request whether its link should be opened; the answer itself does not say
    // so.
    QHash<QString, bool> m_vaultShareLinkResolutions;
    QString m_vaultFolderUploadRequestId;
    QString m_vaultBrowserRequestId;
    // All destination requests still open, of which the field below is the latest. An earlier
    // answer is known as such and does not replace the newer folder.
    QSet<QString> m_vaultMoveDestinationRequestIds;
    QString m_vaultMoveDestinationRequestId;
    QString m_vaultMoveRequestId;
    QString m_vaultSettingsSaveRequestId;
    QString m_vaultRefreshRequestId;
    // Maps a request to the workspace it selects, so a failed switch is not mistaken for a failure
    // of the one chosen after it.
    QHash<QString, QString> m_vaultSelectWorkspaceRequests;
    QString m_vaultSelectWorkspaceRequestId;
    // Checking, downloading and the remaining update actions have separate ids, since a check can
    // be answered while another step is open.
    QString m_updateCheckRequestId;
    QString m_updateDownloadRequestId;
    QString m_updateActionRequestId;

    // Timers, in the order they are set up; none has a parent.
    QTimer m_publicIntakeVerificationTimer;
    // Single-shot and without a set interval; the delay is given where it is started.
    QTimer m_transferQueueRefreshTimer;
    // Runs for fifteen seconds and then hides the prompt.
    QTimer m_browserPromptTimer;
    // While it runs, a lost link is not yet an issue for the user.
    QTimer m_agentReconnectGraceTimer;
    // Read by relayContextLoading and by the purchase error, so its running state is part of the
    // logic and not only a delay.
    QTimer m_relayContextRetryTimer;
    // A start that never completes must still end.
    QTimer m_agentStartDeadlineTimer;

    // Declared after the router, and initialized after it for that reason, whatever the order in
    // the constructor's list.
    bool m_webBaseUrlOverridden = false;

    // Fields behind the properties.
    bool m_sidebarCollapsed = false;
    bool m_verificationExportsEnabled = false;
    QString m_statusText;
    // The status line of a web page that could not be opened, until it is old news.
    QString m_browserFailureStatus;
    // Meaningful only while m_browserFailureStatus equals the status text.
    QString m_browserFailureUrl;
    bool m_agentConnected = false;
    bool m_agentReady = false;
    // Takes precedence over the other agent flags when an issue is to be shown.
    bool m_agentReconnecting = false;
    QString m_agentStatusText;
    QString m_agentErrorText;
    QString m_agentEndpointName;
    QString m_agentVersion;
    qint64 m_agentPid = 0;
    // The last sequence for display; it takes part in no decision of the accessors here.
    qint64 m_agentLastSequence = 0;
    bool m_updateSupported = false;
    bool m_updateChecking = false;
    bool m_updateAvailable = false;
    bool m_updateMandatory = false;
    bool m_updateHardGateActive = false;
    qint64 m_updateRequiredVersionCode = 0;
    bool m_updateReadyToInstall = false;
    bool m_updateWindowsMsi = false;
    // 64-bit, so that the multiplication by 100 in updateProgressPercent has room for large
    // downloads.
    qint64 m_updateBytesReceived = 0;
    qint64 m_updateBytesTotal = 0;
    QString m_updateLatestVersion;
    QString m_updateReleaseNotesUrl;
    QString m_updateStatusText;
    QString m_updateError;
    QString m_updateStagedFilePath;
    QString m_updateInstallMethod;
    QString m_updatePackageManager;
    QString m_updateUpgradeCommand;
    QString m_updateSetupCommand;
    bool m_updateCanLaunchPackageManager = false;
    // Read by texts, retries and refreshes alike; change it through setSignedIn so that they all
    // follow.
    bool m_signedIn = false;
    QString m_accountEmail;
    bool m_authBusy = false;
    QString m_authError;
    bool m_mfaRequired = false;
    QStringList m_mfaMethods;
    bool m_browserVerificationPending = false;
    bool m_verificationFallbackVisible = false;
    bool m_browserInteractionPromptVisible = false;
    QString m_browserInteractionPromptTitle;
    QString m_browserInteractionPromptMessage;
    // The queue figures are stored because they can cover rows that are not held in the window.
    int m_transferQueueCount = 0;
    int m_transferQueueActiveCount = 0;
    int m_transferQueueQueuedCount = 0;
    int m_transferQueueCompletedCount = 0;
    int m_transferQueueFailedCount = 0;
    bool m_transferQueueCanClearDone = false;
    // Rows the agent left out of its last queue snapshot, lowered as deltas bring them.
    int m_relayQueueOmitted = 0;
    // Added to the relay figure by transferQueueOmittedCount; both fall as deltas bring rows that
    // were left out.
    int m_vaultQueueOmitted = 0;
    // Those rows by summary tile, so the tiles count every row and not only the held ones.
    vorlen::desktop::DesktopTransferQueueTileCounts m_relayOmittedTiles {};
    // Separate from the relay tiles, since a delta of one list lowers only the counts of that
    // list.
    vorlen::desktop::DesktopTransferQueueTileCounts m_vaultOmittedTiles {};
    struct VaultBatchTotals
    {
        // Here members is the size of the batch and the others are its split by state, so progress
        // can be shown for members that are not listed one by one.
        int members = 0, completed = 0, active = 0, queued = 0, paused = 0, failed = 0,
            cancelled = 0;
        // Only the bytes of members that were not listed; the listed ones have to be added. With
        // 300 bytes unlisted and 200 listed, the batch has 500.
        qint64 unlistedBytesTotal = 0, unlistedBytesDone = 0;
    };
    // Every member of a folder download whose members the snapshot did not all list.
    QHash<QString, VaultBatchTotals> m_vaultBatchTotals;
    bool m_relayHasStagedFile = false;
    int m_relayStagedFileCount = 0;
    QString m_relayStagedFileName;
    QString m_relayStagedFilePath;
    qint64 m_relayStagedFileSize = 0;
    // The size of the chosen files as they are, next to the staged size above; a view can show
    // both when they differ.
    qint64 m_relayStagedRawSize = 0;
    QString m_relayStagedSummary;
    QStringList m_relayStagedFileList;
    bool m_relaySelectionScanning = false;
    QStringList m_relaySelectionOmissions;
    // Has to be reset with each new scan, as consent to one list of omissions does not cover
    // another.
    bool m_relayOmissionsAccepted = false;
    QString m_relayError;
    // The relay error is a Cloud options check's, which nobody asked for: it goes with its workspace.
    bool m_relayErrorFromCloudOptions = false;
    // The agent's own relay error as last applied; see applyAgentRelaySnapshot.
    QString m_relayAgentError;
    QString m_relayReceiveError;
    // On by default, so a fresh window does not send in the clear unless the user turns it off.
    bool m_relayClientEncryptionEnabled = true;
    // The delivery mode starts as live; the Cloud fields below matter for the other mode only.
    QString m_relayTransportMode = QStringLiteral("live");
    QString m_relayCloudFunding;
    QString m_relayCloudFriendlyName;
    QString m_relayCloudPassword;
    // 604800 seconds are 7 times 24 hours. The chosen, smallest, largest and default retention all
    // start equal, so the range holds a single value until the service has given its own.
    int m_relayCloudRetentionSeconds = 604800;
    int m_relayCloudServerMaximumRetentionSeconds = 604800;
    int m_relayCloudServerMinimumRetentionSeconds = 604800;
    int m_relayCloudDefaultRetentionSeconds = 604800;
    bool m_relayCloudAlwaysAgreePolicy = false;
    // The question being asked and the one last agreed to are stored separately. An agreement
    // counts only while its record still fits the present options.
    std::optional<RelayCloudPolicyConfirmation> m_relayCloudPendingPolicy;
    // An empty optional means that nothing has been accepted for the current selection.
    std::optional<RelayCloudPolicyConfirmation> m_relayCloudAcceptedPolicy;
    // The one-time acceptance: the next send attempt counts the policy as agreed.
    bool m_relayCloudPolicyAccepted = false;
    // False until the service has answered for the current workspace; options shown before that
    // are only assumptions.
    bool m_relayCloudOptionsVerified = false;
    QVariantList m_cloudTransfers;
    bool m_cloudTransfersLoading = false;
    bool m_cloudTransfersHasMore = false;
    QString m_cloudTransfersError;
    QString m_cloudTransfersActionId;
    QVariantList m_savedCloudLinks;
    QString m_savedCloudLinksError;
    bool m_relayDownloadMetadataRetrying = false;
    bool m_relayDownloadPasswordRequested = false;
    // Belongs to the password question and should go when the link being prepared changes.
    QString m_relayDownloadPasswordError;
    bool m_relayWorkspaceReady = false;
    QString m_relayWorkspaceName;
    QString m_relayWorkspaceDetail;
    bool m_relayContextLoading = false;
    QString m_relayContextError;
    qint64 m_relayMaxFileSize = 0;
    QString m_relayMaxFileSizeText;
    bool m_relayNoFixedSizeCap = false;
    QString m_relayTransferSizePolicyText;
    QString m_relayFilePassAvailabilityText;
    // The fields from here to the fingerprint describe one pending pass. They are set and cleared
    // as a group, since an id without its workspace could be spent in the wrong place.
    bool m_relayFilePassConfirmationVisible = false;
    QString m_relayPendingFilePassTier;
    QString m_relayPendingFilePassMaxFileSizeText;
    QString m_relayPendingFilePassId;
    qint64 m_relayPendingFilePassMaxFileSize = 0;
    QString m_relayPendingFilePassWorkspaceId;
    // The selection for which the pass was offered. If the staged files differ by the time of
    // confirmation, the offer no longer applies.
    QString m_relayPendingFilePassFingerprint;
    bool m_relayFilePassPurchaseAvailable = false;
    bool m_relayFilePassPurchasePending = false;
    bool m_relayFilePassCompatibilityError = false;
    bool m_relayFilePassReleasePending = false;
    QString m_relayFilePassReleaseStatus;
    bool m_relayFilePassReleaseBlocksBegin = false;
    bool m_relayBeginReceiveAdmissionBusy = false;
    // The five relay figures are the stored side of the getters and change together with
    // relayStateChanged.
    int m_relayTransferCount = 0;
    int m_relayVisibleTransferCount = 0;
    int m_relayActiveCount = 0;
    int m_relayCompletedCount = 0;
    int m_relayFailedCount = 0;
    bool m_teamsLoading = false;
    QString m_teamsError;
    bool m_teamMembersLoading = false;
    QString m_teamMembersError;
    // Message and error flag form a pair: the flag only says how the message is to be shown and
    // means nothing while the text is empty.
    QString m_teamMembersActionMessage;
    bool m_teamMembersActionError = false;
    bool m_teamVaultAccessLoading = false;
    QString m_teamVaultAccessError;
    QString m_teamVaultAccessActionMessage;
    bool m_teamVaultAccessActionError = false;
    // Goes with the Vault id, name and team stored after it, which have to be cleared when the
    // lock returns.
    bool m_teamVaultAccessUnlocked = false;
    QString m_teamVaultAccessUnlockedVaultId;
    QString m_teamVaultAccessUnlockedVaultName;
    // The team the Vault access view belongs to, the team of the unlocked Vault, and an unlock
    // sent but not yet reported by a snapshot.
    QString m_teamVaultAccessTeamId;
    QString m_teamVaultAccessUnlockedTeamId;
    bool m_teamVaultAccessUnlockPending = false;
    // What the relay limits were last retargeted for (workspace and its routing).
    QString m_appliedWorkspaceKey;
    // Set while a snapshot is being applied, so the steps in between can hold back their signals
    // until the whole section is in place.
    bool m_teamsSnapshotApplying = false;
    bool m_teamsActionBusy = false;
    QString m_teamsActionMessage;
    bool m_teamsActionError = false;
    QString m_activeWorkspaceId;
    QString m_activeWorkspaceName;
    QString m_activeWorkspaceDetail;
    QString m_activeWorkspaceOwnerEmail;
    bool m_activeWorkspaceRemote = false;
    // Access and private both start true, which describes the personal workspace; the rights below
    // start false and have to be granted by a snapshot.
    bool m_activeWorkspaceAccessReady = true;
    bool m_activeWorkspacePrivate = true;
    QString m_activeWorkspaceRoleLabel;
    bool m_activeWorkspaceCanCreateTeam = false;
    bool m_activeWorkspaceCanManageTeam = false;
    bool m_activeWorkspaceCanManageTeamMembers = false;
    bool m_activeWorkspaceCanCreateTeamVault = false;
    bool m_activeWorkspaceCanLeave = false;
    bool m_activeWorkspaceCanDelete = false;
    bool m_activeWorkspaceRequireSameRegionMembers = false;
    int m_teamsWorkspaceCount = 0;
    int m_teamsTeamCount = 0;
    int m_teamVaultAccessVaultCount = 0;
    int m_teamVaultAccessMemberCount = 0;
    int m_teamVaultAccessEntryCount = 0;
    // The four loading flags are independent, so a slow share link list does not make the browser
    // look busy.
    bool m_vaultLoading = false;
    bool m_vaultActionBusy = false;
    bool m_vaultFolderUploadPreparing = false;
    bool m_vaultShareLinksLoading = false;
    bool m_vaultAdminLoading = false;
    bool m_vaultUnlocked = false;
    // Separate from m_vaultUnlocked above; both have to be reset when the Vault is locked.
    bool m_vaultKeyMaterialUnlocked = false;
    QString m_vaultError;
    QString m_vaultUnlockError;
    QString m_vaultAdminError;
    QString m_vaultSearchQuery;
    bool m_vaultSearchActive = false;
    QString m_vaultActiveWorkspaceId;
    QString m_vaultActiveWorkspaceName;
    QString m_vaultActiveWorkspaceDetail;
    QString m_vaultBreadcrumbText;
    QString m_vaultStorageText;
    QString m_vaultContentsText;
    QString m_vaultBrowserContentsText;
    QString m_vaultFolderUploadPreviewFolderName;
    QString m_vaultFolderUploadPreviewFolderPath;
    QString m_vaultFolderUploadPreviewDestination;
    // Stored beside the file list, so the count of the scan stays available on its own.
    int m_vaultFolderUploadPreviewFileCount = 0;
    int m_vaultFolderUploadPreviewSkippedCount = 0;
    QStringList m_vaultFolderUploadPreviewSamplePaths;
    // An empty URL means that there is no preview, whatever the fields around it hold.
    QUrl m_vaultFolderUploadPreviewUrl;
    // The workspace, Vault and parent folder are those at the time of the preview. The upload goes
    // there and not to the folder the user may have opened since.
    QString m_vaultFolderUploadPreviewWorkspaceId;
    QString m_vaultFolderUploadPreviewVaultId;
    QString m_vaultFolderUploadPreviewParentObjectId;
    // 64-bit, as the sum of a folder easily passes the range of an int.
    qint64 m_vaultFolderUploadPreviewTotalBytes = 0;
    std::vector<PendingVaultFolderUploadDirectory> m_vaultFolderUploadPreviewDirectories;
    std::vector<PendingVaultFolderUploadFile> m_vaultFolderUploadPreviewFiles;
    std::vector<PendingVaultFolderUploadSkippedItem> m_vaultFolderUploadPreviewSkippedItems;
    VaultFolderWalkSeams m_vaultFolderWalkSeams;
    // Not persisted and kept across sign-out: the next download suggestion starts there.
    QUrl m_lastVaultDownloadFolderUrl;
    PendingPublicVaultIntakeVerification m_pendingPublicVaultIntakeVerification;
    bool m_vaultActiveSharedScope = false;
    bool m_vaultActiveCanWrite = false;
    bool m_vaultCanNavigateUp = false;
    bool m_vaultBatchSelectionMode = false;
    bool m_vaultShowVersions = false;
    QString m_vaultMoveObjectName;
    // The text form of the path; the folders themselves are in m_vaultMoveDestinationFolderPath,
    // and both change together.
    QString m_vaultMoveDestinationPath;
    bool m_vaultMoveDestinationLoading = false;
    QString m_vaultMoveDestinationError;
    int m_vaultWorkspaceCount = 0;
    int m_vaultEntryCount = 0;
    int m_vaultFolderCount = 0;
    int m_vaultFileCount = 0;
    // Counted from 0, while the property adds 1 for display.
    int m_vaultActivityPage = 0;
    bool m_vaultActivityHasPreviousPage = false;
    bool m_vaultActivityHasNextPage = false;
    // Unsigned and only compared for change; the number itself has no meaning for the view.
    quint64 m_vaultSettingsRevision = 0;
    bool m_vaultSettingsLoaded = false;
    bool m_vaultDeleteActionRequiresMfa = false;
    bool m_vaultPublicVaultIntakeLoading = false;
    QString m_vaultPublicVaultIntakeError;
    bool m_vaultPublicVaultIntakeVerificationPending = false;
    // The busy state of the root shown. Background work has its own flag and ids below, since it
    // may belong to another workspace.
    bool m_vaultSyncBusy = false;
    bool m_vaultSyncReadOnly = false;
    QString m_vaultSyncLocalPath;
    // The text as the agent reports it; vaultSyncStatusText may put another in its place.
    QString m_vaultSyncAgentStatusText;
    QString m_vaultSyncError;
    bool m_vaultSyncBackgroundBusy = false;
    QString m_vaultSyncBackgroundRootId;
    QString m_vaultSyncBackgroundWorkspaceId;
    // Says which workspace the loading flag and the error below it are about, so they are not
    // shown for a different one.
    QString m_vaultSyncContextWorkspaceId;
    bool m_vaultSyncContextLoading = false;
    QString m_vaultSyncContextError;
    int m_vaultSyncUnreadableRemoteMetadataCount = 0;
    // Stored beside the count so that a changed set of the same size can still be noticed.
    QStringList m_vaultSyncUnreadableRemoteMetadataFingerprints;
    qint64 m_vaultSyncTrashOldestCreatedAt = 0;
    // The review the window was last alerted for; repeated snapshots of it alert once.
    QString m_vaultSyncSafetyAlertedFingerprint;
    qint64 m_vaultSyncTrashBytes = 0;
    int m_vaultSyncTrashFiles = 0;
    int m_vaultSyncTrashBatches = 0;
    QString m_vaultSyncTrashError;
    QVariantList m_vaultSyncTrashBatchList;
    // Fourteen days until the agent or the store says otherwise.
    int m_vaultSyncTrashRetentionDays = 14;
    bool m_vaultSyncTrashAutoPruneEnabled = true;
    bool m_vaultSyncRestoreLocalDeletes = false;
    // The condition counts are set when the list is, and announced by vaultSyncConditionsChanged
    // and not by the model.
    int m_vaultSyncConditionCount = 0;
    int m_vaultSyncFailureConditionCount = 0;
    int m_vaultSyncWarningConditionCount = 0;
    int m_vaultSyncSkippedConditionCount = 0;
    QString m_vaultSyncReviewActionError;
    // Both of these protective settings start on, so they hold even before the first snapshot has
    // arrived.
    bool m_appSettingVaultSyncPauseOnEmptyScan = true;
    bool m_appSettingPreventSleepDuringTransfers = true;
    QString m_appSettingTheme = QStringLiteral("system");
    bool m_transferResourcesSupported = false;
    int m_transferCpuWorkers = 0;
    // Starts at 1, which gives a control that uses it as upper bound a usable range before the
    // agent has reported.
    int m_transferAvailableCpuWorkers = 1;
    int m_transferMemoryPercent = 70;
    QString m_transferResourcesError;
    // Starts invalid, which challengeReady reports as not ready.
    QUrl m_challengeUrl;
    QJsonObject m_vaultVerificationExportObject;

    // Working state of the agent link and sign-in.
    bool m_agentStarting = false;
    // True between the return of the link and its first snapshot; what is shown in that time may
    // still be the old state.
    bool m_agentReconnectSnapshotPending = false;
    // The pid of the agent whose link was lost, until a snapshot of the next link names its own.
    std::optional<qint64> m_agentLostPid;
    // Another agent process answered: what the window shows is asked for again once signed in.
    bool m_agentRestartRefreshPending = false;
    // The saved Cloud links' answer went with the link: the shown list asks again once back.
    bool m_cloudLinksAskAgain = false;
    // False until it is known whether a saved session exists. The constructor uses it to choose
    // between a checking text and the signed-out text.
    bool m_sessionRestoreChecked = false;
    // Separates an answered sign-out from one that only lost its link, since the field alone
    // cannot tell why the session is gone.
    bool m_signOutAcknowledged = false;
    // The last token seen, so that a repeated snapshot does not open the same page in the browser
    // again.
    int m_lastBrowserOpenToken = 0;
    QString m_authFlow;
    // Says whose error is shown: one from the user's own request should not be wiped by the next
    // snapshot that carries none.
    bool m_transferResourcesErrorFromRequest = false;
    // These three flags and m_updateChecking make up updateBusy.
    bool m_updateDownloading = false;
    bool m_updateInstalling = false;
    bool m_updateWaitingForIdle = false;
    bool m_relayLimitsLoaded = false;
    // Set by scheduleRelayProductContextRetry, so the retry asks for fresh limits and does not
    // settle for those already loaded for the same key.
    bool m_relayLimitsForceRefresh = false;
    // The key of the limits last requested or loaded, and a send that waits for fresh limits.
    QString m_relayLimitsKey;
    // Counts as busy only while a context is loading or requested; clear it once the send has gone
    // out or been given up.
    bool m_relayBeginSendAfterLimits = false;
    // The context key and staging generation a waiting begin-send started from.
    QString m_relayBeginAwaitingContextKey;
    // Compared with the current generation before the send goes on. A selection changed during the
    // wait must not be sent by an earlier click.
    quint64 m_relayBeginAwaitingContextGeneration = 0;
    // Cleared when the error is reported, which is why a failure after a purchase shows only once.
    bool m_relayFilePassPurchaseRefreshPending = false;
    bool m_relayDownloadMetadataBusy = false;
    // The mark behind the refresh timer: a timeout without it does nothing, so an immediate
    // refresh can make a scheduled one needless by clearing it.
    bool m_transferQueueRefreshPending = false;
    // A counter and not a flag, so that an inner batch ending does not close the outer one.
    int m_transferUiBatchDepth = 0;
    bool m_cloudTransfersLoadMore = false;
    QVariantMap m_cloudTransferFocusMetadata;
    QUrl m_cloudAvailabilityOrigin;
    // Used downloads and unavailable links are different answers of the service: the first was
    // fetched, the second cannot be. Both hold only for the origin stored above.
    QSet<QString> m_cloudDownloadsUsed;
    QSet<QString> m_cloudLinksUnavailable;
    // Per Cloud transfer, the availability fields of its last metadata.
    QHash<QString, QVariantMap> m_cloudAvailabilityDetails;
    // Transfers whose status is still to be asked for, in order; the requests under way are in
    // m_cloudTransferStatusRequests.
    QStringList m_cloudTransferStatusQueue;
    // The same starting order as the default argument of cloudTransfersRefresh.
    QString m_cloudTransfersSort = QStringLiteral("recent");
    // The list's filters: the scope a refresh after a Cloud action must still match.
    QJsonObject m_cloudTransfersQuery;
    // Saved Cloud links: ids still to forget, the error a failed forget carries across the
    // refresh after it, whether the running forget started on its own, whether forgetting on
    // its own is suspended, and whether the Cloud transfers screen is shown.
    QStringList m_cloudLinksForgetQueue;
    QString m_cloudLinksCarriedError;
    // Needed when the answer comes, because a failed automatic forget is treated differently from
    // one the user asked for.
    bool m_cloudLinksAutoForgetRunning = false;
    bool m_cloudLinksAutoForgetSuspended = false;
    bool m_cloudTransfersVisible = false;
    // The download being prepared: its link, a password the user submitted, the link a
    // password or a folder is asked for, and the folder downloads were last saved to.
    QString m_relayDownloadMetadataLink;
    // Kept so that a retry of the metadata can use the password again. It belongs to one link and
    // has to go with it.
    QString m_relayDownloadSubmittedPassword;
    QString m_relayDownloadPasswordLink;
    QString m_relayBundleDirectoryLink;
    QUrl m_relayLastDownloadFolder;
    // The position after the last page loaded; it fits only the filters it was received under, so
    // a changed query has to start without it.
    QString m_cloudTransfersCursor;
    // Marks a value the user has picked, as are the two below. Defaults from the service may
    // replace an unpicked value but not a picked one.
    bool m_relayCloudRetentionChosen = false;
    bool m_relayTransportChosen = false;
    bool m_relayCloudFundingChosen = false;
    // What the last Cloud options answer offered; the Cloud funding properties read it.
    struct CloudOptionsOffer
    {
        // What the service offers at all; the eligible flags further down say what this account
        // may use. A funding can be offered and still be out of reach.
        bool offerFilePass = false;
        bool offerFree = false;
        bool offerSubscription = false;
        // The sign-in state as the answer saw it, which is not necessarily the window's own
        // m_signedIn.
        bool signedIn = false;
        bool eligibleFilePass = false;
        bool eligibleFree = false;
        bool eligibleSubscription = false;
        QJsonObject storage;
        QJsonObject relay;
    };
    // Replaced as a whole by each answer, so that no flag of an earlier workspace survives.
    CloudOptionsOffer m_cloudOptions;
    bool m_relayDownloadPreparing = false;
    // The highest snapshot sequence applied on this connection; older events are stale, and
    // an older snapshot in an answer changes nothing it set.
    qint64 m_agentConnectionSequence = 0;
    // The relay and vault transfer lists on this connection: what their deltas said, so an
    // older whole list says nothing the window does not know better.
    DesktopTransferListSequences m_relayTransferSequences;
    // Separate from the relay sequences, since a delta of one list says nothing about how recent
    // the other is.
    DesktopTransferListSequences m_vaultTransferSequences;
    // The same for the transfer queue's records, by the id each is held under; a queue list
    // older than a delta applied may also lack a Vault Sync record the delta brought.
    DesktopTransferListSequences m_transferQueueSequences;
    QString m_updateStagedFileName;
    // Raised whenever the staged selection changes. Scans, sends and policy confirmations keep the
    // number they started with and are dropped when it no longer fits.
    quint64 m_relaySelectionGeneration = 0;
    // Shared with the scan, so the flag outlives whichever side ends first. The destructor sets
    // it, and a new scan needs a new flag, since an old one may already say stop.
    std::shared_ptr<std::atomic_bool> m_relayScanCancel;
    // The staged selection: its files, the manifest that makes it a bundle, and the chosen paths
    // a later append extends.
    QList<vorlen::desktop::relay::RelayFileSnapshot> m_relayStagedFiles;
    // Empty for a single file. A non-empty manifest makes the selection a bundle, and
    // relayStagedSendUnencrypted is then false.
    QJsonObject m_relayStagedTreeManifest;
    // What the user picked, before folders were resolved into files; appending means scanning
    // these paths again with the new ones.
    QStringList m_relaySelectionPaths;
    // Where restorePreviousVaultWorkspace returns to when a switch fails.
    QString m_vaultPreviousWorkspaceId;
    QString m_vaultRefreshReason;
    // A set, so that a domain asked for twice before the flush is still requested once.
    QSet<QString> m_vaultRefreshDomains;
    // Holds for the collected request as a whole: one forced call among several makes the flush a
    // forced one.
    bool m_vaultRefreshForce = false;
    bool m_vaultRefreshShowLoading = false;
    // Remembered so that the same transport error, reported again and again during a reconnect, is
    // not treated as news.
    QString m_lastAgentTransportError;

    // Records whose members the vault, Vault Sync and relay properties read; each starts as
    // its type's default, so an unloaded vault shows versioning on and one kept revision.
    vorlen::desktop::vault::VaultSettings m_vaultSettings;
    // Counts as loaded once its vault id is not blank.
    vorlen::desktop::vault::VaultIntakeManifest m_publicVaultIntake;
    // The folders from the top to the current one, from which the breadcrumb items are built.
    std::vector<vorlen::desktop::vault::VaultFolder> m_vaultBreadcrumb;
    // The contents of the folder as such; a search shows other rows, and this list lets the folder
    // come back without a new request.
    std::vector<vorlen::desktop::vault::VaultEntry> m_vaultFolderEntries;
    std::vector<vorlen::desktop::vault::VaultEntry> m_vaultMoveEntries;
    // Vault window state.
    QString m_vaultActiveVaultId;
    // The folder that is open, while the scope below marks the top of what the user may see in a
    // shared Vault.
    QString m_vaultCurrentObjectId;
    QString m_vaultScopeObjectId;
    bool m_vaultBrowserLoaded = false;
    // The folder to go back to when the search is cleared.
    QString m_vaultSearchPreviousObjectId;
    QString m_vaultSelectionObjectId;
    // The ticked entries of the batch mode. They are ids and not rows, so they survive a refresh
    // that reorders the listing.
    QStringList m_vaultCheckedObjectIds;
    QString m_vaultSelectionAnchorObjectId;
    // Names the object that the note below belongs to, so a note that arrives after the selection
    // has moved on is not shown for another entry.
    QString m_vaultSelectedIntakeSenderNoteObjectId;
    QString m_vaultSelectedIntakeSenderNote;
    QString m_vaultNavigationWorkspaceId;
    // Id, name and workspace describe a navigation that has been asked for but not yet answered;
    // the browser still shows the old folder meanwhile.
    QString m_vaultNavigationObjectId;
    QString m_vaultNavigationName;
    QString m_vaultPendingWorkspaceSelectionId;
    // Starts with the browser panel, which decides the domains of the first refresh.
    QString m_vaultPanel = QStringLiteral("browser");
    // Milliseconds per refresh domain, written by markVaultRefreshDomainsRequested and read by the
    // throttle.
    QHash<QString, qint64> m_vaultRefreshRequestedAt;
    // The throttle's wall clock; empty in production, where the system clock is read.
    std::function<qint64()> m_vaultClock;
    QString m_vaultSettingsWorkspaceId;
    // Non-empty means that a move is in progress.
    QString m_vaultMoveObjectId;
    QString m_vaultMoveWorkspaceId;
    QString m_vaultMoveDestinationObjectId;
    // Its length decides whether the user can go up: two folders or more are needed.
    std::vector<vorlen::desktop::vault::VaultFolder> m_vaultMoveDestinationFolderPath;
    QString m_vaultFolderUploadPreparingFolderName;
    int m_vaultFolderUploadPreparingFileCount = 0;
    int m_vaultFolderUploadPreparingFolderCount = 0;
    // The token of the intake's browser page, separate from that of the sign-in, so that neither
    // keeps the other's page from opening.
    int m_vaultPublicVaultIntakeBrowserOpenToken = 0;
    QUrl m_vaultPublicVaultIntakeUrl;
    // The service that the link points to, which need not be the one the user is signed in to.
    QUrl m_vaultPublicVaultIntakeApiBaseUrl;
    // The listing as last decoded, element by element: an unchanged element is not decoded again.
    QJsonArray m_vaultEntriesJson;
    // Runs parallel to m_vaultEntriesJson: the element at one index is the decoded form of the
    // JSON at the same index, and no value means that it could not be decoded. Both lists must be
    // replaced together, or entries would be taken for their neighbours.
    std::vector<std::optional<vorlen::desktop::vault::VaultEntry>> m_vaultEntriesDecoded;
    // Copies go through this writer when one is set; else the system clipboard.
    std::function<bool(const QString &)> m_clipboardWriter;
    // The safety review's window alert goes through this when one is set; else QWindow::alert.
    std::function<void(QWindow *)> m_windowAlerter;
    // No value means that no root is known. Enabled and paused are read from it directly and are
    // not stored a second time.
    std::optional<vorlen::desktop::DesktopVaultSyncRoot> m_vaultSyncRoot;
    VaultSyncProgressState m_vaultSyncProgress;
    // Its pending flag drives the review dialog and the badge.
    vorlen::desktop::DesktopVaultSyncSafetyEvent m_vaultSyncSafetyEvent;
    // Separate from the relay entitlements below, because the two contexts can be loaded for
    // different workspaces and at different times.
    vorlen::native::WorkspaceEntitlements m_vaultSyncEntitlements;
    vorlen::native::WorkspaceEntitlements m_relayEntitlements;
    vorlen::native::WorkspaceAccountSettings m_relayAccountSettings;
    QList<vorlen::native::WorkspaceFilePass> m_relayFilePasses;
    // Loaded and supported qualify the list above. Only with both set can an empty list be read as
    // having no passes.
    bool m_relayFilePassesLoaded = false;
    bool m_relayFilePassesSupported = false;

    // Mirrors of the agent's transfer lists.
    QHash<QString, vorlen::desktop::relay::RelayTransferSnapshot> m_relayTransfersByKey;
    // A QHash has no order, so the sequence of the rows is kept here. A key in the list without a
    // value in the hash would be a row with nothing to show.
    QList<QString> m_relayTransferOrder;
    QHash<QString, vorlen::desktop::vault::VaultTransferSnapshot> m_vaultTransfersById;
    QHash<QString, vorlen::desktop::DesktopTransferQueueRecord> m_transferQueueById;
    QList<QString> m_transferQueueOrder;
    // The same ids as the list above, for a quick test of membership. Each insertion and removal
    // has to touch both, or a row is added twice or never again.
    QSet<QString> m_transferQueueOrderIds;
    // Leads from a transfer to its queue row. These three tables are derived from the records and
    // have to be cleaned when a record goes.
    QHash<QString, QString> m_vaultQueueIdsByTransferId;
    QHash<QString, QString> m_relayQueueIdsByTransferId;
    // A resumed relay transfer gets a new transfer id, while the resume key stays the same and
    // still finds the row.
    QHash<QString, QString> m_relayQueueIdsByResumeKey;
    // For a resumable relay transfer held under its resume id: the agent row it shows, and
    // each other row of the transfer as last sent, which it shows once that row is removed.
    // The shown row is kept while the record is re-installed by a list; a list says the other
    // rows anew. Both are dropped when the record leaves the window.
    struct FoldedRelayRows
    {
        // The row that is on display at present; when the agent removes it, one of the others
        // takes its place and the transfer stays visible.
        QString shown;
        // By row id. Full records are kept and not only ids, since nothing further is sent when a
        // row takes over.
        QHash<QString, vorlen::desktop::DesktopTransferQueueRecord> others;
    };
    // Keyed by the id under which the window holds the transfer, not by the ids of the single
    // rows.
    QHash<QString, FoldedRelayRows> m_relayFoldedRows;
    // Focus on the send row a begin-send makes: armed, accepted by the agent, the row chosen,
    // and the rows that were there before.
    bool m_relayFocusArmed = false;
    // The agent has accepted the send. The new row may appear before or after that answer, so the
    // two are tracked separately.
    bool m_relayFocusStartAcknowledged = false;
    QString m_relayPendingFocusKey;
    // A row whose key is in this set existed before the send and is therefore not the one to
    // focus.
    QSet<QString> m_relayFocusKnownKeys;

    // Test seams of the update routes: the quit, the package kind and the launcher.
    std::function<void()> m_quitApplicationOverride;
    // An empty optional leaves the package kind of the build metadata in force.
    std::optional<QString> m_updatePackageKindOverride;
    // Not owned; null means that the regular launcher is used.
    vorlen::desktop::DesktopUpdateLauncher *m_updateLauncherOverride = nullptr;

    // Declared last so it is the first member released.
    std::optional<vorlen::desktop::DesktopUpdateAsset> m_updateAsset;
};
