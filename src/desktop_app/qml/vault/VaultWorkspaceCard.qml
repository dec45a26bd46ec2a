import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// One vault workspace in the browser's vault column: a whole vault or a shared folder.
Rectangle {
    id: card

    required property Item screen
    required property string workspaceId
    required property string name
    required property string detail
    required property bool selected
    required property bool sharedScope
    required property string storageText

    height: 72
    radius: 8
    color: selected ? DesktopTheme.raised : DesktopTheme.inset
    border.width: 1
    border.color: selected ? screen.accentColor : DesktopTheme.raised

    RowLayout {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 10

        Rectangle {
            objectName: "vaultWorkspaceBadge"
            Layout.preferredWidth: 30
            Layout.preferredHeight: 30
            Layout.alignment: Qt.AlignVCenter
            radius: 7
            color: DesktopTheme.raised
            border.width: 1
            border.color: DesktopTheme.line

            Label {
                objectName: "vaultWorkspaceBadgeText"
                anchors.centerIn: parent
                text: card.sharedScope ? "S" : "V"
                textFormat: Text.PlainText
                color: card.screen.accentColor
                font.pixelSize: 10
                font.bold: true
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2

            Label {
                objectName: "vaultWorkspaceName"
                Layout.fillWidth: true
                text: card.name
                textFormat: Text.PlainText
                color: DesktopTheme.ink
                font.pixelSize: 13
                font.bold: true
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Label {
                objectName: "vaultWorkspaceStorage"
                Layout.fillWidth: true
                visible: text !== ""
                text: card.storageText
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 11
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Label {
                objectName: "vaultWorkspaceDetail"
                Layout.fillWidth: true
                text: card.detail
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 11
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }

    MouseArea {
        objectName: "vaultWorkspaceCardArea"
        anchors.fill: parent
        enabled: !card.screen.settingsSavePending
        cursorShape: Qt.PointingHandCursor
        onClicked: card.screen.requestVaultWorkspaceSelection(card.workspaceId)
    }
}
