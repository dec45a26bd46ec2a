import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// Where no browser opens one of our pages, the window says "Could not open …" and beside it the
// address it tried, as plain text the user can select and copy: in the window for the drawer's
// and the screens' pages, in the sign-in dialog over it for the dialog's own.
Item {
    id: root

    Component { id: standInComponent; WindowStandIn {} }

    ChangeWaitTestCase {
        id: test
        name: "BrowserFailureAddress"
        when: windowShown

        property var window: null

        function cleanup() {
            if (window) {
                qmlTestSetup.destroyWindow(window)
                window = null
            }
            wait(0)
            compare(qmlTestSetup.takeMessages(), [])
        }

        function child(name) {
            const found = findChild(window.contentItem, name) || findChild(window.Overlay.overlay, name)
            verify(found, name)
            return found
        }

        function open(values) {
            const fake = createTemporaryObject(standInComponent, test, values)
            window = qmlTestSetup.createWindow(fake)
            verify(window)
            tryCompare(window, "visible", true)
            window.width = 1180
            window.height = 760
            return fake
        }

        // The address selected with the mouse, as a user about to copy it does.
        function selectByDragging(address) {
            address.deselect()
            mouseDrag(address, 1, address.height / 2, address.width - 2, 0)
            return address.selectedText
        }

        function test_the_address_tried_is_shown_and_selectable_data() {
            return [
                { tag: "registration", text: "Could not open registration",
                  url: "https://web.example.test/auth?mode=register" },
                { tag: "billing", text: "Could not open billing", url: "https://web.example.test/dash" },
                { tag: "desktop guide", text: "Could not open desktop guide",
                  url: "https://web.example.test/desktop-guide" },
                { tag: "verification help", text: "Could not open verification help",
                  url: "https://web.example.test/verification" },
                // An address is outside text: shown as it is, never as markup.
                { tag: "markup", text: "Could not open registration",
                  url: "https://web.example.test/a?<b>bold</b>" }
            ]
        }

        function test_the_address_tried_is_shown_and_selectable(data) {
            const fake = open({ statusText: data.text, browserFailureUrl: data.url })
            const banner = child("browserFailureBanner")
            tryVerify(() => banner.visible && banner.height > 0)
            compare(findChild(banner, "browserFailureText").text, data.text)
            const address = findChild(banner, "browserFailureAddress")
            compare(address.text, data.url)
            compare(address.textFormat, TextEdit.PlainText)
            verify(address.readOnly)
            compare(selectByDragging(address), data.url)
            verify(qmlTestSetup.waitForFrame(window.contentItem))
            verify(qmlTestSetup.saveScreenshot(window, "browser-failure-" + data.tag.replace(" ", "-") + ".png") !== "")
            // Typing into it changes nothing.
            keyClick(Qt.Key_X)
            compare(address.text, data.url)

            // Over it, the sign-in dialog shows the same for the pages it opens itself.
            const dialog = child("signInDialog")
            window.openSignInDialog()
            tryCompare(dialog, "opened", true)
            const inDialog = findChild(dialog.contentItem, "signInBrowserFailure")
            verify(inDialog.visible)
            compare(findChild(inDialog, "browserFailureAddress").text, data.url)
            dialog.close()
            tryCompare(dialog, "visible", false)

            // The failure over, nothing of it is left, nor the room it took.
            const content = child("contentArea")
            const below = content.y
            verify(below >= banner.y + banner.height)
            fake.browserFailureUrl = ""
            fake.statusText = "Signed out"
            tryCompare(banner, "visible", false)
            tryVerify(() => content.y <= banner.y + 0.5)
        }

        function test_no_address_no_notice() {
            open({ statusText: "Could not open billing", browserFailureUrl: "" })
            verify(!child("browserFailureBanner").visible)
        }
    }
}
