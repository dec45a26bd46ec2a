import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Where the selected items go. Shown exactly while the controller is in move mode; whatever
// closes it while that mode is still on ends the move, so it ends once.
VaultActionDialog {
    id: dialog

    readonly property bool moveMode: screen.controllerFlag("vaultMoveMode")
    readonly property bool loading: screen.controllerFlag("vaultMoveDestinationLoading")
    readonly property bool busy: screen.controllerFlag("vaultActionBusy")
    readonly property string destinationPath: screen.textOf(screen.controllerValue("vaultMoveDestinationPath", ""))
    readonly property string errorText: screen.textOf(screen.controllerValue("vaultMoveDestinationError", ""))
    readonly property var crumbs: {
        const items = screen.controllerValue("vaultMoveDestinationBreadcrumbItems", [])
        return items && items.length !== undefined ? items : []
    }
    readonly property alias crumbList: moveDestinationBreadcrumbList
    readonly property alias folderList: moveDestinationFolderList

    minimumWidth: 360
    maximumWidth: 600
    maximumHeight: 620
    bodyMinimumHeight: 1

    function followMoveMode() {
        if (moveMode && !visible)
            open()
        else if (!moveMode && visible)
            close()
    }

    function scrollCrumbsToEnd() {
        Qt.callLater(() => moveDestinationBreadcrumbList.positionViewAtEnd())
    }

    onMoveModeChanged: followMoveMode()
    Component.onCompleted: followMoveMode()
    onClosed: {
        if (screen.controllerFlag("vaultMoveMode"))
            desktopController.vaultCancelMove()
    }

    Label {
        objectName: "moveDestinationTitle"
        Layout.fillWidth: true
        text: qsTr("Move %1").arg(dialog.screen.textOf(dialog.screen.controllerValue("vaultMoveObjectName", "")))
        textFormat: Text.PlainText
        color: DesktopTheme.ink
        font.pixelSize: 20
        font.bold: true
        elide: Text.ElideRight
        maximumLineCount: 1
    }

    Label {
        Layout.fillWidth: true
        text: qsTr("Choose a destination folder.")
        color: DesktopTheme.muted
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: destinationColumn.implicitHeight + 20
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line
        radius: 8

        ColumnLayout {
            id: destinationColumn
            anchors.fill: parent
            anchors.margins: 10
            spacing: 5

            Label {
                text: qsTr("Destination")
                color: DesktopTheme.muted
                font.pixelSize: 11
                font.bold: true
            }

            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: 30

                ListView {
                    id: moveDestinationBreadcrumbList
                    objectName: "moveDestinationBreadcrumbList"
                    anchors.fill: parent
                    orientation: ListView.Horizontal
                    spacing: 4
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    interactive: contentWidth > width
                    model: dialog.crumbs
                    onCountChanged: dialog.scrollCrumbsToEnd()
                    onWidthChanged: dialog.scrollCrumbsToEnd()
                    onModelChanged: dialog.scrollCrumbsToEnd()
                    ScrollBar.horizontal: ScrollBar {
                        objectName: "moveDestinationCrumbScrollBar"
                        policy: moveDestinationBreadcrumbList.contentWidth > moveDestinationBreadcrumbList.width
                                ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                    }

                    delegate: Row {
                        required property var modelData
                        required property int index
                        readonly property bool current: modelData.current === true
                        readonly property string label: dialog.screen.textOf(modelData.label)
                        height: moveDestinationBreadcrumbList.height
                        spacing: 4

                        Label {
                            visible: index > 0
                            anchors.verticalCenter: parent.verticalCenter
                            text: "/"
                            color: DesktopTheme.muted
                            font.pixelSize: 14
                        }
                        Button {
                            id: crumb
                            objectName: "moveDestinationCrumb"
                            anchors.verticalCenter: parent.verticalCenter
                            text: parent.label
                            implicitWidth: Math.min(contentItem.implicitWidth, 280) + leftPadding + rightPadding
                            padding: 5
                            leftPadding: 7
                            rightPadding: 7
                            hoverEnabled: true
                            enabled: !parent.current && !dialog.loading
                            readonly property string tipText: parent.current
                                ? qsTr("Current destination: %1").arg(parent.label) : qsTr("Open %1").arg(parent.label)
                            ToolTip.visible: hovered || pressed
                            ToolTip.text: tipText
                            contentItem: Label {
                                text: crumb.text
                                textFormat: Text.PlainText
                                font.pixelSize: 13
                                font.bold: crumb.parent.current
                                elide: Text.ElideRight
                                color: crumb.parent.current ? DesktopTheme.ink
                                     : crumb.hovered ? dialog.screen.accentColor : DesktopTheme.muted
                            }
                            background: Rectangle {
                                radius: 6
                                color: crumb.parent.current ? DesktopTheme.raised
                                     : crumb.hovered ? DesktopTheme.hover : "transparent"
                                border.width: crumb.parent.current ? 1 : 0
                                border.color: DesktopTheme.control
                            }
                            onClicked: desktopController.vaultBrowseMoveDestination(
                                           dialog.screen.idText(parent.modelData.objectId))
                        }
                    }
                }

                Label {
                    objectName: "moveDestinationPathTitle"
                    anchors.fill: parent
                    visible: moveDestinationBreadcrumbList.count === 0
                    text: dialog.destinationPath
                    textFormat: Text.PlainText
                    color: DesktopTheme.ink
                    font.pixelSize: 13
                    font.bold: true
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        CommandButton {
            objectName: "moveDestinationUp"
            text: qsTr("Up")
            variant: "secondary"
            accentColor: dialog.screen.accentColor
            enabled: dialog.screen.controllerFlag("vaultMoveDestinationCanNavigateUp") && !dialog.loading
            onClicked: desktopController.vaultMoveDestinationUp()
        }
        Label {
            objectName: "moveDestinationPath"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: dialog.destinationPath
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }
    }

    Rectangle {
        objectName: "moveDestinationFolderArea"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 160
        color: DesktopTheme.inset
        border.width: 1
        border.color: DesktopTheme.raised
        radius: 8
        clip: true

        ListView {
            id: moveDestinationFolderList
            objectName: "moveDestinationFolderList"
            anchors.fill: parent
            anchors.margins: 8
            spacing: 6
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: dialog.screen.controllerValue("vaultMoveDestinationFolders", null)
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            delegate: Button {
                id: folderRow
                objectName: "moveDestinationFolderRow"
                required property string objectId
                required property string name
                required property string detail
                width: moveDestinationFolderList.width
                height: 56
                hoverEnabled: true
                enabled: !dialog.loading
                readonly property string tipText: qsTr("Open %1").arg(name)
                ToolTip.visible: hovered || pressed
                ToolTip.text: tipText
                onClicked: desktopController.vaultBrowseMoveDestination(dialog.screen.idText(objectId))

                background: Rectangle {
                    radius: 7
                    color: folderRow.pressed ? DesktopTheme.pressed
                         : folderRow.hovered ? DesktopTheme.raised : "transparent"
                    border.width: folderRow.hovered ? 1 : 0
                    border.color: dialog.screen.accentColor
                }
                contentItem: Item {
                    Rectangle {
                        id: folderBadge
                        x: 10 - folderRow.leftPadding
                        anchors.verticalCenter: parent.verticalCenter
                        width: 30
                        height: 30
                        radius: 7
                        color: DesktopTheme.raised
                        border.width: 1
                        border.color: DesktopTheme.line
                        Label {
                            anchors.centerIn: parent
                            text: "D"
                            color: DesktopTheme.info
                            font.pixelSize: 11
                            font.bold: true
                        }
                    }
                    Column {
                        anchors.left: folderBadge.right
                        anchors.leftMargin: 10
                        anchors.right: chevron.left
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        Label {
                            objectName: "moveDestinationFolderName"
                            width: parent.width
                            text: folderRow.name
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            font.bold: true
                            color: folderRow.enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Label {
                            objectName: "moveDestinationFolderDetail"
                            width: parent.width
                            visible: folderRow.detail !== ""
                            text: folderRow.detail
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            color: DesktopTheme.muted
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                    Label {
                        id: chevron
                        anchors.right: parent.right
                        anchors.rightMargin: 10 - folderRow.rightPadding
                        anchors.verticalCenter: parent.verticalCenter
                        text: "›"
                        font.pixelSize: 22
                        color: folderRow.enabled ? dialog.screen.accentColor : DesktopTheme.disabledInk
                    }
                }
            }
        }

        BusyIndicator {
            objectName: "moveDestinationBusy"
            anchors.centerIn: parent
            running: dialog.loading
            visible: running
        }

        Label {
            objectName: "moveDestinationEmpty"
            anchors.centerIn: parent
            width: parent.width - 32
            horizontalAlignment: Text.AlignHCenter
            visible: !dialog.loading && dialog.errorText === "" && dialog.destinationPath !== ""
                     && moveDestinationFolderList.count === 0
            text: qsTr("This folder has no subfolders.")
            color: DesktopTheme.muted
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }

    VaultErrorBox {
        objectName: "moveDestinationError"
        Layout.fillWidth: true
        text: dialog.errorText
        visible: text !== ""
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        CommandButton {
            objectName: "moveDestinationCancel"
            text: qsTr("Cancel")
            variant: "ghost"
            accentColor: dialog.screen.accentColor
            enabled: !dialog.busy
            onClicked: desktopController.vaultCancelMove()
        }
        CommandButton {
            objectName: "moveDestinationCommit"
            Layout.fillWidth: true
            text: dialog.busy ? qsTr("Moving") : qsTr("Move Here")
            variant: "primary"
            accentColor: dialog.screen.accentColor
            enabled: dialog.destinationPath !== "" && !dialog.loading && !dialog.busy
            onClicked: desktopController.vaultCommitMoveDestination()
        }
    }
}
