import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// A public link for the entry selected at opening. The id is captured then, so a selection
// that changes behind the dialog can never make it share another entry.
VaultActionDialog {
    id: dialog

    readonly property alias expiresBox: shareExpires
    readonly property alias maxDownloadsBox: shareMaxDownloads
    readonly property bool busy: screen.controllerFlag("vaultActionBusy")
    readonly property bool selectionMatches: {
        const captured = screen.pendingShareObjectId
        return captured !== ""
            && captured === screen.idText(screen.controllerValue("vaultSelectedObjectId", ""))
            && Number(screen.controllerValue("vaultSelectedObjectCount", 0)) === 1
            && !screen.controllerFlag("vaultSelectedPendingDelete")
            && !screen.controllerFlag("vaultNavigationPending")
    }

    function submit() {
        if (!selectionMatches)
            return
        if (desktopController.vaultCreateShareLink(screen.pendingShareObjectId, shareExpires.value,
                                                   shareMaxDownloads.value) === true)
            close()
    }

    onAboutToShow: {
        screen.pendingShareObjectId = screen.controllerFlag("vaultNavigationPending")
            ? "" : screen.idText(screen.controllerValue("vaultSelectedObjectId", ""))
        shareExpires.value = 7
        shareMaxDownloads.value = 0
    }
    onClosed: screen.pendingShareObjectId = ""

    component ShareCaption: Label {
        Layout.fillWidth: true
        color: DesktopTheme.muted
        font.pixelSize: 12
        elide: Text.ElideRight
    }
    component ShareHelp: Label {
        Layout.fillWidth: true
        color: DesktopTheme.muted
        font.pixelSize: 11
        wrapMode: Text.Wrap
    }

    Label {
        Layout.fillWidth: true
        text: qsTr("Create Public Link")
        color: DesktopTheme.ink
        font.pixelSize: 20
        font.bold: true
        elide: Text.ElideRight
    }

    Label {
        objectName: "shareObjectName"
        Layout.fillWidth: true
        text: dialog.screen.textOf(dialog.screen.controllerValue("vaultSelectedObjectName", ""))
        textFormat: Text.PlainText
        color: DesktopTheme.muted
        font.pixelSize: 13
        wrapMode: Text.WrapAnywhere
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 3
        RowLayout {
            Layout.fillWidth: true
            ShareCaption { text: qsTr("Expires in days") }
            VaultSettingsSpinBox {
                id: shareExpires
                objectName: "shareExpires"
                Layout.preferredWidth: 150
                from: 0
                to: 365
                value: 7
                accentColor: dialog.screen.accentColor
                enabled: !dialog.busy
            }
        }
        ShareHelp { text: qsTr("Use 0 for no expiration.") }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 3
        RowLayout {
            Layout.fillWidth: true
            ShareCaption { text: qsTr("Max downloads") }
            VaultSettingsSpinBox {
                id: shareMaxDownloads
                objectName: "shareMaxDownloads"
                Layout.preferredWidth: 150
                from: 0
                to: 1000000
                value: 0
                accentColor: dialog.screen.accentColor
                enabled: !dialog.busy
            }
        }
        ShareHelp { text: qsTr("Use 0 for unlimited downloads.") }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        CommandButton {
            objectName: "shareCancel"
            text: qsTr("Cancel")
            variant: "ghost"
            accentColor: dialog.screen.accentColor
            onClicked: dialog.close()
        }
        CommandButton {
            objectName: "shareConfirm"
            Layout.fillWidth: true
            text: dialog.busy ? qsTr("Creating") : qsTr("Create Link")
            variant: "primary"
            accentColor: dialog.screen.accentColor
            enabled: dialog.selectionMatches && !dialog.busy
            onClicked: dialog.submit()
        }
    }
}
