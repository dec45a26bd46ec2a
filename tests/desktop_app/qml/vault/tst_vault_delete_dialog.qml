import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// The delete dialog in its two modes: titles, summary, warnings, the hidden switch that still
// sends delete now, the button rule, and the mode returning to normal on every close.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultDeleteDialog"

        function values(overrides) {
            return Object.assign({ signedIn: true, vaultUnlocked: true, vaultActiveCanWrite: true,
                                   vaultSelectedObjectCount: 1, vaultSelectedObjectsSummary: "<b>report</b>.pdf" },
                                 overrides || {})
        }
        function part(name) {
            const found = findChild(dialog("deleteDialog").contentItem, name)
            verify(found, name)
            return found
        }

        readonly property string normalWarning: "Normal deletion keeps synced local copies until the server grace period expires. Delete now moves the corresponding local files and complete folder trees, including unsynced changes, to Sync Trash immediately."

        function test_texts_data() {
            return [
                { tag: "normal one", nowOnly: false, count: 1, title: "Delete Item", button: "Delete", warning: normalWarning },
                { tag: "normal several", nowOnly: false, count: 3, title: "Delete Items", button: "Delete", warning: normalWarning },
                { tag: "now one", nowOnly: true, count: 1, title: "Delete Item Now?", button: "Delete Now",
                  warning: "Delete now permanently removes this item from Vault and cannot be undone. Its synced local copy or complete folder tree, including unsynced changes, will be moved to Sync Trash immediately." },
                { tag: "now several", nowOnly: true, count: 2, title: "Delete Items Now?", button: "Delete Now",
                  warning: "Delete now permanently removes these items from Vault and cannot be undone. Synced local copies and complete folder trees, including unsynced changes, will be moved to Sync Trash immediately." }
            ]
        }

        function test_texts(data) {
            make(values({ vaultSelectedObjectCount: data.count,
                          vaultSelectedObjectsSummary: data.count > 1 ? data.count + " items selected" : "<b>report</b>.pdf" }))
            screen.openDeleteDialog(data.nowOnly)
            settle(dialog("deleteDialog"))
            compare(part("deleteTitle").text, data.title)
            compare(part("deleteSummary").text, data.count > 1 ? data.count + " items selected" : "<b>report</b>.pdf")
            compare(part("deleteSummary").textFormat, Text.PlainText)
            compare(part("deleteWarning").text, data.warning)
            compare(part("deleteConfirm").text, data.button)
            compare(part("deleteNow").visible, !data.nowOnly)
        }

        function test_button_rule_data() {
            return [
                { tag: "normal", nowOnly: false, enabled: true },
                { tag: "normal busy", nowOnly: false, busy: true, enabled: false },
                { tag: "normal read-only", nowOnly: false, canWrite: false, enabled: false },
                { tag: "normal nothing", nowOnly: false, count: 0, enabled: false },
                { tag: "now all pending", nowOnly: true, allPending: true, enabled: true },
                { tag: "now not all pending", nowOnly: true, allPending: false, enabled: false }
            ]
        }

        function test_button_rule(data) {
            make(values({ vaultActionBusy: data.busy === true, vaultActiveCanWrite: data.canWrite !== false,
                          vaultSelectedObjectCount: data.count === undefined ? 1 : data.count,
                          vaultSelectedAllPendingDelete: data.allPending === true }))
            screen.openDeleteDialog(data.nowOnly)
            settle(dialog("deleteDialog"))
            compare(part("deleteConfirm").enabled, data.enabled)
        }

        function test_sends_and_mode_resets_data() {
            return [
                { tag: "normal off", nowOnly: false, toggle: false, sent: false },
                { tag: "normal switched on", nowOnly: false, toggle: true, sent: true },
                { tag: "delete now only", nowOnly: true, toggle: false, sent: true }
            ]
        }

        function test_sends_and_mode_resets(data) {
            make(values({ vaultSelectedAllPendingDelete: true, standInResults: { vaultDeleteSelected: true } }))
            const d = dialog("deleteDialog")
            screen.openDeleteDialog(data.nowOnly)
            settle(d)
            if (data.toggle)
                mouseClick(part("deleteNow"))
            mouseClick(part("deleteConfirm"))
            compare(calls("vaultDeleteSelected"), [["vaultDeleteSelected", data.sent]])
            tryCompare(d, "visible", false)
            compare(d.deleteNowOnly, false)
        }

        function test_normal_mode_starts_with_switch_off() {
            make(values({ vaultSelectedAllPendingDelete: true }))
            const d = dialog("deleteDialog")
            screen.openDeleteDialog(true)
            settle(d)
            compare(d.deleteNowSwitch.checked, true)
            keyClick(Qt.Key_Escape)
            tryCompare(d, "visible", false)
            compare(d.deleteNowOnly, false)
            screen.openDeleteDialog(false)
            settle(d)
            compare(d.deleteNowSwitch.checked, false)
        }

        function test_refusal_keeps_it_open() {
            make(values({ standInResults: { vaultDeleteSelected: false } }))
            const d = dialog("deleteDialog")
            screen.openDeleteDialog(false)
            settle(d)
            mouseClick(part("deleteConfirm"))
            compare(calls("vaultDeleteSelected").length, 1)
            verify(d.visible)
        }
    }
}
