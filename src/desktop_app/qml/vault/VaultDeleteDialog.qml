import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Deletes the selection with the server's grace period, or at once. The opener chooses the
// mode through `deleteNowOnly`; every close returns it to the ordinary one.
VaultActionDialog {
    id: dialog

    property bool deleteNowOnly: false
    readonly property alias deleteNowSwitch: deleteNow
    readonly property int count: Number(screen.controllerValue("vaultSelectedObjectCount", 0)) || 0
    readonly property bool busy: screen.controllerFlag("vaultActionBusy")

    function submit() {
        if (desktopController.vaultDeleteSelected(deleteNowOnly || deleteNow.checked) === true)
            close()
    }

    onAboutToShow: deleteNow.checked = deleteNowOnly
    onClosed: deleteNowOnly = false

    Label {
        objectName: "deleteTitle"
        Layout.fillWidth: true
        text: dialog.deleteNowOnly
              ? (dialog.count > 1 ? qsTr("Delete Items Now?") : qsTr("Delete Item Now?"))
              : (dialog.count > 1 ? qsTr("Delete Items") : qsTr("Delete Item"))
        color: DesktopTheme.ink
        font.pixelSize: 20
        font.bold: true
        elide: Text.ElideRight
    }

    Label {
        objectName: "deleteSummary"
        Layout.fillWidth: true
        text: dialog.screen.textOf(dialog.screen.controllerValue("vaultSelectedObjectsSummary", ""))
        textFormat: Text.PlainText
        color: DesktopTheme.muted
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }

    Label {
        objectName: "deleteWarning"
        Layout.fillWidth: true
        text: !dialog.deleteNowOnly
              ? qsTr("Normal deletion keeps synced local copies until the server grace period expires. Delete now moves the corresponding local files and complete folder trees, including unsynced changes, to Sync Trash immediately.")
              : dialog.count > 1
                ? qsTr("Delete now permanently removes these items from Vault and cannot be undone. Synced local copies and complete folder trees, including unsynced changes, will be moved to Sync Trash immediately.")
                : qsTr("Delete now permanently removes this item from Vault and cannot be undone. Its synced local copy or complete folder tree, including unsynced changes, will be moved to Sync Trash immediately.")
        color: DesktopTheme.warning
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }

    ToggleSwitch {
        id: deleteNow
        objectName: "deleteNow"
        Layout.fillWidth: true
        text: qsTr("Delete now and move local copies to Sync Trash")
        accentColor: dialog.screen.accentColor
        visible: !dialog.deleteNowOnly
        enabled: !dialog.busy
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        CommandButton {
            objectName: "deleteCancel"
            text: qsTr("Cancel")
            variant: "ghost"
            accentColor: dialog.screen.accentColor
            onClicked: dialog.close()
        }
        CommandButton {
            objectName: "deleteConfirm"
            Layout.fillWidth: true
            text: dialog.deleteNowOnly ? qsTr("Delete Now") : qsTr("Delete")
            variant: "primary"
            accentColor: DesktopTheme.danger
            enabled: !dialog.busy && dialog.screen.controllerFlag("vaultActiveCanWrite") && dialog.count > 0
                     && (!dialog.deleteNowOnly || dialog.screen.controllerFlag("vaultSelectedAllPendingDelete"))
            onClicked: dialog.submit()
        }
    }
}
