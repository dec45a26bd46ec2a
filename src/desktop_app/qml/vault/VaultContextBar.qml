import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import VorlenFile.Desktop

// The browser's compact strip: the active vault workspace, whose popup holds the vault-wide
// actions, and the five panel tabs, which wrap onto more rows when the window is narrow.
Item {
    id: bar

    required property Item screen
    readonly property bool signedIn: screen.controllerFlag("signedIn")
    readonly property var panels: [
        { id: "browser", label: qsTr("Browser") },
        { id: "links", label: qsTr("Links") },
        { id: "activity", label: qsTr("Activity") },
        { id: "settings", label: qsTr("Settings") },
        { id: "vault_intake", label: qsTr("Vault Intake") }
    ]

    implicitHeight: visible ? Math.max(42, tabRow.implicitHeight) : 0

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        spacing: 6

        Button {
            id: contextButton
            objectName: "vaultBrowserContextButton"
            readonly property string labelText: {
                const name = bar.screen.textOf(bar.screen.controllerValue("vaultActiveWorkspaceName", ""))
                return name !== "" ? name : qsTr("Vault")
            }
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 6
            Layout.preferredWidth: Math.min(280, Math.max(176, contextName.implicitWidth + 44))
            Layout.preferredHeight: 30
            leftPadding: 10
            rightPadding: 10
            hoverEnabled: true
            focusPolicy: Qt.StrongFocus
            Accessible.name: labelText
            Accessible.description: qsTr("Vault workspace and key material details")
            ToolTip.visible: hovered || pressed
            ToolTip.text: labelText
            onClicked: {
                if (contextPopup.visible)
                    contextPopup.close()
                else
                    contextPopup.open()
            }
            contentItem: RowLayout {
                spacing: 8
                Label {
                    id: contextName
                    objectName: "vaultBrowserContextName"
                    Layout.fillWidth: true
                    text: contextButton.labelText
                    textFormat: Text.PlainText
                    color: DesktopTheme.ink
                    font.pixelSize: 12
                    font.bold: true
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Image {
                    objectName: "vaultWorkspaceChevron"
                    Layout.preferredWidth: 12
                    Layout.preferredHeight: 12
                    source: DesktopTheme.iconSource("qrc:/qml/assets/chevron-down.svg")
                    sourceSize.width: Math.ceil(12 * Screen.devicePixelRatio)
                    sourceSize.height: Math.ceil(12 * Screen.devicePixelRatio)
                    Accessible.ignored: true
                }
            }
            background: Rectangle {
                radius: 7
                color: contextButton.pressed ? DesktopTheme.pressed
                                             : contextButton.hovered || contextPopup.visible ? DesktopTheme.hover
                                                                                               : DesktopTheme.raised
                border.width: 1
                border.color: contextPopup.visible ? bar.screen.accentColor : DesktopTheme.control
            }

            Popup {
                id: contextPopup
                objectName: "vaultBrowserContextPopup"
                readonly property var hostWindow: contextButton.Window.window
                y: contextButton.height + 6
                width: Math.min(380, Math.max(1, (hostWindow ? hostWindow.width : 400) - 16))
                height: Math.min(implicitHeight, Math.max(1, (hostWindow ? hostWindow.height : 600) - 16))
                margins: 8
                padding: 0
                modal: false
                focus: true
                closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
                background: Rectangle {
                    radius: 8
                    color: DesktopTheme.raised
                    border.width: 1
                    border.color: DesktopTheme.control
                }
                contentItem: ScrollView {
                    id: popupScroll
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                    contentWidth: availableWidth
                    implicitHeight: popupColumn.implicitHeight + 24
                    clip: true
                    ColumnLayout {
                        id: popupColumn
                        x: 12
                        y: 12
                        width: popupScroll.availableWidth - 24
                        spacing: 8
                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Vault overview")
                            color: DesktopTheme.ink
                            font.pixelSize: 14
                            font.bold: true
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "vaultContextDetail"
                            Layout.fillWidth: true
                            text: bar.signedIn ? bar.screen.textOf(bar.screen.controllerValue("vaultActiveWorkspaceDetail", ""))
                                               : qsTr("Sign in to load Vault workspaces")
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                        GridLayout {
                            Layout.fillWidth: true
                            columns: 2
                            columnSpacing: 8
                            rowSpacing: 6
                            Repeater {
                                model: [
                                    { caption: qsTr("Workspaces"), value: String(Number(bar.screen.controllerValue("vaultWorkspaceCount", 0)) || 0) },
                                    { caption: qsTr("Storage"), value: bar.screen.textOf(bar.screen.controllerValue("vaultStorageText", "")) || qsTr("Not loaded") },
                                    { caption: qsTr("Folders"), value: String(Number(bar.screen.controllerValue("vaultFolderCount", 0)) || 0) },
                                    { caption: qsTr("Files"), value: String(Number(bar.screen.controllerValue("vaultFileCount", 0)) || 0) }
                                ]
                                delegate: RowLayout {
                                    required property var modelData
                                    Layout.columnSpan: 2
                                    Layout.fillWidth: true
                                    spacing: 8
                                    Label {
                                        text: parent.modelData.caption
                                        color: DesktopTheme.muted
                                        font.pixelSize: 11
                                    }
                                    Label {
                                        objectName: "vaultContextValue"
                                        Layout.fillWidth: true
                                        text: parent.modelData.value
                                        textFormat: Text.PlainText
                                        color: DesktopTheme.ink
                                        font.pixelSize: 11
                                        font.bold: true
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                    }
                                }
                            }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: 4
                            spacing: 8
                            CommandButton {
                                objectName: "vaultContextRefreshButton"
                                Layout.fillWidth: true
                                Layout.preferredHeight: 34
                                text: bar.signedIn ? qsTr("Refresh") : qsTr("Sign In")
                                variant: bar.signedIn ? "secondary" : "primary"
                                accentColor: bar.screen.accentColor
                                enabled: !bar.screen.controllerFlag("vaultLoading") && !bar.screen.settingsSavePending
                                onClicked: {
                                    contextPopup.close()
                                    if (bar.signedIn)
                                        desktopController.vaultRefresh()
                                    else
                                        bar.screen.signInRequested()
                                }
                            }
                            CommandButton {
                                objectName: "vaultContextKeyButton"
                                readonly property bool unlocked: bar.screen.controllerFlag("vaultKeyMaterialUnlocked")
                                Layout.fillWidth: true
                                Layout.preferredHeight: 34
                                visible: bar.signedIn
                                text: unlocked ? qsTr("Lock") : qsTr("Unlock")
                                variant: unlocked ? "ghost" : "primary"
                                accentColor: bar.screen.accentColor
                                enabled: !bar.screen.controllerFlag("vaultActionBusy")
                                onClicked: {
                                    contextPopup.close()
                                    if (unlocked)
                                        desktopController.vaultLock()
                                    else
                                        bar.screen.dialogNamed("unlockDialog").openForKeyMaterial()
                                }
                            }
                            CommandButton {
                                objectName: "vaultContextNewVaultButton"
                                Layout.fillWidth: true
                                Layout.preferredHeight: 34
                                visible: bar.signedIn
                                text: qsTr("New Vault")
                                variant: "primary"
                                accentColor: bar.screen.accentColor
                                enabled: !bar.screen.controllerFlag("vaultActionBusy")
                                onClicked: {
                                    contextPopup.close()
                                    bar.screen.dialogNamed("createVaultDialog").open()
                                }
                            }
                        }
                    }
                }
            }
        }

        Flow {
            id: tabRow
            objectName: "vaultBrowserTabRow"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 5
            Repeater {
                model: bar.panels
                delegate: Button {
                    id: tab
                    required property var modelData
                    readonly property bool active: bar.screen.activePanel === modelData.id
                    objectName: "vaultBrowserTab_" + modelData.id
                    width: Math.max(78, tabLabel.implicitWidth + 22)
                    height: 42
                    hoverEnabled: true
                    enabled: modelData.id === "browser" || bar.signedIn
                    onClicked: bar.screen.showPanel(modelData.id)
                    contentItem: Label {
                        id: tabLabel
                        text: tab.modelData.label
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font.pixelSize: 12
                        font.bold: true
                        color: tab.active ? DesktopTheme.accentText
                                          : tab.enabled ? DesktopTheme.muted : DesktopTheme.disabledInk
                    }
                    background: Rectangle {
                        radius: 7
                        color: tab.active ? bar.screen.accentColor
                                          : tab.pressed ? DesktopTheme.pressed
                                                        : tab.hovered ? DesktopTheme.hover : "transparent"
                        border.width: tab.active ? 0 : 1
                        border.color: DesktopTheme.control
                    }
                }
            }
        }
    }
}
