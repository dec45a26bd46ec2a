import QtQuick
import QtTest
import "../common"
import VorlenFile.Desktop
import "RelayTestSupport.js" as Support

// The relay screen's transfer list on the real list model, fed agent snapshots through the
// fake controller.
ChangeWaitTestCase {
    id: testCase
    name: "RelayTransferList"
    width: 1280
    height: 1600
    when: windowShown
    // A test case item is hidden by default; the screen reacts to being shown and hidden.
    visible: true

    Component {
        id: screenComponent
        RelayWorkspace {
            width: 1200
        }
    }

    Component {
        id: signalSpyComponent
        SignalSpy {}
    }

    function init() {
        failOnWarning(/.*/)
        desktopController.fakeReset()
    }

    function makeScreen() {
        const screen = createTemporaryObject(screenComponent, testCase)
        verify(screen)
        Support.settle(testCase, screen)
        return screen
    }

    function child(root, name) {
        const found = findChild(root, name)
        verify(found, "no child named " + name)
        return found
    }

    function calls(name) {
        return desktopController.fakeCalls().filter(call => call.method === name)
    }

    // An agent snapshot as the agent publishes it, with the test's fields on top.
    function snapshot(fields) {
        const base = {
            transfer_id: "t1", direction: "send", state: "transferring", bytes_sent: "1024",
            bytes_total: "4096", client_encrypted: true, transport_mode: "live",
            diagnostics: { local_file_display_name: "report.pdf" },
        }
        for (const key in fields)
            base[key] = fields[key]
        return base
    }

    function setRows(rows) {
        desktopController.fakeSetRelayTransfers(rows)
        desktopController.fakeSet({ relayVisibleTransferCount: rows.length })
    }

    function rows(screen) {
        const repeater = child(screen, "relayTransferRows")
        const result = []
        for (let i = 0; i < repeater.count; ++i)
            result.push(repeater.itemAt(i))
        return result
    }

    function test_count_and_empty_state_data() {
        return [
            { tag: "none", count: 0, text: "0 transfers", empty: true },
            { tag: "one", count: 1, text: "1 transfer", empty: false },
            { tag: "several", count: 3, text: "3 transfers", empty: false },
        ]
    }

    function test_count_and_empty_state(data) {
        const list = []
        for (let i = 0; i < data.count; ++i)
            list.push(snapshot({ transfer_id: "t" + i }))
        setRows(list)
        const screen = makeScreen()
        compare(child(screen, "relayTransferCount").text, data.text)
        compare(child(screen, "relayTransfersEmpty").visible, data.empty)
        compare(rows(screen).length, data.count)
    }

    function test_row_values() {
        setRows([snapshot({ queue_id: "relay:q1", speed_bytes_per_second: 2048 })])
        const screen = makeScreen()
        const row = rows(screen)[0]
        compare(row.controlId, "relay:q1")
        compare(child(row, "relayTransferName").text, "report.pdf")
        compare(child(row, "relayTransferBadge").text, "UL")
        verify(child(row, "relayTransferStatus").text.indexOf("Send  Transferring  ") === 0)
        compare(child(row, "relayTransferProgressFill").fraction, 0.25)
        mouseClick(child(row, "relayCancel"))
        compare(child(row, "relayCancel").text, "Cancel")
    }

    function test_row_actions_use_the_control_id_data() {
        return [
            { tag: "queue id", fields: { queue_id: "relay:q1" }, id: "relay:q1" },
            { tag: "transfer id", fields: {}, id: "t1" },
        ]
    }

    function test_row_actions_use_the_control_id(data) {
        const fields = Object.assign({ state: "paused", resume_eligible: true, bytes_sent: "0",
                                       share_url: "https://h/dl#dp=abc&enc=v2&k=x",
                                       bundle_child_details: [
                                           { childId: "c1", ordinal: 0, name: "a.txt",
                                             state: "failed", retryable: true,
                                             bytesTransferred: 1, size: 2 } ] },
                                     data.fields)
        setRows([snapshot(fields)])
        const screen = makeScreen()
        const row = rows(screen)[0]
        const cancelSpy = createTemporaryObject(signalSpyComponent, testCase,
                                                { target: screen, signalName: "cancelTransferRequested" })
        mouseClick(child(row, "relayCancel"))
        compare(cancelSpy.count, 1)
        compare(cancelSpy.signalArguments[0][0], data.id)
        compare(cancelSpy.signalArguments[0][1], "report.pdf")
        const resume = child(row, "relayResume")
        if (resume.visible) {
            mouseClick(resume)
            compare(calls("relayResumeTransfer")[0].args, [data.id])
        }
        const copy = child(row, "relayCopyLink")
        verify(copy.visible)
        mouseClick(copy)
        compare(calls("relayCopyShareUrl")[0].args, [data.id])
        mouseClick(child(row, "relayDetailsToggle"))
        // The file list measures its rows once they are laid out.
        tryVerify(() => child(row, "relayTransferDetailsFiles").height > 0)
        Support.settle(testCase, screen)
        const retry = child(row, "relayFileRetry")
        mouseClick(retry)
        compare(calls("relayRetryBundleChild")[0].args, [data.id, "c1"])
    }

    function test_cancel_all_for_a_cloud_receive_parent() {
        setRows([snapshot({ queue_id: "relay:cloud-receive-parent:abc", direction: "receive" })])
        const screen = makeScreen()
        const row = rows(screen)[0]
        compare(child(row, "relayCancel").text, "Cancel all")
        compare(child(row, "relayTransferBadge").text, "DL")
    }

    function test_browser_warning_threshold_data() {
        return [
            { tag: "exactly 10 GiB", total: "10737418240", shown: false },
            { tag: "one byte more", total: "10737418241", shown: true },
        ]
    }

    function test_browser_warning_threshold(data) {
        setRows([snapshot({ bytes_total: data.total, peer_client_kind: "browser" })])
        const screen = makeScreen()
        const row = rows(screen)[0]
        compare(child(row, "relayTransferPeer").text, "Recipient connected: Browser")
        verify(Qt.colorEqual(child(row, "relayTransferPeer").color, DesktopTheme.warning))
        compare(child(row, "relayTransferBrowserWarning").visible, data.shown)
    }

    function test_progress_is_held_within_the_track_data() {
        return [
            { tag: "over", sent: "8192", total: "4096", fraction: 1 },
            { tag: "none", sent: "0", total: "0", fraction: 0 },
        ]
    }

    function test_progress_is_held_within_the_track(data) {
        setRows([snapshot({ bytes_sent: data.sent, bytes_total: data.total })])
        const row = rows(makeScreen())[0]
        compare(child(row, "relayTransferProgressFill").fraction, data.fraction)
    }

    function test_share_messages_data() {
        return [
            { tag: "live", fields: { state: "waiting_for_receiver", bytes_sent: "0",
                                     share_url: "https://h/dl#dp=abc&enc=v2&k=x" },
              text: "Link ready. This link starts a live transfer. It does not contain or upload the file. Both devices stay involved until Transfer Complete." },
            { tag: "cloud uploading", fields: { transport_mode: "cloud_backed",
                                                share_url: "https://h/dl#cloud=v2&k=x" },
              text: "Link ready. Recipients can download during upload.", manage: true },
            { tag: "cloud uploaded", fields: { transport_mode: "cloud_backed", state: "completed",
                                               share_url: "https://h/dl#cloud=v2&k=x" },
              text: "Upload complete. This link allows one confirmed delivery before expiry. Use Vault for repeated downloads.",
              manage: true },
        ]
    }

    function test_share_messages(data) {
        setRows([snapshot(data.fields)])
        const row = rows(makeScreen())[0]
        verify(child(row, "relayShareRow").visible)
        compare(child(row, "relayShareMessage").text, data.text)
        compare(child(row, "relayManageCloud").visible, data.manage === true)
        if (data.manage) {
            mouseClick(child(row, "relayManageCloud"))
            compare(calls("cloudTransfersManage")[0].args, ["t1", ""])
        }
    }

    function test_copy_feedback_restarts_and_moves() {
        const link = "https://h/dl#dp=abc&enc=v2&k=x"
        setRows([snapshot({ transfer_id: "a", state: "waiting_for_receiver", bytes_sent: "0", share_url: link }),
                 snapshot({ transfer_id: "b", state: "waiting_for_receiver", bytes_sent: "0", share_url: link })])
        const screen = makeScreen()
        const [first, second] = rows(screen)
        const timer = child(screen, "copiedFeedbackTimer")
        mouseClick(child(first, "relayCopyLink"))
        compare(child(first, "relayCopyLink").text, "Copied")
        verify(timer.running)
        mouseClick(child(second, "relayCopyLink"))
        compare(child(first, "relayCopyLink").text, "Copy Link")
        compare(child(second, "relayCopyLink").text, "Copied")
        timer.triggered()
        compare(child(second, "relayCopyLink").text, "Copy Link")
        desktopController.fakeSetResult("relayCopyShareUrl", false)
        mouseClick(child(first, "relayCopyLink"))
        compare(child(first, "relayCopyLink").text, "Copy Link")
    }

    function test_focus_finds_a_row_by_any_of_its_names_data() {
        return [
            { tag: "control id", id: "relay:q2" },
            { tag: "transfer id", id: "t2" },
            { tag: "direction and transfer id", id: "send:t2" },
        ]
    }

    function test_focus_finds_a_row_by_any_of_its_names(data) {
        setRows([snapshot({ transfer_id: "t1" }), snapshot({ transfer_id: "t2", queue_id: "relay:q2" })])
        const screen = makeScreen()
        const spy = createTemporaryObject(signalSpyComponent, testCase,
                                          { target: screen, signalName: "transferFocusRequested" })
        desktopController.relayTransferFocusRequested(data.id)
        tryCompare(spy, "count", 1)
        const row = rows(screen)[1]
        compare(spy.signalArguments[0][0], row)
        verify(row.focusHighlighted)
        verify(row.activeFocus)
        compare(screen.pendingFocusTransferId, "")
        child(row, "focusPulseTimer").triggered()
        verify(!row.focusHighlighted)
    }

    function test_focus_waits_for_a_row_that_comes_later() {
        const screen = makeScreen()
        const timer = child(screen, "focusTransferTimer")
        const spy = createTemporaryObject(signalSpyComponent, testCase,
                                          { target: screen, signalName: "transferFocusRequested" })
        desktopController.relayTransferFocusRequested("send:t9")
        // Eight attempts, then it waits without a timer.
        tryVerify(() => timer.attempts === 8 && !timer.running, 5000)
        compare(screen.pendingFocusTransferId, "send:t9")
        compare(spy.count, 0)
        setRows([snapshot({ transfer_id: "t9" })])
        tryCompare(spy, "count", 1)
        compare(screen.pendingFocusTransferId, "")
    }

    function test_copy_link_takes_the_focus_once_copyable() {
        setRows([snapshot({ transfer_id: "t1", state: "preparing", bytes_sent: "0" })])
        const screen = makeScreen()
        desktopController.relayTransferFocusRequested("t1")
        const row = rows(screen)[0]
        tryVerify(() => row.activeFocus)
        compare(screen.awaitingShareTransferId, "t1")
        setRows([snapshot({ transfer_id: "t1", state: "waiting_for_receiver", bytes_sent: "0",
                            share_url: "https://h/dl#dp=abc&enc=v2&k=x" })])
        const copy = child(rows(screen)[0], "relayCopyLink")
        tryVerify(() => copy.activeFocus)
        compare(screen.awaitingShareTransferId, "")
    }

    function test_copy_link_leaves_a_moved_focus_alone() {
        setRows([snapshot({ transfer_id: "t1", state: "preparing", bytes_sent: "0" })])
        const screen = makeScreen()
        desktopController.relayTransferFocusRequested("t1")
        const row = rows(screen)[0]
        tryVerify(() => row.activeFocus)
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        tryVerify(() => child(screen, "relaySourceBrowse").activeFocus)
        setRows([snapshot({ transfer_id: "t1", state: "waiting_for_receiver", bytes_sent: "0",
                            share_url: "https://h/dl#dp=abc&enc=v2&k=x" })])
        tryCompare(screen, "awaitingShareTransferId", "")
        verify(child(screen, "relaySourceBrowse").activeFocus)
    }

    function detailValue(row, label) {
        const values = findChildren(row, "relayDetailValue")
        for (const value of values) {
            if (value.label === label)
                return value.text
        }
        return undefined
    }

    function findChildren(root, name) {
        const found = []
        function walk(item) {
            if (item.objectName === name)
                found.push(item)
            for (let i = 0; i < (item.children || []).length; ++i)
                walk(item.children[i])
        }
        walk(root)
        return found
    }

    function test_detail_pairs_data() {
        return [
            { tag: "bare", fields: {}, present: { "Client encrypted": "Yes", "Retry count": "0",
                                                  "Resume eligible": "No" },
              absent: ["Zazuv vertical", "Local path", "Peer application", "Download link"] },
            { tag: "full", fields: { relay_vertical: "eu", local_path: "/tmp/r.pdf",
                                     peer_client_kind: "desktop", peer_durable_restart_resume: true,
                                     server_transfer_id: "srv-1", client_encrypted: false },
              present: { "Zazuv vertical": "eu", "Local path": "/tmp/r.pdf",
                         "Peer application": "Desktop", "Peer restart recovery": "Available",
                         "Server transfer ID": "srv-1", "Client encrypted": "No" },
              absent: ["Transfer URL"] },
        ]
    }

    function test_detail_pairs(data) {
        setRows([snapshot(data.fields)])
        const row = rows(makeScreen())[0]
        verify(!child(row, "relayDetailsPanel").visible)
        mouseClick(child(row, "relayDetailsToggle"))
        verify(child(row, "relayDetailsPanel").visible)
        for (const label in data.present)
            compare(detailValue(row, label), data.present[label], label)
        for (const label of data.absent)
            compare(detailValue(row, label), undefined, label)
    }

    function test_file_rows_take_damaged_records_data() {
        return [
            { tag: "ordinal 0 without a name", record: { ordinal: 0, state: "queued" }, name: "File 1" },
            { tag: "negative ordinal", record: { ordinal: -4 }, name: "File" },
            { tag: "not an object", record: "oops", name: "File" },
            { tag: "failed", record: { name: "a.txt", state: "failed", bytesTransferred: 1536, size: 10240 },
              name: "a.txt", danger: true, bytes: "1.50 KiB / 10.0 KiB" },
        ]
    }

    function test_file_rows_take_damaged_records(data) {
        setRows([snapshot({ bundle_child_details: [data.record] })])
        const row = rows(makeScreen())[0]
        mouseClick(child(row, "relayDetailsToggle"))
        const fileRow = child(row, "relayTransferFileRow")
        compare(child(fileRow, "relayFileName").text, data.name)
        if (data.danger)
            verify(Qt.colorEqual(child(fileRow, "relayFileState").color, DesktopTheme.danger))
        if (data.bytes)
            compare(child(fileRow, "relayFileBytes").text, data.bytes)
        verify(!child(fileRow, "relayFileRetry").visible)
    }

    function test_plaintext_notice_on_send_rows_only_data() {
        return [
            { tag: "plain send", fields: { client_encrypted: false }, shown: true },
            { tag: "encrypted send", fields: { client_encrypted: true }, shown: false },
            { tag: "receive", fields: { direction: "receive", client_encrypted: false }, shown: false },
        ]
    }

    function test_plaintext_notice_on_send_rows_only(data) {
        setRows([snapshot(data.fields)])
        const row = rows(makeScreen())[0]
        const notice = child(row, "relayTransferPlaintextNotice")
        compare(notice.visible, data.shown)
        compare(notice.text,
                "This transfer is not end-to-end encrypted. The Zazuv service can read its contents.")
    }

    function test_hostile_texts_stay_literal_and_in_bounds() {
        const markup = "<img src=\"http://example.invalid/x.png\">\u202e" + "x".repeat(10000) + "\nline"
        setRows([snapshot({ diagnostics: { local_file_display_name: markup,
                                           safe_error_message: markup },
                            safe_error_message: markup, local_path: markup,
                            bundle_child_details: [{ childId: "c", name: markup, state: markup }] })])
        const screen = makeScreen()
        const row = rows(screen)[0]
        mouseClick(child(row, "relayDetailsToggle"))
        let checked = 0
        function walk(item) {
            if (item.textFormat !== undefined && typeof item.text === "string"
                    && item.text.indexOf("<img") >= 0) {
                compare(item.textFormat, Text.PlainText, item.objectName)
                ++checked
            }
            for (let i = 0; i < (item.children || []).length; ++i)
                walk(item.children[i])
        }
        walk(row)
        verify(checked >= 5, "checked " + checked)
        verify(row.width <= screen.width)
    }
}
