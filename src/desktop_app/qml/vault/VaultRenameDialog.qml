import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Renames the single selected entry; the name is sent as typed and the controller trims it.
VaultActionDialog {
    id: dialog

    readonly property alias nameField: renameName
    readonly property bool busy: screen.controllerFlag("vaultActionBusy")

    function submit() {
        const objectId = screen.idText(screen.controllerValue("vaultSelectedObjectId", ""))
        if (desktopController.vaultRenameEntry(objectId, renameName.text) === true)
            close()
    }

    onOpened: {
        renameName.text = screen.textOf(screen.controllerValue("vaultSelectedObjectName", ""))
        renameName.selectAll()
        renameName.forceActiveFocus()
    }

    Label {
        Layout.fillWidth: true
        text: qsTr("Rename")
        color: DesktopTheme.ink
        font.pixelSize: 20
        font.bold: true
        elide: Text.ElideRight
    }

    VaultSettingsTextField {
        id: renameName
        objectName: "renameName"
        accentColor: dialog.screen.accentColor
        placeholderText: qsTr("New name")
        enabled: !dialog.busy
        onAccepted: dialog.submit()
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        CommandButton {
            objectName: "renameCancel"
            text: qsTr("Cancel")
            variant: "ghost"
            accentColor: dialog.screen.accentColor
            onClicked: dialog.close()
        }
        CommandButton {
            objectName: "renameConfirm"
            Layout.fillWidth: true
            text: qsTr("Rename")
            variant: "primary"
            accentColor: dialog.screen.accentColor
            enabled: renameName.text.trim() !== "" && !dialog.busy
            onClicked: dialog.submit()
        }
    }
}
