import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// A user signs in from the window and sets up an authenticator, against the real agent and
// the devservice.
ChangeWaitTestCase {
    id: test
    name: "SignInEndToEnd"
    // Steps run once the file is made: a binding error in them is reported then, not after the run.
    when: windowShown

    property var window: null

    // A frame drawn after this call: the setup asks for one and waits on the event loop, where
    // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
    function waitForFrame(target) {
        verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
    }

    function cleanup() {
        if (window)
            qmlTestSetup.destroyWindow(window)
        window = null
        wait(0)
        compare(qmlTestSetup.takeMessages(), [])
    }

    function child(name) {
        const found = findChild(window.contentItem, name) || findChild(window.Overlay.overlay, name)
        verify(found, name)
        return found
    }

    // Scrolls the account pages so that the item is in view, as the user would before a click.
    function reveal(item) {
        const body = child("desktopAccountScroll")
        const top = item.mapToItem(body.contentItem, 0, 0).y
        body.contentY = Math.max(0, Math.min(top - 20, body.contentHeight - body.height))
        waitForFrame(body)
        return item
    }

    // The keyboard's way to press a button.
    function press(button) {
        button.forceActiveFocus(Qt.TabFocusReason)
        verify(button.activeFocus)
        keyClick(Qt.Key_Space)
    }

    function typeInto(field, text) {
        field.forceActiveFocus()
        verify(field.activeFocus)
        for (const c of text)
            keyClick(c)
        compare(field.text, text)
    }

    function test_sign_in_and_authenticator_setup() {
        const controller = qmlTestSetup.start("alice", "correcthorse42")
        window = qmlTestSetup.createWindow(controller)
        verify(window)
        tryCompare(window, "visible", true)
        window.width = 1280
        window.height = 800
        tryCompare(controller, "agentStatusText", "Agent ready", 30000)
        verify(!controller.signedIn)

        // As the drawer's "Sign In" does; the browser check is the user's browser loading the
        // challenge the controller opened.
        window.openSignInDialog()
        const dialog = child("signInDialog")
        tryCompare(dialog, "opened", true)
        typeInto(child("signInIdentifier"), "alice")
        typeInto(child("signInPassword"), "correcthorse42")
        keyClick(Qt.Key_Return)
        tryVerify(() => qmlTestSetup.openedUrls().length === 1, 30000)
        verify(qmlTestSetup.openedUrls()[0].indexOf("challenge_id=") > 0)
        tryCompare(controller, "signedIn", true, 30000)
        tryCompare(dialog, "visible", false, 10000)
        compare(qmlTestSetup.browserLoads(), 1)
        tryCompare(child("accountPillText"), "text", "alice@example.test", 10000)

        // Settings, Account, Security: the set-up asks for the password first.
        const settings = child("appSettingsDialog")
        settings.open()
        tryCompare(settings, "opened", true)
        settings.openSection("account")
        tryCompare(settings, "slideRunning", false)
        mouseClick(child("desktopAccountNav_security"))
        const setup = child("desktopSetupAuthenticator")
        tryVerify(() => setup.visible && setup.enabled, 30000)
        mouseClick(reveal(setup))
        const verification = child("desktopAccountVerificationDialog")
        tryCompare(verification, "opened", true, 30000)
        const password = child("accountCurrentPassword")
        tryVerify(() => password.visible && password.enabled, 30000)
        typeInto(password, "correcthorse42")
        const submit = child("desktopAccountVerifySubmit")
        tryVerify(() => submit.enabled, 10000)
        mouseClick(submit)

        // The QR code carries the service's enrolment URI; the code comes from the key shown.
        const qr = child("desktopEnrollmentQrCode")
        tryVerify(() => qr.visible && qr.uri !== "", 30000)
        const key = child("desktopManualSetupKey").text
        verify(key.length >= 16, key)
        compare(qr.uri, "otpauth://totp/VorlenFile:alice?secret=" + key)
        const code = qmlTestSetup.authenticatorCode(key)
        compare(code.length, 6)
        typeInto(reveal(child("desktopEnrollmentCode")), code)
        const confirm = reveal(child("desktopConfirmAuthenticator"))
        verify(confirm.visible && confirm.enabled)
        press(confirm)

        // The recovery codes are shown until the user has saved them; then two-factor is on.
        const codesCard = child("desktopRecoveryCodesCard")
        tryVerify(() => codesCard.visible, 30000,
                  "feedback " + JSON.stringify(controller.account.feedback))
        compare(child("desktopRecoveryCodes").text.indexOf("rc-1111") >= 0, true)
        press(reveal(child("desktopSavedRecoveryCodes")))
        tryCompare(codesCard, "visible", false, 10000)
        verify(!child("desktopEnrollmentPanel").visible)
        tryCompare(child("desktopAuthenticatorStatus"), "text",
                   "Two-factor authentication is enabled.", 30000)
        settings.close()
        tryCompare(settings, "visible", false)
    }
}
