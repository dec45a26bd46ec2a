import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Empties the local sync trash after saying what it holds; "Empty" waits for a batch and an
// idle Vault Sync, and a refused empty keeps the dialog with the controller's reason.
Dialog {
    id: dialog

    required property Item screen
    readonly property bool canEmpty: typeof desktopController !== "undefined" && desktopController
                                     && Number(desktopController.vaultSyncTrashBatches) > 0
                                     && desktopController.vaultSyncBusy !== true
    readonly property real layerWidth: parent ? parent.width : 560
    readonly property real layerHeight: parent ? parent.height : 600

    parent: Overlay.overlay
    modal: true
    focus: true
    padding: 0
    margins: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(Math.min(Math.max(layerWidth - 96, 360), 520), Math.max(1, layerWidth - 16))
    height: Math.min(implicitHeight, Math.max(1, layerHeight - 16))
    x: Math.round((layerWidth - width) / 2)
    y: Math.round(Math.max(24, (layerHeight - height) / 2))
    header: null
    footer: null

    onAboutToShow: desktopController.refreshVaultSyncTrash()

    background: Rectangle {
        radius: 8
        color: DesktopTheme.raised
        border.width: 1
        border.color: DesktopTheme.disabledInk
    }

    Overlay.modal: Rectangle { color: DesktopTheme.overlay }

    contentItem: ScrollView {
        id: scroller
        objectName: "vaultSyncTrashEmptyScroll"
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        contentWidth: availableWidth
        implicitHeight: body.implicitHeight
        clip: true

        ColumnLayout {
            id: body
            width: scroller.availableWidth
            spacing: 14

            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: 64
                Label {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.leftMargin: 20
                    anchors.rightMargin: 20
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Empty Sync Trash")
                    color: DesktopTheme.ink
                    font.pixelSize: 18
                    font.bold: true
                    elide: Text.ElideRight
                }
                Rectangle {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: 1
                    color: DesktopTheme.line
                }
            }
            Label {
                objectName: "vaultSyncTrashEmptyQuestion"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                text: qsTr("Remove %1 from local sync trash?").arg(desktopController.vaultSyncTrashSummary)
                textFormat: Text.PlainText
                color: DesktopTheme.ink
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "vaultSyncTrashEmptyError"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                visible: text !== ""
                text: desktopController.vaultSyncTrashError
                textFormat: Text.PlainText
                color: DesktopTheme.danger
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.bottomMargin: 20
                spacing: 8
                Item { Layout.fillWidth: true }
                CommandButton {
                    objectName: "vaultSyncTrashEmptyCancelButton"
                    text: qsTr("Cancel")
                    variant: "ghost"
                    accentColor: dialog.screen.accentColor
                    onClicked: dialog.close()
                }
                CommandButton {
                    objectName: "vaultSyncTrashEmptyButton"
                    text: qsTr("Empty")
                    variant: "primary"
                    accentColor: DesktopTheme.danger
                    enabled: dialog.canEmpty
                    onClicked: {
                        if (desktopController.emptyVaultSyncTrash() === true)
                            dialog.close()
                    }
                }
            }
        }
    }
}
