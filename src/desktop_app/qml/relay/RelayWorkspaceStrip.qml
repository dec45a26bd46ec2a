import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The workspace a send goes from, with its limits; drawn in danger colours while the workspace
// cannot send, with a way to open it when it can be fixed.
Rectangle {
    id: strip

    property color accentColor: DesktopTheme.accent
    readonly property bool ready: desktopController.relayWorkspaceReady === true

    objectName: "relayWorkspaceStrip"
    implicitHeight: stripRow.implicitHeight + 20
    radius: 8
    color: ready ? DesktopTheme.inset : DesktopTheme.dangerSurface
    border.width: 1
    border.color: ready ? DesktopTheme.line : DesktopTheme.dangerLine

    RowLayout {
        id: stripRow
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 12

        Rectangle {
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            radius: 6
            color: strip.ready ? DesktopTheme.raised : DesktopTheme.dangerSurface
            border.width: 1
            border.color: strip.ready ? DesktopTheme.control : DesktopTheme.dangerLine

            Label {
                objectName: "relayWorkspaceBadge"
                anchors.centerIn: parent
                text: desktopController.activeWorkspacePrivate === true ? "P" : "TM"
                color: strip.ready ? strip.accentColor : DesktopTheme.danger
                font.pixelSize: 12
                font.bold: true
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            spacing: 2

            Label {
                objectName: "relayWorkspaceName"
                Layout.fillWidth: true
                text: desktopController.relayWorkspaceName || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: DesktopTheme.ink
                font.pixelSize: 13
                font.bold: true
            }
            Label {
                objectName: "relayWorkspaceDetail"
                Layout.fillWidth: true
                text: desktopController.relayWorkspaceDetail || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: strip.ready ? DesktopTheme.muted : DesktopTheme.danger
                font.pixelSize: 12
            }
        }
        Label {
            objectName: "relayTransferSizePolicy"
            visible: text !== ""
            text: desktopController.relayTransferSizePolicyText || ""
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
        }
        Label {
            objectName: "relayNamesStored"
            visible: desktopController.relayStoreFileNamesEnabled === true
            text: qsTr("Names stored")
            color: DesktopTheme.muted
            font.pixelSize: 12
        }
        Label {
            objectName: "relayFilePassAvailability"
            visible: text !== ""
            text: desktopController.relayFilePassAvailabilityText || ""
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
        }
        CommandButton {
            objectName: "relayWorkspaceOpen"
            text: qsTr("Open")
            compact: true
            accentColor: DesktopTheme.danger
            visible: desktopController.signedIn === true && !strip.ready
                     && (desktopController.activeWorkspaceId || "") !== ""
            onClicked: desktopController.teamsOpenWorkspace(desktopController.activeWorkspaceId)
        }
    }
}
