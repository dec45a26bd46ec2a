import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// A failure shown where the user acts, in the words the controller or the agent gave.
Rectangle {
    property alias text: errorText.text

    implicitHeight: errorText.implicitHeight + 20
    radius: 8
    color: DesktopTheme.dangerSurface
    border.width: 1
    border.color: DesktopTheme.dangerLine

    Label {
        id: errorText
        objectName: "vaultErrorBoxText"
        anchors.fill: parent
        anchors.margins: 10
        textFormat: Text.PlainText
        color: DesktopTheme.danger
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
}
