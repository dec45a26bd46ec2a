import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0
import "../shell"

// The Cloud tab on the window's stand-in controller: toolbar breakpoints, the status chip,
// labels and sizes, rows and details, copying, paging, refreshes, focus and screenshots.
// The ctest entry pins TZ and LANG, so the written dates are exact.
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
    Component {
        id: spyComponent
        SignalSpy {}
    }

    ChangeWaitTestCase {
        id: test
        name: "CloudTransfersWorkspace"
        when: windowShown

        property var host: null
        property var screen: null
        property var fake: null
        readonly property double now: Math.floor(Date.now() / 1000)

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
            DesktopTheme.themeChoice = "system"
            compare(qmlTestSetup.takeMessages(), [])
        }

        function record(fields) {
            return Object.assign({ id: "t-1", friendly_name: "Quarterly report", logical_bytes: 2048,
                                   funding: 3, cleanup_state: 1, upload_state: 3, delivery_state: 2,
                                   created_at: now - 3600, upload_completed_at: now - 3000,
                                   expires_at: now + 86400 * 3, metadata_available: true,
                                   share_url: "https://example.test/c/t-1#key", can_copy_share_url: true,
                                   download_used: false, retained_cipher_bytes: 4096,
                                   accounted_bytes: 4096 }, fields)
        }

        function make(values, width) {
            qmlTestSetup.setTeamWorkspaceRows([{ workspace_id: "w-1", name: "Personal" },
                                               { workspace_id: "w-2", name: "Design team" }], "w-1")
            fake = createTemporaryObject(standInComponent, test,
                                         Object.assign({ signedIn: true, activeWorkspaceId: "w-1",
                                                         teamWorkspaces: qmlTestSetup.teamsModel("teamWorkspaces") },
                                                       values || {}))
            host = createTemporaryObject(windowComponent, root)
            screen = qmlTestSetup.createWithController(
                "import VorlenFile.Desktop\nCloudTransfersWorkspace { width: " + (width || 1200) + " }",
                fake, host.contentItem)
            verify(screen)
            waitForFrame(host.contentItem)
            return screen
        }

        function calls(name) {
            return fake.standInCalls.filter(call => call[0] === name)
        }
        function rowOf(id) {
            const item = findChild(screen, "cloudTransferRow_" + id)
            verify(item, id)
            return item
        }

        function test_toolbar_and_row_breakpoints_data() {
            return [
                { tag: "wide", width: 1000, columns: 5, sortSpan: 1, rowColumns: 2 },
                { tag: "at 900", width: 900, columns: 5, sortSpan: 1, rowColumns: 2 },
                { tag: "below 900", width: 899, columns: 3, sortSpan: 2, rowColumns: 2 },
                { tag: "at 620", width: 620, columns: 3, sortSpan: 2, rowColumns: 2 },
                { tag: "below 620", width: 619, columns: 3, sortSpan: 2, rowColumns: 1 },
                { tag: "at 540", width: 540, columns: 3, sortSpan: 2, rowColumns: 1 },
                { tag: "below 540", width: 539, columns: 2, sortSpan: 1, rowColumns: 1 }
            ]
        }

        function test_toolbar_and_row_breakpoints(data) {
            make({ cloudTransfers: [record({})] }, data.width)
            const toolbar = findChild(screen, "cloudTransfersToolbar")
            compare(toolbar.columns, data.columns)
            const sort = findChild(screen, "cloudSort")
            compare(sort.columnSpan, data.sortSpan)
            // Spanning two of three columns, the sort box takes a row with the Refresh button.
            if (data.sortSpan === 2)
                compare(findChild(screen, "cloudTransfersRefresh").y, sort.y)
            const row = rowOf("t-1")
            compare(row.width, data.width)
            compare(findChild(row, "cloudTransferUpper").columns, data.rowColumns)
            compare(findChild(row, "cloudTransferDetailGrid").columns, data.rowColumns)
            // Everything in the toolbar stays inside the screen.
            for (const name of ["cloudWorkspaceSelector", "cloudFundingFilter", "cloudCleanupFilter",
                                "cloudSort", "cloudTransfersRefresh"]) {
                const item = findChild(screen, name)
                const at = item.mapToItem(screen, 0, 0)
                verify(at.x >= 0 && at.x + item.width <= screen.width + 0.5, name)
            }
        }

        function test_status_chip_data() {
            const warning = DesktopTheme.warning, muted = DesktopTheme.muted, danger = DesktopTheme.danger
            const accent = DesktopTheme.accent, info = DesktopTheme.info
            return [
                { tag: "1 no metadata", fields: { metadata_available: false, cleanup_state: 5 }, text: "Metadata unavailable", color: warning },
                { tag: "1 metadata as text", fields: { metadata_available: "true" }, text: "Metadata unavailable", color: warning },
                { tag: "2 deleted", fields: { cleanup_state: 4 }, text: "Deleted", color: muted },
                { tag: "3 deleting", fields: { cleanup_state: "3" }, text: "Deleting", color: warning },
                { tag: "4 queued", fields: { cleanup_state: 2 }, text: "Deletion queued", color: warning },
                { tag: "5 cleanup retry", fields: { cleanup_state: 5, delivery_state: 5, upload_state: 4 }, text: "Cleanup retry", color: danger },
                { tag: "6 revoked", fields: { delivery_state: "5" }, text: "Revoked", color: danger },
                { tag: "7 expired by code", fields: { delivery_state: 6 }, text: "Expired", color: muted },
                { tag: "7 expired by time", fields: { expires_at: now - 120 }, text: "Expired", color: muted },
                { tag: "8 download used", fields: { download_used: true }, text: "Download used", color: muted },
                { tag: "9 upload failed", fields: { upload_state: 4 }, text: "Upload failed", color: danger },
                { tag: "10 cancelled", fields: { upload_state: 5 }, text: "Cancelled", color: muted },
                { tag: "11 uploading", fields: { upload_state: "2" }, text: "Uploading", color: accent },
                { tag: "12 pending upload", fields: { upload_state: 1 }, text: "Pending upload", color: muted },
                { tag: "13 downloading", fields: { delivery_state: 3 }, text: "Downloading", color: info },
                { tag: "14 delivered", fields: { delivery_state: 4 }, text: "Delivered", color: accent },
                { tag: "15 available", fields: {}, text: "Available", color: accent },
                { tag: "15 codes as strings", fields: { upload_state: "3", delivery_state: "2" }, text: "Available", color: accent },
                { tag: "16 nothing known", fields: { upload_state: undefined, delivery_state: 2.5 }, text: "Status unavailable", color: muted },
                { tag: "16 true is no code", fields: { upload_state: true, delivery_state: 0 }, text: "Status unavailable", color: muted },
                { tag: "16 code 7", fields: { upload_state: 7, delivery_state: 7, cleanup_state: 7 }, text: "Status unavailable", color: muted }
            ]
        }

        function test_status_chip(data) {
            make({ cloudTransfers: [record(data.fields)] })
            const row = rowOf("t-1")
            const status = findChild(row, "cloudTransferStatus")
            compare(status.text, data.text)
            verify(Qt.colorEqual(status.color, data.color), status.color + " " + data.color)
            const chip = findChild(row, "cloudTransferStatusChip")
            compare(chip.height, 24)
            compare(chip.width, status.implicitWidth + 16)
            fuzzyCompare(chip.color.a, 0.12, 0.01)
            compare(status.textFormat, Text.PlainText)
        }

        // An available transfer turns "Expired" on the next clock tick after its expiry.
        function test_expiry_follows_the_clock() {
            make({ cloudTransfers: [record({ expires_at: now - 1 })] })
            const clock = findChild(screen, "cloudStatusClock")
            compare(clock.interval, 60000)
            verify(clock.running)
            screen.currentEpoch = now - 30
            const status = findChild(rowOf("t-1"), "cloudTransferStatus")
            compare(status.text, "Available")
            clock.triggered()
            compare(status.text, "Expired")
            screen.visible = false
            verify(!clock.running)
            screen.currentEpoch = now - 30
            compare(status.text, "Available")
            screen.visible = true
            compare(status.text, "Expired")
        }

        function test_labels_data() {
            return [
                { tag: "1", code: 1, cleanup: "Active", upload: "Upload pending", delivery: "Download pending", funding: "Dero Zaru" },
                { tag: "2 as text", code: "2", cleanup: "Deletion pending", upload: "Uploading", delivery: "Available to download", funding: "Free account" },
                { tag: "3", code: 3, cleanup: "Deleting stored data", upload: "Uploaded", delivery: "Receiving", funding: "Zazuv subscription" },
                { tag: "4", code: 4, cleanup: "Deleted", upload: "Upload failed", delivery: "Delivery complete", funding: "Unknown funding" },
                { tag: "5", code: "5", cleanup: "Deletion retry pending (automatic)", upload: "Upload cancelled", delivery: "Access revoked", funding: "Unknown funding" },
                { tag: "6", code: 6, cleanup: "Unknown cleanup status", upload: "Upload status unavailable", delivery: "Expired", funding: "Unknown funding" },
                { tag: "0", code: 0, cleanup: "Unknown cleanup status", upload: "Upload status unavailable", delivery: "Delivery status unavailable", funding: "Unknown funding" },
                { tag: "2.5", code: 2.5, cleanup: "Unknown cleanup status", upload: "Upload status unavailable", delivery: "Delivery status unavailable", funding: "Unknown funding" },
                { tag: "true", code: true, cleanup: "Unknown cleanup status", upload: "Upload status unavailable", delivery: "Delivery status unavailable", funding: "Unknown funding" },
                { tag: "missing", code: undefined, cleanup: "Unknown cleanup status", upload: "Upload status unavailable", delivery: "Delivery status unavailable", funding: "Unknown funding" },
                { tag: "name dero", code: "dero_zaru", cleanup: "Unknown cleanup status", upload: "Upload status unavailable", delivery: "Delivery status unavailable", funding: "Dero Zaru" },
                { tag: "name free", code: "free_account", cleanup: "Unknown cleanup status", upload: "Upload status unavailable", delivery: "Delivery status unavailable", funding: "Free account" },
                { tag: "name subscription", code: "relay_subscription", cleanup: "Unknown cleanup status", upload: "Upload status unavailable", delivery: "Delivery status unavailable", funding: "Zazuv subscription" }
            ]
        }

        function test_labels(data) {
            make({})
            compare(screen.cleanupLabel(data.code), data.cleanup)
            compare(screen.uploadLabel(data.code), data.upload)
            compare(screen.deliveryLabel(data.code), data.delivery)
            compare(screen.fundingLabel(data.code), data.funding)
        }

        function test_format_bytes_data() {
            return [
                { tag: "zero", value: 0, text: "0 B" },
                { tag: "1000", value: 1000, text: "1000 B" },
                { tag: "1024", value: 1024, text: "1.00 KiB" },
                { tag: "10239", value: 10239, text: "10.00 KiB" },
                { tag: "10240", value: 10240, text: "10.0 KiB" },
                { tag: "1048575", value: 1048575, text: "1024.0 KiB" },
                { tag: "1 MiB", value: 1048576, text: "1.00 MiB" },
                { tag: "5 GiB", value: 5 * 1073741824, text: "5.00 GiB" },
                { tag: "beyond TiB", value: 2048 * 1099511627776, text: "2048.0 TiB" },
                { tag: "negative", value: -1, text: "Unavailable" },
                { tag: "missing", value: undefined, text: "Unavailable" },
                { tag: "text", value: "1024", text: "Unavailable" },
                { tag: "infinite", value: Infinity, text: "Unavailable" },
                { tag: "not a number", value: NaN, text: "Unavailable" }
            ]
        }

        function test_format_bytes(data) {
            make({})
            compare(screen.formatBytes(data.value), data.text)
        }

        function test_title_and_summary_data() {
            return [
                { tag: "named", fields: {}, title: "Quarterly report", suffix: "" },
                { tag: "no name", fields: { id: "abcdefghijkl", friendly_name: "" }, title: "Transfer abcdefgh", suffix: "" },
                { tag: "short id", fields: { id: "abc", friendly_name: undefined }, title: "Transfer abc", suffix: "" },
                { tag: "no link", fields: { share_url: "" }, title: "Quarterly report",
                  suffix: " · Link unavailable on this device" }
            ]
        }

        function test_title_and_summary(data) {
            const fields = record(data.fields)
            make({ cloudTransfers: [fields] })
            const row = rowOf(fields.id)
            compare(findChild(row, "cloudTransferTitle").text, data.title)
            compare(findChild(row, "cloudTransferSummary").text,
                    "2.00 KiB · Zazuv subscription · Expires " + screen.compactDate(fields.expires_at) + data.suffix)
            compare(findChild(row, "cloudTransferActions").Accessible.name, "Actions for " + data.title)
            compare(findChild(row, "cloudTransferCopyLink").visible, data.suffix === "")
        }

        function test_dates() {
            make({})
            const at = new Date(2025, 2, 7, 9, 5).getTime() / 1000
            compare(at, 1741334700)
            compare(screen.compactDate(at), "Mar 7, 2025 09:05")
            compare(screen.compactDate(0), "Not set")
            compare(screen.compactDate(undefined), "Not set")
            compare(screen.localDate(0, "Not uploaded"), "Not uploaded")
            compare(screen.localDate(at, "x"), new Date(at * 1000).toLocaleString(Qt.locale(), Locale.LongFormat))
        }

        // The details open one row at a time and say what the record holds.
        function test_details() {
            make({ cloudTransfers: [record({ password_enabled: true }),
                                    record({ id: "t-2", metadata_available: false, download_used: true,
                                             share_url: undefined, cleanup_state: 4, created_at: 0,
                                             upload_completed_at: 0, expires_at: 0 })] })
            const first = rowOf("t-1"), second = rowOf("t-2")
            const toggle = findChild(first, "cloudTransferDetailsToggle")
            compare(toggle.Accessible.name, "Show details")
            compare(findChild(first, "cloudTransferChevron").rotation, -90)
            compare(findChild(first, "cloudTransferDetails").visible, false)
            mouseClick(toggle)
            compare(screen.expandedTransferId, "t-1")
            compare(toggle.Accessible.name, "Hide details")
            compare(findChild(first, "cloudTransferChevron").rotation, 0)
            verify(findChild(first, "cloudTransferDetails").visible)
            const texts = row => [0, 1, 2, 3, 4, 5].map(i => findChild(row, "cloudTransferDetail_" + i).text)
            compare(texts(first), ["Upload: Uploaded", "Delivery: Available to download", "Cleanup: Active",
                                   "Password: Enabled", "Logical size: 2.00 KiB",
                                   "Retained: 4.00 KiB · Accounted: 4.00 KiB"])
            compare(findChild(first, "cloudTransferId").text, "Transfer ID: t-1")
            compare(findChild(first, "cloudTransferMetadataWarning").visible, false)
            verify(findChild(first, "cloudTransferAccountedNote").visible)
            compare(findChild(first, "cloudTransferDownloadUsed").visible, false)
            compare(findChild(first, "cloudTransferLink").text, "https://example.test/c/t-1#key")
            mouseClick(findChild(second, "cloudTransferDetailsToggle"))
            compare(screen.expandedTransferId, "t-2")
            compare(findChild(first, "cloudTransferDetails").visible, false)
            verify(findChild(second, "cloudTransferMetadataWarning").visible)
            compare(findChild(second, "cloudTransferDetail_3").text, "Password: Unavailable")
            compare(findChild(second, "cloudTransferDetail_6").text, "Created: Unavailable")
            compare(findChild(second, "cloudTransferDetail_7").text, "Uploaded: Not uploaded")
            compare(findChild(second, "cloudTransferDetail_8").text, "Expires: Not set")
            compare(findChild(second, "cloudTransferAccountedNote").visible, false)
            verify(findChild(second, "cloudTransferDownloadUsed").visible)
            compare(findChild(second, "cloudTransferLink").text,
                    "Link unavailable on this device. Use the device that created the transfer or another saved copy.")
            mouseClick(findChild(second, "cloudTransferDetailsToggle"))
            compare(screen.expandedTransferId, "")
        }

        function test_copy_link_data() {
            return [
                { tag: "copied", fields: {}, enabled: true, result: true, caption: "Copied" },
                { tag: "refused", fields: {}, enabled: true, result: false, caption: "Copy Link" },
                { tag: "download used", fields: { download_used: true }, enabled: false,
                  tip: "Delivery complete. This Cloud link no longer accepts new downloads." },
                { tag: "no longer copyable", fields: { can_copy_share_url: false }, enabled: false,
                  tip: "This Cloud link is no longer available for download." }
            ]
        }

        function test_copy_link(data) {
            make({ cloudTransfers: [record(data.fields)] })
            fake.standInResults = { cloudLinksCopy: data.result === true }
            const button = findChild(rowOf("t-1"), "cloudTransferCopyLink")
            verify(button.visible)
            compare(button.enabled, data.enabled)
            if (data.enabled) {
                mouseClick(button)
                compare(calls("cloudLinksCopy"), [["cloudLinksCopy", "t-1"]])
                compare(button.text, data.caption)
                // A scope change forgets the copied mark.
                fake.cloudTransferManagementScopeChanged()
                compare(button.text, "Copy Link")
            } else {
                const tip = findChild(button, "cloudTransferCopyLinkTip")
                mouseMove(button, button.width / 2, button.height / 2)
                tryCompare(tip, "visible", true)
                compare(tip.text, data.tip)
                mouseClick(button)
                compare(calls("cloudLinksCopy"), [])
            }
        }

        function test_load_more_and_empty_data() {
            return [
                { tag: "more", values: { cloudTransfersHasMore: true }, visible: true, enabled: true, caption: "Load more" },
                { tag: "loading", values: { cloudTransfersHasMore: true, cloudTransfersLoading: true },
                  visible: true, enabled: false, caption: "Loading..." },
                { tag: "a rename running", values: { cloudTransfersHasMore: true, cloudTransfersActionId: "t-1" },
                  visible: true, enabled: false, caption: "Load more" },
                { tag: "signed out", values: { cloudTransfersHasMore: true, signedIn: false },
                  visible: true, enabled: false, caption: "Load more" },
                { tag: "no more", values: {}, visible: false, enabled: true, caption: "Load more" }
            ]
        }

        function test_load_more_and_empty(data) {
            make(Object.assign({ cloudTransfers: [record({})] }, data.values))
            const more = findChild(screen, "cloudTransfersLoadMore")
            compare(more.visible, data.visible)
            compare(more.enabled, data.enabled)
            compare(more.text, data.caption)
            if (data.visible && data.enabled) {
                mouseClick(more)
                compare(calls("cloudTransfersLoadMore").length, 1)
            }
            compare(findChild(screen, "cloudTransfersEmpty").visible, false)
        }

        function test_empty_list_texts_data() {
            return [
                { tag: "signed in", signedIn: true, text: "No Cloud transfers in this workspace", refresh: true },
                { tag: "signed out", signedIn: false, text: "Sign in to manage Cloud transfers and saved links.", refresh: false }
            ]
        }

        function test_empty_list_texts(data) {
            make({ signedIn: data.signedIn })
            const empty = findChild(screen, "cloudTransfersEmpty")
            verify(empty.visible)
            compare(empty.text, data.text)
            compare(findChild(screen, "cloudTransfersRefresh").enabled, data.refresh)
            fake.cloudTransfersLoading = true
            compare(empty.visible, false)
            compare(findChild(screen, "cloudTransfersRefresh").text, "Refreshing...")
        }

        // A filter waits for the next refresh; a sort refreshes at once with its value.
        function test_filters_and_sort_refresh() {
            make({ cloudTransfers: [record({})] })
            fake.standInCalls = []
            const funding = findChild(screen, "cloudFundingFilter")
            const cleanup = findChild(screen, "cloudCleanupFilter")
            const sort = findChild(screen, "cloudSort")
            compare(funding.count, 4)
            compare(cleanup.count, 6)
            compare(sort.count, 5)
            compare(sort.currentText, "Newest created")
            mouseMove(sort, sort.width / 2, sort.height / 2)
            tryCompare(sort.ToolTip, "visible", true)
            compare(sort.ToolTip.text, "Sorting applies to all matching transfers.")
            funding.currentIndex = 3
            funding.activated(3)
            cleanup.currentIndex = 5
            cleanup.activated(5)
            compare(calls("cloudTransfersRefresh"), [])
            mouseClick(findChild(screen, "cloudTransfersRefresh"))
            compare(calls("cloudTransfersRefresh"), [["cloudTransfersRefresh", 3, 5, "recent"]])
            sort.currentIndex = 4
            sort.activated(4)
            compare(calls("cloudTransfersRefresh").pop(), ["cloudTransfersRefresh", 3, 5, "name_desc"])
            // Refreshes need the screen on screen and a signed-in user.
            screen.visible = false
            screen.refresh()
            fake.signedIn = false
            screen.visible = true
            screen.refresh()
            compare(calls("cloudTransfersRefresh").length, 2)
        }

        // A focus request for another workspace waits for the switch, then opens its row.
        function test_focus_across_a_workspace_change() {
            make({ cloudTransfers: [record({})] })
            const spy = createTemporaryObject(spyComponent, test, { target: screen, signalName: "transferFocusRequested" })
            const selector = findChild(screen, "cloudWorkspaceSelector")
            compare(selector.currentText, "Personal")
            findChild(screen, "cloudFundingFilter").currentIndex = 2
            fake.standInCalls = []
            screen.focusTransfer("t-9", "w-2")
            verify(screen.focusPending)
            compare(findChild(screen, "cloudFundingFilter").currentIndex, 0)
            compare(calls("cloudTransfersRefresh"), [])
            findChild(screen, "cloudFocusTimer").triggered()
            verify(screen.focusPending)
            // The controller switches workspaces; the selector follows and the list reloads.
            qmlTestSetup.setTeamWorkspaceRows([{ workspace_id: "w-1", name: "Personal" },
                                               { workspace_id: "w-2", name: "Design team" }], "w-2")
            fake.activeWorkspaceId = "w-2"
            fake.teamsStateChanged()
            compare(selector.currentText, "Design team")
            compare(calls("cloudTransfersRefresh"), [["cloudTransfersRefresh", 0, 0, "recent"]])
            compare(calls("cloudTransfersFocusMetadata"), [["cloudTransfersFocusMetadata", "t-9"]])
            fake.cloudTransfers = [record({}), record({ id: "t-9", friendly_name: "Drawings" })]
            const timer = findChild(screen, "cloudFocusTimer")
            compare(timer.interval, 0)
            timer.triggered()
            compare(screen.focusPending, false)
            compare(screen.expandedTransferId, "t-9")
            const row = rowOf("t-9")
            verify(row.activeFocus)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], row)
            verify(findChild(row, "cloudTransferFocusBar").visible)
            compare(findChild(rowOf("t-1"), "cloudTransferFocusBar").visible, false)
            // The mark survives a list refresh and goes with a workspace choice.
            fake.cloudTransfers = [record({ id: "t-9" })]
            verify(findChild(rowOf("t-9"), "cloudTransferFocusBar").visible)
            selector.activated(0)
            compare(calls("teamsSelectWorkspace"), [["teamsSelectWorkspace", "w-1"]])
            compare(screen.focusedTransferId, "")
            compare(screen.expandedTransferId, "")
        }

        // A row stays the same item while its transfer stays listed: a new answer updates it in
        // place, so the keyboard focus stays on its button; rows follow the list's order.
        function test_rows_are_kept_across_list_updates_data() {
            return [
                { tag: "same list, record changed", next: [["t-1", "Renamed"], ["t-2", "Second"]],
                  kept: true, order: ["t-1", "t-2"] },
                { tag: "reordered", next: [["t-2", "Second"], ["t-1", "Renamed"]], kept: true,
                  order: ["t-2", "t-1"] },
                { tag: "one added in front", next: [["t-3", "Third"], ["t-1", "Renamed"], ["t-2", "Second"]],
                  kept: true, order: ["t-3", "t-1", "t-2"] },
                { tag: "the focused one gone", next: [["t-2", "Second"]], kept: false, order: ["t-2"] }
            ]
        }

        function test_rows_are_kept_across_list_updates(data) {
            make({ cloudTransfers: [record({}), record({ id: "t-2", friendly_name: "Second" })] })
            const row = rowOf("t-1")
            const button = findChild(row, "cloudTransferActions")
            button.forceActiveFocus(Qt.TabFocusReason)
            verify(button.activeFocus)
            fake.cloudTransfers = data.next.map(([id, name]) => record({ id: id, friendly_name: name }))
            waitForFrame(host.contentItem)
            const shown = []
            const siblings = findChild(screen, "cloudTransferRow_t-2").parent.children
            for (let i = 0; i < siblings.length; ++i) {
                const item = siblings[i]
                if (item.objectName.startsWith("cloudTransferRow_") && item.visible)
                    shown.push({ id: item.transferId, y: item.y })
            }
            compare(shown.sort((a, b) => a.y - b.y).map(item => item.id), data.order)
            if (!data.kept) {
                verify(findChild(screen, "cloudTransferRow_t-1") === null)
                return
            }
            compare(rowOf("t-1"), row)
            compare(findChild(row, "cloudTransferTitle").text, "Renamed")
            verify(button.activeFocus)
        }

        // A scope change closes and forgets the view, keeps a pending focus and refreshes later.
        function test_scope_change_resets_the_view_data() {
            return [
                { tag: "no focus pending", pending: false, focused: "" },
                { tag: "focus pending", pending: true, focused: "t-5" }
            ]
        }

        function test_scope_change_resets_the_view(data) {
            make({ cloudTransfers: [record({})] })
            screen.focusedTransferId = "t-5"
            screen.focusedWorkspaceId = "w-1"
            screen.focusPending = data.pending
            screen.expandedTransferId = "t-1"
            screen.copiedTransferId = "t-1"
            screen.actionTransferId = "t-1"
            fake.standInCalls = []
            fake.cloudTransferManagementScopeChanged()
            compare(screen.focusedTransferId, data.focused)
            compare(screen.expandedTransferId, "")
            compare(screen.copiedTransferId, "")
            compare(screen.actionTransferId, "")
            compare(calls("cloudTransfersRefresh").length, 0)
            tryVerify(() => calls("cloudTransfersRefresh").length === 1)
        }

        function test_hostile_names_keep_the_row_bounds() {
            const huge = "\u202E<b>" + "x".repeat(10000) + "</b>\u202C"
            make({ cloudTransfers: [record({ friendly_name: huge })] }, 700)
            const row = rowOf("t-1")
            const title = findChild(row, "cloudTransferTitle")
            compare(title.text, huge)
            tryVerify(() => title.truncated)
            compare(title.textFormat, Text.PlainText)
            for (const name of ["cloudTransferTitle", "cloudTransferActions", "cloudTransferCopyLink"]) {
                const item = findChild(row, name)
                const at = item.mapToItem(row, 0, 0)
                verify(at.x >= 0 && at.x + item.width <= row.width + 0.5, name)
            }
            verify(row.height < 120)
        }

        function test_screenshots_data() {
            return [ { tag: "light", theme: "light" }, { tag: "dark", theme: "dark" } ]
        }

        function test_screenshots(data) {
            DesktopTheme.themeChoice = data.theme
            make({ cloudTransfers: [record({}), record({ id: "t-2", friendly_name: "Site photos", funding: 1,
                                                         download_used: true }),
                                    record({ id: "t-3", friendly_name: "", metadata_available: false,
                                             share_url: "" })] }, 1280)
            mouseClick(findChild(rowOf("t-1"), "cloudTransferDetailsToggle"))
            mouseClick(findChild(rowOf("t-1"), "cloudTransferActions"))
            tryCompare(screen.actionsMenu, "opened", true)
            waitForFrame(host.contentItem)
            verify(qmlTestSetup.saveScreenshot(host, "cloud-transfers-" + data.theme + ".png") !== "")
            verify(qmlTestSetup.grabbedHasSeveralColours())
            const lightness = qmlTestSetup.grabbedMeanLightness()
            if (data.theme === "light")
                test.lightMean = lightness
            else
                verify(lightness < test.lightMean, lightness + " " + test.lightMean)
            screen.actionsMenu.close()
        }
        property double lightMean: 1
    }
}
