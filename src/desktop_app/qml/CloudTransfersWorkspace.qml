import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop
import "cloud"

// The account's Cloud transfers of the active workspace: filters, sort, paging, one row per
// transfer and the management actions. The list and the running action are the controller's;
// this screen keeps only which row is expanded, focused or copied and its overlays' state.
ColumnLayout {
    id: screen

    property color accentColor: DesktopTheme.accent
    property string focusedTransferId: ""
    property string focusedWorkspaceId: ""
    property bool focusPending: false
    property string expandedTransferId: ""
    property string copiedTransferId: ""
    property string observedWorkspaceId: ""
    property string actionTransferId: ""
    property double currentEpoch: Math.floor(Date.now() / 1000)

    property string pendingRevokeId: ""
    property string editTransferId: ""
    property string editType: "rename"
    property string editError: ""
    property bool editSubmitted: false
    readonly property var actionTransfer: transferById(actionTransferId)
    readonly property var editedTransfer: transferById(editTransferId)
    readonly property bool editingBusy: editSubmitted
                                        && desktopController.cloudTransfersActionId === editTransferId
    readonly property alias revokeConfirmationDialog: revokeDialog
    readonly property alias editingDialog: editDialog
    readonly property alias actionsMenu: actionMenu

    readonly property var sortValues: ["recent", "expiry", "size", "name", "name_desc"]

    signal transferFocusRequested(var transferItem)

    spacing: 8

    function transferById(id) {
        const list = desktopController.cloudTransfers || []
        for (let i = 0; i < list.length; ++i) {
            if (list[i] && list[i].id === id)
                return list[i]
        }
        return ({})
    }

    // Codes arrive as numbers or decimal strings; anything else matches no rule.
    function codeNumber(value) {
        if (typeof value === "number")
            return Number.isFinite(value) ? value : NaN
        if (typeof value === "string" && /^[0-9]+$/.test(value))
            return Number(value)
        return NaN
    }
    function fundingCode(value) {
        if (value === "dero_zaru")
            return 1
        if (value === "free_account")
            return 2
        if (value === "relay_subscription")
            return 3
        return codeNumber(value)
    }
    function pick(code, texts, fallback) {
        return code >= 1 && code <= texts.length && Math.floor(code) === code ? texts[code - 1] : fallback
    }
    function cleanupLabel(value) {
        return pick(codeNumber(value), [qsTr("Active"), qsTr("Deletion pending"), qsTr("Deleting stored data"),
                                        qsTr("Deleted"), qsTr("Deletion retry pending (automatic)")],
                    qsTr("Unknown cleanup status"))
    }
    function uploadLabel(value) {
        return pick(codeNumber(value), [qsTr("Upload pending"), qsTr("Uploading"), qsTr("Uploaded"),
                                        qsTr("Upload failed"), qsTr("Upload cancelled")],
                    qsTr("Upload status unavailable"))
    }
    function deliveryLabel(value) {
        return pick(codeNumber(value), [qsTr("Download pending"), qsTr("Available to download"),
                                        qsTr("Receiving"), qsTr("Delivery complete"),
                                        qsTr("Access revoked"), qsTr("Expired")],
                    qsTr("Delivery status unavailable"))
    }
    function fundingLabel(value) {
        return pick(fundingCode(value), [qsTr("Dero Zaru"), qsTr("Free account"), qsTr("Zazuv subscription")],
                    qsTr("Unknown funding"))
    }

    function statusInfo(row) {
        const r = row || {}
        const cleanup = codeNumber(r.cleanup_state)
        const upload = codeNumber(r.upload_state)
        const delivery = codeNumber(r.delivery_state)
        const expires = Number(r.expires_at)
        const info = (text, color) => ({ text: text, color: color })
        if (r.metadata_available !== true)
            return info(qsTr("Metadata unavailable"), DesktopTheme.warning)
        if (cleanup === 4)
            return info(qsTr("Deleted"), DesktopTheme.muted)
        if (cleanup === 3)
            return info(qsTr("Deleting"), DesktopTheme.warning)
        if (cleanup === 2)
            return info(qsTr("Deletion queued"), DesktopTheme.warning)
        if (cleanup === 5)
            return info(qsTr("Cleanup retry"), DesktopTheme.danger)
        if (delivery === 5)
            return info(qsTr("Revoked"), DesktopTheme.danger)
        if (delivery === 6 || (expires > 0 && expires <= currentEpoch))
            return info(qsTr("Expired"), DesktopTheme.muted)
        if (r.download_used === true)
            return info(qsTr("Download used"), DesktopTheme.muted)
        if (upload === 4)
            return info(qsTr("Upload failed"), DesktopTheme.danger)
        if (upload === 5)
            return info(qsTr("Cancelled"), DesktopTheme.muted)
        if (upload === 2)
            return info(qsTr("Uploading"), DesktopTheme.accent)
        if (upload === 1)
            return info(qsTr("Pending upload"), DesktopTheme.muted)
        if (delivery === 3)
            return info(qsTr("Downloading"), DesktopTheme.info)
        if (delivery === 4)
            return info(qsTr("Delivered"), DesktopTheme.accent)
        if (upload === 3)
            return info(qsTr("Available"), DesktopTheme.accent)
        return info(qsTr("Status unavailable"), DesktopTheme.muted)
    }

    function formatBytes(value) {
        if (typeof value !== "number" || !Number.isFinite(value) || value < 0)
            return qsTr("Unavailable")
        const units = ["B", "KiB", "MiB", "GiB", "TiB"]
        const unit = value === 0 ? 0 : Math.min(4, Math.max(0, Math.floor(Math.log(value) / Math.log(1024))))
        const amount = value / Math.pow(1024, unit)
        const decimals = unit === 0 ? 0 : (amount >= 10 ? 1 : 2)
        return amount.toFixed(decimals) + " " + units[unit]
    }

    function titleOf(row) {
        const r = row || {}
        if (typeof r.friendly_name === "string" && r.friendly_name !== "")
            return r.friendly_name
        return qsTr("Transfer %1").arg(String(r.id === undefined ? "" : r.id).substring(0, 8))
    }

    function compactDate(seconds) {
        const value = Number(seconds)
        if (!(value > 0))
            return qsTr("Not set")
        return new Date(value * 1000).toLocaleString(Qt.locale(), "MMM d, yyyy HH:mm")
    }
    function localDate(seconds, fallback) {
        const value = Number(seconds)
        if (!(value > 0))
            return fallback
        return new Date(value * 1000).toLocaleString(Qt.locale(), Locale.LongFormat)
    }

    function cloudLocalDateInput(seconds) {
        const value = Number(seconds)
        if (!(value > 0))
            return ""
        const date = new Date(value * 1000)
        const two = n => (n < 10 ? "0" : "") + n
        return date.getFullYear() + "-" + two(date.getMonth() + 1) + "-" + two(date.getDate()) + " "
               + two(date.getHours()) + ":" + two(date.getMinutes())
    }
    // Building the date and reading it back rejects impossible days and hours skipped by a
    // daylight-saving change, which the Date constructor would otherwise shift silently.
    function cloudLocalDateSeconds(text) {
        const match = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$/.exec(String(text === undefined ? "" : text).trim())
        if (!match)
            return 0
        const parts = match.slice(1).map(Number)
        const date = new Date(parts[0], parts[1] - 1, parts[2], parts[3], parts[4], 0)
        if (date.getFullYear() !== parts[0] || date.getMonth() + 1 !== parts[1] || date.getDate() !== parts[2]
                || date.getHours() !== parts[3] || date.getMinutes() !== parts[4])
            return 0
        return Math.floor(date.getTime() / 1000)
    }

    function canManage(row) {
        const r = row || {}
        return desktopController.signedIn && r.metadata_available === true
               && typeof r.id === "string" && r.id !== ""
               && (desktopController.cloudTransfersActionId || "") === ""
    }
    function canExtend(row) {
        const r = row || {}
        const delivery = codeNumber(r.delivery_state)
        return canManage(r) && Number(r.expires_at) > currentEpoch && fundingCode(r.funding) === 3
               && codeNumber(r.cleanup_state) === 1 && delivery !== 5 && delivery !== 6
    }
    function canRevoke(row) {
        const r = row || {}
        const cleanup = codeNumber(r.cleanup_state)
        return canManage(r) && (cleanup === 1 || cleanup === 5)
    }

    function refresh() {
        if (!visible || !desktopController.signedIn)
            return
        desktopController.cloudTransfersRefresh(fundingFilter.currentIndex, cleanupFilter.currentIndex,
                                                sortValues[Math.max(0, sortBox.currentIndex)])
        if (focusedTransferId !== "" && desktopController.activeWorkspaceId === focusedWorkspaceId)
            desktopController.cloudTransfersFocusMetadata(focusedTransferId)
    }

    function focusTransfer(transferId, workspaceId) {
        focusedTransferId = transferId
        focusedWorkspaceId = workspaceId
        focusPending = true
        fundingFilter.currentIndex = 0
        cleanupFilter.currentIndex = 0
        if (desktopController.activeWorkspaceId === workspaceId)
            refresh()
        cloudFocusTimer.restart()
    }
    function focusRow() {
        if (!focusPending || desktopController.activeWorkspaceId !== focusedWorkspaceId)
            return
        for (let i = 0; i < rowRepeater.count; ++i) {
            const item = rowRepeater.itemAt(i)
            if (item && item.record && item.record.id === focusedTransferId) {
                focusPending = false
                expandedTransferId = focusedTransferId
                item.forceActiveFocus(Qt.TabFocusReason)
                transferFocusRequested(item)
                return
            }
        }
    }

    function selectActiveWorkspace() {
        const model = desktopController.teamWorkspaces
        const index = model ? workspaceSelector.indexOfValue(desktopController.activeWorkspaceId) : -1
        workspaceSelector.currentIndex = index
    }

    function copyLink(id) {
        if (desktopController.cloudLinksCopy(id))
            copiedTransferId = id
    }

    function openActions(id, button) {
        actionTransferId = id
        const at = button.mapToItem(screen, button.width, button.height + 4)
        actionMenu.x = at.x - actionMenu.width
        actionMenu.y = at.y
        actionMenu.open()
    }

    function openEditor(kind, id) {
        const row = transferById(id)
        if (!canManage(row) || (kind === "expiry" && !canExtend(row)))
            return
        editType = kind
        editTransferId = id
        editSubmitted = false
        editError = ""
        editDialog.value = kind === "rename" ? (typeof row.friendly_name === "string" ? row.friendly_name : "")
                                             : cloudLocalDateInput(row.expires_at)
        editDialog.open()
    }
    function submitEditor(value) {
        const row = editedTransfer
        const expiry = editType === "expiry"
        if (editingBusy || !canManage(row) || (expiry && !canExtend(row)))
            return
        let seconds = 0
        if (expiry) {
            seconds = cloudLocalDateSeconds(value)
            if (seconds <= Number(row.expires_at)) {
                editError = qsTr("Choose a valid time later than the current expiry.")
                return
            }
        }
        editError = ""
        const started = expiry
                ? desktopController.cloudTransfersExtendExpiry(editTransferId, String(seconds))
                : desktopController.cloudTransfersRename(editTransferId, value)
        if (!started) {
            editError = qsTr("Could not start the change. Refresh and try again.")
            return
        }
        editSubmitted = true
        Qt.callLater(finishEditor)
    }
    function finishEditor() {
        if (!editSubmitted || desktopController.cloudTransfersActionId === editTransferId)
            return
        editSubmitted = false
        if ((desktopController.cloudTransfersError || "") !== "")
            editError = desktopController.cloudTransfersError
        else
            editDialog.close()
    }
    function closeOverlays() {
        actionMenu.close()
        editDialog.close()
        revokeDialog.close()
        editSubmitted = false
        pendingRevokeId = ""
        actionTransferId = ""
    }

    onVisibleChanged: {
        if (visible) {
            currentEpoch = Math.floor(Date.now() / 1000)
            refresh()
        }
    }
    Component.onCompleted: {
        syncRowIds()
        observedWorkspaceId = desktopController.activeWorkspaceId
        selectActiveWorkspace()
    }

    // The rows' ids in the list's order. A row stays the same item while its transfer stays
    // listed, so an answer that changes records keeps the keyboard focus where it is.
    ListModel { id: rowIds }
    function syncRowIds() {
        const list = desktopController.cloudTransfers || []
        const ids = []
        for (let i = 0; i < list.length; ++i) {
            const id = list[i] && typeof list[i].id === "string" ? list[i].id : ""
            if (id !== "" && ids.indexOf(id) < 0)
                ids.push(id)
        }
        for (let i = 0; i < ids.length; ++i) {
            if (i < rowIds.count && rowIds.get(i).rowId === ids[i])
                continue
            let found = -1
            for (let j = i + 1; j < rowIds.count && found < 0; ++j) {
                if (rowIds.get(j).rowId === ids[i])
                    found = j
            }
            if (found >= 0)
                rowIds.move(found, i, 1)
            else
                rowIds.insert(i, { rowId: ids[i] })
        }
        if (rowIds.count > ids.length)
            rowIds.remove(ids.length, rowIds.count - ids.length)
    }

    Timer {
        id: cloudStatusClock
        objectName: "cloudStatusClock"
        interval: 60000
        repeat: true
        running: screen.visible
        onTriggered: screen.currentEpoch = Math.floor(Date.now() / 1000)
    }
    Timer {
        id: cloudFocusTimer
        objectName: "cloudFocusTimer"
        interval: 0
        repeat: false
        onTriggered: screen.focusRow()
    }

    Connections {
        target: desktopController
        ignoreUnknownSignals: true

        function onCloudTransfersChanged() {
            screen.syncRowIds()
            cloudFocusTimer.restart()
            screen.finishEditor()
        }
        function onCloudTransferManagementScopeChanged() {
            screen.closeOverlays()
            if (!screen.focusPending) {
                screen.focusedTransferId = ""
                screen.focusedWorkspaceId = ""
            }
            screen.expandedTransferId = ""
            screen.copiedTransferId = ""
            Qt.callLater(screen.refresh)
        }
        function onTeamsStateChanged() {
            const active = desktopController.activeWorkspaceId
            if (active === screen.observedWorkspaceId)
                return
            screen.observedWorkspaceId = active
            screen.closeOverlays()
            if (screen.focusedWorkspaceId !== "" && active !== screen.focusedWorkspaceId)
                return
            screen.selectActiveWorkspace()
            screen.refresh()
        }
        function onSignedInChanged() {
            if (!desktopController.signedIn)
                screen.closeOverlays()
        }
    }

    GridLayout {
        id: toolbar
        objectName: "cloudTransfersToolbar"
        Layout.fillWidth: true
        columns: screen.width >= 900 ? 5 : (screen.width >= 540 ? 3 : 2)
        columnSpacing: 8
        rowSpacing: 8

        CompactComboBox {
            id: workspaceSelector
            objectName: "cloudWorkspaceSelector"
            Layout.fillWidth: true
            Layout.minimumWidth: 120
            Layout.preferredWidth: 220
            accentColor: screen.accentColor
            Accessible.name: qsTr("Workspace")
            model: desktopController.teamWorkspaces
            textRole: "name"
            valueRole: "workspaceId"
            onActivated: index => {
                screen.closeOverlays()
                screen.expandedTransferId = ""
                screen.focusedTransferId = ""
                screen.focusedWorkspaceId = ""
                desktopController.teamsSelectWorkspace(valueAt(index))
            }
        }
        CompactComboBox {
            id: fundingFilter
            objectName: "cloudFundingFilter"
            Layout.fillWidth: true
            Layout.minimumWidth: 120
            Layout.preferredWidth: 150
            accentColor: screen.accentColor
            Accessible.name: qsTr("Funding filter")
            model: [qsTr("All funding"), qsTr("Dero Zaru"), qsTr("Free account"), qsTr("Zazuv subscription")]
        }
        CompactComboBox {
            id: cleanupFilter
            objectName: "cloudCleanupFilter"
            Layout.fillWidth: true
            Layout.minimumWidth: 120
            Layout.preferredWidth: 180
            accentColor: screen.accentColor
            Accessible.name: qsTr("Cleanup filter")
            model: [qsTr("All cleanup"), qsTr("Active"), qsTr("Cleanup pending"), qsTr("Deleting cloud copy"),
                    qsTr("Deleted"), qsTr("Automatic deletion retry pending")]
        }
        CompactComboBox {
            id: sortBox
            objectName: "cloudSort"
            Layout.fillWidth: true
            Layout.minimumWidth: 120
            Layout.preferredWidth: 210
            readonly property int columnSpan: toolbar.columns === 3 ? 2 : 1
            Layout.columnSpan: columnSpan
            accentColor: screen.accentColor
            Accessible.name: qsTr("Sort transfers")
            model: [qsTr("Newest created"), qsTr("Expires first"), qsTr("Largest accounted storage"),
                    qsTr("Name A to Z"), qsTr("Name Z to A")]
            onActivated: screen.refresh()
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Sorting applies to all matching transfers.")
        }
        CommandButton {
            objectName: "cloudTransfersRefresh"
            compact: true
            accentColor: screen.accentColor
            text: desktopController.cloudTransfersLoading ? qsTr("Refreshing...") : qsTr("Refresh")
            enabled: desktopController.signedIn && !desktopController.cloudTransfersLoading
            onClicked: screen.refresh()
        }
    }

    Label {
        objectName: "cloudTransfersError"
        Layout.fillWidth: true
        visible: text !== ""
        text: desktopController.cloudTransfersError || ""
        textFormat: Text.PlainText
        color: DesktopTheme.danger
        font.pixelSize: 12
        wrapMode: Text.WordWrap
    }
    Label {
        objectName: "cloudSavedLinksError"
        Layout.fillWidth: true
        visible: text !== ""
        text: desktopController.savedCloudLinksError || ""
        textFormat: Text.PlainText
        color: DesktopTheme.danger
        font.pixelSize: 12
        wrapMode: Text.WordWrap
    }

    Repeater {
        id: rowRepeater
        model: rowIds

        CloudTransferRow {
            required property string rowId
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            workspace: screen
            record: screen.transferById(rowId)
        }
    }

    CommandButton {
        objectName: "cloudTransfersLoadMore"
        Layout.alignment: Qt.AlignHCenter
        compact: true
        accentColor: screen.accentColor
        visible: desktopController.cloudTransfersHasMore
        text: desktopController.cloudTransfersLoading ? qsTr("Loading...") : qsTr("Load more")
        enabled: desktopController.signedIn && !desktopController.cloudTransfersLoading
                 && (desktopController.cloudTransfersActionId || "") === ""
        onClicked: desktopController.cloudTransfersLoadMore()
    }

    Label {
        objectName: "cloudTransfersEmpty"
        Layout.fillWidth: true
        visible: rowRepeater.count === 0 && !desktopController.cloudTransfersLoading
        text: desktopController.signedIn ? qsTr("No Cloud transfers in this workspace")
                                         : qsTr("Sign in to manage Cloud transfers and saved links.")
        color: DesktopTheme.muted
        font.pixelSize: 13
        wrapMode: Text.WordWrap
    }

    CloudTransferActionsMenu {
        id: actionMenu
        workspace: screen
    }

    ConfirmActionDialog {
        id: revokeDialog
        objectName: "cloudTransferRevokeDialog"
        parent: Overlay.overlay
        width: parent ? Math.min(520, parent.width - 48) : 520
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? Math.round((parent.height - height) / 2) : 0
        titleText: qsTr("Revoke Cloud transfer?")
        messageText: qsTr("New link access and upload authorizations are revoked. Requests already authorized may finish. VorlenFile deletes its stored copy automatically in the background, and the link cannot be restored. Deletion cannot remove files already downloaded to recipients’ devices. Storage remains accounted until cleanup is verified.")
        cancelText: qsTr("Keep transfer")
        confirmText: qsTr("Revoke and delete")
        accentColor: DesktopTheme.danger
        destructive: true
        onConfirmed: {
            if (screen.pendingRevokeId !== "")
                desktopController.cloudTransfersRevoke(screen.pendingRevokeId)
            screen.pendingRevokeId = ""
        }
        onCancelled: screen.pendingRevokeId = ""
    }

    TransferEditDialog {
        id: editDialog
        objectName: "cloudTransferEditDialog"
        readonly property bool expiry: screen.editType === "expiry"
        titleText: expiry ? qsTr("Extend expiry") : qsTr("Rename transfer")
        fieldLabel: expiry ? qsTr("New expiry, local time") : qsTr("Friendly name")
        editorObjectName: expiry ? "cloudTransferExpiry" : "cloudTransferName"
        placeholderText: expiry ? "YYYY-MM-DD HH:MM" : qsTr("Friendly name")
        supportingText: expiry ? qsTr("Choose a time later than %1.")
                                 .arg(screen.compactDate(screen.editedTransfer.expires_at)) : ""
        submitText: expiry ? qsTr("Set expiry") : qsTr("Rename")
        canSubmit: expiry ? screen.canExtend(screen.editedTransfer) : screen.canManage(screen.editedTransfer)
        errorText: screen.editError
        accentColor: screen.accentColor
        busy: screen.editingBusy
        onSubmitted: value => screen.submitEditor(value)
        onClosed: {
            screen.editSubmitted = false
            screen.editTransferId = ""
            screen.editError = ""
        }
    }
}
