import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// What a scanned folder will upload, before it does: only its buttons close it, and a refused
// upload keeps it open with the preview.
Dialog {
    id: dialog

    required property Item screen
    readonly property int skippedCount: Number(screen.controllerValue("vaultFolderUploadPreviewSkippedCount", 0)) || 0
    readonly property var samplePaths: {
        const list = screen.controllerValue("vaultFolderUploadPreviewSamplePaths", [])
        return list && list.length !== undefined ? Array.prototype.slice.call(list, 0, 4) : []
    }
    readonly property real layerWidth: parent ? parent.width : 620
    readonly property real layerHeight: parent ? parent.height : 600

    parent: Overlay.overlay
    modal: true
    focus: true
    padding: 0
    margins: 8
    closePolicy: Popup.NoAutoClose
    width: Math.min(Math.min(Math.max(layerWidth - 48, 360), 620), Math.max(1, layerWidth - 16))
    height: Math.min(implicitHeight, Math.max(1, layerHeight - 16))
    x: Math.round((layerWidth - width) / 2)
    y: Math.round(Math.max(24, (layerHeight - height) / 2))
    header: null
    footer: null

    background: Rectangle {
        radius: 8
        color: DesktopTheme.raised
        border.width: 1
        border.color: DesktopTheme.disabledInk
    }

    Overlay.modal: Rectangle { color: DesktopTheme.overlay }

    component SummaryLabel: Label {
        color: DesktopTheme.muted
        font.pixelSize: 12
    }
    component SummaryValue: Label {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        color: DesktopTheme.ink
        font.pixelSize: 12
        elide: Text.ElideRight
    }

    contentItem: ScrollView {
        id: scroller
        objectName: "vaultFolderUploadScroll"
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        contentWidth: availableWidth
        implicitHeight: body.implicitHeight
        clip: true

        ColumnLayout {
            id: body
            width: scroller.availableWidth
            spacing: 16

            ColumnLayout {
                Layout.fillWidth: true
                Layout.margins: 18
                Layout.bottomMargin: 0
                spacing: 8
                Label {
                    Layout.fillWidth: true
                    text: qsTr("Upload folder to Vault?")
                    color: DesktopTheme.ink
                    font.pixelSize: 20
                    font.bold: true
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "vaultFolderUploadPath"
                    Layout.fillWidth: true
                    text: dialog.screen.textOf(dialog.screen.controllerValue("vaultFolderUploadPreviewFolderPath", ""))
                    textFormat: Text.PlainText
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                }
            }
            GridLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 18
                Layout.rightMargin: 18
                columns: 2
                columnSpacing: 16
                rowSpacing: 8
                SummaryLabel { text: qsTr("Destination") }
                SummaryValue {
                    objectName: "vaultFolderUploadDestination"
                    maximumLineCount: 1
                    text: dialog.screen.textOf(dialog.screen.controllerValue("vaultFolderUploadPreviewDestination", ""))
                }
                SummaryLabel { text: qsTr("Contents") }
                SummaryValue {
                    objectName: "vaultFolderUploadContents"
                    text: qsTr("%1 file(s), %2 folder(s)")
                          .arg(Number(dialog.screen.controllerValue("vaultFolderUploadPreviewFileCount", 0)) || 0)
                          .arg(Number(dialog.screen.controllerValue("vaultFolderUploadPreviewDirectoryCount", 0)) || 0)
                }
                SummaryLabel { text: qsTr("Total size") }
                SummaryValue {
                    objectName: "vaultFolderUploadTotalSize"
                    maximumLineCount: 1
                    text: dialog.screen.textOf(dialog.screen.controllerValue("vaultFolderUploadPreviewTotalSizeText", ""))
                }
                SummaryLabel {
                    objectName: "vaultFolderUploadSkippedLabel"
                    visible: dialog.skippedCount > 0
                    text: qsTr("Will not upload")
                    color: DesktopTheme.warning
                }
                SummaryValue {
                    objectName: "vaultFolderUploadSkipped"
                    visible: dialog.skippedCount > 0
                    text: qsTr("%1 unsupported or empty item(s) will be listed in Transfers for review.").arg(dialog.skippedCount)
                    color: DesktopTheme.warning
                    wrapMode: Text.WordWrap
                    elide: Text.ElideNone
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 18
                Layout.rightMargin: 18
                spacing: 8
                Label {
                    text: qsTr("Sample paths")
                    color: DesktopTheme.muted
                    font.pixelSize: 11
                    font.bold: true
                }
                Repeater {
                    model: dialog.samplePaths
                    delegate: Rectangle {
                        objectName: "vaultFolderUploadSample"
                        required property var modelData
                        Layout.fillWidth: true
                        Layout.preferredHeight: 32
                        radius: 6
                        color: DesktopTheme.inset
                        border.width: 1
                        border.color: DesktopTheme.raised
                        Label {
                            objectName: "vaultFolderUploadSampleText"
                            anchors.fill: parent
                            anchors.leftMargin: 10
                            anchors.rightMargin: 10
                            verticalAlignment: Text.AlignVCenter
                            text: String(parent.modelData)
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                        }
                    }
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: DesktopTheme.line
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 18
                Layout.rightMargin: 18
                Layout.bottomMargin: 18
                spacing: 10
                CommandButton {
                    objectName: "vaultFolderUploadCancelButton"
                    text: qsTr("Cancel")
                    variant: "ghost"
                    accentColor: dialog.screen.accentColor
                    onClicked: {
                        desktopController.vaultCancelFolderUploadPreview()
                        dialog.close()
                    }
                }
                Item { Layout.fillWidth: true }
                CommandButton {
                    objectName: "vaultFolderUploadChooseAgainButton"
                    text: qsTr("Choose Again")
                    variant: "secondary"
                    accentColor: dialog.screen.accentColor
                    onClicked: {
                        desktopController.vaultCancelFolderUploadPreview()
                        dialog.close()
                        dialog.screen.openSystemDialog(dialog.screen.dialogNamed("vaultFolderUploadDialog"))
                    }
                }
                CommandButton {
                    objectName: "vaultFolderUploadConfirmButton"
                    text: qsTr("Upload Folder")
                    variant: "primary"
                    accentColor: dialog.screen.accentColor
                    enabled: !dialog.screen.controllerFlag("vaultActionBusy")
                    onClicked: {
                        if (desktopController.vaultConfirmFolderUpload() === true)
                            dialog.close()
                    }
                }
            }
        }
    }
}
