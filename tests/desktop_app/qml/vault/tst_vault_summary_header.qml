import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// The summary header: hidden on the browser, folding by rule until the user toggles it, its
// texts per sign-in and key-material state, its three actions and the tile columns.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultSummaryHeader"

        function header() { return item("vaultSummaryHeader") }

        // Shown, laid out and drawn before anything in it is clicked.
        function settle() {
            waitForFrame(host.contentItem)
            tryVerify(() => !item("vaultSummaryHeader").visible || item("vaultSummaryToggle").width === 38)
        }

        // The browser, where the screen opens, has no summary: it is made on the first other
        // page, then kept and hidden on the way back.
        function test_hidden_on_the_browser() {
            make({ signedIn: true })
            compare(findChild(screen, "vaultSummaryHeader"), null)
            compare(findChild(screen, "vaultPanelSwitchRow"), null)
            screen.showPanel("links")
            settle()
            verify(header().visible)
            verify(header().height > 0)
            const made = header()
            screen.showPanel("browser")
            compare(made.visible, false)
            screen.showPanel("activity")
            compare(header(), made)
            verify(made.visible)
        }

        function test_states_data() {
            return [
                { tag: "signed out", values: { signedIn: false, vaultActiveWorkspaceDetail: "held" }, collapsed: true,
                  status: "Signed out", headline: "Sign in to load Vault workspaces",
                  subline: "Vault is persistent storage. Zazuv remains separate.", refresh: "Sign In", key: false },
                { tag: "locked", values: { signedIn: true, vaultActiveWorkspaceDetail: "Private - 2 Vaults" }, collapsed: false,
                  status: "Key material locked", headline: "Browse encrypted storage", subline: "Private - 2 Vaults",
                  refresh: "Refresh", key: true, keyText: "Unlock Key Material" },
                { tag: "unlocked", values: { signedIn: true, vaultKeyMaterialUnlocked: true, vaultActiveWorkspaceDetail: "Private" },
                  collapsed: true, status: "Key material unlocked", headline: "Browse encrypted storage", subline: "Private",
                  refresh: "Refresh", key: true, keyText: "Lock Key Material" }
            ]
        }

        function test_states(data) {
            make(data.values)
            screen.showPanel("links")
            settle()
            compare(screen.vaultSummaryCollapsed, data.collapsed)
            compare(item("vaultSummaryBody").visible, !data.collapsed)
            compare(item("vaultSummaryStatus").text, data.status)
            compare(item("vaultSummaryToggle").contentItem.text, data.collapsed ? ">" : "v")
            compare(item("vaultSummaryCollapsedDetail").visible, data.collapsed && data.values.signedIn)
            if (data.collapsed)
                mouseClick(item("vaultSummaryToggle"))
            compare(item("vaultSummaryHeadline").text, data.headline)
            compare(item("vaultSummarySubline").text, data.subline)
            compare(item("vaultSummaryRefreshButton").text, data.refresh)
            compare(item("vaultSummaryKeyButton").visible, data.key)
            compare(item("vaultSummaryNewVaultButton").visible, data.key)
            if (data.keyText)
                compare(item("vaultSummaryKeyButton").text, data.keyText)
        }

        function test_toggle_replaces_the_rule() {
            make({ signedIn: true })
            screen.showPanel("links")
            settle()
            compare(screen.vaultSummaryCollapsed, false)
            mouseClick(item("vaultSummaryToggle"))
            compare(screen.vaultSummaryCollapsed, true)
            settle()
            fake.vaultKeyMaterialUnlocked = true
            fake.vaultKeyMaterialUnlocked = false
            compare(screen.vaultSummaryCollapsed, true)
            mouseClick(item("vaultSummaryToggle"))
            compare(screen.vaultSummaryCollapsed, false)
        }

        function test_actions_data() {
            return [
                { tag: "refresh", values: { signedIn: true }, button: "vaultSummaryRefreshButton", call: "vaultRefresh" },
                { tag: "lock", values: { signedIn: true, vaultKeyMaterialUnlocked: true }, button: "vaultSummaryKeyButton", call: "vaultLock" },
                { tag: "unlock", values: { signedIn: true }, button: "vaultSummaryKeyButton", opens: "unlockDialog" },
                { tag: "new vault", values: { signedIn: true }, button: "vaultSummaryNewVaultButton", opens: "createVaultDialog" },
                { tag: "sign in", values: { signedIn: false }, button: "vaultSummaryRefreshButton", signal: true }
            ]
        }

        function test_actions(data) {
            make(data.values)
            screen.showPanel("links")
            settle()
            screen.vaultSummaryCollapsed = false
            settle()
            fake.standInCalls = []
            const signIn = spy(screen, "signInRequested")
            mouseClick(item(data.button))
            if (data.call)
                compare(callNames(), [data.call])
            if (data.opens)
                tryCompare(dialog(data.opens), "opened", true)
            if (data.signal)
                compare(signIn.count, 1)
        }

        function test_busy_states() {
            make({ signedIn: true })
            screen.showPanel("links")
            settle()
            fake.vaultLoading = true
            compare(item("vaultSummaryRefreshButton").enabled, false)
            fake.vaultLoading = false
            screen.settingsSavePending = true
            compare(item("vaultSummaryRefreshButton").enabled, false)
            screen.settingsSavePending = false
            fake.vaultActionBusy = true
            compare(item("vaultSummaryKeyButton").enabled, false)
            compare(item("vaultSummaryNewVaultButton").enabled, false)
            verify(item("vaultSummaryKeyButton").visible)
        }

        function test_tiles_data() {
            return [
                { tag: "1100", width: 1100, columns: 4 },
                { tag: "1099", width: 1099, columns: 2 },
                { tag: "620", width: 620, columns: 2 },
                { tag: "619", width: 619, columns: 1 }
            ]
        }

        function test_tiles(data) {
            make({ signedIn: true }, { windowWidth: data.width })
            screen.showPanel("links")
            settle()
            compare(item("vaultSummaryTiles").columns, data.columns)
            compare(item("vaultWorkspacesTile").value, "0")
            compare(item("vaultWorkspacesTile").detail, "None loaded")
            compare(item("vaultStorageTile").value, "Not loaded")
            compare(item("vaultStorageTile").muted, true)
            compare(item("vaultFoldersTile").muted, true)
        }

        function test_tiles_follow_the_vault() {
            make({ signedIn: true, vaultUnlocked: true, vaultActiveWorkspaceName: "Finance", vaultWorkspaceCount: 2,
                   vaultStorageText: "1.2 GiB", vaultFolderCount: 3, vaultFileCount: 9,
                   vaultContentsText: "3 folders - 9 files", vaultActiveSharedScope: true })
            screen.showPanel("links")
            settle()
            compare(item("vaultWorkspacesTile").value, "2")
            compare(item("vaultWorkspacesTile").detail, "Finance")
            compare(item("vaultStorageTile").value, "1.2 GiB")
            compare(item("vaultFoldersTile").value, "3")
            compare(item("vaultFoldersTile").detail, "3 folders - 9 files")
            compare(item("vaultFoldersTile").muted, false)
            compare(item("vaultFilesTile").value, "9")
            compare(item("vaultFilesTile").detail, "Shared scope")
        }
    }
}
