import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// One large choice of the flow's first page: a mark, a title and a line saying what it does.
Button {
    id: choice

    property string mark: ""
    property string title: ""
    property string detail: ""
    property color accentColor: DesktopTheme.accent

    Layout.fillWidth: true
    Layout.minimumWidth: 0
    Layout.preferredWidth: 1
    implicitHeight: choiceColumn.implicitHeight + 40
    hoverEnabled: true
    text: title
    Accessible.name: title
    Accessible.description: detail

    background: Rectangle {
        radius: 10
        color: choice.down ? DesktopTheme.pressed : (choice.hovered ? DesktopTheme.hover
                                                                      : DesktopTheme.inset)
        border.width: choice.activeFocus ? 2 : 1
        border.color: choice.activeFocus ? DesktopTheme.focus : DesktopTheme.line
    }

    contentItem: ColumnLayout {
        id: choiceColumn
        spacing: 6

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: choice.mark
            color: choice.accentColor
            font.pixelSize: 30
            font.bold: true
        }
        Label {
            Layout.fillWidth: true
            text: choice.title
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: DesktopTheme.ink
            font.pixelSize: 16
            font.bold: true
        }
        Label {
            Layout.fillWidth: true
            text: choice.detail
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: DesktopTheme.muted
            font.pixelSize: 12
        }
    }
}
