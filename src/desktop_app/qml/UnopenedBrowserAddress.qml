import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// A web page the browser did not open: its failure text and its address, selectable, so that
// the user can carry it to a browser by hand. The address is shown as plain text.
ColumnLayout {
    id: address

    property string title: ""
    property string url: ""

    spacing: 6

    Label {
        objectName: "unopenedBrowserTitle"
        Layout.fillWidth: true
        text: address.title
        textFormat: Text.PlainText
        color: DesktopTheme.ink
        font.pixelSize: 13
        font.bold: true
        wrapMode: Text.Wrap
    }
    TextEdit {
        objectName: "unopenedBrowserUrl"
        Layout.fillWidth: true
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        text: address.url
        color: DesktopTheme.muted
        font.pixelSize: 12
        wrapMode: TextEdit.WrapAnywhere
    }
}
