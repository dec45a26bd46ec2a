import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import VorlenFile.Desktop
import "relay"

// The relay screen: the send and receive flow over the relay transfers the controller keeps.
// It holds presentation state only (page history, pending links, focus requests, feedback);
// every operation is a member of `desktopController`.
ColumnLayout {
    id: screen

    property color accentColor: DesktopTheme.accent
    property color transferAccent: DesktopTheme.info

    property var flowHistory: ["choice"]
    property int flowIndex: 0
    readonly property string flowPage: flowHistory[flowIndex] || "choice"
    readonly property bool flowNavigationBusy: desktopController.relayBeginSendAdmissionBusy === true
                                               || desktopController.relayBeginReceiveAdmissionBusy === true
                                               || desktopController.relayDownloadMetadataBusy === true
                                               || desktopController.relayFilePassConfirmationVisible === true
                                               || saveDialogVisible
                                               || bundleDestinationVisible
                                               || passwordDialogVisible
    readonly property bool sourceSelectionEditable: desktopController.relayBeginSendAdmissionBusy !== true
    readonly property bool sourceSelectionBrowsable: sourceSelectionEditable
                                                     && desktopController.relaySelectionScanning !== true
    readonly property int tileColumns: width >= 1100 ? 4 : (width >= 620 ? 2 : 1)

    property string pendingDownloadLink: ""
    property string pendingBundleDownloadLink: ""
    property bool bundleDestinationVisible: false
    property string copiedTransferId: ""
    property string pendingFocusTransferId: ""
    // The folder dialog reopens where the user last chose a folder.
    property url folderDialogStart: desktopController.homeFolderUrl
    property string awaitingShareTransferId: ""

    readonly property bool saveDialogVisible: saveDialog.visible
    readonly property bool passwordDialogVisible: passwordDialog.visible

    readonly property var hostWindow: Window.window

    signal signInRequested()
    signal cancelTransferRequested(string transferId, string fileName)
    signal transferFocusRequested(var transferItem)
    signal itemFocusRequested(var item)

    spacing: 18

    function openFlow(page) {
        if (flowNavigationBusy || page === flowPage)
            return
        if (flowPage === "download")
            desktopController.relayResetDownloadPreparation()
        flowHistory = flowHistory.slice(0, flowIndex + 1).concat([page])
        flowIndex = flowHistory.length - 1
        focusFlowPage()
    }

    function navigateFlow(offset) {
        const target = flowIndex + offset
        if (flowNavigationBusy || target < 0 || target >= flowHistory.length)
            return
        if (flowPage === "download")
            desktopController.relayResetDownloadPreparation()
        flowIndex = target
        focusFlowPage()
    }

    function focusFlowPage() {
        flowFocusTimer.restart()
    }

    function finishFlow(direction, downloadLink) {
        flowHistory = ["choice"]
        flowIndex = 0
        sourceMenu.close()
        if (direction === "receive"
                && downloadPage.linkText.trim() === String(downloadLink || "").trim()) {
            downloadPage.linkField.clear()
            desktopController.relayResetDownloadPreparation()
            pendingDownloadLink = ""
            pendingBundleDownloadLink = ""
        }
        if (direction === "send")
            cloudOptions.reloadFromController()
        focusFlowPage()
    }

    function openSourceMenu() {
        if (!sourceSelectionBrowsable || sourceMenu.visible)
            return
        browseButton.forceActiveFocus(Qt.TabFocusReason)
        sourceMenu.open()
    }

    function formatBytes(bytes) {
        let value = Number(bytes)
        if (!isFinite(value))
            value = 0
        const units = ["B", "KiB", "MiB", "GiB", "TiB"]
        let unit = 0
        while (value >= 1024 && unit < units.length - 1) {
            value /= 1024
            ++unit
        }
        if (unit === 0)
            return value.toFixed(0) + " " + units[unit]
        return value.toFixed(value >= 10 ? 1 : 2) + " " + units[unit]
    }

    function urlStringsFromDrop(urls) {
        const result = []
        if (urls === undefined || urls === null)
            return result
        for (let i = 0; i < urls.length; ++i) {
            const url = urls[i]
            if (url !== undefined && url !== null)
                result.push(url.toString())
        }
        return result
    }

    function dropHasUrls(drop) {
        if (!drop)
            return false
        if (drop.hasUrls !== undefined)
            return drop.hasUrls === true
        return !!drop.urls && drop.urls.length > 0
    }

    // The drop surface's handlers, taking any object shaped like a drag or drop event.
    function acceptDrag(drag) {
        drag.accepted = dropHasUrls(drag)
    }

    function acceptDrop(drop) {
        const urls = urlStringsFromDrop(drop.urls)
        if (urls.length === 0 || !desktopController.relayAppendFileUrls(urls)) {
            drop.accepted = false
            return false
        }
        sourceMenu.close()
        drop.acceptProposedAction()
        return true
    }

    function openFileDialog() {
        fileDialog.currentFolder = desktopController.homeFolderUrl
        fileDialog.open()
    }

    function openFolderDialog() {
        folderDialog.currentFolder = folderDialogStart
        folderDialog.open()
    }

    onFlowPageChanged: {
        if (flowPage !== "upload")
            closePolicyDialog()
    }

    function closePolicyDialog() {
        policyDialog.close()
    }

    function syncFilePassDialog() {
        const wanted = desktopController.relayFilePassConfirmationVisible === true
        if (wanted && !filePassDialog.visible)
            filePassDialog.open()
        else if (!wanted && filePassDialog.visible)
            filePassDialog.close()
    }

    Component.onCompleted: syncFilePassDialog()

    function syncPasswordDialog() {
        const requested = desktopController.relayDownloadPasswordRequested === true
        if (requested && visible && !passwordDialog.visible)
            passwordDialog.open()
        else if (!requested && passwordDialog.visible)
            passwordDialog.close()
    }

    // Each destination dialog answers once; closing it on the way out must not answer again.
    function acceptBundleDestination(dialog) {
        if (dialog.answered)
            return
        dialog.answered = true
        bundleDestinationVisible = false
        if (desktopController.relayBeginBundleDownload(dialog.downloadLink, dialog.selectedFolder,
                                                       dialog.currentFolder))
            pendingBundleDownloadLink = ""
        dialog.close()
        dialog.destroy()
    }

    function rejectBundleDestination(dialog) {
        if (dialog.answered)
            return
        dialog.answered = true
        bundleDestinationVisible = false
        pendingBundleDownloadLink = ""
        desktopController.relayResetDownloadPreparation()
        dialog.close()
        dialog.destroy()
    }

    onVisibleChanged: {
        if (visible)
            return
        passwordDialog.close()
        desktopController.relayResetDownloadPreparation()
        pendingFocusTransferId = ""
        awaitingShareTransferId = ""
        flowFocusTimer.stop()
        closePolicyDialog()
        if (policyDialog.confirmationId !== "")
            desktopController.dismissRelayCloudPolicy(policyDialog.confirmationId)
        policyFocusTimer.stop()
        focusTransferTimer.stop()
    }

    Timer {
        id: flowFocusTimer
        objectName: "flowFocusTimer"
        interval: 0
        repeat: false
        onTriggered: {
            if (!screen.visible)
                return
            if (screen.flowPage === "upload")
                browseButton.forceActiveFocus(Qt.TabFocusReason)
            else if (screen.flowPage === "download")
                downloadPage.linkField.forceActiveFocus(Qt.TabFocusReason)
            else if (screen.flowPage === "choice")
                uploadChoice.forceActiveFocus(Qt.TabFocusReason)
            screen.itemFocusRequested(flowHeader)
        }
    }

    Connections {
        target: desktopController
        function onRelayTransferStarted(direction, downloadLink) {
            screen.finishFlow(direction, downloadLink)
        }
        function onSignedInChanged() {
            if (desktopController.signedIn !== true)
                policyDialog.close()
            cloudOptions.refreshAfterSignIn()
        }
        function onRelayStateChanged() {
            if (policyDialog.visible && policyDialog.confirmingSend
                    && desktopController.relayCloudPolicyConfirmationId !== policyDialog.confirmationId)
                policyDialog.close()
            screen.syncPasswordDialog()
            screen.syncFilePassDialog()
        }
        function onRelayBundleDownloadDirectoryRequested(downloadLink, suggestedFolderUrl) {
            screen.pendingBundleDownloadLink = downloadLink
            const dialog = destinationComponent.createObject(screen, {
                downloadLink: downloadLink, currentFolder: desktopController.homeFolderUrl })
            dialog.currentFolder = suggestedFolderUrl
            screen.bundleDestinationVisible = true
            dialog.open()
        }
        function onRelayCloudPolicyAcceptanceRequired() {
            screen.openFlow("upload")
            policyDialog.confirmingSend = true
            policyDialog.confirmationId = desktopController.relayCloudPolicyConfirmationId || ""
            policyDialog.open()
        }
        function onRelayDownloadSaveRequested(downloadLink, suggestedFileUrl, suggestedFolderUrl,
                                              suggestedFileName) {
            screen.pendingDownloadLink = downloadLink
            saveDialog.currentFolder = suggestedFolderUrl
            saveDialog.selectedFile = suggestedFileUrl
            saveDialog.open()
        }
        function onRelayTransferFocusRequested(transferId) {
            screen.scheduleTransferFocus(transferId)
        }
    }

    onSourceSelectionBrowsableChanged: {
        if (!sourceSelectionBrowsable)
            sourceMenu.close()
    }

    // The flow panel: header, workspace strip, choices and pages.
    Rectangle {
        id: flowPanel
        objectName: "relayFlowPanel"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        implicitHeight: flowColumn.implicitHeight + 48
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line
        clip: true

        Rectangle {
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.margins: 1
            width: 3
            color: screen.accentColor
        }

        ColumnLayout {
            id: flowColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 24
            spacing: 16

            RowLayout {
                id: flowHeader
                objectName: "relayFlowHeader"
                Layout.fillWidth: true
                spacing: 10

                CommandButton {
                    objectName: "relayFlowBack"
                    text: "←"
                    compact: true
                    Layout.preferredWidth: 36
                    enabled: screen.flowIndex > 0 && !screen.flowNavigationBusy
                    Accessible.name: qsTr("Back")
                    onClicked: screen.navigateFlow(-1)
                }
                CommandButton {
                    objectName: "relayFlowForward"
                    text: "→"
                    compact: true
                    Layout.preferredWidth: 36
                    enabled: screen.flowIndex + 1 < screen.flowHistory.length
                             && !screen.flowNavigationBusy
                    Accessible.name: qsTr("Forward")
                    onClicked: screen.navigateFlow(1)
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    spacing: 2

                    Label {
                        objectName: "relayFlowTitle"
                        Layout.fillWidth: true
                        text: screen.flowPage === "upload" ? qsTr("Upload")
                            : screen.flowPage === "download" ? qsTr("Download")
                            : qsTr("Send or receive files")
                        color: DesktopTheme.ink
                        font.pixelSize: 22
                        font.bold: true
                        wrapMode: Text.WordWrap
                    }
                    Label {
                        objectName: "relayFlowSubtitle"
                        Layout.fillWidth: true
                        text: screen.flowPage === "upload"
                              ? qsTr("Choose your files and how to deliver them.")
                              : screen.flowPage === "download"
                                ? qsTr("Paste a Live or Cloud link and choose where to save.")
                                : qsTr("Send live. Share for later.")
                        color: DesktopTheme.muted
                        font.pixelSize: 13
                        wrapMode: Text.WordWrap
                    }
                }
            }

            RelayWorkspaceStrip {
                Layout.fillWidth: true
                accentColor: screen.accentColor
            }

            GridLayout {
                id: choiceGrid
                objectName: "relayFlowChoices"
                visible: screen.flowPage === "choice"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                columns: width >= 720 ? 2 : 1
                columnSpacing: 14
                rowSpacing: 14

                RelayChoiceButton {
                    id: uploadChoice
                    objectName: "relayUploadChoice"
                    mark: "↑"
                    title: qsTr("Upload")
                    detail: qsTr("Send files or folders with Live Zazuv or Cloud transfer.")
                    accentColor: screen.accentColor
                    onClicked: screen.openFlow("upload")
                }
                RelayChoiceButton {
                    objectName: "relayDownloadChoice"
                    mark: "↓"
                    title: qsTr("Download")
                    detail: qsTr("Receive files from a Live or Cloud link. Sign-in is not required.")
                    accentColor: screen.transferAccent
                    onClicked: screen.openFlow("download")
                }
            }

            ColumnLayout {
                objectName: "relayFlowPages"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                spacing: 0
                visible: screen.flowPage !== "choice"

                GridLayout {
                    id: uploadPage
                    objectName: "relayUploadPage"
                    visible: screen.flowPage === "upload"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    columns: width >= 920 ? 2 : 1
                    columnSpacing: 18
                    rowSpacing: 18

                    ColumnLayout {
                        id: sourcesColumn
                        objectName: "relayUploadSources"
                        enabled: screen.sourceSelectionEditable
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop
                        spacing: 12

                        Rectangle {
                            id: dropSurface
                            objectName: "relaySourceDropArea"
                            readonly property bool dragHovering: dropHandler.containsDrag
                            readonly property bool highlighted: dragHovering || browseButton.hovered
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            implicitHeight: dropColumn.implicitHeight + 32
                            radius: 10
                            color: highlighted ? DesktopTheme.positiveSurface : DesktopTheme.inset

                            RelayDashedOutline {
                                anchors.fill: parent
                                radius: dropSurface.radius
                                strokeColor: dropSurface.dragHovering || browseButton.activeFocus
                                             || browseButton.hovered ? screen.accentColor
                                                                     : DesktopTheme.control
                            }

                            MouseArea {
                                anchors.fill: parent
                                enabled: screen.sourceSelectionBrowsable
                                cursorShape: Qt.PointingHandCursor
                                onClicked: screen.openSourceMenu()
                            }

                            DropArea {
                                id: dropHandler
                                objectName: "relaySourceDropHandler"
                                anchors.fill: parent
                                keys: ["text/uri-list"]
                                enabled: screen.sourceSelectionBrowsable
                                onEntered: drag => screen.acceptDrag(drag)
                                onPositionChanged: drag => screen.acceptDrag(drag)
                                onDropped: drop => screen.acceptDrop(drop)
                            }

                            ColumnLayout {
                                id: dropColumn
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.top: parent.top
                                anchors.margins: 16
                                spacing: 6

                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 8

                                    Button {
                                        id: browseButton
                                        objectName: "relaySourceBrowse"
                                        readonly property string label: desktopController.relaySelectionScanning === true
                                                                        ? qsTr("Scanning folders...")
                                                                        : desktopController.relayHasStagedFile === true
                                                                          ? qsTr("Add files or folders")
                                                                          : qsTr("Drag and drop files or folders")
                                        Layout.fillWidth: true
                                        Layout.minimumWidth: 0
                                        implicitHeight: browseContent.implicitHeight + 24
                                        enabled: screen.sourceSelectionBrowsable
                                        hoverEnabled: true
                                        text: label
                                        Accessible.role: Accessible.ButtonMenu
                                        Accessible.name: label
                                        Accessible.description: qsTr("Choose files or choose a folder to add to this transfer.")
                                        background: Item {}
                                        contentItem: ColumnLayout {
                                            id: browseContent
                                            spacing: 4

                                            Label {
                                                Layout.alignment: Qt.AlignHCenter
                                                text: "↑"
                                                color: screen.accentColor
                                                font.pixelSize: 28
                                                font.bold: true
                                            }
                                            Label {
                                                objectName: "relaySourceBrowseText"
                                                Layout.fillWidth: true
                                                text: browseButton.label
                                                textFormat: Text.PlainText
                                                horizontalAlignment: Text.AlignHCenter
                                                wrapMode: Text.WordWrap
                                                color: browseButton.enabled ? DesktopTheme.ink
                                                                            : DesktopTheme.disabledInk
                                                font.pixelSize: 14
                                                font.bold: true
                                            }
                                            Label {
                                                Layout.fillWidth: true
                                                text: qsTr("or click to browse")
                                                horizontalAlignment: Text.AlignHCenter
                                                wrapMode: Text.WordWrap
                                                color: DesktopTheme.muted
                                                font.pixelSize: 12
                                            }
                                        }
                                        HoverHandler {
                                            cursorShape: Qt.PointingHandCursor
                                        }
                                        Keys.onDownPressed: screen.openSourceMenu()
                                        onClicked: screen.openSourceMenu()

                                        RelaySourceMenu {
                                            id: sourceMenu
                                            accentColor: screen.accentColor
                                            itemsEnabled: screen.sourceSelectionBrowsable
                                            menuWidth: Math.max(1, Math.min(304, (screen.hostWindow ? screen.hostWindow.width : 320) - 16))
                                            onChooseFiles: screen.openFileDialog()
                                            onChooseFolder: screen.openFolderDialog()
                                            onClosed: {
                                                if (screen.sourceSelectionBrowsable && !fileDialog.visible
                                                        && !folderDialog.visible)
                                                    browseButton.forceActiveFocus(Qt.TabFocusReason)
                                            }
                                        }
                                    }
                                    CommandButton {
                                        objectName: "relaySourceClear"
                                        text: qsTr("Clear selection")
                                        variant: "ghost"
                                        compact: true
                                        Layout.alignment: Qt.AlignTop
                                        visible: desktopController.relayHasStagedFile === true
                                                 || desktopController.relaySelectionScanning === true
                                        enabled: screen.sourceSelectionEditable
                                        onClicked: {
                                            desktopController.relayClearStagedFile()
                                            sourceMenu.close()
                                            browseButton.forceActiveFocus(Qt.TabFocusReason)
                                        }
                                    }
                                }

                                Label {
                                    objectName: "relayStagedName"
                                    Layout.fillWidth: true
                                    Layout.minimumWidth: 0
                                    visible: desktopController.relayHasStagedFile === true
                                    text: desktopController.relayStagedFileName || ""
                                    textFormat: Text.PlainText
                                    elide: Text.ElideMiddle
                                    color: DesktopTheme.ink
                                    font.pixelSize: 13
                                    font.bold: true
                                }
                                Label {
                                    objectName: "relayStagedSummary"
                                    Layout.fillWidth: true
                                    Layout.minimumWidth: 0
                                    visible: desktopController.relayHasStagedFile === true
                                    text: desktopController.relayStagedSummary || ""
                                    textFormat: Text.PlainText
                                    wrapMode: Text.WordWrap
                                    color: DesktopTheme.muted
                                    font.pixelSize: 12
                                }
                                Label {
                                    objectName: "relayStagedPath"
                                    Layout.fillWidth: true
                                    Layout.minimumWidth: 0
                                    visible: desktopController.relayHasStagedFile === true
                                             && desktopController.relayStagedFileCount === 1
                                    text: desktopController.relayStagedFilePath || ""
                                    textFormat: Text.PlainText
                                    elide: Text.ElideMiddle
                                    color: DesktopTheme.muted
                                    font.pixelSize: 12
                                }
                                ListView {
                                    id: stagedList
                                    objectName: "relayStagedList"
                                    readonly property var entries: desktopController.relayStagedFileList || []
                                    Layout.fillWidth: true
                                    Layout.minimumWidth: 0
                                    Layout.preferredHeight: Math.min(contentHeight, 120)
                                    visible: entries.length > 1
                                    clip: true
                                    interactive: contentHeight > height
                                    boundsBehavior: Flickable.StopAtBounds
                                    model: entries
                                    delegate: Label {
                                        required property var modelData
                                        width: ListView.view.width
                                        text: String(modelData)
                                        textFormat: Text.PlainText
                                        elide: Text.ElideMiddle
                                        color: DesktopTheme.muted
                                        font.pixelSize: 12
                                    }
                                }
                            }
                        }

                        ToggleSwitch {
                            id: encryptionSwitch
                            objectName: "relayClientEncryption"
                            Layout.fillWidth: true
                            text: qsTr("Client-side encryption")
                            accentColor: screen.accentColor
                            checked: desktopController.relayClientEncryptionEnabled === true
                            enabled: desktopController.relayHasStagedFile === true
                            onToggled: {
                                desktopController.relayClientEncryptionEnabled = checked
                                checked = Qt.binding(() => desktopController.relayClientEncryptionEnabled === true)
                            }
                        }

                        Label {
                            objectName: "relayOmissions"
                            readonly property var omissions: desktopController.relaySelectionOmissions || []
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            visible: omissions.length > 0
                            text: omissions.join("\n")
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            color: DesktopTheme.warning
                            font.pixelSize: 12
                        }

                        CommandButton {
                            objectName: "relayAcceptOmissions"
                            Layout.fillWidth: true
                            text: qsTr("Accept omitted items")
                            accentColor: screen.accentColor
                            visible: (desktopController.relaySelectionOmissions || []).length > 0
                                     && desktopController.relayOmissionsAccepted !== true
                            onClicked: desktopController.relayAcceptOmissions()
                        }
                    }

                    RelayCloudOptions {
                        id: cloudOptions
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop
                        accentColor: screen.accentColor
                        onSignInRequested: screen.signInRequested()
                    }

                    RelaySendFooter {
                        id: sendFooter
                        Layout.columnSpan: uploadPage.columns
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        accentColor: screen.accentColor
                        onSignInRequested: screen.signInRequested()
                        onPolicyReviewRequested: screen.openPolicyReview()
                    }
                }

                RelayDownloadPage {
                    id: downloadPage
                    visible: screen.flowPage === "download"
                    Layout.preferredWidth: 760
                    Layout.maximumWidth: 760
                    Layout.minimumWidth: 0
                    Layout.alignment: Qt.AlignHCenter
                    accentColor: screen.accentColor
                    transferAccent: screen.transferAccent
                }
            }
        }
    }

    function openPolicyReview() {
        desktopController.dismissRelayCloudPolicy()
        policyDialog.confirmingSend = false
        policyDialog.confirmationId = ""
        policyDialog.open()
    }

    RelayPolicyDialog {
        id: policyDialog
        accentColor: screen.accentColor
        onClosed: {
            policyFocusTimer.returnToStart = confirmingSend
            policyFocusTimer.restart()
        }
    }

    Timer {
        id: policyFocusTimer
        objectName: "policyFocusTimer"
        property bool returnToStart: true
        interval: 0
        repeat: false
        onTriggered: {
            const target = returnToStart ? sendFooter.sendButton : sendFooter.policyReviewButton
            if (!screen.visible || !target.visible)
                return
            target.forceActiveFocus(Qt.TabFocusReason)
            screen.itemFocusRequested(target)
        }
    }

    ConfirmActionDialog {
        id: filePassDialog
        objectName: "relayFilePassDialog"
        readonly property real hostWidth: parent ? parent.width : 600
        readonly property real hostHeight: parent ? parent.height : 600
        parent: Overlay.overlay
        width: Math.min(540, Math.max(hostWidth - 64, 360))
        x: Math.round((hostWidth - width) / 2)
        y: Math.round((hostHeight - height) / 2)
        titleText: qsTr("Use Dero Zaru")
        confirmText: qsTr("Use Dero Zaru")
        cancelText: qsTr("Keep files staged")
        accentColor: screen.accentColor
        messageText: desktopController.relayTransportMode === "cloud_backed"
                     ? qsTr("Use an available %2 Dero Zaru (up to %3) for this %1 Cloud transfer? It is consumed when the entire encrypted upload completes, even if nobody downloads the files.")
                           .arg(screen.formatBytes(desktopController.relayStagedFileSize))
                           .arg(desktopController.relayPendingFilePassTier || "")
                           .arg(desktopController.relayPendingFilePassMaxFileSizeText || "")
                     : qsTr("This %1 transfer is larger than your plan limit. Use an available %2 Dero Zaru (up to %3)? For the most reliable large Live Zazuv transfer, both you and the recipient should use VorlenFile Desktop.")
                           .arg(screen.formatBytes(desktopController.relayStagedFileSize))
                           .arg(desktopController.relayPendingFilePassTier || "")
                           .arg(desktopController.relayPendingFilePassMaxFileSizeText || "")
        onConfirmed: desktopController.relayConfirmFilePass()
        onCancelled: desktopController.relayCancelFilePass()
    }

    GridLayout {
        objectName: "relayStatusTiles"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        columns: screen.tileColumns
        columnSpacing: 14
        rowSpacing: 14

        StatusTile {
            objectName: "relayActiveTile"
            readonly property int count: Number(desktopController.relayActiveCount) || 0
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            mark: "A"
            title: qsTr("Active Transfers")
            value: String(count)
            detail: count === 0 ? qsTr("No active transfers") : qsTr("Running independently")
            accentColor: screen.accentColor
            muted: count === 0
        }
        StatusTile {
            objectName: "relayStagedTile"
            readonly property bool staged: desktopController.relayHasStagedFile === true
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            mark: "S"
            title: qsTr("Staged")
            value: staged ? qsTr("Ready") : qsTr("Empty")
            detail: staged ? qsTr("Waiting for Begin Transfer") : qsTr("Nothing selected")
            accentColor: screen.transferAccent
            muted: !staged
        }
        StatusTile {
            objectName: "relayCompletedTile"
            readonly property int count: Number(desktopController.relayCompletedCount) || 0
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            mark: "D"
            title: qsTr("Completed")
            value: String(count)
            detail: qsTr("Recent Live and Cloud transfers")
            accentColor: DesktopTheme.warning
            muted: count === 0
        }
        StatusTile {
            objectName: "relayErrorsTile"
            readonly property int count: Number(desktopController.relayFailedCount) || 0
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            mark: "E"
            title: qsTr("Errors")
            value: String(count)
            detail: qsTr("Transfers needing attention")
            accentColor: DesktopTheme.accent
            muted: count === 0
        }
    }

    ColumnLayout {
        objectName: "relayTransfersSection"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            Label {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: qsTr("Transfers")
                elide: Text.ElideRight
                color: DesktopTheme.ink
                font.pixelSize: 18
                font.bold: true
            }
            Label {
                objectName: "relayTransferCount"
                readonly property int count: Number(desktopController.relayVisibleTransferCount) || 0
                text: count === 1 ? qsTr("1 transfer") : qsTr("%1 transfers").arg(count)
                color: DesktopTheme.muted
                font.pixelSize: 12
            }
        }

        Rectangle {
            objectName: "relayTransfersEmpty"
            Layout.fillWidth: true
            implicitHeight: 118
            visible: (Number(desktopController.relayVisibleTransferCount) || 0) === 0
            radius: 8
            color: DesktopTheme.surface
            border.width: 1
            border.color: DesktopTheme.line

            Label {
                anchors.fill: parent
                anchors.margins: 16
                text: qsTr("Live and Cloud transfers will appear here with progress.")
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.WordWrap
                color: DesktopTheme.muted
                font.pixelSize: 13
            }
        }

        // A positioner, not a layout, holds the repeated rows: Qt 6.4 crashes destroying a
        // layout that holds a Repeater.
        Column {
            id: rowsColumn
            objectName: "relayTransferRowsColumn"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            spacing: 12

            Repeater {
                id: transferRows
                objectName: "relayTransferRows"
                model: desktopController.relayTransfers
                delegate: RelayTransferRow {
                    width: rowsColumn.width
                    host: screen
                    accentColor: screen.accentColor
                    transferAccent: screen.transferAccent
                }
                onCountChanged: {
                    if (screen.pendingFocusTransferId !== "" && screen.visible)
                        screen.scheduleTransferFocus(screen.pendingFocusTransferId)
                }
            }
        }
    }

    function peerApplicationName(kind) {
        if (kind === "desktop")
            return qsTr("Desktop")
        if (kind === "mobile")
            return qsTr("Mobile")
        if (kind === "browser")
            return qsTr("Browser")
        return qsTr("Unknown")
    }

    function showCopied(transferId) {
        copiedTransferId = transferId
        copiedFeedbackTimer.restart()
    }

    function scheduleTransferFocus(transferId) {
        if (!visible)
            return
        pendingFocusTransferId = transferId
        focusTransferTimer.attempts = 0
        focusTransferTimer.restart()
    }

    function focusTransfer(transferId) {
        for (let i = 0; i < transferRows.count; ++i) {
            const row = transferRows.itemAt(i)
            if (!row)
                continue
            if (row.controlId !== transferId && row.transferId !== transferId
                    && row.direction + ":" + row.transferId !== transferId)
                continue
            row.pulseFocus()
            row.focusShareAction()
            awaitingShareTransferId = row.canCopyShareUrl ? "" : row.controlId
            transferFocusRequested(row)
            return true
        }
        return false
    }

    Timer {
        id: copiedFeedbackTimer
        objectName: "copiedFeedbackTimer"
        interval: 1800
        repeat: false
        onTriggered: screen.copiedTransferId = ""
    }

    Timer {
        id: focusTransferTimer
        objectName: "focusTransferTimer"
        property int attempts: 0
        interval: 80
        repeat: false
        onTriggered: {
            if (screen.pendingFocusTransferId === "")
                return
            if (screen.focusTransfer(screen.pendingFocusTransferId)) {
                screen.pendingFocusTransferId = ""
                return
            }
            ++attempts
            if (attempts < 8)
                restart()
        }
    }

    TransferEditDialog {
        id: passwordDialog
        objectName: "relayDownloadPasswordDialog"
        titleText: qsTr("Protected Cloud link")
        fieldLabel: qsTr("Link password")
        supportingText: qsTr("Enter the password to choose where to save this transfer.")
        submitText: qsTr("Continue")
        busyText: qsTr("Checking...")
        editorObjectName: "relayDownloadPassword"
        placeholderText: qsTr("Enter link password")
        echoMode: TextInput.Password
        maximumLength: 128
        accentColor: screen.transferAccent
        errorText: desktopController.relayDownloadPasswordError || ""
        busy: desktopController.relayDownloadMetadataBusy === true
        canSubmit: value !== ""
        onSubmitted: password => desktopController.relaySubmitDownloadPassword(password)
        onRejected: desktopController.relayResetDownloadPreparation()
        // The typed password never outlives the dialog.
        onClosed: value = ""
    }

    Component {
        id: destinationComponent
        TransferDestinationDialog {
            property string downloadLink: ""
            property bool answered: false
            onAccepted: screen.acceptBundleDestination(this)
            onRejected: screen.rejectBundleDestination(this)
        }
    }

    DesktopSaveFileDialog {
        id: saveDialog
        objectName: "relayDownloadSaveDialog"
        title: qsTr("Save transfer download")
        parentWindow: screen.hostWindow
        currentFolder: desktopController.homeFolderUrl
        onAccepted: {
            if (desktopController.relayBeginDownload(screen.pendingDownloadLink, selectedFile))
                screen.pendingDownloadLink = ""
        }
        onRejected: screen.pendingDownloadLink = ""
    }

    FileDialog {
        id: fileDialog
        objectName: "relaySourceFileDialog"
        title: qsTr("Choose files")
        fileMode: FileDialog.OpenFiles
        currentFolder: desktopController.homeFolderUrl
        onAccepted: desktopController.relayAppendFileUrls(screen.urlStringsFromDrop(selectedFiles))
    }

    FolderDialog {
        id: folderDialog
        objectName: "relaySourceFolderDialog"
        title: qsTr("Choose folder")
        onAccepted: {
            const chosen = selectedFolder
            screen.folderDialogStart = chosen
            desktopController.relayAppendFileUrls([chosen.toString()])
        }
    }
}
