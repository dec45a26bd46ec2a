import QtQuick
import QtQuick.Controls
import QtTest
import VorlenFile.Desktop 254.0
import "../end_to_end_common"

// The vault screen's tools from the window: uploads again with and without versions, folder
// uploads, sends to another account's Vault Intake and folder downloads.
VaultToolsTestCase {
    id: test
    name: "VaultToolsEndToEnd"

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
            clickSettled(findChild(showEntry(waitForEntry(name)), "entryRowCheck"))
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
