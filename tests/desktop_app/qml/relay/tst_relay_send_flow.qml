import QtQuick
import QtTest
import "../common"
import VorlenFile.Desktop
import "RelayTestSupport.js" as Support

// The relay screen's flow, sources and send footer against the fake controller.
ChangeWaitTestCase {
    id: testCase
    name: "RelaySendFlow"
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

    function init() {
        failOnWarning(/.*/)
        desktopController.fakeReset()
    }

    function cleanup() {
        DesktopTheme.themeChoice = "system"
    }

    function makeScreen(properties) {
        const screen = createTemporaryObject(screenComponent, testCase, properties || {})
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

    function signedInWithFiles(extra) {
        const values = {
            signedIn: true,
            relayHasStagedFile: true,
            relayStagedFileCount: 1,
            relayStagedFileName: "report.pdf",
            relayStagedFilePath: "/home/user/report.pdf",
            relayStagedSummary: "1 file, 12 KiB",
        }
        for (const key in extra || {})
            values[key] = extra[key]
        desktopController.fakeSet(values)
    }

    // Flow history and its gates.

    function test_history_drops_forward_pages_on_a_new_page() {
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        compare(screen.flowPage, "upload")
        mouseClick(child(screen, "relayFlowBack"))
        compare(screen.flowPage, "choice")
        verify(child(screen, "relayFlowForward").enabled)
        screen.openFlow("download")
        compare(screen.flowHistory, ["choice", "download"])
        compare(screen.flowIndex, 1)
        verify(!child(screen, "relayFlowForward").enabled)
        compare(child(screen, "relayFlowTitle").text, "Download")
        screen.openFlow("download")
        compare(screen.flowHistory, ["choice", "download"])
    }

    function test_busy_flow_blocks_every_move_data() {
        return [
            { tag: "send admission", values: { relayBeginSendAdmissionBusy: true } },
            { tag: "receive admission", values: { relayBeginReceiveAdmissionBusy: true } },
            { tag: "metadata", values: { relayDownloadMetadataBusy: true } },
            { tag: "dero zaru confirmation", values: { relayFilePassConfirmationVisible: true } },
            { tag: "bundle destination", screen: { bundleDestinationVisible: true } },
        ]
    }

    function test_busy_flow_blocks_every_move(data) {
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        screen.navigateFlow(-1)
        compare(screen.flowPage, "choice")
        if (data.values)
            desktopController.fakeSet(data.values)
        for (const key in data.screen || {})
            screen[key] = data.screen[key]
        verify(screen.flowNavigationBusy)
        verify(!child(screen, "relayFlowForward").enabled)
        screen.navigateFlow(1)
        screen.openFlow("download")
        mouseClick(child(screen, "relayUploadChoice"))
        compare(screen.flowPage, "choice")
        compare(screen.flowHistory, ["choice", "upload"])
        // A started transfer still returns the panel to its first page.
        screen.flowIndex = 1
        desktopController.relayTransferStarted("send", "")
        compare(screen.flowHistory, ["choice"])
    }

    function test_only_leaving_download_resets_the_preparation() {
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        screen.navigateFlow(-1)
        compare(calls("relayResetDownloadPreparation").length, 0)
        screen.openFlow("download")
        screen.navigateFlow(-1)
        compare(calls("relayResetDownloadPreparation").length, 1)
        screen.navigateFlow(1)
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        compare(calls("relayResetDownloadPreparation").length, 2)
    }

    function test_page_focus_follows_a_page_change() {
        const screen = makeScreen()
        const spy = createTemporaryObject(signalSpyComponent, testCase,
                                          { target: screen, signalName: "itemFocusRequested" })
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        tryVerify(() => child(screen, "relaySourceBrowse").activeFocus)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], child(screen, "relayFlowHeader"))
        screen.navigateFlow(-1)
        tryVerify(() => child(screen, "relayUploadChoice").activeFocus)
    }

    function test_hiding_resets_and_stops() {
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        screen.pendingFocusTransferId = "t1"
        screen.awaitingShareTransferId = "q1"
        desktopController.fakeClearCalls()
        screen.visible = false
        compare(calls("relayResetDownloadPreparation").length, 1)
        compare(screen.pendingFocusTransferId, "")
        compare(screen.awaitingShareTransferId, "")
        verify(!child(screen, "flowFocusTimer").running)
        // The page and the staging stay.
        compare(screen.flowPage, "upload")
        compare(calls("relayClearStagedFile").length, 0)
    }

    function test_a_started_send_reloads_the_cloud_fields() {
        desktopController.fakeSet({ relayCloudOffered: true, relayTransportMode: "cloud_backed",
                                    relayCloudFunding: "free_account" })
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const name = child(screen, "cloudFriendlyName")
        name.text = "typed but not kept"
        child(screen, "cloudTransferOptions").passwordRevealed = true
        desktopController.fakeSet({ relayCloudFriendlyName: "kept name" })
        desktopController.relayTransferStarted("send", "")
        compare(name.text, "kept name")
        verify(!child(screen, "cloudTransferOptions").passwordRevealed)
        compare(screen.flowPage, "choice")
    }

    function test_breakpoints_data() {
        return [
            { tag: "tiles 1099", item: "relayStatusTiles", target: 1099, width: "screen", columns: 2 },
            { tag: "tiles 1100", item: "relayStatusTiles", target: 1100, width: "screen", columns: 4 },
            { tag: "upload 919", item: "relayUploadPage", target: 919, page: "upload", columns: 1 },
            { tag: "upload 920", item: "relayUploadPage", target: 920, page: "upload", columns: 2 },
            { tag: "choices 719", item: "relayFlowChoices", target: 719, columns: 1 },
            { tag: "choices 720", item: "relayFlowChoices", target: 720, columns: 2 },
        ]
    }

    function test_breakpoints(data) {
        const screen = makeScreen()
        if (data.page)
            screen.openFlow(data.page)
        Support.settle(testCase, screen)
        const item = child(screen, data.item)
        if (data.width === "screen") {
            screen.width = data.target
        } else {
            const margin = screen.width - item.width
            screen.width = data.target + margin
        }
        Support.settle(testCase, screen)
        compare(data.width === "screen" ? screen.width : item.width, data.target)
        compare(item.columns, data.columns)
    }

    // Sources.

    function test_drops_data() {
        return [
            { tag: "plain text", hasUrls: false, urls: [], dragAccepted: false, call: false },
            { tag: "only null entries", hasUrls: true, urls: [null, undefined], dragAccepted: true,
              call: false, dropAccepted: false },
            { tag: "refused by the controller", hasUrls: true, urls: ["file:///tmp/a"],
              dragAccepted: true, call: true, result: false, dropAccepted: false },
            { tag: "accepted", hasUrls: true, urls: [null, "file:///tmp/a", "file:///tmp/b"],
              dragAccepted: true, call: true, result: true, dropAccepted: true },
        ]
    }

    function test_drops(data) {
        signedInWithFiles()
        if (data.result !== undefined)
            desktopController.fakeSetResult("relayAppendFileUrls", data.result)
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        screen.openSourceMenu()
        const menu = child(screen, "relaySourceMenu")
        tryVerify(() => menu.opened)
        const drag = { hasUrls: data.hasUrls, urls: data.urls, accepted: true }
        screen.acceptDrag(drag)
        compare(drag.accepted, data.dragAccepted)
        if (!data.dragAccepted)
            return
        let proposed = false
        const drop = { urls: data.urls, accepted: true, acceptProposedAction: () => { proposed = true } }
        compare(screen.acceptDrop(drop), data.dropAccepted)
        compare(proposed, data.dropAccepted)
        if (!data.dropAccepted)
            compare(drop.accepted, false)
        const appended = calls("relayAppendFileUrls")
        compare(appended.length, data.call ? 1 : 0)
        if (data.call)
            compare(appended[0].args[0], screen.urlStringsFromDrop(data.urls))
        tryCompare(menu, "visible", !data.dropAccepted)
    }

    function test_drop_helpers_take_missing_input() {
        const screen = makeScreen()
        compare(screen.urlStringsFromDrop(undefined), [])
        compare(screen.dropHasUrls(null), false)
        compare(screen.dropHasUrls({ urls: ["file:///x"] }), true)
        compare(screen.dropHasUrls({ hasUrls: false, urls: ["file:///x"] }), false)
    }

    function test_browse_text_data() {
        return [
            { tag: "empty", values: {}, text: "Drag and drop files or folders", enabled: true },
            { tag: "staged", values: { relayHasStagedFile: true }, text: "Add files or folders",
              enabled: true },
            { tag: "scanning", values: { relayHasStagedFile: true, relaySelectionScanning: true },
              text: "Scanning folders...", enabled: false },
        ]
    }

    function test_browse_text(data) {
        desktopController.fakeSet(data.values)
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const browse = child(screen, "relaySourceBrowse")
        compare(browse.label, data.text)
        compare(browse.Accessible.name, data.text)
        compare(browse.enabled, data.enabled)
        compare(child(screen, "relaySourceClear").visible, data.text !== "Drag and drop files or folders")
    }

    function test_menu_closes_when_browsing_stops_and_returns_the_focus() {
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const menu = child(screen, "relaySourceMenu")
        tryVerify(() => child(screen, "relaySourceBrowse").activeFocus)
        keyClick(Qt.Key_Down)
        tryVerify(() => menu.opened)
        tryVerify(() => child(screen, "relaySourceChooseFiles").activeFocus)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !menu.visible)
        tryVerify(() => child(screen, "relaySourceBrowse").activeFocus)
        screen.openSourceMenu()
        tryVerify(() => menu.opened)
        desktopController.fakeSet({ relayBeginSendAdmissionBusy: true })
        tryVerify(() => !menu.visible)
        verify(!child(screen, "relayUploadSources").enabled)
    }

    function test_dialog_start_folders() {
        const screen = makeScreen()
        const home = desktopController.homeFolderUrl
        const folderDialog = child(screen, "relaySourceFolderDialog")
        const fileDialog = child(screen, "relaySourceFileDialog")
        const chosen = Qt.resolvedUrl("file:///tmp")
        screen.openFolderDialog()
        compare(folderDialog.currentFolder, home)
        folderDialog.selectedFolder = chosen
        folderDialog.accepted()
        folderDialog.close()
        const appended = calls("relayAppendFileUrls")
        compare(appended.length, 1)
        compare(appended[0].args[0], [chosen.toString()])
        compare(screen.folderDialogStart, chosen)
        // The file dialog starts at home every time.
        screen.openFileDialog()
        compare(fileDialog.currentFolder, home)
        fileDialog.currentFolder = chosen
        fileDialog.close()
        screen.openFileDialog()
        compare(fileDialog.currentFolder, home)
        fileDialog.close()
    }

    function test_staged_display_data() {
        const many = []
        for (let i = 0; i < 40; ++i)
            many.push("folder/file-" + i + ".txt")
        return [
            { tag: "one file", count: 1, list: ["report.pdf"], path: true, listShown: false },
            { tag: "two entries", count: 2, list: ["a.txt", "b.txt"], path: false, listShown: true },
            { tag: "many entries", count: 40, list: many, path: false, listShown: true },
        ]
    }

    function test_staged_display(data) {
        signedInWithFiles({ relayStagedFileCount: data.count, relayStagedFileList: data.list })
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        compare(child(screen, "relayStagedName").text, "report.pdf")
        compare(child(screen, "relayStagedPath").visible, data.path)
        const list = child(screen, "relayStagedList")
        compare(list.visible, data.listShown)
        if (data.listShown) {
            compare(list.count, data.list.length)
            verify(list.height <= 120)
            compare(list.interactive, list.contentHeight > 120)
        }
    }

    function test_encryption_switch_writes_the_controller() {
        signedInWithFiles()
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const toggle = child(screen, "relayClientEncryption")
        verify(toggle.checked)
        mouseClick(toggle)
        compare(desktopController.relayClientEncryptionEnabled, false)
        compare(calls("setRelayClientEncryptionEnabled")[0].args, [false])
        desktopController.fakeSet({ relayClientEncryptionEnabled: true })
        verify(toggle.checked)
        desktopController.fakeSet({ relayHasStagedFile: false })
        verify(!toggle.enabled)
    }

    function test_omissions_hold_the_send_until_accepted() {
        signedInWithFiles({ relaySelectionOmissions: ["Skipped link: a", "Skipped link: b"] })
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const line = child(screen, "relayOmissions")
        verify(line.visible)
        compare(line.text, "Skipped link: a\nSkipped link: b")
        const send = child(screen, "relayBeginTransfer")
        verify(!send.enabled)
        const accept = child(screen, "relayAcceptOmissions")
        verify(accept.visible)
        mouseClick(accept)
        compare(calls("relayAcceptOmissions").length, 1)
        desktopController.fakeSet({ relayOmissionsAccepted: true })
        verify(!accept.visible)
        verify(send.enabled)
    }

    // Send footer.

    function test_send_rule_data() {
        return [
            { tag: "all hold", values: {}, enabled: true },
            { tag: "nothing staged", values: { relayHasStagedFile: false }, enabled: false },
            { tag: "scanning", values: { relaySelectionScanning: true }, enabled: false },
            { tag: "omissions", values: { relaySelectionOmissions: ["x"] }, enabled: false },
            { tag: "workspace", values: { relayWorkspaceReady: false }, enabled: false },
            { tag: "context", values: { relayProductContextReady: false }, enabled: false },
            { tag: "loading", values: { relayContextLoading: true }, enabled: false },
            { tag: "admission", values: { relayBeginSendAdmissionBusy: true }, enabled: false,
              text: "Starting..." },
            { tag: "purchase", values: { relayFilePassPurchasePending: true }, enabled: false },
            { tag: "release", values: { relayFilePassReleaseBlocksBegin: true }, enabled: false },
            { tag: "signed out, nothing staged",
              values: { signedIn: false, relayHasStagedFile: false }, enabled: true,
              text: "Sign In" },
        ]
    }

    function test_send_rule(data) {
        signedInWithFiles(data.values)
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const send = child(screen, "relayBeginTransfer")
        compare(send.text, data.text || "Begin Transfer")
        compare(send.enabled, data.enabled)
        if (!data.enabled)
            return
        const spy = createTemporaryObject(signalSpyComponent, testCase,
                                          { target: screen, signalName: "signInRequested" })
        mouseClick(send)
        const signedIn = desktopController.signedIn
        compare(calls("relayBeginTransfer").length, signedIn ? 1 : 0)
        compare(spy.count, signedIn ? 0 : 1)
    }

    function test_admission_panel_and_masked_password() {
        signedInWithFiles({ relayCloudOffered: true, relayTransportMode: "cloud_backed",
                            relayCloudFunding: "free_account" })
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const options = child(screen, "cloudTransferOptions")
        mouseClick(child(screen, "cloudPasswordVisibility"))
        verify(options.passwordRevealed)
        compare(child(screen, "cloudPassword").echoMode, TextInput.Normal)
        const panel = child(screen, "relayAdmissionPanel")
        verify(!panel.visible)
        desktopController.fakeSet({ relayBeginSendAdmissionBusy: true })
        verify(panel.visible)
        verify(!options.passwordRevealed)
        compare(child(screen, "cloudPassword").echoMode, TextInput.Password)
        verify(!options.enabled)
        compare(child(screen, "relayBeginTransfer").text, "Starting...")
        verify(child(screen, "relayAdmissionBar").width >= 44)
    }

    function test_footer_lines_data() {
        return [
            { tag: "release pending", values: { relayFilePassReleaseBlocksBegin: true,
                                                 relayFilePassReleasePending: true },
              line: "relayFilePassRelease", text: "Releasing Dero Zaru...", color: "warning" },
            { tag: "release failed", values: { relayFilePassReleaseStatus: "Release failed." },
              line: "relayFilePassRelease", text: "Release failed.", color: "danger" },
            { tag: "error", values: { relayError: "No route." }, line: "relaySendError",
              text: "No route.", color: "danger" },
            { tag: "purchase", values: { relayFilePassPurchaseAvailable: true },
              button: "relayGetFilePass", call: "relayOpenFilePassPurchase" },
            { tag: "refresh", values: { relayFilePassPurchasePending: true },
              line: "relayPurchaseHint", color: "warning",
              text: "After purchasing a Dero Zaru, return here and refresh availability.",
              button: "relayRefreshFilePasses", call: "relayRefreshFilePassesAfterPurchase" },
            { tag: "refresh while loading", values: { relayFilePassPurchasePending: true,
                                                       relayContextLoading: true },
              button: "relayRefreshFilePasses", disabled: true },
            { tag: "retry", values: { relayFilePassCompatibilityError: true },
              line: "relayCompatibilityError", color: "warning",
              text: "This desktop app version cannot read Dero Zaru details from the server. Update VorlenFile, then retry.",
              button: "relayRetryFilePasses", call: "relayRetryProductContext" },
        ]
    }

    function test_footer_lines(data) {
        signedInWithFiles()
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        for (const name of ["relayFilePassRelease", "relaySendError", "relayGetFilePass",
                            "relayPurchaseHint", "relayRefreshFilePasses",
                            "relayCompatibilityError", "relayRetryFilePasses"])
            verify(!child(screen, name).visible, name)
        desktopController.fakeSet(data.values)
        Support.settle(testCase, screen)
        if (data.line) {
            const line = child(screen, data.line)
            verify(line.visible)
            compare(line.text, data.text)
            verify(Qt.colorEqual(line.color, DesktopTheme[data.color]))
        }
        if (data.button) {
            const button = child(screen, data.button)
            verify(button.visible)
            compare(button.enabled, !data.disabled)
            if (data.call) {
                mouseClick(button)
                compare(calls(data.call).length, 1)
            }
        }
    }

    function test_plaintext_notice_follows_the_unencrypted_flag() {
        signedInWithFiles()
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const notice = child(screen, "relayPlaintextNotice")
        verify(!notice.visible)
        desktopController.fakeSet({ relayStagedSendUnencrypted: true })
        verify(notice.visible)
        Support.settle(testCase, screen)
        compare(notice.text,
                "This transfer is not end-to-end encrypted. The Zazuv service can read its contents.")
        compare(notice.textFormat, Text.PlainText)
        // Directly above the send button, also while a Dero Zaru confirmation is up.
        const send = child(screen, "relayBeginTransfer")
        verify(notice.mapToItem(null, 0, 0).y < send.mapToItem(null, 0, 0).y)
        desktopController.fakeSet({ relayFilePassConfirmationVisible: true })
        verify(notice.visible)
    }

    // Delivery options.

    function test_cloud_sections_data() {
        return [
            { tag: "live without offer", values: {}, panel: false },
            { tag: "live with offer", values: { relayCloudOffered: true }, panel: true,
              cloudChoice: true, sections: false, footer: false },
            { tag: "cloud without offer", values: { relayTransportMode: "cloud_backed" },
              panel: true, cloudChoice: true, sections: false, footer: true,
              warning: "Cloud transfer is not available for this server." },
            { tag: "cloud signed in", values: { relayTransportMode: "cloud_backed",
                                                relayCloudOffered: true, signedIn: true },
              panel: true, cloudChoice: true, sections: true, footer: true, retention: false,
              warning: "Choose an available funding option before sending." },
            { tag: "cloud signed out", values: { relayTransportMode: "cloud_backed",
                                                 relayCloudOffered: true },
              panel: true, cloudChoice: true, sections: true, footer: true, retention: false,
              warning: "Sign in or create an account to check Cloud transfer eligibility. Your selected files and choices stay here." },
            { tag: "cloud funded", values: { relayTransportMode: "cloud_backed",
                                             relayCloudOffered: true, signedIn: true,
                                             relayCloudFundingAvailable: true,
                                             relayCloudFunding: "free_account" },
              panel: true, cloudChoice: true, sections: true, footer: true, retention: true,
              warning: "" },
        ]
    }

    function test_cloud_sections(data) {
        desktopController.fakeSet(data.values)
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        compare(child(screen, "cloudTransferOptions").visible, data.panel)
        if (!data.panel)
            return
        compare(child(screen, "cloudBackedChoice").visible, data.cloudChoice)
        compare(child(screen, "cloudFundingSection").visible, data.sections)
        compare(child(screen, "cloudDetailsSection").visible, data.sections)
        compare(child(screen, "cloudFooterBlock").visible, data.footer)
        if (data.sections)
            compare(child(screen, "cloudRetentionRow").visible, data.retention)
        if (data.warning !== undefined) {
            const warning = child(screen, "cloudFundingWarning")
            compare(warning.visible, data.warning !== "")
            if (data.warning !== "")
                compare(warning.text, data.warning)
        }
    }

    function test_funding_buttons() {
        desktopController.fakeSet({ relayTransportMode: "cloud_backed", relayCloudOffered: true,
                                    signedIn: true, relayCloudFreeFundingVisible: true })
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const pass = child(screen, "cloudFundingFilePass")
        verify(pass.visible)
        verify(!pass.enabled)
        verify(child(screen, "cloudFundingFree").visible)
        verify(!child(screen, "cloudFundingRelay").visible)
        mouseClick(child(screen, "cloudFundingFree"))
        compare(desktopController.relayCloudFunding, "free_account")
        compare(child(screen, "cloudFundingFree").variant, "primary")
        compare(child(screen, "cloudFundingFilePass").variant, "secondary")
        mouseClick(child(screen, "liveRelayChoice"))
        compare(desktopController.relayTransportMode, "live")
    }

    function test_retention_days_data() {
        return [
            { tag: "one hour minimum", min: 3600, max: 2592000, stored: 86400, lower: 1, upper: 30, shown: 1 },
            { tag: "seven day maximum", min: 86400, max: 604800, stored: 604800, lower: 1, upper: 7, shown: 7 },
            { tag: "36 hours", min: 86400, max: 604800, stored: 129600, lower: 1, upper: 7, shown: 2 },
            { tag: "maximum below a day", min: 3600, max: 7200, stored: 3600, lower: 1, upper: 1, shown: 1 },
        ]
    }

    function test_retention_days(data) {
        desktopController.fakeSet({ relayTransportMode: "cloud_backed", relayCloudOffered: true,
                                    signedIn: true, relayCloudFunding: "dero_zaru",
                                    relayCloudMinimumRetentionSeconds: data.min,
                                    relayCloudMaximumRetentionSeconds: data.max,
                                    relayCloudRetentionSeconds: data.stored })
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const days = child(screen, "cloudRetentionDays")
        compare(days.from, data.lower)
        compare(days.to, data.upper)
        compare(days.value, data.shown)
        compare(child(screen, "cloudRetentionHelp").helpText,
                "Server maximum: " + data.upper + " days")
        if (data.upper > data.shown) {
            days.forceActiveFocus()
            keyClick(Qt.Key_Up)
            compare(desktopController.relayCloudRetentionSeconds, (data.shown + 1) * 86400)
            compare(days.value, data.shown + 1)
        }
    }

    // Each "?" of the Cloud options: its title and text for assistive tools, the text in a
    // plain wrapping tooltip shown 300 ms into a hover and kept until the pointer leaves, and
    // never the keyboard focus.
    function test_help_buttons_data() {
        return [
            { tag: "delivery", name: "cloudDeliveryHelp", title: "About delivery modes",
              text: "Live Zazuv\nBoth devices stay online until the transfer completes.\n\n"
                    + "Cloud transfer\nRecipients can start downloading during upload. Share the "
                    + "link while your files are uploading. Upload continues in the background "
                    + "when you close this window. After upload completes, recipients can "
                    + "download even when you're offline." },
            { tag: "funding", name: "cloudFundingHelp", title: "About cloud funding",
              text: "<b>Funded</b> by your <img src=\"http://example.test/x.png\"> pass" },
            { tag: "retention", name: "cloudRetentionHelp", title: "About retention",
              text: "Server maximum: 7 days" },
            { tag: "friendly name", name: "cloudFriendlyNameHelp", title: "About transfer names",
              text: "The friendly name is server-visible management metadata. Do not include "
                    + "sensitive file details." },
            { tag: "password", name: "cloudPasswordHelp", title: "About link passwords",
              text: "A password adds a link access gate. It does not replace the original link "
                    + "secret." },
        ]
    }

    function test_help_buttons(data) {
        desktopController.fakeSet({ relayTransportMode: "cloud_backed", relayCloudOffered: true,
                                    signedIn: true, relayCloudFunding: "dero_zaru",
                                    relayCloudFundingAdvisory: "<b>Funded</b> by your "
                                        + "<img src=\"http://example.test/x.png\"> pass",
                                    relayCloudMinimumRetentionSeconds: 86400,
                                    relayCloudMaximumRetentionSeconds: 604800,
                                    relayCloudRetentionSeconds: 86400 })
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const help = child(screen, data.name)
        verify(help.visible)
        compare(help.text, "?")
        compare(help.Accessible.name, data.title)
        compare(help.Accessible.description, data.text)
        const tip = child(screen, data.name + "Tooltip")
        compare(tip.contentItem.text, data.text)
        compare(tip.contentItem.textFormat, Text.PlainText)
        compare(tip.contentItem.wrapMode, Text.WordWrap)
        compare(tip.delay, 300)
        compare(tip.timeout, -1)
        compare(tip.width, 360)
        verify(!tip.visible)

        mouseMove(help, help.width / 2, help.height / 2)
        tryCompare(tip, "visible", true)
        // Over its button, however wide the text would be unwrapped.
        const at = tip.contentItem.mapToItem(help, 0, 0)
        verify(at.x <= help.width / 2 && at.x + tip.contentItem.width >= help.width / 2,
               "tip at " + at.x + ", " + tip.contentItem.width + " wide")
        verify(at.y < 0, "tip at " + at.y)
        mouseClick(help)
        verify(!help.activeFocus)
        verify(tip.visible)
        mouseMove(screen, 4, 4)
        tryCompare(tip, "visible", false)
    }

    // The offer may arrive while the upload page is on show, as the options answer does: the
    // two delivery choices then sit side by side at equal widths.
    function test_delivery_choices_share_the_row_when_the_offer_arrives_data() {
        return [
            { tag: "offer on show", before: {}, hidden: {}, after: { relayCloudOffered: true } },
            { tag: "offer at the start", before: { relayCloudOffered: true }, hidden: {}, after: {} },
            { tag: "offer while the page is hidden", before: {},
              hidden: { relayCloudOffered: true }, after: {} },
            { tag: "cloud chosen first", before: { relayTransportMode: "cloud_backed" }, hidden: {},
              after: { relayCloudOffered: true } },
        ]
    }

    function test_delivery_choices_share_the_row_when_the_offer_arrives(data) {
        desktopController.fakeSet(data.before)
        const screen = makeScreen()
        desktopController.fakeSet(data.hidden)
        Support.settle(testCase, screen)
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        desktopController.fakeSet(data.after)
        Support.settle(testCase, screen)
        const live = child(screen, "liveRelayChoice")
        const cloud = child(screen, "cloudBackedChoice")
        verify(live.visible && cloud.visible)
        compare(cloud.y, live.y)
        verify(cloud.x >= live.x + live.width, "cloud at " + cloud.x + ", live " + live.x + "+" + live.width)
        verify(Math.abs(cloud.width - live.width) <= 1, "widths " + cloud.width + " and " + live.width)
    }

    function test_cloud_choice_signed_out_asks_for_sign_in_once() {
        desktopController.fakeSet({ relayCloudOffered: true })
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const spy = createTemporaryObject(signalSpyComponent, testCase,
                                          { target: screen, signalName: "signInRequested" })
        mouseClick(child(screen, "cloudBackedChoice"))
        compare(desktopController.relayTransportMode, "cloud_backed")
        compare(calls("relayRefreshCloudOptions").length, 1)
        compare(spy.count, 1)
        desktopController.fakeSet({ signedIn: true })
        compare(calls("relayRefreshCloudOptions").length, 2)
        compare(spy.count, 1)
    }

    function test_name_and_password_fields_write_through() {
        desktopController.fakeSet({ relayTransportMode: "cloud_backed", relayCloudOffered: true,
                                    signedIn: true })
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        const name = child(screen, "cloudFriendlyName")
        name.forceActiveFocus()
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_B)
        compare(desktopController.relayCloudFriendlyName, "ab")
        const password = child(screen, "cloudPassword")
        compare(password.echoMode, TextInput.Password)
        password.forceActiveFocus()
        keyClick(Qt.Key_X)
        compare(desktopController.relayCloudPassword, "x")
    }

    function test_policy_review_ends_a_pending_confirmation() {
        desktopController.fakeSet({ relayTransportMode: "cloud_backed", relayCloudOffered: true,
                                    signedIn: true, relayCloudAlwaysAgreePolicy: true })
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        compare(child(screen, "cloudPolicyChoice").text, "Always agree on this device")
        mouseClick(child(screen, "cloudPolicyReview"))
        const dismissed = calls("dismissRelayCloudPolicy")
        compare(dismissed.length, 1)
        compare(dismissed[0].args, [""])
    }

    // Workspace strip and tiles.

    function test_workspace_strip_data() {
        return [
            { tag: "ready private", values: {}, badge: "P", open: false },
            { tag: "team not ready signed in",
              values: { activeWorkspacePrivate: false, relayWorkspaceReady: false, signedIn: true,
                        activeWorkspaceId: "team-1" }, badge: "TM", open: true },
            { tag: "not ready signed out", values: { relayWorkspaceReady: false }, badge: "P",
              open: false },
        ]
    }

    function test_workspace_strip(data) {
        desktopController.fakeSet(data.values)
        const screen = makeScreen()
        compare(child(screen, "relayWorkspaceBadge").text, data.badge)
        const open = child(screen, "relayWorkspaceOpen")
        compare(open.visible, data.open)
        if (data.open) {
            mouseClick(open)
            compare(calls("teamsOpenWorkspace")[0].args, ["team-1"])
        }
        verify(!child(screen, "relayNamesStored").visible)
        desktopController.fakeSet({ relayStoreFileNamesEnabled: true })
        verify(child(screen, "relayNamesStored").visible)
    }

    function test_tiles_data() {
        return [
            { tag: "idle", values: {}, active: ["0", "No active transfers", true],
              staged: ["Empty", "Nothing selected", true], completed: ["0", true],
              errors: ["0", true] },
            { tag: "busy", values: { relayActiveCount: 2, relayHasStagedFile: true,
                                     relayCompletedCount: 3, relayFailedCount: 1 },
              active: ["2", "Running independently", false],
              staged: ["Ready", "Waiting for Begin Transfer", false], completed: ["3", false],
              errors: ["1", false] },
        ]
    }

    function test_tiles(data) {
        desktopController.fakeSet(data.values)
        const screen = makeScreen()
        const active = child(screen, "relayActiveTile")
        compare([active.value, active.detail, active.muted], data.active)
        const staged = child(screen, "relayStagedTile")
        compare([staged.value, staged.detail, staged.muted], data.staged)
        const completed = child(screen, "relayCompletedTile")
        compare([completed.value, completed.muted], data.completed)
        compare(completed.detail, "Recent Live and Cloud transfers")
        const errors = child(screen, "relayErrorsTile")
        compare([errors.value, errors.muted], data.errors)
    }

    function test_format_bytes_data() {
        return [
            { tag: "zero", bytes: 0, text: "0 B" },
            { tag: "missing", bytes: undefined, text: "0 B" },
            { tag: "1023", bytes: 1023, text: "1023 B" },
            { tag: "1536", bytes: 1536, text: "1.50 KiB" },
            { tag: "10240", bytes: 10240, text: "10.0 KiB" },
            { tag: "1048575", bytes: 1048575, text: "1024.0 KiB" },
            { tag: "3 GiB", bytes: 3 * 1024 * 1024 * 1024, text: "3.00 GiB" },
        ]
    }

    function test_format_bytes(data) {
        compare(makeScreen().formatBytes(data.bytes), data.text)
    }

    // Outside text stays text.

    function test_outside_texts_are_plain() {
        const markup = "<img src=\"http://example.invalid/x.png\"><b>bold</b>"
        signedInWithFiles({
            relayStagedFileName: markup, relayStagedFilePath: markup, relayStagedSummary: markup,
            relayStagedFileCount: 1, relayStagedFileList: [markup, markup],
            relaySelectionOmissions: [markup], relayError: markup, relayWorkspaceName: markup,
            relayWorkspaceDetail: markup, relayTransferSizePolicyText: markup,
            relayFilePassAvailabilityText: markup, relayFilePassReleaseStatus: markup,
            relayTransportMode: "cloud_backed", relayCloudOffered: true,
            relayCloudFundingAdvisory: markup,
        })
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        let checked = 0
        function walk(item) {
            if (item.textFormat !== undefined && typeof item.text === "string"
                    && item.text.indexOf("<img") >= 0) {
                compare(item.textFormat, Text.PlainText, item.objectName + ": " + item.text)
                ++checked
            }
            const children = item.children || []
            for (let i = 0; i < children.length; ++i)
                walk(children[i])
        }
        walk(screen)
        verify(checked >= 10, "checked " + checked)
    }

    Component {
        id: signalSpyComponent
        SignalSpy {}
    }
}
