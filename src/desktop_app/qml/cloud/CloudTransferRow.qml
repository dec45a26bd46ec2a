import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// One Cloud transfer of the Cloud tab: title, summary, status chip, Copy Link, the actions
// button and, while expanded, the details. Every text of the record is shown as plain text.
Rectangle {
    id: row

    property var workspace
    property var record: ({})

    readonly property string transferId: record && typeof record.id === "string" ? record.id : ""
    readonly property bool expanded: transferId !== "" && workspace.expandedTransferId === transferId
    readonly property bool focusedTransfer: workspace.focusedTransferId !== ""
                                            && workspace.focusedTransferId === transferId
    readonly property bool wide: width >= 620
    readonly property var status: workspace.statusInfo(record)
    readonly property bool hasLink: typeof record.share_url === "string" && record.share_url !== ""
    readonly property bool metadataAvailable: record.metadata_available === true

    objectName: "cloudTransferRow_" + transferId
    implicitHeight: content.implicitHeight + 24
    radius: 8
    color: DesktopTheme.raised
    border.width: 1
    border.color: activeFocus || hover.hovered ? DesktopTheme.control : DesktopTheme.raised
    activeFocusOnTab: true

    HoverHandler { id: hover }

    Rectangle {
        objectName: "cloudTransferFocusBar"
        visible: row.focusedTransfer
        x: 8
        y: 8
        width: 2
        height: row.height - 16
        radius: 1
        color: row.workspace.accentColor
    }

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 0

        GridLayout {
            objectName: "cloudTransferUpper"
            Layout.fillWidth: true
            Layout.minimumHeight: 48
            columns: row.wide ? 2 : 1
            columnSpacing: 12
            rowSpacing: 8

            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                CommandButton {
                    id: toggle
                    objectName: "cloudTransferDetailsToggle"
                    variant: "ghost"
                    compact: true
                    implicitWidth: 32
                    leftPadding: 0
                    rightPadding: 0
                    accentColor: row.workspace.accentColor
                    enabled: row.transferId !== ""
                    text: ""
                    Accessible.name: row.expanded ? qsTr("Hide details") : qsTr("Show details")
                    ToolTip.visible: hovered
                    ToolTip.text: Accessible.name
                    onClicked: row.workspace.expandedTransferId = row.expanded ? "" : row.transferId

                    Image {
                        objectName: "cloudTransferChevron"
                        anchors.centerIn: parent
                        width: 12
                        height: 12
                        sourceSize.width: 12
                        sourceSize.height: 12
                        source: DesktopTheme.iconSource("qrc:/qml/assets/chevron-down.svg")
                        rotation: row.expanded ? 0 : -90
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2

                    Label {
                        objectName: "cloudTransferTitle"
                        Layout.fillWidth: true
                        text: row.workspace.titleOf(row.record)
                        textFormat: Text.PlainText
                        color: DesktopTheme.ink
                        font.pixelSize: 13
                        font.bold: true
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Label {
                        objectName: "cloudTransferSummary"
                        Layout.fillWidth: true
                        text: qsTr("%1 · %2 · Expires %3").arg(row.workspace.formatBytes(row.record.logical_bytes))
                                  .arg(row.workspace.fundingLabel(row.record.funding))
                                  .arg(row.workspace.compactDate(row.record.expires_at))
                              + (row.hasLink ? "" : qsTr(" · Link unavailable on this device"))
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 12
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
            }

            RowLayout {
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                spacing: 8

                Rectangle {
                    objectName: "cloudTransferStatusChip"
                    Layout.preferredHeight: 24
                    Layout.preferredWidth: statusText.implicitWidth + 16
                    radius: 5
                    color: Qt.rgba(row.status.color.r, row.status.color.g, row.status.color.b, 0.12)

                    Label {
                        id: statusText
                        objectName: "cloudTransferStatus"
                        anchors.centerIn: parent
                        text: row.status.text
                        textFormat: Text.PlainText
                        color: row.status.color
                        font.pixelSize: 11
                        font.bold: true
                    }
                }
                CommandButton {
                    id: copyButton
                    objectName: "cloudTransferCopyLink"
                    compact: true
                    accentColor: row.workspace.accentColor
                    visible: row.hasLink
                    enabled: row.record.can_copy_share_url !== false && row.record.download_used !== true
                    text: row.workspace.copiedTransferId === row.transferId && row.transferId !== ""
                          ? qsTr("Copied") : qsTr("Copy Link")
                    onClicked: row.workspace.copyLink(row.transferId)

                    // A disabled button takes no hover, so the reason is shown from here.
                    HoverHandler { id: copyHover; enabled: !copyButton.enabled }
                    ToolTip {
                        objectName: "cloudTransferCopyLinkTip"
                        visible: !copyButton.enabled && copyHover.hovered
                        text: row.record.download_used === true
                              ? qsTr("Delivery complete. This Cloud link no longer accepts new downloads.")
                              : qsTr("This Cloud link is no longer available for download.")
                    }
                }
                CommandButton {
                    id: actionsButton
                    objectName: "cloudTransferActions"
                    variant: "ghost"
                    compact: true
                    implicitWidth: 32
                    leftPadding: 0
                    rightPadding: 0
                    accentColor: row.workspace.accentColor
                    text: "⋯"
                    Accessible.name: qsTr("Actions for %1").arg(row.workspace.titleOf(row.record))
                    ToolTip.visible: hovered
                    ToolTip.text: qsTr("Transfer actions")
                    onClicked: row.workspace.openActions(row.transferId, actionsButton)
                }
            }
        }

        ColumnLayout {
            objectName: "cloudTransferDetails"
            Layout.fillWidth: true
            Layout.topMargin: 12
            visible: row.expanded
            spacing: 10

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: DesktopTheme.raised
            }
            Label {
                objectName: "cloudTransferId"
                Layout.fillWidth: true
                text: qsTr("Transfer ID: %1").arg(row.transferId)
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 12
                wrapMode: Text.WrapAnywhere
            }
            Label {
                objectName: "cloudTransferMetadataWarning"
                Layout.fillWidth: true
                visible: !row.metadataAvailable
                text: qsTr("Server metadata is unavailable. Management actions will become available after a successful refresh.")
                color: DesktopTheme.warning
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
            GridLayout {
                objectName: "cloudTransferDetailGrid"
                Layout.fillWidth: true
                columns: row.wide ? 2 : 1
                columnSpacing: 24
                rowSpacing: 8

                Repeater {
                    model: [
                        qsTr("Upload: %1").arg(row.workspace.uploadLabel(row.record.upload_state)),
                        qsTr("Delivery: %1").arg(row.workspace.deliveryLabel(row.record.delivery_state)),
                        qsTr("Cleanup: %1").arg(row.workspace.cleanupLabel(row.record.cleanup_state)),
                        qsTr("Password: %1").arg(!row.metadataAvailable ? qsTr("Unavailable")
                                                 : row.record.password_enabled === true ? qsTr("Enabled")
                                                                                         : qsTr("None")),
                        qsTr("Logical size: %1").arg(row.workspace.formatBytes(row.record.logical_bytes)),
                        qsTr("Retained: %1 · Accounted: %2")
                            .arg(row.workspace.formatBytes(row.record.retained_cipher_bytes))
                            .arg(row.workspace.formatBytes(row.record.accounted_bytes))
                    ]
                    Label {
                        required property string modelData
                        required property int index
                        objectName: "cloudTransferDetail_" + index
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        text: modelData
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 12
                        wrapMode: Text.WordWrap
                    }
                }
            }
            Repeater {
                model: [
                    qsTr("Created: %1").arg(row.workspace.localDate(row.record.created_at, qsTr("Unavailable"))),
                    qsTr("Uploaded: %1").arg(row.workspace.localDate(row.record.upload_completed_at,
                                                                  qsTr("Not uploaded"))),
                    qsTr("Expires: %1").arg(row.workspace.localDate(row.record.expires_at, qsTr("Not set")))
                ]
                Label {
                    required property string modelData
                    required property int index
                    objectName: "cloudTransferDetail_" + (index + 6)
                    Layout.fillWidth: true
                    text: modelData
                    textFormat: Text.PlainText
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    wrapMode: Text.WordWrap
                }
            }
            Label {
                objectName: "cloudTransferAccountedNote"
                Layout.fillWidth: true
                visible: Number(row.record.accounted_bytes) > 0 && row.workspace.codeNumber(row.record.cleanup_state) !== 4
                text: qsTr("Accounted storage remains in use until Cloud cleanup is verified.")
                color: DesktopTheme.muted
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
            Label {
                objectName: "cloudTransferDownloadUsed"
                Layout.fillWidth: true
                visible: row.record.download_used === true
                text: qsTr("Delivery complete. This Cloud link no longer accepts new downloads.")
                color: DesktopTheme.muted
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
            TextEdit {
                objectName: "cloudTransferLink"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.WrapAnywhere
                font.pixelSize: 12
                text: row.hasLink ? row.record.share_url
                                  : qsTr("Link unavailable on this device. Use the device that created the transfer or another saved copy.")
                color: row.hasLink ? DesktopTheme.positive : DesktopTheme.muted
                selectionColor: row.workspace.accentColor
                selectedTextColor: DesktopTheme.accentText
            }
        }
    }
}
