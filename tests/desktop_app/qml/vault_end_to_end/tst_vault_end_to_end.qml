import QtQuick
import QtQuick.Controls
import QtTest
import VorlenFile.Desktop 254.0
import "../end_to_end_common"

// The vault screen against the real components: the window on the real controller and agent, the
// devservice's vault behind them, an account whose destructive vault actions ask for its second
// factor. One walk in order, each step a function of its own so a later one still runs when an
// earlier step waits on an agent method that is not served yet. Every wait is on an event.
EndToEndTestCase {
    id: test
    name: "VaultEndToEnd"
    setup: vaultTestSetup

    readonly property string vaultName: "Family"
    readonly property string renamed: "Family archive"
    readonly property string vaultPassword: "family vault passphrase"
    property string phrase: ""

    function initTestCase() {
        controller = vaultTestSetup.start()
        verify(controller, "the devservice, the agent or the controller did not start")
        openWindow()
        window.selectSection("vault")
        tryVerify(() => screen().visible)
        // The refresh after sign-in has reached the agent and ended.
        tryVerify(() => !controller.vaultLoading, 30000)
    }

    function cleanupTestCase() {
        closeWindow()
        vaultTestSetup.stop()
        controller = null
    }

    // A step that failed half-way may leave a modal dialog open; the next one starts clear.
    function cleanup() {
        for (const name of ["vaultBrowserContextPopup", "createVaultDialog", "unlockDialog",
                            "settingsReloadDiscardDialog", "vaultDeleteActionDialog"]) {
            const popup = window ? deepFind(window.contentItem, name) : null
            if (popup && popup.visible)
                popup.close()
        }
        compare(qmlTestSetup.takeMessages(), [])
    }

    function screen() {
        return child("vaultWorkspace")
    }

    function pillText() {
        return findChild(child("vaultGlobalLockStatus"), "vaultLockStatusLabel").text
    }

    function vaultState() {
        return "loading " + controller.vaultLoading + " busy " + controller.vaultActionBusy
            + " unlocked " + controller.vaultUnlocked + "/" + controller.vaultKeyMaterialUnlocked
            + " error " + JSON.stringify(controller.vaultError) + " unlock error "
            + JSON.stringify(controller.vaultUnlockError) + " admin error "
            + JSON.stringify(controller.vaultAdminError) + " entries " + controller.vaultEntryCount
            + " at " + JSON.stringify(controller.vaultBreadcrumbText) + " navigating "
            + controller.vaultNavigationPending
    }

    // A failure message naming the wait it belongs to.
    function at(label) {
        return () => label + ": " + vaultState()
    }

    function showTab(panel) {
        const tab = screen().activePanel === "browser" ? child("vaultBrowserTab_" + panel)
                                                       : child("vaultPanelSwitch_" + panel)
        press(tab)
        tryCompare(screen(), "activePanel", panel)
    }

    function contextPopup() {
        return child("vaultBrowserContextPopup")
    }

    function openContextPopup() {
        const popup = contextPopup()
        if (!popup.opened)
            press(child("vaultBrowserContextButton"))
        tryCompare(popup, "opened", true)
        return popup
    }

    function entryRow(name) {
        return all("entryRow").find(row => row.name === name)
    }

    // Back to the root by its breadcrumb where the screen shows one, else by the controller.
    // The trail's crumbs are made again with each snapshot, so the one to press is looked up
    // while waiting: one found before a snapshot is gone after it and never turns enabled.
    function backToRoot() {
        const crumb = () => all("breadcrumbButton").find(button => button.text === "Root")
        if (!crumb()) {
            verify(controller.vaultNavigateUp(), vaultState())
            return
        }
        tryVerify(() => crumb() !== undefined && crumb().enabled && crumb().visible, 30000,
                  "no enabled Root crumb; " + vaultState())
        press(crumb())
    }

    function workspaceCard(name) {
        return all("vaultWorkspaceCard").find(card => card.name === name)
    }

    // The agent's answer to a method it does not serve yet.
    function notServed(reply) {
        return reply.error_code === "method_not_found"
            && String(reply.error_message).indexOf("not available in this version") >= 0
    }

    function lockFromPopup() {
        showTab("browser")
        openContextPopup()
        const key = child("vaultContextKeyButton")
        compare(key.text, "Lock")
        press(key)
        tryVerify(() => pillText() === "Locked", 30000, "the pill reads " + pillText())
        tryCompare(controller, "vaultKeyMaterialUnlocked", false)
    }

    function unlockPopup() {
        openContextPopup()
        const key = child("vaultContextKeyButton")
        compare(key.text, "Unlock")
        press(key)
        const popup = child("unlockDialog")
        tryCompare(popup, "opened", true)
        return popup
    }

    // 1. Locked after sign-in; a first private vault made in the create dialog with its phrase.
    function test_1_create_a_vault() {
        tryVerify(() => pillText() === "Locked", 30000, "the pill reads " + pillText())
        openContextPopup()
        const key = child("vaultContextKeyButton")
        verify(key.visible)
        compare(key.text, "Unlock")
        const newVault = child("vaultContextNewVaultButton")
        verify(newVault.visible)
        compare(newVault.text, "New Vault")
        keyClick(Qt.Key_Escape)
        tryCompare(contextPopup(), "visible", false)

        showTab("links")
        const header = child("vaultSummaryHeader")
        verify(header.visible)
        verify(child("vaultSummaryBody").visible, "the summary is folded")
        compare(child("vaultSummaryStatus").text, "Key material locked")

        press(child("vaultSummaryNewVaultButton"))
        const dialog = child("createVaultDialog")
        tryCompare(dialog, "opened", true)
        verify(child("createVaultUnlockMaterialBox").visible, "no unlock-material box")
        type(child("createVaultNameField"), vaultName)
        type(child("createVaultPasswordField"), vaultPassword)
        type(child("createVaultConfirmField"), vaultPassword)
        press(child("createVaultGeneratePhraseButton"))
        const recovery = child("createVaultRecoveryField")
        tryVerify(() => recovery.text !== "")
        phrase = recovery.text
        const words = phrase.split(" ")
        compare(words.length, 8, phrase)
        const list = vaultTestSetup.recoveryWords()
        verify(list.length > 1000, "the word list has " + list.length + " words")
        for (const word of words)
            verify(list.indexOf(word) >= 0, word + " is not a list word")
        press(child("createVaultCopyPhraseButton"))
        tryVerify(() => vaultTestSetup.clipboardText() === phrase, 5000,
                  "the clipboard holds " + vaultTestSetup.clipboardText())
        press(child("createVaultCreateButton"))
        tryCompare(dialog, "visible", false)

        showTab("browser")
        waitFor(() => workspaceCard(vaultName) !== undefined, 30000, at("the new vault's card"))
        tryVerify(() => pillText() === "Unlocked", 30000, "the pill reads " + pillText())
        tryVerify(() => controller.vaultUnlocked && !controller.vaultLoading, 30000, vaultState())

        // The phrase is shown once: a second opening starts blank.
        openContextPopup()
        press(child("vaultContextNewVaultButton"))
        tryCompare(dialog, "opened", true)
        compare(child("createVaultRecoveryField").text, "")
        compare(child("createVaultNameField").text, "")
        press(child("createVaultCancelButton"))
        tryCompare(dialog, "visible", false)
    }

    // 2. Locked from the popup; a wrong password, the right one, then the recovery phrase.
    function test_2_lock_and_unlock() {
        verify(phrase !== "", "no vault was created")
        lockFromPopup()

        let popup = unlockPopup()
        const secret = child("vaultSecretField")
        type(secret, "not the password")
        press(child("unlockSubmitButton"))
        const error = child("unlockErrorLabel")
        waitFor(() => error.text !== "" && !controller.vaultActionBusy, 30000,
                at("the unlock error"))
        // The agent passes on the failed unwrap's own words.
        compare(error.text, "xchacha unwrap decrypt failed")
        compare(controller.vaultUnlockError, error.text)
        verify(error.visible)
        verify(popup.opened)
        compare(secret.text, "not the password")
        type(secret, vaultPassword)
        press(child("unlockSubmitButton"))
        tryCompare(popup, "visible", false, 30000)
        tryVerify(() => pillText() === "Unlocked", 30000, "the pill reads " + pillText())

        lockFromPopup()
        popup = unlockPopup()
        pickByKeys(child("unlockMethod"), 1)
        compare(popup.method, "recovery")
        compare(vaultTestSetup.clipboardText(), phrase)
        type(child("vaultSecretField"), vaultTestSetup.clipboardText())
        press(child("unlockSubmitButton"))
        tryCompare(popup, "visible", false, 30000)
        tryVerify(() => pillText() === "Unlocked", 30000, "the pill reads " + pillText())
        tryVerify(() => controller.vaultUnlocked && !controller.vaultLoading, 30000, vaultState())
    }

    // 3. Folders and a file put in over the agent's IPC; a folder opened and the file saved.
    function test_3_open_a_folder_and_save_a_file() {
        tryVerify(() => controller.vaultUnlocked && !controller.vaultLoading, 30000, vaultState())
        showTab("browser")
        const made = vaultTestSetup.request("vault.createFolder", { folder_name: "Photos" })
        verify(made.ok && made.result.ok !== false, JSON.stringify(made))
        waitFor(() => entryRow("Photos") !== undefined, 30000, at("the first folder"))
        const photos = entryRow("Photos").objectId

        // "Taxes" inside "Photos", made where the agent is, then back to the root.
        const into = vaultTestSetup.request("vault.browse", { object_id: photos, scope_object_id: "",
                                                              fallback_to_root: false })
        verify(into.ok && into.result.ok !== false, JSON.stringify(into))
        const nested = vaultTestSetup.request("vault.createFolder", { folder_name: "Taxes" })
        verify(nested.ok && nested.result.ok !== false, JSON.stringify(nested))
        backToRoot()
        waitFor(() => entryRow("Photos") !== undefined && !controller.vaultLoading
                && controller.vaultBreadcrumbText === "Root", 30000,
                () => controller.vaultBreadcrumbText + "; " + vaultState())

        // The folder's listing is held until the row has said it is opening.
        verify(vaultTestSetup.holdNextVaultReply("browser"))
        const row = entryRow("Photos")
        mouseDoubleClickSequence(findChild(row, "entryRowArea"))
        waitFor(() => findChild(row, "entryRowDetail").text === "Opening…", 30000,
                at("the opening row"))
        verify(vaultTestSetup.releaseHeld(), "the held request never came")
        waitFor(() => entryRow("Taxes") !== undefined && !controller.vaultNavigationPending, 30000,
                vaultState)
        compare(controller.vaultBreadcrumbText, "Root / Photos")
        compare(controller.vaultEntryCount, 1)
        backToRoot()
        waitFor(() => entryRow("Photos") !== undefined && controller.vaultBreadcrumbText === "Root"
                && !controller.vaultLoading, 30000, at("back at the root"))

        // The file goes in as the add menu will send it.
        const source = vaultTestSetup.writeFile("report.bin", 3 * 1024 * 1024 + 17, 74)
        verify(source !== "")
        const queued = vaultTestSetup.request("vault.queueUploadFile", {
            local_path: source, parent_object_id: vaultTestSetup.vaultRootObjectId()
        })
        if (notServed(queued))
            skip("the file rows wait on the agent's vault.queueUploadFile: "
                 + JSON.stringify(queued))
        verify(queued.ok && queued.result.ok !== false, JSON.stringify(queued))
        waitFor(() => vaultTestSetup.vaultFileCount() === 1, 60000, at("the upload"))
        // Refreshed as the user would, whether or not the listing has followed on its own.
        openContextPopup()
        press(child("vaultContextRefreshButton"))
        waitFor(() => entryRow("report.bin") !== undefined, 30000, at("the uploaded file"))

        // The window shows the transfer notice once the request is sent, so whether the agent
        // takes downloads is asked first.
        const download = vaultTestSetup.request("vault.queueDownloadFile", {})
        if (notServed(download))
            skip("the saved file waits on the agent's vault.queueDownloadFile: "
                 + JSON.stringify(download))
        const file = entryRow("report.bin")
        mouseDoubleClickSequence(findChild(file, "entryRowArea"))
        const save = child("vaultDownloadDialog")
        tryVerify(() => save.visible, 30000, "no save dialog; " + vaultState())
        const home = vaultTestSetup.homePath()
        compare(String(save.currentFolder), "file://" + home)
        compare(String(save.selectedFile), "file://" + home + "/report.bin")
        const chosen = home + "/report.bin"
        verify(vaultTestSetup.acceptSaveDialog(save, chosen))
        const toast = child("transferStartedToast")
        waitFor(() => toast.shown, 30000, at("the transfer notice"))
        const digest = vaultTestSetup.sha256(source)
        waitFor(() => vaultTestSetup.sha256(chosen) === digest, 60000, at("the saved file"))
    }

    // 4. The settings draft: filled, edited, saved, refreshed; branding and its logo.
    function test_4_settings() {
        tryVerify(() => controller.vaultUnlocked, 30000, vaultState())
        showTab("settings")
        const panel = child("vaultSettingsPanel")
        tryVerify(() => panel.visible && controller.vaultSettingsLoaded, 30000, vaultState())
        const name = child("settingsDisplayName")
        tryCompare(name, "text", vaultName, 30000)
        const subtitle = child("settingsSubtitle")
        compare(subtitle.text, vaultName)

        type(name, renamed)
        tryCompare(screen(), "settingsDraftDirty", true)
        compare(subtitle.text, vaultName + " - Unsaved changes")
        const saveButton = child("settingsSaveButton")
        verify(vaultTestSetup.holdNextVaultReply("settings"))
        press(saveButton)
        tryCompare(saveButton, "text", "Saving")
        verify(vaultTestSetup.releaseHeld(), "the held request never came")
        waitFor(() => !screen().settingsSavePending, 30000, at("the save"))
        compare(controller.vaultError, "")
        compare(saveButton.text, "Save Settings")
        compare(screen().settingsDraftDirty, false)
        compare(name.text, renamed)

        // Unlocked, the summary starts folded; unfolded, it offers the vault-wide refresh.
        const body = child("vaultSummaryBody")
        if (!body.visible)
            press(child("vaultSummaryToggle"))
        tryVerify(() => body.visible)
        press(child("vaultSummaryRefreshButton"))
        waitFor(() => workspaceCard(renamed) !== undefined && !controller.vaultLoading, 30000,
                () => "cards " + all("vaultWorkspaceCard").map(card => card.name).join(", ")
                      + "; " + vaultState())
        tryCompare(subtitle, "text", renamed, 30000)

        // Branding on and saved, then a logo up and down again.
        const upload = child("vaultBrandingUploadLogoButton")
        compare(upload.enabled, false)
        const branding = child("settingsBrandingEnabled")
        branding.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        compare(branding.checked, true)
        tryCompare(screen(), "settingsDraftDirty", true)
        compare(upload.enabled, false)
        press(saveButton)
        waitFor(() => !screen().settingsSavePending && controller.vaultBrandingEnabled, 30000,
                at("the branding save"))
        tryVerify(() => upload.enabled, 30000, vaultState())
        const logo = vaultTestSetup.writePng("logo.png")
        verify(logo !== "")
        const dialog = child("brandingLogoDialog")
        press(upload)
        tryCompare(dialog, "visible", true)
        dialog.selectedFile = "file://" + logo
        dialog.accepted()
        dialog.close()
        tryCompare(dialog, "visible", false)
        const line = child("vaultBrandingLogoLine")
        waitFor(() => line.text.indexOf("image/png") >= 0, 30000,
                () => line.text + "; " + vaultState())
        press(child("vaultBrandingRemoveLogoButton"))
        waitFor(() => line.text === "No logo uploaded", 30000,
                () => line.text + "; " + vaultState())
    }

    // 5. Deletion asks for the second factor; the pending deletion is restored.
    function test_5_delete_and_restore() {
        tryVerify(() => controller.vaultSettingsLoaded, 30000, vaultState())
        showTab("settings")
        const deleteButton = child("settingsDeleteButton")
        compare(deleteButton.text, "Delete Vault")
        press(deleteButton)
        const dialog = child("vaultDeleteActionDialog")
        tryCompare(dialog, "opened", true)
        compare(dialog.restoreMode, false)
        tryVerify(() => child("vaultDeleteMfaBlock").visible, 30000, vaultState())
        const credential = child("vaultDeleteMfaCredential")
        const primary = child("vaultDeleteActionPrimaryButton")
        compare(primary.text, "Continue")
        const error = child("vaultDeleteActionError")

        // Nothing typed, then blanks: refused in the window, the field ready to retype.
        for (const typed of ["", "   "]) {
            if (typed !== "")
                type(credential, typed)
            press(primary)
            tryCompare(error, "text", "Enter your 2FA code or recovery code.")
            verify(dialog.opened)
            verify(credential.activeFocus, "the credential field lost the focus")
            compare(credential.selectedText, typed)
        }

        type(credential, vaultTestSetup.authenticatorCode())
        press(primary)
        tryCompare(dialog, "visible", false, 30000)
        const notice = child("settingsPendingDeleteNotice")
        waitFor(() => notice.visible && controller.vaultSettingsFullyDeletedAt !== "", 30000,
                at("the pending deletion"))
        const text = child("settingsPendingDeleteText").text
        verify(text.indexOf("will be fully deleted on " + controller.vaultSettingsFullyDeletedAt) >= 0,
               text)
        tryCompare(deleteButton, "text", "Restore Vault")

        press(deleteButton)
        tryCompare(dialog, "opened", true)
        compare(dialog.restoreMode, true)
        compare(primary.text, "Restore")
        press(primary)
        tryCompare(dialog, "visible", false, 30000)
        waitFor(() => !notice.visible && !controller.vaultActionBusy, 30000, at("the restore"))
        tryCompare(deleteButton, "text", "Delete Vault")
    }

    // 6. This run's browser and settings panel in both themes.
    function test_6_screenshots() {
        tryVerify(() => controller.vaultUnlocked, 30000, vaultState())
        showTab("browser")
        waitFor(() => entryRow("Photos") !== undefined && !controller.vaultLoading, 30000,
                at("the browser"))
        window.hideTransferStartedToast()
        shootBothThemes("vault-e2e-browser")
        showTab("settings")
        tryVerify(() => controller.vaultSettingsLoaded && !screen().settingsRefreshPending, 30000)
        // Folded, the summary leaves the window to the panel.
        if (child("vaultSummaryBody").visible)
            press(child("vaultSummaryToggle"))
        tryVerify(() => !child("vaultSummaryBody").visible)
        shootBothThemes("vault-e2e-settings")
    }

    // 7. A refresh asks before it drops a dirty draft: kept on "Keep Editing", replaced by the
    // saved values on "Discard and Reload".
    function test_7_reload_asks_first() {
        tryVerify(() => controller.vaultSettingsLoaded, 30000, vaultState())
        showTab("settings")
        const name = child("settingsDisplayName")
        tryCompare(name, "text", renamed, 30000)
        type(name, "Not kept")
        tryCompare(screen(), "settingsDraftDirty", true)
        const discard = child("settingsReloadDiscardDialog")
        const refresh = child("settingsRefreshButton")
        press(refresh)
        tryCompare(discard, "opened", true)
        press(findChild(discard, "confirmActionCancel"))
        tryCompare(discard, "visible", false)
        compare(name.text, "Not kept")
        compare(screen().settingsDraftDirty, true)
        compare(screen().settingsRefreshPending, false)

        press(refresh)
        tryCompare(discard, "opened", true)
        press(findChild(discard, "confirmActionConfirm"))
        tryCompare(discard, "visible", false)
        waitFor(() => !screen().settingsRefreshPending, 30000, at("the reload"))
        compare(name.text, renamed)
        compare(screen().settingsDraftDirty, false)
    }
}
