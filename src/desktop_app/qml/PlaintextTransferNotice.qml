import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The one sentence that tells the user a transfer is readable by the service. Every screen
// shows this component rather than its own wording, so the warning cannot drift apart.
Label {
    id: notice

    text: qsTr("This transfer is not end-to-end encrypted. The Zazuv service can read its contents.")
    textFormat: Text.PlainText
    color: DesktopTheme.warning
    font.pixelSize: 12
    wrapMode: Text.WordWrap
    Layout.fillWidth: true
    Layout.minimumWidth: 0
    Layout.preferredHeight: implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
