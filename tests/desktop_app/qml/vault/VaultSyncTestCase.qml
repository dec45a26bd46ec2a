import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// A test case of the vault screen's Vault Sync parts on the real controller: a fresh
// controller and state database per test, the scripted agent publishing the signed-in vault
// w1 with the Vault Sync state under test. After each test the screen and its window go and
// any QML warning fails the test.
ChangeWaitTestCase {
    id: test

    property var host: null
    property var screen: null

    when: windowShown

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
        compare(qmlTestSetup.takeMessages(), [])
    }

    function workspace(id) {
        return { workspace_id: id, vault_id: "vault-" + id, name: "Vault " + id,
                 scope_label: "Personal", root_object_id: "root-" + id }
    }

    // The sync root of w1, enabled and idle unless `extra` says otherwise.
    function root(extra) {
        const made = { sync_root_id: "r1", workspace_id: "w1", vault_id: "vault-w1",
                       scope_object_id: "root-w1", local_path: "/home/ana/Vault Folder",
                       enabled: true, paused: false, read_only: false }
        for (const key in extra || {})
            made[key] = extra[key]
        return made
    }

    // Vault Sync of w1 offered by the plan and idle; `extra` adds or replaces keys.
    function syncState(extra) {
        const made = { context_workspace_id: "w1", context_loading: false, context_error: "",
                       entitlements_loaded: true, vault_sync_enabled: true, billing_enabled: true,
                       root_loaded: false, busy: false, read_only: false, local_path: "",
                       status_text: "", error: "" }
        for (const key in extra || {})
            made[key] = extra[key]
        return made
    }

    // The same with w1's root enabled: what the agent publishes once a folder syncs.
    function enabledState(extra, rootExtra) {
        const made = syncState({ root_loaded: true, root: root(rootExtra),
                                 local_path: "/home/ana/Vault Folder",
                                 status_text: "Vault Sync is current" })
        for (const key in extra || {})
            made[key] = extra[key]
        return made
    }

    function vaultSection(sync, extra) {
        const made = { workspaces: [workspace("w1"), workspace("w2")],
                       selected_workspace_id: "w1", unlocked: true, key_material_unlocked: true,
                       current_object_id: "root-w1", browser_loaded: true,
                       browser: { vault_id: "vault-w1", current_object_id: "root-w1",
                                  folder_tree: [{ object_id: "root-w1", label: "" }], entries: [] },
                       sync: sync }
        for (const key in extra || {})
            made[key] = extra[key]
        return made
    }

    // Returns once the controller has applied the snapshot.
    function publish(sync, vaultExtra) {
        const sequence = qmlTestSetup.agentPublish({
            session: { restore_checked: true, signed_in: true, email: "ana@example.test" },
            vault: vaultSection(sync, vaultExtra) })
        verify(sequence > 0)
        tryVerify(() => desktopController.agentLastSequence >= sequence, 10000)
        waitForFrame(host.contentItem)
    }

    // `options`: windowWidth and windowHeight; vault: keys of the vault section.
    function make(sync, options) {
        options = options || {}
        qmlTestSetup.makeController(true)
        host = createTemporaryObject(windowComponent, test,
                                     { width: options.windowWidth || 1280, height: options.windowHeight || 800 })
        screen = qmlTestSetup.createWithController(
            "import VorlenFile.Desktop\nVaultWorkspace { width: " + host.width + " }",
            desktopController, host.contentItem, {})
        verify(screen)
        tryCompare(desktopController, "agentStatusText", "Agent ready", 10000)
        publish(sync, options.vault)
        return screen
    }

    // A frame drawn after this call: the setup asks for one and waits on the event loop, where
    // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
    function waitForFrame(target) {
        verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
    }

    function item(name) {
        const found = findChild(screen, name)
        verify(found, name)
        return found
    }

    function spy(target, signalName) {
        return createTemporaryObject(signalSpyComponent, test, { target: target, signalName: signalName })
    }

    // The params of every `method` request the agent has received, once there are `count`.
    function requests(method, count) {
        tryVerify(() => qmlTestSetup.agentRequests(method).length >= count, 10000,
                  method + " x" + count)
        return qmlTestSetup.agentRequests(method)
    }

    // The agent's requests under `prefix`, in the order they arrived.
    function methodsUnder(prefix) {
        return qmlTestSetup.agentRequestMethods().filter(name => name.startsWith(prefix))
    }

    function screenshot(name) {
        waitForFrame(host.contentItem)
        verify(qmlTestSetup.saveScreenshot(host, name + ".png") !== "", name)
    }
}
