import QtQuick
import QtQuick.Dialogs
import QtTest
import VorlenFile.Desktop 254.0

// The screen's file and folder dialogs: title, filter, start folder, remembering and the
// call each makes; the download requests and a cancelled save.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultFileDialogs"

        function test_dialogs_data() {
            return [
                { tag: "upload files", name: "vaultUploadDialog", title: "Upload to Vault", files: true,
                  call: ["vaultUploadFileUrls", ["file:///tmp/b c.txt"]], remembers: false },
                { tag: "sync folder", name: "vaultSyncFolderDialog", title: "Sync Vault folder",
                  call: ["vaultEnableSync", "file:///tmp/chosen"], remembers: true },
                { tag: "intake files", name: "publicVaultIntakeUploadDialog", title: "Upload to Vault Intake", files: true,
                  note: "<b>from Ana</b>", code: "x y",
                  call: ["vaultUploadPublicVaultIntakeFileUrls", ["file:///tmp/b c.txt"], "<b>from Ana</b>", "x y"],
                  remembers: false },
                { tag: "intake folder", name: "publicVaultIntakeFolderUploadDialog", title: "Upload folder to Vault Intake",
                  note: "note", code: "",
                  call: ["vaultUploadPublicVaultIntakeFolder", "file:///tmp/chosen", "note", ""], remembers: true },
                { tag: "branding logo", name: "brandingLogoDialog", title: "Upload branding logo", file: true,
                  filters: ["Images (*.png *.jpg *.jpeg *.webp)"],
                  call: ["vaultUploadBrandingLogo", "file:///tmp/logo.png"], remembers: false }
            ]
        }

        function expand(value, tree) {
            if (Array.isArray(value))
                return value.map(v => expand(v, tree))
            return typeof value === "string" ? value.replace("file:///tmp", tree) : value
        }

        function test_dialogs(data) {
            const tree = String(qmlTestSetup.makeFileTree(["b c.txt", "logo.png", "chosen/"]))
            verify(tree !== "")
            make({ signedIn: true })
            const found = dialog(data.name)
            compare(found.title, data.title)
            if (data.filters)
                compare(found.nameFilters, data.filters)
            for (let round = 0; round < 2; ++round) {
                if (data.note !== undefined) {
                    found.senderNote = data.note
                    found.accessCode = data.code
                }
                screen.openSystemDialog(found)
                tryCompare(found, "visible", true)
                // A remembering dialog starts the next time where it was accepted; the others
                // start at home every time.
                const expectedStart = round === 1 && data.remembers ? tree + "/chosen" : "file:///tmp"
                compare(String(found.startFolder), expectedStart, "round " + round)
                if (round === 0)
                    compare(String(found.currentFolder), "file:///tmp")
                if (data.files) {
                    compare(found.fileMode, FileDialog.OpenFiles)
                    found.selectedFile = tree + "/b%20c.txt"
                } else if (data.file) {
                    compare(found.fileMode, FileDialog.OpenFile)
                    found.selectedFile = tree + "/logo.png"
                } else
                    found.selectedFolder = tree + "/chosen"
                fake.standInCalls = []
                found.accepted()
                found.close()
                tryCompare(found, "visible", false)
                compare(fake.standInCalls, [expand(data.call, tree)])
            }
        }

        function test_download_request_data() {
            return [
                { tag: "accepted", accept: true, pending: "obj-7",
                  calls: [["vaultBeginDownload", "obj-7", "file:///tmp/out/report.pdf"]] },
                { tag: "cancelled", accept: false, pending: "", calls: [] }
            ]
        }

        function test_download_request(data) {
            // The platform file dialog cannot size itself on the offscreen platform.
            ignoreWarning("This plugin does not support propagateSizeHints()")
            make({ signedIn: true })
            const save = dialog("vaultDownloadDialog")
            compare(save.title, "Save Vault download")
            fake.vaultDownloadSaveRequested("obj-7", "file:///tmp/out/report.pdf", "file:///tmp/out", "ignored.bin")
            compare(screen.pendingDownloadObjectId, "obj-7")
            compare(String(save.currentFolder), "file:///tmp/out")
            compare(String(save.selectedFile), "file:///tmp/out/report.pdf")
            tryVerify(() => save.visible)
            save.close()
            if (data.accept)
                save.accepted()
            else
                save.rejected()
            compare(screen.pendingDownloadObjectId, data.pending)
            compare(fake.standInCalls, data.calls)
        }

        function test_selected_directory_request() {
            const tree = String(qmlTestSetup.makeFileTree(["suggested/sub/"]))
            make({ signedIn: true })
            const folder = dialog("vaultSelectedDownloadDirectoryDialog")
            compare(folder.title, "Download Vault items to folder")
            fake.vaultSelectedDownloadDirectoryRequested(tree + "/suggested")
            tryCompare(folder, "visible", true)
            compare(String(folder.currentFolder), tree + "/suggested")
            folder.selectedFolder = tree + "/suggested/sub"
            folder.accepted()
            folder.close()
            tryCompare(folder, "visible", false)
            compare(fake.standInCalls, [["vaultBeginSelectedDirectoryDownload", tree + "/suggested/sub"]])
        }

        function test_sync_folder_from_the_window() {
            make({ signedIn: true })
            const folder = dialog("vaultSyncFolderDialog")
            screen.openVaultSyncFolderDialog()
            tryCompare(folder, "visible", true)
            folder.close()
            tryCompare(folder, "visible", false)
        }
    }
}
