import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

Item {
    id: host
    width: 800
    height: 700

    Component {
        id: dialogComponent
        SignInDialog {}
    }

    ChangeWaitTestCase {
        name: "SignInDialog"
        when: windowShown

        property var dialog: null

        // A frame drawn after this call: the setup asks for one and waits on the event loop, where
        // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
        function waitForFrame(target) {
            verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
        }

        function init() {
            desktopController.fakeReset()
            host.width = 800
            dialog = createTemporaryObject(dialogComponent, host)
            verify(dialog !== null)
            openDialog()
            desktopController.fakeClearCalls()
        }

        function openDialog() {
            dialog.open()
            tryCompare(dialog, "opened", true)
        }

        function child(name) {
            const found = findChild(dialog.contentItem, name)
            verify(found !== null, name)
            return found
        }

        function calls(method) {
            return desktopController.fakeCalls().filter(function (c) {
                return method === undefined || c.method === method
            })
        }

        function typeInto(name, text) {
            const field = child(name)
            field.forceActiveFocus()
            field.text = text
            return field
        }

        function test_return_sends_nothing_without_identifier_or_while_busy() {
            typeInto("signInPassword", "secret")
            keyClick(Qt.Key_Return)
            compare(calls("signIn").length, 0)
            typeInto("signInIdentifier", "ada")
            desktopController.fakeSet({ authBusy: true })
            child("signInPassword").forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(calls("signIn").length, 0)
            compare(child("signInPrimary").text, "Working")
            verify(!child("signInPrimary").enabled)
            desktopController.fakeSet({ authBusy: false })
            child("signInPassword").forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(calls("signIn").length, 1)
            compare(calls("signIn")[0].args, ["ada", "secret", true])
            // Sign-in keeps the fields.
            compare(child("signInPassword").text, "secret")
        }

        function test_return_in_the_identifier_moves_to_the_password() {
            typeInto("signInIdentifier", "ada")
            keyClick(Qt.Key_Return)
            verify(child("signInPassword").activeFocus)
            compare(calls().length, 0)
        }

        function typeKeys(text) {
            for (const character of text)
                keyClick(character)
        }

        // Create Account typed through as a user does: Tab from each field to the next (the eye
        // button is the mouse's), every key in the field that has the focus, and Return in the
        // confirmation sends the form.
        function test_create_account_by_keyboard_alone() {
            mouseClick(child("registrationToggle"))
            child("signInIdentifier").forceActiveFocus()
            typeKeys("ada")
            keyClick(Qt.Key_Tab)
            verify(child("registrationEmail").activeFocus)
            typeKeys("ada@example.com")
            keyClick(Qt.Key_Tab)
            const password = child("signInPassword")
            verify(password.activeFocus)
            typeKeys("correct horse")
            keyClick(Qt.Key_Tab)
            const confirmation = child("registrationPasswordConfirmation")
            verify(confirmation.activeFocus, "Tab from the password went to its eye button")
            verify(!child("signInPasswordVisibility").activeFocus)
            typeKeys("correct horse")
            compare(child("signInIdentifier").text, "ada")
            compare(child("registrationEmail").text, "ada@example.com")
            compare(password.text, "correct horse")
            compare(confirmation.text, "correct horse")
            keyClick(Qt.Key_Return)
            compare(calls("registerAccount").length, 1)
            compare(calls("registerAccount")[0].args, ["ada", "ada@example.com", "correct horse"])
        }

        // A click on the eye leaves the focus in the password: the next keys are the password's.
        function test_keys_after_the_eye_button_go_on_into_the_password() {
            const password = typeInto("signInPassword", "correct")
            password.cursorPosition = password.text.length
            mouseClick(child("signInPasswordVisibility"))
            verify(dialog.passwordVisible)
            verify(password.activeFocus)
            typeKeys(" horse")
            compare(password.text, "correct horse")
            keyClick(Qt.Key_Backtab)
            verify(child("signInIdentifier").activeFocus)
        }

        function test_a_confirmation_off_by_one_character_sends_nothing() {
            mouseClick(child("registrationToggle"))
            verify(dialog.creatingAccount)
            compare(calls("cancelSignIn").length, 1)
            compare(child("signInTitle").text, "Create a Free account")
            typeInto("signInIdentifier", "ada")
            typeInto("registrationEmail", "ada@example.com")
            typeInto("registrationPasswordConfirmation", "correct horse")
            typeInto("signInPassword", "correct hors")
            const primary = child("signInPrimary")
            compare(primary.text, "Create account")
            verify(!primary.enabled)
            keyClick(Qt.Key_Return)
            compare(calls("registerAccount").length, 0)
            compare(child("signInError").visible, false)
            compare(child("signInPassword").text, "correct hors")
        }

        function test_registration_empties_the_passwords_and_correcting_needs_one_again() {
            mouseClick(child("registrationToggle"))
            typeInto("signInIdentifier", "ada")
            typeInto("registrationEmail", "ada@example.com")
            typeInto("registrationPasswordConfirmation", "correct horse")
            typeInto("signInPassword", "correct horse")
            verify(child("signInPrimary").enabled)
            mouseClick(child("signInPrimary"))
            compare(calls("registerAccount").length, 1)
            compare(calls("registerAccount")[0].args, ["ada", "ada@example.com", "correct horse"])
            compare(child("signInPassword").text, "")
            compare(child("registrationPasswordConfirmation").text, "")
            compare(child("signInIdentifier").text, "ada")
            compare(child("registrationEmail").text, "ada@example.com")

            desktopController.fakeSet({ registrationState: "registration_email" })
            verify(!child("signInPrimary").visible)
            verify(child("registrationEmailActions").visible)
            const correct = child("registrationCorrectEmail")
            verify(!correct.enabled)
            typeInto("signInPassword", "correct horse")
            verify(correct.enabled)
            mouseClick(correct)
            const requests = desktopController.fakeAccountRequests()
            compare(requests.length, 1)
            compare(requests[0].operation, "email")
            compare(requests[0].parameters.email, "ada@example.com")
            compare(requests[0].parameters.current_password, "correct horse")
            compare(child("signInPassword").text, "")
            mouseClick(child("registrationResend"))
            compare(desktopController.fakeAccountRequests()[1].operation, "verification.resend")

            desktopController.fakeSetAccount(false, "<b>Sent</b> to <i>you</i>")
            const message = child("registrationAccountMessage")
            compare(message.text, "<b>Sent</b> to <i>you</i>")
            compare(message.textFormat, Text.PlainText)

            desktopController.fakeSet({ registrationState: "registration_complete" })
            verify(!dialog.creatingAccount)
            compare(child("signInIdentifier").text, "ada")
        }

        function test_reopening_after_registration_mode_shows_sign_in() {
            typeInto("signInIdentifier", "ada")
            mouseClick(child("registrationToggle"))
            typeInto("registrationEmail", "ada@example.com")
            typeInto("signInPassword", "pw")
            dialog.close()
            tryCompare(dialog, "visible", false)
            compare(calls("cancelSignIn").length, 2)
            openDialog()
            verify(!dialog.creatingAccount)
            compare(child("signInTitle").text, "Sign In")
            compare(child("signInIdentifier").text, "ada")
            compare(child("registrationEmail").text, "")
            compare(child("signInPassword").text, "")
            verify(child("signInIdentifier").activeFocus)
        }

        // Escape closes it, as it closes the window's other dialogs, and the closing cancels the
        // sign-in; a click beside it does not, so a stray click loses nothing typed.
        function test_escape_closes_and_cancels_but_an_outside_click_does_not() {
            typeInto("signInIdentifier", "ada")
            mouseClick(host, 5, 5)
            wait(0)
            verify(dialog.opened)
            compare(calls("cancelSignIn").length, 0)
            typeInto("signInPassword", "secret")
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            compare(calls("cancelSignIn").length, 1)
            compare(calls("signIn").length, 0)
        }

        function test_every_close_cancels() {
            mouseClick(child("signInClose"))
            tryCompare(dialog, "visible", false)
            // The button's own cancel, then the closing's.
            compare(calls("cancelSignIn").length, 2)
            openDialog()
            desktopController.fakeClearCalls()
            dialog.close()
            tryCompare(dialog, "visible", false)
            compare(calls("cancelSignIn").length, 1)
        }

        function test_second_factor_step() {
            typeInto("signInIdentifier", "ada")
            typeInto("signInPassword", "secret")
            desktopController.fakeSet({ mfaRequired: true })
            verify(!child("signInIdentifier").enabled)
            verify(!child("signInPassword").enabled)
            verify(!child("signInKeepSignedIn").enabled)
            verify(!child("signInPrimary").visible)
            verify(child("secondFactorPanel").visible)
            compare(child("signInIdentifier").text, "ada")
            compare(child("signInPassword").text, "secret")
            verify(!child("signInVerify").enabled)
            typeInto("signInTotp", "123456")
            keyClick(Qt.Key_Return)
            mouseClick(child("signInVerify"))
            typeInto("signInRecoveryCode", "abcd-efgh")
            mouseClick(child("signInUseCode"))
            compare(calls("submitTotp").length, 2)
            compare(calls("submitTotp")[0].args, ["123456"])
            compare(calls("submitRecoveryCode")[0].args, ["abcd-efgh"])
            // The codes stay after a submission and are emptied on the next opening.
            compare(child("signInTotp").text, "123456")
            dialog.close()
            tryCompare(dialog, "visible", false)
            openDialog()
            compare(child("signInTotp").text, "")
            compare(child("signInRecoveryCode").text, "")
        }

        function test_signed_in_closes_unless_an_error_is_shown() {
            desktopController.fakeSet({ authError: "<b>Rejected</b>" })
            const error = child("signInError")
            verify(error.visible)
            compare(error.text, "<b>Rejected</b>")
            compare(error.textFormat, Text.PlainText)
            desktopController.fakeSet({ signedIn: true })
            wait(0)
            verify(dialog.opened)
            desktopController.fakeSet({ signedIn: false, authError: "" })
            desktopController.fakeSet({ signedIn: true })
            tryCompare(dialog, "visible", false)
        }

        function test_fallback_box_needs_both_flags_data() {
            return [
                { tag: "neither", fallback: false, ready: false, shown: false },
                { tag: "fallback only", fallback: true, ready: false, shown: false },
                { tag: "ready only", fallback: false, ready: true, shown: false },
                { tag: "both", fallback: true, ready: true, shown: true },
            ]
        }

        function test_fallback_box_needs_both_flags(data) {
            desktopController.fakeSet({
                verificationFallbackVisible: data.fallback,
                challengeReady: data.ready,
                challengeUrl: "https://example.test/verify?<b>x</b>"
            })
            compare(child("verificationFallback").visible, data.shown)
            if (!data.shown)
                return
            compare(child("verificationLinkText").text, "https://example.test/verify?<b>x</b>")
            waitForFrame(dialog.contentItem)
            mouseClick(child("openVerificationLink"))
            compare(calls("openVerificationLink").length, 1)
        }

        function test_narrow_widths_stack_both_grids() {
            desktopController.fakeSet({ registrationState: "registration_email" })
            compare(child("registrationEmailActions").columns, 2)
            compare(child("signInFooter").columns, 2)
            host.width = 500
            compare(dialog.width, 452)
            compare(child("registrationEmailActions").columns, 1)
            compare(child("signInFooter").columns, 1)
        }

        function test_recover_account_opens_the_page() {
            mouseClick(child("signInRecoverAccount"))
            compare(calls("openAccountRecovery").length, 1)
        }
    }
}
