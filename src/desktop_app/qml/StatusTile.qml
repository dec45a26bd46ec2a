import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// One labelled figure of a screen. Muted dims exactly the accent bar and the value.
Rectangle {
    id: tile

    property string mark: ""
    property string title: ""
    property string value: ""
    property string detail: ""
    property color accentColor: DesktopTheme.accent
    property bool muted: false

    implicitHeight: 134
    radius: 8
    color: DesktopTheme.raised
    border.width: 1
    border.color: DesktopTheme.line
    clip: true

    Rectangle {
        objectName: "statusTileAccent"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: 3
        color: tile.accentColor
        opacity: tile.muted ? 0.45 : 0.9
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Rectangle {
                objectName: "statusTileMarkBox"
                Layout.preferredWidth: 30
                Layout.preferredHeight: 30
                radius: 8
                color: DesktopTheme.raised
                border.width: 1
                border.color: DesktopTheme.line

                Label {
                    objectName: "statusTileMark"
                    anchors.centerIn: parent
                    text: tile.mark
                    textFormat: Text.PlainText
                    color: tile.accentColor
                    font.pixelSize: 11
                    font.bold: true
                }
            }
            Label {
                objectName: "statusTileTitle"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: tile.title
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 13
                font.bold: true
                elide: Text.ElideRight
            }
        }
        Label {
            objectName: "statusTileValue"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: tile.value
            textFormat: Text.PlainText
            color: tile.muted ? DesktopTheme.muted : DesktopTheme.ink
            font.pixelSize: 22
            font.bold: true
            elide: Text.ElideRight
        }
        Label {
            objectName: "statusTileDetail"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: tile.detail
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
            lineHeight: 1.15
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }
}
