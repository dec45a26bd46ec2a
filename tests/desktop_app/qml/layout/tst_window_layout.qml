import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0
import "../shell"
import "../teams/TeamsTestSupport.js" as Teams

// Every screen and dialog of the window as a user meets it, at the smallest size it is used at,
// the default and a large one: no two texts or controls drawn over each other, no enabled
// control out of reach, no text cut although it has room, and the vault's rows left where they
// are when something is selected. VF_LAYOUT_SIZE ("1024x700") keeps one size, so ctest can run
// the sizes side by side. A screenshot of each screen and size goes to test-artifacts/screens.
Item {
    id: root

    Component { id: standInComponent; WindowStandIn {} }

    ChangeWaitTestCase {
        id: test
        name: "WindowLayout"
        when: windowShown

        property var window: null
        property var found: []
        property string size: ""

        function init() {
            found = []
        }

        function cleanup() {
            if (window) {
                qmlTestSetup.destroyWindow(window)
                window = null
            }
            wait(0)
            qmlTestSetup.setVaultWorkspaceRows([], "")
            qmlTestSetup.setVaultEntryRows([], "", [])
            qmlTestSetup.setTransferQueueRows([])
            Teams.clear()
            compare(qmlTestSetup.takeMessages(), [])
        }

        function sizes() {
            const all = [[1024, 700], [1180, 760], [1440, 900]]
            const only = qmlTestSetup.environment("VF_LAYOUT_SIZE")
            const table = []
            for (const s of all)
                if (only === "" || only === s[0] + "x" + s[1])
                    table.push({ tag: s[0] + "x" + s[1], width: s[0], height: s[1] })
            return table
        }

        function waitForFrame() {
            verify(qmlTestSetup.waitForFrame(window.contentItem), "no frame drawn")
        }

        function child(name) {
            const item = findChild(window.contentItem, name) || findChild(window.Overlay.overlay, name)
            verify(item, name)
            return item
        }

        // A dialog a screen declares: a popup among its objects, not among its items.
        function declared(parent, name) {
            const list = parent.data !== undefined ? parent.data : []
            for (let i = 0; i < list.length; ++i) {
                const object = list[i]
                if (!object)
                    continue
                if (object.objectName === name)
                    return object
                const inner = object instanceof Item ? declared(object, name) : null
                if (inner)
                    return inner
            }
            return null
        }

        function screenDialog(screenName, name) {
            const dialog = declared(child(screenName), name)
            verify(dialog, name)
            return dialog
        }

        function resize(data) {
            size = data.width + "x" + data.height
            window.width = data.width
            window.height = data.height
            tryCompare(window, "width", data.width)
            tryCompare(window, "height", data.height)
        }

        // Records what is wrong with the window now, under `scope` when a modal dialog is open:
        // overlaps, reach and cut texts, lists opening with empty space above their first row,
        // and a dialog's own controls cut by its frame.
        function check(name, scope) {
            waitForFrame()
            let problems = qmlTestSetup.layoutProblems(window, scope || null)
                .concat(qmlTestSetup.listGapProblems(window, scope || null))
            if (scope)
                problems = problems.concat(qmlTestSetup.cutControls(window, scope))
            verify(qmlTestSetup.saveScreenshot(window, "layout-" + name + "-" + size + ".png") !== "")
            for (const problem of problems)
                found = found.concat([name + ": " + problem])
        }

        function finish() {
            verify(found.length === 0, "\n" + found.join("\n"))
        }

        // Rests the pointer on every control and hover area in turn (under `scope` when a modal
        // dialog is open): what a hover opens, a tooltip or a popup, covers no other control.
        function hoverSweep(name, scope) {
            qmlTestSetup.quickToolTips(window)
            const before = qmlTestSetup.openPopupItems(window)
            const targets = qmlTestSetup.hoverTargets(window, scope || null)
            verify(targets.length > 0, name + ": nothing to hover")
            for (const target of targets) {
                if (!target.visible)
                    continue
                mouseMove(target, target.width / 2, target.height / 2)
                qmlTestSetup.quickToolTips(window)
                waitForFrame()
                for (const problem of qmlTestSetup.hoverPopupProblems(window, target, before, scope || null))
                    found = found.concat([name + ": " + problem])
                mouseMove(window.contentItem, window.width - 2, window.height - 2)
                tryVerify(() => qmlTestSetup.openPopupItems(window).length <= before.length, 3000,
                          name + ": a popup stayed open after the pointer left")
            }
        }

        // Texts and controls under `item` that a frame around them cuts.
        function whole(name, item) {
            waitForFrame()
            for (const problem of qmlTestSetup.cutControls(window, item, true))
                found = found.concat([name + ": " + problem])
        }

        function openDialog(dialog) {
            dialog.open()
            tryCompare(dialog, "opened", true)
            tryCompare(dialog, "opacity", 1)
        }

        function closeDialog(dialog) {
            dialog.close()
            tryCompare(dialog, "visible", false)
        }

        // Main.qml on the real controller, the scripted agent publishing `sections`.
        function openReal(data, sections) {
            qmlTestSetup.makeController(true)
            window = qmlTestSetup.createWindow(desktopController)
            verify(window)
            tryCompare(window, "visible", true)
            tryCompare(desktopController, "agentStatusText", "Agent ready", 10000)
            publish(sections)
            resize(data)
        }

        function publish(sections) {
            const sequence = qmlTestSetup.agentPublish(sections)
            tryVerify(() => desktopController.agentLastSequence >= sequence, 10000)
        }

        function openStandIn(data, values) {
            const fake = createTemporaryObject(standInComponent, test, values)
            window = qmlTestSetup.createWindow(fake)
            verify(window)
            tryCompare(window, "visible", true)
            resize(data)
            return fake
        }

        function signedOut() {
            return { session: { restore_checked: true, signed_in: false, email: "" } }
        }

        function entries() {
            const made = [
                { object_id: "d1", name: "2026", type: "folder", type_label: "Folder", metadata_available: true },
                { object_id: "d2", name: "Receipts", type: "folder", type_label: "Folder", metadata_available: true }
            ]
            for (let i = 1; i <= 12; ++i)
                made.push({ object_id: "f" + i, name: "quarterly-report-" + i + ".pdf", type: "file",
                            type_label: "PDF", size_label: i + ".2 MiB", metadata_available: true })
            return made
        }

        function syncRoot(extra) {
            return Object.assign({ sync_root_id: "r1", workspace_id: "w1", vault_id: "vault-w1",
                                   scope_object_id: "root-w1", local_path: "/home/ana/Vault Folder",
                                   enabled: true, paused: false, read_only: false }, extra || {})
        }

        // Vault Sync of w1: "off" offered but not enabled, "enabled", "paused" or "review".
        function sync(state) {
            const made = { context_workspace_id: "w1", context_loading: false, context_error: "",
                           entitlements_loaded: true, vault_sync_enabled: true, billing_enabled: true,
                           root_loaded: false, busy: false, read_only: false, local_path: "",
                           status_text: "", error: "" }
            if (state === "off")
                return made
            Object.assign(made, { root_loaded: true, root: syncRoot({ paused: state !== "enabled" }),
                                  local_path: "/home/ana/Vault Folder",
                                  status_text: state === "enabled" ? "Vault Sync is current" : "" })
            if (state === "review")
                Object.assign(made, { safety_pending: true, safety_event: {
                    pending: true, sync_root_id: "r1", workspace_id: "w1", vault_id: "vault-w1",
                    reason: "empty-tracked-local-scan", fingerprint: "fp-1", title: "Review Vault Sync",
                    message: "12 files went missing from the synced folder.",
                    local_path: "/home/ana/Vault Folder", affected_count: 12, tracked_file_items: 12,
                    remote_items: 12, created_at: "1700000000" } })
            return made
        }

        function signedIn(syncState) {
            const workspace = id => ({ workspace_id: id, vault_id: "vault-" + id, name: "Vault " + id,
                                       scope_label: "Personal", root_object_id: "root-" + id })
            return {
                session: { restore_checked: true, signed_in: true, email: "ana@example.test" },
                vault: { workspaces: [workspace("w1"), workspace("w2")], selected_workspace_id: "w1",
                         unlocked: true, key_material_unlocked: true, current_object_id: "root-w1",
                         browser_loaded: true,
                         browser: { vault_id: "vault-w1", current_object_id: "root-w1",
                                    folder_tree: [{ object_id: "root-w1", label: "" }], entries: entries() },
                         sync: sync(syncState) }
            }
        }

        function showSection(section) {
            window.selectSection(section)
            waitForFrame()
        }

        function vault() { return child("vaultWorkspace") }

        function rowsOf(list) {
            const rows = []
            for (let i = 0; i < list.count; ++i) {
                const row = list.itemAtIndex(i)
                if (row && row.visible) {
                    const at = row.mapToItem(null, 0, 0)
                    rows.push(i + "@" + Math.round(at.y))
                }
            }
            return rows
        }

        // A click on row `index`, brought into view first, selects it; the card that comes
        // above the list leaves every row where it was, unless the card's room would hide the
        // clicked row: then every row moves down by just what keeps that row whole in view.
        function selectRowInPlace(name, index) {
            const list = vault().browserPanelItem.entryList
            list.positionViewAtIndex(index, ListView.Contain)
            waitForFrame()
            const before = rowsOf(list)
            const listTop = list.mapToItem(null, 0, 0).y
            const clicked = list.itemAtIndex(index)
            const clickedTop = clicked ? clicked.mapToItem(null, 0, 0).y : listTop
            selectRow(index)
            waitForFrame()
            const newTop = list.mapToItem(null, 0, 0).y
            const allowed = Math.max(0, Math.round(newTop - clickedTop))
            // Rows the list made or dropped meanwhile aside.
            const after = rowsOf(list).filter(row => before.some(
                kept => kept.split("@")[0] === row.split("@")[0]))
            const kept = before.filter(row => after.some(now => now.split("@")[0] === row.split("@")[0]))
            const moved = kept.length !== after.length || kept.some((row, i) => Math.abs(
                Number(after[i].split("@")[1]) - Number(row.split("@")[1]) - allowed) > 1)
            if (moved)
                found = found.concat([name + ": the rows moved from " + kept + " to " + after
                                      + " (by " + allowed + " at most, to keep row " + index + " in view)"])
            selectedRowShown(name)
        }

        // The selected row lies whole inside the list's view, where nothing covers it.
        function selectedRowShown(name) {
            const list = vault().browserPanelItem.entryList
            const index = desktopController.vaultSelectedEntryIndex
            const row = index >= 0 ? list.itemAtIndex(index) : null
            const top = row ? row.mapToItem(list, 0, 0).y : -1
            if (!row || !row.visible || top < -0.5 || top + row.height > list.height + 0.5)
                found = found.concat([name + ": the selected row " + index + " is out of view at "
                                      + top + " of a list " + list.height + " high"])
        }

        function selectRow(index) {
            const list = vault().browserPanelItem.entryList
            const row = list.itemAtIndex(index)
            verify(row, "row " + index)
            mouseClick(row, 120, row.height / 2)
            tryVerify(() => desktopController.vaultSelectedEntryIndex === index, 5000,
                      "row " + index + " selected, not " + desktopController.vaultSelectedEntryIndex)
        }

        function test_signed_out_data() { return sizes() }
        function test_signed_out(data) {
            openReal(data, signedOut())
            for (const section of ["relay", "transfers", "teams", "vault"]) {
                showSection(section)
                check(section + "-signed-out")
            }
            showSection("transfers")
            mouseClick(child("transfersCloudTab"))
            check("transfers-cloud-signed-out")
            showSection("vault")
            vault().showPanel("vault_intake")
            check("vault-intake-signed-out")
            vault().showPanel("browser")

            const signIn = child("signInDialog")
            window.openSignInDialog()
            tryCompare(signIn, "opened", true)
            tryCompare(signIn, "opacity", 1)
            check("sign-in", signIn.contentItem)
            mouseClick(findChild(signIn.contentItem, "registrationToggle"))
            check("create-account", signIn.contentItem)
            closeDialog(signIn)

            const update = child("updateDialog")
            openDialog(update)
            check("update", update.contentItem)
            closeDialog(update)
            finish()
        }

        function test_settings_data() { return sizes() }
        function test_settings(data) {
            openReal(data, signedIn("enabled"))
            const settings = child("appSettingsDialog")
            openDialog(settings)
            check("settings", settings.contentItem)
            for (const section of ["performance", "device", "account", "advanced", "appearance"]) {
                settings.openSection(section, null)
                tryCompare(settings, "sectionOpen", true)
                const drawer = findChild(settings.contentItem, "settingsSectionDrawer")
                tryVerify(() => Math.abs(drawer.x) <= 0.5 && !settings.slideRunning)
                check("settings-" + section, settings.contentItem)
                if (section === "appearance")
                    hoverSweep("settings-appearance-hover", settings.contentItem)
                settings.goBack()
                tryCompare(drawer, "visible", false)
            }
            closeDialog(settings)
            finish()
        }

        function test_signed_in_sections_data() { return sizes() }
        function test_signed_in_sections(data) {
            // A live send under way, its link ready to copy: the row a user reaches for next.
            const sections = signedIn("enabled")
            sections.relay = { transfers: [
                { transfer_id: "t1", direction: "send", state: "running", file_name: "holiday-photos.zip",
                  bytes_total: 40000000, bytes_done: 12000000,
                  share_url: "https://relay.example.test/r/t1#k=1" }] }
            sections.transfer_queue = { relay_records: [
                { queue_id: "q1", product: "relay", direction: "send", state: "running",
                  transfer_id: "t1", file_name: "holiday-photos.zip" }], vault_records: [] }
            openReal(data, sections)
            for (const section of ["relay", "transfers", "teams"]) {
                showSection(section)
                check(section + "-signed-in")
            }
            // The notice of the started send, over the screens it comes up on.
            for (const section of ["relay", "transfers"]) {
                showSection(section)
                window.showTransferStartedToast(qsTr("Copy your link from the highlighted transfer."))
                tryCompare(child("transferStartedToast"), "opacity", 1)
                check(section + "-send-toast")
                window.hideTransferStartedToast()
                tryCompare(child("transferStartedToast"), "visible", false)
            }
            showSection("vault")
            const create = vault().dialogNamed("createVaultDialog")
            openDialog(create)
            check("create-vault", create.contentItem)
            closeDialog(create)
            const unlock = vault().dialogNamed("unlockDialog")
            unlock.openForKeyMaterial()
            tryCompare(unlock, "opened", true)
            check("vault-unlock", unlock.contentItem)
            closeDialog(unlock)
            // The vault's own dialogs, each as it first opens.
            for (const name of ["createFolderDialog", "renameDialog", "deleteDialog", "shareDialog",
                                "vaultDeleteActionDialog", "vaultFolderUploadConfirmDialog",
                                "vaultSyncTrashRestoreDialog", "vaultSyncTrashEmptyDialog",
                                "verificationExportWarning", "settingsWorkspaceDiscardDialog",
                                "settingsReloadDiscardDialog", "settingsOverwriteDialog"]) {
                const dialog = vault().dialogNamed(name)
                verify(dialog, name)
                openDialog(dialog)
                check("vault-" + name, dialog.contentItem)
                closeDialog(dialog)
            }
            // The relay screen's and the Cloud tab's own dialogs.
            for (const entry of [["relay", "relayFilePassDialog"], ["relay", "relayDownloadPasswordDialog"],
                                 ["relay", "relayPolicyAcceptanceDialog"],
                                 ["transfers", "cloudTransferRevokeDialog"], ["transfers", "cloudTransferEditDialog"]]) {
                showSection(entry[0])
                const dialog = screenDialog(entry[0] + "Workspace", entry[1])
                openDialog(dialog)
                check(entry[1], dialog.contentItem)
                closeDialog(dialog)
            }
            // The window's Vault Sync dialogs and the confirmation before a cancel.
            for (const name of ["vaultSyncReviewDialog", "vaultSyncSafetyDialog", "cancelConfirmDialog"]) {
                const dialog = child(name)
                openDialog(dialog)
                check(name, dialog.contentItem)
                closeDialog(dialog)
            }
            finish()
        }

        function test_vault_tabs_data() { return sizes() }
        // Every text shown under `item`.
        function textsUnder(item) {
            let made = []
            if (!item.visible)
                return made
            if (typeof item.text === "string" && item.contentWidth !== undefined && item.text !== "")
                made.push(item.text)
            for (let i = 0; i < item.children.length; ++i)
                made = made.concat(textsUnder(item.children[i]))
            return made
        }

        // The panels' row of tabs stands on the screen where the browser has its own, however
        // tall the summary; the summary speaks of the vault as it is now.
        function tabsInPlace(name, browserTop) {
            const screen = vault()
            const row = screen.activePanel === "browser" ? child("vaultBrowserTabRow")
                                                          : child("vaultPanelSwitchRow")
            const top = Math.round(row.mapToItem(screen, 0, 0).y)
            if (Math.abs(top - browserTop) > 1)
                found = found.concat([name + ": the tabs moved from y " + browserTop + " to " + top])
            if (screen.activePanel === "browser")
                return
            const stale = textsUnder(child("vaultSummaryHeader")).filter(
                text => text.indexOf("Unlock key material") >= 0 || text.indexOf("Key material locked") >= 0)
            if (stale.length > 0)
                found = found.concat([name + ": the unlocked vault's summary says " + stale])
        }

        function test_vault_tabs(data) {
            // Chosen while the key material was locked, then unlocked: as a user meets it.
            const locked = signedIn("enabled")
            Object.assign(locked.vault, { unlocked: false, key_material_unlocked: false,
                                          browser_loaded: false, browser: {} })
            openReal(data, locked)
            publish(signedIn("enabled"))
            showSection("vault")
            const screen = vault()
            // Measured from the screen's top: the window's header above it is lower on the
            // browser by design.
            const browserTop = Math.round(child("vaultBrowserTabRow").mapToItem(screen, 0, 0).y)
            check("vault-browser")
            selectRowInPlace("vault-select-first", 0)
            selectRowInPlace("vault-select", 3)
            check("vault-browser-selected")
            for (const expanded of [false, true]) {
                if (screen.selectedDetailsExpanded !== expanded)
                    screen.toggleSelectedDetails()
                // The summary open the second time round: the tallest it gets.
                screen.vaultSummaryCollapsed = !expanded
                const suffix = expanded ? "-expanded" : "-collapsed"
                check("vault-browser" + suffix)
                selectedRowShown("vault-browser" + suffix)
                // Opened, the card shows every value whole (Size and Updated among them).
                whole("vault-browser-details" + suffix, child("vaultSelectionDetails"))
                if (expanded)
                    verify(findChild(child("vaultSelectionDetails"), "selectedDetailsGrid").visible)
                for (const panel of ["links", "activity", "settings", "vault_intake", "browser"]) {
                    screen.showPanel(panel)
                    check("vault-" + panel + suffix)
                    tabsInPlace("vault-" + panel + suffix, browserTop)
                }
                selectedRowShown("vault-back-to-browser" + suffix)
                // Another row, with the card as it is: nothing moves under the pointer.
                selectRowInPlace("vault-select-again" + suffix, expanded ? 2 : 4)
                check("vault-browser-reselected" + suffix)
            }
            finish()
        }

        function test_vault_sync_data() {
            const table = []
            for (const s of sizes())
                for (const state of ["off", "enabled", "paused", "review"])
                    table.push(Object.assign({ state: state }, s, { tag: state + " " + s.tag }))
            return table
        }
        function test_vault_sync(data) {
            openReal(data, signedIn(data.state))
            showSection("vault")
            check("vault-sync-" + data.state)
            // Rows below the fold show a scroll bar, so a user knows they are there.
            const list = vault().browserPanelItem.entryList
            if (list.contentHeight > list.height && !child("vaultEntryScrollBar").visible)
                found = found.concat(["vault-sync-" + data.state + ": rows below the fold and no scroll bar"])
            if (data.state === "enabled") {
                syncStatusInline("vault-sync-enabled")
                hoverSweep("vault-sync-enabled-hover")
                syncActionsLookEnabled("vault-sync-enabled-actions")
                // The narrowest window the window allows keeps them in the bar as well.
                resize({ width: 900, height: data.height })
                waitForFrame()
                syncStatusInline("vault-sync-enabled-900")
                verify(qmlTestSetup.saveScreenshot(window, "layout-vault-sync-enabled-" + size + ".png") !== "")
            }
            selectRowInPlace("vault-sync-" + data.state, 1)
            check("vault-sync-" + data.state + "-selected")
            finish()
        }

        // The status and the folder stand in the bar itself, whole, at every size.
        function syncStatusInline(name) {
            const status = child("vaultSyncStatusText")
            const folder = child("vaultSyncFolderText")
            if (!status.visible || status.text !== "Vault Sync is current" || status.truncated)
                found = found.concat([name + ": the status is not shown whole in the bar (\"" + status.text
                                      + "\", shown " + status.visible + ")"])
            if (!folder.visible || folder.text.indexOf("Vault Folder") < 0 || folder.truncated)
                found = found.concat([name + ": the folder is not shown whole in the bar (\"" + folder.text
                                      + "\", shown " + folder.visible + ")"])
        }

        // Opened, the Vault Sync actions popup draws each enabled button unlike a disabled one.
        function syncActionsLookEnabled(name) {
            const button = child("vaultSyncActionsButton")
            mouseClick(button)
            const popup = child("vaultSyncStatusSlot").actionsPopup
            tryCompare(popup, "opened", true)
            waitForFrame()
            verify(qmlTestSetup.saveScreenshot(window, "layout-" + name + "-" + size + ".png") !== "")
            let enabledSeen = 0
            for (const objectName of ["vaultSyncChangeFolderButton", "vaultSyncNowButton", "vaultSyncDisableButton"]) {
                const item = findChild(popup.contentItem, objectName)
                verify(item, objectName)
                if (!item.visible || !item.enabled)
                    continue
                ++enabledSeen
                const label = findChild(item, "commandButtonLabel")
                if (Qt.colorEqual(label.color, DesktopTheme.disabledInk))
                    found = found.concat([name + ": " + objectName + " is enabled but drawn as disabled"])
            }
            compare(enabledSeen, 3, "the enabled actions of a synced folder")
            for (const problem of qmlTestSetup.layoutProblems(window, popup.contentItem))
                found = found.concat([name + ": " + problem])
            popup.close()
            tryCompare(popup, "visible", false)
        }

        // A vault just made: empty, Vault Sync not yet on.
        function test_vault_just_created_data() { return sizes() }
        function test_vault_just_created(data) {
            const sections = signedIn("off")
            sections.vault.workspaces.push({ workspace_id: "w3", vault_id: "vault-w3", name: "Vault w3",
                                             scope_label: "Personal", root_object_id: "root-w3" })
            Object.assign(sections.vault, {
                selected_workspace_id: "w3", current_object_id: "root-w3",
                browser: { vault_id: "vault-w3", current_object_id: "root-w3",
                           folder_tree: [{ object_id: "root-w3", label: "" }], entries: [] } })
            sections.vault.sync.context_workspace_id = "w3"
            openReal(data, sections)
            showSection("vault")
            check("vault-just-created")
            hoverSweep("vault-just-created-hover")
            finish()
        }

        // An account just made, its email not verified yet: the status says so in the header's
        // pill and in the sign-in dialog, whole words only, and the dialog says where the link is.
        function test_account_created_data() { return sizes() }
        function test_account_created(data) {
            const created = "Your account was created. Verify your email, then sign in."
            const sections = signedOut()
            sections.auth = { state: "registration_email", busy: false, status_text: created }
            openReal(data, sections)
            tryCompare(desktopController, "statusText", created)
            for (const section of ["relay", "vault"]) {
                showSection(section)
                check("account-created-" + section)
            }
            hoverSweep("account-created-hover")
            const signIn = child("signInDialog")
            window.openSignInDialog()
            tryCompare(signIn, "opened", true)
            tryCompare(signIn, "opacity", 1)
            compare(findChild(signIn.contentItem, "signInStatus").fullText, created)
            check("account-created-dialog", signIn.contentItem)
            hoverSweep("account-created-dialog-hover", signIn.contentItem)
            const where = findChild(signIn.contentItem, "registrationEmailWhere")
            verify(where && where.visible, "the dialog says where the verification link is")
            verify(where.text.indexOf("terminal") >= 0 && where.text.indexOf("mailbox") >= 0, where.text)
            closeDialog(signIn)
            finish()
        }

        function queueRows() {
            const rows = []
            for (let i = 1; i <= 8; ++i)
                rows.push({ queueId: "q-" + i, product: i % 2 ? "vault" : "relay",
                            productText: i % 2 ? "Vault" : "Transfer",
                            directionText: i % 3 ? "Upload" : "Download",
                            fileName: "holiday-photos-" + i + ".zip", state: i < 3 ? "active" : "completed",
                            stateText: i < 3 ? "Uploading" : "Completed", bytesText: "12 MiB of 40 MiB",
                            progressText: "30%", speedText: "2.1 MiB/s", etaText: "13 s",
                            bytesDone: 12, bytesTotal: 40, progress: i < 3 ? 0.3 : 1,
                            active: i < 3, terminal: i >= 3, canPause: i < 3, canCancel: i < 3,
                            canClear: i >= 3 })
            return rows
        }

        // On a slow machine the list makes the rows past its edge a slice per frame, each held
        // hidden until done; a row still half made is not on the screen and is not checked.
        function test_rows_made_in_slices_are_not_taken_for_drawn_data() { return sizes() }
        function test_rows_made_in_slices_are_not_taken_for_drawn(data) {
            qmlTestSetup.setTransferQueueRows(queueRows())
            openStandIn(data, { accountEmail: "ana@example.test", statusText: "Signed in",
                                transferQueue: qmlTestSetup.transferQueueModel(), transferQueueCount: 8,
                                transferQueueActiveCount: 2, transferQueueCompletedCount: 6,
                                transferQueueCanClearDone: true })
            qmlTestSetup.incubateStepsPerFrame(window, 20)
            showSection("transfers")
            verify(qmlTestSetup.incubatedInStepsMost() > 0, "no row was made in slices")
            check("transfers-rows-in-slices")
            compare(qmlTestSetup.incubatingNow(), 0, "rows still being made when the screen was checked")
            const list = child("transfersQueueList")
            for (let i = 0; i < list.count; ++i) {
                const row = list.itemAtIndex(i)
                if (row && row.mapToItem(list, 0, 0).y < list.height)
                    verify(row.width === list.width, "row " + i + " is " + row.width + " wide")
            }
            finish()
        }

        function test_transfers_and_teams_data() { return sizes() }
        function test_transfers_and_teams(data) {
            qmlTestSetup.setTransferQueueRows(queueRows())
            const values = Teams.teamState({
                accountEmail: "ana@example.test", statusText: "Signed in",
                transferQueue: qmlTestSetup.transferQueueModel(), transferQueueCount: 8,
                transferQueueActiveCount: 2, transferQueueCompletedCount: 6, transferQueueCanClearDone: true,
                teamWorkspaces: qmlTestSetup.teamsModel("teamWorkspaces"),
                teamMembers: qmlTestSetup.teamsModel("teamMembers"),
                teamVaultAccessVaults: qmlTestSetup.teamsModel("teamVaultAccessVaults"),
                teamVaultAccessMembers: qmlTestSetup.teamsModel("teamVaultAccessMembers"),
                teamVaultAccessEntries: qmlTestSetup.teamsModel("teamVaultAccessEntries")
            })
            const fake = openStandIn(data, values)
            Teams.feed(fake, { workspaces: Teams.workspaceRows(), selected: "team-1",
                               members: [{ member_id: "m-1", email: "ana@example.test", role: "owner",
                                           status: "active", is_team_owner: true, is_self: true },
                                         { member_id: "m-2", email: "ben@example.test", role: "member",
                                           status: "active", can_edit_role: true, can_remove: true }] })
            showSection("transfers")
            check("transfers-rows")
            showSection("teams")
            check("teams")
            for (const name of ["leaveTeamDialog", "deleteTeamDialog", "removeMemberDialog",
                                "removeVaultAccessDialog"]) {
                const dialog = screenDialog("teamsWorkspace", name)
                openDialog(dialog)
                check("teams-" + name, dialog.contentItem)
                closeDialog(dialog)
            }
            // The notice of a started transfer, over each screen it can come up on.
            for (const section of ["transfers", "relay"]) {
                showSection(section)
                window.showTransferStartedToast(qsTr("Copy your link from the highlighted transfer."))
                tryCompare(child("transferStartedToast"), "opacity", 1)
                check(section + "-toast")
                window.hideTransferStartedToast()
                tryCompare(child("transferStartedToast"), "visible", false)
            }
            finish()
        }
    }
}
