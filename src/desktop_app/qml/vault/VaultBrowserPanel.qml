import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The browser: the vault workspaces on the left, the open vault's folder on the right. It holds
// no vault state of its own; the lists and the selection are the controller's.
RowLayout {
    id: panel

    required property Item screen
    // The regions the screen's tools fill; each takes no space while empty.
    property alias breadcrumbSlot: breadcrumbSlot
    property alias syncSlot: syncSlot
    property alias toolbarSlot: toolbarSlot
    property alias selectionDetailsSlot: selectionDetailsSlot
    property alias entryList: entryList
    property alias workspaceList: workspaceList
    // Whether the selection card may show above the list; the screen binds it to the open vault
    // being unlocked. The card takes room only while something is selected.
    property bool selectionDetailsShown: true
    readonly property int vaultColumnWidth: Math.min(Math.max(screen.width * 0.28, 240), 320)

    spacing: 14
    Layout.preferredHeight: screen.browserPanelHeight
    Layout.minimumHeight: 560

    Rectangle {
        objectName: "vaultWorkspaceColumn"
        Layout.preferredWidth: panel.vaultColumnWidth
        Layout.fillHeight: true
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12

            Label {
                Layout.fillWidth: true
                text: qsTr("Vault Workspaces")
                color: DesktopTheme.ink
                font.pixelSize: 16
                font.bold: true
                elide: Text.ElideRight
            }

            ListView {
                id: workspaceList
                objectName: "vaultWorkspaceList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                spacing: 6
                boundsBehavior: Flickable.StopAtBounds
                model: panel.screen.controllerValue("vaultWorkspaces", null)
                delegate: VaultWorkspaceCard {
                    objectName: "vaultWorkspaceCard"
                    width: workspaceList.width
                    screen: panel.screen
                }

                Label {
                    objectName: "vaultWorkspacesEmpty"
                    anchors.centerIn: parent
                    visible: panel.screen.controllerFlag("signedIn")
                        && panel.screen.controllerValue("vaultWorkspaceCount", 0) === 0
                        && !panel.screen.controllerFlag("vaultLoading")
                    text: qsTr("No Vault workspaces")
                    color: DesktopTheme.muted
                    font.pixelSize: 13
                }
            }
        }
    }

    Rectangle {
        objectName: "vaultBrowserColumn"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.fillHeight: true
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12

            // Plain bindings rather than a row layout: the Vault Sync block's slot comes and goes
            // with the open vault, and a layout that missed that change left both at the left
            // edge, the trail drawn over the block. The block gets its width; the trail the rest.
            Item {
                id: headerRow
                objectName: "vaultBrowserHeaderRow"
                Layout.fillWidth: true
                Layout.preferredHeight: 36
                Layout.maximumHeight: 36

                Item {
                    id: breadcrumbSlot
                    objectName: "vaultBreadcrumbSlot"
                    x: 0
                    width: Math.max(0, headerRow.width - (syncSlot.visible ? syncSlot.width + 8 : 0))
                    height: parent.height
                    clip: true
                }
                Item {
                    id: syncSlot
                    objectName: "vaultSyncSlot"
                    readonly property Item block: children.length > 0 ? children[0] : null
                    visible: block !== null && block.shown === true
                    // What the block asks for, less what leaves the trail its last 120 pixels; never
                    // below what its buttons need.
                    width: block ? Math.min(headerRow.width, Math.max(block.minimumToolbarWidth,
                                            Math.min(block.preferredSlotWidth, headerRow.width - 128)))
                                 : 0
                    x: headerRow.width - width
                    height: parent.height
                    clip: true
                }
            }

            Item {
                id: toolbarSlot
                objectName: "vaultBrowserToolbarSlot"
                visible: children.length > 0
                Layout.fillWidth: true
                Layout.preferredHeight: childrenRect.height
            }

            // The card's place, present only while the card shows: nothing is kept empty for it.
            Item {
                id: selectionDetailsSlot
                objectName: "vaultSelectionDetailsSlot"
                readonly property Item card: children.length > 0 ? children[0] : null
                // The card's own rule, not its visibility, which follows this slot's; and not
                // this slot's visibility, which follows the panel's.
                readonly property bool wanted: card !== null && card.shown === true && panel.selectionDetailsShown
                visible: wanted
                Layout.fillWidth: true
                Layout.preferredHeight: card ? card.implicitHeight : 0
                Layout.maximumHeight: Layout.preferredHeight
            }

            VaultErrorBox {
                objectName: "vaultBrowserErrorBanner"
                Layout.fillWidth: true
                text: panel.screen.textOf(panel.screen.controllerValue("vaultError", ""))
                visible: text !== ""
            }

            ListView {
                id: entryList
                objectName: "vaultEntryList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                spacing: 8
                boundsBehavior: Flickable.StopAtBounds
                model: panel.screen.controllerValue("vaultEntries", null)

                // The card comes and goes above the list. Until the next frame, the list holds
                // one row where it was on the screen: the selected row (or, as the card goes, the
                // top row), unless the list's new top edge would cut it, which then lies just
                // under that edge. So a click leaves the rows under the pointer, and a second
                // click opens what the first one hit. The margin below lets a short list scroll
                // that far; it shrinks back as the list scrolls.
                readonly property real cardSpace: selectionDetailsSlot.wanted
                                                  ? selectionDetailsSlot.implicitHeight + parent.spacing : 0
                property real keptCardSpace: cardSpace
                property real keptExtent: 0
                property int anchorIndex: -1
                property real anchorTop: 0
                bottomMargin: keptExtent
                function keepExtent() {
                    keptExtent = Math.max(0, contentY + height - originY - contentHeight)
                }
                function topRowIndex() {
                    const index = indexAt(0, contentY + 1)
                    return index >= 0 ? index : indexAt(0, contentY + spacing + 1)
                }
                onCardSpaceChanged: {
                    const grows = cardSpace > keptCardSpace
                    keptCardSpace = cardSpace
                    if (anchorIndex >= 0 || !visible || count === 0 || moving)
                        return
                    const selected = Number(panel.screen.controllerValue("vaultSelectedEntryIndex", -1))
                    const index = selected >= 0 && selected < count ? selected : (grows ? -1 : topRowIndex())
                    const row = index >= 0 ? itemAtIndex(index) : null
                    if (!row)
                        return
                    anchorIndex = index
                    anchorTop = row.mapToItem(null, 0, 0).y
                }
                function holdAnchor() {
                    const row = anchorIndex >= 0 ? itemAtIndex(anchorIndex) : null
                    if (!row)
                        return
                    const wanted = Math.max(anchorTop, mapToItem(null, 0, 0).y)
                    const shift = row.mapToItem(null, 0, 0).y - wanted
                    if (Math.abs(shift) < 0.5)
                        return
                    const target = Math.max(originY, contentY + shift)
                    keptExtent = Math.max(0, target + height - originY - contentHeight)
                    contentY = target
                }
                Connections {
                    target: entryList.anchorIndex >= 0 ? entryList.Window.window : null
                    function onFrameSwapped() { entryList.anchorIndex = -1 }
                }
                onYChanged: holdAnchor()
                onMovementEnded: keepExtent()
                onContentHeightChanged: if (!moving) keepExtent()
                onCountChanged: keepExtent()

                // The selected row stays in view when the list comes back from another tab or
                // gets shorter (the details opened, the window made smaller).
                function keepSelectedInView() {
                    const row = Number(panel.screen.controllerValue("vaultSelectedEntryIndex", -1))
                    if (visible && row >= 0 && row < count)
                        positionViewAtIndex(row, ListView.Contain)
                }
                onVisibleChanged: keepSelectedInView()
                onHeightChanged: {
                    holdAnchor()
                    keepSelectedInView()
                }
                // Shown whenever rows lie past the list's edge, so that a row below the fold is
                // known to be there; the rows leave it room.
                ScrollBar.vertical: ScrollBar {
                    id: entryScrollBar
                    objectName: "vaultEntryScrollBar"
                    policy: entryList.contentHeight > entryList.height + 0.5 ? ScrollBar.AlwaysOn
                                                                             : ScrollBar.AlwaysOff
                }
                delegate: VaultEntryRow {
                    objectName: "entryRow"
                    width: entryList.width - (entryScrollBar.policy === ScrollBar.AlwaysOn
                                              ? entryScrollBar.width + 4 : 0)
                    screen: panel.screen
                }

                Label {
                    objectName: "vaultEntriesEmpty"
                    anchors.centerIn: parent
                    visible: panel.screen.controllerFlag("vaultUnlocked")
                        && panel.screen.controllerValue("vaultEntryCount", 0) === 0
                        && !panel.screen.controllerFlag("vaultLoading")
                    text: panel.screen.controllerFlag("vaultSearchActive")
                        ? qsTr("No matching Vault items") : qsTr("Empty folder")
                    color: DesktopTheme.muted
                    font.pixelSize: 13
                }
            }
        }
    }
}
