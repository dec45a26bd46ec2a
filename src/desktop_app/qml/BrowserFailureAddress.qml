import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// A page of ours that no browser opened: the failure as the controller words it ("Could not
// open registration") and the address that was tried, selectable, so the user can paste it into
// a browser of their own. Shown only while the controller has such an address.
ColumnLayout {
    id: notice

    property string failureText: ""
    property string address: ""

    visible: address !== ""
    spacing: 4

    Label {
        objectName: "browserFailureText"
        Layout.fillWidth: true
        text: notice.failureText
        textFormat: Text.PlainText
        color: DesktopTheme.ink
        font.pixelSize: 12
        font.bold: true
        wrapMode: Text.Wrap
    }
    TextEdit {
        objectName: "browserFailureAddress"
        Layout.fillWidth: true
        readOnly: true
        selectByMouse: true
        activeFocusOnPress: true
        textFormat: TextEdit.PlainText
        text: notice.address
        color: DesktopTheme.muted
        selectionColor: DesktopTheme.accent
        selectedTextColor: DesktopTheme.accentText
        font.pixelSize: 12
        wrapMode: TextEdit.WrapAnywhere
        Accessible.name: qsTr("Address to open in your browser")
    }
}
