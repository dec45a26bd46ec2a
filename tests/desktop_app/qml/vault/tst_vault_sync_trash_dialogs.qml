import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// The sync trash dialogs: the batch chooser and its ticks, the footer, the buttons' guards, a
// refused restore keeping the dialog, "Empty" only with batches, and the geometry in small
// windows.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultSyncTrashDialogs"

        function batches() {
            return [
                { batch_id: "b1", label: "Today, 3 files", relativePaths: ["docs/a.txt", "docs/<b>b</b>.txt", "c.txt"] },
                { batch_id: "b2", label: "Yesterday, 1 file", relativePaths: ["old.txt"] },
                { batch_id: "b3", label: "Last week", relativePaths: [] }
            ]
        }

        function restore() { return dialog("vaultSyncTrashRestoreDialog") }
        function inRestore(name) {
            const found = findChild(restore().contentItem, name)
            verify(found, name)
            return found
        }
        function checks() {
            const list = inRestore("vaultSyncTrashPathList")
            const rows = []
            for (let i = 0; i < list.count; ++i) {
                tryVerify(() => list.itemAtIndex(i) !== null)
                rows.push(list.itemAtIndex(i))
            }
            return rows
        }

        function test_restore_with_batches() {
            make({ signedIn: true, vaultSyncTrashBatchList: batches(), vaultSyncTrashBatches: 3,
                   vaultSyncTrashSummary: "4 files, 2 KB" })
            const dialogItem = restore()
            dialogItem.selectedPaths = ["stale"]
            openDialog(dialogItem)
            compare(calls("refreshVaultSyncTrash").length, 1)
            compare(dialogItem.selectedPaths, [])
            const chooser = inRestore("vaultSyncTrashBatchChooser")
            compare(chooser.currentIndex, 0)
            compare(chooser.enabled, true)
            compare(chooser.displayText, "Today, 3 files")
            compare(inRestore("vaultSyncTrashRestoreSummary").text, "4 files, 2 KB")
            let rows = checks()
            compare(rows.length, 3)
            compare(rows[1].contentItem.text, "docs/<b>b</b>.txt")
            compare(rows[1].contentItem.textFormat, Text.PlainText)
            const label = inRestore("vaultSyncTrashSelectionLabel")
            const selected = inRestore("vaultSyncTrashRestoreSelectedButton")
            const batch = inRestore("vaultSyncTrashRestoreBatchButton")
            compare(label.text, "Whole batch")
            compare(selected.enabled, false)
            compare(batch.enabled, true)
            mouseClick(rows[0])
            mouseClick(rows[2])
            compare(dialogItem.selectedPaths, ["docs/a.txt", "c.txt"])
            compare(label.text, "2 selected")
            compare(selected.enabled, true)
            // Busy Vault Sync: nothing can be sent.
            fake.vaultSyncBusy = true
            compare(selected.enabled, false)
            compare(batch.enabled, false)
            fake.vaultSyncBusy = false
            // A refused restore keeps the dialog and the ticks.
            mouseClick(selected)
            compare(calls("restoreVaultSyncTrashFiles"), [["restoreVaultSyncTrashFiles", "b1", ["docs/a.txt", "c.txt"]]])
            verify(dialogItem.visible)
            compare(dialogItem.selectedPaths, ["docs/a.txt", "c.txt"])
            fake.vaultSyncTrashError = "<i>Folder is gone</i>"
            const error = inRestore("vaultSyncTrashRestoreError")
            verify(error.visible)
            compare(error.textFormat, Text.PlainText)
            // Unticking both returns to the whole batch.
            rows = checks()
            mouseClick(rows[0])
            mouseClick(rows[2])
            compare(label.text, "Whole batch")
            // Choosing the second batch empties the ticks and follows its files.
            mouseClick(checks()[1])
            compare(dialogItem.selectedPaths, ["docs/<b>b</b>.txt"])
            chooser.currentIndex = 1
            compare(dialogItem.selectedPaths, [])
            compare(checks().length, 1)
            // An accepted batch restore closes.
            fake.standInResults = { restoreVaultSyncTrashBatch: true }
            mouseClick(batch)
            compare(calls("restoreVaultSyncTrashBatch"), [["restoreVaultSyncTrashBatch", "b2"]])
            tryCompare(dialogItem, "visible", false)
        }

        function test_accepted_selected_restore_closes() {
            make({ signedIn: true, vaultSyncTrashBatchList: batches(), vaultSyncTrashBatches: 3,
                   standInResults: { restoreVaultSyncTrashFiles: true } })
            openDialog(restore())
            mouseClick(checks()[0])
            mouseClick(inRestore("vaultSyncTrashRestoreSelectedButton"))
            tryCompare(restore(), "visible", false)
            // Reopening starts clean again, on the first batch.
            openDialog(restore())
            compare(restore().selectedPaths, [])
            compare(inRestore("vaultSyncTrashBatchChooser").currentIndex, 0)
        }

        function test_restore_without_batches() {
            make({ signedIn: true })
            openDialog(restore())
            compare(inRestore("vaultSyncTrashBatchChooser").enabled, false)
            compare(inRestore("vaultSyncTrashPathList").count, 0)
            compare(inRestore("vaultSyncTrashSelectionLabel").text, "Whole batch")
            compare(inRestore("vaultSyncTrashRestoreSelectedButton").enabled, false)
            compare(inRestore("vaultSyncTrashRestoreBatchButton").enabled, false)
            compare(restore().currentBatch(0, []), ({}))
            compare(restore().currentBatch(5, batches()), ({}))
            compare(restore().currentBatch(0, undefined), ({}))
        }

        function test_restore_geometry_data() {
            return [
                { tag: "large", windowWidth: 1280, windowHeight: 800, width: 720, height: 620 },
                { tag: "lower than 636", windowWidth: 1280, windowHeight: 500, width: 720, height: 484 },
                { tag: "narrower than 436", windowWidth: 400, windowHeight: 800, width: 384, height: 620 },
                { tag: "middle", windowWidth: 700, windowHeight: 800, width: 636, height: 620 }
            ]
        }

        function test_restore_geometry(data) {
            make({ signedIn: true, vaultSyncTrashBatchList: batches() },
                 { windowWidth: data.windowWidth, windowHeight: data.windowHeight })
            const dialogItem = restore()
            openDialog(dialogItem)
            compare(dialogItem.width, data.width)
            compare(dialogItem.height, data.height)
            // At least 24 from the top, but never pushed past the window's 8 margin.
            compare(dialogItem.y, Math.min(Math.round(Math.max(24, (data.windowHeight - data.height) / 2)),
                                           data.windowHeight - 8 - data.height))
            // Cut to the window, the content scrolls.
            const scroll = findChild(dialogItem, "vaultSyncTrashRestoreScroll")
            verify(scroll)
            compare(scroll.contentWidth, scroll.availableWidth)
        }

        function empty() { return dialog("vaultSyncTrashEmptyDialog") }

        function test_empty_data() {
            return [
                { tag: "no batch", batches: 0, busy: false, enabled: false },
                { tag: "busy", batches: 2, busy: true, enabled: false },
                { tag: "batches", batches: 2, busy: false, enabled: true, accepted: false },
                { tag: "batches, accepted", batches: 2, busy: false, enabled: true, accepted: true }
            ]
        }

        function test_empty(data) {
            make({ signedIn: true, vaultSyncTrashBatches: data.batches, vaultSyncBusy: data.busy,
                   vaultSyncTrashSummary: "<b>3 files</b>",
                   standInResults: { emptyVaultSyncTrash: data.accepted === true } })
            const dialogItem = empty()
            openDialog(dialogItem)
            compare(calls("refreshVaultSyncTrash").length, 1)
            const question = findChild(dialogItem.contentItem, "vaultSyncTrashEmptyQuestion")
            compare(question.text, "Remove <b>3 files</b> from local sync trash?")
            compare(question.textFormat, Text.PlainText)
            const button = findChild(dialogItem.contentItem, "vaultSyncTrashEmptyButton")
            compare(button.enabled, data.enabled)
            if (!data.enabled)
                return
            mouseClick(button)
            compare(calls("emptyVaultSyncTrash").length, 1)
            if (data.accepted)
                tryCompare(dialogItem, "visible", false)
            else
                verify(dialogItem.visible)
        }

        function test_empty_geometry_data() {
            return [
                { tag: "large", windowWidth: 1280, width: 520 },
                { tag: "medium", windowWidth: 500, width: 404 },
                { tag: "narrow", windowWidth: 300, width: 284 }
            ]
        }

        function test_empty_geometry(data) {
            make({ signedIn: true }, { windowWidth: data.windowWidth, windowHeight: 300 })
            openDialog(empty())
            compare(empty().width, data.width)
            verify(empty().height <= 300 - 16)
        }
    }
}
