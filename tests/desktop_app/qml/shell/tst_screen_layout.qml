import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// Every screen of the window at the smallest size it is used at and at a common laptop size:
// each visible, enabled control lies inside the window (or inside what its scrolling area can
// reach) and is not covered by another control. A screenshot of each state is kept.
Item {
    id: root

    Component { id: standInComponent; WindowStandIn {} }

    ChangeWaitTestCase {
        id: test
        name: "ScreenLayout"
        when: windowShown

        property var window: null
        property var fake: null

        readonly property var entries: [
            { object_id: "dir-1", name: "Projects", type: "folder", type_label: "Folder",
              metadata_available: true, metadata_decrypted: true },
            { object_id: "file-1", name: "report.pdf", type: "file", type_label: "PDF",
              size_label: "1.2 MiB", metadata_available: true, metadata_decrypted: true },
            { object_id: "file-2", name: "notes.txt", type: "file", type_label: "Text",
              metadata_available: true, metadata_decrypted: true }
        ]

        function cleanup() {
            if (window) {
                qmlTestSetup.destroyWindow(window)
                window = null
            }
            wait(0)
            qmlTestSetup.setVaultWorkspaceRows([], "")
            qmlTestSetup.setVaultEntryRows([], "", [])
            compare(qmlTestSetup.takeMessages(), [])
        }

        function waitForFrame() {
            verify(qmlTestSetup.waitForFrame(window.contentItem), "no frame drawn")
        }

        function child(name) {
            const found = findChild(window.contentItem, name) || findChild(window.Overlay.overlay, name)
            verify(found, name)
            return found
        }

        function open(signedIn, width, height) {
            qmlTestSetup.setVaultWorkspaceRows([
                { workspace_id: "vault-a", vault_id: "v-a", name: "Finance", kind_label: "Vault",
                  storage_current_size_label: "1.2 GiB" },
                { workspace_id: "share-b", vault_id: "v-b", name: "Shared plans",
                  is_shared_scope: true, scope_label: "Shared folder" }
            ], "vault-a")
            qmlTestSetup.setVaultEntryRows(entries, "", [])
            fake = createTemporaryObject(standInComponent, test, {
                signedIn: signedIn,
                accountEmail: signedIn ? "ana@example.test" : "",
                statusText: signedIn ? "Signed in" : "Signed out",
                vaultUnlocked: signedIn,
                vaultKeyMaterialUnlocked: signedIn,
                vaultActiveWorkspaceId: signedIn ? "vault-a" : "",
                vaultActiveWorkspaceName: signedIn ? "Finance" : "",
                vaultWorkspaceCount: signedIn ? 2 : 0,
                vaultEntryCount: signedIn ? entries.length : 0,
                vaultWorkspaces: qmlTestSetup.vaultModel("vaultWorkspaces"),
                vaultEntries: qmlTestSetup.vaultModel("vaultEntries"),
                transferQueue: qmlTestSetup.transferQueueModel(),
                standInVisibleEntries: entries.map(e => e.object_id)
            })
            window = qmlTestSetup.createWindow(fake)
            verify(window)
            tryCompare(window, "visible", true)
            window.width = width
            window.height = height
            compare(window.width, width)
            compare(window.height, height)
        }

        // Main.qml on the real controller, signed in or out by the scripted agent's snapshot.
        function openReal(signedIn, width, height) {
            qmlTestSetup.makeController(true)
            window = qmlTestSetup.createWindow(desktopController)
            verify(window)
            tryCompare(window, "visible", true)
            tryCompare(desktopController, "agentStatusText", "Agent ready", 10000)
            const sequence = qmlTestSetup.agentPublish({
                session: { restore_checked: true, signed_in: signedIn,
                           email: signedIn ? "ana@example.test" : "" } })
            tryVerify(() => desktopController.agentLastSequence >= sequence, 10000)
            compare(desktopController.signedIn, signedIn)
            window.width = width
            window.height = height
        }

        function check(name, scope) {
            waitForFrame()
            const problems = qmlTestSetup.unreachableControls(window, scope || null)
            verify(qmlTestSetup.saveScreenshot(window, "layout-" + name + ".png") !== "")
            compare(problems, [], name)
        }

        function test_screens_data() {
            const table = []
            for (const size of [[1024, 700], [1440, 900]])
                for (const real of [false, true])
                    for (const signedIn of [false, true])
                        table.push({ tag: (real ? "agent " : "") + (signedIn ? "signed in " : "signed out ")
                                          + size[0] + "x" + size[1],
                                     real: real, signedIn: signedIn, width: size[0], height: size[1] })
            return table
        }

        function test_screens(data) {
            if (data.real)
                openReal(data.signedIn, data.width, data.height)
            else
                open(data.signedIn, data.width, data.height)
            const suffix = (data.real ? "agent-" : "") + (data.signedIn ? "signed-in-" : "signed-out-")
                + data.width + "x" + data.height
            const content = child("contentArea")
            for (const section of ["relay", "transfers", "teams", "vault"]) {
                // Arrive as a user does: from the foot of another page.
                window.selectSection(section === "relay" ? "teams" : "relay")
                waitForFrame()
                content.contentY = Math.max(0, content.contentHeight - content.height)
                window.selectSection(section)
                check(section + "-" + suffix)
                if (section === "transfers") {
                    mouseClick(child("transfersCloudTab"))
                    check("transfers-cloud-" + suffix)
                }
                if (section === "vault" && data.signedIn) {
                    const vault = child("vaultWorkspace")
                    for (const panel of ["links", "activity", "vault_intake", "settings", "browser"]) {
                        vault.showPanel(panel)
                        check("vault-" + panel + "-" + suffix)
                    }
                }
            }
        }

        function test_dialogs_data() {
            return test_screens_data().filter(row => !row.real)
        }

        function test_dialogs(data) {
            open(data.signedIn, data.width, data.height)
            const suffix = (data.signedIn ? "signed-in-" : "signed-out-") + data.width + "x" + data.height
            const settings = child("appSettingsDialog")
            settings.open()
            tryCompare(settings, "opened", true)
            tryCompare(settings, "opacity", 1)
            check("settings-" + suffix, settings.contentItem)
            settings.close()
            tryCompare(settings, "visible", false)
            if (data.signedIn) {
                window.selectSection("vault")
                const vault = child("vaultWorkspace")
                const create = vault.dialogNamed("createVaultDialog")
                create.open()
                tryCompare(create, "opened", true)
                check("create-vault-" + suffix, create.contentItem)
                create.close()
                tryCompare(create, "visible", false)
                const unlock = vault.dialogNamed("unlockDialog")
                unlock.openForKeyMaterial()
                tryCompare(unlock, "opened", true)
                check("vault-unlock-" + suffix, unlock.contentItem)
                unlock.close()
                tryCompare(unlock, "visible", false)
                return
            }
            const signIn = child("signInDialog")
            window.openSignInDialog()
            tryCompare(signIn, "opened", true)
            tryCompare(signIn, "opacity", 1)
            check("sign-in-" + suffix, signIn.contentItem)
            mouseClick(findChild(signIn.contentItem, "registrationToggle"))
            check("sign-in-registration-" + suffix, signIn.contentItem)
            signIn.close()
            tryCompare(signIn, "visible", false)
        }
    }
}
