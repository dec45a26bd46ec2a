import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The active team's name and same-region rule. The screen fills the form when the active
// workspace changes; saving leaves what was typed in place.
Rectangle {
    id: card

    property Item screen
    property alias nameText: settingsNameField.text
    property alias sameRegionChecked: sameRegionCheck.checked

    readonly property bool inputsEnabled: screen.canManageTeam && !screen.actionBusy

    objectName: "teamSettingsCard"
    Layout.fillWidth: true
    Layout.minimumWidth: 0
    Layout.preferredWidth: 100
    Layout.alignment: Qt.AlignTop
    implicitHeight: column.implicitHeight + 28
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.line

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 14
        spacing: 12

        Label {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: qsTr("Team Settings")
            textFormat: Text.PlainText
            color: DesktopTheme.ink
            font.pixelSize: 16
            font.bold: true
            elide: Text.ElideRight
        }
        Label {
            objectName: "teamSettingsHint"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: !card.screen.selectedTeam ? qsTr("Select a team workspace to edit settings.")
                                            : (card.screen.canManageTeam ? qsTr("Edit the selected team workspace.")
                                                                         : qsTr("You can view this team but cannot edit settings."))
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        CompactTextField {
            id: settingsNameField
            objectName: "settingsNameField"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            implicitHeight: 38
            font.pixelSize: 14
            color: DesktopTheme.ink
            placeholderText: qsTr("Team name")
            enabled: card.inputsEnabled
            background: Rectangle {
                radius: 8
                color: settingsNameField.enabled ? DesktopTheme.inset : DesktopTheme.raised
                border.width: 1
                border.color: settingsNameField.activeFocus ? DesktopTheme.focus : DesktopTheme.control
            }
        }
        ToggleSwitch {
            id: sameRegionCheck
            objectName: "sameRegionCheck"
            Layout.fillWidth: true
            text: qsTr("Require same-region members")
            accentColor: card.screen.accentColor
            enabled: card.inputsEnabled
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            CommandButton {
                objectName: "teamSettingsReset"
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                variant: "ghost"
                text: qsTr("Reset")
                enabled: card.screen.selectedTeam
                onClicked: card.screen.syncSettingsForm(true)
            }
            CommandButton {
                objectName: "teamSettingsSave"
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                variant: "primary"
                accentColor: card.screen.accentColor
                text: qsTr("Save Settings")
                enabled: card.inputsEnabled && settingsNameField.text.length > 0
                onClicked: desktopController.teamsSaveActiveTeamSettings(settingsNameField.text,
                                                                         sameRegionCheck.checked)
            }
        }
    }
}
