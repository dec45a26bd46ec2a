import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Deletes the active vault, proven by a second factor when the account asks for one, or
// restores it while its deletion is pending. The mode follows the settings live.
Dialog {
    id: dialog

    required property Item screen
    readonly property bool restoreMode: screen.controllerFlag("vaultSettingsPendingDelete")
    readonly property bool requiresMfa: screen.controllerFlag("vaultDeleteActionRequiresMfa")
    readonly property bool busy: screen.controllerFlag("vaultActionBusy")
    readonly property string adminError: screen.textOf(screen.controllerValue("vaultAdminError", ""))
    readonly property string fullyDeletedAt: screen.textOf(screen.controllerValue("vaultSettingsFullyDeletedAt", ""))
    readonly property string targetName: {
        const name = screen.textOf(screen.controllerValue("vaultSettingsDisplayName", ""))
        return name !== "" ? name : screen.textOf(screen.controllerValue("vaultActiveWorkspaceName", ""))
    }
    readonly property real layerWidth: parent ? parent.width : 560
    readonly property real layerHeight: parent ? parent.height : 600

    function submitDelete() {
        return desktopController.vaultDeleteActiveVault(deleteNowSwitch.checked, credentialField.text) === true
    }

    function runPrimary() {
        if (restoreMode) {
            if (desktopController.vaultRestoreActiveVault() === true)
                close()
            return
        }
        if (submitDelete()) {
            close()
            return
        }
        // A wrong or missing code can be retyped at once.
        if (requiresMfa) {
            credentialField.forceActiveFocus()
            credentialField.selectAll()
        }
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    padding: 0
    margins: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(Math.min(Math.max(layerWidth - 48, 360), 560), Math.max(1, layerWidth - 16))
    height: Math.min(implicitHeight, Math.max(1, layerHeight - 16))
    x: Math.round((layerWidth - width) / 2)
    y: Math.round(Math.max(24, (layerHeight - height) / 2))
    header: null
    footer: null

    onAboutToShow: {
        deleteNowSwitch.checked = false
        credentialField.text = ""
    }
    onOpened: {
        if (!restoreMode && requiresMfa)
            credentialField.forceActiveFocus()
    }

    background: Rectangle {
        radius: 8
        color: DesktopTheme.raised
        border.width: 1
        border.color: DesktopTheme.disabledInk
    }

    Overlay.modal: Rectangle { color: DesktopTheme.overlay }

    component Box: Rectangle {
        property alias text: boxLabel.text
        property color ink: DesktopTheme.muted
        Layout.fillWidth: true
        implicitHeight: boxLabel.implicitHeight + 20
        radius: 8
        border.width: 1
        Label {
            id: boxLabel
            anchors.fill: parent
            anchors.margins: 10
            textFormat: Text.PlainText
            color: parent.ink
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }

    contentItem: ScrollView {
        id: scroller
        objectName: "vaultDeleteActionScroll"
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        contentWidth: availableWidth
        implicitHeight: body.implicitHeight + 36
        clip: true

        ColumnLayout {
            id: body
            x: 18
            y: 18
            width: scroller.availableWidth - 36
            spacing: 14

            Label {
                objectName: "vaultDeleteActionTitle"
                Layout.fillWidth: true
                text: dialog.restoreMode ? qsTr("Restore Vault") : qsTr("Delete Vault")
                color: DesktopTheme.ink
                font.pixelSize: 20
                font.bold: true
                elide: Text.ElideRight
            }
            Label {
                objectName: "vaultDeleteActionSubtitle"
                Layout.fillWidth: true
                text: dialog.restoreMode ? qsTr("Cancel the pending deletion for this Vault.")
                                         : qsTr("Use the normal soft delete grace period, or choose delete now to skip it.")
                color: DesktopTheme.muted
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: targetColumn.implicitHeight + 20
                radius: 8
                color: DesktopTheme.surface
                border.width: 1
                border.color: DesktopTheme.line
                ColumnLayout {
                    id: targetColumn
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 2
                    Label {
                        text: qsTr("Target")
                        color: DesktopTheme.muted
                        font.pixelSize: 11
                        font.bold: true
                    }
                    Label {
                        objectName: "vaultDeleteActionTarget"
                        Layout.fillWidth: true
                        text: dialog.targetName
                        textFormat: Text.PlainText
                        color: DesktopTheme.ink
                        font.pixelSize: 13
                        font.bold: true
                        wrapMode: Text.WrapAnywhere
                    }
                }
            }
            Box {
                objectName: "vaultDeleteActionNotice"
                color: dialog.restoreMode ? DesktopTheme.positiveSurface : DesktopTheme.surface
                border.color: dialog.restoreMode ? DesktopTheme.positive : DesktopTheme.line
                ink: dialog.restoreMode ? DesktopTheme.positive : DesktopTheme.muted
                text: !dialog.restoreMode
                      ? qsTr("Soft delete lets you restore this later until the fully deleted timestamp is reached.")
                      : dialog.fullyDeletedAt !== ""
                        ? qsTr("This Vault is pending deletion and will be fully deleted on %1. Restoring it now cancels that deletion.").arg(dialog.fullyDeletedAt)
                        : qsTr("This Vault is pending deletion. Restoring it now cancels that deletion.")
            }
            ToggleSwitch {
                id: deleteNowSwitch
                objectName: "vaultDeleteNow"
                Layout.fillWidth: true
                visible: !dialog.restoreMode
                enabled: !dialog.busy
                text: qsTr("Delete as soon as the server janitor runs")
                supportingText: qsTr("Skip the normal grace period and mark this for immediate deletion.")
                accentColor: DesktopTheme.danger
            }
            ColumnLayout {
                objectName: "vaultDeleteMfaBlock"
                Layout.fillWidth: true
                visible: !dialog.restoreMode && dialog.requiresMfa
                spacing: 6
                VaultSettingsFieldLabel {
                    text: qsTr("2FA code")
                    fieldEnabled: credentialField.enabled
                }
                Label {
                    Layout.fillWidth: true
                    text: qsTr("Enter an authenticator code or recovery code to delete this Vault.")
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                VaultSettingsTextField {
                    id: credentialField
                    objectName: "vaultDeleteMfaCredential"
                    placeholderText: qsTr("Authenticator or recovery code")
                    accentColor: DesktopTheme.danger
                    enabled: !dialog.busy
                    onAccepted: {
                        if (dialog.submitDelete())
                            dialog.close()
                    }
                }
            }
            Box {
                objectName: "vaultDeleteMfaHint"
                visible: !dialog.restoreMode && !dialog.requiresMfa
                color: DesktopTheme.infoSurface
                border.color: DesktopTheme.control
                ink: DesktopTheme.info
                text: qsTr("Enable two-factor authentication for stronger protection of destructive Vault actions.")
            }
            Box {
                objectName: "vaultDeleteActionError"
                visible: dialog.adminError !== ""
                color: DesktopTheme.dangerSurface
                border.color: DesktopTheme.dangerLine
                ink: DesktopTheme.danger
                text: dialog.adminError
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                CommandButton {
                    objectName: "vaultDeleteActionCancelButton"
                    text: qsTr("Cancel")
                    variant: "ghost"
                    accentColor: dialog.screen.accentColor
                    enabled: !dialog.busy
                    onClicked: dialog.close()
                }
                CommandButton {
                    objectName: "vaultDeleteActionPrimaryButton"
                    Layout.fillWidth: true
                    text: dialog.restoreMode ? qsTr("Restore") : qsTr("Continue")
                    variant: "primary"
                    accentColor: dialog.restoreMode ? dialog.screen.accentColor : DesktopTheme.danger
                    enabled: !dialog.busy
                    onClicked: dialog.runPrimary()
                }
            }
        }
    }
}
