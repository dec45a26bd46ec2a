import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Leaving and deleting the active team; both only open their confirmation, which the
// screen owns. Warns while the team is not available in its home region.
Rectangle {
    id: card

    property Item screen

    signal leaveRequested()
    signal deleteRequested()

    objectName: "teamAccessCard"
    Layout.fillWidth: true
    Layout.minimumWidth: 0
    Layout.preferredWidth: 100
    Layout.alignment: Qt.AlignTop
    implicitHeight: column.implicitHeight + 28
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.dangerSurface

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
            text: qsTr("Team Access")
            textFormat: Text.PlainText
            color: DesktopTheme.ink
            font.pixelSize: 16
            font.bold: true
            elide: Text.ElideRight
        }
        Label {
            objectName: "teamAccessHint"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: card.screen.selectedTeam ? qsTr("Leave or remove the active team workspace when permissions allow.")
                                           : qsTr("Select a team workspace to use team access actions.")
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            CommandButton {
                objectName: "leaveTeamButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                variant: "secondary"
                accentColor: card.screen.vaultAccent
                text: qsTr("Leave Team")
                enabled: card.screen.selectedTeam && desktopController.activeWorkspaceCanLeave === true
                         && !card.screen.actionBusy
                onClicked: card.leaveRequested()
            }
            CommandButton {
                objectName: "deleteTeamButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                variant: "secondary"
                accentColor: card.screen.vaultAccent
                text: qsTr("Delete Team")
                enabled: card.screen.selectedTeam && desktopController.activeWorkspaceCanDelete === true
                         && !card.screen.actionBusy
                onClicked: card.deleteRequested()
            }
        }
        Rectangle {
            objectName: "teamHomeRegionNotice"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredHeight: 52
            visible: card.screen.selectedTeam && desktopController.activeWorkspaceAccessReady !== true
            radius: 8
            color: DesktopTheme.inset
            border.width: 1
            border.color: DesktopTheme.line
            Label {
                anchors.fill: parent
                anchors.margins: 12
                text: qsTr("Native team changes are disabled until this workspace is available in its home region.")
                textFormat: Text.PlainText
                color: DesktopTheme.warning
                font.pixelSize: 12
                wrapMode: Text.WordWrap
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
