import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Stands in for the settings dialog until it is built.
Popup {
    id: dialog

    required property var controller

    objectName: "settingsDialog"
    modal: true
    padding: 0
    margins: 8
    width: Math.min(880, Math.max(1, (parent ? parent.width : 560) - 48))
    height: Math.min(implicitHeight, Math.max(1, (parent ? parent.height : 560) - 16))
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0

    background: Rectangle {
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line
    }

    contentItem: ColumnLayout {
        spacing: 14

        Label {
            Layout.fillWidth: true
            Layout.margins: 18
            Layout.bottomMargin: 0
            text: qsTr("Settings")
            color: DesktopTheme.ink
            font.pixelSize: 18
            font.bold: true
        }
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: 18
            Layout.rightMargin: 18
            text: qsTr("This section is not available in this version yet.")
            color: DesktopTheme.muted
            font.pixelSize: 13
            wrapMode: Text.WordWrap
            Layout.preferredHeight: implicitHeight
        }
        CommandButton {
            objectName: "settingsDialogClose"
            Layout.alignment: Qt.AlignRight
            Layout.margins: 18
            Layout.topMargin: 0
            text: qsTr("Close")
            onClicked: dialog.close()
        }
    }
}
