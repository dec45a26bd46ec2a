import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// A context or drop-down menu, filled with CompactMenuItem entries.
Menu {
    id: menu

    implicitWidth: 200
    padding: 4
    font.pixelSize: 13

    palette.window: DesktopTheme.raised
    palette.text: DesktopTheme.ink
    palette.windowText: DesktopTheme.ink
    palette.buttonText: DesktopTheme.ink
    palette.highlight: DesktopTheme.hover
    palette.highlightedText: DesktopTheme.ink
    palette.disabled.text: DesktopTheme.disabledInk

    background: Rectangle {
        implicitWidth: 200
        radius: 6
        color: DesktopTheme.raised
        border.width: 1
        border.color: DesktopTheme.line
    }
}
