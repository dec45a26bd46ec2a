import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Stands in for the transfer screen until it is built: the window binds and calls it as
// it will the real screen, and it says plainly that the section is not there yet.
ColumnLayout {
    id: screen

    property color accentColor: DesktopTheme.accent
    property color transferAccent: DesktopTheme.info

    signal signInRequested()
    signal cancelTransferRequested(string transferId, string fileName)
    signal transferFocusRequested(var transferItem)
    signal itemFocusRequested(var item)

    spacing: 0

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: placeholderColumn.implicitHeight + 56
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line

        ColumnLayout {
            id: placeholderColumn
            anchors.fill: parent
            anchors.margins: 28
            spacing: 8

            Label {
                Layout.fillWidth: true
                text: qsTr("Vorlen Transfer")
                color: DesktopTheme.ink
                font.pixelSize: 22
                font.bold: true
                elide: Text.ElideRight
            }
            Label {
                Layout.fillWidth: true
                text: qsTr("This section is not available in this version yet.")
                color: DesktopTheme.muted
                font.pixelSize: 13
                wrapMode: Text.WordWrap
                Layout.preferredHeight: implicitHeight
            }
        }
    }
}
