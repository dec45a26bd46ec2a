import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// One relay transfer: name, state, sizes, rate and time left, its progress, the share link,
// resume and cancel, and a details panel with every known attribute and its files.
Rectangle {
    id: row

    required property string queueId
    required property string transportMode
    required property string workspaceId
    required property string transferId
    required property string fileName
    required property string stateText
    required property real progress
    required property var bytesSent
    required property var bytesTotal
    required property string bytesText
    required property string shareUrl
    required property string errorText
    required property bool canCancel
    required property bool canResume
    required property string speedText
    required property string etaText
    required property string progressText
    required property int retryCount
    required property bool resumeEligible
    required property bool canCopyShareUrl
    required property bool cloudDownloadUsed
    required property string transferUrl
    required property string relayVertical
    required property string shareExpiresAtText
    required property string direction
    required property string directionText
    required property string localPath
    required property bool clientEncrypted
    required property string planEntitlement
    required property string serverTransferId
    required property string peerClientKind
    required property bool peerDurableRestartResume
    required property var bundleChildDetails

    property var host: null
    property color accentColor: DesktopTheme.accent
    property color transferAccent: DesktopTheme.info

    readonly property string controlId: queueId !== "" ? queueId : transferId
    property bool detailsOpen: false
    property bool focusHighlighted: false
    readonly property bool receive: direction === "receive"
    readonly property bool cloud: transportMode === "cloud_backed"
    property alias copyButton: copyLink

    function pulseFocus() {
        focusHighlighted = true
        focusPulseTimer.restart()
    }

    function focusShareAction() {
        if (canCopyShareUrl)
            copyLink.forceActiveFocus(Qt.TabFocusReason)
        else
            row.forceActiveFocus(Qt.TabFocusReason)
    }

    function shareMessage() {
        if (cloudDownloadUsed)
            return qsTr("Delivery complete. This Cloud link no longer accepts new downloads.")
        if (cloud) {
            return stateText === qsTr("Upload complete")
                ? qsTr("Upload complete. This link allows one confirmed delivery before expiry. Use Vault for repeated downloads.")
                : qsTr("Link ready. Recipients can download during upload.")
        }
        return qsTr("Link ready. This link starts a live transfer. It does not contain or upload the file. Both devices stay involved until Transfer Complete.")
    }

    function detailPairs() {
        const peerKnown = peerClientKind !== ""
        const pairs = [
            [qsTr("Transfer ID"), transferId, Text.ElideMiddle, true],
            [qsTr("File"), fileName, Text.ElideRight, true],
            [qsTr("State"), stateText, Text.ElideRight, true],
            [qsTr("Direction"), directionText, Text.ElideRight, true],
            [qsTr("Progress"), progressText + "  " + bytesText, Text.ElideRight, true],
            [qsTr("Speed"), speedText, Text.ElideRight, true],
            [qsTr("ETA"), etaText, Text.ElideRight, true],
            [qsTr("Zazuv vertical"), relayVertical, Text.ElideRight, relayVertical !== ""],
            [qsTr("Local path"), localPath, Text.ElideMiddle, localPath !== ""],
            [qsTr("Client encrypted"), clientEncrypted ? qsTr("Yes") : qsTr("No"), Text.ElideRight, true],
            [qsTr("Uploader capability"), planEntitlement, Text.ElideRight, planEntitlement !== ""],
            [qsTr("Server transfer ID"), serverTransferId, Text.ElideMiddle, serverTransferId !== ""],
            [qsTr("Peer application"), host ? host.peerApplicationName(peerClientKind) : "",
             Text.ElideRight, peerKnown],
            [qsTr("Peer restart recovery"),
             peerDurableRestartResume ? qsTr("Available") : qsTr("Session only"), Text.ElideRight,
             peerKnown],
            [qsTr("Transfer URL"), transferUrl, Text.ElideMiddle, transferUrl !== ""],
            [qsTr("Download link"), shareUrl, Text.ElideMiddle, shareUrl !== ""],
            [qsTr("Link expires"), shareExpiresAtText, Text.ElideRight, shareExpiresAtText !== ""],
            [qsTr("Retry count"), String(retryCount), Text.ElideRight, true],
            [qsTr("Resume eligible"), resumeEligible ? qsTr("Yes") : qsTr("No"), Text.ElideRight, true],
        ]
        return pairs.filter(pair => pair[3]).map(pair => ({ label: pair[0], value: pair[1],
                                                             elide: pair[2] }))
    }

    objectName: "relayTransferRow"
    implicitHeight: rowColumn.implicitHeight + 28
    radius: 8
    color: DesktopTheme.surface
    border.width: focusHighlighted ? 2 : 1
    border.color: focusHighlighted ? accentColor : DesktopTheme.line
    activeFocusOnTab: false
    Accessible.name: fileName

    onCanCopyShareUrlChanged: {
        if (canCopyShareUrl && host && host.awaitingShareTransferId === controlId)
            shareReadyFocusTimer.restart()
    }

    Timer {
        id: focusPulseTimer
        objectName: "focusPulseTimer"
        interval: 1500
        repeat: false
        onTriggered: row.focusHighlighted = false
    }

    Timer {
        id: shareReadyFocusTimer
        objectName: "shareReadyFocusTimer"
        interval: 0
        repeat: false
        onTriggered: {
            if (row.host && row.host.visible && row.activeFocus
                    && row.host.awaitingShareTransferId === row.controlId) {
                row.focusShareAction()
                row.pulseFocus()
                row.host.transferFocusRequested(row)
            }
            if (row.host)
                row.host.awaitingShareTransferId = ""
        }
    }

    ColumnLayout {
        id: rowColumn
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 14
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            Rectangle {
                Layout.preferredWidth: 34
                Layout.preferredHeight: 34
                radius: 6
                color: DesktopTheme.raised
                border.width: 1
                border.color: DesktopTheme.line

                Label {
                    objectName: "relayTransferBadge"
                    anchors.centerIn: parent
                    text: row.receive ? "DL" : "UL"
                    color: row.receive ? row.transferAccent : row.accentColor
                    font.pixelSize: 12
                    font.bold: true
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                spacing: 2

                Label {
                    objectName: "relayTransferName"
                    Layout.fillWidth: true
                    text: row.fileName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: DesktopTheme.ink
                    font.pixelSize: 14
                    font.bold: true
                }
                Label {
                    objectName: "relayTransferStatus"
                    Layout.fillWidth: true
                    text: row.directionText + "  " + row.stateText + "  " + row.bytesText
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                }
            }
            ColumnLayout {
                Layout.preferredWidth: 96
                spacing: 2

                Label {
                    objectName: "relayTransferSpeed"
                    Layout.fillWidth: true
                    text: row.speedText
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignRight
                    elide: Text.ElideLeft
                    color: DesktopTheme.ink
                    font.pixelSize: 12
                    font.bold: true
                }
                Label {
                    objectName: "relayTransferEta"
                    Layout.fillWidth: true
                    text: row.etaText
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignRight
                    elide: Text.ElideLeft
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                }
            }
            CommandButton {
                objectName: "relayResume"
                text: qsTr("Resume")
                compact: true
                accentColor: row.accentColor
                visible: row.canResume
                enabled: row.canResume
                onClicked: desktopController.relayResumeTransfer(row.controlId)
            }
            CommandButton {
                objectName: "relayCancel"
                text: row.queueId.startsWith("relay:cloud-receive-parent:") ? qsTr("Cancel all")
                                                                            : qsTr("Cancel")
                variant: "ghost"
                compact: true
                visible: row.canCancel
                enabled: row.canCancel
                onClicked: {
                    if (row.host)
                        row.host.cancelTransferRequested(row.controlId, row.fileName)
                }
            }
        }

        PlaintextTransferNotice {
            objectName: "relayTransferPlaintextNotice"
            visible: row.direction === "send" && !row.clientEncrypted
        }

        Label {
            objectName: "relayTransferPeer"
            Layout.fillWidth: true
            visible: row.peerClientKind !== ""
            text: (row.direction === "send" ? qsTr("Recipient connected: %1") : qsTr("Sender: %1"))
                  .arg(row.host ? row.host.peerApplicationName(row.peerClientKind) : "")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: row.peerClientKind === "browser" ? DesktopTheme.warning : row.accentColor
            font.pixelSize: 12
            font.bold: true
        }
        Label {
            objectName: "relayTransferBrowserWarning"
            Layout.fillWidth: true
            visible: row.peerClientKind === "browser" && Number(row.bytesTotal) > 10737418240
            text: row.direction === "send"
                  ? qsTr("Desktop can preserve your local transfer state, but the recipient's browser remains an interruption point. Temporary network interruptions can recover while that session stays available. Sleep, restart, or closing it can lose its transfer state.")
                  : qsTr("The sender is using a browser. Temporary network interruptions can recover while that browser session stays available. Sleep, restart, or closing it can lose its transfer state.")
            wrapMode: Text.WordWrap
            color: DesktopTheme.warning
            font.pixelSize: 12
        }

        Rectangle {
            id: progressTrack
            objectName: "relayTransferProgressTrack"
            Layout.fillWidth: true
            implicitHeight: 6
            radius: 3
            color: DesktopTheme.raised

            Rectangle {
                objectName: "relayTransferProgressFill"
                readonly property real fraction: isFinite(row.progress)
                                                 ? Math.max(0, Math.min(1, row.progress)) : 0
                width: progressTrack.width * fraction
                height: parent.height
                radius: 3
                color: row.accentColor
            }
        }

        RowLayout {
            objectName: "relayShareRow"
            Layout.fillWidth: true
            visible: row.canCopyShareUrl || row.cloudDownloadUsed
            spacing: 12

            Label {
                objectName: "relayShareMessage"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: row.shareMessage()
                wrapMode: Text.WordWrap
                color: DesktopTheme.positive
                font.pixelSize: 12
            }
            ColumnLayout {
                Layout.maximumWidth: Math.max(160, row.width * 0.45)
                spacing: 6

                Label {
                    objectName: "relayShareUrl"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    text: row.shareUrl
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    color: DesktopTheme.positive
                    font.pixelSize: 12
                }
                RowLayout {
                    Layout.alignment: Qt.AlignRight
                    spacing: 8

                    CommandButton {
                        objectName: "relayManageCloud"
                        text: qsTr("Manage")
                        compact: true
                        visible: row.cloud && row.direction === "send"
                        onClicked: desktopController.cloudTransfersManage(
                                       row.serverTransferId !== "" ? row.serverTransferId
                                                                   : row.transferId,
                                       row.workspaceId)
                    }
                    CommandButton {
                        id: copyLink
                        objectName: "relayCopyLink"
                        readonly property bool copied: row.host !== null
                                                       && row.host.copiedTransferId === row.transferId
                        text: copied ? qsTr("Copied") : qsTr("Copy Link")
                        variant: copied ? "secondary" : "ghost"
                        compact: true
                        accentColor: row.accentColor
                        enabled: !row.cloudDownloadUsed
                        onClicked: {
                            if (desktopController.relayCopyShareUrl(row.controlId) && row.host)
                                row.host.showCopied(row.transferId)
                        }
                    }
                }
            }
        }

        Label {
            objectName: "relayTransferError"
            Layout.fillWidth: true
            visible: row.errorText !== ""
            text: row.errorText
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            color: DesktopTheme.danger
            font.pixelSize: 12
        }

        Rectangle {
            objectName: "relayDetailsBar"
            Layout.fillWidth: true
            implicitHeight: 38
            radius: 6
            color: DesktopTheme.inset
            border.width: 1
            border.color: DesktopTheme.line

            MouseArea {
                objectName: "relayDetailsToggle"
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: row.detailsOpen = !row.detailsOpen
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 8

                Label {
                    text: ">"
                    color: row.accentColor
                    font.bold: true
                    rotation: row.detailsOpen ? 90 : 0
                    Behavior on rotation {
                        NumberAnimation { duration: 90 }
                    }
                }
                Label {
                    text: qsTr("Details")
                    color: DesktopTheme.ink
                    font.pixelSize: 12
                    font.bold: true
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "relayDetailsProgress"
                    text: row.progressText
                    textFormat: Text.PlainText
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                }
            }
        }

        Rectangle {
            objectName: "relayDetailsPanel"
            Layout.fillWidth: true
            visible: row.detailsOpen
            implicitHeight: detailsColumn.implicitHeight + 24
            radius: 6
            color: DesktopTheme.inset
            border.width: 1
            border.color: DesktopTheme.line

            ColumnLayout {
                id: detailsColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 12
                spacing: 10

                // Positioners around the repeated pairs and files: Qt 6.4 crashes destroying a
                // layout that holds a Repeater.
                Column {
                    id: detailsGrid
                    objectName: "relayDetailsGrid"
                    Layout.fillWidth: true
                    spacing: 4

                    Repeater {
                        objectName: "relayDetailPairs"
                        model: row.detailPairs()
                        delegate: RowLayout {
                            required property var modelData
                            width: detailsGrid.width
                            spacing: 14

                            Label {
                                objectName: "relayDetailLabel"
                                Layout.preferredWidth: 150
                                text: modelData.label
                                elide: Text.ElideRight
                                color: DesktopTheme.muted
                                font.pixelSize: 11
                            }
                            Label {
                                readonly property string label: modelData.label
                                objectName: "relayDetailValue"
                                Layout.fillWidth: true
                                Layout.minimumWidth: 0
                                text: modelData.value
                                textFormat: Text.PlainText
                                elide: modelData.elide
                                color: DesktopTheme.ink
                                font.pixelSize: 11
                            }
                        }
                    }
                    RowLayout {
                        width: detailsGrid.width
                        visible: row.errorText !== ""
                        spacing: 14

                        Label {
                            objectName: "relayDetailErrorLabel"
                            Layout.preferredWidth: 150
                            Layout.alignment: Qt.AlignTop
                            text: qsTr("Error")
                            color: DesktopTheme.muted
                            font.pixelSize: 11
                        }
                        Label {
                            objectName: "relayDetailError"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            text: row.errorText
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            color: DesktopTheme.danger
                            font.pixelSize: 11
                        }
                    }
                }

                TransferDetailsFileList {
                    objectName: "relayTransferDetailsFiles"
                    model: row.bundleChildDetails
                    delegate: RelayTransferFileRow {
                        width: parent ? parent.width : 0
                        controlId: row.controlId
                        formatBytes: bytes => row.host ? row.host.formatBytes(bytes) : String(bytes)
                    }
                }
            }
        }
    }
}
