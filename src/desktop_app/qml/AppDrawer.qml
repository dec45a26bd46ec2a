import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The navigation panel: product header, account and workspace card, the four sections and the
// application menu. It calls nothing itself; the host binds its properties and handles its
// signals.
Item {
    id: drawer

    property bool collapsed: false
    property bool collapsible: false
    property string selectedSection: "relay"
    property string statusText: ""
    property string workspaceContextText: ""
    property string activeWorkspaceName: ""
    property string activeWorkspaceOwnerEmail: ""
    property string appVersion: ""
    property var appVersionCode: 0
    property bool activeWorkspacePrivate: true
    property bool signedIn: false
    property bool updateSupported: false
    property bool updateAvailable: false
    property bool updateReadyToInstall: false
    property bool updateBusy: false
    property bool vaultSyncSafetyPending: false
    property color accentColor: DesktopTheme.accent

    signal collapseRequested()
    signal verificationHelpRequested()
    signal sectionSelected(string section)
    signal signInRequested()
    signal signOutRequested()
    signal createAccountRequested()
    signal recoverAccountRequested()
    signal billingRequested()
    signal accountSettingsRequested()
    signal desktopGuideRequested()
    signal checkUpdatesRequested()
    signal closeRequested()

    function cleaned(value) {
        if (value === undefined || value === null)
            return ""
        return String(value).trim()
    }

    readonly property string workspaceTitle: {
        if (!signedIn)
            return qsTr("Signed-out workspace")
        if (activeWorkspacePrivate)
            return qsTr("Personal workspace")
        const name = cleaned(activeWorkspaceName)
        if (name !== "")
            return name
        const context = cleaned(workspaceContextText)
        return context !== "" ? context : qsTr("Team workspace")
    }
    readonly property string workspaceDetail: {
        if (!signedIn || activeWorkspacePrivate)
            return ""
        const owner = cleaned(activeWorkspaceOwnerEmail)
        return owner !== "" ? qsTr("Owner: %1").arg(owner) : qsTr("Team workspace")
    }
    readonly property string contextTooltip: workspaceDetail === ""
                                             ? workspaceTitle
                                             : workspaceTitle + "\n" + workspaceDetail
    readonly property string versionText: cleaned(appVersion) === ""
                                          ? "" : qsTr("v%1").arg(cleaned(appVersion))
    readonly property string versionTooltip: {
        const version = cleaned(appVersion)
        if (version === "")
            return ""
        const code = cleaned(appVersionCode)
        if (code !== "" && code !== "0")
            return qsTr("VorlenFile v%1 (build %2)").arg(version).arg(code)
        return qsTr("VorlenFile v%1").arg(version)
    }
    readonly property string updateLabel: updateBusy ? qsTr("Checking")
                                        : updateReadyToInstall ? qsTr("Install Update")
                                        : updateAvailable ? qsTr("Update Available")
                                        : qsTr("Check for Updates")

    function choose(key) {
        sectionSelected(key)
        closeRequested()
    }

    Rectangle {
        anchors.fill: parent
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line
    }

    CommandButton {
        id: edgeToggle
        objectName: "drawerCollapseToggle"
        z: 1
        width: 26
        height: 40
        x: drawer.width - width / 2
        anchors.verticalCenter: parent.verticalCenter
        leftPadding: 0
        rightPadding: 0
        focusPolicy: Qt.StrongFocus
        visible: drawer.collapsible
        text: drawer.collapsed ? "\u203a" : "\u2039"
        Accessible.name: drawer.collapsed ? qsTr("Expand sidebar") : qsTr("Collapse sidebar")
        // Beside the toggle, away from the drawer: above it the tooltip lay over the drawer's items.
        ToolTip {
            objectName: "drawerCollapseTip"
            visible: edgeToggle.hovered
            text: edgeToggle.Accessible.name
            x: edgeToggle.width + 6
            y: Math.round((edgeToggle.height - height) / 2)
        }
        background: Rectangle {
            radius: 8
            color: edgeToggle.down ? DesktopTheme.pressed
                                   : (edgeToggle.hovered ? DesktopTheme.hover : DesktopTheme.raised)
            border.width: edgeToggle.visualFocus ? 2 : 1
            border.color: edgeToggle.visualFocus ? drawer.accentColor : DesktopTheme.control
        }
        onClicked: drawer.collapseRequested()
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        padding: drawer.collapsed ? 7 : 18
        clip: true
        contentWidth: availableWidth
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            width: scroller.availableWidth
            height: Math.max(implicitHeight, scroller.availableHeight)
            spacing: 8

            RowLayout {
                objectName: "drawerHeader"
                Layout.fillWidth: true
                visible: !drawer.collapsed
                spacing: 12

                Item {
                    Layout.preferredWidth: 40
                    Layout.preferredHeight: 40

                    Image {
                        id: logo
                        anchors.fill: parent
                        source: "qrc:/qml/assets/vorlenfile-logo.png"
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                        visible: status === Image.Ready
                    }
                    Rectangle {
                        anchors.fill: parent
                        visible: logo.status !== Image.Ready
                        radius: 8
                        color: DesktopTheme.raised
                        border.width: 1
                        border.color: DesktopTheme.control

                        Label {
                            anchors.centerIn: parent
                            text: "VF"
                            color: drawer.accentColor
                            font.pixelSize: 14
                            font.bold: true
                        }
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 1

                    Label {
                        Layout.fillWidth: true
                        text: qsTr("VorlenFile")
                        color: DesktopTheme.ink
                        font.pixelSize: 18
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    Label {
                        id: versionLabel
                        objectName: "drawerVersion"
                        Layout.fillWidth: true
                        visible: drawer.versionText !== ""
                        text: drawer.versionText
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 11
                        elide: Text.ElideRight

                        HoverHandler {
                            id: versionHover
                        }
                        ToolTip.visible: versionHover.hovered && drawer.versionTooltip !== ""
                        ToolTip.text: drawer.versionTooltip
                    }
                }
            }

            Rectangle {
                id: statusCard
                objectName: "drawerStatusCard"
                Layout.fillWidth: true
                Layout.preferredHeight: drawer.workspaceDetail !== "" ? 96 : 78
                visible: !drawer.collapsed
                radius: 8
                color: DesktopTheme.raised
                border.width: 1
                border.color: DesktopTheme.line

                HoverHandler {
                    id: cardHover
                }
                ToolTip.visible: cardHover.hovered
                ToolTip.text: drawer.contextTooltip

                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 6

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8

                        Rectangle {
                            objectName: "drawerStatusDot"
                            Layout.preferredWidth: 8
                            Layout.preferredHeight: 8
                            radius: 4
                            color: drawer.signedIn ? drawer.accentColor : DesktopTheme.warning
                        }
                        Label {
                            objectName: "drawerStatusText"
                            Layout.fillWidth: true
                            text: drawer.cleaned(drawer.statusText)
                            textFormat: Text.PlainText
                            color: DesktopTheme.ink
                            font.pixelSize: 13
                            font.bold: true
                            elide: Text.ElideRight
                        }
                    }
                    Label {
                        objectName: "drawerWorkspaceTitle"
                        Layout.fillWidth: true
                        text: drawer.workspaceTitle
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 12
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "drawerWorkspaceDetail"
                        Layout.fillWidth: true
                        visible: drawer.workspaceDetail !== ""
                        text: drawer.workspaceDetail
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 11
                        elide: Text.ElideMiddle
                    }
                }
            }

            Label {
                Layout.fillWidth: true
                visible: !drawer.collapsed
                text: qsTr("Workspace")
                color: DesktopTheme.muted
                font.pixelSize: 11
                font.bold: true
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4

                DrawerAction {
                    objectName: "relayNavigationAction"
                    Layout.fillWidth: true
                    compact: drawer.collapsed
                    title: qsTr("Vorlen Transfer")
                    subtitle: qsTr("Live + Cloud")
                    iconSource: "qrc:/qml/assets/nav-vorlen-transfer.svg"
                    selectedIconSource: "qrc:/qml/assets/nav-vorlen-transfer-selected.svg"
                    accentColor: drawer.accentColor
                    selected: drawer.selectedSection === "relay"
                    onClicked: drawer.choose("relay")
                }
                DrawerAction {
                    objectName: "transfersNavigationAction"
                    Layout.fillWidth: true
                    compact: drawer.collapsed
                    title: qsTr("Transfers")
                    subtitle: qsTr("Active and recent work")
                    iconSource: "qrc:/qml/assets/nav-transfers.svg"
                    selectedIconSource: "qrc:/qml/assets/nav-transfers-selected.svg"
                    accentColor: DesktopTheme.info
                    selected: drawer.selectedSection === "transfers"
                    onClicked: drawer.choose("transfers")
                }
                DrawerAction {
                    objectName: "teamsNavigationAction"
                    Layout.fillWidth: true
                    compact: drawer.collapsed
                    title: qsTr("Teams")
                    subtitle: qsTr("Team workspaces")
                    iconSource: "qrc:/qml/assets/nav-teams.svg"
                    selectedIconSource: "qrc:/qml/assets/nav-teams-selected.svg"
                    accentColor: DesktopTheme.warning
                    selected: drawer.selectedSection === "teams"
                    onClicked: drawer.choose("teams")
                }
                DrawerAction {
                    objectName: "vaultNavigationAction"
                    Layout.fillWidth: true
                    compact: drawer.collapsed
                    title: qsTr("Vault")
                    subtitle: drawer.vaultSyncSafetyPending ? qsTr("Action needed")
                                                            : qsTr("Persistent storage")
                    iconSource: "qrc:/qml/assets/nav-vault.svg"
                    selectedIconSource: "qrc:/qml/assets/nav-vault-selected.svg"
                    accentColor: drawer.vaultSyncSafetyPending ? DesktopTheme.danger
                                                               : DesktopTheme.accent
                    selected: drawer.selectedSection === "vault"
                    onClicked: drawer.choose("vault")
                }
            }

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
            }

            CommandButton {
                id: menuButton
                objectName: "appMenuButton"
                Layout.fillWidth: true
                text: drawer.collapsed ? "\u2630" : qsTr("Menu \u25be")
                Accessible.name: qsTr("Menu")
                onClicked: {
                    if (appMenu.visible)
                        appMenu.close()
                    else
                        appMenu.open()
                }

                CompactMenu {
                    id: appMenu
                    objectName: "appMenu"
                    y: -height
                    margins: 8
                    width: Math.min(260, (menuButton.Window.width > 0
                                          ? menuButton.Window.width : 276) - 16)
                    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent

                    function act(signalToEmit) {
                        signalToEmit()
                        drawer.closeRequested()
                    }

                    CompactMenuItem {
                        objectName: "appMenuSettings"
                        text: qsTr("Settings")
                        onTriggered: appMenu.act(drawer.accountSettingsRequested)
                    }
                    CompactMenuItem {
                        objectName: "appMenuBilling"
                        text: qsTr("Billing")
                        onTriggered: appMenu.act(drawer.billingRequested)
                    }
                    CompactMenuItem {
                        objectName: "appMenuUpdate"
                        text: drawer.updateLabel
                        visible: drawer.updateSupported
                        height: drawer.updateSupported ? implicitHeight : 0
                        enabled: !drawer.updateBusy
                        onTriggered: appMenu.act(drawer.checkUpdatesRequested)
                    }
                    CompactMenu {
                        objectName: "appMenuHelp"
                        title: qsTr("Help")
                        margins: 8

                        CompactMenuItem {
                            objectName: "appMenuGuide"
                            text: qsTr("Help && guide")
                            onTriggered: appMenu.act(drawer.desktopGuideRequested)
                        }
                        CompactMenuItem {
                            objectName: "appMenuVerify"
                            text: qsTr("Verify encryption")
                            onTriggered: appMenu.act(drawer.verificationHelpRequested)
                        }
                    }
                    MenuSeparator {
                        contentItem: Rectangle {
                            implicitHeight: 1
                            color: DesktopTheme.line
                        }
                    }
                    CompactMenuItem {
                        objectName: "appMenuSignIn"
                        text: qsTr("Sign In")
                        visible: !drawer.signedIn
                        height: drawer.signedIn ? 0 : implicitHeight
                        onTriggered: appMenu.act(drawer.signInRequested)
                    }
                    CompactMenuItem {
                        objectName: "appMenuCreateAccount"
                        text: qsTr("Create Account")
                        visible: !drawer.signedIn
                        height: drawer.signedIn ? 0 : implicitHeight
                        onTriggered: appMenu.act(drawer.createAccountRequested)
                    }
                    CompactMenuItem {
                        objectName: "appMenuRecoverAccount"
                        text: qsTr("Recover Account")
                        visible: !drawer.signedIn
                        height: drawer.signedIn ? 0 : implicitHeight
                        onTriggered: appMenu.act(drawer.recoverAccountRequested)
                    }
                    CompactMenuItem {
                        objectName: "appMenuSignOut"
                        text: qsTr("Sign Out")
                        visible: drawer.signedIn
                        height: drawer.signedIn ? implicitHeight : 0
                        onTriggered: appMenu.act(drawer.signOutRequested)
                    }
                }
            }
        }
    }
}
