import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// The vault screen's tools against the real pieces: Main.qml on the real controller and the
// window's agent, the devservice's vault behind it, a second agent signed in as another
// account. Every wait is on an event. Its cases live in two folders, one ctest entry each, so
// their waits on the agents overlap other tests.
ChangeWaitTestCase {
    id: test
    name: "VaultToolsEndToEnd"
    when: windowShown

    property var window: null
    property var controller: null
    property var screen: null

    Component {
        id: clipboardReader
        TextEdit {}
    }

    // A frame drawn after this call: the setup asks for one and waits on the event loop, where
    // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
    function waitForFrame(target) {
        verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
    }

    function cleanup() {
        if (window)
            qmlTestSetup.destroyWindow(window)
        window = null
        screen = null
        wait(0)
        teamsTestSetup.stop()
        controller = null
        compare(qmlTestSetup.takeMessages(), [])
    }

    function child(name, root) {
        const found = (root ? findChild(root, name) : null) || (screen ? findChild(screen, name) : null)
            || findChild(window.contentItem, name) || findChild(window.Overlay.overlay, name)
        verify(found, name)
        return found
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

    // An item takes the pointer where it is drawn only once it shows with a size and no item
    // above it waits for a polish: a layout placing a card that just appeared moves its buttons
    // in the next polish, and a click before that lands where the button is not.
    function settled(item) {
        if (!item || !item.visible || item.width <= 0 || item.height <= 0)
            return false
        for (let node = item; node; node = node.parent) {
            if (isPolishScheduled(node))
                return false
        }
        return true
    }

    function clickSettled(item) {
        tryVerify(() => settled(item), 30000, (item ? item.objectName : "an item") + " never settled")
        mouseClick(item)
    }

    function press(button) {
        tryVerify(() => button.enabled, 30000, button.objectName + " stays disabled")
        button.forceActiveFocus(Qt.TabFocusReason)
        verify(button.activeFocus, button.objectName)
        keyClick(Qt.Key_Space)
    }

    function type(field, text) {
        tryVerify(() => field.enabled, 30000, field.objectName + " stays disabled")
        field.forceActiveFocus(Qt.TabFocusReason)
        field.selectAll()
        keyClick(Qt.Key_Delete)
        field.insert(0, text)
        compare(field.text, text)
    }

    function clipboardText() {
        const reader = createTemporaryObject(clipboardReader, test)
        reader.paste()
        return reader.text
    }

    function vaultAnswer(reply) {
        const vault = reply.result && reply.result.vault
        return JSON.stringify(vault ? { ok: reply.result.ok, error: vault.error } : reply)
    }

    function start(offLoopback) {
        controller = teamsTestSetup.start(!!offLoopback)
        verify(controller, "the devservice, the agents or the controller did not start")
        window = qmlTestSetup.createWindow(controller)
        verify(window)
        tryCompare(window, "visible", true)
        window.width = 1280
        window.height = 800
        window.requestActivate()
        tryCompare(controller, "agentStatusText", "Agent ready", 30000)
        tryCompare(controller, "signedIn", true, 30000)
        window.selectSection("vault")
        screen = child("vaultWorkspace")
        tryVerify(() => screen.visible)
    }

    // A new Vault made over the test's own connection to the window's agent (the create dialog
    // has its own end-to-end test); the window follows the agent's state and shows it open.
    function createVault(name, intake) {
        const params = { name: name, passphrase: teamsTestSetup.vaultPassword(),
                         passphrase_confirm: teamsTestSetup.vaultPassword(),
                         recovery_phrase: controller.vaultGenerateRecoveryPhrase() }
        if (intake)
            params.vault_intake = true
        const created = teamsTestSetup.request("owner", "vault.createVault", params)
        verify(created.ok && created.result.ok !== false, vaultAnswer(created))
        verify(controller.vaultRefresh(), controller.vaultError)
        tryVerify(() => controller.vaultActiveWorkspaceName === name && controller.vaultUnlocked
                  && controller.vaultActiveCanWrite && !controller.vaultLoading && !controller.vaultActionBusy
                  && !controller.vaultNavigationPending, 60000,
                  "the new Vault did not open in the window: " + JSON.stringify({
                      name: controller.vaultActiveWorkspaceName, unlocked: controller.vaultUnlocked,
                      write: controller.vaultActiveCanWrite, loading: controller.vaultLoading,
                      busy: controller.vaultActionBusy, error: controller.vaultError,
                      admin: controller.vaultAdminError }))
    }

    function entryRow(name) {
        return all("entryRow").find(row => row.name === name)
    }

    function waitForEntry(name) {
        tryVerify(() => entryRow(name) !== undefined && !controller.vaultLoading && !controller.vaultActionBusy,
                  30000, name + " is not listed")
        return entryRow(name)
    }

    // The selection card keeps the rows under the pointer in place, so rows above can sit
    // under it; scroll the list as a user would before reaching for one of them.
    function showEntry(row) {
        const list = child("vaultEntryList")
        if (row.y < list.contentY)
            list.contentY = row.y
        else if (row.y + row.height > list.contentY + list.height)
            list.contentY = row.y + row.height - list.height
        return row
    }

    function select(name) {
        const row = waitForEntry(name)
        clickSettled(row)
        tryVerify(() => controller.vaultSelectedObjectName === name && controller.vaultSelectedObjectCount === 1,
                  30000, name + " is not selected")
    }

    function openFolder(name) {
        mouseDoubleClickSequence(waitForEntry(name))
        tryVerify(() => !controller.vaultNavigationPending && !controller.vaultLoading, 30000)
    }

    function newFolder(name) {
        const add = child("vaultAddButton")
        tryVerify(() => add.enabled, 30000, "Add stays disabled")
        clickSettled(add)
        tryCompare(child("vaultAddMenu"), "opened", true)
        clickSettled(child("vaultNewFolderItem"))
        const dialog = child("createFolderDialog")
        tryCompare(dialog, "opened", true)
        type(dialog.nameField, name)
        keyClick(Qt.Key_Return)
        tryCompare(dialog, "visible", false)
        waitForEntry(name)
    }

    function fileAction(itemName) {
        clickSettled(child("fileActionsButton"))
        const menu = controller.vaultSelectedAllPendingDelete ? child("deletedActionsMenu") : child("fileActionsMenu")
        tryCompare(menu, "opened", true)
        const entry = child(itemName)
        tryVerify(() => entry.enabled, 30000, itemName + " stays disabled")
        clickSettled(entry)
        tryCompare(menu, "visible", false)
    }

    function clickCrumb(label) {
        const crumb = () => all("breadcrumbButton").find(button => button.text === label)
        tryVerify(() => crumb() !== undefined && crumb().enabled, 30000, "no enabled crumb " + label)
        clickSettled(crumb())
    }

    function crumbLabels() {
        return controller.vaultBreadcrumbItems.map(crumb => crumb.label)
    }

    function moveFolderRow(name) {
        return all("moveDestinationFolderRow", child("vaultMoveDestinationDialog").contentItem)
            .find(row => row.name === name)
    }

    function browseMoveTo(name) {
        const dialog = child("vaultMoveDestinationDialog")
        tryVerify(() => moveFolderRow(name) !== undefined && !controller.vaultMoveDestinationLoading, 30000,
                  name + " is not offered as a destination")
        clickSettled(moveFolderRow(name))
        const current = () => {
            const crumbs = controller.vaultMoveDestinationBreadcrumbItems
            return crumbs.length > 0 ? crumbs[crumbs.length - 1].label : ""
        }
        tryVerify(() => !controller.vaultMoveDestinationLoading && current() === name, 30000,
                  "the destination is not " + name + ": " + JSON.stringify({
                      path: controller.vaultMoveDestinationPath, crumbs: controller.vaultMoveDestinationBreadcrumbItems,
                      error: controller.vaultMoveDestinationError }))
    }

    function shootBothThemes(prefix) {
        const shots = {}
        for (const theme of ["light", "dark"]) {
            verify(controller.setAppSettingTheme(theme))
            waitForFrame(window.contentItem)
            const shot = teamsTestSetup.saveScreenshot(window, prefix + "-" + theme + ".png")
            verify(shot.path, prefix + " " + theme)
            verify(shot.varied, prefix + " " + theme + " is one colour")
            shots[theme] = shot.brightness
        }
        verify(shots.dark < shots.light, prefix + ": dark " + shots.dark + ", light " + shots.light)
        verify(controller.setAppSettingTheme("system"))
    }

    // A file dropped on the browser as the user would drop it from a file manager; the row
    // shows once the upload has finished and the listing has followed.
    function dropFile(path, name) {
        dropPath(path)
        compare(controller.vaultError, "")
        waitForEntry(name)
    }

    // A row of the open file or folder dialog, as the user sees it in its list.
    function dialogEntry(name) {
        let found
        const walk = node => {
            if (!node || found)
                return
            if (node.fileName === name && node.fileUrl !== undefined && node.visible)
                found = node
            for (let i = 0; i < (node.children || []).length; ++i)
                walk(node.children[i])
        }
        walk(window.Overlay.overlay)
        return found
    }

    // A file chosen through the add menu's upload dialog, clicked in its list as the user would.
    function uploadThroughDialog(path, name) {
        const add = child("vaultAddButton")
        tryVerify(() => add.enabled, 30000, "Add stays disabled")
        clickSettled(add)
        tryCompare(child("vaultAddMenu"), "opened", true)
        clickSettled(child("vaultUploadFilesItem"))
        const dialog = child("vaultUploadDialog")
        tryCompare(dialog, "visible", true)
        dialog.currentFolder = "file://" + path.substring(0, path.lastIndexOf("/"))
        tryVerify(() => dialogEntry(name) !== undefined, 30000, "the upload dialog does not list " + name)
        clickSettled(dialogEntry(name))
        tryCompare(dialog, "selectedFile", "file://" + path)
        dialog.accept()
        tryCompare(dialog, "visible", false)
        compare(controller.vaultError, "")
        waitForEntry(name)
    }

    function dropPath(path) {
        const area = child("vaultEntryDropArea")
        tryVerify(() => area.enabled, 30000, "the drop area stays disabled")
        const drop = { urls: ["file://" + path], accepted: true, taken: false,
                       acceptProposedAction: function() { this.taken = true } }
        area.takeDrop(drop)
        verify(drop.taken, "the drop was refused: " + controller.vaultError)
    }

    function filesNamed(name) {
        return all("entryRow").filter(row => row.name === name && !row.folder)
    }

    function setShowVersions(on) {
        clickSettled(child("browserOptionsButton"))
        const options = child("browserOptionsPopup")
        tryCompare(options, "opened", true)
        const toggle = child("showVersionsSwitch")
        tryVerify(() => toggle.enabled, 30000, "Show versions stays disabled")
        if (toggle.checked !== on)
            clickSettled(toggle)
        tryCompare(controller, "vaultShowVersions", on)
        options.close()
        tryCompare(options, "visible", false)
    }

    function selectedVersion() {
        const row = controller.vaultSelectedObjectDetailRows.find(shown => shown.label === "Version")
        return row ? row.value : ""
    }

    function openAddMenuItem(itemName) {
        const add = child("vaultAddButton")
        tryVerify(() => add.enabled, 30000, "Add stays disabled")
        clickSettled(add)
        const menu = child("vaultAddMenu")
        tryCompare(menu, "opened", true)
        clickSettled(child(itemName))
        tryCompare(menu, "visible", false)
    }

    // A folder tree with a nested folder, an empty file and a link: the link is left out.
    function writeAlbum(top, seed) {
        const cover = teamsTestSetup.writeFile(top + "/Album/cover.bin", 4096, seed)
        verify(cover !== "")
        verify(teamsTestSetup.writeFile(top + "/Album/Trip/day.bin", 70000, seed + 1) !== "")
        verify(teamsTestSetup.writeFile(top + "/Album/empty.bin", 0, seed + 2) !== "")
        verify(teamsTestSetup.makeLink(top + "/Album/link.bin", cover) !== "")
        return cover.substring(0, cover.lastIndexOf("/"))
    }

    // The preview of a folder about to go up, confirmed: the busy indicator says what is being
    // prepared until the agent has the folders made, then the tree lists with its files.
    function confirmAlbumUpload(album) {
        const confirm = child("vaultFolderUploadConfirmDialog")
        tryCompare(confirm, "opened", true)
        compare(child("vaultFolderUploadPath").text, album)
        compare(child("vaultFolderUploadContents").text, "3 file(s), 2 folder(s)")
        verify(child("vaultFolderUploadSkippedLabel").visible)
        compare(child("vaultFolderUploadSkipped").text,
                "1 unsupported or empty item(s) will be listed in Transfers for review.")
        verify(teamsTestSetup.holdNextVaultReply("prepare-upload"))
        // The agent's answer names what it left out; a later listing may clear the banner.
        const seen = []
        const note = () => {
            if (controller.vaultError !== "" && seen.indexOf(controller.vaultError) < 0)
                seen.push(controller.vaultError)
        }
        controller.vaultStateChanged.connect(note)
        press(child("vaultFolderUploadConfirmButton"))
        tryCompare(confirm, "visible", false)
        const busy = child("vaultOpeningIndicator")
        verify(busy.visible, "no busy indicator while the folders are prepared")
        compare(busy.tipText, "Preparing 3 file(s) and 2 folder(s) from Album for upload…")
        verify(controller.vaultActionBusy)
        verify(teamsTestSetup.releaseHeld(), "the folders were never asked for")
        tryVerify(() => !controller.vaultFolderUploadPreparing && !busy.visible, 30000, "still preparing")
        controller.vaultStateChanged.disconnect(note)
        compare(seen, ["Queued 3 file(s). 1 item(s) were not queued. Review them in Transfers."])
        openFolder("Album")
        waitForEntry("Trip")
        tryVerify(() => entryRow("cover.bin") !== undefined && entryRow("empty.bin") !== undefined, 60000,
                  "the folder's files are not listed: " + controller.vaultError)
        compare(entryRow("link.bin"), undefined)
        openFolder("Trip")
        waitForEntry("day.bin")
    }

    // The owner's agent's current listing, refreshed until check holds for it.
    function memberEntries(check) {
        let entries = []
        tryVerify(() => {
            const reply = teamsTestSetup.request("member", "vault.refresh",
                                                 { domains: ["browser"], reason: "manual", force: true })
            const vault = reply.result && reply.result.vault
            entries = vault && vault.browser && vault.browser.entries ? vault.browser.entries : []
            return check(entries)
        }, 60000, "the second account's listing never matched")
        return entries
    }
}
