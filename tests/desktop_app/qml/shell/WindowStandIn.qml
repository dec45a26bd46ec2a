import QtQml
import QtQml.Models

// Stands in for `desktopController` where a test needs states the controller cannot hold yet
// (Vault Sync, teams) or calls it cannot record (a given geometry map, the menu's web pages).
// Every member but the "standIn" ones has the controller's name; a GoogleTest checks them
// against the controller's meta-object.
QtObject {
    id: standIn

    property var standInCalls: []
    property var standInResults: ({})
    property var standInGeometry: ({ valid: false })
    // Run on a call before it returns, as the controller sets its messages before it does.
    property var standInEffects: ({})

    function standInCall(name, args) {
        standInCalls = standInCalls.concat([[name].concat(args)])
        if (standInEffects[name])
            standInEffects[name](args)
        return standInResults[name] === true
    }

    // Agent, account and window.
    property bool agentIssueVisible: false
    property string agentStatusText: "Agent ready"
    property string agentErrorText: ""
    property string statusText: "Signed out"
    property string browserFailureUrl: ""
    property bool signedIn: false
    property string accountEmail: ""
    property string workspaceContextText: ""
    property string activeWorkspaceName: ""
    property string activeWorkspaceOwnerEmail: ""
    property bool activeWorkspacePrivate: true
    property string appVersion: "1.0.0"
    property int appVersionCode: 7
    property string appSettingTheme: "light"
    property bool sidebarCollapsed: false
    property bool vaultKeyMaterialUnlocked: false

    // Sign-in dialog.
    property QtObject account: QtObject {
        property bool busy: false
        property string message: ""
        function request(operation, parameters) { return false }
    }
    property bool authBusy: false
    property string authError: ""
    property bool mfaRequired: false
    property string registrationState: ""
    property string challengeUrl: ""
    property bool challengeReady: false
    property bool verificationFallbackVisible: false

    // Updates.
    property bool updateSupported: true
    property bool updateAvailable: false
    property bool updateReadyToInstall: false
    property bool updateBusy: false
    property bool updateHardGateActive: false
    property bool updateMandatory: false
    property bool updateWindowsMsi: false
    property bool updateCanLaunchPackageManager: false
    property int updateProgressPercent: 0
    property string updateLatestVersion: ""
    property string updateStatusText: ""
    property string updateError: ""
    property string updateInstallMethod: "archive"
    property string updateUpgradeCommand: ""
    property string updateReleaseNotesUrl: ""

    // Browser prompt.
    property bool browserInteractionPromptVisible: false
    property string browserInteractionPromptTitle: ""
    property string browserInteractionPromptMessage: ""

    // Vault Sync.
    property bool vaultSyncAvailable: true
    property bool vaultSyncBusy: false
    property bool vaultSyncSafetyPending: false
    property string vaultSyncSafetyTitle: ""
    property string vaultSyncSafetyMessage: ""
    property string vaultSyncSafetyReasonLabel: ""
    property string vaultSyncSafetyLocalPath: ""
    property string vaultSyncSafetySummary: ""
    property string vaultSyncSafetyAffectedPathsText: ""
    property int vaultSyncConditionCount: 0
    property int vaultSyncFailureConditionCount: 0
    property int vaultSyncWarningConditionCount: 0
    property int vaultSyncSkippedConditionCount: 0
    property int vaultSyncClearableFailureConditionCount: 0
    property bool vaultSyncReviewActionBusy: false
    property string vaultSyncReviewActionError: ""
    // Its change signal doubles as the controller's vaultSyncConditionsChanged().
    property ListModel vaultSyncConditions: ListModel {}

    // Transfer queue: the real queue list model, fed rows by the test.
    property QtObject transferQueue: null
    property int transferQueueCount: 0
    property int transferQueueActiveCount: 0
    property int transferQueueQueuedCount: 0
    property int transferQueueCompletedCount: 0
    property int transferQueueFailedCount: 0
    property bool transferQueueCanClearDone: false
    property int transferQueueOmittedCount: 0
    property int relayCompletedCount: 0
    property int relayFailedCount: 0
    property string savedCloudLinksError: ""

    // Cloud transfers and saved links: plain lists of records, as the controller publishes them.
    property var cloudTransfers: []
    property bool cloudTransfersLoading: false
    property bool cloudTransfersHasMore: false
    property string cloudTransfersError: ""
    property string cloudTransfersActionId: ""
    property var savedCloudLinks: []
    property bool savedCloudLinksLoading: false

    // Teams: the real list models, fed rows by the test.
    property QtObject teamWorkspaces: null
    property QtObject teamMembers: null
    property QtObject teamVaultAccessVaults: null
    property QtObject teamVaultAccessMembers: null
    property QtObject teamVaultAccessEntries: null
    property bool teamsLoading: false
    property string teamsError: ""
    property int teamsWorkspaceCount: 0
    property int teamsTeamCount: 0
    property bool teamsActionBusy: false
    property string teamsActionMessage: ""
    property bool teamsActionError: false
    property bool teamMembersLoading: false
    property string teamMembersError: ""
    property string teamMembersActionMessage: ""
    property bool teamMembersActionError: false
    property int teamMemberCount: 0
    property bool teamVaultAccessLoading: false
    property string teamVaultAccessError: ""
    property string teamVaultAccessActionMessage: ""
    property bool teamVaultAccessActionError: false
    property bool teamVaultAccessUnlocked: false
    property string teamVaultAccessUnlockedVaultId: ""
    property string teamVaultAccessUnlockedVaultName: ""
    property string teamVaultAccessSelectedVaultId: ""
    property int teamVaultAccessVaultCount: 0
    property int teamVaultAccessMemberCount: 0
    property int teamVaultAccessEntryCount: 0
    property int teamVaultAccessVisibleEntryCount: 0
    property string activeWorkspaceId: ""
    property string activeWorkspaceDetail: ""
    property string activeWorkspaceRoleLabel: ""
    property bool activeWorkspaceRemote: false
    property bool activeWorkspaceAccessReady: true
    property bool activeWorkspaceRequireSameRegionMembers: false
    property bool activeWorkspaceCanCreateTeam: false
    property bool activeWorkspaceCanManageTeam: false
    property bool activeWorkspaceCanManageTeamMembers: false
    property bool activeWorkspaceCanCreateTeamVault: false
    property bool activeWorkspaceCanLeave: false
    property bool activeWorkspaceCanDelete: false

    // Vault screen. Entries in `standInVisibleEntries` are the ones the current listing holds.
    property var standInVisibleEntries: []
    property QtObject vaultWorkspaces: null
    property QtObject vaultEntries: null
    property int vaultEntryCount: 0
    property bool vaultSearchActive: false
    property bool vaultBatchSelectionMode: false
    property bool vaultNavigationPending: false
    property string vaultPendingNavigationObjectId: ""
    property bool vaultActionBusy: false
    property string vaultActiveWorkspaceId: ""
    property bool vaultSettingsLoaded: false
    property double vaultSettingsRevision: 0
    property int vaultSelectedObjectCount: 0
    property string vaultSelectedObjectId: ""
    property string vaultSelectedObjectsSummary: ""
    property int vaultSelectedEntryIndex: -1
    property bool vaultSyncTrashAutoPruneEnabled: true
    property int vaultSyncTrashRetentionDays: 14
    property var vaultCreateTargets: []
    property var vaultVerificationExport: ({})
    property bool vaultAdminLoading: false
    property bool vaultLoading: false
    property bool vaultUnlocked: false
    property string vaultContentsText: ""
    property bool vaultActiveSharedScope: false
    property string vaultError: ""
    property string vaultActiveWorkspaceDetail: ""
    property string vaultStorageText: ""
    property int vaultWorkspaceCount: 0
    property int vaultFolderCount: 0
    property int vaultFileCount: 0
    property bool vaultFolderUploadPreviewReady: false
    property string vaultFolderUploadPreviewFolderPath: ""
    property string vaultFolderUploadPreviewDestination: ""
    property int vaultFolderUploadPreviewFileCount: 0
    property int vaultFolderUploadPreviewDirectoryCount: 0
    property string vaultFolderUploadPreviewTotalSizeText: ""
    property int vaultFolderUploadPreviewSkippedCount: 0
    property var vaultFolderUploadPreviewSamplePaths: []
    property bool vaultRememberPasswordAvailable: true
    property string vaultUnlockError: ""
    property bool vaultDeleteActionRequiresMfa: false
    property string vaultAdminError: ""
    property string vaultActiveWorkspaceName: ""
    property string vaultSettingsDisplayName: ""
    property bool vaultSettingsVersioningEnabled: false
    property int vaultSettingsKeepRevisionCount: 0
    property bool vaultSettingsVaultIntake: false
    property bool vaultSettingsPendingDelete: false
    property string vaultSettingsFullyDeletedAt: ""
    property bool vaultBrandingEnabled: false
    property string vaultBrandingDisplayName: ""
    property bool vaultBrandingHasLogo: false
    property string vaultBrandingLogoText: "No logo uploaded"
    property string vaultIntakeInstructions: ""
    property bool vaultIntakeRequireSenderNote: false
    property bool vaultIntakeRequireAccessCode: false
    property bool vaultIntakeAccessCodeConfigured: false
    property bool vaultIntakeRequireHumanVerification: false
    property bool vaultIntakeAutoExpire: false
    property int vaultIntakeExpireAfterDays: 0
    property bool vaultIntakeNotifyOnUpload: false
    property string vaultIntakeNotifyTargetsText: ""
    property bool vaultIntakeAllowDirectoryUploads: false
    property string vaultIntakeMaxUploadSizeText: ""
    property int vaultSyncTrashBatches: 0
    property string vaultSyncTrashSummary: ""
    property string vaultSyncTrashError: ""
    property var vaultSyncTrashBatchList: []
    // Browser tools, selection card, move dialog and the links, activity and intake pages. The
    // list models are given by each test (ListModel rows with the real models' roles).
    property string vaultSearchQuery: ""
    property var vaultBreadcrumbItems: []
    property string vaultBreadcrumbText: ""
    property string vaultPendingNavigationName: ""
    property bool vaultFolderUploadPreparing: false
    property string vaultFolderUploadPreparingText: ""
    property bool vaultActiveCanWrite: false
    property bool vaultShowVersions: false
    property string vaultSelectedObjectName: ""
    property bool vaultSelectedHasFolder: false
    property bool vaultSelectedPendingDelete: false
    property bool vaultSelectedAnyPendingDelete: false
    property bool vaultSelectedAllPendingDelete: false
    property bool vaultSelectedMixedDeleteState: false
    property var vaultSelectedObjectDetailRows: []
    property bool verificationExportsEnabled: false
    property bool vaultCanExportForVerification: false
    property string vaultVerificationExportUnavailableReason: ""
    property bool vaultMoveMode: false
    property string vaultMoveObjectName: ""
    property var vaultMoveDestinationBreadcrumbItems: []
    property string vaultMoveDestinationPath: ""
    property bool vaultMoveDestinationCanNavigateUp: false
    property bool vaultMoveDestinationLoading: false
    property string vaultMoveDestinationError: ""
    property QtObject vaultMoveDestinationFolders: null
    property QtObject vaultShareLinks: null
    property int vaultShareLinkCount: 0
    property bool vaultShareLinksLoading: false
    property QtObject vaultActivity: null
    property int vaultActivityCount: 0
    property int vaultActivityPage: 0
    property bool vaultActivityHasPreviousPage: false
    property bool vaultActivityHasNextPage: false
    property QtObject vaultIntakes: null
    property int vaultIntakeCount: 0
    property bool vaultPublicVaultIntakeLoaded: false
    property bool vaultPublicVaultIntakeLoading: false
    property bool vaultPublicVaultIntakeVerificationPending: false
    property string vaultPublicVaultIntakeName: ""
    property string vaultPublicVaultIntakeDetail: ""
    property string vaultPublicVaultIntakeInstructions: ""
    property bool vaultPublicVaultIntakeRequireSenderNote: false
    property bool vaultPublicVaultIntakeRequireAccessCode: false
    property bool vaultPublicVaultIntakeNeedsBrowserVerification: false
    property bool vaultPublicVaultIntakeAllowDirectoryUploads: false
    property string vaultPublicVaultIntakeMaxUploadSizeText: ""
    property string vaultPublicVaultIntakeError: ""

    // The relay screen hosted by the window.
    readonly property url homeFolderUrl: "file:///tmp"

    signal authStateChanged()
    signal relayCloudPolicyAcceptanceRequired()
    signal relayDownloadSaveRequested(string download_link, url suggested_file_url,
                                      url suggested_folder_url, string suggested_file_name)
    signal relayBundleDownloadDirectoryRequested(string download_link, url suggested_folder_url)
    signal relayTransferFocusRequested(string transfer_id)
    signal updateStateChanged()
    signal browserInteractionPromptChanged()
    signal vaultSyncSafetyChanged()
    signal vaultTransferQueued()
    signal cloudTransferManagementRequested(string transfer_id, string workspace_id)
    signal relayTransferStarted(string direction, string download_link)
    signal relayStateChanged()
    signal cloudTransferManagementScopeChanged()
    signal teamsStateChanged()
    signal vaultStateChanged()
    signal vaultSettingsSaveFinished(bool success)
    signal vaultSettingsRefreshFinished(bool success)
    signal vaultDownloadSaveRequested(string object_id, url suggested_file_url,
                                      url suggested_folder_url, string suggested_file_name)
    signal vaultSelectedDownloadDirectoryRequested(url suggested_folder_url)
    signal vaultVerificationExportWarningRequested(string object_id, int object_version,
                                                   string package_name, string key_name)
    signal transferResourcesChanged()
    signal agentStateChanged()

    function startupWindowGeometry(width, height, minimumWidth, minimumHeight) {
        return standInGeometry
    }
    function saveWindowGeometry(x, y, width, height, minimumWidth, minimumHeight) {
        return standInCall("saveWindowGeometry", [x, y, width, height, minimumWidth, minimumHeight])
    }
    function retryAgentConnection() { standInCall("retryAgentConnection", []) }
    function setSidebarCollapsed(collapsed) { standInCall("setSidebarCollapsed", [collapsed]) }
    function checkForUpdates(userInitiated) { return standInCall("checkForUpdates", [userInitiated]) }
    function downloadUpdate() { return standInCall("downloadUpdate", []) }
    function installUpdate() { return standInCall("installUpdate", []) }
    function copyUpdateCommand() { return standInCall("copyUpdateCommand", []) }
    function dismissUpdate() { standInCall("dismissUpdate", []) }
    function dismissBrowserInteractionPrompt() {
        standInCall("dismissBrowserInteractionPrompt", [])
    }
    function signOut() { return standInCall("signOut", []) }
    function openRegistration() { standInCall("openRegistration", []) }
    function openAccountRecovery() { standInCall("openAccountRecovery", []) }
    function openBilling() { standInCall("openBilling", []) }
    function openDesktopGuide() { standInCall("openDesktopGuide", []) }
    function openVerificationHelp() { standInCall("openVerificationHelp", []) }
    function openVerificationLink() { standInCall("openVerificationLink", []) }
    function cancelSignIn() { standInCall("cancelSignIn", []) }
    function signIn(username, password, remember_me) { return standInCall("signIn", [username]) }
    function registerAccount(username, email, password) {
        return standInCall("registerAccount", [username])
    }
    function submitTotp(code) { return standInCall("submitTotp", []) }
    function submitRecoveryCode(recovery_code) { return standInCall("submitRecoveryCode", []) }
    function relayResetDownloadPreparation() { standInCall("relayResetDownloadPreparation", []) }
    function dismissRelayCloudPolicy(request) { standInCall("dismissRelayCloudPolicy", [request]) }
    function relayCancelTransfer(transfer_id) {
        return standInCall("relayCancelTransfer", [transfer_id])
    }
    function transferQueueCancel(queue_id) { return standInCall("transferQueueCancel", [queue_id]) }
    function transferQueuePause(queue_id) { return standInCall("transferQueuePause", [queue_id]) }
    function transferQueueResume(queue_id) { return standInCall("transferQueueResume", [queue_id]) }
    function transferQueuePauseBatch(batch_id) {
        return standInCall("transferQueuePauseBatch", [batch_id])
    }
    function transferQueueResumeBatch(batch_id) {
        return standInCall("transferQueueResumeBatch", [batch_id])
    }
    function transferQueueCancelBatch(batch_id) {
        return standInCall("transferQueueCancelBatch", [batch_id])
    }
    function transferQueueClearCompleted() { return standInCall("transferQueueClearCompleted", []) }
    function transferQueueClearFailed(queue_id) {
        return standInCall("transferQueueClearFailed", [queue_id])
    }
    function relayCopyShareUrl(transfer_id) { return standInCall("relayCopyShareUrl", [transfer_id]) }
    function cloudTransfersManage(transfer_id, workspace_id) {
        return standInCall("cloudTransfersManage", [transfer_id, workspace_id])
    }
    function cloudTransfersSetVisible(visible) { standInCall("cloudTransfersSetVisible", [visible]) }
    function cloudTransfersRefreshStatuses() {
        return standInCall("cloudTransfersRefreshStatuses", [])
    }
    function cloudTransfersRefresh(funding, cleanup_state, sort) {
        return standInCall("cloudTransfersRefresh", [funding, cleanup_state, sort])
    }
    function cloudTransfersFocusMetadata(transfer_id) {
        return standInCall("cloudTransfersFocusMetadata", [transfer_id])
    }
    function cloudTransfersLoadMore() { return standInCall("cloudTransfersLoadMore", []) }
    function cloudTransfersRename(transfer_id, friendly_name) {
        return standInCall("cloudTransfersRename", [transfer_id, friendly_name])
    }
    function cloudTransfersExtendExpiry(transfer_id, expires_at) {
        return standInCall("cloudTransfersExtendExpiry", [transfer_id, expires_at])
    }
    function cloudTransfersRevoke(transfer_id) { return standInCall("cloudTransfersRevoke", [transfer_id]) }
    function cloudLinksRefresh() { return standInCall("cloudLinksRefresh", []) }
    function cloudLinksForget(transfer_ids) { return standInCall("cloudLinksForget", [transfer_ids]) }
    function cloudLinksCopy(transfer_id) { return standInCall("cloudLinksCopy", [transfer_id]) }
    function vaultCancelSync() { return standInCall("vaultCancelSync", []) }
    function vaultSyncSafetyRevert() { return standInCall("vaultSyncSafetyRevert", []) }
    function vaultSyncSafetyApply() { return standInCall("vaultSyncSafetyApply", []) }
    function vaultSyncClearFailure(queue_id) {
        return standInCall("vaultSyncClearFailure", [queue_id])
    }
    function vaultSyncClearAllFailures() { return standInCall("vaultSyncClearAllFailures", []) }
    function vaultEntryVisible(object_id) {
        const id = object_id === undefined || object_id === null ? "" : String(object_id).trim()
        return id !== "" && standInVisibleEntries.indexOf(id) >= 0
    }
    function vaultSaveSettings(display_name, versioning_enabled, keep_revision_count, branding_enabled,
                               branding_display_name, vault_intake_instructions, require_sender_note,
                               require_access_code, access_code, require_human_verification,
                               auto_expire, expire_after_days, notify_on_upload, notify_targets_text,
                               allow_directory_uploads, max_upload_size_text) {
        return standInCall("vaultSaveSettings", Array.prototype.slice.call(arguments))
    }
    function vaultUnlockKeyMaterial(secret, method, remember_password) {
        return standInCall("vaultUnlockKeyMaterial", [secret, method, remember_password])
    }
    function vaultPrepareFolderUploadPreview(folder_url) {
        return standInCall("vaultPrepareFolderUploadPreview", [String(folder_url)])
    }
    function vaultConfirmFolderUpload() { return standInCall("vaultConfirmFolderUpload", []) }
    function vaultCancelFolderUploadPreview() { standInCall("vaultCancelFolderUploadPreview", []) }
    function vaultGenerateRecoveryPhrase() {
        standInCall("vaultGenerateRecoveryPhrase", [])
        return standInResults.vaultGenerateRecoveryPhrase === undefined ? "" : standInResults.vaultGenerateRecoveryPhrase
    }
    function vaultCopyRecoveryPhrase(phrase) { return standInCall("vaultCopyRecoveryPhrase", [phrase]) }
    function vaultCreateVault(name, team_id, passphrase, passphrase_confirm, recovery_phrase, vault_intake,
                              vault_intake_instructions, require_sender_note, require_access_code,
                              access_code, require_human_verification, auto_expire, expire_after_days,
                              notify_on_upload, notify_targets_text, allow_directory_uploads,
                              max_upload_size_text) {
        return standInCall("vaultCreateVault", Array.prototype.slice.call(arguments))
    }
    function vaultRefresh() { return standInCall("vaultRefresh", []) }
    function vaultLock() { standInCall("vaultLock", []) }
    function vaultPrepareVaultDeleteAction() { return standInCall("vaultPrepareVaultDeleteAction", []) }
    function vaultDeleteActiveVault(delete_now, credential) {
        return standInCall("vaultDeleteActiveVault", [delete_now, credential])
    }
    function vaultRestoreActiveVault() { return standInCall("vaultRestoreActiveVault", []) }
    function vaultRemoveBrandingLogo() { return standInCall("vaultRemoveBrandingLogo", []) }
    function refreshVaultSyncTrash() { return standInCall("refreshVaultSyncTrash", []) }
    function emptyVaultSyncTrash() { return standInCall("emptyVaultSyncTrash", []) }
    function restoreVaultSyncTrashBatch(batch_id) { return standInCall("restoreVaultSyncTrashBatch", [batch_id]) }
    function restoreVaultSyncTrashFiles(batch_id, relative_paths) {
        return standInCall("restoreVaultSyncTrashFiles", [batch_id, relative_paths])
    }
    function vaultUploadFileUrls(file_urls) { return standInCall("vaultUploadFileUrls", [file_urls]) }
    function vaultEnableSync(folder_url) { return standInCall("vaultEnableSync", [String(folder_url)]) }
    function vaultBeginDownload(object_id, output_file_url) {
        return standInCall("vaultBeginDownload", [object_id, String(output_file_url)])
    }
    function vaultBeginSelectedDirectoryDownload(destination_directory_url) {
        return standInCall("vaultBeginSelectedDirectoryDownload", [String(destination_directory_url)])
    }
    function vaultUploadPublicVaultIntakeFileUrls(file_urls, sender_note, access_code) {
        return standInCall("vaultUploadPublicVaultIntakeFileUrls", [file_urls, sender_note, access_code])
    }
    function vaultUploadPublicVaultIntakeFolder(folder_url, sender_note, access_code) {
        return standInCall("vaultUploadPublicVaultIntakeFolder", [String(folder_url), sender_note, access_code])
    }
    function vaultUploadBrandingLogo(logo_file_url) {
        return standInCall("vaultUploadBrandingLogo", [String(logo_file_url)])
    }
    function vaultBeginVerificationExport(object_id, object_version, directory) {
        return standInCall("vaultBeginVerificationExport", [object_id, object_version, String(directory)])
    }
    function vaultCancelVerificationExport() { standInCall("vaultCancelVerificationExport", []) }
    function vaultSelectEntry(object_id) { return standInCall("vaultSelectEntry", [object_id]) }
    function vaultSelectEntryRange(object_id) { return standInCall("vaultSelectEntryRange", [object_id]) }
    function vaultToggleEntrySelection(object_id) {
        return standInCall("vaultToggleEntrySelection", [object_id])
    }
    function vaultSetEntryChecked(object_id, checked) {
        return standInCall("vaultSetEntryChecked", [object_id, checked])
    }
    function vaultOpenEntry(object_id) { return standInCall("vaultOpenEntry", [object_id]) }
    function vaultRefreshPanel(panel, force) { return standInCall("vaultRefreshPanel", [panel, force]) }
    function vaultSelectWorkspace(workspace_id) {
        return standInCall("vaultSelectWorkspace", [workspace_id])
    }
    function setVaultSyncTrashRetentionDays(days) {
        return standInCall("setVaultSyncTrashRetentionDays", [days])
    }
    function setVaultSyncTrashAutoPruneEnabled(enabled) {
        return standInCall("setVaultSyncTrashAutoPruneEnabled", [enabled])
    }
    function vaultCreateFolder(folder_name) { return standInCall("vaultCreateFolder", [folder_name]) }
    function vaultRenameEntry(object_id, new_name) {
        return standInCall("vaultRenameEntry", [object_id, new_name])
    }
    function vaultDeleteSelected(delete_now) { return standInCall("vaultDeleteSelected", [delete_now]) }
    function vaultCreateShareLink(object_id, expires_in_days, max_downloads) {
        return standInCall("vaultCreateShareLink", [object_id, expires_in_days, max_downloads])
    }
    function vaultBrowseMoveDestination(object_id) {
        return standInCall("vaultBrowseMoveDestination", [object_id])
    }
    function vaultMoveDestinationUp() { return standInCall("vaultMoveDestinationUp", []) }
    function vaultCommitMoveDestination() { return standInCall("vaultCommitMoveDestination", []) }
    function vaultCancelMove() { standInCall("vaultCancelMove", []) }
    function vaultNavigateToBreadcrumb(object_id) {
        return standInCall("vaultNavigateToBreadcrumb", [object_id])
    }
    function vaultSearch(query) { return standInCall("vaultSearch", [query]) }
    function vaultClearSearch() { return standInCall("vaultClearSearch", []) }
    function vaultSetBatchSelectionMode(enabled) { standInCall("vaultSetBatchSelectionMode", [enabled]) }
    function vaultSetShowVersions(enabled) { standInCall("vaultSetShowVersions", [enabled]) }
    function vaultSelectAllVisibleEntries() { standInCall("vaultSelectAllVisibleEntries", []) }
    function vaultClearSelection() { standInCall("vaultClearSelection", []) }
    function vaultRequestSelectedDownload() { return standInCall("vaultRequestSelectedDownload", []) }
    function vaultRequestVerificationExport() { return standInCall("vaultRequestVerificationExport", []) }
    function vaultBeginMoveSelected() { return standInCall("vaultBeginMoveSelected", []) }
    function vaultRestoreSelected() { return standInCall("vaultRestoreSelected", []) }
    function vaultCopyShareLink(share_link_id) { return standInCall("vaultCopyShareLink", [share_link_id]) }
    function vaultOpenShareLink(share_link_id) { return standInCall("vaultOpenShareLink", [share_link_id]) }
    function vaultRevokeShareLink(share_link_id) {
        return standInCall("vaultRevokeShareLink", [share_link_id])
    }
    function vaultActivityPreviousPage() { return standInCall("vaultActivityPreviousPage", []) }
    function vaultActivityNextPage() { return standInCall("vaultActivityNextPage", []) }
    function vaultLoadPublicVaultIntake(vault_intake_link) {
        return standInCall("vaultLoadPublicVaultIntake", [vault_intake_link])
    }
    function vaultOpenPublicVaultIntake() { return standInCall("vaultOpenPublicVaultIntake", []) }
    function vaultReopenPublicVaultIntakeVerification() {
        return standInCall("vaultReopenPublicVaultIntakeVerification", [])
    }
    function vaultCopyVaultIntakeLink(vault_intake_id) {
        return standInCall("vaultCopyVaultIntakeLink", [vault_intake_id])
    }
    function vaultOpenVaultIntake(vault_intake_id) {
        return standInCall("vaultOpenVaultIntake", [vault_intake_id])
    }
    function teamsRefresh() { return standInCall("teamsRefresh", []) }
    function teamsSelectWorkspace(workspace_id) {
        return standInCall("teamsSelectWorkspace", [workspace_id])
    }
    function teamsOpenWorkspace(workspace_id) { return standInCall("teamsOpenWorkspace", [workspace_id]) }
    function teamsRefreshMembers() { return standInCall("teamsRefreshMembers", []) }
    function teamsCreateTeam(team_name, require_same_region_members) {
        return standInCall("teamsCreateTeam", [team_name, require_same_region_members])
    }
    function teamsSaveActiveTeamSettings(team_name, require_same_region_members) {
        return standInCall("teamsSaveActiveTeamSettings", [team_name, require_same_region_members])
    }
    function teamsDeleteActiveTeam(confirmation) {
        return standInCall("teamsDeleteActiveTeam", [confirmation])
    }
    function teamsLeaveActiveTeam() { return standInCall("teamsLeaveActiveTeam", []) }
    function teamsInviteMember(email, role) { return standInCall("teamsInviteMember", [email, role]) }
    function teamsUpdateMemberRole(member_id, role) {
        return standInCall("teamsUpdateMemberRole", [member_id, role])
    }
    function teamsRemoveMember(member_id) { return standInCall("teamsRemoveMember", [member_id]) }
    function teamsRefreshVaultAccess() { return standInCall("teamsRefreshVaultAccess", []) }
    function teamsUnlockVaultAccess(vault_id, secret, method) {
        return standInCall("teamsUnlockVaultAccess", [vault_id, secret, method])
    }
    function teamsSaveVaultAccess(vault_id, member_id, permission) {
        return standInCall("teamsSaveVaultAccess", [vault_id, member_id, permission])
    }
    function teamsRemoveVaultAccess(vault_id, member_id) {
        return standInCall("teamsRemoveVaultAccess", [vault_id, member_id])
    }
    function teamsClearVaultAccessUnlock() { standInCall("teamsClearVaultAccessUnlock", []) }
}
