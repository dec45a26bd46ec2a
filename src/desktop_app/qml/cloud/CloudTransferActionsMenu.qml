import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// The management menu of one Cloud transfer. Each entry follows the screen's rules on the
// transfer the menu was opened for, so a change while it is open disables it at once.
CompactMenu {
    id: menu

    property var workspace

    readonly property var transfer: workspace ? workspace.actionTransfer : ({})
    readonly property bool retryCleanup: workspace ? workspace.codeNumber(transfer.cleanup_state) === 5 : false

    objectName: "cloudTransferActionsMenu"

    CompactMenuItem {
        objectName: "cloudTransferRename"
        text: qsTr("Rename")
        enabled: menu.workspace.canManage(menu.transfer)
        onTriggered: menu.workspace.openEditor("rename", menu.workspace.actionTransferId)
    }
    CompactMenuItem {
        objectName: "cloudTransferSetExpiry"
        text: qsTr("Extend expiry")
        enabled: menu.workspace.canExtend(menu.transfer)
        onTriggered: menu.workspace.openEditor("expiry", menu.workspace.actionTransferId)
    }
    CompactMenuItem {
        objectName: "cloudTransferRevoke"
        text: menu.retryCleanup ? qsTr("Retry cleanup") : qsTr("Revoke and delete")
        destructive: true
        enabled: menu.workspace.canRevoke(menu.transfer)
        onTriggered: {
            menu.workspace.pendingRevokeId = menu.workspace.actionTransferId
            menu.workspace.revokeConfirmationDialog.open()
        }
    }
}
