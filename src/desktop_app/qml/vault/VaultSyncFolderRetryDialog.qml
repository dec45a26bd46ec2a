import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The folder chosen for Vault Sync when the request to enable it could not go out. The folder
// picker closes on any choice, so this keeps the choice and says why nothing happened; only a
// request that went out closes it.
VaultActionDialog {
    id: dialog

    property url folder
    readonly property string folderPath: {
        const text = String(folder)
        if (!text.startsWith("file://"))
            return text
        try {
            return decodeURIComponent(text.slice(7))
        } catch (e) {
            return text.slice(7)
        }
    }

    function tryAgain() {
        if (desktopController.vaultEnableSync(folder) === true)
            close()
    }

    closePolicy: Popup.CloseOnEscape

    Label {
        Layout.fillWidth: true
        text: qsTr("Sync Vault folder")
        color: DesktopTheme.ink
        font.pixelSize: 20
        font.bold: true
        elide: Text.ElideRight
    }

    Label {
        objectName: "vaultSyncRetryFolder"
        Layout.fillWidth: true
        text: dialog.folderPath
        textFormat: Text.PlainText
        color: DesktopTheme.muted
        font.pixelSize: 12
        elide: Text.ElideMiddle
        maximumLineCount: 1
    }

    VaultErrorBox {
        objectName: "vaultSyncRetryError"
        Layout.fillWidth: true
        text: qsTr("VorlenFile Agent is not available.")
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        CommandButton {
            objectName: "vaultSyncRetryCancel"
            text: qsTr("Cancel")
            variant: "ghost"
            accentColor: dialog.screen.accentColor
            onClicked: dialog.close()
        }
        Item { Layout.fillWidth: true }
        CommandButton {
            objectName: "vaultSyncRetryChooseAgain"
            text: qsTr("Choose Again")
            variant: "secondary"
            accentColor: dialog.screen.accentColor
            onClicked: {
                dialog.close()
                dialog.screen.openVaultSyncFolderDialog()
            }
        }
        CommandButton {
            objectName: "vaultSyncRetryConfirm"
            text: qsTr("Try again")
            variant: "primary"
            accentColor: dialog.screen.accentColor
            onClicked: dialog.tryAgain()
        }
    }
}
