import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// A small outlined tag naming one rule of the public upload page.
Rectangle {
    property alias text: chipLabel.text
    property color chipColor: DesktopTheme.accent

    implicitWidth: chipLabel.implicitWidth + 18
    implicitHeight: 28
    radius: 6
    color: DesktopTheme.raised
    border.width: 1
    border.color: chipColor

    Label {
        id: chipLabel
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 18)
        textFormat: Text.PlainText
        color: parent.chipColor
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 11
        font.bold: true
    }
}
