import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// A test case of the window end to end: Main.qml on the real controller a set-up object
// (`setup`) starts, and the ways a user reaches the window's items: found by name in the
// window or its overlay, pressed and typed by the keyboard, shot in both themes.
ChangeWaitTestCase {
    id: test

    property var setup: null
    property var window: null
    property var controller: null

    when: windowShown

    // A frame drawn after this call: the setup asks for one and waits on the event loop, where
    // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
    function waitForFrame(target) {
        verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
    }

    function openWindow() {
        window = qmlTestSetup.createWindow(controller)
        verify(window)
        tryCompare(window, "visible", true)
        window.width = 1280
        window.height = 800
        window.requestActivate()
        tryCompare(controller, "agentStatusText", "Agent ready", 30000)
        tryCompare(controller, "signedIn", true, 30000)
    }

    function closeWindow() {
        if (window)
            qmlTestSetup.destroyWindow(window)
        window = null
        wait(0)
    }

    function child(name, root) {
        const found = findChild(root || window.contentItem, name)
            || findChild(window.Overlay.overlay, name) || deepFind(root || window.contentItem, name)
            || (root ? null : vaultDialog(name))
        verify(found, name)
        return found
    }

    // The vault screen makes a dialog on its first use; a step may look one up before that.
    function vaultDialog(name) {
        const workspace = deepFind(window.contentItem, "vaultWorkspace")
        return workspace ? workspace.dialogNamed(name) : null
    }

    // Popups and dialogs hang off the data of the item that declares them, not among its
    // children; this walk follows both, and into a popup's parts.
    function deepFind(root, name) {
        const seen = new Set()
        const queue = [root]
        while (queue.length > 0) {
            const node = queue.shift()
            if (!node || seen.has(node))
                continue
            seen.add(node)
            if (node.objectName === name)
                return node
            for (const list of [node.children, node.data, node.contentChildren]) {
                for (let i = 0; list && i < list.length; ++i)
                    queue.push(list[i])
            }
            for (const part of ["contentItem", "background", "header", "footer"]) {
                if (node[part] && typeof node[part] === "object")
                    queue.push(node[part])
            }
        }
        return null
    }

    function all(name, root) {
        const found = []
        const walk = node => {
            if (!node)
                return
            if (node.objectName === name)
                found.push(node)
            for (let i = 0; i < (node.children || []).length; ++i)
                walk(node.children[i])
        }
        walk(root || window.contentItem)
        return found
    }

    // tryVerify whose failure message is taken when it fails, not when the wait begins. A set-up
    // that keeps a deadline for the whole test (remainingMs) ends the wait by it.
    function waitFor(condition, timeout, describe) {
        const left = setup && typeof setup.remainingMs === "function" ? setup.remainingMs() : timeout
        const deadline = Date.now() + Math.min(timeout, left)
        while (!condition() && Date.now() < deadline)
            wait(50)
        verify(condition(), describe ? describe() : "")
    }

    // Keys go to the active window; a platform dialog that was open may have taken it.
    function activate() {
        if (!window.active)
            window.requestActivate()
        tryVerify(() => window.active, 5000, "the window is not active")
    }

    // The keyboard's way to press a button, which works wherever the page is scrolled.
    function press(button) {
        tryVerify(() => button.enabled && button.visible, 30000,
                  button.objectName + " stays disabled or hidden")
        activate()
        button.forceActiveFocus(Qt.TabFocusReason)
        verify(button.activeFocus, button.objectName)
        keyClick(Qt.Key_Space)
    }

    // A user's pick in a choice, by the keyboard (each step is an activation).
    function pickByKeys(combo, index) {
        tryVerify(() => combo.enabled, 30000, combo.objectName + " stays disabled")
        activate()
        combo.forceActiveFocus(Qt.TabFocusReason)
        while (combo.currentIndex < index)
            keyClick(Qt.Key_Down)
        while (combo.currentIndex > index)
            keyClick(Qt.Key_Up)
        compare(combo.currentIndex, index)
    }

    function type(field, text) {
        tryVerify(() => field.enabled, 30000, field.objectName + " stays disabled")
        activate()
        field.forceActiveFocus(Qt.TabFocusReason)
        field.selectAll()
        keyClick(Qt.Key_Delete)
        field.insert(0, text)
        compare(field.text, text)
    }

    // The window in both themes: each grab has more than one colour, the dark one is darker.
    function shootBothThemes(prefix) {
        const shots = {}
        for (const theme of ["light", "dark"]) {
            verify(controller.setAppSettingTheme(theme))
            compare(DesktopTheme.themeChoice, theme)
            waitForFrame(window.contentItem)
            const shot = setup.saveScreenshot(window, prefix + "-" + theme + ".png")
            verify(shot.path, prefix + " " + theme)
            verify(shot.varied, prefix + " " + theme + " is one colour")
            shots[theme] = shot.brightness
        }
        verify(shots.dark < shots.light, prefix + ": dark " + shots.dark + ", light " + shots.light)
        verify(controller.setAppSettingTheme("system"))
    }
}
