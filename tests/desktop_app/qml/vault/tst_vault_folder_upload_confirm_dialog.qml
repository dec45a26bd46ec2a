import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "../teams/TeamsTestSupport.js" as Support

// The folder upload preview: opened only with a ready preview, never closed by Escape or a
// press outside, the "Will not upload" row, at most four samples, and its three buttons.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultFolderUploadConfirmDialog"

        function preview(overrides) {
            return Object.assign({
                signedIn: true,
                vaultFolderUploadPreviewReady: true,
                vaultFolderUploadPreviewFolderPath: "/home/ana/<b>Reports</b>",
                vaultFolderUploadPreviewDestination: "Finance / 2026",
                vaultFolderUploadPreviewFileCount: 12,
                vaultFolderUploadPreviewDirectoryCount: 3,
                vaultFolderUploadPreviewTotalSizeText: "4.2 MiB",
                vaultFolderUploadPreviewSkippedCount: 0,
                vaultFolderUploadPreviewSamplePaths: ["a.txt", "b/<i>c</i>.txt", "d.txt", "e.txt", "f.txt"]
            }, overrides || {})
        }

        function confirm() { return dialog("vaultFolderUploadConfirmDialog") }
        function part(name) {
            const found = findChild(confirm().contentItem, name)
            verify(found, name)
            return found
        }
        function samples() {
            return Support.findAll(confirm().contentItem, "vaultFolderUploadSample")
        }

        function test_opens_only_when_ready_data() {
            return [
                { tag: "ready", ready: true, prepared: true, open: true },
                { tag: "not ready", ready: false, prepared: true, open: false },
                { tag: "not prepared", ready: true, prepared: false, open: false }
            ]
        }

        function test_opens_only_when_ready(data) {
            make(preview({ vaultFolderUploadPreviewReady: data.ready,
                           standInResults: { vaultPrepareFolderUploadPreview: data.prepared } }))
            screen.prepareVaultFolderUploadPreview("file:///tmp/Reports")
            compare(calls("vaultPrepareFolderUploadPreview"), [["vaultPrepareFolderUploadPreview", "file:///tmp/Reports"]])
            if (data.open)
                tryCompare(confirm(), "opened", true)
            else
                compare(confirm().visible, false)
        }

        function test_summary_data() {
            return [
                { tag: "nothing skipped", skipped: 0, row: false, samples: 4 },
                { tag: "three skipped", skipped: 3, row: true, samples: 4 },
                { tag: "no samples", skipped: 0, row: false, samples: 0, paths: [] }
            ]
        }

        function test_summary(data) {
            const values = { vaultFolderUploadPreviewSkippedCount: data.skipped }
            if (data.paths)
                values.vaultFolderUploadPreviewSamplePaths = data.paths
            make(preview(values))
            screen.openVaultFolderUploadPreview()
            tryCompare(confirm(), "opened", true)
            compare(part("vaultFolderUploadPath").text, "/home/ana/<b>Reports</b>")
            compare(part("vaultFolderUploadPath").textFormat, Text.PlainText)
            compare(part("vaultFolderUploadDestination").text, "Finance / 2026")
            compare(part("vaultFolderUploadContents").text, "12 file(s), 3 folder(s)")
            compare(part("vaultFolderUploadTotalSize").text, "4.2 MiB")
            compare(part("vaultFolderUploadSkipped").visible, data.row)
            compare(part("vaultFolderUploadSkippedLabel").visible, data.row)
            if (data.row)
                compare(part("vaultFolderUploadSkipped").text,
                        "3 unsupported or empty item(s) will be listed in Transfers for review.")
            compare(samples().length, data.samples)
            if (data.samples > 0) {
                const text = findChild(samples()[1], "vaultFolderUploadSampleText")
                compare(text.text, "b/<i>c</i>.txt")
                compare(text.textFormat, Text.PlainText)
            }
        }

        function test_escape_and_outside_press_keep_it_open() {
            make(preview())
            screen.openVaultFolderUploadPreview()
            tryCompare(confirm(), "opened", true)
            keyClick(Qt.Key_Escape)
            mouseClick(host.contentItem, 3, 3)
            verify(confirm().visible)
            compare(calls("vaultCancelFolderUploadPreview"), [])
        }

        function test_buttons_data() {
            return [
                { tag: "cancel", button: "vaultFolderUploadCancelButton", calls: ["vaultCancelFolderUploadPreview"], open: false, chooser: false },
                { tag: "choose again", button: "vaultFolderUploadChooseAgainButton", calls: ["vaultCancelFolderUploadPreview"], open: false, chooser: true },
                { tag: "upload accepted", button: "vaultFolderUploadConfirmButton", result: true, calls: ["vaultConfirmFolderUpload"], open: false, chooser: false },
                { tag: "upload refused", button: "vaultFolderUploadConfirmButton", result: false, calls: ["vaultConfirmFolderUpload"], open: true, chooser: false }
            ]
        }

        function test_buttons(data) {
            make(preview({ standInResults: { vaultConfirmFolderUpload: data.result === true } }))
            screen.openVaultFolderUploadPreview()
            tryCompare(confirm(), "opened", true)
            mouseClick(part(data.button))
            compare(callNames(), data.calls)
            if (data.open)
                verify(confirm().visible)
            else
                tryCompare(confirm(), "visible", false)
            const chooser = dialog("vaultFolderUploadDialog")
            compare(chooser.visible, data.chooser)
            if (data.chooser) {
                compare(chooser.title, "Upload folder to Vault")
                chooser.rejected()
                chooser.close()
                tryCompare(chooser, "visible", false)
                compare(confirm().visible, false)
            }
        }

        function test_busy_disables_upload() {
            make(preview({ vaultActionBusy: true }))
            screen.openVaultFolderUploadPreview()
            tryCompare(confirm(), "opened", true)
            compare(part("vaultFolderUploadConfirmButton").enabled, false)
            verify(part("vaultFolderUploadCancelButton").enabled)
        }

        function test_geometry_data() {
            return [
                { tag: "wide", windowWidth: 1280, windowHeight: 800, width: 620 },
                { tag: "narrow", windowWidth: 420, windowHeight: 800, width: 372 },
                { tag: "small", windowWidth: 300, windowHeight: 260, width: 284 }
            ]
        }

        function test_geometry(data) {
            make(preview(), { windowWidth: data.windowWidth, windowHeight: data.windowHeight })
            screen.openVaultFolderUploadPreview()
            tryCompare(confirm(), "opened", true)
            compare(confirm().width, data.width)
            verify(confirm().height <= data.windowHeight - 16)
        }
    }
}
