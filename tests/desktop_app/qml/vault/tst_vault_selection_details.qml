import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// The selection card: its title, which "Actions ▾" menu opens and what it offers, the export
// item and its reason line, the details grid's columns and the SHA-256 short and full forms.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultSelectionDetails"

        readonly property string digest: "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

        function fileRows(sha) {
            const shaRow = sha === ""
                ? { label: "SHA-256", value: "-", shortValue: "-", fullValue: "-", expandable: false, monospace: false, wrap: false }
                : { label: "SHA-256", value: sha, shortValue: sha.slice(0, 14) + "..." + sha.slice(-10), fullValue: sha,
                    expandable: true, monospace: true, wrap: false }
            return [
                { label: "Type", value: "PDF", shortValue: "PDF", fullValue: "PDF", expandable: false, monospace: false, wrap: false },
                { label: "Version", value: "v2", shortValue: "v2", fullValue: "v2", expandable: false, monospace: false, wrap: false },
                shaRow
            ]
        }

        function selection(kind, overrides) {
            const base = { signedIn: true, vaultUnlocked: true, vaultKeyMaterialUnlocked: true, vaultActiveCanWrite: true,
                           vaultEntryCount: 4 }
            const kinds = {
                file: { vaultSelectedObjectCount: 1, vaultSelectedObjectId: "f1", vaultSelectedObjectName: "<b>plan</b>.pdf",
                        vaultSelectedObjectsSummary: "<b>plan</b>.pdf", vaultSelectedObjectDetailRows: fileRows(digest) },
                folder: { vaultSelectedObjectCount: 1, vaultSelectedObjectId: "d1", vaultSelectedObjectName: "Reports",
                          vaultSelectedObjectsSummary: "Reports", vaultSelectedHasFolder: true },
                three: { vaultSelectedObjectCount: 3, vaultSelectedObjectId: "", vaultSelectedObjectName: "",
                         vaultSelectedObjectsSummary: "3 files selected", vaultBatchSelectionMode: true },
                pending: { vaultSelectedObjectCount: 2, vaultSelectedObjectsSummary: "2 files selected",
                           vaultSelectedAnyPendingDelete: true, vaultSelectedAllPendingDelete: true },
                mixed: { vaultSelectedObjectCount: 2, vaultSelectedObjectsSummary: "2 files selected",
                         vaultSelectedAnyPendingDelete: true, vaultSelectedMixedDeleteState: true }
            }
            return Object.assign(base, kinds[kind], overrides || {})
        }

        function openActions() {
            mouseClick(item("fileActionsButton"))
        }
        function entry(name) { return item(name) }

        function test_card_shows_with_a_selection() {
            make(selection("file", { vaultSelectedObjectCount: 0 }))
            compare(item("vaultSelectionDetails").visible, false)
            // Nothing is kept for it while nothing is selected; selected, it takes its height
            // above the list.
            verify(!item("vaultSelectionDetailsSlot").visible)
            const list = item("vaultEntryList")
            const listTop = list.mapToItem(null, 0, 0).y
            fake.vaultSelectedObjectCount = 1
            verify(item("vaultSelectionDetails").visible)
            waitForFrame(host.contentItem)
            compare(list.mapToItem(null, 0, 0).y, listTop + item("vaultSelectionDetails").height + 12)
            compare(item("selectedTitle").text, "<b>plan</b>.pdf")
            compare(item("selectedTitle").textFormat, Text.PlainText)
        }

        function test_file_menu_data() {
            return [
                { tag: "one file", kind: "file", title: "<b>plan</b>.pdf", download: "Download", downloadOn: true,
                  share: true, move: true, del: "Delete", delOn: true },
                { tag: "one file read-only", kind: "file", extra: { vaultActiveCanWrite: false }, title: "<b>plan</b>.pdf",
                  download: "Download", downloadOn: true, share: false, move: false, del: "Delete", delOn: false },
                { tag: "one folder", kind: "folder", title: "Reports", download: "Download to Folder", downloadOn: true,
                  share: true, move: true, del: "Delete", delOn: true },
                { tag: "three files", kind: "three", title: "3 files selected", download: "Download to Folder",
                  downloadOn: true, share: false, move: true, del: "Delete Selected", delOn: true },
                { tag: "shared folder", kind: "file", extra: { vaultActiveSharedScope: true }, title: "<b>plan</b>.pdf",
                  download: "Download", downloadOn: true, share: true, move: false, del: "Delete", delOn: true },
                { tag: "search", kind: "file", extra: { vaultSearchActive: true }, title: "<b>plan</b>.pdf",
                  download: "Download", downloadOn: true, share: true, move: false, del: "Delete", delOn: true },
                { tag: "navigating", kind: "file", extra: { vaultNavigationPending: true }, title: "<b>plan</b>.pdf",
                  download: "Download", downloadOn: true, share: false, move: false, del: "Delete", delOn: false },
                { tag: "mixed", kind: "mixed", title: "2 files selected", download: "Download to Folder",
                  downloadOn: false, share: false, move: false, del: "Delete Selected", delOn: false }
            ]
        }

        function test_file_menu(data) {
            make(selection(data.kind, data.extra))
            compare(item("selectedTitle").text, data.title)
            openActions()
            tryCompare(item("fileActionsMenu"), "opened", true)
            compare(item("deletedActionsMenu").visible, false)
            compare(entry("downloadItem").text, data.download)
            compare(entry("downloadItem").enabled, data.downloadOn)
            compare(entry("shareItem").enabled, data.share)
            compare(entry("renameItem").enabled, data.share)
            compare(entry("moveItem").enabled, data.move)
            compare(entry("deleteItem").text, data.del)
            compare(entry("deleteItem").enabled, data.delOn)
            compare(item("fileActionsMenu").width, 320)
            // A second click closes it.
            openActions()
            tryCompare(item("fileActionsMenu"), "visible", false)
        }

        function test_items_act_after_the_menu_closed_data() {
            return [
                { tag: "download", item: "downloadItem", call: "vaultRequestSelectedDownload" },
                { tag: "move", item: "moveItem", call: "vaultBeginMoveSelected" },
                { tag: "share", item: "shareItem", dialog: "shareDialog" },
                { tag: "rename", item: "renameItem", dialog: "renameDialog" },
                { tag: "delete", item: "deleteItem", dialog: "deleteDialog", nowOnly: false }
            ]
        }

        function test_items_act_after_the_menu_closed(data) {
            const seen = []
            const effects = {}
            if (data.call)
                effects[data.call] = () => { seen.push(item("fileActionsMenu").visible) }
            make(selection("file", { standInEffects: effects }))
            openActions()
            tryCompare(item("fileActionsMenu"), "opened", true)
            mouseClick(entry(data.item))
            if (data.call) {
                compare(calls(data.call).length, 1)
                compare(seen, [false])
            } else {
                tryCompare(dialog(data.dialog), "opened", true)
                compare(item("fileActionsMenu").visible, false)
                if (data.nowOnly !== undefined)
                    compare(dialog(data.dialog).deleteNowOnly, data.nowOnly)
            }
        }

        function test_deleted_items_menu() {
            make(selection("pending", { standInResults: { vaultRestoreSelected: true } }))
            openActions()
            tryCompare(item("deletedActionsMenu"), "opened", true)
            compare(item("fileActionsMenu").visible, false)
            compare(entry("restoreItem").enabled, true)
            compare(entry("deleteNowItem").enabled, true)
            mouseClick(entry("restoreItem"))
            compare(calls("vaultRestoreSelected").length, 1)
            tryCompare(item("deletedActionsMenu"), "visible", false)
            openActions()
            tryCompare(item("deletedActionsMenu"), "opened", true)
            mouseClick(entry("deleteNowItem"))
            tryCompare(dialog("deleteDialog"), "opened", true)
            compare(dialog("deleteDialog").deleteNowOnly, true)
            compare(findChild(dialog("deleteDialog").contentItem, "deleteTitle").text, "Delete Items Now?")
        }

        function test_deleted_items_menu_disabled_data() {
            return [
                { tag: "read-only", change: { vaultActiveCanWrite: false } },
                { tag: "busy", change: { vaultActionBusy: true } },
                { tag: "navigating", change: { vaultNavigationPending: true } }
            ]
        }

        function test_deleted_items_menu_disabled(data) {
            make(selection("pending", data.change))
            openActions()
            tryCompare(item("deletedActionsMenu"), "opened", true)
            compare(entry("restoreItem").enabled, false)
            compare(entry("deleteNowItem").enabled, false)
        }

        function test_export_item_data() {
            return [
                { tag: "setting off", on: false, reason: "Enable verification exports in Settings > Advanced.",
                  exportShown: false, reasonShown: false },
                { tag: "setting on", on: true, reason: "Verification exports are unavailable in this build.",
                  exportShown: true, reasonShown: true }
            ]
        }

        function test_export_item(data) {
            make(selection("file", { verificationExportsEnabled: data.on, vaultCanExportForVerification: false,
                                     vaultVerificationExportUnavailableReason: data.reason }))
            openActions()
            tryCompare(item("fileActionsMenu"), "opened", true)
            const exportItem = entry("exportItem")
            const reason = entry("exportReasonItem")
            compare(exportItem.visible, data.exportShown)
            compare(exportItem.enabled, false)
            compare(reason.visible, data.reasonShown)
            compare(reason.enabled, false)
            if (data.reasonShown) {
                compare(reason.text, data.reason)
                const menu = item("fileActionsMenu")
                const order = []
                for (let i = 0; i < menu.count; ++i)
                    order.push(menu.itemAt(i).objectName)
                compare(order, ["downloadItem", "exportItem", "shareItem", "renameItem", "moveItem", "deleteItem",
                                "exportReasonItem"])
                verify(reason.height > 0)
            } else {
                compare(exportItem.height, 0)
                compare(reason.height, 0)
            }
        }

        function test_grid_columns_data() {
            return [
                { tag: "380", width: 380, columns: 1 },
                { tag: "381", width: 381, columns: 2 },
                { tag: "680", width: 680, columns: 2 },
                { tag: "681", width: 681, columns: 3 },
                { tag: "940", width: 940, columns: 3 },
                { tag: "941", width: 941, columns: 4 }
            ]
        }

        function test_grid_columns(data) {
            make(selection("file"))
            const card = item("vaultSelectionDetails")
            compare(card.columnsFor(data.width), data.columns)
            mouseClick(item("selectedDetailsToggle"))
            verify(screen.selectedDetailsExpanded)
            const grid = item("selectedDetailsGrid")
            verify(grid.visible)
            card.parent = host.contentItem
            card.width = data.width + 22
            waitForFrame(host.contentItem)
            compare(grid.width, data.width)
            compare(grid.columns, data.columns)
        }

        function detailValue(label) {
            const cells = findChild(item("selectedDetailsGrid"), "selectedDetailCell")
            const grid = item("selectedDetailsGrid")
            for (let i = 0; i < grid.children.length; ++i) {
                const cell = grid.children[i]
                const caption = findChild(cell, "selectedDetailLabel")
                if (caption && caption.text === label)
                    return cell
            }
            return null
        }

        function test_sha_short_and_full() {
            make(selection("file"))
            mouseClick(item("selectedDetailsToggle"))
            compare(item("selectedDetailsToggle").text, "v")
            compare(item("selectedDetailsToggle").Accessible.name, "Collapse details")
            const cell = detailValue("SHA-256")
            const value = findChild(cell, "selectedDetailValue")
            const button = findChild(cell, "selectedDetailExpandButton")
            compare(value.text, "0123456789abcd...6789abcdef")
            compare(value.wrapMode, Text.NoWrap)
            verify(button.visible)
            compare(button.text, "Full")
            // The slot takes the opened grid's height with the next layout pass.
            tryCompare(item("vaultSelectionDetailsSlot"), "height", item("vaultSelectionDetails").height)
            waitForFrame(host.contentItem)
            mouseClick(button)
            compare(value.text, digest)
            compare(value.wrapMode, Text.WrapAnywhere)
            compare(button.text, "Short")
            // Another selection shows the short form again; the grid stays open.
            fake.vaultSelectedObjectId = "f2"
            compare(screen.selectedDetailsShaExpanded, false)
            compare(value.text, "0123456789abcd...6789abcdef")
            verify(screen.selectedDetailsExpanded)
        }

        function test_no_digest() {
            make(selection("file", { vaultSelectedObjectDetailRows: fileRows("") }))
            mouseClick(item("selectedDetailsToggle"))
            const cell = detailValue("SHA-256")
            compare(findChild(cell, "selectedDetailValue").text, "-")
            compare(findChild(cell, "selectedDetailExpandButton").visible, false)
        }
    }
}
