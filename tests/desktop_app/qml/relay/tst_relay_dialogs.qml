import QtQuick
import QtTest
import "../common"
import VorlenFile.Desktop
import "RelayTestSupport.js" as Support

// The relay screen's Cloud delivery policy and Dero Zaru dialogs against the fake controller.
ChangeWaitTestCase {
    id: testCase
    name: "RelayDialogs"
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

    function cloudReady(extra) {
        const values = { signedIn: true, relayHasStagedFile: true, relayTransportMode: "cloud_backed",
                         relayCloudOffered: true, relayCloudPolicySummary: "Policy <b>text</b>" }
        for (const key in extra || {})
            values[key] = extra[key]
        desktopController.fakeSet(values)
    }

    function requestPolicy(screen, id) {
        desktopController.fakeSet({ relayCloudPolicyConfirmationId: id })
        desktopController.relayCloudPolicyAcceptanceRequired()
        const dialog = child(screen, "relayPolicyAcceptanceDialog")
        tryVerify(() => dialog.opened)
        return dialog
    }

    function test_confirmation_texts_and_enabling_data() {
        return [
            { tag: "with id", id: "c1", agreeEnabled: true, text: "Agree & begin transfer" },
            { tag: "without id", id: "", agreeEnabled: false, text: "Agree & begin transfer" },
        ]
    }

    function test_confirmation_texts_and_enabling(data) {
        cloudReady({ relayCloudAlwaysAgreePolicy: true })
        const screen = makeScreen()
        const dialog = requestPolicy(screen, data.id)
        compare(screen.flowPage, "upload")
        verify(dialog.confirmingSend)
        const agree = child(dialog.contentItem, "relayPolicyAgree")
        compare(agree.text, data.text)
        compare(agree.enabled, data.agreeEnabled)
        verify(child(dialog.contentItem, "cloudPolicyAlwaysAgree").checked)
        const summary = child(dialog.contentItem, "cloudPolicySummary")
        compare(summary.textFormat, Text.PlainText)
        compare(summary.text, "Policy <b>text</b>")
        if (data.agreeEnabled) {
            tryVerify(() => agree.activeFocus)
            mouseClick(agree)
            compare(calls("acceptRelayCloudPolicy")[0].args, ["c1", true])
            verify(dialog.visible)
        }
        desktopController.fakeSet({ relayBeginSendAdmissionBusy: true })
        verify(!agree.enabled)
        verify(!child(dialog.contentItem, "cloudPolicyAlwaysAgree").enabled)
    }

    function test_review_texts_and_saving_data() {
        return [
            { tag: "switch off", always: false, text: "Save choice", result: true, open: false },
            { tag: "switch on", always: true, text: "Agree & save choice", result: true, open: false },
            { tag: "refused", always: true, text: "Agree & save choice", result: false, open: true },
        ]
    }

    function test_review_texts_and_saving(data) {
        cloudReady({ relayCloudAlwaysAgreePolicy: data.always })
        desktopController.fakeSetResult("updateRelayCloudPolicyPreference", data.result)
        const screen = makeScreen()
        screen.openFlow("upload")
        Support.settle(testCase, screen)
        mouseClick(child(screen, "cloudPolicyReview"))
        const dialog = child(screen, "relayPolicyAcceptanceDialog")
        tryVerify(() => dialog.opened)
        compare(calls("dismissRelayCloudPolicy")[0].args, [""])
        verify(!dialog.confirmingSend)
        const agree = child(dialog.contentItem, "relayPolicyAgree")
        compare(agree.text, data.text)
        verify(agree.enabled)
        mouseClick(agree)
        compare(calls("updateRelayCloudPolicyPreference")[0].args, [data.always])
        tryCompare(dialog, "visible", data.open)
        if (!data.open)
            tryVerify(() => child(screen, "cloudPolicyReview").activeFocus)
    }

    function test_confirmation_closes_data() {
        return [
            { tag: "changed id", act: screen => desktopController.fakeSet({ relayCloudPolicyConfirmationId: "c2" }) },
            { tag: "sign-out", act: screen => desktopController.fakeSet({ signedIn: false }) },
            { tag: "leaving upload", act: screen => screen.navigateFlow(-1) },
            { tag: "not now", act: screen => mouseClick(findChild(screen, "relayPolicyCancel")) },
            { tag: "escape", act: screen => keyClick(Qt.Key_Escape) },
            { tag: "hidden", act: screen => { screen.visible = false }, hidden: true },
        ]
    }

    function test_confirmation_closes(data) {
        cloudReady()
        const screen = makeScreen()
        const dialog = requestPolicy(screen, "c1")
        const focusSpy = createTemporaryObject(signalSpyComponent, testCase,
                                               { target: screen, signalName: "itemFocusRequested" })
        desktopController.fakeClearCalls()
        data.act(screen)
        tryVerify(() => !dialog.visible)
        const dismissed = calls("dismissRelayCloudPolicy")
        verify(dismissed.length >= 1)
        compare(dismissed[0].args, ["c1"])
        if (data.hidden) {
            // Hiding dismisses the remembered id once more and moves no focus.
            compare(dismissed.length, 2)
            verify(!child(screen, "policyFocusTimer").running)
            compare(focusSpy.count, 0)
        } else if (screen.flowPage === "upload") {
            tryVerify(() => child(screen, "relayBeginTransfer").activeFocus)
            tryVerify(() => focusSpy.count > 0)
            compare(focusSpy.signalArguments[focusSpy.count - 1][0], child(screen, "relayBeginTransfer"))
        }
    }

    function test_signing_in_does_not_open_the_policy() {
        cloudReady({ signedIn: false })
        const screen = makeScreen()
        desktopController.fakeSet({ signedIn: true })
        verify(!child(screen, "relayPolicyAcceptanceDialog").visible)
    }

    function test_dero_zaru_dialog_shown_at_creation() {
        desktopController.fakeSet({ relayFilePassConfirmationVisible: true })
        const screen = makeScreen()
        const dialog = child(screen, "relayFilePassDialog")
        tryVerify(() => dialog.opened)
        verify(screen.flowNavigationBusy)
    }

    function test_dero_zaru_messages_data() {
        return [
            { tag: "live", mode: "live",
              text: "This 3.00 GiB transfer is larger than your plan limit. Use an available Plus Dero Zaru (up to 10 GiB)? For the most reliable large Live Zazuv transfer, both you and the recipient should use VorlenFile Desktop." },
            { tag: "cloud", mode: "cloud_backed",
              text: "Use an available Plus Dero Zaru (up to 10 GiB) for this 3.00 GiB Cloud transfer? It is consumed when the entire encrypted upload completes, even if nobody downloads the files." },
        ]
    }

    function test_dero_zaru_messages(data) {
        const screen = makeScreen()
        const dialog = child(screen, "relayFilePassDialog")
        desktopController.fakeSet({ relayTransportMode: data.mode,
                                    relayStagedFileSize: 3 * 1024 * 1024 * 1024,
                                    relayPendingFilePassTier: "Plus",
                                    relayPendingFilePassMaxFileSizeText: "10 GiB",
                                    relayFilePassConfirmationVisible: true })
        tryVerify(() => dialog.opened)
        compare(dialog.messageText, data.text)
        compare(dialog.titleText, "Use Dero Zaru")
    }

    function test_dero_zaru_answers_after_closing_data() {
        return [
            { tag: "use", signal: "confirmed", call: "relayConfirmFilePass" },
            { tag: "keep", signal: "cancelled", call: "relayCancelFilePass" },
        ]
    }

    function test_dero_zaru_answers_after_closing(data) {
        desktopController.fakeSet({ relayFilePassConfirmationVisible: true })
        const screen = makeScreen()
        const dialog = child(screen, "relayFilePassDialog")
        tryVerify(() => dialog.opened)
        let visibleAtCall = null
        const spy = createTemporaryObject(signalSpyComponent, testCase,
                                          { target: dialog, signalName: data.signal })
        dialog[data.signal].connect(() => { visibleAtCall = dialog.visible })
        mouseClick(findChild(dialog.contentItem, data.signal === "confirmed"
                                                  ? "confirmActionConfirm" : "confirmActionCancel")
                   || findChild(dialog, data.signal === "confirmed" ? "confirmActionConfirm"
                                                                    : "confirmActionCancel"))
        compare(spy.count, 1)
        compare(visibleAtCall, false)
        compare(calls(data.call).length, 1)
        // The controller clears its flag; the dialog stays closed.
        desktopController.fakeSet({ relayFilePassConfirmationVisible: false })
        verify(!dialog.visible)
    }
}
