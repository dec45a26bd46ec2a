import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// How the vault presents itself to outsiders: the branding switch and name are part of the
// settings draft; the logo is uploaded and removed at once.
Rectangle {
    id: card

    required property Item screen
    readonly property alias settingsBrandingEnabled: brandingEnabledSwitch
    readonly property alias settingsBrandingDisplay: brandingDisplayField
    readonly property bool draftEditable: screen.controllerFlag("vaultSettingsLoaded")
                                          && !screen.controllerFlag("vaultActionBusy")
                                          && !screen.settingsSavePending

    implicitHeight: column.implicitHeight + 24
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.line

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        Label {
            Layout.fillWidth: true
            text: qsTr("Branding")
            color: DesktopTheme.ink
            font.pixelSize: 15
            font.bold: true
            elide: Text.ElideRight
        }
        ToggleSwitch {
            id: brandingEnabledSwitch
            objectName: "settingsBrandingEnabled"
            Layout.fillWidth: true
            text: qsTr("Enable public branding")
            accentColor: card.screen.accentColor
            enabled: card.draftEditable
            onToggled: card.screen.markSettingsDraftDirty()
        }
        VaultSettingsTextField {
            id: brandingDisplayField
            objectName: "settingsBrandingDisplay"
            placeholderText: qsTr("Public display name")
            accentColor: card.screen.accentColor
            enabled: brandingEnabledSwitch.checked && card.draftEditable
            onTextChanged: card.screen.markSettingsDraftDirty()
        }
        Label {
            objectName: "vaultBrandingLogoLine"
            Layout.fillWidth: true
            text: card.screen.controllerValue("vaultBrandingLogoText", "")
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            CommandButton {
                objectName: "vaultBrandingUploadLogoButton"
                text: qsTr("Upload Logo")
                variant: "secondary"
                accentColor: card.screen.accentColor
                enabled: card.screen.controllerFlag("vaultSettingsLoaded")
                         && card.screen.controllerFlag("vaultBrandingEnabled")
                         && !card.screen.controllerFlag("vaultActionBusy")
                         && !card.screen.settingsSavePending
                onClicked: card.screen.openSystemDialog(card.screen.dialogNamed("brandingLogoDialog"))
            }
            CommandButton {
                objectName: "vaultBrandingRemoveLogoButton"
                text: qsTr("Remove Logo")
                variant: "ghost"
                accentColor: DesktopTheme.danger
                enabled: card.screen.controllerFlag("vaultBrandingHasLogo")
                         && !card.screen.controllerFlag("vaultActionBusy")
                         && !card.screen.settingsSavePending
                onClicked: desktopController.vaultRemoveBrandingLogo()
            }
            Item { Layout.fillWidth: true }
        }
    }
}
