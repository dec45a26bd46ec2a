import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// A small "?" that explains its neighbour in a tooltip while hovered. It never takes the
// keyboard focus; its text is its accessible description.
Button {
    id: help

    property string helpTitle: qsTr("More information")
    property string helpText: ""
    readonly property real screenWidth: Window.window ? Window.window.width : 400

    implicitWidth: 22
    implicitHeight: 22
    focusPolicy: Qt.NoFocus
    hoverEnabled: true
    text: "?"
    Accessible.name: helpTitle
    Accessible.description: helpText

    background: Rectangle {
        radius: 4
        color: help.hovered ? DesktopTheme.hover : DesktopTheme.raised
        border.width: 1
        border.color: DesktopTheme.control
    }
    contentItem: Label {
        text: help.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: DesktopTheme.muted
        font.pixelSize: 11
        font.bold: true
    }

    ToolTip {
        id: tip
        objectName: help.objectName + "Tooltip"
        visible: help.hovered
        delay: 300
        timeout: -1
        width: Math.min(360, Math.max(180, help.screenWidth - 32))
        // Centred on the set width: the style centres the implicit one, which a long unwrapped
        // text makes far wider, pushing the tip away from its button.
        x: Math.round((help.width - width) / 2)
        y: -height - 4
        contentItem: Label {
            text: help.helpText
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: DesktopTheme.ink
            font.pixelSize: 12
        }
        background: Rectangle {
            radius: 6
            color: DesktopTheme.raised
            border.width: 1
            border.color: DesktopTheme.line
        }
    }
}
