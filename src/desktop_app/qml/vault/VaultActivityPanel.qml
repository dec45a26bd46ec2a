import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The vault's log, a page at a time. The agent keeps the paging position; the panel shows the
// page it has and asks for the next or previous one.
Rectangle {
    id: panel

    required property Item screen
    readonly property bool loading: screen.controllerFlag("vaultAdminLoading")
    readonly property int eventCount: Number(screen.controllerValue("vaultActivityCount", 0)) || 0
    readonly property int page: Number(screen.controllerValue("vaultActivityPage", 0)) || 0

    implicitHeight: Math.max(220, activityColumn.implicitHeight + 32)
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.line

    ColumnLayout {
        id: activityColumn
        objectName: "activityColumn"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: qsTr("Vault Activity")
                    color: DesktopTheme.ink
                    font.pixelSize: 18
                    font.bold: true
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "activitySubtitle"
                    Layout.fillWidth: true
                    text: panel.eventCount > 0 && panel.page > 0
                          ? qsTr("%1 events - page %2").arg(panel.eventCount).arg(panel.page)
                          : qsTr("Admin activity for the selected Vault")
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }
            }
            RowLayout {
                spacing: 8
                CommandButton {
                    objectName: "activityPrevious"
                    text: qsTr("Previous")
                    variant: "ghost"
                    accentColor: panel.screen.accentColor
                    enabled: panel.screen.controllerFlag("vaultActivityHasPreviousPage") && !panel.loading
                    onClicked: desktopController.vaultActivityPreviousPage()
                }
                CommandButton {
                    objectName: "activityNext"
                    text: qsTr("Next")
                    variant: "ghost"
                    accentColor: panel.screen.accentColor
                    enabled: panel.screen.controllerFlag("vaultActivityHasNextPage") && !panel.loading
                    onClicked: desktopController.vaultActivityNextPage()
                }
                CommandButton {
                    objectName: "activityRefresh"
                    text: panel.loading ? qsTr("Loading") : qsTr("Refresh")
                    variant: "ghost"
                    accentColor: panel.screen.accentColor
                    enabled: panel.screen.idText(panel.screen.controllerValue("vaultActiveWorkspaceId", "")) !== ""
                             && !panel.loading
                    onClicked: desktopController.vaultRefreshPanel("activity", true)
                }
            }
        }

        Label {
            objectName: "activityEmpty"
            Layout.fillWidth: true
            visible: panel.eventCount === 0 && !panel.loading
                     && panel.screen.textOf(panel.screen.controllerValue("vaultAdminError", "")) === ""
            text: qsTr("No Vault activity loaded.")
            color: DesktopTheme.muted
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        Repeater {
            model: panel.screen.controllerValue("vaultActivity", null)

            Rectangle {
                id: eventRow
                objectName: "activityRow"
                required property string title
                required property string body
                required property string when
                required property string bytesDeltaText
                required property bool transferActivity
                required property string targetName
                required property string detail

                Layout.fillWidth: true
                implicitHeight: eventLine.implicitHeight + 24
                radius: 8
                color: DesktopTheme.surface
                border.width: 1
                border.color: DesktopTheme.line

                RowLayout {
                    id: eventLine
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.margins: 12
                    spacing: 10

                    Rectangle {
                        Layout.preferredWidth: 34
                        Layout.preferredHeight: 34
                        radius: 7
                        color: DesktopTheme.raised
                        border.width: 1
                        border.color: DesktopTheme.line
                        Label {
                            objectName: "activityBadge"
                            anchors.centerIn: parent
                            text: eventRow.transferActivity ? "T" : "A"
                            color: eventRow.transferActivity ? DesktopTheme.accent : panel.screen.accentColor
                            font.pixelSize: 11
                            font.bold: true
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 3
                        Label {
                            objectName: "activityHeadline"
                            Layout.fillWidth: true
                            text: eventRow.targetName !== "" ? eventRow.title + " - " + eventRow.targetName
                                                             : eventRow.title
                            textFormat: Text.PlainText
                            color: DesktopTheme.ink
                            font.pixelSize: 14
                            font.bold: true
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Label {
                            objectName: "activityDescription"
                            Layout.fillWidth: true
                            text: eventRow.body !== "" ? eventRow.body : eventRow.detail
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                    ColumnLayout {
                        Layout.preferredWidth: 170
                        Layout.maximumWidth: 170
                        spacing: 2
                        Label {
                            objectName: "activityWhen"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignRight
                            text: eventRow.when !== "" ? eventRow.when : qsTr("Unknown")
                            textFormat: Text.PlainText
                            color: DesktopTheme.ink
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Label {
                            objectName: "activityBytes"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignRight
                            text: eventRow.bytesDeltaText
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 11
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                }
            }
        }
    }
}
