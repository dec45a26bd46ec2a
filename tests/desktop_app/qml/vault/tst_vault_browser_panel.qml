import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// The browser panel: its two columns, the vault cards, the entry rows' looks and the click
// rules that turn gestures into the controller's selection calls.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultBrowserPanel"

        readonly property var sampleEntries: [
            { object_id: "dir-1", name: "Projects", type: "folder", type_label: "Folder",
              metadata_available: true, metadata_decrypted: true },
            { object_id: "file-1", name: "report.pdf", type: "file", type_label: "PDF",
              note: "Quarterly", metadata_available: true, metadata_decrypted: true },
            { object_id: "file-2", name: "", type: "file", type_label: "File",
              metadata_available: false },
            { object_id: "file-3", name: "old.txt", type: "file", type_label: "Text",
              metadata_available: true, is_pending_delete: true, delete_status: "pending_delete" },
            { object_id: "file-4", name: "dropped.bin", type: "file", type_label: "File",
              metadata_available: true, is_vault_intake_upload: true }
        ]

        function unlocked(overrides) {
            return Object.assign({
                signedIn: true,
                vaultUnlocked: true,
                vaultActiveWorkspaceId: "vault-a",
                vaultWorkspaceCount: 2,
                vaultEntryCount: sampleEntries.length,
                vaultWorkspaces: qmlTestSetup.vaultModel("vaultWorkspaces"),
                vaultEntries: qmlTestSetup.vaultModel("vaultEntries"),
                standInVisibleEntries: sampleEntries.map(e => e.object_id),
                standInResults: { vaultSelectWorkspace: true, vaultOpenEntry: true }
            }, overrides || {})
        }

        function fill(selectedId, checkedIds) {
            qmlTestSetup.setVaultWorkspaceRows([
                { workspace_id: "vault-a", vault_id: "v-a", name: "Personal", kind_label: "Vault",
                  storage_current_size_label: "1.2 GB" },
                { workspace_id: "share-b", vault_id: "v-b", name: "Shared plans", is_shared_scope: true,
                  scope_label: "Shared folder" }
            ], "vault-a")
            qmlTestSetup.setVaultEntryRows(sampleEntries, selectedId || "", checkedIds || [])
        }

        function init() {
            fill()
        }

        function cleanupTestCase() {
            qmlTestSetup.setVaultWorkspaceRows([], "")
            qmlTestSetup.setVaultEntryRows([], "", [])
        }

        function rows() {
            const list = item("vaultEntryList")
            list.forceLayout()
            const found = []
            for (let i = 0; i < list.contentItem.children.length; ++i) {
                const child = list.contentItem.children[i]
                if (child.objectName === "entryRow" && child.visible)
                    found.push(child)
            }
            found.sort((a, b) => a.y - b.y)
            return found
        }

        function row(objectId) {
            const match = rows().filter(r => r.objectId === objectId)
            verify(match.length === 1, objectId)
            return match[0]
        }

        function cards() {
            const list = item("vaultWorkspaceList")
            const found = []
            for (let i = 0; i < list.contentItem.children.length; ++i) {
                const child = list.contentItem.children[i]
                if (child.objectName === "vaultWorkspaceCard")
                    found.push(child)
            }
            found.sort((a, b) => a.y - b.y)
            return found
        }

        function part(parent, name) {
            const found = findChild(parent, name)
            verify(found, name)
            return found
        }

        function test_vault_column_width_data() {
            return [
                { tag: "floor", width: 700, column: 240 },
                { tag: "between", width: 1000, column: 280 },
                { tag: "ceiling", width: 1400, column: 320 }
            ]
        }

        function test_vault_column_width(data) {
            make(unlocked(), { windowWidth: data.width })
            compare(item("vaultWorkspaceColumn").width, data.column)
            const browser = item("vaultBrowserColumn")
            compare(browser.x, data.column + 14)
            compare(browser.width, data.width - data.column - 14)
        }

        function test_panel_shows_only_on_the_browser_tab() {
            make(unlocked())
            const panel = item("browserPanel")
            verify(panel.visible)
            verify(panel.height >= 560)
            screen.showPanel("settings")
            verify(!panel.visible)
            screen.showPanel("browser")
            verify(panel.visible)
        }

        function test_empty_slots_take_no_space() {
            make(unlocked())
            verify(item("vaultBrowserToolbarSlot").visible)
            // Nothing selected: the selection card takes no room, so the list's first row lies
            // right under the toolbar. The open vault's Vault Sync block keeps the header row
            // at its 36 pixels.
            const slot = item("vaultSelectionDetailsSlot")
            verify(!slot.visible)
            verify(!item("vaultSelectionDetails").visible)
            verify(item("vaultSyncSlot").visible)
            compare(item("vaultSyncSlot").height, 36)
            compare(item("vaultBrowserHeaderRow").height, 36)
            const toolbar = item("vaultBrowserToolbarSlot")
            const list = item("vaultEntryList")
            verify(toolbar.height > 0)
            compare(list.y, 36 + 12 + toolbar.height + 12)
        }

        function test_workspace_cards() {
            make(unlocked())
            const list = cards()
            compare(list.length, 2)
            compare(part(list[0], "vaultWorkspaceName").text, "Personal")
            compare(part(list[0], "vaultWorkspaceBadgeText").text, "V")
            verify(part(list[0], "vaultWorkspaceStorage").visible)
            verify(Qt.colorEqual(list[0].color, DesktopTheme.raised))
            verify(Qt.colorEqual(list[0].border.color, screen.accentColor))
            compare(part(list[1], "vaultWorkspaceBadgeText").text, "S")
            verify(!part(list[1], "vaultWorkspaceStorage").visible)
            verify(Qt.colorEqual(list[1].color, DesktopTheme.inset))
            verify(Qt.colorEqual(list[1].border.color, DesktopTheme.raised))
            compare(list[0].height, 72)

            mouseClick(list[1])
            compare(calls("vaultSelectWorkspace"), [["vaultSelectWorkspace", "share-b"]])
            // The open workspace's own card asks for nothing.
            mouseClick(list[0])
            compare(calls("vaultSelectWorkspace").length, 1)
        }

        function test_workspace_click_ignored_while_saving_settings() {
            make(unlocked())
            screen.settingsSavePending = true
            mouseClick(cards()[1])
            compare(calls("vaultSelectWorkspace"), [])
            screen.settingsSavePending = false
            mouseClick(cards()[1])
            compare(calls("vaultSelectWorkspace").length, 1)
        }

        function test_no_workspaces_hint_data() {
            return [
                { tag: "signed in, none", signedIn: true, count: 0, loading: false, shown: true },
                { tag: "loading", signedIn: true, count: 0, loading: true, shown: false },
                { tag: "signed out", signedIn: false, count: 0, loading: false, shown: false },
                { tag: "some", signedIn: true, count: 2, loading: false, shown: false }
            ]
        }

        function test_no_workspaces_hint(data) {
            make(unlocked({ signedIn: data.signedIn, vaultWorkspaceCount: data.count, vaultLoading: data.loading }))
            compare(item("vaultWorkspacesEmpty").visible, data.shown)
        }

        function test_entry_hint_data() {
            return [
                { tag: "empty folder", unlocked: true, count: 0, loading: false, search: false, text: "Empty folder" },
                { tag: "empty search", unlocked: true, count: 0, loading: false, search: true, text: "No matching Vault items" },
                { tag: "locked", unlocked: false, count: 0, loading: false, search: false, text: "" },
                { tag: "loading", unlocked: true, count: 0, loading: true, search: false, text: "" },
                { tag: "entries", unlocked: true, count: 3, loading: false, search: false, text: "" }
            ]
        }

        function test_entry_hint(data) {
            make(unlocked({ vaultUnlocked: data.unlocked, vaultEntryCount: data.count,
                            vaultLoading: data.loading, vaultSearchActive: data.search }))
            const hint = item("vaultEntriesEmpty")
            compare(hint.visible, data.text !== "")
            if (data.text !== "")
                compare(hint.text, data.text)
        }

        function test_row_look_data() {
            return [
                { tag: "plain file", id: "file-1", fill: "inset", border: "raised", mark: "F", markColor: "accent", nameColor: "ink" },
                { tag: "folder", id: "dir-1", fill: "inset", border: "raised", mark: "D", markColor: "info", nameColor: "ink" },
                { tag: "unreadable metadata", id: "file-2", fill: "inset", border: "raised", mark: "F", markColor: "accent", nameColor: "muted" },
                { tag: "pending delete", id: "file-3", fill: "dangerSurface", border: "dangerLine", mark: "F", markColor: "danger", nameColor: "danger" },
                { tag: "pending delete, selected", id: "file-3", selected: "file-3", fill: "raised", border: "accent", mark: "F", markColor: "danger", nameColor: "danger" },
                { tag: "pending delete, checked", id: "file-3", checked: ["file-3"], fill: "raised", border: "accent", mark: "F", markColor: "danger", nameColor: "danger" },
                { tag: "intake upload", id: "file-4", fill: "inset", border: "raised", mark: "VI", markColor: "warning", nameColor: "ink" },
                { tag: "selected file", id: "file-1", selected: "file-1", fill: "raised", border: "accent", mark: "F", markColor: "accent", nameColor: "ink" },
                { tag: "opening folder", id: "dir-1", pending: "dir-1", fill: "raised", border: "accent", mark: "D", markColor: "info", nameColor: "ink" }
            ]
        }

        function colour(name) {
            return name === "accent" ? screen.accentColor : DesktopTheme[name]
        }

        function test_row_look(data) {
            fill(data.selected, data.checked)
            make(unlocked({ vaultNavigationPending: data.pending !== undefined,
                            vaultPendingNavigationObjectId: data.pending || "" }))
            const r = row(data.id)
            compare(r.height, 64)
            verify(Qt.colorEqual(r.color, colour(data.fill)), "fill " + r.color)
            verify(Qt.colorEqual(r.border.color, colour(data.border)), "border " + r.border.color)
            compare(part(r, "entryRowMark").text, data.mark)
            verify(Qt.colorEqual(part(r, "entryRowMark").color, colour(data.markColor)))
            verify(Qt.colorEqual(part(r, "entryRowName").color, colour(data.nameColor)))
            compare(part(r, "entryRowOpening").visible, data.pending !== undefined)
        }

        function test_row_lines() {
            make(unlocked({ vaultNavigationPending: true, vaultPendingNavigationObjectId: "dir-1" }))
            compare(part(row("file-2"), "entryRowName").text, "Encrypted object")
            compare(part(row("file-1"), "entryRowDetail").text, "Quarterly")
            compare(part(row("dir-1"), "entryRowDetail").text, "Opening…")
            fake.vaultNavigationPending = false
            compare(part(row("dir-1"), "entryRowDetail").text, "Folder")
            compare(part(row("dir-1"), "entryRowOpening").visible, false)
        }

        function test_plain_click_waits_for_the_delay() {
            make(unlocked())
            mouseClick(row("file-1"))
            compare(calls("vaultSelectEntry"), [])
            compare(screen.pendingVaultEntrySelectionObjectId, "file-1")
            item("vaultEntrySelectionTimer").triggered()
            compare(calls("vaultSelectEntry"), [["vaultSelectEntry", "file-1"]])
        }

        function test_modifier_clicks_data() {
            return [
                { tag: "shift", modifiers: Qt.ShiftModifier, batch: false, call: "vaultSelectEntryRange" },
                { tag: "shift in batch mode", modifiers: Qt.ShiftModifier, batch: true, call: "vaultSelectEntryRange" },
                { tag: "shift with control", modifiers: Qt.ShiftModifier | Qt.ControlModifier, batch: false, call: "vaultSelectEntryRange" },
                { tag: "control", modifiers: Qt.ControlModifier, batch: false, call: "vaultToggleEntrySelection" },
                { tag: "meta", modifiers: Qt.MetaModifier, batch: false, call: "vaultToggleEntrySelection" },
                { tag: "plain in batch mode", modifiers: Qt.NoModifier, batch: true, call: "vaultToggleEntrySelection" }
            ]
        }

        function test_modifier_clicks(data) {
            make(unlocked({ vaultBatchSelectionMode: data.batch }))
            // A plain click waits; the modifier click cancels it before acting.
            if (!data.batch) {
                mouseClick(row("dir-1"))
                compare(screen.pendingVaultEntrySelectionObjectId, "dir-1")
            }
            mouseClick(row("file-1"), undefined, undefined, Qt.LeftButton, data.modifiers)
            compare(calls(data.call), [[data.call, "file-1"]])
            compare(screen.pendingVaultEntrySelectionObjectId, "")
            verify(!item("vaultEntrySelectionTimer").running)
            compare(calls("vaultSelectEntry"), [])
        }

        function test_double_click_opens_without_selecting() {
            make(unlocked())
            const r = row("file-1")
            mouseDoubleClickSequence(r)
            compare(calls("vaultOpenEntry"), [["vaultOpenEntry", "file-1"]])
            compare(screen.pendingVaultEntrySelectionObjectId, "")
            verify(!item("vaultEntrySelectionTimer").running)
            compare(calls("vaultSelectEntry"), [])
        }

        function test_double_click_while_navigating_data() {
            return [
                { tag: "another folder is ignored", id: "dir-1", opened: false },
                { tag: "a file still downloads", id: "file-1", opened: true }
            ]
        }

        function test_double_click_while_navigating(data) {
            make(unlocked({ vaultNavigationPending: true, vaultPendingNavigationObjectId: "dir-9" }))
            mouseDoubleClickSequence(row(data.id))
            compare(calls("vaultOpenEntry").length, data.opened ? 1 : 0)
        }

        function test_check_box_sets_the_new_state() {
            fill("", ["file-1"])
            make(unlocked({ vaultBatchSelectionMode: true }))
            const checked = part(row("file-1"), "entryRowCheck")
            const unchecked = part(row("dir-1"), "entryRowCheck")
            verify(checked.visible)
            compare(checked.width, 20)
            verify(checked.checked)
            mouseClick(unchecked)
            mouseClick(checked)
            compare(calls("vaultSetEntryChecked"),
                    [["vaultSetEntryChecked", "dir-1", true], ["vaultSetEntryChecked", "file-1", false]])
            // The box follows the model, never its own click.
            verify(!unchecked.checked)
            verify(checked.checked)
        }

        function test_check_box_hidden_and_locked() {
            make(unlocked())
            const box = part(row("file-1"), "entryRowCheck")
            verify(!box.visible)
            fake.vaultBatchSelectionMode = true
            verify(box.visible)
            verify(box.enabled)
            fake.vaultUnlocked = false
            verify(!box.enabled)
        }

        function test_error_banner() {
            make(unlocked())
            const banner = item("vaultBrowserErrorBanner")
            verify(!banner.visible)
            fake.vaultError = "That Vault item is no longer visible."
            verify(banner.visible)
            compare(findChild(banner, "vaultErrorBoxText").text, "That Vault item is no longer visible.")
            // The screen-wide box stays for the other panels.
            verify(!item("vaultErrorBox").visible)
        }

        function test_ten_thousand_entries_make_only_visible_delegates() {
            const many = []
            for (let i = 0; i < 10000; ++i)
                many.push({ object_id: "obj-" + i, name: "file " + i, type: "file", type_label: "File", metadata_available: true })
            compare(qmlTestSetup.setVaultEntryRows(many, "", []), 10000)
            make(unlocked({ vaultEntryCount: 10000 }))
            const made = rows().length
            verify(made > 0 && made < 60, "delegates " + made)
        }
        // A plain click selects a moment later and the selection card appears above the list;
        // the row under the pointer stays where it was, so a second click opens that row, unless
        // the card's room would hide it: then it lies just under the list's new top edge.
        function test_selection_card_leaves_the_clicked_row_in_place_data() {
            return [
                { tag: "short list", extra: 0, id: "file-1", moves: true },
                { tag: "long list, at the top", extra: 30, id: "file-1", moves: true },
                { tag: "long list, last row", extra: 30, id: "more-29", moves: false }
            ]
        }

        function test_selection_card_leaves_the_clicked_row_in_place(data) {
            const all = sampleEntries.slice()
            for (let i = 0; i < data.extra; ++i)
                all.push({ object_id: "more-" + i, name: "more " + i + ".txt", type: "file",
                           type_label: "Text", metadata_available: true, metadata_decrypted: true })
            qmlTestSetup.setVaultEntryRows(all, "", [])
            const detailRows = [{ label: "Type", value: "PDF", shortValue: "PDF", fullValue: "PDF",
                                  expandable: false, monospace: false, wrap: false }]
            make(unlocked({
                vaultEntryCount: all.length,
                standInVisibleEntries: all.map(e => e.object_id),
                standInResults: { vaultSelectEntry: true, vaultOpenEntry: true },
                standInEffects: { vaultSelectEntry: args => {
                    qmlTestSetup.setVaultEntryRows(all, args[0], [])
                    fake.vaultSelectedObjectDetailRows = detailRows
                    fake.vaultSelectedObjectName = args[0]
                    fake.vaultSelectedEntryIndex = all.findIndex(e => e.object_id === args[0])
                    fake.vaultSelectedObjectCount = 1
                } }
            }))
            const list = item("vaultEntryList")
            if (data.id !== "file-1") {
                list.positionViewAtEnd()
                waitForFrame(host.contentItem)
            }
            const before = row(data.id)
            const point = before.mapToItem(host.contentItem, before.width / 2, before.height / 2)
            mouseClick(host.contentItem, point.x, point.y)
            tryCompare(item("vaultSelectionDetails"), "visible", true)
            waitForFrame(host.contentItem)
            verify(item("vaultSelectionDetailsSlot").height > 40)
            const after = row(data.id)
            const moved = after.mapToItem(host.contentItem, after.width / 2, after.height / 2)
            const listTop = list.mapToItem(host.contentItem, 0, 0).y
            compare(moved.y, Math.max(point.y, listTop + after.height / 2))
            compare(moved.y !== point.y, data.moves)
            mouseDoubleClickSequence(host.contentItem, moved.x, moved.y)
            compare(calls("vaultOpenEntry"), [["vaultOpenEntry", data.id]])
        }
    }
}
