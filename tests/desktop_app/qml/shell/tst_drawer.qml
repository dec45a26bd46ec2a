import QtQuick
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// The navigation drawer alone: its texts from the cleaning rule, its card, its menu, the
// collapsed form and the choose rule.
Item {
    id: root
    width: 400
    height: 900

    Component { id: drawerComponent; AppDrawer { width: 292; height: 900 } }
    SignalSpy { id: selectedSpy; signalName: "sectionSelected" }
    SignalSpy { id: closeSpy; signalName: "closeRequested" }

    ChangeWaitTestCase {
        name: "AppDrawer"
        when: windowShown

        function cleanup() {
            compare(qmlTestSetup.takeMessages(), [])
        }

        function test_workspace_card_data() {
            return [
                { tag: "signed out", props: { signedIn: false, statusText: " Agent ready " },
                  title: "Signed-out workspace", detail: "", card: 78 },
                { tag: "personal", props: { signedIn: true, activeWorkspacePrivate: true },
                  title: "Personal workspace", detail: "", card: 78 },
                { tag: "named team", props: { signedIn: true, activeWorkspacePrivate: false,
                                              activeWorkspaceName: " Acme ",
                                              activeWorkspaceOwnerEmail: " o@x.test " },
                  title: "Acme", detail: "Owner: o@x.test", card: 96 },
                { tag: "blank name, context", props: { signedIn: true, activeWorkspacePrivate: false,
                                                       activeWorkspaceName: "  ",
                                                       workspaceContextText: "Team context" },
                  title: "Team context", detail: "Team workspace", card: 96 },
                { tag: "blank name, no context", props: { signedIn: true, activeWorkspacePrivate: false,
                                                          activeWorkspaceName: "" },
                  title: "Team workspace", detail: "Team workspace", card: 96 }
            ]
        }

        function test_workspace_card(data) {
            const drawer = createTemporaryObject(drawerComponent, root, data.props)
            compare(findChild(drawer, "drawerWorkspaceTitle").text, data.title)
            compare(drawer.workspaceDetail, data.detail)
            compare(findChild(drawer, "drawerWorkspaceDetail").visible, data.detail !== "")
            compare(findChild(drawer, "drawerStatusCard").height, data.card)
            compare(drawer.contextTooltip, data.detail === "" ? data.title
                                                              : data.title + "\n" + data.detail)
            verify(Qt.colorEqual(findChild(drawer, "drawerStatusDot").color,
                                 data.props.signedIn ? drawer.accentColor : DesktopTheme.warning))
        }

        function test_version_texts_data() {
            return [
                { tag: "code 0", version: "1.2.3", code: 0, label: "v1.2.3", tip: "VorlenFile v1.2.3" },
                { tag: "code empty", version: "1.2.3", code: "", label: "v1.2.3", tip: "VorlenFile v1.2.3" },
                { tag: "code text 0", version: "1.2.3", code: " 0 ", label: "v1.2.3", tip: "VorlenFile v1.2.3" },
                { tag: "code 42", version: " 1.2.3 ", code: 42, label: "v1.2.3",
                  tip: "VorlenFile v1.2.3 (build 42)" },
                { tag: "blank version", version: "  ", code: 42, label: "", tip: "" },
                { tag: "undefined code", version: "1.0", code: undefined, label: "v1.0",
                  tip: "VorlenFile v1.0" }
            ]
        }

        function test_version_texts(data) {
            const drawer = createTemporaryObject(drawerComponent, root,
                                                 { appVersion: data.version, appVersionCode: data.code })
            compare(drawer.versionText, data.label)
            compare(drawer.versionTooltip, data.tip)
            compare(findChild(drawer, "drawerVersion").visible, data.label !== "")
        }

        function menuItems(drawer) {
            const menu = findChild(drawer, "appMenu")
            const items = {}
            for (let i = 0; i < menu.count; ++i) {
                const item = menu.itemAt(i)
                if (item && item.objectName)
                    items[item.objectName] = item
            }
            return items
        }

        function test_menu_items_data() {
            return [
                { tag: "signed out", props: { signedIn: false }, shown: ["appMenuSignIn",
                  "appMenuCreateAccount", "appMenuRecoverAccount"], hidden: ["appMenuSignOut"] },
                { tag: "signed in", props: { signedIn: true }, shown: ["appMenuSignOut"],
                  hidden: ["appMenuSignIn", "appMenuCreateAccount", "appMenuRecoverAccount"] }
            ]
        }

        function test_menu_items(data) {
            const drawer = createTemporaryObject(drawerComponent, root, data.props)
            const items = menuItems(drawer)
            for (const name of data.shown)
                compare(items[name].height, 32, name)
            for (const name of data.hidden)
                compare(items[name].height, 0, name)
        }

        function test_update_item() {
            const drawer = createTemporaryObject(drawerComponent, root, { updateSupported: false })
            const item = menuItems(drawer)["appMenuUpdate"]
            compare(item.height, 0)
            drawer.updateSupported = true
            compare(item.height, 32)
            compare(item.text, "Check for Updates")
            drawer.updateAvailable = true
            compare(item.text, "Update Available")
            drawer.updateReadyToInstall = true
            compare(item.text, "Install Update")
            drawer.updateBusy = true
            compare(item.text, "Checking")
            verify(!item.enabled)
        }

        function test_menu_action_emits_then_closes() {
            const drawer = createTemporaryObject(drawerComponent, root)
            const order = []
            drawer.billingRequested.connect(() => order.push("billing"))
            drawer.closeRequested.connect(() => order.push("close"))
            mouseClick(findChild(drawer, "appMenuButton"))
            const menu = findChild(drawer, "appMenu")
            tryCompare(menu, "opened", true)
            mouseClick(menuItems(drawer)["appMenuBilling"])
            compare(order, ["billing", "close"])
            tryCompare(menu, "visible", false)
        }

        function test_vault_safety_pending() {
            const drawer = createTemporaryObject(drawerComponent, root,
                                                 { vaultSyncSafetyPending: true, selectedSection: "vault" })
            const vault = findChild(drawer, "vaultNavigationAction")
            compare(vault.subtitle, "Action needed")
            verify(Qt.colorEqual(findChild(vault, "navigationBadge").color, DesktopTheme.danger))
        }

        function test_collapsed() {
            const drawer = createTemporaryObject(drawerComponent, root,
                                                 { collapsed: true, collapsible: true, width: 72 })
            verify(!findChild(drawer, "drawerHeader").visible)
            verify(!findChild(drawer, "drawerStatusCard").visible)
            compare(findChild(drawer, "appMenuButton").text, "\u2630")
            const toggle = findChild(drawer, "drawerCollapseToggle")
            compare(toggle.text, "\u203a")
            compare(toggle.Accessible.name, "Expand sidebar")
            const relay = findChild(drawer, "relayNavigationAction")
            verify(relay.compact)
            verify(!findChild(relay, "navigationLabels").visible)
            verify(findChild(relay, "navigationBadge").visible)
            mouseMove(relay, 20, 20)
            tryCompare(relay, "hovered", true)
            let collapses = 0
            drawer.collapseRequested.connect(() => collapses += 1)
            mouseClick(toggle)
            compare(collapses, 1)
        }

        function test_selected_entry_clicked_again() {
            const drawer = createTemporaryObject(drawerComponent, root, { selectedSection: "teams" })
            selectedSpy.target = drawer
            closeSpy.target = drawer
            selectedSpy.clear()
            closeSpy.clear()
            mouseClick(findChild(drawer, "teamsNavigationAction"))
            compare(selectedSpy.count, 1)
            compare(selectedSpy.signalArguments[0][0], "teams")
            compare(closeSpy.count, 1)
        }

        function test_undefined_and_markup_texts() {
            const drawer = createTemporaryObject(drawerComponent, root,
                                                 { statusText: "<img src='https://x/'>",
                                                   signedIn: true, activeWorkspacePrivate: false,
                                                   activeWorkspaceName: "<b>Team</b>" })
            const status = findChild(drawer, "drawerStatusText")
            compare(status.textFormat, Text.PlainText)
            compare(status.text, "<img src='https://x/'>")
            compare(findChild(drawer, "drawerWorkspaceTitle").text, "<b>Team</b>")
            compare(drawer.cleaned(undefined), "")
            compare(drawer.cleaned(null), "")
        }
    }
}
