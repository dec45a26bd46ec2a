import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// A new folder in the folder the browser shows. Enter sends even a blank name: the controller
// gives the reason, and the dialog stays open with what was typed.
VaultActionDialog {
    id: dialog

    readonly property alias nameField: createFolderName
    readonly property bool busy: screen.controllerFlag("vaultActionBusy")

    function submit() {
        if (desktopController.vaultCreateFolder(createFolderName.text) === true)
            close()
    }

    onOpened: {
        createFolderName.text = ""
        createFolderName.forceActiveFocus()
    }

    Label {
        Layout.fillWidth: true
        text: qsTr("New Folder")
        color: DesktopTheme.ink
        font.pixelSize: 20
        font.bold: true
        elide: Text.ElideRight
    }

    VaultSettingsTextField {
        id: createFolderName
        objectName: "createFolderName"
        accentColor: dialog.screen.accentColor
        placeholderText: qsTr("Folder name")
        enabled: !dialog.busy
        onAccepted: dialog.submit()
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        CommandButton {
            objectName: "createFolderCancel"
            text: qsTr("Cancel")
            variant: "ghost"
            accentColor: dialog.screen.accentColor
            onClicked: dialog.close()
        }
        CommandButton {
            objectName: "createFolderConfirm"
            Layout.fillWidth: true
            text: qsTr("Create")
            variant: "primary"
            accentColor: dialog.screen.accentColor
            enabled: createFolderName.text.trim() !== "" && !dialog.busy
            onClicked: dialog.submit()
        }
    }
}
