import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The device's saved Cloud links and the question before forgetting a selection. Only the
// selection lives here; the list, its loading state and its error are the controller's.
Item {
    id: links

    property color relayAccent: DesktopTheme.accent
    property var selectedIds: []
    readonly property var eligibleIds: {
        const list = desktopController.savedCloudLinks || []
        const ids = []
        for (let i = 0; i < list.length; ++i) {
            if (list[i] && list[i].can_forget === true && typeof list[i].id === "string")
                ids.push(list[i].id)
        }
        return ids
    }
    readonly property bool loading: desktopController.savedCloudLinksLoading === true
    readonly property int selectAllState: selectedIds.length === 0 ? Qt.Unchecked
                                          : selectedIds.length === eligibleIds.length ? Qt.Checked
                                                                                      : Qt.PartiallyChecked
    readonly property alias selectionDialog: selection
    readonly property alias confirmationDialog: confirmation

    visible: false

    function openFromMenu() {
        selectedIds = []
        desktopController.cloudLinksRefresh()
        selection.open()
    }
    function closeAndClear() {
        selection.close()
        confirmation.close()
        selectedIds = []
    }
    function setTicked(id, ticked) {
        const next = selectedIds.filter(value => value !== id)
        if (ticked)
            next.push(id)
        selectedIds = next
    }
    function clickSelectAll() {
        selectedIds = selectAllState === Qt.Checked ? [] : eligibleIds.slice()
    }

    onEligibleIdsChanged: {
        const kept = selectedIds.filter(id => eligibleIds.indexOf(id) >= 0)
        if (kept.length !== selectedIds.length)
            selectedIds = kept
        if (kept.length === 0)
            confirmation.close()
    }

    component CheckMark: Rectangle {
        property var box
        property string glyph: "✓"
        property bool filled: false
        x: 4
        y: parent ? Math.round((parent.height - height) / 2) : 0
        width: 16
        height: 16
        radius: 4
        color: filled ? links.relayAccent : DesktopTheme.inset
        border.width: 1
        border.color: box.visualFocus ? links.relayAccent : box.enabled ? DesktopTheme.control : DesktopTheme.line

        Label {
            anchors.centerIn: parent
            visible: parent.filled
            text: parent.glyph
            color: DesktopTheme.accentText
            font.pixelSize: 12
        }
    }

    Dialog {
        id: selection
        objectName: "savedCloudLinksDialog"
        parent: Overlay.overlay
        modal: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        width: parent ? Math.min(560, parent.width - 48) : 560
        height: Math.min(implicitHeight, 480, (parent ? parent.height : 528) - 48)
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? Math.round((parent.height - height) / 2) : 0
        padding: 18
        footer: null

        palette.window: DesktopTheme.raised
        palette.button: DesktopTheme.raised
        palette.text: DesktopTheme.ink
        palette.windowText: DesktopTheme.ink
        palette.buttonText: DesktopTheme.ink
        palette.base: DesktopTheme.inset
        palette.light: DesktopTheme.hover
        palette.midlight: DesktopTheme.line
        palette.dark: DesktopTheme.control
        palette.highlight: links.relayAccent
        palette.highlightedText: DesktopTheme.accentText
        palette.disabled.text: DesktopTheme.disabledInk

        Overlay.modal: Rectangle { color: DesktopTheme.overlay }

        background: Rectangle {
            radius: 8
            color: DesktopTheme.raised
            border.width: 1
            border.color: DesktopTheme.line
        }

        header: Label {
            objectName: "savedCloudLinksTitle"
            text: qsTr("Saved Cloud links")
            color: DesktopTheme.ink
            font.pixelSize: 16
            font.bold: true
            leftPadding: 18
            rightPadding: 18
            topPadding: 18
            elide: Text.ElideRight
        }

        contentItem: ColumnLayout {
            spacing: 10

            Label {
                Layout.fillWidth: true
                text: qsTr("Choose links to forget on this device. Confirmed unavailable links and their local activity are forgotten automatically. Forgetting does not change server availability. Active transfers and pending cleanup keep their credentials.")
                color: DesktopTheme.muted
                wrapMode: Text.WordWrap
            }
            Label {
                objectName: "savedCloudLinksStatus"
                Layout.fillWidth: true
                visible: links.loading || text !== ""
                text: links.loading ? qsTr("Loading saved links...") : (desktopController.savedCloudLinksError || "")
                textFormat: Text.PlainText
                color: DesktopTheme.danger
                wrapMode: Text.WordWrap
            }
            CheckBox {
                id: selectAll
                objectName: "savedCloudLinksSelectAll"
                text: qsTr("Select all")
                tristate: true
                enabled: links.eligibleIds.length > 0 && !links.loading
                checkState: links.selectAllState
                leftPadding: 24
                indicator: CheckMark {
                    box: selectAll
                    filled: selectAll.checkState !== Qt.Unchecked
                    glyph: selectAll.checkState === Qt.PartiallyChecked ? "−" : "✓"
                }
                contentItem: Label {
                    text: selectAll.text
                    color: selectAll.enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
                    font.pixelSize: 13
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: {
                    links.clickSelectAll()
                    checkState = Qt.binding(() => links.selectAllState)
                }
            }
            ListView {
                id: list
                objectName: "savedCloudLinksSelection"
                Layout.fillWidth: true
                Layout.fillHeight: true
                readonly property real rowsHeight: Math.max(36, count * 36)
                Layout.minimumHeight: Math.min(144, rowsHeight)
                Layout.preferredHeight: Math.min(240, rowsHeight)
                clip: true
                model: desktopController.savedCloudLinks || []
                boundsBehavior: Flickable.StopAtBounds

                delegate: CheckBox {
                    id: linkRow
                    required property var modelData
                    readonly property string linkId: modelData && typeof modelData.id === "string" ? modelData.id : ""
                    readonly property bool forgettable: modelData && modelData.can_forget === true
                    objectName: "savedCloudLink_" + linkId
                    width: ListView.view.width
                    height: 36
                    leftPadding: 24
                    enabled: forgettable && !links.loading
                    checked: links.selectedIds.indexOf(linkId) >= 0
                    text: (modelData && typeof modelData.friendly_name === "string" && modelData.friendly_name !== ""
                           ? modelData.friendly_name : linkId)
                          + (forgettable ? "" : qsTr(" (in use)"))
                    indicator: CheckMark { box: linkRow; filled: linkRow.checked }
                    contentItem: Label {
                        objectName: "savedCloudLinkCaption"
                        text: linkRow.text
                        textFormat: Text.PlainText
                        color: linkRow.enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
                        font.pixelSize: 13
                        elide: Text.ElideRight
                        verticalAlignment: Text.AlignVCenter
                    }
                    onClicked: {
                        links.setTicked(linkId, checked)
                        checked = Qt.binding(() => links.selectedIds.indexOf(linkId) >= 0)
                    }
                }

                Label {
                    objectName: "savedCloudLinksEmpty"
                    anchors.centerIn: parent
                    visible: list.count === 0 && !links.loading
                    text: qsTr("No saved Cloud links in this workspace")
                    color: DesktopTheme.muted
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8

                CommandButton {
                    objectName: "savedCloudLinksCancel"
                    text: qsTr("Cancel")
                    variant: "ghost"
                    compact: true
                    accentColor: links.relayAccent
                    onClicked: selection.close()
                }
                CommandButton {
                    objectName: "savedCloudLinksContinue"
                    text: qsTr("Forget selected links…")
                    compact: true
                    accentColor: links.relayAccent
                    enabled: links.selectedIds.length > 0 && !links.loading
                    onClicked: {
                        selection.close()
                        confirmation.open()
                    }
                }
            }
        }
    }

    ConfirmActionDialog {
        id: confirmation
        objectName: "savedCloudLinksConfirmation"
        parent: Overlay.overlay
        width: parent ? Math.min(520, parent.width - 48) : 520
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? Math.round((parent.height - height) / 2) : 0
        destructive: true
        accentColor: DesktopTheme.danger
        titleText: qsTr("Forget %1 saved Cloud links?").arg(links.selectedIds.length)
        messageText: qsTr("This forgets the selected links and removes their local activity from this device. It does not revoke transfers or delete Cloud content. You will need another copy of each link to share it again.")
        cancelText: qsTr("Keep links")
        confirmText: qsTr("Forget links")
        confirmEnabled: links.selectedIds.length > 0 && !links.loading
        onConfirmed: {
            if (links.selectedIds.length > 0 && !links.loading)
                desktopController.cloudLinksForget(links.selectedIds)
        }
    }
}
