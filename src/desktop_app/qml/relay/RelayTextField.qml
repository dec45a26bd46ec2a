import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// A text field of the relay screen, in its accent.
TextField {
    id: field

    property color accentColor: DesktopTheme.accent

    implicitHeight: 34
    leftPadding: 10
    rightPadding: 10
    font.pixelSize: 13
    selectByMouse: true
    color: enabled ? DesktopTheme.ink : DesktopTheme.muted
    placeholderTextColor: DesktopTheme.muted
    selectionColor: accentColor
    selectedTextColor: DesktopTheme.accentText

    background: Rectangle {
        radius: 6
        color: field.enabled ? DesktopTheme.inset : DesktopTheme.raised
        border.width: field.activeFocus ? 2 : 1
        border.color: !field.enabled ? DesktopTheme.line
                                     : (field.activeFocus ? field.accentColor : DesktopTheme.control)
    }
}
