import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// One entry of the source menu: an icon on a coloured tile, a title and a description.
ItemDelegate {
    id: item

    property string title: ""
    property string description: ""
    property url iconSource
    property color tileColor: DesktopTheme.positiveSurface
    property color accentColor: DesktopTheme.accent

    highlighted: activeFocus
    hoverEnabled: true
    padding: 8
    text: title
    Accessible.name: title
    Accessible.description: description

    background: Rectangle {
        radius: 6
        color: item.hovered || item.highlighted ? DesktopTheme.hover : "transparent"
        border.width: item.highlighted ? 1 : 0
        border.color: item.accentColor
    }

    contentItem: RowLayout {
        spacing: 10

        Rectangle {
            Layout.preferredWidth: 34
            Layout.preferredHeight: 34
            radius: 8
            color: item.tileColor

            Image {
                objectName: item.objectName + "Icon"
                anchors.centerIn: parent
                width: 18
                height: 18
                sourceSize.width: 18
                sourceSize.height: 18
                source: DesktopTheme.iconSource(item.iconSource)
                opacity: item.enabled ? 1.0 : 0.45
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            spacing: 1

            Label {
                Layout.fillWidth: true
                text: item.title
                elide: Text.ElideRight
                color: item.enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
                font.pixelSize: 13
                font.bold: true
            }
            Label {
                Layout.fillWidth: true
                text: item.description
                elide: Text.ElideRight
                color: DesktopTheme.muted
                font.pixelSize: 12
            }
        }
    }
}
