import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// Stands in for the vault's lock pill until the vault screen is built.
Rectangle {
    id: pill

    required property bool unlocked

    implicitWidth: label.implicitWidth + 20
    implicitHeight: 26
    radius: 8
    color: DesktopTheme.raised
    border.width: 1
    border.color: DesktopTheme.line

    Label {
        id: label
        anchors.centerIn: parent
        text: pill.unlocked ? qsTr("Unlocked") : qsTr("Locked")
        color: DesktopTheme.muted
        font.pixelSize: 12
        font.bold: true
    }
}
