import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The card above every panel but the browser: sign-in and key-material state, the active
// workspace's figures and the three vault-wide actions; it folds to one row.
Rectangle {
    id: header

    required property Item screen
    readonly property bool signedIn: screen.controllerFlag("signedIn")
    readonly property bool keyUnlocked: screen.controllerFlag("vaultKeyMaterialUnlocked")
    readonly property bool collapsed: screen.vaultSummaryCollapsed
    readonly property string detailText: screen.textOf(screen.controllerValue("vaultActiveWorkspaceDetail", ""))
    readonly property string workspaceName: screen.textOf(screen.controllerValue("vaultActiveWorkspaceName", ""))
    readonly property string storageText: screen.textOf(screen.controllerValue("vaultStorageText", ""))
    readonly property int tileColumns: screen.width >= 1100 ? 4 : screen.width >= 620 ? 2 : 1

    implicitHeight: visible ? column.implicitHeight + 36 : 0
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
        color: header.screen.accentColor
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        anchors.topMargin: 18
        spacing: 16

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
                    text: "V"
                    color: header.screen.accentColor
                    font.pixelSize: 13
                    font.bold: true
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                Label {
                    Layout.fillWidth: true
                    text: qsTr("Vault")
                    color: header.screen.accentColor
                    font.pixelSize: 12
                    font.bold: true
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "vaultSummaryStatus"
                    Layout.fillWidth: true
                    text: !header.signedIn ? qsTr("Signed out")
                                           : header.keyUnlocked ? qsTr("Key material unlocked") : qsTr("Key material locked")
                    color: DesktopTheme.muted
                    font.pixelSize: 13
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "vaultSummaryCollapsedDetail"
                    Layout.fillWidth: true
                    visible: header.collapsed && header.signedIn && header.detailText !== ""
                    text: header.detailText
                    textFormat: Text.PlainText
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            Button {
                id: toggle
                objectName: "vaultSummaryToggle"
                Layout.preferredWidth: 38
                Layout.preferredHeight: 38
                hoverEnabled: true
                ToolTip.visible: hovered || pressed
                ToolTip.text: header.collapsed ? qsTr("Expand summary") : qsTr("Collapse summary")
                Accessible.name: ToolTip.text
                onClicked: header.screen.vaultSummaryCollapsed = !header.collapsed
                contentItem: Text {
                    text: header.collapsed ? ">" : "v"
                    font.pixelSize: 18
                    font.bold: true
                    color: DesktopTheme.ink
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 8
                    color: toggle.pressed ? DesktopTheme.pressed : toggle.hovered ? DesktopTheme.hover : "transparent"
                    border.width: 1
                    border.color: toggle.hovered ? header.screen.accentColor : DesktopTheme.control
                }
            }
        }

        ColumnLayout {
            objectName: "vaultSummaryBody"
            Layout.fillWidth: true
            Layout.bottomMargin: 0
            visible: !header.collapsed
            spacing: 16

            Label {
                objectName: "vaultSummaryHeadline"
                Layout.fillWidth: true
                text: header.signedIn ? qsTr("Browse encrypted storage") : qsTr("Sign in to load Vault workspaces")
                color: DesktopTheme.ink
                font.pixelSize: 30
                font.bold: true
                lineHeight: 0.98
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Label {
                objectName: "vaultSummarySubline"
                Layout.fillWidth: true
                text: header.signedIn ? header.detailText
                                      : qsTr("Vault is persistent storage. Zazuv remains separate.")
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 14
                lineHeight: 1.2
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                CommandButton {
                    objectName: "vaultSummaryRefreshButton"
                    text: header.signedIn ? qsTr("Refresh") : qsTr("Sign In")
                    variant: header.signedIn ? "secondary" : "primary"
                    accentColor: header.screen.accentColor
                    enabled: !header.screen.controllerFlag("vaultLoading") && !header.screen.settingsSavePending
                    onClicked: {
                        if (header.signedIn)
                            desktopController.vaultRefresh()
                        else
                            header.screen.signInRequested()
                    }
                }
                CommandButton {
                    objectName: "vaultSummaryKeyButton"
                    visible: header.signedIn
                    text: header.keyUnlocked ? qsTr("Lock Key Material") : qsTr("Unlock Key Material")
                    variant: header.keyUnlocked ? "ghost" : "primary"
                    accentColor: header.screen.accentColor
                    enabled: !header.screen.controllerFlag("vaultActionBusy")
                    onClicked: {
                        if (header.keyUnlocked)
                            desktopController.vaultLock()
                        else
                            header.screen.dialogNamed("unlockDialog").openForKeyMaterial()
                    }
                }
                CommandButton {
                    objectName: "vaultSummaryNewVaultButton"
                    visible: header.signedIn
                    text: qsTr("New Vault")
                    variant: "primary"
                    accentColor: header.screen.accentColor
                    enabled: !header.screen.controllerFlag("vaultActionBusy")
                    onClicked: header.screen.dialogNamed("createVaultDialog").open()
                }
                Item { Layout.fillWidth: true }
            }
            GridLayout {
                objectName: "vaultSummaryTiles"
                Layout.fillWidth: true
                columns: header.tileColumns
                columnSpacing: 14
                rowSpacing: 14
                StatusTile {
                    objectName: "vaultWorkspacesTile"
                    Layout.fillWidth: true
                    mark: "W"
                    title: qsTr("Workspaces")
                    value: String(Number(header.screen.controllerValue("vaultWorkspaceCount", 0)) || 0)
                    detail: header.workspaceName !== "" ? header.workspaceName : qsTr("None loaded")
                    accentColor: header.screen.accentColor
                    muted: !header.signedIn
                }
                StatusTile {
                    objectName: "vaultStorageTile"
                    Layout.fillWidth: true
                    mark: "S"
                    title: qsTr("Storage")
                    value: header.storageText !== "" ? header.storageText : qsTr("Not loaded")
                    detail: qsTr("Active workspace")
                    accentColor: DesktopTheme.accent
                    muted: header.storageText === ""
                }
                StatusTile {
                    objectName: "vaultFoldersTile"
                    Layout.fillWidth: true
                    mark: "F"
                    title: qsTr("Folders")
                    value: String(Number(header.screen.controllerValue("vaultFolderCount", 0)) || 0)
                    detail: header.screen.textOf(header.screen.controllerValue("vaultContentsText", ""))
                    accentColor: DesktopTheme.info
                    muted: !header.screen.controllerFlag("vaultUnlocked")
                }
                StatusTile {
                    objectName: "vaultFilesTile"
                    Layout.fillWidth: true
                    mark: "I"
                    title: qsTr("Files")
                    value: String(Number(header.screen.controllerValue("vaultFileCount", 0)) || 0)
                    detail: header.screen.controllerFlag("vaultActiveSharedScope") ? qsTr("Shared scope") : qsTr("Active workspace")
                    accentColor: DesktopTheme.warning
                    muted: !header.screen.controllerFlag("vaultUnlocked")
                }
            }
        }
    }
}
