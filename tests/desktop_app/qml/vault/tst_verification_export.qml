import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// The verification export: the warning names both files, then the folder, then the export
// with the stored revision; the progress dialog opens once per operation and dismissing it
// while the export runs cancels it.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VerificationExport"

        function warn(id, version) {
            fake.vaultVerificationExportWarningRequested(id, version, "report.pdf.vfverify", "report.pdf.key.json")
        }

        function test_warning_then_folder_then_export() {
            make({ signedIn: true })
            const warning = dialog("verificationExportWarning")
            const folder = dialog("verificationExportFolder")
            compare(String(folder.startFolder), "file:///tmp")
            compare(folder.title, "Save verification package and secret key")
            warn("obj-1", 4)
            tryCompare(warning, "opened", true)
            compare(warning.titleText, "Export a decryption key?")
            compare(warning.messageText,
                    "This saves two files:\nreport.pdf.vfverify\nreport.pdf.key.json\n\nAnyone with both files can permanently decrypt this revision, even after their Vault access is revoked. Treat the .key.json file as a secret. Verification checks content and layout. It does not independently verify metadata, the original key wrap, or freshness.")
            compare(warning.confirmText, "Choose destination folder")
            compare(warning.cancelText, "Cancel")
            compare(warning.destructive, false)
            compare(screen.pendingVerificationExportId, "obj-1")
            compare(screen.pendingVerificationExportVersion, 4)
            warning.confirmed()
            warning.close()
            tryCompare(folder, "visible", true)
            compare(String(folder.currentFolder), "file:///tmp")
            folder.selectedFolder = "file:///tmp/exports"
            folder.accepted()
            compare(calls("vaultBeginVerificationExport"),
                    [["vaultBeginVerificationExport", "obj-1", 4, "file:///tmp/exports"]])
            folder.close()
            compare(String(folder.startFolder), "file:///tmp/exports")
        }

        function test_cancel_and_overwrite_data() {
            return [
                { tag: "warning cancelled", folder: false, id: "" },
                { tag: "folder cancelled", folder: true, id: "obj-1" }
            ]
        }

        function test_cancel_and_overwrite(data) {
            make({ signedIn: true })
            const warning = dialog("verificationExportWarning")
            const folder = dialog("verificationExportFolder")
            warn("obj-1", 4)
            tryCompare(warning, "opened", true)
            if (data.folder) {
                warning.confirmed()
                warning.close()
                tryCompare(folder, "visible", true)
                folder.rejected()
                folder.close()
            } else {
                warning.cancelled()
                warning.close()
            }
            compare(screen.pendingVerificationExportId, data.id)
            compare(screen.pendingVerificationExportVersion, 4)
            compare(calls("vaultBeginVerificationExport"), [])
            tryCompare(warning, "visible", false)
            warn("obj-2", 9)
            compare(screen.pendingVerificationExportId, "obj-2")
            compare(screen.pendingVerificationExportVersion, 9)
            warning.cancelled()
            warning.close()
        }

        function progress() {
            return dialog("verificationExportProgress")
        }

        function part(name) {
            const found = findChild(progress().contentItem, name)
            verify(found, name)
            return found
        }

        function report(record) {
            fake.vaultVerificationExport = record
            fake.vaultStateChanged()
        }

        function test_opens_once_per_operation() {
            make({ signedIn: true })
            const dialogItem = progress()
            compare(dialogItem.visible, false)
            report({ operation_id: "op-1", active: true, stage: "exporting", bytes_done: 10, bytes_total: 40 })
            tryCompare(dialogItem, "opened", true)
            compare(screen.lastVerificationExportOperation, "op-1")
            // Dismissed while active: cancels, and the same operation never reopens it.
            dialogItem.reject()
            tryCompare(dialogItem, "visible", false)
            compare(calls("vaultCancelVerificationExport").length, 1)
            report({ operation_id: "op-1", active: true, stage: "cancelling" })
            compare(dialogItem.visible, false)
            report({ operation_id: "op-2", active: false, completed: true,
                     package_path: "/tmp/a.vfverify", key_path: "/tmp/a.key.json" })
            tryCompare(dialogItem, "opened", true)
            compare(screen.lastVerificationExportOperation, "op-2")
            // Dismissed after the end: only closes.
            dialogItem.reject()
            tryCompare(dialogItem, "visible", false)
            compare(calls("vaultCancelVerificationExport").length, 1)
        }

        function test_no_operation_opens_nothing() {
            make({ signedIn: true })
            report({ active: true })
            report({ operation_id: "", active: true })
            compare(progress().visible, false)
            compare(screen.lastVerificationExportOperation, "")
        }

        function test_states_data() {
            return [
                { tag: "exporting", record: { operation_id: "op", active: true, stage: "exporting", bytes_done: 25, bytes_total: 100 },
                  title: "Export for verification",
                  message: "Authenticating and saving encrypted content. Keep this window open until the export finishes.",
                  bar: true, to: 100, value: 25, indeterminate: false, paths: false, recovery: false, cancel: true, cancelEnabled: true },
                { tag: "preparing, nothing known", record: { operation_id: "op", active: true, stage: "preparing", bytes_total: 0 },
                  title: "Export for verification",
                  message: "Authenticating and saving encrypted content. Keep this window open until the export finishes.",
                  bar: true, to: 1, value: 0, indeterminate: true, paths: false, recovery: false, cancel: true, cancelEnabled: true },
                { tag: "cancelling", record: { operation_id: "op", active: true, stage: "cancelling", bytes_done: 5, bytes_total: 9 },
                  title: "Export for verification",
                  message: "Authenticating and saving encrypted content. Keep this window open until the export finishes.",
                  bar: true, to: 9, value: 5, indeterminate: true, paths: false, recovery: false, cancel: true, cancelEnabled: false },
                { tag: "completed", record: { operation_id: "op", completed: true, package_path: "/h/a.vfverify", key_path: "/h/a.key.json" },
                  title: "Export completed",
                  message: "Keep the key sidecar secret. Both files are needed to verify and decrypt this revision.",
                  bar: false, paths: true, pathsText: "/h/a.vfverify\n/h/a.key.json", recovery: false, cancel: false },
                { tag: "failed with recovery", record: { operation_id: "op", error: "<b>Disk full</b>", recovery_path: "/h/.partial" },
                  title: "Export for verification", message: "<b>Disk full</b>",
                  bar: false, paths: false, recovery: true, cancel: false },
                { tag: "a record without keys", record: { operation_id: "op" },
                  title: "Export for verification",
                  message: "Keep the key sidecar secret. Both files are needed to verify and decrypt this revision.",
                  bar: false, paths: false, recovery: false, cancel: false }
            ]
        }

        function test_states(data) {
            make({ signedIn: true })
            report(data.record)
            const dialogItem = progress()
            tryCompare(dialogItem, "opened", true)
            compare(dialogItem.title, data.title)
            const message = part("verificationExportMessage")
            compare(message.text, data.message)
            compare(message.textFormat, Text.PlainText)
            const bar = part("verificationExportProgressBar")
            compare(bar.visible, data.bar)
            if (data.bar) {
                compare(bar.from, 0)
                compare(bar.to, data.to)
                compare(bar.value, data.value)
                compare(bar.indeterminate, data.indeterminate)
            }
            const paths = part("verificationExportPaths")
            compare(paths.visible, data.paths)
            compare(paths.readOnly, true)
            compare(paths.textFormat, TextEdit.PlainText)
            compare(paths.Accessible.name, "Export file paths")
            if (data.paths)
                compare(paths.text, data.pathsText)
            compare(part("verificationExportRecoveryNote").visible, data.recovery)
            const cancel = part("verificationExportCancelButton")
            compare(cancel.visible, data.cancel)
            if (data.cancel) {
                compare(cancel.enabled, data.cancelEnabled)
                if (data.cancelEnabled) {
                    waitForFrame(cancel)
                    mouseClick(cancel)
                    compare(calls("vaultCancelVerificationExport").length, 1)
                }
            }
            fake.vaultVerificationExport = {}
            dialogItem.close()
            tryCompare(dialogItem, "visible", false)
        }

        function test_geometry_data() {
            return [
                { tag: "wide", windowWidth: 1280, windowHeight: 800, width: 680 },
                { tag: "narrow", windowWidth: 500, windowHeight: 800, width: 452 },
                { tag: "smaller than the dialog", windowWidth: 300, windowHeight: 200, width: 284 }
            ]
        }

        function test_geometry(data) {
            make({ signedIn: true }, { windowWidth: data.windowWidth, windowHeight: data.windowHeight })
            report({ operation_id: "op", completed: true, package_path: "/a", key_path: "/b" })
            const dialogItem = progress()
            tryCompare(dialogItem, "opened", true)
            compare(dialogItem.width, data.width)
            verify(dialogItem.height <= data.windowHeight - 16)
            compare(dialogItem.x, Math.round((data.windowWidth - data.width) / 2))
            dialogItem.close()
            tryCompare(dialogItem, "visible", false)
        }
    }
}
