import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// A single-line text input.
TextField {
    id: field

    property color accentColor: DesktopTheme.accent

    implicitHeight: 32
    leftPadding: 10
    rightPadding: 10
    font.pixelSize: 13
    selectByMouse: true
    selectionColor: DesktopTheme.action
    selectedTextColor: DesktopTheme.actionText
    color: enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
    placeholderTextColor: DesktopTheme.muted
    hoverEnabled: true

    background: Rectangle {
        radius: 6
        color: field.enabled ? DesktopTheme.inset : DesktopTheme.raised
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? DesktopTheme.focus : DesktopTheme.control
    }
}
