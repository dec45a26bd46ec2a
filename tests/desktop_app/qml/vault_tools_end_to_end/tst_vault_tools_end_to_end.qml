import QtQuick
import QtQuick.Controls
import QtTest
import VorlenFile.Desktop 254.0

// The vault screen's tools against the real pieces: Main.qml on the real controller and the
// window's agent, the devservice's vault behind it, a second agent signed in as another
// account. Every wait is on an event.
TestCase {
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
            waitForRendering(window.contentItem)
            const shot = teamsTestSetup.saveScreenshot(window, prefix + "-" + theme + ".png")
            verify(shot.path, prefix + " " + theme)
            verify(shot.varied, prefix + " " + theme + " is one colour")
            shots[theme] = shot.brightness
        }
        verify(shots.dark < shots.light, prefix + ": dark " + shots.dark + ", light " + shots.light)
        verify(controller.setAppSettingTheme("system"))
    }

    // Browse, search, change, share and page the log, all from the window.
    function test_browse_change_share_and_log() {
        start()
        createVault("Tools")

        // Browse and search: a nested folder gives the trail "Root / A / B".
        newFolder("A")
        newFolder("C")
        openFolder("A")
        newFolder("B")
        openFolder("B")
        tryCompare(child("vaultBreadcrumbList"), "count", 3)
        compare(crumbLabels(), ["Root", "A", "B"])
        clickCrumb("A")
        tryVerify(() => crumbLabels().join(" / ") === "Root / A" && entryRow("B") !== undefined, 30000)
        type(child("vaultSearchField"), "B")
        clickSettled(child("vaultSearchButton"))
        tryVerify(() => controller.vaultSearchActive && !controller.vaultLoading, 30000, "no search results")
        compare(child("vaultBreadcrumbTitle").text, "Search: B")
        verify(child("vaultBreadcrumbTitle").visible)
        waitForEntry("B")
        verify(child("vaultClearSearchButton").visible)
        clickSettled(child("vaultClearSearchButton"))
        tryVerify(() => !controller.vaultSearchActive && crumbLabels().join(" / ") === "Root / A", 30000)
        clickCrumb("Root")
        tryVerify(() => crumbLabels().join(" / ") === "Root" && entryRow("C") !== undefined, 30000)

        // Rename: the field opens prefilled and selected.
        select("C")
        fileAction("renameItem")
        const rename = child("renameDialog")
        tryCompare(rename, "opened", true)
        compare(rename.nameField.text, "C")
        compare(rename.nameField.selectedText, "C")
        type(rename.nameField, "C2")
        press(findChild(rename.contentItem, "renameConfirm"))
        tryCompare(rename, "visible", false)
        waitForEntry("C2")

        // Move C2 into A through the destination dialog.
        select("C2")
        fileAction("moveItem")
        const move = child("vaultMoveDestinationDialog")
        tryCompare(move, "opened", true)
        browseMoveTo("A")
        press(findChild(move.contentItem, "moveDestinationCommit"))
        tryCompare(move, "visible", false, 30000)
        tryVerify(() => entryRow("C2") === undefined && !controller.vaultLoading, 30000, "C2 is still at the root")
        openFolder("A")
        waitForEntry("C2")
        clickCrumb("Root")
        tryVerify(() => crumbLabels().join(" / ") === "Root" && entryRow("A") !== undefined, 30000)

        // Moving A into its own subfolder is refused by the agent or the service; the dialog
        // shows why and stays open.
        select("A")
        fileAction("moveItem")
        tryCompare(move, "opened", true)
        browseMoveTo("A")
        browseMoveTo("B")
        waitForRendering(window.contentItem)
        shootBothThemes("vault-tools-end-to-end-move")
        press(findChild(move.contentItem, "moveDestinationCommit"))
        tryVerify(() => controller.vaultMoveDestinationError !== "" && !controller.vaultActionBusy, 30000,
                  "the move into its own subfolder was not refused")
        verify(move.visible)
        compare(findChild(move.contentItem, "moveDestinationError").text, controller.vaultMoveDestinationError)
        press(findChild(move.contentItem, "moveDestinationCancel"))
        tryCompare(move, "visible", false)
        compare(controller.vaultMoveMode, false)

        // Delete with the grace period, restore, then delete now.
        newFolder("D")
        select("D")
        fileAction("deleteItem")
        const del = child("deleteDialog")
        tryCompare(del, "opened", true)
        compare(del.deleteNowSwitch.checked, false)
        press(findChild(del.contentItem, "deleteConfirm"))
        tryCompare(del, "visible", false)
        tryVerify(() => entryRow("D") !== undefined && entryRow("D").pendingDelete, 30000, "D is not pending delete")
        select("D")
        tryVerify(() => controller.vaultSelectedAllPendingDelete)
        fileAction("restoreItem")
        tryVerify(() => entryRow("D") !== undefined && !entryRow("D").pendingDelete && !controller.vaultActionBusy,
                  30000, "D was not restored")
        select("D")
        fileAction("deleteItem")
        tryCompare(del, "opened", true)
        clickSettled(findChild(del.contentItem, "deleteNow"))
        compare(del.deleteNowSwitch.checked, true)
        press(findChild(del.contentItem, "deleteConfirm"))
        tryCompare(del, "visible", false)
        tryVerify(() => entryRow("D") === undefined && !controller.vaultLoading, 30000, "D is still listed")

        // Verification export: shown with the setting on, always unavailable.
        controller.setVerificationExportsEnabled(true)
        select("A")
        clickSettled(child("fileActionsButton"))
        tryCompare(child("fileActionsMenu"), "opened", true)
        verify(child("exportItem").visible)
        compare(child("exportItem").enabled, false)
        verify(child("exportReasonItem").visible)
        compare(child("exportReasonItem").text, "Verification exports are unavailable in this build.")
        child("fileActionsMenu").close()
        controller.setVerificationExportsEnabled(false)

        // The browser with its details open.
        clickSettled(child("selectedDetailsToggle"))
        verify(screen.selectedDetailsExpanded)
        tryVerify(() => child("selectedDetailsGrid").visible)
        shootBothThemes("vault-tools-end-to-end-browser")

        // Share links: a link on A, 7 days and unlimited. A folder without files has nothing to
        // share, and the service's refusal shows in the browser's banner; links on files wait for
        // a file of their own (see the file links step).
        fileAction("shareItem")
        const share = child("shareDialog")
        tryCompare(share, "opened", true)
        compare(screen.pendingShareObjectId, controller.vaultSelectedObjectId)
        compare(share.expiresBox.value, 7)
        compare(share.maxDownloadsBox.value, 0)
        press(findChild(share.contentItem, "shareConfirm"))
        tryCompare(share, "visible", false, 30000)
        tryVerify(() => !controller.vaultActionBusy && controller.vaultError !== "", 30000, "no refusal")
        compare(child("vaultBrowserErrorBanner").text, controller.vaultError)
        screen.showPanel("links")
        tryVerify(() => !controller.vaultShareLinksLoading, 30000)
        compare(child("shareLinksSubtitle").text, "0 links for this Vault")
        verify(child("shareLinksEmpty").visible)
        shootBothThemes("vault-tools-end-to-end-links")

        // Activity: five events a page, over several pages.
        compare(teamsTestSetup.devPost("/__dev/vault/activity-page-size", { page_size: 5 }), 200)
        screen.showPanel("activity")
        press(child("activityRefresh"))
        tryVerify(() => controller.vaultActivityPage === 1 && !controller.vaultAdminLoading, 30000, "no first page")
        compare(controller.vaultActivityCount, 5)
        verify(controller.vaultActivityHasNextPage)
        press(child("activityNext"))
        tryVerify(() => controller.vaultActivityPage === 2 && !controller.vaultAdminLoading, 30000, "no second page")
        compare(child("activitySubtitle").text, controller.vaultActivityCount + " events - page 2")
        shootBothThemes("vault-tools-end-to-end-activity")
        press(child("activityPrevious"))
        tryVerify(() => controller.vaultActivityPage === 1 && !controller.vaultAdminLoading, 30000)
        press(child("activityNext"))
        tryVerify(() => controller.vaultActivityPage === 2 && !controller.vaultAdminLoading, 30000)
        // Leaving and coming back within the controller's 30 seconds keeps the page.
        screen.showPanel("browser")
        screen.showPanel("activity")
        compare(controller.vaultActivityPage, 2)
        press(child("activityRefresh"))
        tryVerify(() => controller.vaultActivityPage === 1 && !controller.vaultAdminLoading, 30000, "Refresh kept page 2")
    }

    // The Vault Intake page of a Vault Intake vault: its own link copied and opened.
    function test_own_intake_link() {
        start()
        createVault("Inbox", true)
        screen.showPanel("vault_intake")
        tryVerify(() => all("vaultIntakeRow").length >= 1 && !controller.vaultAdminLoading, 30000, "no intake row")
        const row = all("vaultIntakeRow")[0]
        const link = findChild(row, "vaultIntakeLinkLine").text
        verify(link.startsWith("http"), link)
        press(findChild(row, "vaultIntakeCopyLink"))
        tryVerify(() => clipboardText() === link, 30000, "the intake link was not copied")
        press(findChild(row, "vaultIntakeOpenLink"))
        tryVerify(() => qmlTestSetup.openedUrls().indexOf(link) >= 0, 30000, "the intake link was not opened")
        shootBothThemes("vault-tools-end-to-end-intake")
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

    // Files up through the window, from the add menu's dialog and by drop: each row appears
    // once its transfer is done.
    function test_upload_files() {
        start()
        createVault("Uploads")
        const first = teamsTestSetup.writeFile("notes.bin", 256 * 1024 + 3, 11)
        verify(first !== "")
        uploadThroughDialog(first, "notes.bin")
        compare(filesNamed("notes.bin").length, 1)
        // A folder of its own takes the next one, dropped on the browser.
        newFolder("Inner")
        openFolder("Inner")
        const second = teamsTestSetup.writeFile("inner.bin", 1024, 12)
        verify(second !== "")
        dropFile(second, "inner.bin")
        clickCrumb("Root")
        tryVerify(() => crumbLabels().join(" / ") === "Root" && entryRow("notes.bin") !== undefined
                  && entryRow("inner.bin") === undefined, 30000, "the root lists the inner file")
        // Nothing regular to send is refused in the banner and queues nothing.
        const area = child("vaultEntryDropArea")
        area.takeDrop({ urls: ["file://" + first + ".missing"], accepted: true,
                        acceptProposedAction: function() {} })
        compare(controller.vaultError, "Skipped 1 unsupported dropped item(s).")
        shootBothThemes("vault-tools-end-to-end-uploaded")
    }

    // Links on an uploaded file: created from the share dialog, then copied, opened and
    // revoked from the Links page.
    function test_share_links_on_files() {
        start()
        createVault("Links")
        const source = teamsTestSetup.writeFile("shared.bin", 64 * 1024, 21)
        verify(source !== "")
        dropFile(source, "shared.bin")
        select("shared.bin")
        fileAction("shareItem")
        const share = child("shareDialog")
        tryCompare(share, "opened", true)
        compare(screen.pendingShareObjectId, controller.vaultSelectedObjectId)
        press(findChild(share.contentItem, "shareConfirm"))
        tryCompare(share, "visible", false, 30000)
        tryVerify(() => !controller.vaultActionBusy, 30000)
        compare(controller.vaultError, "")

        screen.showPanel("links")
        tryVerify(() => !controller.vaultShareLinksLoading && all("shareLinkRow").length === 1, 30000,
                  "no link row: " + controller.vaultError)
        compare(child("shareLinksSubtitle").text, "1 links for this Vault")
        const row = all("shareLinkRow")[0]
        compare(row.targetName, "shared.bin")
        verify(row.active)
        compare(findChild(row, "shareLinkName").text, "shared.bin")
        compare(findChild(row, "shareLinkLimit").text, "Unlimited")

        press(findChild(row, "shareLinkCopy"))
        tryVerify(() => !controller.vaultActionBusy && clipboardText().startsWith("http"), 30000,
                  "the link was not copied: " + controller.vaultError)
        const link = clipboardText()
        press(findChild(row, "shareLinkOpen"))
        tryVerify(() => qmlTestSetup.openedUrls().indexOf(link) >= 0, 30000,
                  "the link was not opened: " + JSON.stringify(qmlTestSetup.openedUrls()))
        shootBothThemes("vault-tools-end-to-end-file-link")

        press(findChild(row, "shareLinkRevoke"))
        tryVerify(() => !controller.vaultActionBusy && !controller.vaultShareLinksLoading
                  && all("shareLinkRow").every(shown => !shown.active), 30000,
                  "the link is still active: " + controller.vaultError)
        compare(controller.vaultError, "")
        const revoked = all("shareLinkRow")
        if (revoked.length > 0) {
            compare(findChild(revoked[0], "shareLinkCopy").enabled, false)
            compare(findChild(revoked[0], "shareLinkOpen").enabled, false)
        }
    }

    function selectedVersion() {
        const row = controller.vaultSelectedObjectDetailRows.find(shown => shown.label === "Version")
        return row ? row.value : ""
    }

    // The same name uploaded again becomes the file's next version: one row either way, since
    // the service lists current versions only, and the row carries the new version.
    function test_uploaded_again_with_and_without_versions() {
        start()
        createVault("Versions")
        const first = teamsTestSetup.writeFile("draft.bin", 4096, 31)
        verify(first !== "")
        dropFile(first, "draft.bin")
        select("draft.bin")
        compare(selectedVersion(), "v1")
        const second = teamsTestSetup.writeFile("again/draft.bin", 8192, 32)
        verify(second !== "")
        dropPath(second)
        tryVerify(() => selectedVersion() === "v2", 60000,
                  "the second upload is not the file's next version: " + selectedVersion())
        compare(filesNamed("draft.bin").length, 1)
        setShowVersions(true)
        tryVerify(() => !controller.vaultLoading && filesNamed("draft.bin").length === 1, 30000)
        select("draft.bin")
        compare(selectedVersion(), "v2")
        shootBothThemes("vault-tools-end-to-end-versions")
        setShowVersions(false)
        tryVerify(() => !controller.vaultLoading && filesNamed("draft.bin").length === 1, 30000)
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

    // A folder chosen in the add menu's folder dialog, then one dropped on the browser.
    function test_folder_upload() {
        start()
        createVault("Folders")
        const album = writeAlbum("chosen", 41)
        openAddMenuItem("vaultUploadFolderItem")
        const chooser = child("vaultFolderUploadDialog")
        tryCompare(chooser, "visible", true)
        // The offscreen folder dialog lists nothing to click, so the choice is set on it; its
        // own accept then runs what the window runs.
        chooser.selectedFolder = "file://" + album
        chooser.accept()
        tryCompare(chooser, "visible", false)
        confirmAlbumUpload(album)
        shootBothThemes("vault-tools-end-to-end-folder")

        // The link left out waits in Transfers for review.
        window.selectSection("transfers")
        const leftOut = () => all("transferDetailText").filter(label => label.text === "Vault folder upload - not queued")
        tryVerify(() => leftOut().length === 1, 30000, "Transfers does not list the link left out")
        const names = all("transferFileName").map(label => label.text)
        verify(names.some(name => name.indexOf("link.bin") >= 0), JSON.stringify(names))
        window.selectSection("vault")
        tryVerify(() => screen.visible)

        // The same tree dropped into a folder of its own.
        clickCrumb("Root")
        newFolder("Dropped")
        openFolder("Dropped")
        const dropped = writeAlbum("dropped", 51)
        dropPath(dropped)
        confirmAlbumUpload(dropped)
        compare(crumbLabels(), ["Root", "Dropped", "Album", "Trip"])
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

    // Files sent to the second account's Vault Intake from its link: the panel asks for the
    // note and code that intake wants, and the owner's agent lists, reads and saves the file.
    // On loopback the agent sends the devservice's placeholder check; off loopback the service is a
    // remote host and the window waits for the sender's browser to pass the challenge.
    function test_send_to_another_intake_data() {
        return [{ tag: "loopback", offLoopback: false }, { tag: "off loopback", offLoopback: true }]
    }

    function test_send_to_another_intake(data) {
        const address = data.offLoopback ? teamsTestSetup.nonLoopbackAddress() : "127.0.0.1"
        if (address === "")
            skip("this machine has no non-loopback IPv4 address to serve the intake from")
        start(data.offLoopback)
        createVault("Mine")
        const note = "For Ben, from the window"
        const code = "ben-intake-5120"
        const made = teamsTestSetup.request("member", "vault.createVault", {
            name: "Ben Inbox", passphrase: teamsTestSetup.vaultPassword(),
            passphrase_confirm: teamsTestSetup.vaultPassword(),
            recovery_phrase: controller.vaultGenerateRecoveryPhrase(), vault_intake: true,
            require_sender_note: true, require_access_code: true, access_code: code,
            require_human_verification: true, allow_directory_uploads: true })
        verify(made.ok && made.result.ok !== false, vaultAnswer(made))
        let link = ""
        tryVerify(() => {
            const reply = teamsTestSetup.request("member", "vault.refreshVaultIntakees", {})
            const intakes = reply.result && reply.result.vault ? reply.result.vault.vault_intakes || [] : []
            link = intakes.length > 0 ? String(intakes[0].public_url || "") : ""
            return link !== ""
        }, 30000, "the second account's intake has no link")
        // On loopback the agent skips the browser step and sends the devservice's placeholder check;
        // off loopback no placeholder opens it, only a verified challenge.
        compare(teamsTestSetup.devPost("/__dev/vault/intake/human-check",
                                       { accepted_token: data.offLoopback ? "" : "dev-humancheck-placeholder-value-z" }), 200)

        screen.showPanel("vault_intake")
        type(child("publicVaultIntakeLink"), link)
        press(child("publicVaultIntakeLoad"))
        tryVerify(() => controller.vaultPublicVaultIntakeLoaded && !controller.vaultPublicVaultIntakeLoading, 30000,
                  "the intake did not load: " + controller.vaultPublicVaultIntakeError)
        compare(child("publicVaultIntakeName").text, "Ben Inbox")
        verify(child("chipSenderNote").visible)
        verify(child("chipAccessCode").visible)
        verify(child("chipFolders").visible)
        compare(child("chipVerification").visible, data.offLoopback)
        const selectFiles = child("publicVaultIntakeSelectFiles")
        compare(selectFiles.enabled, false)
        compare(child("publicVaultIntakeStatus").text, "Complete required fields to continue")
        type(child("publicVaultIntakeSenderNote"), note)
        compare(selectFiles.enabled, false)
        type(child("publicVaultIntakeAccessCode"), code)
        tryVerify(() => selectFiles.enabled)
        if (data.offLoopback) {
            compare(child("chipVerification").text, "Browser verification required")
            compare(child("publicVaultIntakeStatus").text, "Verification opens after file selection")
        } else {
            shootBothThemes("vault-tools-end-to-end-intake-loaded")
        }

        const gift = teamsTestSetup.writeFile("gifts/gift.bin", 90000, 61)
        verify(gift !== "")
        press(selectFiles)
        const dialog = child("publicVaultIntakeUploadDialog")
        tryCompare(dialog, "visible", true)
        compare(dialog.senderNote, note)
        compare(dialog.accessCode, code)
        dialog.currentFolder = "file://" + gift.substring(0, gift.lastIndexOf("/"))
        tryVerify(() => dialogEntry("gift.bin") !== undefined, 30000, "the intake dialog does not list gift.bin")
        clickSettled(dialogEntry("gift.bin"))
        tryCompare(dialog, "selectedFile", "file://" + gift)
        const openedBefore = qmlTestSetup.openedUrls().length
        const loadsBefore = qmlTestSetup.browserLoads()
        dialog.accept()
        tryCompare(dialog, "visible", false)
        if (data.offLoopback) {
            // The window waits while the challenge page is handed to the browser, once.
            tryCompare(controller, "vaultPublicVaultIntakeVerificationPending", true, 30000)
            tryCompare(child("publicVaultIntakeStatus"), "text", "Browser verification waiting")
            compare(child("chipVerification").text, "Browser verification waiting")
            compare(selectFiles.text, "Waiting")
            shootBothThemes("vault-tools-end-to-end-intake-verification-waiting")
            tryVerify(() => qmlTestSetup.openedUrls().length === openedBefore + 1, 30000,
                      "the challenge never reached the URL handler")
            const challenge = qmlTestSetup.openedUrls()[openedBefore]
            const prefix = "http://" + address + ":"
            verify(challenge.startsWith(prefix) && challenge.indexOf("/vault-intake-verify/") > 0, challenge)
            tryVerify(() => qmlTestSetup.browserLoads() === loadsBefore + 1, 30000, "the browser did not load " + challenge)
            compare(controller.vaultPublicVaultIntakeVerificationPending, true)
            // The browser's part, over HTTP: the service marks the challenge passed.
            compare(teamsTestSetup.devPost("/__dev/vault/intake/challenges",
                                           { challenge_id: challenge.substring(challenge.lastIndexOf("/") + 1),
                                             status: "verified" }), 200)
            tryCompare(controller, "vaultPublicVaultIntakeVerificationPending", false, 30000)
            tryVerify(() => child("publicVaultIntakeStatus").text !== "Browser verification waiting", 30000)
        }
        tryVerify(() => !controller.vaultPublicVaultIntakeLoading, 30000)
        compare(controller.vaultPublicVaultIntakeError, "")

        // The second account finds it as an intake upload with the note, and saves its bytes.
        const entries = memberEntries(list => list.some(e => e.name === "gift.bin"))
        const entry = entries.find(e => e.name === "gift.bin")
        verify(entry.is_vault_intake_upload, JSON.stringify(entry))
        tryVerify(() => {
            const reply = teamsTestSetup.request("member", "vault.loadIntakeSenderNote", { object_id: entry.object_id })
            const vault = reply.result && reply.result.vault
            return !!vault && vault.intake_sender_note_object_id === entry.object_id && vault.intake_sender_note === note
        }, 30000, "the second account does not read the sender note")
        const saved = gift.substring(0, gift.lastIndexOf("/")) + "/saved-by-ben.bin"
        const queued = teamsTestSetup.request("member", "vault.queueDownloadFile",
                                              { object_id: entry.object_id, output_path: saved })
        verify(queued.ok && queued.result.ok !== false, vaultAnswer(queued))
        tryVerify(() => teamsTestSetup.sha256(saved) === teamsTestSetup.sha256(gift), 60000,
                  "the second account's copy differs")
        // The browser was asked once for this send.
        compare(qmlTestSetup.openedUrls().length, openedBefore + (data.offLoopback ? 1 : 0))
        if (data.offLoopback)
            return

        // A folder sent the same way arrives as a folder of intake uploads.
        const inner = teamsTestSetup.writeFile("gifts-folder/Bundle/inner.bin", 5000, 62)
        verify(inner !== "")
        const bundle = inner.substring(0, inner.lastIndexOf("/"))
        press(child("publicVaultIntakeSelectFolder"))
        const folderDialog = child("publicVaultIntakeFolderUploadDialog")
        tryCompare(folderDialog, "visible", true)
        compare(folderDialog.senderNote, note)
        compare(folderDialog.accessCode, code)
        folderDialog.selectedFolder = "file://" + bundle
        folderDialog.accept()
        tryCompare(folderDialog, "visible", false)
        const top = memberEntries(list => list.some(e => e.name === "Bundle" && e.type === "folder"))
            .find(e => e.name === "Bundle")
        const opened = teamsTestSetup.request("member", "vault.browse", { object_id: top.object_id })
        verify(opened.ok, JSON.stringify(opened))
        memberEntries(list => list.some(e => e.name === "inner.bin" && e.is_vault_intake_upload))
    }

    // Two files and a folder checked in batch mode and saved into a chosen folder: the tree
    // comes back with the sources' bytes.
    function test_batch_download() {
        start()
        createVault("Batch")
        const one = teamsTestSetup.writeFile("batch/one.bin", 50000, 71)
        const two = teamsTestSetup.writeFile("batch/two.bin", 3000, 72)
        const three = teamsTestSetup.writeFile("batch/three.bin", 9000, 73)
        verify(one !== "" && two !== "" && three !== "")
        dropFile(one, "one.bin")
        dropFile(two, "two.bin")
        newFolder("Sub")
        openFolder("Sub")
        dropFile(three, "three.bin")
        clickCrumb("Root")
        tryVerify(() => crumbLabels().join(" / ") === "Root" && entryRow("Sub") !== undefined, 30000)

        clickSettled(child("browserOptionsButton"))
        const options = child("browserOptionsPopup")
        tryCompare(options, "opened", true)
        clickSettled(child("batchSelectSwitch"))
        tryCompare(controller, "vaultBatchSelectionMode", true)
        options.close()
        tryCompare(options, "visible", false)
        for (const name of ["one.bin", "two.bin", "Sub"])
            clickSettled(findChild(waitForEntry(name), "entryRowCheck"))
        tryCompare(controller, "vaultSelectedObjectCount", 3)

        const target = teamsTestSetup.writeFile("saved/placeholder.txt", 1, 74)
        verify(target !== "")
        const folder = target.substring(0, target.lastIndexOf("/"))
        clickSettled(child("fileActionsButton"))
        tryCompare(child("fileActionsMenu"), "opened", true)
        compare(child("downloadItem").text, "Download to Folder")
        clickSettled(child("downloadItem"))
        tryCompare(child("fileActionsMenu"), "visible", false)
        const chooser = child("vaultSelectedDownloadDirectoryDialog")
        tryCompare(chooser, "visible", true)
        compare(chooser.title, "Download Vault items to folder")
        // As with the upload folder dialog, the offscreen dialog takes the choice set on it.
        chooser.selectedFolder = "file://" + folder
        chooser.accept()
        tryCompare(chooser, "visible", false)
        tryVerify(() => teamsTestSetup.sha256(folder + "/one.bin") === teamsTestSetup.sha256(one)
                  && teamsTestSetup.sha256(folder + "/two.bin") === teamsTestSetup.sha256(two)
                  && teamsTestSetup.sha256(folder + "/Sub/three.bin") === teamsTestSetup.sha256(three), 60000,
                  "the chosen folder does not hold the tree: " + controller.vaultError)
        compare(controller.vaultError, "")
    }
}
