import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// One entry of a CompactMenu; a destructive entry draws its text in the danger colour.
MenuItem {
    id: item

    property bool destructive: false

    implicitHeight: 32
    leftPadding: 10
    rightPadding: 10
    font.pixelSize: 13

    contentItem: Label {
        // "&&" is a literal ampersand in a menu text; a single "&" marks a mnemonic.
        text: item.text.replace(/&(.)/g, "$1")
        textFormat: Text.PlainText
        font: item.font
        color: !item.enabled ? DesktopTheme.disabledInk
                             : (item.destructive ? DesktopTheme.danger : DesktopTheme.ink)
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: 4
        color: item.highlighted ? DesktopTheme.hover : "transparent"
    }
}
