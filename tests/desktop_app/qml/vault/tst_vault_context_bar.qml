import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "../teams/TeamsTestSupport.js" as Support

// The browser's context bar and tabs, the switch row of the other panels, the admin error
// banner and the error box that shows a failure where the browser is hidden.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultContextBar"

        function popup() { return item("vaultBrowserContextPopup") }
        function openPopup() {
            mouseClick(item("vaultBrowserContextButton"))
            tryCompare(popup(), "opened", true)
        }

        function test_tabs_data() {
            return [
                { tag: "signed out", signedIn: false, enabled: [true, false, false, false, false] },
                { tag: "signed in", signedIn: true, enabled: [true, true, true, true, true] }
            ]
        }

        function test_tabs(data) {
            make({ signedIn: data.signedIn })
            const ids = ["browser", "links", "activity", "settings", "vault_intake"]
            for (let i = 0; i < ids.length; ++i)
                compare(item("vaultBrowserTab_" + ids[i]).enabled, data.enabled[i], ids[i])
            compare(item("vaultBrowserTab_browser").contentItem.color, DesktopTheme.accentText)
            if (!data.signedIn)
                return
            mouseClick(item("vaultBrowserTab_links"))
            compare(screen.activePanel, "links")
            compare(calls("vaultRefreshPanel"), [["vaultRefreshPanel", "links", false]])
            compare(item("vaultBrowserContextBar").visible, false)
            compare(item("vaultBrowserContextBar").implicitHeight, 0)
            verify(item("vaultPanelSwitchRow").visible)
            compare(item("vaultPanelSwitch_links").variant, "primary")
            mouseClick(item("vaultPanelSwitch_browser"))
            compare(screen.activePanel, "browser")
        }

        function test_switch_row_signed_out() {
            make({ signedIn: false })
            screen.showPanel("vault_intake")
            const expected = { browser: true, links: false, activity: false, settings: false, vault_intake: true }
            for (const id in expected)
                compare(item("vaultPanelSwitch_" + id).enabled, expected[id], id)
        }

        function test_popup_signed_out() {
            make({ signedIn: false })
            openPopup()
            compare(item("vaultContextDetail").text, "Sign in to load Vault workspaces")
            compare(item("vaultContextRefreshButton").text, "Sign In")
            compare(item("vaultContextKeyButton").visible, false)
            const signIn = spy(screen, "signInRequested")
            mouseClick(item("vaultContextRefreshButton"))
            compare(signIn.count, 1)
            tryCompare(popup(), "visible", false)
        }

        function test_popup_actions_data() {
            return [
                { tag: "refresh", button: "vaultContextRefreshButton", unlocked: false, call: "vaultRefresh" },
                { tag: "lock", button: "vaultContextKeyButton", unlocked: true, text: "Lock", call: "vaultLock" },
                { tag: "unlock", button: "vaultContextKeyButton", unlocked: false, text: "Unlock", unlockOpens: true }
            ]
        }

        function test_popup_actions(data) {
            make({ signedIn: true, vaultKeyMaterialUnlocked: data.unlocked, vaultActiveWorkspaceDetail: "<b>3 vaults</b>",
                   vaultStorageText: "", vaultWorkspaceCount: 3, vaultFolderCount: 4, vaultFileCount: 12 })
            openPopup()
            compare(item("vaultContextDetail").text, "<b>3 vaults</b>")
            compare(item("vaultContextDetail").textFormat, Text.PlainText)
            const values = Support.findAll(popup().contentItem, "vaultContextValue").map(v => v.text)
            compare(values, ["3", "Not loaded", "4", "12"])
            const button = item(data.button)
            if (data.text)
                compare(button.text, data.text)
            mouseClick(button)
            tryCompare(popup(), "visible", false)
            if (data.call)
                compare(callNames(), [data.call])
            if (data.unlockOpens)
                tryCompare(dialog("unlockDialog"), "opened", true)
        }

        function test_popup_closes_on_escape_and_second_click() {
            make({ signedIn: true })
            openPopup()
            keyClick(Qt.Key_Escape)
            tryCompare(popup(), "visible", false)
            openPopup()
            mouseClick(item("vaultBrowserContextButton"))
            tryCompare(popup(), "visible", false)
        }

        function test_context_button_width_data() {
            return [
                { tag: "short name", name: "A", width: 176 },
                { tag: "long name", name: "A very long vault workspace name that keeps going and going", width: 280 },
                { tag: "no name", name: "", width: 176, label: "Vault" }
            ]
        }

        function test_context_button_width(data) {
            make({ signedIn: true, vaultActiveWorkspaceName: data.name })
            const button = item("vaultBrowserContextButton")
            compare(button.width, data.width)
            compare(item("vaultBrowserContextName").text, data.label || data.name)
            compare(button.Accessible.description, "Vault workspace and key material details")
        }

        function test_narrow_window_wraps_the_tabs() {
            make({ signedIn: true }, { windowWidth: 420 })
            const bar = item("vaultBrowserContextBar")
            tryVerify(() => bar.height > 42)
            compare(bar.height, item("vaultBrowserTabRow").implicitHeight)
        }

        function test_error_banners_data() {
            return [
                { tag: "browser", panel: "browser", admin: false, error: false },
                { tag: "links", panel: "links", admin: false, error: true },
                { tag: "activity", panel: "activity", admin: true, error: true },
                { tag: "settings", panel: "settings", admin: true, error: true },
                { tag: "vault intake", panel: "vault_intake", admin: true, error: true }
            ]
        }

        function test_error_banners(data) {
            make({ signedIn: true, vaultAdminError: "<img src='https://x/'> admin", vaultError: "Could not copy the link." })
            screen.showPanel(data.panel)
            compare(item("vaultAdminErrorBanner").visible, data.admin)
            compare(item("vaultErrorBox").visible, data.error)
            compare(findChild(item("vaultAdminErrorBanner"), "vaultErrorBoxText").textFormat, Text.PlainText)
        }

        function test_sign_out_on_settings_keeps_the_panel_choice() {
            make({ signedIn: true })
            screen.showPanel("settings")
            fake.signedIn = false
            compare(screen.activePanel, "settings")
            compare(item("vaultPanelSwitch_settings").variant, "primary")
            compare(item("vaultPanelSwitch_settings").enabled, false)
            compare(item("vaultSettingsPanel").visible, false)
        }
    }
}
