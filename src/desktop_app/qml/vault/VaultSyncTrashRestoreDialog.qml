import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Restores a whole batch of the local sync trash, or the ticked files of it. The buttons wait
// for a chosen batch and an idle Vault Sync, and a refused restore keeps the ticks.
Dialog {
    id: dialog

    required property Item screen
    property var selectedPaths: []
    readonly property var batches: {
        const list = typeof desktopController === "undefined" || !desktopController
            ? null : desktopController.vaultSyncTrashBatchList
        return list && list.length !== undefined ? list : []
    }
    readonly property var chosenBatch: currentBatch(batchChooser.currentIndex, batches)
    readonly property string chosenBatchId: textOf(chosenBatch.batch_id)
    readonly property bool syncBusy: typeof desktopController !== "undefined" && desktopController
                                     && desktopController.vaultSyncBusy === true
    readonly property real layerWidth: parent ? parent.width : 760
    readonly property real layerHeight: parent ? parent.height : 660

    function textOf(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    function currentBatch(index, list) {
        if (!list || index === undefined || index < 0 || index >= list.length || !list[index])
            return ({})
        return list[index]
    }

    function batchPaths(batch) {
        const paths = batch ? batch.relativePaths : undefined
        return paths && paths.length !== undefined ? paths : []
    }

    function setPathSelected(path, selected) {
        const copy = selectedPaths.slice()
        const at = copy.indexOf(path)
        if (selected && at < 0)
            copy.push(path)
        else if (!selected && at >= 0)
            copy.splice(at, 1)
        selectedPaths = copy
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    padding: 0
    margins: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(Math.min(Math.max(layerWidth - 64, 420), 720), Math.max(1, layerWidth - 16))
    height: Math.min(620, Math.max(1, layerHeight - 16))
    x: Math.round((layerWidth - width) / 2)
    y: Math.round(Math.max(24, (layerHeight - height) / 2))
    header: null
    footer: null

    onAboutToShow: {
        desktopController.refreshVaultSyncTrash()
        selectedPaths = []
        batchChooser.currentIndex = batches.length > 0 ? 0 : -1
    }

    background: Rectangle {
        radius: 8
        color: DesktopTheme.raised
        border.width: 1
        border.color: DesktopTheme.disabledInk
    }

    Overlay.modal: Rectangle { color: DesktopTheme.overlay }

    contentItem: ScrollView {
        id: scroller
        objectName: "vaultSyncTrashRestoreScroll"
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: scroller.availableWidth
            height: Math.max(implicitHeight, scroller.availableHeight)
            spacing: 0

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 68
                radius: 8
                color: DesktopTheme.raised

                Rectangle {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: 1
                    color: DesktopTheme.line
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 20
                    anchors.rightMargin: 16
                    spacing: 12

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Restore From Sync Trash")
                            color: DesktopTheme.ink
                            font.pixelSize: 18
                            font.bold: true
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "vaultSyncTrashRestoreSummary"
                            Layout.fillWidth: true
                            text: desktopController.vaultSyncTrashSummary
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                    CommandButton {
                        objectName: "vaultSyncTrashRestoreCloseButton"
                        text: qsTr("Close")
                        variant: "ghost"
                        accentColor: dialog.screen.accentColor
                        onClicked: dialog.close()
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 18
                spacing: 12

                CompactComboBox {
                    id: batchChooser
                    objectName: "vaultSyncTrashBatchChooser"
                    Layout.fillWidth: true
                    accentColor: dialog.screen.accentColor
                    model: dialog.batches
                    textRole: "label"
                    valueRole: "batch_id"
                    enabled: dialog.batches.length > 0
                    onActivated: dialog.selectedPaths = []
                    onCurrentIndexChanged: dialog.selectedPaths = []
                }
                Label {
                    objectName: "vaultSyncTrashRestoreError"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: desktopController.vaultSyncTrashError
                    textFormat: Text.PlainText
                    color: DesktopTheme.danger
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                ListView {
                    id: pathList
                    objectName: "vaultSyncTrashPathList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumHeight: 80
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    model: dialog.batchPaths(dialog.chosenBatch)
                    delegate: CheckBox {
                        id: pathBox
                        objectName: "vaultSyncTrashPathCheck"
                        required property var modelData
                        width: pathList.width
                        checked: dialog.selectedPaths.indexOf(String(modelData)) >= 0
                        onToggled: dialog.setPathSelected(String(modelData), checked)
                        contentItem: Label {
                            leftPadding: pathBox.indicator.width + pathBox.spacing
                            text: String(pathBox.modelData)
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            elide: Text.ElideMiddle
                            verticalAlignment: Text.AlignVCenter
                            color: pathBox.enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        objectName: "vaultSyncTrashSelectionLabel"
                        Layout.fillWidth: true
                        text: dialog.selectedPaths.length > 0
                              ? qsTr("%1 selected").arg(dialog.selectedPaths.length)
                              : qsTr("Whole batch")
                        color: DesktopTheme.muted
                        font.pixelSize: 12
                        elide: Text.ElideRight
                    }
                    CommandButton {
                        objectName: "vaultSyncTrashRestoreSelectedButton"
                        text: qsTr("Restore Selected")
                        variant: "secondary"
                        accentColor: dialog.screen.accentColor
                        enabled: dialog.selectedPaths.length > 0 && dialog.chosenBatchId !== "" && !dialog.syncBusy
                        onClicked: {
                            if (desktopController.restoreVaultSyncTrashFiles(dialog.chosenBatchId,
                                                                             dialog.selectedPaths) === true)
                                dialog.close()
                        }
                    }
                    CommandButton {
                        objectName: "vaultSyncTrashRestoreBatchButton"
                        text: qsTr("Restore Batch")
                        variant: "primary"
                        accentColor: dialog.screen.accentColor
                        enabled: dialog.chosenBatchId !== "" && !dialog.syncBusy
                        onClicked: {
                            if (desktopController.restoreVaultSyncTrashBatch(dialog.chosenBatchId) === true)
                                dialog.close()
                        }
                    }
                }
            }
        }
    }
}
