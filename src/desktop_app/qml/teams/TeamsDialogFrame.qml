import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The frame of the teams screen's confirmations: modal over the whole window, a title bar
// with Close, and a scrolling body column that the dialog fills with its own items.
Popup {
    id: dialog

    property string title: ""
    property int widthCap: 520
    default property alias body: bodyColumn.data

    readonly property real overlayWidth: parent ? parent.width : 560
    readonly property real overlayHeight: parent ? parent.height : 600
    readonly property real windowWidth: Window.window ? Window.window.width : overlayWidth
    readonly property real windowHeight: Window.window ? Window.window.height : overlayHeight

    parent: Overlay.overlay
    modal: true
    dim: true
    focus: true
    padding: 0
    margins: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.max(1, Math.min(Math.min(widthCap, Math.max(320, overlayWidth - 48)), windowWidth - 16))
    height: Math.max(1, Math.min(implicitHeight, windowHeight - 16))
    x: Math.round((overlayWidth - width) / 2)
    y: Math.round(Math.max(24, (overlayHeight - height) / 2))

    Overlay.modal: Rectangle {
        color: DesktopTheme.overlay
    }

    background: Rectangle {
        radius: 8
        color: DesktopTheme.raised
        border.width: 1
        border.color: DesktopTheme.disabledInk
    }

    contentItem: Flickable {
        id: scroller
        clip: true
        contentWidth: width
        contentHeight: frameColumn.implicitHeight
        implicitHeight: frameColumn.implicitHeight
        implicitWidth: frameColumn.implicitWidth
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AlwaysOff }

        ColumnLayout {
            id: frameColumn
            width: scroller.width
            spacing: 0

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 68
                radius: 8
                color: DesktopTheme.raised

                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 18
                    spacing: 12
                    Label {
                        objectName: "teamsDialogTitle"
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        text: dialog.title
                        textFormat: Text.PlainText
                        color: DesktopTheme.ink
                        font.pixelSize: 18
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    CommandButton {
                        objectName: "teamsDialogClose"
                        variant: "ghost"
                        compact: true
                        text: qsTr("Close")
                        onClicked: dialog.close()
                    }
                }
            }

            ColumnLayout {
                id: bodyColumn
                Layout.fillWidth: true
                Layout.margins: 20
                spacing: 14
            }
        }
    }
}
