import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The modal question that guards an action. Only its buttons close it, and each closes the
// dialog before it reports the choice, so a handler may open it again at once.
Dialog {
    id: dialog

    property string titleText: qsTr("Confirm action")
    property string messageText: ""
    property string confirmText: qsTr("Confirm")
    property string cancelText: qsTr("Cancel")
    property string secondaryText: ""
    property bool secondaryVisible: secondaryText !== ""
    property color accentColor: DesktopTheme.accent
    property bool destructive: false
    property bool confirmEnabled: true

    signal confirmed()
    signal cancelled()
    signal secondarySelected()

    readonly property real neededButtonWidth: cancelButton.implicitWidth
                                              + confirmButton.implicitWidth + 2 * buttons.columnSpacing
                                              + (secondaryVisible ? secondaryButton.implicitWidth
                                                                    + buttons.columnSpacing : 0)
    readonly property bool stacked: body.width - 36 < neededButtonWidth

    modal: true
    closePolicy: Popup.NoAutoClose
    padding: 0
    margins: 8
    header: null
    footer: null
    height: Math.max(1, Math.min(implicitHeight, (parent ? parent.height : 560) - 16))

    background: Rectangle {
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line
    }

    contentItem: Flickable {
        id: scroller
        objectName: "confirmActionScroll"
        clip: true
        contentWidth: width
        contentHeight: body.implicitHeight
        implicitHeight: body.implicitHeight
        implicitWidth: body.implicitWidth
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AlwaysOff }

        ColumnLayout {
            id: body
            width: scroller.width
            spacing: 16

            ColumnLayout {
                Layout.fillWidth: true
                Layout.margins: 18
                Layout.bottomMargin: 0
                spacing: 8

                Label {
                    objectName: "confirmActionTitle"
                    Layout.fillWidth: true
                    text: dialog.titleText
                    textFormat: Text.PlainText
                    color: DesktopTheme.ink
                    font.pixelSize: 18
                    font.bold: true
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "confirmActionMessage"
                    Layout.fillWidth: true
                    text: dialog.messageText
                    textFormat: Text.PlainText
                    color: DesktopTheme.muted
                    font.pixelSize: 13
                    wrapMode: Text.WordWrap
                    Layout.preferredHeight: implicitHeight
                    lineHeight: 1.05
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: DesktopTheme.line
            }

            GridLayout {
                id: buttons
                objectName: "confirmActionButtons"
                Layout.fillWidth: true
                Layout.leftMargin: 18
                Layout.rightMargin: 18
                Layout.bottomMargin: 18
                columnSpacing: 10
                rowSpacing: 10
                columns: dialog.stacked ? 1 : (dialog.secondaryVisible ? 4 : 3)

                Item {
                    Layout.fillWidth: true
                    visible: !dialog.stacked
                }
                CommandButton {
                    id: cancelButton
                    objectName: "confirmActionCancel"
                    variant: "ghost"
                    text: dialog.cancelText
                    onClicked: {
                        dialog.close()
                        dialog.cancelled()
                    }
                }
                CommandButton {
                    id: secondaryButton
                    objectName: "confirmActionSecondary"
                    variant: "secondary"
                    text: dialog.secondaryText
                    visible: dialog.secondaryVisible
                    Layout.preferredWidth: visible ? implicitWidth : 0
                    onClicked: {
                        dialog.close()
                        dialog.secondarySelected()
                    }
                }
                CommandButton {
                    id: confirmButton
                    objectName: "confirmActionConfirm"
                    variant: "primary"
                    text: dialog.confirmText
                    enabled: dialog.confirmEnabled
                    accentColor: dialog.destructive ? DesktopTheme.danger : dialog.accentColor
                    onClicked: {
                        dialog.close()
                        dialog.confirmed()
                    }
                }
            }
        }
    }
}
