import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The single-line input of the vault's settings forms, in the screen's accent.
TextField {
    id: field

    property color accentColor: DesktopTheme.accent

    Layout.fillWidth: true
    selectByMouse: true
    hoverEnabled: true
    font.pixelSize: 13
    color: enabled ? DesktopTheme.ink : DesktopTheme.muted
    placeholderTextColor: DesktopTheme.muted
    selectionColor: accentColor
    selectedTextColor: DesktopTheme.accentText
    passwordMaskDelay: 700

    background: Rectangle {
        implicitHeight: 40
        radius: 8
        color: field.enabled ? DesktopTheme.inset : DesktopTheme.raised
        border.width: 1
        border.color: !field.enabled ? DesktopTheme.line
                                     : field.activeFocus ? field.accentColor : DesktopTheme.control
    }
}
