import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The rules of the vault's public upload page, all part of the settings draft. The access
// code is never shown: the field is emptied on every load.
Rectangle {
    id: card

    required property Item screen
    readonly property alias settingsVaultIntakeInstructions: instructionsArea
    readonly property alias settingsVaultIntakeSenderNote: senderNoteSwitch
    readonly property alias settingsVaultIntakeAccessCode: accessCodeSwitch
    readonly property alias settingsVaultIntakeAccessCodeValue: accessCodeField
    readonly property alias settingsVaultIntakeHuman: humanSwitch
    readonly property alias settingsVaultIntakeAutoExpire: autoExpireSwitch
    readonly property alias settingsVaultIntakeExpireDays: expireDaysBox
    readonly property alias settingsVaultIntakeNotify: notifySwitch
    readonly property alias settingsVaultIntakeNotifyTargets: notifyTargetsArea
    readonly property alias settingsVaultIntakeDirectoryUploads: directoryUploadsSwitch
    readonly property alias settingsVaultIntakeMaxUpload: maxUploadField
    readonly property bool draftEditable: screen.controllerFlag("vaultSettingsLoaded")
                                          && !screen.controllerFlag("vaultActionBusy")
                                          && !screen.settingsSavePending
    readonly property int ruleColumns: screen.width >= 820 ? 2 : 1
    readonly property int limitColumns: screen.width >= 1120 ? 3 : screen.width >= 760 ? 2 : 1

    implicitHeight: column.implicitHeight + 24
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.line

    component Rule: ToggleSwitch {
        Layout.fillWidth: true
        accentColor: card.screen.accentColor
        enabled: card.draftEditable
        onToggled: card.screen.markSettingsDraftDirty()
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        Label {
            Layout.fillWidth: true
            text: qsTr("Vault Intake")
            color: DesktopTheme.ink
            font.pixelSize: 15
            font.bold: true
            elide: Text.ElideRight
        }
        VaultSettingsFieldLabel {
            text: qsTr("Public upload instructions")
            fieldEnabled: instructionsArea.enabled
        }
        VaultSettingsTextArea {
            id: instructionsArea
            objectName: "settingsVaultIntakeInstructions"
            Layout.preferredHeight: 86
            placeholderText: qsTr("Instructions shown to uploaders")
            accentColor: card.screen.accentColor
            enabled: card.draftEditable
            onTextChanged: card.screen.markSettingsDraftDirty()
        }
        GridLayout {
            objectName: "vaultIntakeRuleGrid"
            Layout.fillWidth: true
            columns: card.ruleColumns
            columnSpacing: 12
            rowSpacing: 8
            Rule { id: senderNoteSwitch; objectName: "settingsVaultIntakeSenderNote"; text: qsTr("Require sender note") }
            Rule { id: humanSwitch; objectName: "settingsVaultIntakeHuman"; text: qsTr("Require human verification") }
            Rule { id: accessCodeSwitch; objectName: "settingsVaultIntakeAccessCode"; text: qsTr("Require access code") }
            Rule { id: autoExpireSwitch; objectName: "settingsVaultIntakeAutoExpire"; text: qsTr("Auto-expire uploads") }
            Rule { id: notifySwitch; objectName: "settingsVaultIntakeNotify"; text: qsTr("Notify on upload") }
            Rule { id: directoryUploadsSwitch; objectName: "settingsVaultIntakeDirectoryUploads"; text: qsTr("Allow directory uploads") }
        }
        VaultSettingsFieldLabel {
            text: qsTr("Notification emails")
            fieldEnabled: notifyTargetsArea.enabled
        }
        VaultSettingsTextArea {
            id: notifyTargetsArea
            objectName: "settingsVaultIntakeNotifyTargets"
            Layout.preferredHeight: 70
            placeholderText: qsTr("One email address per line")
            accentColor: card.screen.accentColor
            enabled: notifySwitch.checked && card.draftEditable
            onTextChanged: card.screen.markSettingsDraftDirty()
        }
        GridLayout {
            objectName: "vaultIntakeLimitGrid"
            Layout.fillWidth: true
            columns: card.limitColumns
            columnSpacing: 12
            rowSpacing: 10

            ColumnLayout {
                objectName: "vaultIntakeAccessCodeColumn"
                Layout.fillWidth: true
                Layout.minimumWidth: 220
                spacing: 6
                VaultSettingsFieldLabel { text: qsTr("Access code"); fieldEnabled: accessCodeField.enabled }
                VaultSettingsTextField {
                    id: accessCodeField
                    objectName: "settingsVaultIntakeAccessCodeValue"
                    echoMode: TextInput.Password
                    placeholderText: card.screen.controllerFlag("vaultIntakeAccessCodeConfigured")
                                     ? qsTr("Leave blank to keep current access code") : qsTr("Access code")
                    accentColor: card.screen.accentColor
                    enabled: accessCodeSwitch.checked && card.draftEditable
                    onTextChanged: card.screen.markSettingsDraftDirty()
                }
            }
            ColumnLayout {
                objectName: "vaultIntakeExpireColumn"
                Layout.fillWidth: true
                Layout.minimumWidth: 160
                spacing: 6
                VaultSettingsFieldLabel { text: qsTr("Expire after days"); fieldEnabled: expireDaysBox.enabled }
                VaultSettingsSpinBox {
                    id: expireDaysBox
                    objectName: "settingsVaultIntakeExpireDays"
                    Layout.fillWidth: true
                    from: 1
                    to: 3650
                    value: 30
                    accentColor: card.screen.accentColor
                    enabled: autoExpireSwitch.checked && card.draftEditable
                    onValueModified: card.screen.markSettingsDraftDirty()
                }
            }
            ColumnLayout {
                objectName: "vaultIntakeMaxUploadColumn"
                Layout.fillWidth: true
                Layout.minimumWidth: 240
                spacing: 6
                VaultSettingsFieldLabel { text: qsTr("Max upload size"); fieldEnabled: maxUploadField.enabled }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    VaultSettingsTextField {
                        id: maxUploadField
                        objectName: "settingsVaultIntakeMaxUpload"
                        placeholderText: qsTr("Max upload size, e.g. 500 MiB")
                        accentColor: card.screen.accentColor
                        enabled: card.draftEditable
                        onTextChanged: card.screen.markSettingsDraftDirty()
                        ToolTip.visible: hovered || activeFocus
                        ToolTip.text: card.screen.maxUploadSizeHelpText()
                    }
                    Button {
                        id: sizeHelp
                        objectName: "vaultIntakeMaxUploadHelpButton"
                        Layout.preferredWidth: 40
                        Layout.preferredHeight: 40
                        focusPolicy: Qt.NoFocus
                        hoverEnabled: true
                        enabled: card.draftEditable
                        ToolTip.visible: hovered || pressed
                        ToolTip.text: card.screen.maxUploadSizeHelpText()
                        Accessible.name: qsTr("Max upload size help")
                        contentItem: Text {
                            text: "?"
                            font.pixelSize: 14
                            font.bold: true
                            color: sizeHelp.enabled ? card.screen.accentColor : DesktopTheme.disabledInk
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            radius: 8
                            color: sizeHelp.hovered || sizeHelp.pressed ? DesktopTheme.hover : DesktopTheme.inset
                            border.width: 1
                            border.color: sizeHelp.hovered ? card.screen.accentColor : DesktopTheme.line
                        }
                    }
                }
            }
        }
    }
}
