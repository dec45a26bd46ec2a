import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// Main.qml as the entry shows it: on the real controller with the scripted agent where the
// controller can hold the state, on the stand-in where it cannot yet (Vault Sync, restored
// geometry maps, the menu's web pages).
Item {
    id: root

    Component { id: standInComponent; WindowStandIn {} }
    Component {
        id: tallComponent
        Item {
            property alias target: target
            implicitHeight: 3000
            Rectangle { id: target; y: 1200; width: 100; height: 200 }
        }
    }

    ChangeWaitTestCase {
        id: test
        name: "MainWindow"

        property var windows: []
        property var expectedMessages: []

        // Every test starts on a fresh controller and state database, the agent listening.
        function init() {
            qmlTestSetup.makeController(true)
        }

        function cleanup() {
            for (const window of windows)
                qmlTestSetup.destroyWindow(window)
            windows = []
            wait(0)
            DesktopTheme.themeChoice = "system"
            compare(qmlTestSetup.takeMessages(), expectedMessages)
            expectedMessages = []
        }

        function makeWindow(controller) {
            const window = qmlTestSetup.createWindow(controller)
            verify(window)
            windows = windows.concat([window])
            tryCompare(window, "visible", true)
            return window
        }

        // A frame drawn after this call: the setup asks for one and waits on the event loop, where
        // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
        function waitForFrame(window) {
            verify(qmlTestSetup.waitForFrame(window.contentItem), "no frame drawn")
        }

        function child(window, name) {
            const found = findChild(window.contentItem, name) || findChild(window.Overlay.overlay, name)
            verify(found, name)
            return found
        }

        // The controller connected to the scripted agent, ready for snapshots and requests.
        function readyWindow() {
            const window = makeWindow(desktopController)
            tryCompare(desktopController, "agentStatusText", "Agent ready", 10000)
            return window
        }

        // Returns once the controller has applied the snapshot.
        function publish(sections) {
            const sequence = qmlTestSetup.agentPublish(sections)
            verify(sequence > 0)
            tryVerify(() => desktopController.agentLastSequence >= sequence, 10000)
        }

        function publishUpdates(section) {
            publish({ updates: section })
        }

        function standIn(properties) {
            return createTemporaryObject(standInComponent, test, properties || {})
        }

        function test_drawer_forms_data() {
            return [
                { tag: "1080", width: 1080, pinned: true },
                { tag: "1079", width: 1079, pinned: false }
            ]
        }

        function test_drawer_forms(data) {
            const window = makeWindow(desktopController)
            window.width = data.width
            compare(window.drawerPinned, data.pinned)
            compare(child(window, "pinnedDrawerSlot").visible, data.pinned)
            compare(child(window, "navigationButton").visible, !data.pinned)
            if (data.pinned) {
                tryCompare(child(window, "pinnedDrawerSlot"), "width", 292)
                return
            }
            const overlay = child(window, "overlayDrawer")
            compare(overlay.width, Math.min(292, data.width - 40))
            mouseClick(child(window, "navigationButton"))
            tryCompare(overlay, "position", 1)
            keyClick(Qt.Key_Escape)
            tryCompare(overlay, "visible", false)
            mouseClick(child(window, "navigationButton"))
            tryCompare(overlay, "position", 1)
            mouseClick(window.contentItem, window.width - 10, window.height / 2)
            tryCompare(overlay, "visible", false)
            // A section chosen in the overlay closes it.
            mouseClick(child(window, "navigationButton"))
            tryCompare(overlay, "position", 1)
            mouseClick(findChild(overlay.contentItem, "teamsNavigationAction"))
            compare(window.selectedSection, "teams")
            tryCompare(overlay, "visible", false)
            // Growing to the breakpoint closes an open overlay.
            mouseClick(child(window, "navigationButton"))
            tryCompare(overlay, "position", 1)
            window.width = 1080
            tryCompare(overlay, "visible", false)
        }

        function test_collapse_control_is_stored() {
            const window = makeWindow(desktopController)
            window.width = 1200
            mouseClick(findChild(child(window, "pinnedDrawer"), "drawerCollapseToggle"))
            compare(desktopController.sidebarCollapsed, true)
            compare(qmlTestSetup.storedSetting("sidebar_collapsed"), "true")
            tryCompare(child(window, "pinnedDrawerSlot"), "width", 72)
            verify(child(window, "pinnedDrawer").collapsed)
            mouseClick(findChild(child(window, "pinnedDrawer"), "drawerCollapseToggle"))
            compare(desktopController.sidebarCollapsed, false)
            tryCompare(child(window, "pinnedDrawerSlot"), "width", 292)
        }

        function test_restored_geometry_data() {
            return [
                { tag: "stored below the minimum",
                  map: { valid: true, x: 40, y: 50, width: 800, height: 500,
                         minimum_width: 900, minimum_height: 560 },
                  x: 40, y: 50, width: 900, height: 560, minWidth: 900, minHeight: 560 },
                { tag: "stored minimum 0x0",
                  map: { valid: true, x: 40, y: 50, width: 800, height: 500,
                         minimum_width: 0, minimum_height: 0 },
                  x: 40, y: 50, width: 800, height: 500, minWidth: 1, minHeight: 1 },
                { tag: "nothing usable", map: { valid: false },
                  width: 1180, height: 760, minWidth: 900, minHeight: 560 }
            ]
        }

        function test_restored_geometry(data) {
            const window = makeWindow(standIn({ standInGeometry: data.map }))
            compare(window.width, data.width)
            compare(window.height, data.height)
            compare(window.minimumWidth, data.minWidth)
            compare(window.minimumHeight, data.minHeight)
            if (data.x !== undefined) {
                compare(window.x, data.x)
                compare(window.y, data.y)
            }
            verify(window.geometryReady)
        }

        function test_geometry_round_trip_through_the_store() {
            qmlTestSetup.storeSettingForNextController(
                "app.window_geometry.v1",
                "{\"height\":500,\"schema_version\":1,\"width\":800,\"x\":100,\"y\":100}")
            const controller = qmlTestSetup.makeController(true)
            const window = makeWindow(controller)
            compare(window.width, 900)
            compare(window.height, 560)
            window.x = 120
            window.y = 130
            window.width = 1000
            window.height = 700
            // The capture runs on the next turn; only then do the values stop following.
            wait(0)
            compare(window.savedWindowedX, 120)
            compare(window.savedWindowedHeight, 700)
            window.showMaximized()
            tryCompare(window, "visibility", Window.Maximized)
            window.width = 1500
            wait(0)
            compare(window.savedWindowedWidth, 1000)
            window.showNormal()
            tryCompare(window, "visibility", Window.Windowed)
            window.visible = false
            window.x = 300
            wait(0)
            compare(window.savedWindowedX, 120)
            window.x = 120
            qmlTestSetup.destroyWindow(window)
            windows = []
            wait(0)
            compare(qmlTestSetup.storedSetting("app.window_geometry.v1"),
                    "{\"height\":700,\"schema_version\":1,\"width\":1000,\"x\":120,\"y\":130}")
        }

        function test_header_data() {
            return [
                { tag: "vault browser", section: "vault", panel: "browser", height: 46, summary: false },
                { tag: "vault links", section: "vault", panel: "links", height: 64, summary: true },
                { tag: "relay", section: "relay", panel: "browser", height: 64, summary: true },
                { tag: "unknown key", section: "elsewhere", panel: "browser", height: 64, summary: true }
            ]
        }

        function test_header(data) {
            const window = makeWindow(desktopController)
            child(window, "vaultWorkspace").activePanel = data.panel
            window.selectSection(data.section)
            tryCompare(child(window, "sectionHeader"), "height", data.height)
            compare(child(window, "sectionSummaryLabel").visible, data.summary)
            if (data.section === "elsewhere") {
                compare(child(window, "sectionTitleLabel").text, "Vorlen Transfer")
                compare(child(window, "sectionSummaryLabel").text, "Live + Cloud")
                verify(child(window, "relayWorkspace").visible)
            }
        }

        // The agent's session section, as it reports a restored or ended session.
        function test_account_pill_data() {
            return [
                { tag: "signed in, empty e-mail", signedIn: true, email: "", text: "Signed in", accent: true },
                { tag: "signed in", signedIn: true, email: "a@x.test", text: "a@x.test", accent: true },
                { tag: "signed out", signedIn: false, email: "a@x.test", text: "Signed out", accent: false },
                { tag: "markup", signedIn: false, email: "", text: "<img src='https://x/'>", accent: false,
                  error: "<img src='https://x/'>" }
            ]
        }

        function test_account_pill(data) {
            const window = readyWindow()
            const label = child(window, "accountPillText")
            publish({ session: { restore_checked: true, signed_in: data.signedIn,
                                 account_email: data.email, error: data.error || "" } })
            compare(label.text, data.text)
            compare(desktopController.signedIn, data.signedIn)
            compare(label.textFormat, Text.PlainText)
            verify(Qt.colorEqual(child(window, "accountPillDot").color,
                                 data.accent ? window.relayAccent : DesktopTheme.warning))
        }

        function test_update_button_needs_support() {
            const window = readyWindow()
            publishUpdates({ supported: false, error: "Broken" })
            compare(desktopController.updateSupported, false)
            verify(!child(window, "updateButton").visible)
            publishUpdates({ supported: true, error: "Broken" })
            compare(desktopController.updateSupported, true)
            verify(child(window, "updateButton").visible)
            compare(child(window, "updateButton").text, "Update")
        }

        function test_banner_and_retry() {
            const controller = qmlTestSetup.makeController(false, 50)
            const window = makeWindow(controller)
            const banner = child(window, "agentBanner")
            // The banner shows exactly while the controller reports an issue.
            let mismatches = 0
            const check = () => mismatches += banner.visible === controller.agentIssueVisible ? 0 : 1
            controller.agentStateChanged.connect(check)
            tryCompare(controller, "agentIssueVisible", true)
            verify(banner.visible)
            compare(child(window, "agentBannerStatus").text, "Agent unavailable")
            verify(qmlTestSetup.agentListen())
            mouseClick(child(window, "agentRetryButton"))
            tryCompare(controller, "agentStatusText", "Agent ready", 10000)
            verify(!banner.visible)
            controller.agentStateChanged.disconnect(check)
            compare(mismatches, 0)
        }

        function test_cloud_transfer_management_selects_transfers() {
            const window = makeWindow(desktopController)
            window.selectSection("vault")
            desktopController.cloudTransferManagementRequested("t1", "w1")
            compare(window.selectedSection, "transfers")
            // The transfers screen opens its Cloud tab on that transfer.
            const transfers = child(window, "transfersWorkspace")
            compare(findChild(transfers, "transfersTabs").currentIndex, 1)
            compare(transfers.cloudScreen.focusedTransferId, "t1")
            compare(transfers.cloudScreen.focusedWorkspaceId, "w1")
            verify(transfers.cloudScreen.focusPending)
        }

        // A queue row's cancel goes through the window's confirmation to the controller.
        function test_transfers_screen_cancel_is_confirmed() {
            const fake = standIn({ transferQueue: qmlTestSetup.transferQueueModel() })
            qmlTestSetup.setTransferQueueRows([{ queueId: "q-9", product: "relay", fileName: "<b>plan</b>.pdf",
                                                 state: "running", canCancel: true }])
            const window = makeWindow(fake)
            window.selectSection("transfers")
            const list = findChild(child(window, "transfersWorkspace"), "transfersQueueList")
            tryVerify(() => list.itemAtIndex(0) !== null)
            mouseClick(findChild(list.itemAtIndex(0), "transferCancel"))
            const dialog = child(window, "cancelConfirmDialog")
            tryCompare(dialog, "opened", true)
            compare(dialog.titleText, "Cancel queued transfer?")
            compare(dialog.messageText, "Cancel <b>plan</b>.pdf? Progress for this transfer will stop.")
            compare(fake.standInCalls.filter(call => call[0] === "transferQueueCancel"), [])
            mouseClick(findChild(dialog.contentItem, "confirmActionConfirm"))
            tryCompare(dialog, "visible", false)
            compare(fake.standInCalls.filter(call => call[0] === "transferQueueCancel"),
                    [["transferQueueCancel", "q-9"]])
            qmlTestSetup.setTransferQueueRows([])
        }

        function test_transfer_notices() {
            const window = makeWindow(desktopController)
            const toast = child(window, "transferStartedToast")
            desktopController.relayTransferStarted("send", "https://x/")
            verify(toast.shown)
            compare(child(window, "transferStartedToastDetail").text,
                    "Copy your link from the highlighted transfer.")
            desktopController.vaultTransferQueued()
            compare(child(window, "transferStartedToastDetail").text, "View progress under Transfers.")
            desktopController.relayTransferStarted("receive", "")
            compare(child(window, "transferStartedToastDetail").text, "View progress under Transfers.")

            // Two triggers: up until one interval after the second, showing its detail.
            const timer = child(window, "transferStartedToastTimer")
            timer.interval = 300
            window.showTransferStartedToast("First")
            wait(0)
            window.showTransferStartedToast("Second")
            verify(timer.running)
            compare(child(window, "transferStartedToastDetail").text, "Second")
            tryCompare(toast, "shown", false, 5000)
            compare(child(window, "transferStartedToastDetail").text, "Second")

            window.showTransferStartedToast("")
            tryCompare(toast, "opacity", 1)
            mouseClick(child(window, "transferStartedToastAction"))
            compare(window.selectedSection, "transfers")
            verify(!toast.shown)
            verify(!timer.running)
        }

        // "Transfer started" goes once a transfer has finished or failed since it came up; a
        // count that only falls (a cleared list) leaves it.
        function test_transfer_notice_leaves_when_a_transfer_ends_data() {
            return [
                { tag: "relay completed", name: "relayCompletedCount" },
                { tag: "relay failed", name: "relayFailedCount" },
                { tag: "queue completed", name: "transferQueueCompletedCount" },
                { tag: "queue failed", name: "transferQueueFailedCount" }
            ]
        }

        function test_transfer_notice_leaves_when_a_transfer_ends(data) {
            const fake = standIn({ relayCompletedCount: 2, transferQueueCompletedCount: 3 })
            const window = makeWindow(fake)
            const toast = child(window, "transferStartedToast")
            fake.relayTransferStarted("send", "https://x/")
            verify(toast.shown)
            fake.relayCompletedCount = 0
            fake.transferQueueCompletedCount = 0
            verify(toast.shown)
            fake[data.name] += 1
            verify(!toast.shown)
            verify(!child(window, "transferStartedToastTimer").running)
        }

        function test_scroll_item_into_view() {
            const window = makeWindow(desktopController)
            const tall = createTemporaryObject(tallComponent, child(window, "relayWorkspace"))
            const area = child(window, "contentArea")
            tryVerify(() => area.contentHeight > 3000)
            const target = tall.target
            const top = target.mapToItem(area.contentItem, 0, 0).y
            window.scrollItemIntoView(target)
            compare(area.contentY, top + 200 + 18 - area.height)
            // Partly above the view: its top goes 18 below the edge.
            area.contentY = top + 50
            window.scrollItemIntoView(target)
            compare(area.contentY, top - 18)
            // Inside the margins: no scroll.
            window.scrollItemIntoView(target)
            compare(area.contentY, top - 18)
            // Near the top: offset 0; another section: nothing.
            area.contentY = 400
            window.scrollItemIntoView(child(window, "relayWorkspace"))
            compare(area.contentY, 0)
            // A section opens at its top, whatever the last one was scrolled to.
            area.contentY = 400
            window.selectSection("teams")
            compare(area.contentY, 0)
            area.contentY = 400
            window.scrollItemIntoView(target)
            compare(area.contentY, 400)
            window.scrollItemIntoView(null)
        }

        function test_cancel_confirmations() {
            const window = makeWindow(desktopController)
            const dialog = child(window, "cancelConfirmDialog")
            window.requestCancelAction("relay", "t-1", "   ")
            tryCompare(dialog, "opened", true)
            compare(dialog.messageText, "Cancel this item? Progress for this transfer will stop.")
            compare(dialog.titleText, "Cancel Vorlen Transfer?")
            mouseClick(findChild(dialog.contentItem, "confirmActionConfirm"))
            tryCompare(dialog, "visible", false)
            compare(window.pendingCancelKind, "")
            // The confirmed cancel reaches the controller, which reports on its own line that no
            // agent took it.
            compare(desktopController.relayError,
                    "Could not contact VorlenFile Agent to cancel the transfer.")

            window.requestCancelAction("queue", "q-1", " report.pdf ")
            tryCompare(dialog, "opened", true)
            compare(dialog.messageText, "Cancel report.pdf? Progress for this transfer will stop.")
            mouseClick(findChild(dialog.contentItem, "confirmActionCancel"))
            tryCompare(dialog, "visible", false)
            compare([window.pendingCancelKind, window.pendingCancelId, window.pendingCancelName],
                    ["", "", ""])

            window.requestCancelAction("elsewhere", "x", "y")
            window.confirmPendingCancelAction()
            compare(window.pendingCancelKind, "")
            dialog.close()
        }

        // A sender chooses the file name: both confirmations must show its markup as text.
        function test_cancel_confirmation_shows_a_markup_name_literally_data() {
            return [ { tag: "relay", kind: "relay" }, { tag: "queue", kind: "queue" } ]
        }

        function test_cancel_confirmation_shows_a_markup_name_literally(data) {
            const window = makeWindow(desktopController)
            const dialog = child(window, "cancelConfirmDialog")
            const name = "<img src='https://x/'><b>report</b>.pdf"
            window.requestCancelAction(data.kind, "id-1", name)
            tryCompare(dialog, "opened", true)
            const message = findChild(dialog.contentItem, "confirmActionMessage")
            compare(message.textFormat, Text.PlainText)
            compare(message.text, "Cancel " + name + "? Progress for this transfer will stop.")
            mouseClick(findChild(dialog.contentItem, "confirmActionCancel"))
            tryCompare(dialog, "visible", false)
        }

        function syncSection(safety) {
            const sync = {
                context_workspace_id: "w1", entitlements_loaded: true, vault_sync_enabled: true,
                root_loaded: true,
                root: { sync_root_id: "r1", workspace_id: "w1", vault_id: "vault-w1",
                        local_path: "/home/ana/Vault", enabled: true, paused: safety },
                local_path: "/home/ana/Vault",
                conditions: [{ condition_id: "c1", sync_root_id: "r1", workspace_id: "w1", severity: "failure",
                               category: "transfer", reason: "upload-failed", relative_path: "a.txt",
                               display_name: "a.txt", message: "Could not upload.", queue_id: "q-1" }],
                safety_pending: safety
            }
            if (safety)
                sync.safety_event = { pending: true, sync_root_id: "r1", workspace_id: "w1", fingerprint: "fp-1",
                                      reason: "empty-tracked-local-scan", message: "12 files went missing.",
                                      affected_count: 12, created_at: "1700000000" }
            return {
                session: { restore_checked: true, signed_in: true, email: "ana@example.test" },
                vault: { workspaces: [{ workspace_id: "w1", vault_id: "vault-w1", name: "Vault w1",
                                        root_object_id: "root-w1" }],
                         selected_workspace_id: "w1", unlocked: true, key_material_unlocked: true, sync: sync }
            }
        }

        // The vault screen's Vault Sync block opens the window's safety review, then, once the
        // review is answered, its list of conditions.
        function test_vault_sync_block_opens_the_window_dialogs() {
            const window = readyWindow()
            window.selectSection("vault")
            publish(syncSection(true))
            waitForFrame(window)
            const safety = child(window, "vaultSyncSafetyDialog")
            mouseClick(child(window, "syncInspectButton"))
            tryCompare(safety, "opened", true)
            compare(findChild(safety.contentItem, "vaultSyncSafetyMessage").text, "12 files went missing.")
            // The review goes away with the agent's next state, and so does the dialog.
            publish(syncSection(false))
            tryCompare(safety, "visible", false)
            waitForFrame(window)
            verify(!child(window, "syncInspectButton").visible)
            const review = child(window, "vaultSyncReviewDialog")
            mouseClick(child(window, "syncReviewButton"))
            tryCompare(review, "opened", true)
            compare(review.conditionFilter, "all")
            compare(findChild(review.contentItem, "vaultSyncReviewCount").text, "1 file needs review")
            mouseClick(findChild(review.contentItem, "vaultSyncReviewClose"))
            tryCompare(review, "visible", false)
        }

        // The confirmation sends the cancel with no parameters; a call with an argument would
        // have been a QML error.
        function test_cancel_sync_calls_without_argument() {
            const window = readyWindow()
            child(window, "vaultWorkspace").cancelSyncRequested()
            const dialog = child(window, "cancelConfirmDialog")
            tryCompare(dialog, "opened", true)
            compare(dialog.titleText, "Cancel Vault Sync?")
            compare(qmlTestSetup.agentRequests("vault.sync.cancel").length, 0)
            mouseClick(findChild(dialog.contentItem, "confirmActionConfirm"))
            tryCompare(dialog, "visible", false)
            tryVerify(() => qmlTestSetup.agentRequests("vault.sync.cancel").length === 1, 10000)
            compare(qmlTestSetup.agentRequests("vault.sync.cancel"), [{}])
            compare(desktopController.vaultSyncError, "")
        }

        // An auth snapshot with a new browser token opens the challenge and raises the prompt.
        function test_browser_prompt_follows_the_controller() {
            const window = readyWindow()
            const dialog = child(window, "browserInteractionDialog")
            const challenge = "https://web.example.test/verify?c=1"
            publish({ auth: { state: "waiting_browser", flow_id: "flow-1",
                              challenge_url: challenge, browser_open_token: 1 } })
            tryCompare(dialog, "opened", true, 10000)
            compare(qmlTestSetup.openedUrls(), [challenge])
            compare(child(window, "browserInteractionMessage").text,
                    desktopController.browserInteractionPromptMessage)
            verify(child(window, "browserInteractionMessage").text !== "")
            compare(child(window, "browserInteractionMessage").textFormat, Text.PlainText)
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            compare(desktopController.browserInteractionPromptVisible, false)

            // The same token again raises nothing; a new one does.
            publish({ auth: { state: "waiting_browser", flow_id: "flow-1",
                              challenge_url: challenge, browser_open_token: 1 } })
            verify(!dialog.visible)
            publish({ auth: { state: "waiting_browser", flow_id: "flow-1",
                              challenge_url: challenge, browser_open_token: 2 } })
            tryCompare(dialog, "opened", true, 10000)
            mouseClick(child(window, "browserInteractionClose"))
            tryCompare(dialog, "visible", false)

            // The controller hiding the prompt (the flow ended) closes the dialog.
            publish({ auth: { state: "waiting_browser", flow_id: "flow-1",
                              challenge_url: challenge, browser_open_token: 3 } })
            tryCompare(dialog, "opened", true, 10000)
            publish({ auth: { state: "signed_out" } })
            tryCompare(dialog, "visible", false, 10000)
            compare(desktopController.browserInteractionPromptVisible, false)
            compare(qmlTestSetup.openedUrls().length, 3)
        }

        function test_update_dialog_hard_gate() {
            const window = readyWindow()
            const dialog = child(window, "updateDialog")
            publishUpdates({ available: true, hard_gate_active: true, latest_version: "2.0" })
            tryCompare(dialog, "opened", true)
            compare(child(window, "updateDialogTitle").text, "Required Update")
            verify(child(window, "updateDialogRequired").visible)
            verify(!child(window, "updateLater").visible)
            verify(child(window, "updateQuit").visible)
            keyClick(Qt.Key_Escape)
            mouseClick(window.contentItem, 5, 5)
            verify(dialog.opened)
            dialog.close()
            tryCompare(dialog, "visible", false)
            tryCompare(dialog, "opened", true)
        }

        // Escape closes the offer of an update as it closes the other dialogs, wherever the focus
        // is in it; only a required update stays (see the hard gate above).
        function test_update_dialog_closes_on_escape() {
            const window = readyWindow()
            const dialog = child(window, "updateDialog")
            publishUpdates({ available: true, latest_version: "2.0" })
            tryCompare(dialog, "opened", true)
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            window.openUpdateDialog()
            tryCompare(dialog, "opened", true)
            child(window, "updateLater").forceActiveFocus()
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            compare(qmlTestSetup.agentRequests("updates.dismiss").length, 0)
        }

        function test_update_dialog_opens_once_per_key() {
            const window = readyWindow()
            const dialog = child(window, "updateDialog")
            publishUpdates({ available: true, latest_version: " 2.0 " })
            tryCompare(dialog, "opened", true)
            compare(window.autoShownUpdatePromptKey, "2.0")
            mouseClick(child(window, "updateLater"))
            tryCompare(dialog, "visible", false)
            tryVerify(() => qmlTestSetup.agentRequests("updates.dismiss").length === 1)
            publishUpdates({ available: true, latest_version: "2.0" })
            verify(!dialog.visible)
            publishUpdates({ available: true, latest_version: "2.1" })
            tryCompare(dialog, "opened", true)
            // While open a change only records its key.
            publishUpdates({ available: true, latest_version: "2.2" })
            compare(window.autoShownUpdatePromptKey, "2.2")
            dialog.close()
            tryCompare(dialog, "visible", false)

            // Without a version: once when available, once more when ready to install.
            publishUpdates({ available: false })
            compare(window.autoShownUpdatePromptKey, "")
            publishUpdates({ available: true })
            tryCompare(dialog, "opened", true)
            compare(window.autoShownUpdatePromptKey, "available")
            dialog.close()
            tryCompare(dialog, "visible", false)
            publishUpdates({ available: true, ready_to_install: true, install_method: "archive" })
            tryCompare(dialog, "opened", true)
            compare(window.autoShownUpdatePromptKey, "ready-to-install")
            verify(!child(window, "updateCheckAgain").visible)
            verify(child(window, "updateInstall").visible)
            dialog.close()
        }

        function test_update_reported_before_the_window_shows() {
            tryCompare(desktopController, "agentStatusText", "Agent ready", 10000)
            publishUpdates({ available: true, latest_version: "3.0" })
            const window = qmlTestSetup.createWindow(desktopController)
            windows = windows.concat([window])
            // Restoring made it visible; only then did the prompt open.
            verify(window.visible)
            tryCompare(child(window, "updateDialog"), "opened", true)
            window.visible = false
            child(window, "updateDialog").close()
            publishUpdates({ available: true, latest_version: "3.1" })
            verify(!child(window, "updateDialog").visible)
        }

        function test_update_package_manager_and_widths() {
            const window = readyWindow()
            const dialog = child(window, "updateDialog")
            publishUpdates({ available: true, install_method: "package_manager",
                             upgrade_command: "sudo apt upgrade vorlenfile", latest_version: "4.0",
                             downloading: true, bytes_received: 40, bytes_total: 100 })
            tryCompare(dialog, "opened", true)
            verify(child(window, "updateCopyCommand").visible)
            verify(child(window, "updateNow").visible)
            verify(!child(window, "updateDownload").visible)
            verify(!child(window, "updateInstall").visible)
            verify(!child(window, "updateDialogProgress").visible)
            verify(child(window, "updateDialogCommand").visible)
            window.width = 419 + 48
            compare(child(window, "updateDialogButtons").columns, 1)
            window.width = 420 + 48
            compare(child(window, "updateDialogButtons").columns, 2)
            dialog.close()
        }

        function test_open_update_dialog_checks_when_nothing_is_known() {
            const window = readyWindow()
            const before = qmlTestSetup.agentRequests("updates.check").length
            window.openUpdateDialog()
            tryCompare(child(window, "updateDialog"), "opened", true)
            tryVerify(() => qmlTestSetup.agentRequests("updates.check").length === before + 1)
            const sent = qmlTestSetup.agentRequests("updates.check")
            compare(sent[sent.length - 1].user_initiated, true)
            child(window, "updateDialog").close()
        }

        function test_vault_sync_dialogs_in_the_window() {
            const fake = standIn()
            const window = makeWindow(fake)
            const review = child(window, "vaultSyncReviewDialog")
            window.openVaultSyncConditionsDialog("warning")
            wait(0)
            verify(!review.visible)
            fake.vaultSyncConditions.append({ severity: "warning", severityText: "Warning",
                                              title: "a", message: "", relativePath: "",
                                              localRelativePath: "", localPath: "", queueId: "",
                                              updatedText: "", retryable: false })
            fake.vaultSyncConditionCount = 1
            fake.vaultSyncWarningConditionCount = 1
            window.openVaultSyncConditionsDialog()
            tryCompare(review, "opened", true)
            compare(review.conditionFilter, "all")
            fake.vaultSyncConditionCount = 0
            fake.vaultSyncConditionsChanged()
            tryCompare(review, "visible", false)

            const safety = child(window, "vaultSyncSafetyDialog")
            fake.vaultSyncSafetyPending = true
            child(window, "vaultWorkspace").inspectSyncSafetyRequested()
            tryCompare(safety, "opened", true)
            mouseClick(child(window, "vaultSyncSafetyChangeFolder"))
            tryCompare(safety, "visible", false)
            compare(window.selectedSection, "vault")
            child(window, "vaultWorkspace").inspectSyncSafetyRequested()
            tryCompare(safety, "opened", true)
            fake.vaultSyncSafetyPending = false
            fake.vaultSyncSafetyChanged()
            tryCompare(safety, "visible", false)
        }

        function test_drawer_menu_actions_reach_their_targets() {
            const fake = standIn()
            const window = makeWindow(fake)
            window.width = 1000
            const overlay = child(window, "overlayDrawer")
            const actions = [
                ["appMenuBilling", "openBilling"],
                ["appMenuCreateAccount", "openRegistration"],
                ["appMenuRecoverAccount", "openAccountRecovery"],
                ["appMenuGuide", "openDesktopGuide"],
                ["appMenuVerify", "openVerificationHelp"]
            ]
            const drawer = findChild(overlay.contentItem, "overlayAppDrawer")
            for (const action of actions) {
                overlay.open()
                tryCompare(overlay, "position", 1)
                findChild(drawer, action[0]).triggered()
                compare(fake.standInCalls[fake.standInCalls.length - 1], [action[1]])
                tryCompare(overlay, "visible", false)
            }
            overlay.open()
            tryCompare(overlay, "position", 1)
            findChild(drawer, "appMenuSettings").triggered()
            tryCompare(child(window, "appSettingsDialog"), "opened", true)
            child(window, "appSettingsDialog").close()
            findChild(drawer, "appMenuSignIn").triggered()
            tryCompare(child(window, "signInDialog"), "opened", true)
            child(window, "signInDialog").close()
            fake.signedIn = true
            findChild(drawer, "appMenuSignOut").triggered()
            compare(fake.standInCalls[fake.standInCalls.length - 1], ["signOut"])
        }

        function test_screenshots_data() {
            return [ { tag: "light", theme: "light" }, { tag: "dark", theme: "dark" } ]
        }

        function test_screenshots(data) {
            const window = makeWindow(desktopController)
            window.width = 1280
            window.height = 800
            tryCompare(desktopController, "agentStatusText", "Agent ready", 10000)
            verify(desktopController.setAppSettingTheme(data.theme))
            compare(DesktopTheme.themeChoice, data.theme)
            waitForFrame(window)
            verify(qmlTestSetup.saveScreenshot(window, "main-window-" + data.theme + ".png") !== "")
            verify(Qt.colorEqual(qmlTestSetup.grabbedPixel(window.width - 6, window.height - 6),
                                 DesktopTheme.inset))
            verify(Qt.colorEqual(qmlTestSetup.grabbedPixel(150, window.height - 120),
                                 DesktopTheme.surface))
        }

        // The window's own dialogs in both themes, over the ready, signed-out window. Each grab
        // is checked against the dialog's background role at a point no control covers.
        function test_dialog_screenshots_data() {
            return [ { tag: "light", theme: "light" }, { tag: "dark", theme: "dark" } ]
        }

        function test_dialog_screenshots(data) {
            const window = readyWindow()
            window.width = 1280
            window.height = 800
            verify(desktopController.setAppSettingTheme(data.theme))
            publish({ session: { restore_checked: true, signed_in: false } })
            const shoot = (dialog, name, role) => {
                waitForFrame(window)
                verify(qmlTestSetup.saveScreenshot(window, name + "-" + data.theme + ".png") !== "")
                const panel = dialog.background
                const corner = panel.mapToItem(null, 0, 0)
                // A popup's fade can leave a channel one step off; a wrong role is far off.
                const seen = qmlTestSetup.grabbedPixel(corner.x + panel.width / 2,
                                                       corner.y + panel.height - 4)
                verify(Math.abs(seen.r - role.r) <= 2 / 255 && Math.abs(seen.g - role.g) <= 2 / 255
                       && Math.abs(seen.b - role.b) <= 2 / 255, name + ": " + seen + " " + role)
            }

            const signIn = child(window, "signInDialog")
            window.openSignInDialog()
            tryCompare(signIn, "opened", true)
            tryCompare(signIn, "opacity", 1)
            shoot(signIn, "sign-in", DesktopTheme.raised)
            signIn.close()
            tryCompare(signIn, "visible", false)

            const settings = child(window, "appSettingsDialog")
            settings.open()
            tryCompare(settings, "opened", true)
            tryCompare(settings, "opacity", 1)
            shoot(settings, "settings", DesktopTheme.surface)
            for (const section of ["performance", "device", "account"]) {
                settings.openSection(section)
                tryCompare(settings, "slideRunning", false)
                shoot(settings, "settings-" + section, DesktopTheme.surface)
                settings.finishBack()
                tryCompare(settings, "slideRunning", false)
            }
            settings.close()
            tryCompare(settings, "visible", false)
        }

        // The agent restarted under the open Vault screen: the new agent lists no vault until it
        // is asked, and the window asks it, so the list comes back without a click, its names
        // still plain text.
        function test_a_restarted_agent_is_asked_again_for_the_vault_list_data() {
            return [ { tag: "light", theme: "light" }, { tag: "dark", theme: "dark" } ]
        }

        function test_a_restarted_agent_is_asked_again_for_the_vault_list(data) {
            const controller = qmlTestSetup.makeController(true, 30000, true)
            const window = readyWindow()
            window.width = 1280
            window.height = 800
            verify(controller.setAppSettingTheme(data.theme))
            const session = { restore_checked: true, signed_in: true, has_active_session: true,
                              active: { global_account_guid: "guid-1" } }
            const listed = { workspaces: [{ workspace_id: "w1", vault_id: "vault-w1", name: "<b>Family</b>",
                                            scope_label: "Personal", root_object_id: "root-w1" }],
                             selected_workspace_id: "w1" }
            publish({ pid: 100, session: session, vault: listed })
            window.selectSection("vault")
            const list = child(window, "vaultWorkspaceList")
            tryCompare(list, "count", 1)

            // The new agent answers the window's refresh with the list it fetched.
            qmlTestSetup.agentAnswer("vault.refresh",
                                     { ok: true, snapshot: { ready: true, pid: 200, session: session, vault: listed } })
            const asked = qmlTestSetup.agentRequests("vault.refresh").length
            verify(qmlTestSetup.agentRestart({ pid: 200, session: session, vault: { workspaces: [] } }))
            tryCompare(controller, "agentPid", 200, 10000)
            tryCompare(list, "count", 1, 10000)
            compare(qmlTestSetup.agentRequests("vault.refresh").length, asked + 1)
            compare(controller.agentStatusText, "Agent ready")
            tryVerify(() => list.itemAtIndex(0) !== null)
            const name = findChild(list.itemAtIndex(0), "vaultWorkspaceName")
            compare(name.textFormat, Text.PlainText)
            compare(name.text, "<b>Family</b>")
            verify(!child(window, "agentBanner").visible)

            waitForFrame(window)
            verify(qmlTestSetup.saveScreenshot(window, "vault-after-agent-restart-" + data.theme + ".png") !== "")
            verify(Qt.colorEqual(qmlTestSetup.grabbedPixel(window.width - 6, window.height - 6),
                                 DesktopTheme.inset))
            const column = child(window, "vaultBrowserColumn")
            const point = column.mapToItem(window.contentItem, column.width / 2, column.height - 6)
            verify(Qt.colorEqual(qmlTestSetup.grabbedPixel(point.x, point.y), DesktopTheme.surface))
        }

        // Vault Sync work that ended while the agent was away (its removal went with the old
        // link): the new agent's list is the word on it, so the row reads "Current", not
        // "Syncing" with nothing running.
        function test_vault_sync_work_that_ended_meanwhile_leaves_the_transfers_screen_data() {
            return [ { tag: "light", theme: "light" }, { tag: "dark", theme: "dark" } ]
        }

        function test_vault_sync_work_that_ended_meanwhile_leaves_the_transfers_screen(data) {
            qmlTestSetup.agentAnswer("cloudLinks.list", { ok: true, links: [] })
            const window = readyWindow()
            window.width = 1280
            window.height = 800
            verify(desktopController.setAppSettingTheme(data.theme))
            const sections = syncSection(false)
            sections.pid = 100
            sections.vault.sync.conditions = []
            const record = { queue_id: "q-1", product: "vault", direction: "upload", state: "running",
                             batch_id: "vault-sync:r1", display_name: "a.txt" }
            publish(Object.assign({ transfer_queue: { vault_records: [record] } }, sections))
            window.selectSection("transfers")
            const list = findChild(child(window, "transfersWorkspace"), "transfersQueueList")
            tryVerify(() => list.itemAtIndex(0) !== null)
            const state = () => findChild(list.itemAtIndex(0), "transferStateText")
            tryCompare(state(), "text", "Syncing")

            sections.pid = 200
            verify(qmlTestSetup.agentRestart(Object.assign({ transfer_queue: { vault_records: [] } }, sections)))
            tryCompare(desktopController, "agentPid", 200, 10000)
            tryVerify(() => list.itemAtIndex(0) !== null && state().text === "Current", 10000)
            compare(list.count, 1)
            compare(findChild(list.itemAtIndex(0), "transferFileName").text, "Vault Sync")
            tryCompare(child(window, "savedCloudLinksError"), "visible", false)

            waitForFrame(window)
            verify(qmlTestSetup.saveScreenshot(window, "transfers-sync-after-agent-restart-" + data.theme + ".png") !== "")
            verify(Qt.colorEqual(qmlTestSetup.grabbedPixel(window.width - 6, window.height - 6),
                                 DesktopTheme.inset))
            verify(Qt.colorEqual(qmlTestSetup.grabbedPixel(150, window.height - 120),
                                 DesktopTheme.surface))
        }

        function test_screenshot_agent_unavailable() {
            const controller = qmlTestSetup.makeController(false, 50)
            const window = makeWindow(controller)
            window.width = 1280
            window.height = 800
            tryCompare(controller, "agentIssueVisible", true)
            waitForFrame(window)
            verify(qmlTestSetup.saveScreenshot(window, "main-window-agent-unavailable.png") !== "")
            const banner = child(window, "agentBanner")
            const point = banner.mapToItem(window.contentItem, banner.width / 2, 4)
            verify(Qt.colorEqual(qmlTestSetup.grabbedPixel(point.x, point.y), DesktopTheme.dangerSurface))
        }
    }
}
