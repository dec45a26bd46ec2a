import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The multi-line input of the vault's settings forms, wrapping at word boundaries.
TextArea {
    id: area

    property color accentColor: DesktopTheme.accent

    Layout.fillWidth: true
    selectByMouse: true
    hoverEnabled: true
    wrapMode: TextEdit.Wrap
    padding: 10
    font.pixelSize: 13
    color: enabled ? DesktopTheme.ink : DesktopTheme.muted
    placeholderTextColor: DesktopTheme.muted
    selectionColor: accentColor
    selectedTextColor: DesktopTheme.accentText

    background: Rectangle {
        radius: 8
        color: area.enabled ? DesktopTheme.inset : DesktopTheme.raised
        border.width: 1
        border.color: !area.enabled ? DesktopTheme.line
                                    : area.activeFocus ? area.accentColor : DesktopTheme.control
    }
}
