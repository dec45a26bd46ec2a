import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0
import "../shell"
import "TeamsTestSupport.js" as Support

// A test case of the teams screen: makes the screen in a window of its own on the stand-in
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

    // A frame drawn after this call: the setup asks for one and waits on the event loop, where
    // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
    function waitForFrame(target) {
        verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
    }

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
        Support.clear()
        DesktopTheme.themeChoice = "system"
        compare(qmlTestSetup.takeMessages(), [])
    }

    // `options`: width and height of the window, width of the screen (the window's by
    // default), visible (false makes it hidden at creation), beforeScreen (called with the
    // stand-in before the screen exists).
    function make(values, rows, options) {
        options = options || {}
        fake = createTemporaryObject(standInComponent, test, Support.standInValues(values))
        Support.feed(fake, rows)
        if (options.beforeScreen)
            options.beforeScreen(fake)
        host = createTemporaryObject(windowComponent, test,
                                     { width: options.windowWidth || 1280, height: options.windowHeight || 800 })
        const width = options.width || host.width
        screen = qmlTestSetup.createWithController(
            "import VorlenFile.Desktop\nTeamsWorkspace { width: " + width + " }",
            fake, host.contentItem, options.visible === false ? { visible: false } : {})
        verify(screen)
        waitForFrame(host.contentItem)
        return screen
    }

    function spy(target, signalName) {
        return createTemporaryObject(signalSpyComponent, test, { target: target, signalName: signalName })
    }

    function calls(name) {
        return Support.calls(fake, name)
    }

    function item(name) {
        const found = findChild(screen, name)
        verify(found, name)
        return found
    }

    function all(name) {
        return Support.findAll(screen, name)
    }

    function dialog(name) {
        const found = findChild(screen, name)
        verify(found, name)
        return found
    }

    function inDialog(dialogItem, name) {
        const found = findChild(dialogItem.contentItem, name)
        verify(found, name)
        return found
    }

    function openDialog(dialogItem) {
        dialogItem.open()
        tryCompare(dialogItem, "opened", true)
    }
}
