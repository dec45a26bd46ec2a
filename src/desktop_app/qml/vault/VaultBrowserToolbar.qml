import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The toolbar under the trail: the search group, then "Add ▾" and "Options"; and the drop
// area over the entry list, which starts the same uploads as the add menu.
GridLayout {
    id: toolbar

    required property Item screen
    // The entry list the drop area covers; none while the toolbar stands alone.
    property Item dropTarget: null
    readonly property bool twoColumns: width >= 680
    readonly property bool unlocked: screen.controllerFlag("vaultUnlocked")
    readonly property bool canWrite: screen.controllerFlag("vaultActiveCanWrite")
    readonly property bool addEnabled: unlocked && canWrite
                                       && !screen.controllerFlag("vaultActionBusy")
                                       && !screen.controllerFlag("vaultSearchActive")
                                       && !screen.controllerFlag("vaultNavigationPending")
    readonly property bool dropEnabled: unlocked && canWrite
                                        && !screen.controllerFlag("vaultSearchActive")
                                        && !screen.controllerFlag("vaultNavigationPending")
    readonly property int entryCount: Number(screen.controllerValue("vaultEntryCount", 0)) || 0
    readonly property bool batchMode: screen.controllerFlag("vaultBatchSelectionMode")
    readonly property int selectedCount: Number(screen.controllerValue("vaultSelectedObjectCount", 0)) || 0
    readonly property real windowWidth: Window.window ? Window.window.width : width
    readonly property real windowHeight: Window.window ? Window.window.height : 600
    readonly property alias searchGroup: vaultSearchGroup
    readonly property alias addMenu: vaultAddMenu
    readonly property alias optionsPopup: browserOptionsPopup
    readonly property alias dropArea: vaultEntryDropArea

    columns: twoColumns ? 2 : 1
    columnSpacing: 8
    rowSpacing: 8

    // What a drop hands on: every entry's text but the missing and the empty ones.
    function dropStrings(urls) {
        return screen.urlStringsFromDrop(urls).filter(text => text !== "")
    }

    VaultSearchGroup {
        id: vaultSearchGroup
        objectName: "vaultSearchGroup"
        screen: toolbar.screen
        readonly property real preferred: toolbar.twoColumns ? (toolbar.width - toolbar.columnSpacing) / 2
                                                             : toolbar.width
        Layout.fillWidth: true
        Layout.preferredWidth: preferred
        Layout.maximumWidth: preferred
        Layout.minimumWidth: 0
    }

    RowLayout {
        objectName: "vaultToolbarButtons"
        Layout.fillWidth: true
        spacing: 8

        CommandButton {
            id: vaultAddButton
            objectName: "vaultAddButton"
            Layout.preferredHeight: 36
            text: qsTr("Add ▾")
            variant: "secondary"
            accentColor: toolbar.screen.accentColor
            enabled: toolbar.addEnabled
            hoverEnabled: true
            onClicked: vaultAddMenu.visible ? vaultAddMenu.close() : vaultAddMenu.open()

            // Under the button: above it the tooltip lay over the search field.
            ToolTip {
                objectName: "vaultAddTip"
                visible: vaultAddButton.hovered || vaultAddButton.pressed
                text: qsTr("Create or upload")
                y: vaultAddButton.height + 4
            }

            CompactMenu {
                id: vaultAddMenu
                objectName: "vaultAddMenu"
                width: Math.min(190, Math.max(1, toolbar.windowWidth - 16))
                x: vaultAddButton.width - width
                y: vaultAddButton.height
                margins: 8
                closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent

                CompactMenuItem {
                    objectName: "vaultUploadFilesItem"
                    text: qsTr("Upload Files")
                    enabled: toolbar.addEnabled
                    onTriggered: {
                        vaultAddMenu.close()
                        toolbar.screen.openVaultUploadDialog()
                    }
                }
                CompactMenuItem {
                    objectName: "vaultUploadFolderItem"
                    text: qsTr("Upload Folder")
                    enabled: toolbar.addEnabled
                    onTriggered: {
                        vaultAddMenu.close()
                        toolbar.screen.openSystemDialog(toolbar.screen.dialogNamed("vaultFolderUploadDialog"))
                    }
                }
                CompactMenuItem {
                    objectName: "vaultNewFolderItem"
                    text: qsTr("New Folder")
                    enabled: toolbar.addEnabled
                    onTriggered: {
                        vaultAddMenu.close()
                        toolbar.screen.openCreateFolderDialog()
                    }
                }
            }
        }

        Button {
            id: browserOptionsButton
            objectName: "browserOptionsButton"
            implicitWidth: 84
            implicitHeight: 36
            text: qsTr("Options")
            hoverEnabled: true
            enabled: toolbar.unlocked
            onClicked: browserOptionsPopup.visible ? browserOptionsPopup.close() : browserOptionsPopup.open()

            ToolTip {
                objectName: "browserOptionsTip"
                visible: browserOptionsButton.hovered || browserOptionsButton.pressed
                text: qsTr("Browser options")
                y: browserOptionsButton.height + 4
            }
            contentItem: Label {
                text: browserOptionsButton.text
                font.pixelSize: 13
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                color: browserOptionsButton.enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
            }
            background: Rectangle {
                radius: 8
                border.width: 1
                color: !browserOptionsButton.enabled ? DesktopTheme.disabled
                     : browserOptionsButton.pressed ? DesktopTheme.pressed
                     : browserOptionsButton.hovered || browserOptionsPopup.visible ? DesktopTheme.hover
                     : "transparent"
                border.color: browserOptionsPopup.visible ? toolbar.screen.accentColor
                            : browserOptionsButton.enabled ? DesktopTheme.control : DesktopTheme.line
            }

            Popup {
                id: browserOptionsPopup
                objectName: "browserOptionsPopup"
                modal: false
                focus: true
                padding: 0
                margins: 8
                width: Math.min(280, Math.max(1, toolbar.windowWidth - 16))
                height: Math.min(implicitHeight, Math.max(1, toolbar.windowHeight - 16))
                x: browserOptionsButton.width - width
                y: browserOptionsButton.height + 6
                closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
                background: Rectangle {
                    radius: 8
                    color: DesktopTheme.raised
                    border.width: 1
                    border.color: DesktopTheme.control
                }

                contentItem: ScrollView {
                    id: optionsScroll
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                    contentWidth: availableWidth
                    implicitHeight: optionsColumn.implicitHeight + 24
                    clip: true

                    ColumnLayout {
                        id: optionsColumn
                        x: 12
                        y: 12
                        width: optionsScroll.availableWidth - 24
                        spacing: 10

                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Browser Options")
                            color: DesktopTheme.ink
                            font.pixelSize: 13
                            font.bold: true
                            elide: Text.ElideRight
                        }
                        ToggleSwitch {
                            objectName: "batchSelectSwitch"
                            Layout.fillWidth: true
                            text: qsTr("Batch select")
                            accentColor: toolbar.screen.accentColor
                            checked: toolbar.batchMode
                            enabled: toolbar.entryCount > 0
                            onToggled: desktopController.vaultSetBatchSelectionMode(checked)
                        }
                        ToggleSwitch {
                            objectName: "showVersionsSwitch"
                            Layout.fillWidth: true
                            text: qsTr("Show versions")
                            accentColor: toolbar.screen.accentColor
                            checked: toolbar.screen.controllerFlag("vaultShowVersions")
                            enabled: toolbar.entryCount > 0
                            onToggled: desktopController.vaultSetShowVersions(checked)
                        }
                        CommandButton {
                            objectName: "selectAllVisibleButton"
                            Layout.fillWidth: true
                            text: qsTr("Select All Visible")
                            variant: "secondary"
                            accentColor: toolbar.screen.accentColor
                            visible: toolbar.batchMode
                            enabled: toolbar.entryCount > 0
                            onClicked: {
                                browserOptionsPopup.close()
                                desktopController.vaultSelectAllVisibleEntries()
                            }
                        }
                        CommandButton {
                            objectName: "clearSelectionButton"
                            Layout.fillWidth: true
                            text: qsTr("Clear Selection")
                            variant: "ghost"
                            accentColor: toolbar.screen.accentColor
                            visible: toolbar.batchMode || toolbar.selectedCount > 0
                            enabled: toolbar.selectedCount > 0
                            onClicked: {
                                browserOptionsPopup.close()
                                desktopController.vaultClearSelection()
                            }
                        }
                    }
                }
            }
        }

        Item { Layout.fillWidth: true }
    }

    DropArea {
        id: vaultEntryDropArea
        objectName: "vaultEntryDropArea"
        parent: toolbar.dropTarget
        anchors.fill: parent
        keys: ["text/uri-list"]
        enabled: toolbar.dropEnabled

        // Stand-in drops from tests come through these two, as the real ones do.
        function acceptDrag(drag) {
            drag.accepted = toolbar.screen.dropHasUrls(drag)
        }

        function takeDrop(drop) {
            const strings = toolbar.dropStrings(drop.urls)
            if (strings.length === 0) {
                drop.accepted = false
                return
            }
            drop.acceptProposedAction()
            if (desktopController.vaultUploadFileUrls(strings) === true)
                toolbar.screen.openVaultFolderUploadPreview()
        }

        onEntered: drag => acceptDrag(drag)
        onPositionChanged: drag => acceptDrag(drag)
        onDropped: drop => takeDrop(drop)
    }
}
