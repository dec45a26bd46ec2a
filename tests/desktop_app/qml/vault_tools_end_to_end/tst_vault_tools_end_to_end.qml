import QtQuick
import QtQuick.Controls
import QtTest
import VorlenFile.Desktop 254.0
import "../end_to_end_common"

// The vault screen's tools from the window: browse, search, folder changes, the log, the own
// intake link, file uploads and share links.
VaultToolsTestCase {
    id: test
    name: "VaultToolsEndToEnd"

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
        waitForFrame(window.contentItem)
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
}
