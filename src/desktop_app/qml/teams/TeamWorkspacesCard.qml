import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The account's workspaces: one row each, the active one marked; Select makes a row active,
// Open shows it in the browser. Both are the controller's; the card keeps nothing.
Rectangle {
    id: card

    property Item screen

    readonly property bool loading: desktopController.teamsLoading === true

    objectName: "teamWorkspacesCard"
    Layout.fillWidth: true
    Layout.minimumWidth: 0
    Layout.preferredWidth: 100
    Layout.alignment: Qt.AlignTop
    implicitHeight: column.implicitHeight + 28
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.line

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 14
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Label {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: qsTr("Workspaces")
                textFormat: Text.PlainText
                color: DesktopTheme.ink
                font.pixelSize: 16
                font.bold: true
                elide: Text.ElideRight
            }
            CommandButton {
                objectName: "teamWorkspacesRefresh"
                variant: "ghost"
                accentColor: card.screen.accentColor
                text: qsTr("Refresh")
                visible: card.screen.signedIn
                enabled: !card.loading
                onClicked: desktopController.teamsRefresh()
            }
        }

        Rectangle {
            objectName: "teamWorkspacesError"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredHeight: 48
            visible: (desktopController.teamsError || "") !== ""
            radius: 8
            color: DesktopTheme.warningSurface
            border.width: 1
            border.color: DesktopTheme.dangerLine
            Label {
                objectName: "teamWorkspacesErrorText"
                anchors.fill: parent
                anchors.margins: 12
                text: desktopController.teamsError || ""
                textFormat: Text.PlainText
                color: DesktopTheme.danger
                font.pixelSize: 12
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                maximumLineCount: 1
                wrapMode: Text.NoWrap
            }
        }

        Rectangle {
            objectName: "teamWorkspacesEmpty"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredHeight: 96
            visible: !card.screen.signedIn
                     || (desktopController.teamsWorkspaceCount === 0 && !card.loading)
            radius: 8
            color: DesktopTheme.inset
            border.width: 1
            border.color: DesktopTheme.line
            Label {
                objectName: "teamWorkspacesEmptyText"
                anchors.centerIn: parent
                width: Math.max(0, parent.width - 32)
                text: card.screen.signedIn ? qsTr("No team workspace data is loaded.")
                                           : qsTr("Sign in to load private and team workspaces.")
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 13
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
        }

        Repeater {
            objectName: "teamWorkspaceRows"
            model: desktopController.teamWorkspaces

            delegate: Rectangle {
                id: row

                required property string workspaceId
                required property string name
                required property string roleLabel
                required property string accessLabel
                required property bool privateWorkspace
                required property bool selected
                required property bool remoteAccess
                required property bool accessReady
                required property string homeVertical
                required property string homeVerticalDisplayName
                required property string openUrl
                readonly property string regionLabel: homeVerticalDisplayName !== "" ? homeVerticalDisplayName
                                                                                      : homeVertical

                objectName: "teamWorkspaceRow"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                implicitHeight: rowLayout.implicitHeight + 24
                radius: 8
                color: selected ? DesktopTheme.hover : DesktopTheme.inset
                border.width: 1
                border.color: selected ? card.screen.accentColor : DesktopTheme.line

                RowLayout {
                    id: rowLayout
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.margins: 12
                    spacing: 12

                    Rectangle {
                        objectName: "teamWorkspaceBadge"
                        Layout.preferredWidth: 36
                        Layout.preferredHeight: 36
                        radius: 8
                        color: row.selected ? card.screen.accentColor : DesktopTheme.raised
                        border.width: 1
                        border.color: row.selected ? card.screen.accentColor : DesktopTheme.line
                        Label {
                            objectName: "teamWorkspaceBadgeText"
                            anchors.centerIn: parent
                            text: row.privateWorkspace ? "P" : "TM"
                            textFormat: Text.PlainText
                            color: row.selected ? DesktopTheme.accentText : card.screen.accentColor
                            font.pixelSize: 11
                            font.bold: true
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        spacing: 3
                        Label {
                            objectName: "teamWorkspaceName"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            text: row.name
                            textFormat: Text.PlainText
                            color: DesktopTheme.ink
                            font.pixelSize: 14
                            font.bold: true
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Label {
                            objectName: "teamWorkspaceDetail"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            text: row.roleLabel + "  " + row.accessLabel
                            textFormat: Text.PlainText
                            color: row.accessReady ? DesktopTheme.muted : DesktopTheme.warning
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                    Label {
                        id: region
                        objectName: "teamWorkspaceRegion"
                        Layout.preferredWidth: card.screen.width >= 960 ? 168 : 144
                        Layout.minimumWidth: 128
                        Layout.maximumWidth: 180
                        visible: card.screen.width >= 720
                        text: row.regionLabel
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 12
                        horizontalAlignment: Text.AlignRight
                        elide: Text.ElideMiddle
                        maximumLineCount: 1

                        HoverHandler { id: regionHover }
                        ToolTip {
                            objectName: "teamWorkspaceRegionTip"
                            visible: regionHover.hovered && row.regionLabel !== ""
                            delay: 500
                            contentItem: Label {
                                text: row.regionLabel
                                textFormat: Text.PlainText
                                color: DesktopTheme.ink
                                font.pixelSize: 12
                                wrapMode: Text.Wrap
                            }
                            background: Rectangle {
                                radius: 6
                                color: DesktopTheme.raised
                                border.width: 1
                                border.color: DesktopTheme.line
                            }
                        }
                    }
                    CommandButton {
                        objectName: "teamWorkspaceSelect"
                        variant: row.selected ? "ghost" : "secondary"
                        accentColor: card.screen.accentColor
                        text: row.selected ? qsTr("Selected") : qsTr("Select")
                        enabled: !row.selected && !card.loading
                        onClicked: desktopController.teamsSelectWorkspace(row.workspaceId)
                    }
                    CommandButton {
                        objectName: "teamWorkspaceOpen"
                        variant: "ghost"
                        accentColor: card.screen.accentColor
                        text: qsTr("Open")
                        visible: row.remoteAccess || !row.accessReady || row.openUrl !== ""
                        enabled: !card.loading
                        onClicked: desktopController.teamsOpenWorkspace(row.workspaceId)
                    }
                }
            }
        }
    }
}
