import QtQuick
import QtQuick.Controls
import QtTest
import VorlenFile.Desktop 254.0

// The browser's Vault Sync block on the real controller, its states published by the
// scripted agent: which actions each state offers, its colours, its widths, and the requests
// its buttons send. Each state leaves a screenshot with the popup open where there is one.
VaultSyncTestCase {
    id: test
    name: "VaultSyncBlock"

    readonly property var barButtons: ["syncUpgradeButton", "syncEnableButton", "syncInspectButton",
                                       "syncReviewButton", "vaultSyncActionsButton"]
    readonly property var popupItems: ["vaultSyncLocalFolder", "vaultSyncRestoreLocalDeletesSwitch",
                                       "vaultSyncChangeFolderButton", "vaultSyncNowButton",
                                       "vaultSyncPauseButton", "vaultSyncResumeButton",
                                       "vaultSyncCancelButton", "vaultSyncDisableButton"]

    function block() { return item("vaultSyncStatusSlot") }
    function popup() { return block().actionsPopup }

    // Open and laid out: the popup's column places its buttons on the next polish.
    function openPopup() {
        mouseClick(item("vaultSyncActionsButton"))
        tryCompare(popup(), "opened", true)
        waitForFrame(popup().contentItem)
    }

    function safetyEvent() {
        return { pending: true, sync_root_id: "r1", workspace_id: "w1", vault_id: "vault-w1",
                 reason: "empty-tracked-local-scan", fingerprint: "fp-1", title: "Review Vault Sync",
                 message: "12 files went missing from the synced folder.", local_path: "/home/ana/Vault Folder",
                 affected_count: 12, tracked_file_items: 12, remote_items: 12, created_at: "1700000000" }
    }

    function condition(id, severity) {
        return { condition_id: id, sync_root_id: "r1", workspace_id: "w1", vault_id: "vault-w1",
                 severity: severity, category: "transfer", reason: "upload-failed",
                 relative_path: id + ".txt", display_name: id + ".txt", message: "Could not upload.",
                 queue_id: "q-" + id }
    }

    function running(extra) {
        const made = { active: true, sync_root_id: "r1", workspace_id: "w1", job_id: "job-1",
                       phase_text: "Uploading", detail_text: "2 of 8", done: 2, total: 8,
                       progress: 0.25, indeterminate: false }
        for (const key in extra || {})
            made[key] = extra[key]
        return made
    }

    // Each row: the state, the bar's buttons as "" (hidden), "on" or "off", the border, the
    // status text and its colour, and the popup's items the same way (none: no "Sync" button).
    function test_states_data() {
        const danger = DesktopTheme.danger
        return [
            { tag: "plan locked", sync: syncState({ vault_sync_enabled: false }),
              bar: ["on", "", "", "", ""], border: DesktopTheme.accent,
              status: "Vault Sync is included with Quenlith or Vault.", statusColor: DesktopTheme.accent },
            { tag: "plan locked without billing", sync: syncState({ vault_sync_enabled: false, billing_enabled: false }),
              bar: ["", "", "", "", ""], border: DesktopTheme.accent,
              status: "Vault Sync is included with Quenlith or Vault.", statusColor: DesktopTheme.accent },
            { tag: "plan loading", sync: syncState({ entitlements_loaded: false, context_loading: true }),
              bar: ["", "off", "", "", ""], border: DesktopTheme.raised,
              status: "Checking plan availability", statusColor: DesktopTheme.muted },
            { tag: "not enabled", sync: syncState({}),
              bar: ["", "on", "", "", ""], border: DesktopTheme.raised,
              status: "Choose a local folder to sync this Vault", statusColor: DesktopTheme.muted },
            { tag: "enabled idle", sync: enabledState({}),
              bar: ["", "", "", "", "on"], border: DesktopTheme.raised,
              status: "Vault Sync is current", statusColor: DesktopTheme.muted,
              popup: ["on", "on", "on", "on", "", "", "", "on"] },
            { tag: "running", sync: enabledState({ busy: true, status_text: "Uploading 2 of 8 files", progress: running() }),
              bar: ["", "", "", "", "on"], border: DesktopTheme.raised,
              status: "Uploading 2 of 8 files", statusColor: DesktopTheme.muted, progress: 0.25,
              popup: ["on", "off", "off", "", "on", "", "on", "off"] },
            { tag: "paused", sync: enabledState({ status_text: "" }, { paused: true }),
              bar: ["", "", "", "", "on"], border: DesktopTheme.raised,
              status: "Vault Sync is paused", statusColor: DesktopTheme.muted,
              popup: ["on", "on", "on", "", "", "on", "", "on"] },
            { tag: "paused while transfers run", sync: enabledState({ progress: running() }, { paused: true }),
              bar: ["", "", "", "", "on"], border: DesktopTheme.raised,
              status: "Vault Sync is paused", statusColor: DesktopTheme.muted, progress: 0.25,
              popup: ["on", "on", "on", "", "", "on", "on", "on"] },
            { tag: "safety review", sync: enabledState({ safety_pending: true, safety_event: safetyEvent() }, { paused: true }),
              bar: ["", "", "on", "", "on"], border: danger,
              status: "12 files went missing from the synced folder.", statusColor: DesktopTheme.muted,
              popup: ["on", "on", "on", "", "", "", "", "on"] },
            { tag: "failed conditions", sync: enabledState({ conditions: [condition("a", "failure"), condition("b", "warning")] }),
              bar: ["", "", "", "on", "on"], border: danger, reviewColor: danger,
              status: "Vault Sync is current", statusColor: DesktopTheme.muted,
              popup: ["on", "on", "on", "on", "", "", "", "on"] },
            { tag: "warnings", sync: enabledState({ conditions: [condition("b", "warning")] }),
              bar: ["", "", "", "on", "on"], border: DesktopTheme.warning, reviewColor: DesktopTheme.warning,
              status: "Vault Sync is current", statusColor: DesktopTheme.muted,
              popup: ["on", "on", "on", "on", "", "", "", "on"] },
            { tag: "sync error", sync: enabledState({ error: "The synced folder could not be read." }),
              bar: ["", "", "", "", "on"], border: DesktopTheme.dangerLine,
              status: "The synced folder could not be read.", statusColor: danger,
              popup: ["on", "on", "on", "on", "", "", "", "on"] },
            // The context of another workspace: nothing is offered but what needs none.
            { tag: "context elsewhere", sync: enabledState({ context_workspace_id: "w2" }),
              bar: ["", "", "", "", "on"], border: DesktopTheme.raised,
              status: "Vault Sync is current", statusColor: DesktopTheme.muted,
              popup: ["on", "off", "off", "off", "", "", "", "on"] },
            { tag: "context elsewhere and busy", sync: enabledState({ context_workspace_id: "w2", busy: true,
                                                                       status_text: "Scanning" }),
              bar: ["", "", "", "", "off"], border: DesktopTheme.raised,
              status: "Scanning", statusColor: DesktopTheme.muted }
        ]
    }

    function expectShown(target, expected, label) {
        compare(target.visible, expected !== "", label + " shown")
        if (expected !== "")
            compare(target.enabled, expected === "on", label + " enabled")
    }

    function test_states(data) {
        make(data.sync)
        const slot = item("vaultSyncSlot")
        verify(slot.visible)
        compare(slot.height, 36)
        const b = block()
        verify(b.visible)
        for (let i = 0; i < barButtons.length; ++i)
            expectShown(item(barButtons[i]), data.bar[i], barButtons[i])
        verify(Qt.colorEqual(item("vaultSyncStatusContainer").border.color, data.border),
               "border " + item("vaultSyncStatusContainer").border.color)
        const status = item("vaultSyncStatusText")
        verify(status.visible)
        compare(status.text, data.status)
        compare(status.textFormat, Text.PlainText)
        verify(Qt.colorEqual(status.color, data.statusColor), "status colour " + status.color)
        const bar = item("vaultSyncProgressBar")
        compare(bar.visible, data.progress !== undefined)
        if (data.progress !== undefined) {
            compare(bar.value, data.progress)
            compare(bar.indeterminate, false)
        }
        if (data.reviewColor !== undefined)
            verify(Qt.colorEqual(item("syncReviewButton").accentColor, data.reviewColor))
        for (const name of ["syncUpgradeButton", "syncEnableButton", "syncInspectButton", "syncReviewButton",
                            "vaultSyncActionsButton"])
            if (item(name).visible)
                compare(item(name).height, 28, name)
        const shotName = "vault-sync-block-" + data.tag.replace(/ /g, "-")
        if (data.popup === undefined) {
            screenshot(shotName)
            return
        }
        openPopup()
        for (let i = 0; i < popupItems.length; ++i)
            expectShown(findChild(popup().contentItem, popupItems[i]), data.popup[i], popupItems[i])
        screenshot(shotName)
        keyClick(Qt.Key_Escape)
        tryCompare(popup(), "visible", false)
    }

    function test_hidden_without_workspace() {
        make(enabledState({}), { vault: { selected_workspace_id: "", workspaces: [] } })
        verify(!block().visible)
        verify(!item("vaultSyncSlot").visible)
        // The trail keeps the whole row.
        compare(item("vaultBreadcrumbSlot").width, item("vaultBrowserHeaderRow").width)
        screenshot("vault-sync-block-no-workspace")
    }

    function test_sync_button_look() {
        make(enabledState({}))
        const button = item("vaultSyncActionsButton")
        // Laid out on whole pixels.
        fuzzyCompare(button.width, button.contentItem.implicitWidth + 24, 1)
        const background = item("vaultSyncActionsButtonBackground")
        verify(Qt.colorEqual(background.border.color, DesktopTheme.control))
        mouseClick(button)
        tryCompare(popup(), "opened", true)
        verify(Qt.colorEqual(background.border.color, DesktopTheme.accent))
        verify(Qt.colorEqual(background.color, DesktopTheme.hover))
        // The popup hangs 6 pixels under the button, right edges together.
        const buttonRight = button.mapToItem(null, button.width, 0).x
        const popupRight = popup().contentItem.mapToItem(null, popup().width, 0).x
        compare(Math.round(popupRight), Math.round(buttonRight))
        compare(popup().y, button.height + 6)
        compare(popup().width, 340)
        // A second click closes it.
        mouseClick(button)
        tryCompare(popup(), "visible", false)
    }

    // The slot's width: at least 400 pixels from a 1100-pixel screen, else what its buttons
    // need, and at either width room for the status and the folder beside them, whole, while
    // the trail keeps its last 120 pixels.
    function test_widths_data() {
        return [
            { tag: "1100", width: 1100, preferred: true },
            { tag: "1099", width: 1099, preferred: false }
        ]
    }

    function test_widths(data) {
        make(enabledState({ read_only: true }), { windowWidth: data.width })
        compare(screen.width, data.width)
        const b = block()
        const needed = item("vaultSyncTitle").implicitWidth + 8 + item("vaultSyncActionsButton").implicitWidth + 5
        compare(b.minimumToolbarWidth, needed)
        verify(needed < 400)
        const slot = item("vaultSyncSlot")
        if (data.preferred)
            verify(slot.width >= 400, "slot " + slot.width)
        compare(b.width, slot.width)
        verify(item("vaultBrowserHeaderRow").width - slot.width >= 120)
        const status = item("vaultSyncStatusText")
        verify(status.visible)
        compare(status.text, status.fullText)
        verify(!status.truncated)
        // The folder beside a status this long: whole where it fits, else left to the tooltip.
        const folder = item("vaultSyncFolderText")
        compare(folder.text, "/home/ana/Vault Folder")
        verify(!folder.truncated)
        compare(b.everythingInline, folder.visible)
        verify(item("vaultSyncReadOnlyLabel").visible)
        screenshot("vault-sync-block-width-" + data.width)
    }

    // "Read only" needs 180 spare pixels and an enabled root, the status text 100.
    function test_spare_width_data() {
        return [
            { tag: "99", spare: 99, status: false, readOnly: false },
            { tag: "100", spare: 100, status: true, readOnly: false },
            { tag: "179", spare: 179, status: true, readOnly: false },
            { tag: "180", spare: 180, status: true, readOnly: true }
        ]
    }

    function test_spare_width(data) {
        make(enabledState({ read_only: true }))
        const b = block()
        b.width = b.minimumToolbarWidth + data.spare
        compare(item("vaultSyncStatusText").visible, data.status)
        compare(item("vaultSyncReadOnlyLabel").visible, data.readOnly)
    }

    // A plan check that failed, or never ran, says so in the bar at every width and offers it
    // again; "Enable Sync" stays off until the plan is in.
    function test_plan_check_failure_is_said_with_a_retry_data() {
        return [
            { tag: "failed wide", width: 1280, sync: syncState({ entitlements_loaded: false,
                                                                  context_error: "Could not verify Vault Sync availability." }),
              status: "Could not verify Vault Sync availability." },
            { tag: "failed narrow", width: 1024, sync: syncState({ entitlements_loaded: false,
                                                                    context_error: "Could not verify Vault Sync availability." }),
              status: "Could not verify Vault Sync availability." },
            { tag: "never loaded narrow", width: 1024, sync: syncState({ entitlements_loaded: false }),
              status: "Plan availability is not loaded" }
        ]
    }

    function test_plan_check_failure_is_said_with_a_retry(data) {
        make(data.sync, { windowWidth: data.width })
        const status = item("vaultSyncStatusText")
        verify(status.visible, "status shown")
        compare(status.text, data.status)
        verify(status.width > 0, "status has room")
        const enable = item("syncEnableButton")
        verify(enable.visible && !enable.enabled)
        const retry = item("syncContextRetryButton")
        verify(retry.visible && retry.enabled)
        compare(retry.text, "Try again")
        screenshot("vault-sync-block-plan-" + data.tag.replace(/ /g, "-"))
        compare(qmlTestSetup.agentRequests("vault.sync.refreshContext").length, 0)
        mouseClick(retry)
        compare(requests("vault.sync.refreshContext", 1), [{}])
        // Loading again, then in: the retry goes and "Enable Sync" comes on.
        publish(syncState({ entitlements_loaded: false, context_loading: true }))
        verify(!retry.visible)
        compare(status.text, "Checking plan availability")
        publish(syncState({}))
        verify(!retry.visible)
        verify(enable.enabled)
    }

    function test_read_only_needs_an_enabled_root() {
        make(syncState({ read_only: true }))
        verify(block().width >= block().minimumToolbarWidth + 180)
        verify(!item("vaultSyncReadOnlyLabel").visible)
        publish(enabledState({ read_only: true }))
        verify(item("vaultSyncReadOnlyLabel").visible)
    }

    // The tooltip says what the bar cuts, as plain text; with all of it in the bar there is
    // none, since it would lie over the tab row.
    function test_tooltip_is_plain_text() {
        make(enabledState({ error: "<b>Folder</b> gone." }))
        const tip = item("vaultSyncStatusTip")
        compare(tip.contentItem.text, "Vault Sync\n<b>Folder</b> gone.\n/home/ana/Vault Folder")
        compare(tip.contentItem.textFormat, Text.PlainText)
        // The hover opens it; its delay is the platform's business, not this test's.
        tip.delay = 0
        verify(block().everythingInline)
        mouseMove(item("vaultSyncStatusContainer"), 20, 18)
        waitForFrame(host.contentItem)
        verify(!tip.visible)
        mouseMove(host.contentItem, 5, 700)
        block().width = block().minimumToolbarWidth + 50
        verify(!item("vaultSyncStatusText").visible)
        mouseMove(item("vaultSyncStatusContainer"), 20, 18)
        tryCompare(tip, "visible", true)
        publish(syncState({}))
        compare(tip.contentItem.text, "Vault Sync\nChoose a local folder to sync this Vault")
        mouseMove(host.contentItem, 5, 700)
        tryCompare(tip, "visible", false)
    }

    // Each popup button closes the popup before its request goes out.
    function test_popup_requests_data() {
        return [
            { tag: "sync now", sync: enabledState({}), button: "vaultSyncNowButton", method: "vault.sync.now" },
            { tag: "disable", sync: enabledState({}), button: "vaultSyncDisableButton", method: "vault.sync.disable" },
            { tag: "pause", sync: enabledState({ busy: true, progress: running() }), button: "vaultSyncPauseButton",
              method: "vault.sync.pause" },
            { tag: "resume", sync: enabledState({}, { paused: true }), button: "vaultSyncResumeButton",
              method: "vault.sync.resume" }
        ]
    }

    function test_popup_requests(data) {
        make(data.sync)
        openPopup()
        const button = findChild(popup().contentItem, data.button)
        verify(button.visible && button.enabled)
        compare(qmlTestSetup.agentRequests(data.method).length, 0)
        mouseClick(button)
        compare(popup().visible, false)
        compare(requests(data.method, 1), [{}])
    }

    function test_cancel_asks_the_window() {
        make(enabledState({ busy: true, progress: running() }))
        const cancelled = spy(screen, "cancelSyncRequested")
        openPopup()
        mouseClick(findChild(popup().contentItem, "vaultSyncCancelButton"))
        compare(popup().visible, false)
        compare(cancelled.count, 1)
        // The confirmation sends the cancel, not the block.
        compare(qmlTestSetup.agentRequests("vault.sync.cancel").length, 0)
    }

    function test_bar_signals_data() {
        return [
            { tag: "inspect", sync: enabledState({ safety_pending: true, safety_event: safetyEvent() }),
              button: "syncInspectButton", signal: "inspectSyncSafetyRequested" },
            { tag: "review", sync: enabledState({ conditions: [condition("a", "failure")] }),
              button: "syncReviewButton", signal: "inspectSyncConditionsRequested" }
        ]
    }

    function test_bar_signals(data) {
        make(data.sync)
        const signalSpy = spy(screen, data.signal)
        mouseClick(item(data.button))
        compare(signalSpy.count, 1)
    }

    function test_upgrade_opens_billing() {
        make(syncState({ vault_sync_enabled: false }))
        const before = qmlTestSetup.openedUrls().length
        mouseClick(item("syncUpgradeButton"))
        compare(qmlTestSetup.openedUrls().length, before + 1)
        verify(!findChild(block(), "syncUpgradeAddressPopup").opened)
    }

    // Without a browser, "Upgrade" did nothing a user could see past a passing status line: the
    // billing address it could not open stays in a popup, as plain text to select and copy.
    function test_upgrade_without_a_browser_shows_the_billing_address() {
        make(syncState({ vault_sync_enabled: false }))
        qmlTestSetup.setBrowserOpens(false)
        mouseClick(item("syncUpgradeButton"))
        compare(qmlTestSetup.openedUrls().length, 0)
        compare(desktopController.statusText, "Could not open billing")
        const popup = findChild(block(), "syncUpgradeAddressPopup")
        tryCompare(popup, "opened", true)
        const address = findChild(popup.contentItem, "browserFailureAddress")
        compare(address.text, desktopController.browserFailureUrl)
        verify(address.text.startsWith("http"), address.text)
        verify(address.text.endsWith("/dash"), address.text)
        compare(address.textFormat, TextEdit.PlainText)
        verify(address.selectByMouse && address.readOnly)
        compare(findChild(popup.contentItem, "browserFailureText").text, "Could not open billing")
        address.selectAll()
        compare(address.selectedText, address.text)
        screenshot("vault-sync-block-upgrade-without-browser")
        // The status line moves on while the user is still copying: the popup keeps the address.
        const tried = address.text
        desktopController.cancelSignIn()
        compare(desktopController.browserFailureUrl, "")
        verify(popup.opened)
        compare(address.text, tried)
        verify(address.visible)
        keyClick(Qt.Key_Escape)
        tryCompare(popup, "visible", false)
        // Once a browser opens the page, the address is no longer offered.
        qmlTestSetup.setBrowserOpens(true)
        mouseClick(item("syncUpgradeButton"))
        compare(qmlTestSetup.openedUrls().length, 1)
        compare(desktopController.browserFailureUrl, "")
        verify(!popup.opened)
    }

    // "Enable Sync" and "Change Folder" open the folder picker whose choice enables sync there.
    function test_folder_picker_data() {
        return [
            { tag: "enable", sync: syncState({}), inPopup: false, button: "syncEnableButton" },
            { tag: "change folder", sync: enabledState({}), inPopup: true, button: "vaultSyncChangeFolderButton" }
        ]
    }

    function test_folder_picker(data) {
        const tree = String(qmlTestSetup.makeFileTree(["chosen/"]))
        verify(tree !== "")
        make(data.sync)
        if (data.inPopup) {
            openPopup()
            mouseClick(findChild(popup().contentItem, data.button))
            compare(popup().visible, false)
        } else {
            mouseClick(item(data.button))
        }
        const folder = screen.dialogNamed("vaultSyncFolderDialog")
        tryCompare(folder, "visible", true)
        folder.selectedFolder = tree + "/chosen"
        folder.accepted()
        folder.close()
        tryCompare(folder, "visible", false)
        const sent = requests("vault.sync.enable", 1)
        compare(sent.length, 1)
        compare("file://" + sent[0].local_path, tree + "/chosen")
    }

    // A folder that is no local one: the controller's sentence in the block's danger colours.
    function test_enable_refusal_shows_in_the_block() {
        make(syncState({}))
        verify(!desktopController.vaultEnableSync("https://example.test/folder"))
        compare(item("vaultSyncStatusText").text, "Choose a local folder for Vault Sync.")
        verify(Qt.colorEqual(item("vaultSyncStatusText").color, DesktopTheme.danger))
        verify(Qt.colorEqual(item("vaultSyncStatusContainer").border.color, DesktopTheme.dangerLine))
        compare(qmlTestSetup.agentRequests("vault.sync.enable").length, 0)
        screenshot("vault-sync-block-folder-refused")
    }

    // The switch shows what the agent reported; a click asks for the other value.
    function test_restore_local_deletes_switch() {
        make(enabledState({ restore_local_deletes: false }))
        openPopup()
        const toggle = findChild(popup().contentItem, "vaultSyncRestoreLocalDeletesSwitch")
        compare(toggle.checked, false)
        mouseClick(toggle)
        compare(requests("vault.sync.settings.setRestoreLocalDeletes", 1), [{ enabled: true }])
        compare(toggle.checked, false)
        publish(enabledState({ restore_local_deletes: true }))
        compare(toggle.checked, true)
        verify(popup().visible)
        // Busy: the switch waits.
        publish(enabledState({ restore_local_deletes: true, busy: true }))
        verify(!toggle.enabled)
    }

    // The folder picker closes on any choice; here the agent link goes down while it is open.
    function chooseWhileUnlinked(tree) {
        mouseClick(item("syncEnableButton"))
        const folder = screen.dialogNamed("vaultSyncFolderDialog")
        tryCompare(folder, "visible", true)
        qmlTestSetup.agentClose()
        tryCompare(desktopController, "agentConnected", false, 10000)
        folder.selectedFolder = tree + "/chosen%20one"
        folder.accepted()
        folder.close()
        tryCompare(folder, "visible", false)
        const retry = screen.dialogNamed("vaultSyncFolderRetryDialog")
        tryCompare(retry, "opened", true)
        waitForFrame(retry.contentItem)
        return retry
    }

    // An enable the agent never got used to vanish: the choice stays in a dialog that says
    // why, trying again while the link is down keeps it, and once the agent is back the same
    // folder goes out and the dialog closes.
    function test_unsent_enable_keeps_the_folder_to_try_again() {
        const tree = String(qmlTestSetup.makeFileTree(["chosen one/"]))
        verify(tree.startsWith("file://"))
        make(syncState({}))
        const retry = chooseWhileUnlinked(tree)
        const path = decodeURIComponent(tree.slice(7)) + "/chosen one"
        compare(findChild(retry.contentItem, "vaultSyncRetryFolder").text, path)
        compare(findChild(retry.contentItem, "vaultErrorBoxText").text, "VorlenFile Agent is not available.")
        screenshot("vault-sync-enable-unsent")
        const confirm = findChild(retry.contentItem, "vaultSyncRetryConfirm")
        mouseClick(confirm)
        verify(retry.opened)
        verify(qmlTestSetup.agentListen())
        tryCompare(desktopController, "agentConnected", true, 20000)
        compare(qmlTestSetup.agentRequests("vault.sync.enable").length, 0)
        mouseClick(confirm)
        const sent = requests("vault.sync.enable", 1)
        compare(sent.length, 1)
        compare(sent[0].local_path, path)
        tryCompare(retry, "visible", false)
    }

    // "Choose Again" reopens the picker, which starts where the kept folder is.
    function test_unsent_enable_choose_again_reopens_the_picker_there() {
        const tree = String(qmlTestSetup.makeFileTree(["chosen one/"]))
        make(syncState({}))
        const retry = chooseWhileUnlinked(tree)
        mouseClick(findChild(retry.contentItem, "vaultSyncRetryChooseAgain"))
        tryCompare(retry, "visible", false)
        const folder = screen.dialogNamed("vaultSyncFolderDialog")
        tryCompare(folder, "visible", true)
        compare(String(folder.startFolder), String(Qt.resolvedUrl(tree + "/chosen%20one")))
        folder.close()
        tryCompare(folder, "visible", false)
        compare(qmlTestSetup.agentRequests("vault.sync.enable").length, 0)
    }

    // With the agent gone every request fails; the block changes nothing and says nothing.
    function test_unsent_requests_change_nothing() {
        make(enabledState({}))
        qmlTestSetup.agentClose()
        tryVerify(() => !desktopController.vaultSyncNow(), 10000)
        openPopup()
        mouseClick(findChild(popup().contentItem, "vaultSyncNowButton"))
        compare(popup().visible, false)
        compare(item("vaultSyncStatusText").text, "Vault Sync is current")
        verify(Qt.colorEqual(item("vaultSyncStatusContainer").border.color, DesktopTheme.raised))
    }
}
