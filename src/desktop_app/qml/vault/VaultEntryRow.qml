import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// One entry of the open folder or search result. Its look follows the controller's selection
// roles; clicks go to the screen, which decides between a delayed single selection, a range,
// a toggle and opening.
Rectangle {
    id: row

    required property Item screen
    required property string objectId
    required property string name
    required property string typeLabel
    required property string detail
    required property bool folder
    required property bool metadataAvailable
    required property bool selected
    required property bool checked
    required property bool pendingDelete
    required property bool vaultIntakeUpload

    readonly property bool batchMode: screen.controllerFlag("vaultBatchSelectionMode")
    readonly property bool opening: folder && screen.controllerFlag("vaultNavigationPending")
        && screen.idText(screen.controllerValue("vaultPendingNavigationObjectId", "")) === objectId
    readonly property bool highlighted: opening || selected || checked
    readonly property color markColor: pendingDelete ? DesktopTheme.danger
        : vaultIntakeUpload ? DesktopTheme.warning
        : folder ? DesktopTheme.info
        : screen.accentColor

    height: 64
    radius: 8
    color: highlighted ? DesktopTheme.raised
        : pendingDelete ? DesktopTheme.dangerSurface
        : DesktopTheme.inset
    border.width: 1
    border.color: highlighted ? screen.accentColor
        : pendingDelete ? DesktopTheme.dangerLine
        : DesktopTheme.raised

    // Shift first, then batch mode or Control/Meta, then the plain click that waits for a
    // possible double click.
    function handleClick(modifiers) {
        if (modifiers & Qt.ShiftModifier) {
            screen.cancelPendingVaultEntrySelection()
            desktopController.vaultSelectEntryRange(objectId)
        } else if (batchMode || (modifiers & (Qt.ControlModifier | Qt.MetaModifier))) {
            screen.cancelPendingVaultEntrySelection()
            desktopController.vaultToggleEntrySelection(objectId)
        } else {
            screen.scheduleVaultEntrySelection(objectId)
        }
    }

    function handleDoubleClick() {
        screen.cancelPendingVaultEntrySelection()
        if (folder && screen.controllerFlag("vaultNavigationPending"))
            return
        desktopController.vaultOpenEntry(objectId)
    }

    MouseArea {
        objectName: "entryRowArea"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onClicked: mouse => row.handleClick(mouse.modifiers)
        onDoubleClicked: row.handleDoubleClick()
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        CheckBox {
            id: checkBox
            objectName: "entryRowCheck"
            visible: row.batchMode
            Layout.preferredWidth: visible ? 20 : 0
            Layout.preferredHeight: 20
            Layout.alignment: Qt.AlignVCenter
            padding: 0
            spacing: 0
            enabled: row.screen.controllerFlag("vaultUnlocked")
            checked: row.checked
            focusPolicy: Qt.NoFocus
            onToggled: {
                desktopController.vaultSetEntryChecked(row.objectId, checked)
                // The box shows the controller's checked set, not its own click.
                checked = Qt.binding(() => row.checked)
            }
            indicator: Rectangle {
                objectName: "entryRowCheckIndicator"
                x: (checkBox.width - width) / 2
                y: (checkBox.height - height) / 2
                width: 14
                height: 14
                radius: 3
                color: checkBox.checked ? row.screen.accentColor : DesktopTheme.surface
                border.width: 1
                border.color: checkBox.checked ? row.screen.accentColor : DesktopTheme.disabledInk

                Rectangle {
                    anchors.centerIn: parent
                    width: 6
                    height: 6
                    radius: 2
                    visible: checkBox.checked
                    color: DesktopTheme.inset
                }
            }
            contentItem: Item {}
        }

        Rectangle {
            objectName: "entryRowBadge"
            Layout.preferredWidth: 34
            Layout.preferredHeight: 34
            Layout.alignment: Qt.AlignVCenter
            radius: 7
            color: DesktopTheme.raised
            border.width: 1
            border.color: DesktopTheme.line

            Label {
                objectName: "entryRowMark"
                anchors.centerIn: parent
                text: row.vaultIntakeUpload ? "VI" : row.folder ? "D" : "F"
                textFormat: Text.PlainText
                color: row.markColor
                font.pixelSize: 11
                font.bold: true
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2

            Label {
                objectName: "entryRowName"
                Layout.fillWidth: true
                text: row.name
                textFormat: Text.PlainText
                color: row.pendingDelete ? DesktopTheme.danger
                    : row.metadataAvailable ? DesktopTheme.ink
                    : DesktopTheme.muted
                font.pixelSize: 14
                font.bold: true
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Label {
                objectName: "entryRowDetail"
                Layout.fillWidth: true
                text: row.opening ? qsTr("Opening…") : row.detail !== "" ? row.detail : row.typeLabel
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 12
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }

        BusyIndicator {
            objectName: "entryRowOpening"
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            Layout.alignment: Qt.AlignVCenter
            visible: row.opening
            running: row.opening
        }
    }
}
