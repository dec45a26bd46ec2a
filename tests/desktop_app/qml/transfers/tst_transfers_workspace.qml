import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0
import "../shell"

// The transfers screen on the window's stand-in controller, whose queue is the real list
// model fed test rows: counters, the clear menu, each row's actions, the file list, the
// progress bar, Cloud status monitoring and plain text throughout.
Item {
    id: root
    width: 1280
    height: 800

    Component { id: standInComponent; WindowStandIn {} }
    Component {
        id: windowComponent
        Window {
            width: 1280
            height: 800
            visible: true
            color: DesktopTheme.inset
        }
    }

    ChangeWaitTestCase {
        id: test
        name: "TransfersWorkspace"
        when: windowShown

        property var host: null
        property var screen: null
        property var fake: null

        // A frame drawn after this call: the setup asks for one and waits on the event loop, where
        // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
        function waitForFrame(target) {
            verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
        }

        function cleanup() {
            if (screen) {
                qmlTestSetup.destroyWindow(screen)
                screen = null
                wait(0)
            }
            qmlTestSetup.setTransferQueueRows([])
            DesktopTheme.themeChoice = "system"
            compare(qmlTestSetup.takeMessages(), [])
        }

        function make(values, rows) {
            fake = createTemporaryObject(standInComponent, test,
                                         Object.assign({ transferQueue: qmlTestSetup.transferQueueModel() },
                                                       values || {}))
            qmlTestSetup.setTransferQueueRows(rows || [])
            host = createTemporaryObject(windowComponent, root)
            screen = qmlTestSetup.createWithController(
                "import VorlenFile.Desktop\nTransfersWorkspace { width: 1280; height: 800 }",
                fake, host.contentItem)
            verify(screen)
            waitForFrame(host.contentItem)
            return screen
        }

        function calls(name) {
            return fake.standInCalls.filter(call => call[0] === name)
        }

        function rowItem(index) {
            const list = findChild(screen, "transfersQueueList")
            tryVerify(() => list.itemAtIndex(index) !== null)
            return list.itemAtIndex(index)
        }

        function button(row, name) {
            return findChild(row, name)
        }

        function row(fields) {
            return Object.assign({ queueId: "q-1", product: "relay", fileName: "report.pdf",
                                   state: "running", stateText: "Running", bytesText: "1 MB",
                                   speedText: "", etaText: "", detailText: "" }, fields)
        }

        function test_counters_data() {
            return [
                { tag: "none", count: 0, status: "Queue ready", items: "0 items",
                  details: ["0 transfers running", "0 transfers waiting", "0 completed transfers",
                            "0 transfers need attention"] },
                { tag: "one", count: 1, status: "Running in the background", items: "1 item",
                  details: ["1 transfer running", "1 transfer waiting", "1 completed transfer",
                            "1 transfer needs attention"] },
                { tag: "three", count: 3, status: "Running in the background", items: "3 items",
                  details: ["3 transfers running", "3 transfers waiting", "3 completed transfers",
                            "3 transfers need attention"] }
            ]
        }

        function test_counters(data) {
            make({ transferQueueCount: data.count, transferQueueActiveCount: data.count,
                   transferQueueQueuedCount: data.count, transferQueueCompletedCount: data.count,
                   transferQueueFailedCount: data.count })
            compare(findChild(screen, "transfersStatusLine").text, data.status)
            compare(findChild(screen, "transfersQueueCount").text, data.items)
            const tiles = ["transfersActiveTile", "transfersQueuedTile", "transfersDoneTile",
                           "transfersErrorsTile"].map(name => findChild(screen, name))
            for (let i = 0; i < 4; ++i) {
                compare(tiles[i].value, String(data.count))
                compare(tiles[i].detail, data.details[i])
                compare(tiles[i].muted, data.count === 0)
            }
            compare(findChild(screen, "transfersQueueEmpty").visible, true)
            compare(findChild(screen, "transfersTiles").columns, 4)
            // The activity comes first and is selected; the Cloud transfers are the second tab.
            const tabs = findChild(screen, "transfersTabs")
            compare(tabs.count, 2)
            compare(tabs.currentIndex, 0)
            compare(tabs.itemAt(0).text, "Activity")
            compare(tabs.itemAt(1).text, "Cloud")
            compare(findChild(screen, "cloudTransfersWorkspace").visible, false)
        }

        function test_clear_menu_data() {
            return [
                { tag: "nothing to clear", done: false, failed: 0 },
                { tag: "done only", done: true, failed: 0 },
                { tag: "failed only", done: false, failed: 2 },
                { tag: "saved links while signed in", done: false, failed: 0, signedIn: true }
            ]
        }

        function test_clear_menu(data) {
            make({ transferQueueCanClearDone: data.done, transferQueueFailedCount: data.failed,
                   signedIn: data.signedIn === true })
            mouseClick(findChild(screen, "transfersClear"))
            const menu = findChild(screen, "transfersClearMenu")
            tryCompare(menu, "opened", true)
            const completed = findChild(menu.contentItem, "clearCompletedActivity")
            const failed = findChild(menu.contentItem, "clearFailedActivity")
            const saved = findChild(menu.contentItem, "clearSavedCloudLinks")
            compare(completed.enabled, data.done)
            compare(failed.enabled, data.failed > 0)
            compare(saved.text, "Saved Cloud links…")
            compare(saved.enabled, data.signedIn === true)
            if (data.signedIn) {
                mouseClick(saved)
                compare(calls("cloudLinksRefresh").length, 1)
                tryCompare(screen.savedCloudLinks.selectionDialog, "opened", true)
                screen.savedCloudLinks.selectionDialog.close()
            } else if (data.done) {
                mouseClick(completed)
                compare(calls("transferQueueClearCompleted").length, 1)
            } else if (data.failed > 0) {
                mouseClick(failed)
                compare(calls("transferQueueClearFailed"), [["transferQueueClearFailed", ""]])
            } else {
                menu.close()
            }
            tryCompare(menu, "visible", false)
        }

        function test_row_actions_data() {
            return [
                { tag: "relay pause", fields: { canPause: true }, click: "transferPause",
                  call: ["transferQueuePause", "q-1"] },
                { tag: "batch pause", fields: { product: "vault-batch", batchId: "b-7", canPause: true },
                  click: "transferPause", call: ["transferQueuePauseBatch", "b-7"] },
                { tag: "resume", fields: { state: "paused", canResume: true }, click: "transferResume",
                  caption: "Resume", call: ["transferQueueResume", "q-1"] },
                { tag: "retry", fields: { state: "failed", canResume: true }, click: "transferResume",
                  caption: "Retry", call: ["transferQueueResume", "q-1"] },
                { tag: "batch resume", fields: { product: "vault-batch", batchId: "b-7", canResume: true },
                  click: "transferResume", call: ["transferQueueResumeBatch", "b-7"] },
                { tag: "batch cancel without confirmation",
                  fields: { product: "vault-batch", batchId: "b-7", canCancel: true },
                  click: "transferCancel", caption: "Cancel", call: ["transferQueueCancelBatch", "b-7"] },
                { tag: "single cancel asks the window", fields: { canCancel: true }, click: "transferCancel",
                  caption: "Cancel", cancelRequest: ["q-1", "report.pdf"] },
                { tag: "cloud receive parent", fields: { queueId: "relay:cloud-receive-parent:9", canCancel: true },
                  click: "transferCancel", caption: "Cancel all",
                  cancelRequest: ["relay:cloud-receive-parent:9", "report.pdf"] },
                { tag: "clear", fields: { state: "failed", canClear: true }, click: "transferClear",
                  call: ["transferQueueClearFailed", "q-1"] },
                { tag: "copy link", fields: { canCopyShareUrl: true }, click: "transferCopyLink",
                  call: ["relayCopyShareUrl", "q-1"] },
                { tag: "manage a cloud send", fields: { transportMode: "cloud_backed", directionText: "Send",
                                                        transferId: "t-3", workspaceId: "w-4" },
                  click: "transferManageCloud", call: ["cloudTransfersManage", "t-3", "w-4"] }
            ]
        }

        function test_row_actions(data) {
            make({}, [row(data.fields)])
            const spy = createTemporaryObject(signalSpyComponent, test,
                                              { target: screen, signalName: "cancelQueueItemRequested" })
            const target = button(rowItem(0), data.click)
            verify(target.visible)
            verify(target.enabled)
            if (data.caption)
                compare(target.text, data.caption)
            fake.standInCalls = []
            mouseClick(target)
            if (data.call)
                compare(fake.standInCalls, [data.call])
            else
                compare(fake.standInCalls, [])
            compare(spy.count, data.cancelRequest ? 1 : 0)
            if (data.cancelRequest)
                compare([spy.signalArguments[0][0], spy.signalArguments[0][1]], data.cancelRequest)
        }

        Component { id: signalSpyComponent; SignalSpy {} }

        function test_button_visibility_data() {
            return [
                { tag: "plain row", fields: {}, conditions: 0,
                  shown: [] },
                { tag: "used-up link", fields: { canCopyShareUrl: true, cloudDownloadUsed: true }, conditions: 0,
                  shown: ["transferCopyLink"], disabled: ["transferCopyLink"] },
                { tag: "cloud receive has no manage",
                  fields: { transportMode: "cloud_backed", directionText: "Receive" }, conditions: 0, shown: [] },
                { tag: "failed sync with conditions", fields: { product: "sync", state: "failed" }, conditions: 2,
                  shown: ["transferReview"] },
                { tag: "failed sync without conditions", fields: { product: "sync", state: "failed" },
                  conditions: 0, shown: [] },
                { tag: "running sync with conditions", fields: { product: "sync", state: "running" },
                  conditions: 2, shown: [] },
                { tag: "bundle", fields: { bundleChildDetails: [{ childId: "c", ordinal: 0 }] }, conditions: 0,
                  shown: ["transferDetails"] }
            ]
        }

        function test_button_visibility(data) {
            make({ vaultSyncConditionCount: data.conditions }, [row(data.fields)])
            const item = rowItem(0)
            const names = ["transferCopyLink", "transferManageCloud", "transferDetails", "transferPause",
                           "transferReview", "transferResume", "transferCancel", "transferClear"]
            for (const name of names) {
                compare(button(item, name).visible, data.shown.indexOf(name) >= 0, name)
                if (data.shown.indexOf(name) >= 0)
                    compare(button(item, name).enabled, !(data.disabled || []).includes(name), name)
            }
            if (data.conditions > 0 && data.shown.includes("transferReview")) {
                const spy = createTemporaryObject(signalSpyComponent, test,
                                                  { target: screen, signalName: "inspectSyncConditionsRequested" })
                mouseClick(button(item, "transferReview"))
                compare(spy.count, 1)
            }
        }

        function test_review_sync_button() {
            make({ vaultSyncConditionCount: 0 })
            const review = findChild(screen, "transfersReviewSync")
            compare(review.visible, false)
            fake.vaultSyncConditionCount = 3
            verify(review.visible)
            verify(Qt.colorEqual(review.accentColor, screen.vaultAccent))
            fake.vaultSyncFailureConditionCount = 1
            verify(Qt.colorEqual(review.accentColor, DesktopTheme.danger))
        }

        function test_details_toggle_the_file_list() {
            make({}, [row({ bundleChildDetails: [
                { childId: "a", ordinal: 0, name: "", bytesTransferred: 5, size: 10, state: "running" },
                { childId: "b", ordinal: 1, name: "notes.txt", bytesTransferred: 10, size: 10,
                  state: "completed", activityText: "Verified" },
                { childId: "c", ordinal: 2, name: "broken.bin", bytesTransferred: 0, size: 4, state: "failed" }
            ] })])
            const item = rowItem(0)
            const list = findChild(item, "queueTransferDetailsFiles")
            compare(list.rowCount, 0)
            compare(list.visible, false)
            mouseClick(button(item, "transferDetails"))
            tryCompare(list, "rowCount", 3)
            const texts = []
            const repeater = findChild(list, "transferDetailsFileRepeater")
            for (let i = 0; i < 3; ++i)
                texts.push(repeater.itemAt(i).row.text)
            compare(texts, ["File 1 · 5 of 10 bytes · running",
                            "notes.txt · 10 of 10 bytes · completed\nVerified",
                            "broken.bin · 0 of 4 bytes · failed"])
            compare(list.rowSpacing, 7)
            mouseClick(button(item, "transferDetails"))
            compare(list.rowCount, 0)
        }

        function test_progress_bar_data() {
            return [
                { tag: "half", fields: { progress: 0.5 }, fill: 0.5, opacity: 1, moving: false },
                { tag: "done", fields: { progress: 1, terminal: true }, fill: 1, opacity: 0.75, moving: false },
                { tag: "indeterminate", fields: { indeterminate: true, progress: 0.3 }, moving: true }
            ]
        }

        function test_progress_bar(data) {
            make({}, [row(data.fields)])
            const item = rowItem(0)
            const bar = findChild(item, "transferProgressBar")
            const fill = findChild(item, "transferProgressFill")
            const segment = findChild(item, "transferProgressSegment")
            compare(fill.visible, !data.moving)
            compare(segment.visible, data.moving)
            if (data.moving) {
                compare(segment.width, Math.max(44, bar.width * 0.28))
                // The segment sweeps from beyond the left edge across the bar.
                const start = segment.x
                tryVerify(() => segment.x > start)
            } else {
                compare(fill.width, bar.width * data.fill)
                compare(fill.opacity, data.opacity)
            }
        }

        function test_texts_and_optional_parts() {
            make({}, [row({ speedText: "2 MB/s", etaText: "5s left", detailText: "To Alice",
                            errorText: "Network lost", activityText: "Waiting for the receiver",
                            cloudFinalizing: true, verificationProgress: 0.4,
                            finalizationText: "Verifying", finalizationDetail: "Segments checked" })])
            const item = rowItem(0)
            compare(findChild(item, "transferSpeedText").visible, true)
            compare(findChild(item, "transferEtaText").text, "5s left")
            compare(findChild(item, "transferErrorText").text, "Network lost")
            compare(findChild(item, "transferActivityText").Accessible.name, "Waiting for the receiver")
            const verification = findChild(item, "cloudVerificationProgress")
            verify(verification.visible)
            compare(verification.value, 0.4)
            compare(verification.Accessible.name, "Cloud verification progress")
            qmlTestSetup.setTransferQueueRows([row({})])
            tryCompare(findChild(item, "transferSpeedText"), "visible", false)
            compare(findChild(item, "transferEtaText").visible, false)
            compare(findChild(item, "transferErrorText").visible, false)
            compare(findChild(item, "transferActivityText").visible, false)
            compare(verification.visible, false)
        }

        // Every text showing a row's data is plain text, whatever the agent sends.
        function test_outside_text_is_plain() {
            const markup = "<img src='https://x/'><b>bold</b>"
            make({ savedCloudLinksError: markup }, [row({
                fileName: markup, stateText: markup, detailText: markup, bytesText: markup,
                speedText: markup, etaText: markup, errorText: markup, activityText: markup,
                cloudFinalizing: true, finalizationText: markup, finalizationDetail: markup,
                bundleChildDetails: [{ childId: "a", name: markup, state: markup, activityText: markup }] })])
            const item = rowItem(0)
            mouseClick(button(item, "transferDetails"))
            tryCompare(findChild(item, "queueTransferDetailsFiles"), "rowCount", 1)
            const seen = []
            const walk = node => {
                if (!node)
                    return
                if (node.textFormat !== undefined && typeof node.text === "string"
                        && node.text.indexOf(markup) >= 0) {
                    seen.push(node.objectName)
                    compare(node.textFormat, Text.PlainText, node.objectName)
                }
                for (let i = 0; i < node.children.length; ++i)
                    walk(node.children[i])
            }
            walk(screen)
            for (const name of ["savedCloudLinksError", "transferFileName", "transferStateText",
                                "transferDetailText", "transferBytesText", "transferSpeedText",
                                "transferEtaText", "transferErrorText", "transferActivityText",
                                "cloudFinalizationText", "cloudFinalizationDetail", "queueTransferFileRow"])
                verify(seen.includes(name), name)
        }

        // The Cloud tab and the saved-links dialog show every outside text as plain text too.
        function test_cloud_outside_text_is_plain() {
            const markup = "<img src='https://x/'><b>bold</b>"
            make({ signedIn: true, savedCloudLinksError: markup, cloudTransfersError: markup,
                   cloudTransfers: [{ id: markup, friendly_name: markup, share_url: markup, metadata_available: true }],
                   savedCloudLinks: [{ id: "l-1", friendly_name: markup, can_forget: true },
                                     { id: markup, friendly_name: "", can_forget: false }] })
            mouseClick(findChild(screen, "transfersCloudTab"))
            screen.cloudScreen.expandedTransferId = markup
            const seen = []
            const walk = node => {
                if (!node)
                    return
                if (node.textFormat !== undefined && typeof node.text === "string"
                        && node.text.indexOf(markup) >= 0) {
                    seen.push(node.objectName)
                    compare(node.textFormat, Text.PlainText, node.objectName)
                }
                for (let i = 0; i < node.children.length; ++i)
                    walk(node.children[i])
            }
            walk(screen)
            screen.savedCloudLinks.openFromMenu()
            tryCompare(screen.savedCloudLinks.selectionDialog, "opened", true)
            const list = findChild(screen.savedCloudLinks.selectionDialog.contentItem, "savedCloudLinksSelection")
            tryVerify(() => list.itemAtIndex(1) !== null)
            walk(screen.savedCloudLinks.selectionDialog.contentItem)
            for (const name of ["savedCloudLinksError", "cloudTransfersError", "cloudSavedLinksError",
                                "cloudTransferTitle", "cloudTransferId",
                                "cloudTransferLink", "savedCloudLinkCaption", "savedCloudLinksStatus"])
                verify(seen.includes(name), name)
            compare(seen.filter(name => name === "savedCloudLinkCaption").length, 2)
            screen.savedCloudLinks.selectionDialog.close()
        }

        // Huge, multi-line and direction-overriding texts stay inside the row and its line.
        function test_hostile_texts_keep_the_layout() {
            const huge = "\u202E" + "x".repeat(10000) + "\nsecond line\u202C"
            make({}, [row({ fileName: huge, stateText: huge, detailText: huge, bytesText: huge,
                            errorText: huge, canPause: true, canCancel: true })])
            const item = rowItem(0)
            const name = findChild(item, "transferFileName")
            compare(name.text, huge)
            tryVerify(() => name.truncated)
            const inside = target => {
                const at = target.mapToItem(item, 0, 0)
                return at.x >= 0 && at.x + target.width <= item.width + 0.5
            }
            for (const part of ["transferFileName", "transferStateText", "transferDetailText",
                                "transferBytesText", "transferErrorText", "transferPause", "transferCancel"])
                tryVerify(() => inside(findChild(item, part)), 1000, part)
            const error = findChild(item, "transferErrorText")
            verify(error.lineCount <= 2)
            verify(item.height < 400)
        }

        function test_monitoring_follows_visibility() {
            make({ signedIn: true })
            const timer = findChild(screen, "cloudAvailabilityRefreshTimer")
            compare(calls("cloudTransfersSetVisible"), [["cloudTransfersSetVisible", true]])
            verify(screen.cloudStatusMonitoringVisible)
            verify(timer.running)
            compare(timer.interval, 30000)
            compare(timer.repeat, true)

            screen.visible = false
            compare(calls("cloudTransfersSetVisible").pop(), ["cloudTransfersSetVisible", false])
            verify(!timer.running)
            screen.visible = true
            compare(calls("cloudTransfersSetVisible").pop(), ["cloudTransfersSetVisible", true])

            host.visibility = Window.Minimized
            tryCompare(screen, "cloudStatusMonitoringVisible", false)
            compare(calls("cloudTransfersSetVisible").pop(), ["cloudTransfersSetVisible", false])
            verify(!timer.running)
            host.visibility = Window.Windowed
            tryCompare(screen, "cloudStatusMonitoringVisible", true)
            compare(calls("cloudTransfersSetVisible").pop(), ["cloudTransfersSetVisible", true])
            verify(timer.running)

            fake.signedIn = false
            verify(!timer.running)

            fake.standInCalls = []
            const doomed = screen
            screen = null
            qmlTestSetup.destroyWindow(doomed)
            tryVerify(() => calls("cloudTransfersSetVisible").length === 1)
            compare(calls("cloudTransfersSetVisible"), [["cloudTransfersSetVisible", false]])
        }

        function test_timer_refreshes_only_while_allowed_data() {
            return [
                { tag: "visible and signed in", signedIn: true, visible: true, refreshes: 1 },
                { tag: "signed out", signedIn: false, visible: true, refreshes: 0 },
                { tag: "hidden", signedIn: true, visible: false, refreshes: 0 }
            ]
        }

        function test_timer_refreshes_only_while_allowed(data) {
            make({ signedIn: data.signedIn })
            screen.visible = data.visible
            const timer = findChild(screen, "cloudAvailabilityRefreshTimer")
            timer.triggered()
            compare(calls("cloudTransfersRefreshStatuses").length, data.refreshes)
        }

        function test_refresh_when_relay_completions_rise() {
            make({ signedIn: true })
            const refreshes = () => calls("cloudTransfersRefreshStatuses").length
            fake.relayCompletedCount = 2
            fake.relayStateChanged()
            compare(refreshes(), 1)
            fake.relayStateChanged()
            compare(refreshes(), 1)
            fake.relayCompletedCount = 1
            fake.relayStateChanged()
            compare(refreshes(), 1)
            compare(screen.observedRelayCompletedCount, 1)
            fake.relayCompletedCount = 2
            fake.relayStateChanged()
            compare(refreshes(), 2)
            // Not while signed out.
            fake.signedIn = false
            fake.relayCompletedCount = 3
            fake.relayStateChanged()
            compare(refreshes(), 2)
        }

        function test_refresh_on_scope_and_sign_in() {
            make({ signedIn: false })
            const refreshes = () => calls("cloudTransfersRefreshStatuses").length
            fake.cloudTransferManagementScopeChanged()
            wait(0)
            compare(refreshes(), 0)
            fake.signedIn = true
            compare(refreshes(), 1)
            fake.cloudTransferManagementScopeChanged()
            // Deferred to the end of the current event processing.
            compare(refreshes(), 1)
            tryVerify(() => refreshes() === 2)
            fake.signedIn = false
            compare(refreshes(), 2)
        }

        // "Manage" lands on the Cloud tab with that transfer asked for; the activity cards hide.
        function test_open_cloud_transfer_selects_the_cloud_tab() {
            make({ signedIn: true, activeWorkspaceId: "w-1" })
            fake.standInResults = { cloudTransfersRefresh: true }
            screen.openCloudTransfer("t-1", "w-1")
            compare(findChild(screen, "transfersTabs").currentIndex, 1)
            const cloud = findChild(screen, "cloudTransfersWorkspace")
            verify(cloud.visible)
            compare(findChild(screen, "transfersHeaderCard").visible, false)
            compare(findChild(screen, "transfersQueueCard").visible, false)
            compare(cloud.focusedTransferId, "t-1")
            compare(cloud.focusedWorkspaceId, "w-1")
            compare(calls("cloudTransfersFocusMetadata").slice(-1)[0], ["cloudTransfersFocusMetadata", "t-1"])
            // A short Cloud list starts right under the tabs, the free height below it.
            waitForFrame(host.contentItem)
            const tabs = findChild(screen, "transfersTabs")
            const top = cloud.mapToItem(screen, 0, 0).y
            const under = tabs.mapToItem(screen, 0, tabs.height).y
            verify(top >= under && top <= under + 18 + 1, "the Cloud list at " + top + ", the tabs end at " + under)
            const activity = findChild(screen, "transfersActivityTab")
            // The tab bar moves once the Cloud screen has been laid out.
            waitForFrame(host.contentItem)
            mouseClick(activity)
            compare(findChild(screen, "transfersTabs").currentIndex, 0)
            verify(findChild(screen, "transfersHeaderCard").visible)
            compare(cloud.visible, false)
        }

        // The real controller over the scripted agent: its Vault Sync records become one row,
        // whose actions address the sync root.
        function test_vault_sync_row_from_the_controller_data() {
            return [ { tag: "light", theme: "light" }, { tag: "dark", theme: "dark" } ]
        }

        function test_vault_sync_row_from_the_controller(data) {
            DesktopTheme.themeChoice = data.theme
            const controller = qmlTestSetup.makeController(true)
            tryCompare(controller, "agentStatusText", "Agent ready", 10000)
            const record = (id, state, batch, name, created) => ({
                queue_id: id, product: "vault", direction: "upload", state: state, batch_id: batch,
                display_name: name, created_at: created })
            const sequence = qmlTestSetup.agentPublish({ transfer_queue: { relay_records: [], vault_records: [
                record("s1", "queued", "vault-sync:r1", "notes.txt", 300),
                record("s2", "failed", " vault-sync: r1 ", "draft.txt", 200),
                record("v1", "running", "", "photo.jpg", 100) ] } })
            tryVerify(() => controller.agentLastSequence >= sequence, 10000)
            host = createTemporaryObject(windowComponent, root)
            screen = qmlTestSetup.createWithController(
                "import VorlenFile.Desktop\nTransfersWorkspace { width: 1280; height: 800 }",
                controller, host.contentItem)
            verify(screen)
            const list = findChild(screen, "transfersQueueList")
            tryCompare(list, "count", 2)
            const sync = rowItem(0)
            compare(findChild(sync, "transferFileName").text, "Vault Sync")
            compare(findChild(sync, "transferBadge").text, "S")
            compare(findChild(sync, "transferStateText").text, "Queued")
            compare(findChild(sync, "transferDetailText").text, "1 waiting - 1 failed")
            compare(findChild(rowItem(1), "transferFileName").text, "photo.jpg")
            // Its records have no rows of their own; a queued row offers no review.
            compare(button(sync, "transferReview").visible, false)
            verify(button(sync, "transferPause").visible)
            verify(!button(sync, "transferResume").visible)
            verify(!button(sync, "transferClear").visible)
            waitForFrame(host.contentItem)
            verify(qmlTestSetup.saveScreenshot(host, "transfers-vault-sync-" + data.theme + ".png") !== "")

            mouseClick(button(sync, "transferPause"))
            tryVerify(() => qmlTestSetup.agentRequests("vault.sync.pause").length === 1, 10000)
            compare(qmlTestSetup.agentRequests("vault.sync.pause")[0].sync_root_id, "r1")
            const cancel = createTemporaryObject(signalSpyComponent, test,
                                                 { target: screen, signalName: "cancelQueueItemRequested" })
            mouseClick(button(sync, "transferCancel"))
            compare(cancel.count, 1)
            compare(cancel.signalArguments[0][0], "sync:r1")
            compare(qmlTestSetup.agentRequests("transferQueue.pause").length, 0)
        }

        // Past a thousand rows the agent sends only part of the list; the screen said nothing
        // of the rest, so the list looked whole.
        function test_rows_left_out_of_a_long_list_are_counted_data() {
            return [
                { tag: "none", omitted: 0, text: "" },
                { tag: "one light", omitted: 1, text: "1 more transfer not shown", theme: "light" },
                { tag: "many dark", omitted: 4200, text: "4200 more transfers not shown", theme: "dark" }
            ]
        }

        function test_rows_left_out_of_a_long_list_are_counted(data) {
            DesktopTheme.themeChoice = data.theme || "light"
            make({ transferQueueCount: 2, transferQueueOmittedCount: data.omitted }, [
                row({ queueId: "q-1", fileName: "<b>kept</b>.pdf", state: "completed",
                      stateText: "Completed" }),
                row({ queueId: "q-2", fileName: "running.bin" })
            ])
            const bar = findChild(screen, "transfersQueueOmittedBar")
            const label = findChild(screen, "transfersQueueOmitted")
            compare(bar.visible, data.omitted > 0)
            if (data.omitted === 0)
                return
            compare(label.text, data.text)
            compare(label.textFormat, Text.PlainText)
            // Under the list, inside the card.
            const list = findChild(screen, "transfersQueueList")
            verify(bar.mapToItem(null, 0, 0).y >= list.mapToItem(null, 0, list.height).y - 1)
            waitForFrame(host.contentItem)
            verify(qmlTestSetup.saveScreenshot(host, "transfers-omitted-" + data.theme + ".png") !== "")
            const corner = bar.mapToItem(null, bar.width - 4, bar.height / 2)
            verify(Qt.colorEqual(qmlTestSetup.grabbedPixel(corner.x, corner.y), DesktopTheme.raised))
        }

        // Past a thousand rows the tiles counted only the rows the window held; they now count
        // every row, so a long list's figures run to five digits and must still show whole.
        function test_tiles_count_rows_left_out_of_a_long_list_data() {
            return [
                { tag: "wide light", width: 1280, columns: 4, theme: "light" },
                { tag: "narrow dark", width: 640, columns: 2, theme: "dark" }
            ]
        }

        function test_tiles_count_rows_left_out_of_a_long_list(data) {
            DesktopTheme.themeChoice = data.theme
            make({ transferQueueCount: 2, transferQueueOmittedCount: 12338,
                   transferQueueActiveCount: 1, transferQueueQueuedCount: 1101,
                   transferQueueCompletedCount: 11209, transferQueueFailedCount: 30 }, [
                row({ queueId: "q-1", fileName: "kept.pdf", state: "completed", stateText: "Completed" }),
                row({ queueId: "q-2", fileName: "running.bin", active: true })
            ])
            screen.width = data.width
            const tiles = findChild(screen, "transfersTiles")
            tryCompare(tiles, "columns", data.columns)
            const expected = [
                ["transfersActiveTile", "1", "1 transfer running"],
                ["transfersQueuedTile", "1101", "1101 transfers waiting"],
                ["transfersDoneTile", "11209", "11209 completed transfers"],
                ["transfersErrorsTile", "30", "30 transfers need attention"]
            ]
            waitForFrame(host.contentItem)
            for (const [name, value, detail] of expected) {
                const tile = findChild(screen, name)
                compare(tile.value, value, name)
                compare(tile.detail, detail, name)
                compare(tile.muted, false, name)
                const valueLabel = findChild(tile, "statusTileValue")
                compare(valueLabel.truncated, false, name)
                compare(findChild(tile, "statusTileDetail").truncated, false, name)
                verify(valueLabel.mapToItem(null, valueLabel.contentWidth, 0).x
                       <= tile.mapToItem(null, tile.width, 0).x, name)
            }
            verify(qmlTestSetup.saveScreenshot(host, "transfers-long-list-tiles-" + data.theme + ".png") !== "")
            const done = findChild(screen, "transfersDoneTile")
            const corner = done.mapToItem(null, done.width - 6, done.height - 6)
            verify(Qt.colorEqual(qmlTestSetup.grabbedPixel(corner.x, corner.y), DesktopTheme.raised))
        }

        function test_screenshots_data() {
            return [ { tag: "light", theme: "light" }, { tag: "dark", theme: "dark" } ]
        }

        function test_screenshots(data) {
            DesktopTheme.themeChoice = data.theme
            make({ signedIn: true, transferQueueCount: 3, transferQueueActiveCount: 1,
                   transferQueueQueuedCount: 1, transferQueueFailedCount: 1 }, [
                row({ queueId: "q-1", fileName: "holiday-photos.zip", state: "running", stateText: "Sending",
                      active: true, progress: 0.42, bytesText: "42 MB of 100 MB", speedText: "4.0 MB/s",
                      etaText: "15s left", canPause: true, canCancel: true, canCopyShareUrl: true }),
                row({ queueId: "q-2", product: "vault", fileName: "contract.pdf", state: "queued",
                      stateText: "Queued", indeterminate: true, canCancel: true }),
                row({ queueId: "q-3", product: "sync", fileName: "Documents", state: "failed",
                      stateText: "Failed", errorText: "The folder could not be read.", canResume: true,
                      canClear: true })
            ])
            waitForFrame(host.contentItem)
            verify(qmlTestSetup.saveScreenshot(host, "transfers-" + data.theme + ".png") !== "")
            const card = findChild(screen, "transfersHeaderCard")
            const corner = card.mapToItem(null, card.width - 6, card.height - 6)
            verify(Qt.colorEqual(qmlTestSetup.grabbedPixel(corner.x, corner.y), DesktopTheme.surface))
            const queue = findChild(screen, "transfersQueueCard")
            const bottom = queue.mapToItem(null, queue.width / 2, queue.height - 6)
            verify(Qt.colorEqual(qmlTestSetup.grabbedPixel(bottom.x, bottom.y), DesktopTheme.inset))
        }
    }
}
