import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import VorlenFile.Desktop
import "vault"

// The Vault screen's root: the presentation state every panel and dialog of the screen reads
// and writes (the panel shown, the click waiting to become a selection, the settings draft's
// tracking, the create-vault choice) and the functions they call. The vault itself lives in
// the controller.
ColumnLayout {
    id: root

    property color accentColor: DesktopTheme.accent
    property string pendingDownloadObjectId: ""
    property string pendingVerificationExportId: ""
    property int pendingVerificationExportVersion: 0
    property string lastVerificationExportOperation: ""
    property string pendingShareObjectId: ""
    property string activePanel: "browser"
    property string createVaultSelectedTargetId: "private_workspace"
    property bool createVaultAdvancedVaultIntakeOpen: false
    property string createVaultTeamQuery: ""
    property bool selectedDetailsShaExpanded: false
    property bool selectedDetailsExpanded: false
    // Expanded exactly while signed in and locked, until the user toggles it.
    property bool vaultSummaryCollapsed: !root.controllerFlag("signedIn")
                                         || root.controllerFlag("vaultKeyMaterialUnlocked")
    readonly property string selectedDetailsSelectionKey:
        String(root.controllerValue("vaultSelectedObjectCount", 0)) + ":"
        + String(root.controllerValue("vaultSelectedObjectId", "")) + ":"
        + String(root.controllerValue("vaultSelectedObjectsSummary", ""))
    property string pendingVaultEntrySelectionObjectId: ""
    property string settingsDraftWorkspaceId: ""
    property bool settingsDraftDirty: false
    property bool settingsDraftApplying: false
    property bool settingsSavePending: false
    property bool settingsRefreshPending: false
    property bool settingsRefreshDiscardsDraft: false
    property bool settingsExternalUpdateAvailable: false
    property string pendingSettingsWorkspaceId: ""
    property real settingsDraftRevision: 0
    property int availableContentHeight: 0
    readonly property alias createVaultFilteredTeamTargets: filteredTeamTargetsModel
    // The browser panel sets itself here so the height can follow its position in the column.
    property Item browserPanelItem: null
    readonly property int browserPanelHeight: browserPanelHeightFor(
        browserPanelHeightBasis(availableContentHeight, Window.window ? Window.window.height : undefined,
                                Screen.height),
        browserPanelItem ? browserPanelItem.y : 0)
    readonly property int vaultEntrySelectionDelayMs:
        vaultEntrySelectionDelayFor(Qt.styleHints.mouseDoubleClickInterval)

    signal signInRequested()
    signal cancelSyncRequested()
    signal inspectSyncSafetyRequested()
    signal inspectSyncConditionsRequested()

    spacing: activePanel === "browser" ? 10 : 18

    onSelectedDetailsSelectionKeyChanged: selectedDetailsShaExpanded = false

    function controllerValue(name, fallback) {
        if (typeof desktopController === "undefined" || !desktopController)
            return fallback
        const value = desktopController[name]
        return value === undefined || value === null ? fallback : value
    }

    function controllerFlag(name) {
        return controllerValue(name, false) === true
    }

    function idText(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    // The height the browser may fill: the window's content area, else the window, else the
    // screen, else a basis that fits a common laptop.
    function browserPanelHeightBasis(available, windowHeight, screenHeight) {
        if (Number(available) > 0)
            return Number(available)
        if (Number(windowHeight) > 0)
            return Number(windowHeight)
        if (Number(screenHeight) > 0)
            return Number(screenHeight)
        return 900
    }

    function browserPanelHeightFor(basis, y) {
        return Math.max(560, Math.floor(basis - y - 6 + 0.5))
    }

    // Long enough for a double-click to cancel the single click's selection first.
    function vaultEntrySelectionDelayFor(platformInterval) {
        const interval = Number(platformInterval) > 0 ? Number(platformInterval) : 400
        return Math.max(200, Math.min(700, interval + 30))
    }

    function cancelPendingVaultEntrySelection() {
        pendingVaultEntrySelectionObjectId = ""
        if (vaultEntrySelectionTimer.running)
            vaultEntrySelectionTimer.stop()
    }

    function scheduleVaultEntrySelection(objectId) {
        pendingVaultEntrySelectionObjectId = idText(objectId)
        if (pendingVaultEntrySelectionObjectId !== ""
                && desktopController.vaultEntryVisible(pendingVaultEntrySelectionObjectId)) {
            vaultEntrySelectionTimer.restart()
            return
        }
        pendingVaultEntrySelectionObjectId = ""
    }

    function showPanel(panel) {
        cancelPendingVaultEntrySelection()
        activePanel = panel
        desktopController.vaultRefreshPanel(panel, false)
    }

    function markSettingsDraftDirty() {
        if (settingsDraftApplying || settingsSavePending || !controllerFlag("vaultSettingsLoaded"))
            return
        const active = idText(controllerValue("vaultActiveWorkspaceId", ""))
        if (active === "")
            return
        if (settingsDraftWorkspaceId === "")
            settingsDraftWorkspaceId = active
        if (settingsDraftWorkspaceId !== active)
            return
        settingsDraftDirty = true
    }

    function clearSettingsDraftTracking() {
        settingsDraftWorkspaceId = ""
        settingsDraftDirty = false
        settingsExternalUpdateAvailable = false
        settingsDraftRevision = Number(controllerValue("vaultSettingsRevision", 0))
    }

    // The sixteen draft fields, in the order the save sends them; null until the Settings page
    // is first shown, which is when it is made.
    readonly property Item vaultSettingsPanel: settingsPanelLoader.item
    readonly property Item settingsBrandingCard: vaultSettingsPanel ? vaultSettingsPanel.brandingCard : null
    readonly property Item settingsIntakeCard: vaultSettingsPanel ? vaultSettingsPanel.intakeCard : null
    readonly property Item settingsDisplayName: vaultSettingsPanel ? vaultSettingsPanel.settingsDisplayName : null
    readonly property Item settingsVersioning: vaultSettingsPanel ? vaultSettingsPanel.settingsVersioning : null
    readonly property Item settingsKeepRevisions: vaultSettingsPanel ? vaultSettingsPanel.settingsKeepRevisions : null
    readonly property Item settingsBrandingEnabled: settingsBrandingCard ? settingsBrandingCard.settingsBrandingEnabled : null
    readonly property Item settingsBrandingDisplay: settingsBrandingCard ? settingsBrandingCard.settingsBrandingDisplay : null
    readonly property Item settingsVaultIntakeInstructions: settingsIntakeCard ? settingsIntakeCard.settingsVaultIntakeInstructions : null
    readonly property Item settingsVaultIntakeSenderNote: settingsIntakeCard ? settingsIntakeCard.settingsVaultIntakeSenderNote : null
    readonly property Item settingsVaultIntakeAccessCode: settingsIntakeCard ? settingsIntakeCard.settingsVaultIntakeAccessCode : null
    readonly property Item settingsVaultIntakeAccessCodeValue: settingsIntakeCard ? settingsIntakeCard.settingsVaultIntakeAccessCodeValue : null
    readonly property Item settingsVaultIntakeHuman: settingsIntakeCard ? settingsIntakeCard.settingsVaultIntakeHuman : null
    readonly property Item settingsVaultIntakeAutoExpire: settingsIntakeCard ? settingsIntakeCard.settingsVaultIntakeAutoExpire : null
    readonly property Item settingsVaultIntakeExpireDays: settingsIntakeCard ? settingsIntakeCard.settingsVaultIntakeExpireDays : null
    readonly property Item settingsVaultIntakeNotify: settingsIntakeCard ? settingsIntakeCard.settingsVaultIntakeNotify : null
    readonly property Item settingsVaultIntakeNotifyTargets: settingsIntakeCard ? settingsIntakeCard.settingsVaultIntakeNotifyTargets : null
    readonly property Item settingsVaultIntakeDirectoryUploads: settingsIntakeCard ? settingsIntakeCard.settingsVaultIntakeDirectoryUploads : null
    readonly property Item settingsVaultIntakeMaxUpload: settingsIntakeCard ? settingsIntakeCard.settingsVaultIntakeMaxUpload : null

    // Fills the draft from the controller inside the applying window, so the fields' change
    // handlers never mark it dirty.
    function syncSettingsFields() {
        // No page yet, so nothing typed: the page fills itself from the controller when made.
        if (!vaultSettingsPanel) {
            settingsDraftWorkspaceId = idText(controllerValue("vaultActiveWorkspaceId", ""))
            settingsDraftRevision = Number(controllerValue("vaultSettingsRevision", 0))
            settingsDraftDirty = false
            settingsExternalUpdateAvailable = false
            return
        }
        settingsDraftApplying = true
        settingsDisplayName.text = textOf(controllerValue("vaultSettingsDisplayName", ""))
        settingsVersioning.checked = controllerFlag("vaultSettingsVersioningEnabled")
        settingsKeepRevisions.value = Math.max(1, Number(controllerValue("vaultSettingsKeepRevisionCount", 1)) || 1)
        settingsBrandingEnabled.checked = controllerFlag("vaultBrandingEnabled")
        settingsBrandingDisplay.text = textOf(controllerValue("vaultBrandingDisplayName", ""))
        settingsVaultIntakeInstructions.text = textOf(controllerValue("vaultIntakeInstructions", ""))
        settingsVaultIntakeSenderNote.checked = controllerFlag("vaultIntakeRequireSenderNote")
        settingsVaultIntakeAccessCode.checked = controllerFlag("vaultIntakeRequireAccessCode")
        settingsVaultIntakeAccessCodeValue.text = ""
        settingsVaultIntakeHuman.checked = controllerFlag("vaultIntakeRequireHumanVerification")
        settingsVaultIntakeAutoExpire.checked = controllerFlag("vaultIntakeAutoExpire")
        settingsVaultIntakeExpireDays.value = Math.max(1, Number(controllerValue("vaultIntakeExpireAfterDays", 1)) || 1)
        settingsVaultIntakeNotify.checked = controllerFlag("vaultIntakeNotifyOnUpload")
        settingsVaultIntakeNotifyTargets.text = textOf(controllerValue("vaultIntakeNotifyTargetsText", ""))
        settingsVaultIntakeDirectoryUploads.checked = controllerFlag("vaultIntakeAllowDirectoryUploads")
        settingsVaultIntakeMaxUpload.text = textOf(controllerValue("vaultIntakeMaxUploadSizeText", ""))
        settingsDraftWorkspaceId = idText(controllerValue("vaultActiveWorkspaceId", ""))
        settingsDraftRevision = Number(controllerValue("vaultSettingsRevision", 0))
        settingsDraftDirty = false
        settingsExternalUpdateAvailable = false
        settingsDraftApplying = false
    }

    function requestVaultSettingsSave() {
        if (settingsSavePending || !controllerFlag("vaultSettingsLoaded"))
            return
        if (settingsExternalUpdateAvailable) {
            dialogNamed("settingsOverwriteDialog").open()
            return
        }
        submitVaultSettings()
    }

    function submitVaultSettings() {
        if (settingsSavePending || !controllerFlag("vaultSettingsLoaded") || !vaultSettingsPanel)
            return
        settingsSavePending = true
        const sent = desktopController.vaultSaveSettings(
            settingsDisplayName.text, settingsVersioning.checked, settingsKeepRevisions.value,
            settingsBrandingEnabled.checked, settingsBrandingDisplay.text,
            settingsVaultIntakeInstructions.text, settingsVaultIntakeSenderNote.checked,
            settingsVaultIntakeAccessCode.checked, settingsVaultIntakeAccessCodeValue.text,
            settingsVaultIntakeHuman.checked, settingsVaultIntakeAutoExpire.checked,
            settingsVaultIntakeExpireDays.value, settingsVaultIntakeNotify.checked,
            settingsVaultIntakeNotifyTargets.text, settingsVaultIntakeDirectoryUploads.checked,
            settingsVaultIntakeMaxUpload.text)
        if (sent !== true)
            settingsSavePending = false
    }

    function draftRevisionMoved() {
        return settingsDraftRevision !== Number(controllerValue("vaultSettingsRevision", 0))
    }

    function performVaultWorkspaceSelection(workspaceId) {
        const id = idText(workspaceId)
        if (id === "" || id === idText(controllerValue("vaultActiveWorkspaceId", "")))
            return
        if (desktopController.vaultSelectWorkspace(id) === true)
            clearSettingsDraftTracking()
    }

    function requestVaultWorkspaceSelection(workspaceId) {
        const id = idText(workspaceId)
        if (settingsSavePending || id === "" || id === idText(controllerValue("vaultActiveWorkspaceId", "")))
            return
        if (settingsDraftDirty) {
            pendingSettingsWorkspaceId = id
            dialogNamed("settingsWorkspaceDiscardDialog").open()
            return
        }
        performVaultWorkspaceSelection(id)
    }

    function performVaultSettingsRefresh(discardDraftOnSuccess) {
        if (settingsSavePending || settingsRefreshPending)
            return
        // Set first: the controller may report the refresh finished before the call returns.
        settingsRefreshPending = true
        settingsRefreshDiscardsDraft = discardDraftOnSuccess === true
        if (desktopController.vaultRefreshPanel("settings", true) !== true) {
            settingsRefreshPending = false
            settingsRefreshDiscardsDraft = false
        }
    }

    function requestVaultSettingsRefresh() {
        if (settingsSavePending || settingsRefreshPending)
            return
        if (settingsDraftDirty) {
            dialogNamed("settingsReloadDiscardDialog").open()
            return
        }
        performVaultSettingsRefresh(false)
    }

    function vaultSyncTrashRetentionIndex() {
        const days = Number(controllerValue("vaultSyncTrashRetentionDays", 0))
        if (!controllerFlag("vaultSyncTrashAutoPruneEnabled") || !(days > 0))
            return 4
        switch (days) {
        case 7: return 0
        case 14: return 1
        case 30: return 2
        case 90: return 3
        default: return 1
        }
    }

    // Each call is its own request: switching pruning off goes first so no prune runs at 0 days.
    function applyVaultSyncTrashRetention(days) {
        const value = Number(days)
        if (!(value > 0)) {
            desktopController.setVaultSyncTrashAutoPruneEnabled(false)
            desktopController.setVaultSyncTrashRetentionDays(0)
            return
        }
        desktopController.setVaultSyncTrashRetentionDays(value)
        desktopController.setVaultSyncTrashAutoPruneEnabled(true)
    }

    function openVaultSyncFolderDialog() {
        openSystemDialog(dialogNamed("vaultSyncFolderDialog"))
    }

    // A picked folder is refused only when the request cannot reach the agent: the choice
    // stays on screen to be sent again.
    function keepUnsentVaultSyncFolder(folder) {
        const dialog = dialogNamed("vaultSyncFolderRetryDialog")
        dialog.folder = folder
        dialog.open()
    }

    // Every file and folder dialog opens at its own start folder: home, or where a remembering
    // dialog was last accepted.
    function openSystemDialog(dialog) {
        dialog.currentFolder = dialog.startFolder
        dialog.open()
    }

    function openVaultFolderUploadPreview() {
        if (controllerFlag("vaultFolderUploadPreviewReady"))
            dialogNamed("vaultFolderUploadConfirmDialog").open()
    }

    function prepareVaultFolderUploadPreview(folderUrl) {
        if (desktopController.vaultPrepareFolderUploadPreview(folderUrl) === true)
            openVaultFolderUploadPreview()
    }

    function openVaultUploadDialog() {
        openSystemDialog(dialogNamed("vaultUploadDialog"))
    }

    function openCreateFolderDialog() {
        dialogNamed("createFolderDialog").open()
    }

    function openRenameDialog() {
        dialogNamed("renameDialog").open()
    }

    function openDeleteDialog(nowOnly) {
        const dialog = dialogNamed("deleteDialog")
        dialog.deleteNowOnly = nowOnly === true
        dialog.open()
    }

    function openShareDialog() {
        dialogNamed("shareDialog").open()
    }

    // The Vault Intake panel hands over its texts here, just before the dialog opens.
    function openPublicVaultIntakeUploadDialog(folder, senderNote, accessCode) {
        const dialog = dialogNamed(folder === true ? "publicVaultIntakeFolderUploadDialog"
                                                   : "publicVaultIntakeUploadDialog")
        dialog.senderNote = textOf(senderNote)
        dialog.accessCode = textOf(accessCode)
        openSystemDialog(dialog)
    }

    function toggleSelectedDetails() {
        selectedDetailsExpanded = !selectedDetailsExpanded
        if (!selectedDetailsExpanded)
            return
        Qt.callLater(() => {
            const row = Number(controllerValue("vaultSelectedEntryIndex", -1))
            const list = browserPanel.entryList
            if (row >= 0 && row < list.count)
                list.positionViewAtIndex(row, ListView.Contain)
        })
    }

    function openVaultDeleteActionDialog() {
        if (desktopController.vaultPrepareVaultDeleteAction() === true)
            dialogNamed("vaultDeleteActionDialog").open()
    }

    function urlStringsFromDrop(urls) {
        const result = []
        if (urls === undefined || urls === null)
            return result
        for (let i = 0; i < urls.length; ++i) {
            const url = urls[i]
            if (url !== undefined && url !== null)
                result.push(String(url))
        }
        return result
    }

    function dropHasUrls(drop) {
        if (drop === undefined || drop === null)
            return false
        if (drop.hasUrls !== undefined)
            return drop.hasUrls === true
        return drop.urls !== undefined && drop.urls !== null && drop.urls.length > 0
    }

    function maxUploadSizeHelpText() {
        return qsTr("Use B, KB, MB, GB, KiB, MiB, or GiB. Examples: 500 MB, 500 MiB, 1.5 GB. Decimal units use 1000. Binary units use 1024.")
    }

    function createVaultTargets() {
        const targets = controllerValue("vaultCreateTargets", [])
        return targets && targets.length !== undefined ? targets : []
    }

    function selectedCreateVaultTeamId() {
        const id = idText(createVaultSelectedTargetId)
        return id === "" ? "private_workspace" : id
    }

    function builtInPrivateCreateVaultTarget() {
        return {
            workspaceId: "private_workspace",
            name: qsTr("Private Workspace"),
            kind: "private",
            badge: qsTr("Private"),
            roleLabel: qsTr("Personal"),
            isOwner: false,
            detail: qsTr("Create a personal Vault in your private workspace."),
            requiresUnlockedKeyMaterial: false
        }
    }

    function selectedCreateVaultTarget() {
        const id = selectedCreateVaultTeamId()
        const targets = createVaultTargets()
        for (let i = 0; i < targets.length; ++i) {
            if (targets[i] && idText(targets[i].workspaceId) === id)
                return targets[i]
        }
        return builtInPrivateCreateVaultTarget()
    }

    function privateCreateVaultTarget() {
        const targets = createVaultTargets()
        for (let i = 0; i < targets.length; ++i) {
            if (targets[i] && targets[i].kind !== "team")
                return targets[i]
        }
        return selectedCreateVaultTarget()
    }

    function createVaultTeamTargetCount() {
        const targets = createVaultTargets()
        let count = 0
        for (let i = 0; i < targets.length; ++i) {
            if (targets[i] && targets[i].kind === "team")
                ++count
        }
        return count
    }

    function textOf(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    // A plain, case-insensitive substring match: the query is never read as a pattern.
    function rebuildCreateVaultTeamTargets() {
        if (!createVaultFilteredTeamTargets)
            return
        createVaultFilteredTeamTargets.clear()
        const query = textOf(createVaultTeamQuery).trim().toLowerCase()
        const targets = createVaultTargets()
        for (let i = 0; i < targets.length; ++i) {
            const target = targets[i]
            if (!target || target.kind !== "team")
                continue
            let search = textOf(target.searchText)
            if (search === "")
                search = textOf(target.name) + " " + textOf(target.detail) + " " + textOf(target.roleLabel)
            if (query !== "" && search.toLowerCase().indexOf(query) < 0)
                continue
            createVaultFilteredTeamTargets.append({
                workspaceId: textOf(target.workspaceId),
                name: textOf(target.name),
                kind: textOf(target.kind),
                badge: textOf(target.badge),
                roleLabel: textOf(target.roleLabel),
                isOwner: target.isOwner === true,
                detail: textOf(target.detail),
                requiresUnlockedKeyMaterial: target.requiresUnlockedKeyMaterial === true
            })
        }
    }

    function normalizeCreateVaultTarget() {
        const targets = createVaultTargets()
        for (let i = 0; i < targets.length; ++i) {
            if (targets[i] && idText(targets[i].workspaceId) === idText(createVaultSelectedTargetId))
                return
        }
        createVaultSelectedTargetId = "private_workspace"
    }

    // Every opening starts blank: nothing typed before, and no recovery phrase, survives.
    function resetCreateVaultDialog() {
        const d = dialogNamed("createVaultDialog")
        d.createVaultNameField.text = ""
        d.createVaultPasswordField.text = ""
        d.createVaultConfirmField.text = ""
        d.createVaultRecoveryField.text = ""
        d.createVaultIntake.checked = false
        d.createVaultIntakeInstructions.text = ""
        d.createVaultIntakeSenderNote.checked = false
        d.createVaultIntakeAccessCode.checked = false
        d.createVaultIntakeAccessCodeValue.text = ""
        d.createVaultIntakeHuman.checked = true
        d.createVaultIntakeAutoExpire.checked = false
        d.createVaultIntakeExpireDays.value = 30
        d.createVaultIntakeNotify.checked = false
        d.createVaultIntakeNotifyTargets.text = ""
        d.createVaultIntakeDirectoryUploads.checked = false
        d.createVaultIntakeMaxUpload.text = ""
        createVaultSelectedTargetId = "private_workspace"
        createVaultAdvancedVaultIntakeOpen = false
        d.createVaultTeamSearchField.text = ""
        createVaultTeamQuery = ""
        rebuildCreateVaultTeamTargets()
    }

    function submitCreateVault() {
        if (controllerFlag("vaultActionBusy"))
            return
        const d = dialogNamed("createVaultDialog")
        const sent = desktopController.vaultCreateVault(
            d.createVaultNameField.text, selectedCreateVaultTeamId(), d.createVaultPasswordField.text,
            d.createVaultConfirmField.text, d.createVaultRecoveryField.text, d.createVaultIntake.checked,
            d.createVaultIntakeInstructions.text, d.createVaultIntakeSenderNote.checked,
            d.createVaultIntakeAccessCode.checked, d.createVaultIntakeAccessCodeValue.text,
            d.createVaultIntakeHuman.checked, d.createVaultIntakeAutoExpire.checked,
            d.createVaultIntakeExpireDays.value, d.createVaultIntakeNotify.checked,
            d.createVaultIntakeNotifyTargets.text, d.createVaultIntakeDirectoryUploads.checked,
            d.createVaultIntakeMaxUpload.text)
        if (sent === true) {
            d.close()
            resetCreateVaultDialog()
        }
    }

    function selectedCreateVaultIsPrivate() {
        return selectedCreateVaultTarget().kind !== "team"
    }

    function createVaultNeedsBootstrap() {
        return selectedCreateVaultIsPrivate() && !controllerFlag("vaultKeyMaterialUnlocked")
    }

    function createVaultNeedsUnlockedMaterial() {
        return !selectedCreateVaultIsPrivate() && !controllerFlag("vaultKeyMaterialUnlocked")
    }

    Timer {
        id: vaultEntrySelectionTimer
        objectName: "vaultEntrySelectionTimer"
        interval: root.vaultEntrySelectionDelayMs
        repeat: false
        onTriggered: {
            const id = root.pendingVaultEntrySelectionObjectId
            root.pendingVaultEntrySelectionObjectId = ""
            if (id !== "" && desktopController.vaultEntryVisible(id))
                desktopController.vaultSelectEntry(id)
        }
    }

    ListModel {
        id: filteredTeamTargetsModel
        objectName: "createVaultFilteredTeamTargets"
    }

    Connections {
        target: typeof desktopController === "undefined" ? null : desktopController
        ignoreUnknownSignals: true

        function onVaultStateChanged() {
            root.openVerificationExportProgressForNewOperation()
            if (root.pendingVaultEntrySelectionObjectId !== ""
                    && !desktopController.vaultEntryVisible(root.pendingVaultEntrySelectionObjectId))
                root.cancelPendingVaultEntrySelection()
            if (root.settingsDraftWorkspaceId !== ""
                    && root.settingsDraftWorkspaceId !== root.idText(root.controllerValue("vaultActiveWorkspaceId", "")))
                root.clearSettingsDraftTracking()
        }

        function onVaultVerificationExportWarningRequested(objectId, objectVersion, packageName, keyName) {
            root.pendingVerificationExportId = root.idText(objectId)
            root.pendingVerificationExportVersion = Number(objectVersion) || 0
            const warning = root.dialogNamed("verificationExportWarning")
            warning.messageText = qsTr("This saves two files:\n%1\n%2\n\nAnyone with both files can permanently decrypt this revision, even after their Vault access is revoked. Treat the .key.json file as a secret. Verification checks content and layout. It does not independently verify metadata, the original key wrap, or freshness.")
                .arg(root.idText(packageName)).arg(root.idText(keyName))
            warning.open()
        }

        function onVaultDownloadSaveRequested(objectId, suggestedFileUrl, suggestedFolderUrl, suggestedFileName) {
            root.pendingDownloadObjectId = root.idText(objectId)
            const dialog = root.dialogNamed("vaultDownloadDialog")
            dialog.currentFolder = suggestedFolderUrl
            dialog.selectedFile = suggestedFileUrl
            dialog.open()
        }

        function onVaultSelectedDownloadDirectoryRequested(suggestedFolderUrl) {
            const dialog = root.dialogNamed("vaultSelectedDownloadDirectoryDialog")
            dialog.currentFolder = suggestedFolderUrl
            dialog.open()
        }

        function onTeamsStateChanged() {
            const dialog = root.madeDialogs["createVaultDialog"]
            if (!dialog || !dialog.visible)
                return
            root.normalizeCreateVaultTarget()
            root.rebuildCreateVaultTeamTargets()
        }

        function onVaultSettingsRevisionChanged() {
            if (!root.controllerFlag("vaultSettingsLoaded") || root.settingsSavePending)
                return
            if (root.settingsRefreshPending && root.settingsRefreshDiscardsDraft)
                return
            if (root.settingsDraftDirty) {
                if (root.settingsDraftWorkspaceId === root.idText(root.controllerValue("vaultActiveWorkspaceId", "")))
                    root.settingsExternalUpdateAvailable = true
                return
            }
            root.syncSettingsFields()
        }

        function onVaultSettingsSaveFinished(success) {
            if (!root.settingsSavePending)
                return
            root.settingsSavePending = false
            if (success === true && root.controllerFlag("vaultSettingsLoaded"))
                root.syncSettingsFields()
            else if (root.settingsDraftDirty && root.draftRevisionMoved())
                root.settingsExternalUpdateAvailable = true
        }

        function onVaultSettingsRefreshFinished(success) {
            if (!root.settingsRefreshPending)
                return
            const discards = root.settingsRefreshDiscardsDraft
            root.settingsRefreshPending = false
            root.settingsRefreshDiscardsDraft = false
            if (success !== true || !root.controllerFlag("vaultSettingsLoaded")) {
                if (root.settingsDraftDirty && root.draftRevisionMoved())
                    root.settingsExternalUpdateAvailable = true
                return
            }
            if (discards || !root.settingsDraftDirty)
                root.syncSettingsFields()
            else
                root.settingsExternalUpdateAvailable = true
        }

        function onSignedInChanged() {
            if (root.controllerFlag("signedIn"))
                return
            root.settingsSavePending = false
            root.settingsRefreshPending = false
            root.settingsRefreshDiscardsDraft = false
            root.pendingSettingsWorkspaceId = ""
            root.clearSettingsDraftTracking()
        }
    }

    // The dialogs are made when first asked for and then kept, so each keeps what it held
    // between openings as before; making them all with the screen doubled its start-up time.
    readonly property var dialogComponents: ({
        settingsWorkspaceDiscardDialog: settingsWorkspaceDiscardDialogComponent,
        settingsReloadDiscardDialog: settingsReloadDiscardDialogComponent,
        settingsOverwriteDialog: settingsOverwriteDialogComponent,
        verificationExportWarning: verificationExportWarningComponent,
        vaultUploadDialog: vaultUploadDialogComponent,
        vaultFolderUploadDialog: vaultFolderUploadFileDialogComponent,
        vaultSyncFolderDialog: vaultSyncFolderDialogComponent,
        vaultSyncFolderRetryDialog: vaultSyncFolderRetryDialogComponent,
        vaultDownloadDialog: vaultDownloadDialogComponent,
        publicVaultIntakeUploadDialog: publicVaultIntakeUploadDialogComponent,
        vaultSelectedDownloadDirectoryDialog: vaultSelectedDownloadDirectoryDialogComponent,
        publicVaultIntakeFolderUploadDialog: publicVaultIntakeFolderUploadDialogComponent,
        brandingLogoDialog: brandingLogoFileDialogComponent,
        verificationExportFolder: verificationExportFolderComponent,
        unlockDialog: unlockDialogComponent,
        createVaultDialog: createVaultDialogComponent,
        vaultFolderUploadConfirmDialog: vaultFolderUploadConfirmDialogComponent,
        vaultDeleteActionDialog: vaultDeleteActionDialogComponent,
        vaultSyncTrashRestoreDialog: vaultSyncTrashRestoreDialogComponent,
        vaultSyncTrashEmptyDialog: vaultSyncTrashEmptyDialogComponent,
        verificationExportProgress: verificationExportProgressComponent,
        createFolderDialog: createFolderDialogComponent,
        renameDialog: renameDialogComponent,
        deleteDialog: deleteDialogComponent,
        shareDialog: shareDialogComponent,
        vaultMoveDestinationDialog: vaultMoveDestinationDialogComponent
    })
    property var madeDialogs: ({})
    // The move dialog opens and closes with the controller's move mode by itself once made.
    readonly property bool vaultMoveMode: controllerFlag("vaultMoveMode")
    onVaultMoveModeChanged: if (vaultMoveMode) dialogNamed("vaultMoveDestinationDialog")
    Component.onCompleted: if (vaultMoveMode) dialogNamed("vaultMoveDestinationDialog")

    // The dialog with this objectName, made now if this is its first use; null for a name
    // that is no dialog of this screen.
    function dialogNamed(name) {
        const made = madeDialogs[name]
        if (made)
            return made
        const component = dialogComponents[name]
        if (!component)
            return null
        const dialog = component.createObject(root)
        madeDialogs[name] = dialog
        return dialog
    }

    Component {
        id: settingsWorkspaceDiscardDialogComponent
        ConfirmActionDialog {
            objectName: "settingsWorkspaceDiscardDialog"
            parent: Overlay.overlay
            width: root.confirmationWidth(520, parent)
            x: Math.round(((parent ? parent.width : root.width) - width) / 2)
            y: Math.round(((parent ? parent.height : root.height) - height) / 2)
            titleText: qsTr("Discard settings changes?")
            messageText: qsTr("Switching Vaults will discard the unsaved settings changes for this Vault.")
            confirmText: qsTr("Discard and Switch")
            cancelText: qsTr("Keep Editing")
            destructive: true
            accentColor: DesktopTheme.danger
            onConfirmed: {
                const id = root.pendingSettingsWorkspaceId
                root.pendingSettingsWorkspaceId = ""
                root.performVaultWorkspaceSelection(id)
            }
            onCancelled: root.pendingSettingsWorkspaceId = ""
        }
    }

    Component {
        id: settingsReloadDiscardDialogComponent
        ConfirmActionDialog {
            objectName: "settingsReloadDiscardDialog"
            parent: Overlay.overlay
            width: root.confirmationWidth(520, parent)
            x: Math.round(((parent ? parent.width : root.width) - width) / 2)
            y: Math.round(((parent ? parent.height : root.height) - height) / 2)
            titleText: qsTr("Reload Vault settings?")
            messageText: qsTr("Reloading will replace your unsaved changes with the latest settings from the Agent.")
            confirmText: qsTr("Discard and Reload")
            cancelText: qsTr("Keep Editing")
            destructive: true
            accentColor: DesktopTheme.danger
            onConfirmed: root.performVaultSettingsRefresh(true)
        }
    }

    // Never wider than the window less 8 each side, so a small window still shows it whole.
    Component {
        id: settingsOverwriteDialogComponent
        ConfirmActionDialog {
            objectName: "settingsOverwriteDialog"
            parent: Overlay.overlay
            width: root.confirmationWidth(520, parent)
            x: Math.round(((parent ? parent.width : root.width) - width) / 2)
            y: Math.round(((parent ? parent.height : root.height) - height) / 2)
            titleText: qsTr("Overwrite newer settings?")
            messageText: qsTr("The settings changed after you started editing. Saving will overwrite those newer values with your draft.")
            confirmText: qsTr("Overwrite and Save")
            cancelText: qsTr("Keep Editing")
            destructive: true
            accentColor: DesktopTheme.danger
            onConfirmed: root.submitVaultSettings()
        }
    }

    function confirmationWidth(cap, layer) {
        const basis = layer ? layer.width : root.width
        return Math.min(Math.min(cap, Math.max(320, basis - 48)), Math.max(1, basis - 16))
    }

    // Opens once per export operation, also for one that began before the screen existed.
    function openVerificationExportProgressForNewOperation() {
        const record = controllerValue("vaultVerificationExport", ({}))
        const operation = idText(record ? record.operation_id : "")
        if (operation === "" || operation === lastVerificationExportOperation)
            return
        lastVerificationExportOperation = operation
        dialogNamed("verificationExportProgress").open()
    }

    Component {
        id: verificationExportWarningComponent
        ConfirmActionDialog {
            objectName: "verificationExportWarning"
            parent: Overlay.overlay
            width: root.confirmationWidth(620, parent)
            x: Math.round(((parent ? parent.width : root.width) - width) / 2)
            y: Math.round(((parent ? parent.height : root.height) - height) / 2)
            titleText: qsTr("Export a decryption key?")
            confirmText: qsTr("Choose destination folder")
            accentColor: root.accentColor
            onConfirmed: root.openSystemDialog(root.dialogNamed("verificationExportFolder"))
            onCancelled: root.pendingVerificationExportId = ""
        }
    }

    Component {
        id: vaultUploadDialogComponent
        FileDialog {
            objectName: "vaultUploadDialog"
            property url startFolder: root.controllerValue("homeFolderUrl", "")
            title: qsTr("Upload to Vault")
            fileMode: FileDialog.OpenFiles
            onAccepted: desktopController.vaultUploadFileUrls(root.urlStringsFromDrop(selectedFiles))
        }
    }

    Component {
        id: vaultFolderUploadFileDialogComponent
        FolderDialog {
            objectName: "vaultFolderUploadDialog"
            property url startFolder: root.controllerValue("homeFolderUrl", "")
            title: qsTr("Upload folder to Vault")
            onAccepted: {
                const chosen = selectedFolder
                startFolder = chosen
                root.prepareVaultFolderUploadPreview(chosen)
            }
        }
    }

    Component {
        id: vaultSyncFolderDialogComponent
        FolderDialog {
            objectName: "vaultSyncFolderDialog"
            property url startFolder: root.controllerValue("homeFolderUrl", "")
            title: qsTr("Sync Vault folder")
            onAccepted: {
                const chosen = selectedFolder
                startFolder = chosen
                if (desktopController.vaultEnableSync(chosen) !== true)
                    root.keepUnsentVaultSyncFolder(chosen)
            }
        }
    }

    Component {
        id: vaultSyncFolderRetryDialogComponent
        VaultSyncFolderRetryDialog {
            objectName: "vaultSyncFolderRetryDialog"
            screen: root
        }
    }

    Component {
        id: vaultDownloadDialogComponent
        DesktopSaveFileDialog {
            objectName: "vaultDownloadDialog"
            title: qsTr("Save Vault download")
            parentWindow: root.Window.window
            currentFolder: root.controllerValue("homeFolderUrl", "")
            onAccepted: desktopController.vaultBeginDownload(root.pendingDownloadObjectId, selectedFile)
            onRejected: root.pendingDownloadObjectId = ""
        }
    }

    // The Vault Intake panel sets the sender note and access code from its fields just before
    // opening; the dialogs are modal, so the fields cannot change before acceptance.
    Component {
        id: publicVaultIntakeUploadDialogComponent
        FileDialog {
            objectName: "publicVaultIntakeUploadDialog"
            property url startFolder: root.controllerValue("homeFolderUrl", "")
            property string senderNote: ""
            property string accessCode: ""
            title: qsTr("Upload to Vault Intake")
            fileMode: FileDialog.OpenFiles
            onAccepted: desktopController.vaultUploadPublicVaultIntakeFileUrls(
                            root.urlStringsFromDrop(selectedFiles), senderNote, accessCode)
        }
    }

    Component {
        id: vaultSelectedDownloadDirectoryDialogComponent
        FolderDialog {
            objectName: "vaultSelectedDownloadDirectoryDialog"
            property url startFolder: root.controllerValue("homeFolderUrl", "")
            title: qsTr("Download Vault items to folder")
            onAccepted: desktopController.vaultBeginSelectedDirectoryDownload(selectedFolder)
        }
    }

    Component {
        id: publicVaultIntakeFolderUploadDialogComponent
        FolderDialog {
            objectName: "publicVaultIntakeFolderUploadDialog"
            property url startFolder: root.controllerValue("homeFolderUrl", "")
            property string senderNote: ""
            property string accessCode: ""
            title: qsTr("Upload folder to Vault Intake")
            onAccepted: {
                const chosen = selectedFolder
                startFolder = chosen
                desktopController.vaultUploadPublicVaultIntakeFolder(chosen, senderNote, accessCode)
            }
        }
    }

    Component {
        id: brandingLogoFileDialogComponent
        FileDialog {
            objectName: "brandingLogoDialog"
            property url startFolder: root.controllerValue("homeFolderUrl", "")
            title: qsTr("Upload branding logo")
            fileMode: FileDialog.OpenFile
            nameFilters: [qsTr("Images (*.png *.jpg *.jpeg *.webp)")]
            onAccepted: desktopController.vaultUploadBrandingLogo(selectedFile)
        }
    }

    Component {
        id: verificationExportFolderComponent
        FolderDialog {
            objectName: "verificationExportFolder"
            // Remembered for the screen's life: the next export starts where this one went.
            property url startFolder: root.controllerValue("homeFolderUrl", "")
            title: qsTr("Save verification package and secret key")
            onAccepted: {
                const chosen = selectedFolder
                startFolder = chosen
                desktopController.vaultBeginVerificationExport(root.pendingVerificationExportId,
                                                               root.pendingVerificationExportVersion, chosen)
            }
        }
    }

    Component {
        id: unlockDialogComponent
        VaultUnlockPopup {
            objectName: "unlockDialog"
            screen: root
        }
    }

    Component {
        id: createVaultDialogComponent
        CreateVaultDialog {
            objectName: "createVaultDialog"
            screen: root
        }
    }

    Component {
        id: vaultFolderUploadConfirmDialogComponent
        VaultFolderUploadConfirmDialog {
            objectName: "vaultFolderUploadConfirmDialog"
            screen: root
        }
    }

    Component {
        id: vaultDeleteActionDialogComponent
        VaultDeleteActionDialog {
            objectName: "vaultDeleteActionDialog"
            screen: root
        }
    }

    Component {
        id: vaultSyncTrashRestoreDialogComponent
        VaultSyncTrashRestoreDialog {
            objectName: "vaultSyncTrashRestoreDialog"
            screen: root
        }
    }

    Component {
        id: vaultSyncTrashEmptyDialogComponent
        VaultSyncTrashEmptyDialog {
            objectName: "vaultSyncTrashEmptyDialog"
            screen: root
        }
    }

    Component {
        id: verificationExportProgressComponent
        VerificationExportProgressDialog {
            objectName: "verificationExportProgress"
            screen: root
        }
    }

    Component {
        id: createFolderDialogComponent
        VaultCreateFolderDialog {
            objectName: "createFolderDialog"
            screen: root
        }
    }

    Component {
        id: renameDialogComponent
        VaultRenameDialog {
            objectName: "renameDialog"
            screen: root
        }
    }

    Component {
        id: deleteDialogComponent
        VaultDeleteDialog {
            objectName: "deleteDialog"
            screen: root
        }
    }

    Component {
        id: shareDialogComponent
        VaultShareLinkDialog {
            objectName: "shareDialog"
            screen: root
        }
    }

    Component {
        id: vaultMoveDestinationDialogComponent
        VaultMoveDestinationDialog {
            objectName: "vaultMoveDestinationDialog"
            screen: root
        }
    }

    VaultContextBar {
        id: vaultBrowserContextBar
        objectName: "vaultBrowserContextBar"
        Layout.fillWidth: true
        visible: root.activePanel === "browser"
        screen: root
    }

    Loader {
        Layout.fillWidth: true
        visible: root.activePanel !== "browser"
        active: false
        onVisibleChanged: if (visible) active = true
        Component.onCompleted: active = visible
        sourceComponent: VaultPanelSwitchRow {
            objectName: "vaultPanelSwitchRow"
            screen: root
        }
    }

    // The browser, where the screen opens, shows neither the summary nor the switch row: both
    // are made when another page is first shown, then kept. The switch row stands where the
    // browser's tabs are and the summary below it, so the tabs never move however tall it is.
    Loader {
        Layout.fillWidth: true
        visible: root.activePanel !== "browser"
        active: false
        onVisibleChanged: if (visible) active = true
        Component.onCompleted: active = visible
        sourceComponent: VaultSummaryHeader {
            objectName: "vaultSummaryHeader"
            screen: root
        }
    }

    VaultErrorBox {
        objectName: "vaultAdminErrorBanner"
        Layout.fillWidth: true
        text: root.textOf(root.controllerValue("vaultAdminError", ""))
        visible: text !== "" && root.activePanel !== "browser" && root.activePanel !== "links"
    }

    // The browser shows its own error banner; elsewhere a failure of this screen's requests
    // would otherwise be invisible.
    VaultErrorBox {
        objectName: "vaultErrorBox"
        Layout.fillWidth: true
        text: root.textOf(root.controllerValue("vaultError", ""))
        visible: text !== "" && root.activePanel !== "browser"
    }

    // Kept once made: it holds the settings draft, which survives a visit to another page.
    Loader {
        id: settingsPanelLoader
        Layout.fillWidth: true
        visible: root.controllerFlag("signedIn") && root.activePanel === "settings"
        active: false
        onVisibleChanged: if (visible) active = true
        Component.onCompleted: active = visible
        // Made while shown, so the page's own "shown again" fill does not run for this first time.
        onLoaded: if (root.controllerFlag("vaultSettingsLoaded")) root.syncSettingsFields()
        sourceComponent: VaultSettingsPanel {
            objectName: "vaultSettingsPanel"
            screen: root
        }
    }

    // Made when first shown, then kept like the browser: few users open every tab.
    Loader {
        Layout.fillWidth: true
        visible: root.controllerFlag("signedIn") && root.activePanel === "links"
        active: false
        onVisibleChanged: if (visible) active = true
        Component.onCompleted: active = visible
        sourceComponent: VaultShareLinksPanel {
            objectName: "shareLinksPanel"
            screen: root
        }
    }

    Loader {
        Layout.fillWidth: true
        visible: root.controllerFlag("signedIn") && root.activePanel === "activity"
        active: false
        onVisibleChanged: if (visible) active = true
        Component.onCompleted: active = visible
        sourceComponent: VaultActivityPanel {
            objectName: "activityPanel"
            screen: root
        }
    }

    Loader {
        Layout.fillWidth: true
        visible: root.activePanel === "vault_intake"
        active: false
        onVisibleChanged: if (visible) active = true
        Component.onCompleted: active = visible
        sourceComponent: VaultIntakePanel {
            objectName: "vaultIntakePanel"
            screen: root
        }
    }

    VaultBrowserPanel {
        id: browserPanel
        objectName: "browserPanel"
        Layout.fillWidth: true
        visible: root.activePanel === "browser"
        screen: root
        selectionDetailsShown: root.controllerFlag("vaultUnlocked")
        Component.onCompleted: root.browserPanelItem = browserPanel
    }

    VaultBreadcrumbs {
        id: vaultBreadcrumbs
        objectName: "vaultBreadcrumbs"
        parent: browserPanel.breadcrumbSlot
        anchors.fill: parent
        screen: root
    }

    VaultSyncStatusBlock {
        id: vaultSyncStatusBlock
        parent: browserPanel.syncSlot
        width: parent ? parent.width : 0
        screen: root
    }

    VaultBrowserToolbar {
        id: vaultBrowserToolbar
        objectName: "vaultBrowserToolbar"
        parent: browserPanel.toolbarSlot
        width: parent ? parent.width : 0
        screen: root
        dropTarget: browserPanel.entryList
    }

    VaultSelectionDetails {
        id: vaultSelectionDetails
        objectName: "vaultSelectionDetails"
        parent: browserPanel.selectionDetailsSlot
        width: parent ? parent.width : 0
        height: implicitHeight
        screen: root
    }
}
