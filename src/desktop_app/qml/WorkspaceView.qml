import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The generic hero of a workspace screen: a header card with up to two commands and a status
// strip, then four status tiles.
ColumnLayout {
    id: view

    property string mark: ""
    property string eyebrow: ""
    property string title: ""
    property string body: ""
    property string stateLabel: ""
    property string stateDetail: ""
    property string primaryText: ""
    property bool primaryEnabled: true
    property string secondaryText: ""
    property bool secondaryVisible: false
    property bool secondaryEnabled: true
    property color accentColor: DesktopTheme.accent

    property string tile1Mark: ""
    property string tile1Title: ""
    property string tile1Value: ""
    property string tile1Detail: ""
    property color tile1Accent: DesktopTheme.accent
    property bool tile1Muted: false
    property string tile2Mark: ""
    property string tile2Title: ""
    property string tile2Value: ""
    property string tile2Detail: ""
    property color tile2Accent: DesktopTheme.info
    property bool tile2Muted: false
    property string tile3Mark: ""
    property string tile3Title: ""
    property string tile3Value: ""
    property string tile3Detail: ""
    property color tile3Accent: DesktopTheme.warning
    property bool tile3Muted: false
    property string tile4Mark: ""
    property string tile4Title: ""
    property string tile4Value: ""
    property string tile4Detail: ""
    property color tile4Accent: DesktopTheme.accent
    property bool tile4Muted: false

    readonly property int tileColumns: width >= 1100 ? 4 : (width >= 620 ? 2 : 1)

    signal primaryClicked()
    signal secondaryClicked()

    spacing: 18

    Rectangle {
        id: headerCard
        objectName: "workspaceHeaderCard"
        Layout.fillWidth: true
        Layout.minimumHeight: 286
        implicitHeight: view.width < 700 ? 348 : 304
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line
        clip: true

        Rectangle {
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: 4
            color: view.accentColor
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 28
            spacing: 18

            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                Rectangle {
                    Layout.preferredWidth: 44
                    Layout.preferredHeight: 44
                    radius: 8
                    color: DesktopTheme.raised
                    border.width: 1
                    border.color: DesktopTheme.line

                    Label {
                        anchors.centerIn: parent
                        text: view.mark
                        textFormat: Text.PlainText
                        color: view.accentColor
                        font.pixelSize: 13
                        font.bold: true
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3

                    Label {
                        Layout.fillWidth: true
                        text: view.eyebrow
                        textFormat: Text.PlainText
                        color: view.accentColor
                        font.pixelSize: 12
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    Label {
                        Layout.fillWidth: true
                        text: view.stateLabel
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 13
                        elide: Text.ElideRight
                    }
                }
            }
            Label {
                objectName: "workspaceTitle"
                Layout.fillWidth: true
                text: view.title
                textFormat: Text.PlainText
                color: DesktopTheme.ink
                font.pixelSize: 34
                font.bold: true
                lineHeight: 0.96
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Label {
                objectName: "workspaceBody"
                Layout.fillWidth: true
                text: view.body
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 14
                lineHeight: 1.2
                wrapMode: Text.WordWrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            RowLayout {
                objectName: "workspaceButtons"
                Layout.fillWidth: true
                spacing: 10
                visible: view.primaryText !== "" || view.secondaryVisible

                CommandButton {
                    objectName: "workspacePrimary"
                    text: view.primaryText
                    variant: "primary"
                    accentColor: view.accentColor
                    enabled: view.primaryEnabled
                    visible: view.primaryText !== ""
                    onClicked: view.primaryClicked()
                }
                CommandButton {
                    objectName: "workspaceSecondary"
                    text: view.secondaryText
                    variant: "secondary"
                    enabled: view.secondaryEnabled
                    visible: view.secondaryVisible
                    onClicked: view.secondaryClicked()
                }
                Item {
                    Layout.fillWidth: true
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 64
                radius: 8
                color: DesktopTheme.inset
                border.width: 1
                border.color: DesktopTheme.line

                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 12

                    Rectangle {
                        Layout.preferredWidth: 8
                        Layout.preferredHeight: 34
                        radius: 4
                        color: view.accentColor
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2

                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Status")
                            color: DesktopTheme.muted
                            font.pixelSize: 11
                            font.bold: true
                            elide: Text.ElideRight
                        }
                        Label {
                            Layout.fillWidth: true
                            text: view.stateDetail
                            textFormat: Text.PlainText
                            color: DesktopTheme.ink
                            font.pixelSize: 13
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }
    }

    GridLayout {
        objectName: "workspaceTiles"
        Layout.fillWidth: true
        columns: view.tileColumns
        columnSpacing: 14
        rowSpacing: 14

        StatusTile {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            mark: view.tile1Mark
            title: view.tile1Title
            value: view.tile1Value
            detail: view.tile1Detail
            accentColor: view.tile1Accent
            muted: view.tile1Muted
        }
        StatusTile {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            mark: view.tile2Mark
            title: view.tile2Title
            value: view.tile2Value
            detail: view.tile2Detail
            accentColor: view.tile2Accent
            muted: view.tile2Muted
        }
        StatusTile {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            mark: view.tile3Mark
            title: view.tile3Title
            value: view.tile3Value
            detail: view.tile3Detail
            accentColor: view.tile3Accent
            muted: view.tile3Muted
        }
        StatusTile {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            mark: view.tile4Mark
            title: view.tile4Title
            value: view.tile4Value
            detail: view.tile4Detail
            accentColor: view.tile4Accent
            muted: view.tile4Muted
        }
    }
}
