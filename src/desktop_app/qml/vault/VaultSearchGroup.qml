import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The name search over the open vault, with the indicator of a folder opening or a folder
// upload being prepared. The field keeps what the user typed until the controller's query moves.
RowLayout {
    id: group

    required property Item screen
    readonly property bool blocked: screen.controllerFlag("vaultLoading")
                                    || screen.controllerFlag("vaultNavigationPending")
    readonly property bool unlocked: screen.controllerFlag("vaultUnlocked")
    readonly property string query: screen.textOf(screen.controllerValue("vaultSearchQuery", ""))
    readonly property alias field: vaultSearchField

    spacing: 8
    onQueryChanged: vaultSearchField.text = query

    BusyIndicator {
        id: busy
        objectName: "vaultOpeningIndicator"
        readonly property bool preparing: group.screen.controllerFlag("vaultFolderUploadPreparing")
        Layout.preferredWidth: 20
        Layout.preferredHeight: 20
        visible: preparing || group.screen.controllerFlag("vaultNavigationPending")
        running: visible
        ToolTip.visible: visible
        ToolTip.text: tipText
        readonly property string tipText: {
            if (preparing)
                return group.screen.textOf(group.screen.controllerValue("vaultFolderUploadPreparingText", ""))
            const name = group.screen.textOf(group.screen.controllerValue("vaultPendingNavigationName", ""))
            return name !== "" ? qsTr("Opening %1…").arg(name) : qsTr("Opening folder…")
        }
    }

    TextField {
        id: vaultSearchField
        objectName: "vaultSearchField"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.preferredHeight: 36
        text: group.query
        font.pixelSize: 13
        color: DesktopTheme.ink
        placeholderTextColor: DesktopTheme.muted
        selectByMouse: true
        enabled: group.unlocked && !group.blocked
        placeholderText: group.unlocked ? qsTr("Search encrypted names")
                       : group.screen.controllerFlag("vaultKeyMaterialUnlocked")
                         ? qsTr("Open this Vault to browse encrypted names")
                         : qsTr("Unlock key material to browse encrypted names")
        onAccepted: desktopController.vaultSearch(text)
        background: Rectangle {
            radius: 8
            color: DesktopTheme.inset
            border.width: 1
            border.color: vaultSearchField.activeFocus ? DesktopTheme.focus : DesktopTheme.control
        }
    }

    CommandButton {
        objectName: "vaultSearchButton"
        Layout.preferredHeight: 36
        text: qsTr("Search")
        variant: "secondary"
        accentColor: group.screen.accentColor
        enabled: group.unlocked && vaultSearchField.text.trim() !== "" && !group.blocked
        onClicked: desktopController.vaultSearch(vaultSearchField.text)
    }

    CommandButton {
        objectName: "vaultClearSearchButton"
        Layout.preferredHeight: 36
        text: qsTr("Clear")
        variant: "ghost"
        accentColor: group.screen.accentColor
        visible: group.screen.controllerFlag("vaultSearchActive")
        enabled: !group.blocked
        onClicked: desktopController.vaultClearSearch()
    }
}
