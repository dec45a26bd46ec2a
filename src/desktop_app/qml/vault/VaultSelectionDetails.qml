import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The selection card: what is selected, "Actions ▾" with what can be done with it now, and the
// details grid. Items that cannot run now are disabled rather than hidden, so the user sees them.
Rectangle {
    id: card

    required property Item screen
    readonly property int count: Number(screen.controllerValue("vaultSelectedObjectCount", 0)) || 0
    readonly property bool canWrite: screen.controllerFlag("vaultActiveCanWrite")
    readonly property bool navigationPending: screen.controllerFlag("vaultNavigationPending")
    readonly property bool busy: screen.controllerFlag("vaultActionBusy")
    readonly property bool anyPendingDelete: screen.controllerFlag("vaultSelectedAnyPendingDelete")
    readonly property bool single: count === 1
    readonly property bool shareable: single && !screen.controllerFlag("vaultSelectedPendingDelete")
                                      && canWrite && !navigationPending
    readonly property bool exportsEnabled: screen.controllerFlag("verificationExportsEnabled")
    readonly property bool canExport: screen.controllerFlag("vaultCanExportForVerification")
    readonly property var detailRows: {
        const rows = screen.controllerValue("vaultSelectedObjectDetailRows", [])
        return rows && rows.length !== undefined ? rows : []
    }
    readonly property alias fileMenu: fileActionsMenu
    readonly property alias deletedMenu: deletedActionsMenu
    readonly property alias grid: selectedDetailsGrid
    readonly property real menuCap: Math.max(1, screen.width - 16)
    readonly property real windowHeight: Window.window ? Window.window.height : 600

    readonly property bool shown: count > 0

    visible: shown
    implicitHeight: cardColumn.implicitHeight + 22
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.line

    function columnsFor(gridWidth) {
        if (gridWidth > 940)
            return 4
        if (gridWidth > 680)
            return 3
        if (gridWidth > 380)
            return 2
        return 1
    }

    ColumnLayout {
        id: cardColumn
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 11
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Label {
                objectName: "selectedTitle"
                Layout.fillWidth: true
                text: card.count > 1 ? card.screen.textOf(card.screen.controllerValue("vaultSelectedObjectsSummary", ""))
                                     : card.screen.textOf(card.screen.controllerValue("vaultSelectedObjectName", ""))
                textFormat: Text.PlainText
                color: DesktopTheme.ink
                font.pixelSize: 13
                font.bold: true
                elide: Text.ElideRight
                maximumLineCount: 1
            }

            CommandButton {
                id: fileActionsButton
                objectName: "fileActionsButton"
                text: qsTr("Actions ▾")
                accentColor: card.screen.accentColor
                onClicked: {
                    if (fileActionsMenu.visible || deletedActionsMenu.visible) {
                        fileActionsMenu.close()
                        deletedActionsMenu.close()
                    } else if (card.screen.controllerFlag("vaultSelectedAllPendingDelete")) {
                        deletedActionsMenu.open()
                    } else {
                        fileActionsMenu.open()
                    }
                }

                CompactMenu {
                    id: fileActionsMenu
                    objectName: "fileActionsMenu"
                    width: Math.min(320, card.menuCap)
                    x: fileActionsButton.width - width
                    y: fileActionsButton.height
                    margins: 8
                    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent

                    CompactMenuItem {
                        objectName: "downloadItem"
                        text: card.count > 1 || card.screen.controllerFlag("vaultSelectedHasFolder")
                              ? qsTr("Download to Folder") : qsTr("Download")
                        enabled: card.count > 0 && !card.anyPendingDelete
                        onTriggered: {
                            fileActionsMenu.close()
                            desktopController.vaultRequestSelectedDownload()
                        }
                    }
                    CompactMenuItem {
                        objectName: "exportItem"
                        text: qsTr("Export for verification")
                        visible: card.exportsEnabled
                        height: visible ? implicitHeight : 0
                        enabled: card.canExport
                        onTriggered: {
                            fileActionsMenu.close()
                            desktopController.vaultRequestVerificationExport()
                        }
                    }
                    CompactMenuItem {
                        objectName: "shareItem"
                        text: qsTr("Share")
                        enabled: card.shareable
                        onTriggered: {
                            fileActionsMenu.close()
                            card.screen.openShareDialog()
                        }
                    }
                    CompactMenuItem {
                        objectName: "renameItem"
                        text: qsTr("Rename")
                        enabled: card.shareable
                        onTriggered: {
                            fileActionsMenu.close()
                            card.screen.openRenameDialog()
                        }
                    }
                    CompactMenuItem {
                        objectName: "moveItem"
                        text: qsTr("Move")
                        enabled: card.canWrite && !card.screen.controllerFlag("vaultActiveSharedScope")
                                 && !card.screen.controllerFlag("vaultSearchActive") && !card.navigationPending
                                 && card.count > 0 && !card.anyPendingDelete
                        onTriggered: {
                            fileActionsMenu.close()
                            desktopController.vaultBeginMoveSelected()
                        }
                    }
                    CompactMenuItem {
                        objectName: "deleteItem"
                        text: card.count > 1 ? qsTr("Delete Selected") : qsTr("Delete")
                        destructive: true
                        enabled: card.canWrite && !card.navigationPending && card.count > 0
                                 && !card.screen.controllerFlag("vaultSelectedMixedDeleteState")
                        onTriggered: {
                            fileActionsMenu.close()
                            card.screen.openDeleteDialog(false)
                        }
                    }
                    CompactMenuItem {
                        id: exportReason
                        objectName: "exportReasonItem"
                        visible: card.exportsEnabled && !card.canExport
                        height: visible ? implicitHeight : 0
                        enabled: false
                        text: card.screen.textOf(card.screen.controllerValue("vaultVerificationExportUnavailableReason", ""))
                        implicitHeight: reasonLabel.implicitHeight + 12
                        contentItem: Label {
                            id: reasonLabel
                            text: exportReason.text
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                    }
                }

                CompactMenu {
                    id: deletedActionsMenu
                    objectName: "deletedActionsMenu"
                    x: fileActionsButton.width - width
                    y: fileActionsButton.height
                    margins: 8
                    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent

                    CompactMenuItem {
                        objectName: "restoreItem"
                        text: qsTr("Restore")
                        enabled: card.canWrite && !card.navigationPending && !card.busy
                        onTriggered: {
                            deletedActionsMenu.close()
                            desktopController.vaultRestoreSelected()
                        }
                    }
                    CompactMenuItem {
                        objectName: "deleteNowItem"
                        text: qsTr("Delete Now")
                        destructive: true
                        enabled: card.canWrite && !card.navigationPending && !card.busy
                        onTriggered: {
                            deletedActionsMenu.close()
                            card.screen.openDeleteDialog(true)
                        }
                    }
                }
            }

            Label {
                text: qsTr("Details")
                color: DesktopTheme.muted
                font.pixelSize: 11
            }

            Button {
                id: selectedDetailsToggle
                objectName: "selectedDetailsToggle"
                readonly property bool expanded: card.screen.selectedDetailsExpanded
                implicitWidth: 34
                implicitHeight: 30
                hoverEnabled: true
                text: expanded ? "v" : ">"
                Accessible.name: expanded ? qsTr("Collapse details") : qsTr("Expand details")
                ToolTip.visible: hovered || pressed
                ToolTip.text: Accessible.name
                onClicked: card.screen.toggleSelectedDetails()
                contentItem: Label {
                    text: selectedDetailsToggle.text
                    font.pixelSize: 13
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: DesktopTheme.ink
                }
                background: Rectangle {
                    radius: 6
                    color: selectedDetailsToggle.pressed ? DesktopTheme.pressed
                         : selectedDetailsToggle.hovered ? DesktopTheme.hover : "transparent"
                    border.width: 1
                    border.color: selectedDetailsToggle.hovered ? card.screen.accentColor : DesktopTheme.control
                }
            }
        }

        // Every value at its full height: the card grows with the grid rather than scroll it.
        GridLayout {
            id: selectedDetailsGrid
            objectName: "selectedDetailsGrid"
            Layout.fillWidth: true
            visible: card.screen.selectedDetailsExpanded
            columns: card.columnsFor(width)
            columnSpacing: 12
            rowSpacing: 10

            Repeater {
                model: card.detailRows

                ColumnLayout {
                    id: cell
                    objectName: "selectedDetailCell"
                    required property var modelData
                    readonly property bool expandable: modelData.expandable === true
                    readonly property bool showsFull: expandable && card.screen.selectedDetailsShaExpanded
                    Layout.fillWidth: true
                    Layout.preferredWidth: Math.max(160, (selectedDetailsGrid.width
                        - (selectedDetailsGrid.columns - 1) * 12) / selectedDetailsGrid.columns)
                    spacing: 3

                    Label {
                        objectName: "selectedDetailLabel"
                        Layout.fillWidth: true
                        text: card.screen.textOf(cell.modelData.label)
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 10
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Label {
                            objectName: "selectedDetailValue"
                            Layout.fillWidth: true
                            text: card.screen.textOf(cell.showsFull ? cell.modelData.fullValue
                                                     : (cell.expandable ? cell.modelData.shortValue : cell.modelData.value))
                            textFormat: Text.PlainText
                            color: DesktopTheme.info
                            font.pixelSize: 12
                            font.family: cell.modelData.monospace === true ? "monospace" : Qt.application.font.family
                            wrapMode: cell.modelData.wrap === true || cell.showsFull ? Text.WrapAnywhere : Text.NoWrap
                            elide: cell.modelData.wrap === true || cell.showsFull ? Text.ElideNone : Text.ElideRight
                        }
                        Button {
                            id: expandButton
                            objectName: "selectedDetailExpandButton"
                            visible: cell.expandable
                            padding: 5
                            text: card.screen.selectedDetailsShaExpanded ? qsTr("Short") : qsTr("Full")
                            onClicked: card.screen.selectedDetailsShaExpanded = !card.screen.selectedDetailsShaExpanded
                            contentItem: Label {
                                text: expandButton.text
                                color: DesktopTheme.muted
                                font.pixelSize: 10
                            }
                            background: Rectangle {
                                radius: 5
                                color: DesktopTheme.surface
                                border.width: 1
                                border.color: DesktopTheme.control
                            }
                        }
                    }
                }
            }
        }
    }
}
