import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0
import "../shell"

// A test case of the vault screen: makes the screen in a window of its own on the stand-in
// controller, and after each test destroys both and fails on any QML warning.
ChangeWaitTestCase {
    id: test

    property var host: null
    property var screen: null
    property var fake: null

    when: windowShown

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
    Component { id: signalSpyComponent; SignalSpy {} }

    function cleanup() {
        if (screen) {
            const doomed = screen
            screen = null
            qmlTestSetup.destroyWindow(doomed)
            wait(0)
        }
        if (host) {
            host.close()
            host = null
        }
        DesktopTheme.themeChoice = "system"
        compare(qmlTestSetup.takeMessages(), [])
    }

    // `options`: width and height of the window.
    function make(values, options) {
        options = options || {}
        fake = createTemporaryObject(standInComponent, test, values || {})
        host = createTemporaryObject(windowComponent, test,
                                     { width: options.windowWidth || 1280, height: options.windowHeight || 800 })
        screen = qmlTestSetup.createWithController(
            "import VorlenFile.Desktop\nVaultWorkspace { width: " + host.width + " }",
            fake, host.contentItem, {})
        verify(screen)
        waitForFrame(host.contentItem)
        return screen
    }

    // A frame drawn after this call: the setup asks for one and waits on the event loop, where
    // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
    function waitForFrame(target) {
        verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
    }

    function spy(target, signalName) {
        return createTemporaryObject(signalSpyComponent, test, { target: target, signalName: signalName })
    }

    function calls(name) {
        return fake.standInCalls.filter(call => call[0] === name)
    }

    function callNames() {
        return fake.standInCalls.map(call => call[0])
    }

    function item(name) {
        const found = findChild(screen, name)
        verify(found, name)
        return found
    }

    // The screen makes its dialogs on first use; this is that first use when none came before.
    function dialog(name) {
        const found = screen.dialogNamed(name)
        verify(found, name)
        return found
    }

    // Open and laid out: wrapped texts change a dialog's height once their width is known.
    function settle(dialogItem) {
        tryCompare(dialogItem, "opened", true)
        waitForFrame(dialogItem.contentItem)
    }

    function openDialog(dialogItem) {
        dialogItem.open()
        tryCompare(dialogItem, "opened", true)
    }
}
