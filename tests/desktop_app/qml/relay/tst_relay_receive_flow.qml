import QtQuick
import QtTest
import "../common"
import QtQuick.Controls
import VorlenFile.Desktop
import "RelayTestSupport.js" as Support

// The relay screen's download page and save dialog against the fake controller.
ChangeWaitTestCase {
    id: testCase
    name: "RelayReceiveFlow"
    width: 1280
    height: 800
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

    function downloadScreen() {
        const screen = createTemporaryObject(screenComponent, testCase)
        verify(screen)
        screen.openFlow("download")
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

    function test_save_as_text_and_enabling_data() {
        return [
            { tag: "idle", values: {}, link: "https://h/dl#dp=a", text: "Save As", enabled: true },
            { tag: "blank", values: {}, link: "   ", text: "Save As", enabled: false },
            { tag: "empty", values: {}, link: "", text: "Save As", enabled: false },
            { tag: "checking", values: { relayDownloadMetadataBusy: true }, link: "x",
              text: "Checking", enabled: false },
            { tag: "retrying", values: { relayDownloadMetadataBusy: true,
                                         relayDownloadMetadataRetrying: true }, link: "x",
              text: "Retrying", enabled: false },
            { tag: "starting", values: { relayBeginReceiveAdmissionBusy: true,
                                         relayDownloadMetadataBusy: true }, link: "x",
              text: "Starting...", enabled: false },
        ]
    }

    function test_save_as_text_and_enabling(data) {
        const screen = downloadScreen()
        child(screen, "relayDownloadLink").text = data.link
        desktopController.fakeSet(data.values)
        Support.settle(testCase, screen)
        const saveAs = child(screen, "relaySaveAs")
        compare(saveAs.text, data.text)
        compare(saveAs.enabled, data.enabled)
        compare(child(screen, "relayDownloadLink").enabled, !screen.flowNavigationBusy)
        if (data.enabled) {
            mouseClick(saveAs)
            compare(calls("relayPrepareDownload")[0].args, [data.link])
        }
    }

    function test_edits_and_clearing_reset_the_preparation() {
        const screen = downloadScreen()
        const link = child(screen, "relayDownloadLink")
        tryVerify(() => link.activeFocus)
        desktopController.fakeClearCalls()
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_B)
        compare(link.text, "ab")
        compare(calls("relayResetDownloadPreparation").length, 2)
        const clear = child(screen, "relayClearDownloadLink")
        verify(clear.visible)
        clear.forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(link.text, "")
        compare(calls("relayResetDownloadPreparation").length, 3)
        verify(link.activeFocus)
        verify(!clear.visible)
    }

    // The clear button names itself in a tooltip while the pointer is on it or it has the focus.
    function test_clear_button_tooltip_data() {
        return [
            { tag: "hovered", hover: true, focus: false, shown: true },
            { tag: "focused", hover: false, focus: true, shown: true },
            { tag: "neither", hover: false, focus: false, shown: false },
        ]
    }

    function test_clear_button_tooltip(data) {
        const screen = downloadScreen()
        const link = child(screen, "relayDownloadLink")
        link.text = "https://h/dl#dp=a"
        const clear = child(screen, "relayClearDownloadLink")
        verify(clear.visible)
        compare(clear.Accessible.name, "Clear download link")
        compare(clear.ToolTip.text, "Clear download link")
        if (data.hover)
            mouseMove(clear, clear.width / 2, clear.height / 2)
        else
            mouseMove(screen, 4, 4)
        if (data.focus)
            clear.forceActiveFocus()
        else
            link.forceActiveFocus()
        compare(clear.ToolTip.visible, data.shown)
        if (data.shown) {
            tryCompare(clear.ToolTip.toolTip, "visible", true)
            compare(clear.ToolTip.toolTip.text, "Clear download link")
        }
    }

    function test_save_request_and_answers_data() {
        return [
            { tag: "accepted", answer: "accept", result: true, pending: "" },
            { tag: "accepted but refused", answer: "accept", result: false, pending: "https://h/dl#dp=a" },
            { tag: "cancelled", answer: "reject", pending: "" },
        ]
    }

    function test_save_request_and_answers(data) {
        // The platform file dialog cannot size itself on the offscreen platform.
        ignoreWarning("This plugin does not support propagateSizeHints()")
        const screen = downloadScreen()
        const dialog = child(screen, "relayDownloadSaveDialog")
        if (data.result !== undefined)
            desktopController.fakeSetResult("relayBeginDownload", data.result)
        const folder = "file:///tmp"
        const file = "file:///tmp/report.pdf"
        desktopController.relayDownloadSaveRequested("https://h/dl#dp=a", file, folder, "report.pdf")
        compare(screen.pendingDownloadLink, "https://h/dl#dp=a")
        compare(String(dialog.currentFolder), folder)
        compare(String(dialog.selectedFile), file)
        tryVerify(() => dialog.visible)
        verify(screen.flowNavigationBusy)
        desktopController.fakeClearCalls()
        dialog.close()
        if (data.answer === "accept") {
            dialog.accepted()
            const begun = calls("relayBeginDownload")
            compare(begun.length, 1)
            compare(begun[0].args[0], "https://h/dl#dp=a")
            compare(String(begun[0].args[1]), file)
        } else {
            dialog.rejected()
            compare(calls("relayBeginDownload").length, 0)
            compare(calls("relayResetDownloadPreparation").length, 0)
        }
        compare(screen.pendingDownloadLink, data.pending)
        tryVerify(() => !screen.flowNavigationBusy)
    }

    function test_started_receive_clears_only_its_own_link_data() {
        return [
            { tag: "same link", started: " https://h/dl#dp=a ", cleared: true },
            { tag: "other link", started: "https://h/dl#dp=b", cleared: false },
        ]
    }

    function test_started_receive_clears_only_its_own_link(data) {
        const screen = downloadScreen()
        const link = child(screen, "relayDownloadLink")
        link.text = "https://h/dl#dp=a"
        screen.pendingDownloadLink = "https://h/dl#dp=a"
        screen.pendingBundleDownloadLink = "https://h/dl#dp=a"
        desktopController.fakeClearCalls()
        desktopController.relayTransferStarted("receive", data.started)
        compare(screen.flowPage, "choice")
        compare(link.text, data.cleared ? "" : "https://h/dl#dp=a")
        compare(screen.pendingDownloadLink, data.cleared ? "" : "https://h/dl#dp=a")
        compare(screen.pendingBundleDownloadLink, data.cleared ? "" : "https://h/dl#dp=a")
        compare(calls("relayResetDownloadPreparation").length, data.cleared ? 1 : 0)
    }

    function test_cloud_hint_data() {
        return [
            { tag: "v2 at the end", link: "https://h/c#cloud=v2", cloud: true },
            { tag: "v1 before &", link: "https://h/c#cloud=v1&k=x", cloud: true },
            { tag: "v3", link: "https://h/c#cloud=v3", cloud: false },
            { tag: "v12", link: "https://h/c#cloud=v12", cloud: false },
            { tag: "live", link: "https://h/dl#dp=a", cloud: false },
        ]
    }

    function test_cloud_hint(data) {
        const screen = downloadScreen()
        child(screen, "relayDownloadLink").text = data.link
        const hint = child(screen, "relayDownloadHint").text
        verify(hint.indexOf(data.cloud ? "Cloud links" : "Live Zazuv links") === 0, hint)
    }

    function test_plaintext_notice_for_keyless_live_links_data() {
        return [
            { tag: "dp only", link: "https://h/dl#dp=abc", shown: true },
            { tag: "dp with others", link: " https://h/dl#dp=abc&rp=fixed1&a=x ", shown: true },
            { tag: "encrypted", link: "https://h/dl#dp=abc&enc=v2&k=secret", shown: false },
            { tag: "single file", link: "https://h/dl#single=v1&k=x", shown: false },
            { tag: "bundle", link: "https://h/b#bundle=v1&k=x", shown: false },
            { tag: "cloud", link: "https://h/c#cloud=v2&k=x", shown: false },
            { tag: "empty", link: "", shown: false },
        ]
    }

    function test_plaintext_notice_for_keyless_live_links(data) {
        const screen = downloadScreen()
        child(screen, "relayDownloadLink").text = data.link
        Support.settle(testCase, screen)
        const notice = child(screen, "relayDownloadPlaintextNotice")
        compare(notice.visible, data.shown)
        compare(notice.text,
                "This transfer is not end-to-end encrypted. The Zazuv service can read its contents.")
        // Under the link field, before "Save As" can start anything.
        if (data.shown) {
            verify(notice.mapToItem(null, 0, 0).y > child(screen, "relayDownloadLink").mapToItem(null, 0, 0).y)
            verify(notice.mapToItem(null, 0, 0).y < child(screen, "relaySaveAs").mapToItem(null, 0, 0).y)
        }
    }

    function test_receive_error_is_plain() {
        const screen = downloadScreen()
        desktopController.fakeSet({ relayReceiveError: "<b>refused</b>" })
        const error = child(screen, "relayReceiveError")
        verify(error.visible)
        compare(error.textFormat, Text.PlainText)
        compare(error.text, "<b>refused</b>")
    }

    // The link-password and destination dialogs.

    function test_password_dialog_follows_the_request() {
        const screen = downloadScreen()
        const dialog = child(screen, "relayDownloadPasswordDialog")
        desktopController.fakeSet({ relayDownloadPasswordRequested: true,
                                    relayDownloadPasswordError: "Wrong <b>password</b>" })
        tryVerify(() => dialog.opened)
        verify(screen.flowNavigationBusy)
        const editor = child(dialog.contentItem, "relayDownloadPassword")
        compare(editor.maximumLength, 128)
        compare(editor.echoMode, TextInput.Password)
        compare(child(dialog.contentItem, "cloudTransferEditError").text, "Wrong <b>password</b>")
        compare(child(dialog.contentItem, "cloudTransferEditError").textFormat, Text.PlainText)
        const submit = child(dialog.contentItem, "cloudTransferEditSave")
        verify(!submit.enabled)
        tryVerify(() => editor.activeFocus)
        keyClick(Qt.Key_S)
        keyClick(Qt.Key_Return)
        compare(calls("relaySubmitDownloadPassword")[0].args, ["s"])
        // While checking, Escape does nothing and the submit reads "Checking...".
        desktopController.fakeSet({ relayDownloadMetadataBusy: true })
        compare(submit.text, "Checking...")
        keyClick(Qt.Key_Escape)
        verify(dialog.visible)
        compare(calls("relayResetDownloadPreparation").length, 0)
        // The controller stops asking: the dialog closes and forgets the password.
        desktopController.fakeSet({ relayDownloadMetadataBusy: false,
                                    relayDownloadPasswordRequested: false })
        tryVerify(() => !dialog.visible)
        compare(dialog.value, "")
        compare(calls("relayResetDownloadPreparation").length, 0)
    }

    function test_password_dialog_escape_resets_and_hidden_screen_waits() {
        const screen = downloadScreen()
        const dialog = child(screen, "relayDownloadPasswordDialog")
        screen.visible = false
        desktopController.fakeSet({ relayDownloadPasswordRequested: true })
        verify(!dialog.visible)
        screen.visible = true
        desktopController.fakeSet({ relayDownloadPasswordError: "" })
        tryVerify(() => dialog.opened)
        dialog.value = "typed"
        desktopController.fakeClearCalls()
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        compare(calls("relayResetDownloadPreparation").length, 1)
        compare(dialog.value, "")
    }

    function test_destination_dialog_per_request_data() {
        return [
            { tag: "accepted", accept: true, result: true, pending: "" },
            { tag: "accepted but refused", accept: true, result: false,
              pending: "https://h/b#bundle=v1" },
            { tag: "cancelled", accept: false, pending: "" },
        ]
    }

    function test_destination_dialog_per_request(data) {
        const screen = downloadScreen()
        if (data.result !== undefined)
            desktopController.fakeSetResult("relayBeginBundleDownload", data.result)
        desktopController.relayBundleDownloadDirectoryRequested("https://h/b#bundle=v1", "file:///tmp")
        const dialog = findChild(screen, "relayBundleDestinationDialog")
        verify(dialog)
        compare(dialog.downloadLink, "https://h/b#bundle=v1")
        compare(String(dialog.currentFolder), "file:///tmp")
        verify(screen.bundleDestinationVisible)
        verify(screen.flowNavigationBusy)
        desktopController.fakeClearCalls()
        if (data.accept) {
            dialog.selectedFolder = "file:///tmp"
            dialog.accepted()
            const begun = calls("relayBeginBundleDownload")
            compare(begun.length, 1)
            compare(begun[0].args[0], "https://h/b#bundle=v1")
            compare(calls("relayResetDownloadPreparation").length, 0)
        } else {
            dialog.rejected()
            compare(calls("relayBeginBundleDownload").length, 0)
            compare(calls("relayResetDownloadPreparation").length, 1)
        }
        verify(!screen.bundleDestinationVisible)
        compare(screen.pendingBundleDownloadLink, data.pending)
        tryVerify(() => findChild(screen, "relayBundleDestinationDialog") === null)
    }

    Component {
        id: signalSpyComponent
        SignalSpy {}
    }
}
