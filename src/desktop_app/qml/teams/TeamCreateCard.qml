import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Creates a team under the active workspace. The form lives as long as the screen, so an
// unfinished name survives switching sections and signing out; only an accepted request
// empties it.
Rectangle {
    id: card

    property Item screen

    readonly property bool inputsEnabled: screen.canCreateTeam && !screen.actionBusy

    objectName: "teamCreateCard"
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
            text: qsTr("Create Team")
            textFormat: Text.PlainText
            color: DesktopTheme.ink
            font.pixelSize: 16
            font.bold: true
            elide: Text.ElideRight
        }
        Label {
            objectName: "createTeamHint"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: !card.screen.signedIn ? qsTr("Sign in before creating a team.")
                                        : (card.screen.canCreateTeam ? qsTr("Create under the active workspace context.")
                                                                     : qsTr("Team creation is not available in this workspace."))
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        CompactTextField {
            id: createTeamNameField
            objectName: "createTeamNameField"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            implicitHeight: 38
            font.pixelSize: 14
            color: DesktopTheme.ink
            placeholderText: qsTr("Team name")
            enabled: card.inputsEnabled
            background: Rectangle {
                radius: 8
                color: createTeamNameField.enabled ? DesktopTheme.inset : DesktopTheme.raised
                border.width: 1
                border.color: createTeamNameField.activeFocus ? DesktopTheme.focus : DesktopTheme.control
            }
        }
        ToggleSwitch {
            id: createSameRegionCheck
            objectName: "createSameRegionCheck"
            Layout.fillWidth: true
            text: qsTr("Require same-region members")
            accentColor: card.screen.accentColor
            enabled: card.inputsEnabled
        }
        CommandButton {
            objectName: "createTeamButton"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            variant: "primary"
            accentColor: card.screen.accentColor
            text: qsTr("Create Team")
            enabled: card.inputsEnabled && createTeamNameField.text.length > 0
            onClicked: {
                if (desktopController.teamsCreateTeam(createTeamNameField.text, createSameRegionCheck.checked)) {
                    createTeamNameField.text = ""
                    createSameRegionCheck.checked = false
                }
            }
        }
    }
}
