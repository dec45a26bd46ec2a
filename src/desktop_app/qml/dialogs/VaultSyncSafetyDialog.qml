import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// A Vault Sync run paused for a safety decision: what was found, where, what the plan would do
// and the paths it touches. Restore and continue close it only once the request was sent.
Popup {
    id: dialog

    property var controller: null
    property color vaultAccent: DesktopTheme.accent

    signal changeFolderRequested()

    readonly property bool syncBusy: controller !== null && controller.vaultSyncBusy === true
    readonly property real parentWidth: parent ? parent.width : 560
    readonly property real parentHeight: parent ? parent.height : 560

    function text(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    objectName: "vaultSyncSafetyDialog"
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 0
    margins: 8
    width: Math.min(680, parentWidth - 48)
    height: Math.min(implicitHeight, Math.max(1, parentHeight - 16))
    x: Math.round((parentWidth - width) / 2)
    y: Math.round(Math.max(24, (parentHeight - height) / 2))

    background: Rectangle {
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.danger
    }

    contentItem: ScrollView {
        id: scroller
        clip: true
        contentWidth: availableWidth
        implicitHeight: body.implicitHeight
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            id: body
            width: scroller.availableWidth
            spacing: 16

            ColumnLayout {
                Layout.fillWidth: true
                Layout.margins: 18
                Layout.bottomMargin: 0
                spacing: 8

                Label {
                    objectName: "vaultSyncSafetyTitle"
                    Layout.fillWidth: true
                    text: dialog.text(dialog.controller ? dialog.controller.vaultSyncSafetyTitle : "")
                    textFormat: Text.PlainText
                    color: DesktopTheme.ink
                    font.pixelSize: 18
                    font.bold: true
                    wrapMode: Text.Wrap
                    Layout.preferredHeight: implicitHeight
                }
                Label {
                    objectName: "vaultSyncSafetyMessage"
                    Layout.fillWidth: true
                    text: dialog.text(dialog.controller ? dialog.controller.vaultSyncSafetyMessage : "")
                    textFormat: Text.PlainText
                    color: DesktopTheme.danger
                    font.pixelSize: 13
                    lineHeight: 1.15
                    wrapMode: Text.Wrap
                    Layout.preferredHeight: implicitHeight
                }
            }

            GridLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 18
                Layout.rightMargin: 18
                columns: 2
                columnSpacing: 14
                rowSpacing: 8

                Label {
                    text: qsTr("Reason")
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                }
                Label {
                    objectName: "vaultSyncSafetyReason"
                    Layout.fillWidth: true
                    text: dialog.text(dialog.controller ? dialog.controller.vaultSyncSafetyReasonLabel : "")
                    textFormat: Text.PlainText
                    color: DesktopTheme.ink
                    font.pixelSize: 12
                    font.bold: true
                    elide: Text.ElideRight
                }
                Label {
                    text: qsTr("Folder")
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                }
                Label {
                    objectName: "vaultSyncSafetyFolder"
                    Layout.fillWidth: true
                    text: dialog.text(dialog.controller ? dialog.controller.vaultSyncSafetyLocalPath : "")
                    textFormat: Text.PlainText
                    color: DesktopTheme.ink
                    font.pixelSize: 12
                    elide: Text.ElideMiddle
                }
                Label {
                    text: qsTr("Plan")
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                }
                Label {
                    objectName: "vaultSyncSafetyPlan"
                    Layout.fillWidth: true
                    text: dialog.text(dialog.controller ? dialog.controller.vaultSyncSafetySummary : "")
                    textFormat: Text.PlainText
                    color: DesktopTheme.ink
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    Layout.preferredHeight: implicitHeight
                }
            }

            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: 180
                Layout.leftMargin: 18
                Layout.rightMargin: 18
                clip: true

                TextArea {
                    objectName: "vaultSyncSafetyPaths"
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    text: dialog.text(dialog.controller
                                      ? dialog.controller.vaultSyncSafetyAffectedPathsText : "")
                    color: DesktopTheme.muted
                    font.family: "monospace"
                    font.pixelSize: 11
                    wrapMode: TextEdit.NoWrap
                    background: Rectangle {
                        radius: 8
                        color: DesktopTheme.inset
                        border.width: 1
                        border.color: DesktopTheme.line
                    }
                }
            }

            GridLayout {
                objectName: "vaultSyncSafetyButtons"
                Layout.fillWidth: true
                Layout.margins: 18
                Layout.topMargin: 0
                columns: dialog.width < 560 ? 1 : 4
                columnSpacing: 8
                rowSpacing: 8

                CommandButton {
                    objectName: "vaultSyncSafetyChangeFolder"
                    Layout.fillWidth: true
                    variant: "ghost"
                    text: qsTr("Change Folder")
                    enabled: !dialog.syncBusy
                    onClicked: dialog.changeFolderRequested()
                }
                CommandButton {
                    objectName: "vaultSyncSafetyClose"
                    Layout.fillWidth: true
                    variant: "ghost"
                    text: qsTr("Close")
                    onClicked: dialog.close()
                }
                CommandButton {
                    objectName: "vaultSyncSafetyRestore"
                    Layout.fillWidth: true
                    variant: "secondary"
                    accentColor: dialog.vaultAccent
                    text: qsTr("Restore From Vault")
                    enabled: !dialog.syncBusy
                    onClicked: {
                        if (dialog.controller && dialog.controller.vaultSyncSafetyRevert() === true)
                            dialog.close()
                    }
                }
                CommandButton {
                    objectName: "vaultSyncSafetyContinue"
                    Layout.fillWidth: true
                    variant: "secondary"
                    accentColor: DesktopTheme.danger
                    text: qsTr("Continue Sync")
                    enabled: !dialog.syncBusy
                    onClicked: {
                        if (dialog.controller && dialog.controller.vaultSyncSafetyApply() === true)
                            dialog.close()
                    }
                }
            }
        }
    }
}
