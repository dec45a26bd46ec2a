import QtQuick
import QtQuick.Controls
import QtTest
import VorlenFile.Desktop 254.0

// The settings panel's Sync Trash card on the real controller, its state published by the
// scripted agent: the summary, the retention menu and the two requests a choice sends, and
// when its buttons may act.
VaultSyncTestCase {
    id: test
    name: "VaultSyncTrashCard"

    function card() { return item("vaultSyncTrashCard") }
    function combo() { return item("settingsVaultSyncTrashRetentionCombo") }

    function trash(extra) {
        const made = enabledState({ trash_bytes: 1536, trash_files: 2, trash_batches: 1,
                                    trash_batch_list: [{ batch_id: "20260101-101500", label: "1 Jan 2026 10:15",
                                                         relativePaths: ["notes/a.txt", "b.txt"] }],
                                    trash_retention_days: 14, trash_auto_prune_enabled: true })
        for (const key in extra || {})
            made[key] = extra[key]
        return made
    }

    function showCard(sync) {
        make(sync)
        screen.showPanel("settings")
        tryVerify(() => findChild(screen, "vaultSyncTrashCard") !== null)
        waitForFrame(host.contentItem)
        verify(card().visible)
        return card()
    }

    // Picks the menu's entry as a user does: open the list, click the row.
    function pick(index) {
        const box = combo()
        mouseClick(box)
        tryCompare(box.popup, "opened", true)
        const list = box.popup.contentItem
        tryVerify(() => list.itemAtIndex(index) !== null)
        mouseClick(list.itemAtIndex(index))
        tryCompare(box.popup, "visible", false)
    }

    function test_retention_shown_data() {
        return [
            { tag: "45 days", days: 45, prune: true, text: "14 days" },
            { tag: "30 days, pruning off", days: 30, prune: false, text: "Never" },
            { tag: "0 days", days: 0, prune: true, text: "Never" },
            { tag: "7 days", days: 7, prune: true, text: "7 days" },
            { tag: "90 days", days: 90, prune: true, text: "90 days" }
        ]
    }

    function test_retention_shown(data) {
        showCard(trash({ trash_retention_days: data.days, trash_auto_prune_enabled: data.prune }))
        compare(combo().displayText, data.text)
        compare(combo().width, 140)
    }

    // Off goes first so no prune runs at 0 days; a period goes first so none runs at the old one.
    function test_retention_choice_data() {
        return [
            { tag: "never", index: 4, methods: ["vault.sync.trash.setAutoPrune", "vault.sync.trash.setRetentionDays"],
              prune: [{ enabled: false }], days: [{ days: 0 }] },
            { tag: "90 days", index: 3, methods: ["vault.sync.trash.setRetentionDays", "vault.sync.trash.setAutoPrune"],
              prune: [{ enabled: true }], days: [{ days: 90 }] },
            { tag: "14 days over a stored 45", index: 1,
              methods: ["vault.sync.trash.setRetentionDays", "vault.sync.trash.setAutoPrune"],
              prune: [{ enabled: true }], days: [{ days: 14 }] }
        ]
    }

    function test_retention_choice(data) {
        showCard(trash({ trash_retention_days: 45 }))
        pick(data.index)
        compare(requests("vault.sync.trash.setAutoPrune", 1), data.prune)
        compare(requests("vault.sync.trash.setRetentionDays", 1), data.days)
        compare(methodsUnder("vault.sync.trash.set"), data.methods)
        // Shown at once; then what the agent stores.
        compare(combo().currentIndex, data.index)
        publish(trash({ trash_retention_days: data.days[0].days, trash_auto_prune_enabled: data.prune[0].enabled }))
        compare(combo().currentIndex, data.index)
        publish(trash({ trash_retention_days: 30, trash_auto_prune_enabled: true }))
        compare(combo().displayText, "30 days")
    }

    function test_summary_and_error() {
        showCard(trash({ trash_error: "<b>Could not read</b> the sync trash." }))
        compare(item("settingsVaultSyncTrashSummary").text, "1.5 KiB in 2 file(s), 1 batch(es)")
        const error = item("settingsVaultSyncTrashError")
        verify(error.visible)
        compare(error.text, "<b>Could not read</b> the sync trash.")
        compare(error.textFormat, Text.PlainText)
        verify(Qt.colorEqual(error.color, DesktopTheme.danger))
        screenshot("vault-sync-trash-card-error")
        publish(trash({ trash_bytes: 0, trash_files: 0, trash_batches: 0, trash_batch_list: [] }))
        compare(item("settingsVaultSyncTrashSummary").text, "Sync trash empty")
        verify(!error.visible)
    }

    // Each row: the state, then Retention, Refresh, Restore and Empty enabled or not.
    function test_enabled_data() {
        return [
            { tag: "with a batch", sync: trash({}), summary: "1.5 KiB in 2 file(s), 1 batch(es)",
              enabled: [true, true, true, true] },
            { tag: "no batch", sync: trash({ trash_bytes: 0, trash_files: 0, trash_batches: 0, trash_batch_list: [] }),
              summary: "Sync trash empty", enabled: [true, true, false, false] },
            { tag: "busy", sync: trash({ busy: true }), summary: "1.5 KiB in 2 file(s), 1 batch(es)",
              enabled: [false, false, false, false] },
            { tag: "sync off", sync: syncState({ trash_batches: 1 }), summary: "Vault Sync is not enabled",
              enabled: [false, false, false, false] }
        ]
    }

    function test_enabled(data) {
        showCard(data.sync)
        compare(item("settingsVaultSyncTrashSummary").text, data.summary)
        const names = ["settingsVaultSyncTrashRetentionCombo", "settingsVaultSyncTrashRefresh",
                       "settingsVaultSyncTrashRestore", "settingsVaultSyncTrashEmpty"]
        for (let i = 0; i < names.length; ++i)
            compare(item(names[i]).enabled, data.enabled[i], names[i])
        screenshot("vault-sync-trash-card-" + data.tag.replace(/ /g, "-"))
    }

    // The draft's save and reload belong to the other cards.
    function test_draft_work_leaves_the_card_alone() {
        showCard(trash({}))
        screen.settingsSavePending = true
        screen.settingsRefreshPending = true
        for (const name of ["settingsVaultSyncTrashRetentionCombo", "settingsVaultSyncTrashRefresh",
                            "settingsVaultSyncTrashRestore", "settingsVaultSyncTrashEmpty"])
            verify(item(name).enabled, name)
        compare(combo().displayText, "14 days")
        screen.settingsSavePending = false
        screen.settingsRefreshPending = false
    }

    function test_refresh() {
        showCard(trash({}))
        mouseClick(item("settingsVaultSyncTrashRefresh"))
        compare(requests("vault.sync.trash.refresh", 1), [{}])
    }

    // "Restore" asks for a fresh list and opens the restore dialog, which asks again.
    function test_restore_opens_the_dialog() {
        showCard(trash({}))
        mouseClick(item("settingsVaultSyncTrashRestore"))
        const dialog = screen.dialogNamed("vaultSyncTrashRestoreDialog")
        tryCompare(dialog, "opened", true)
        compare(requests("vault.sync.trash.refresh", 2).length, 2)
        screenshot("vault-sync-trash-card-restore-dialog")
        dialog.close()
        tryCompare(dialog, "visible", false)
    }

    function test_empty_opens_the_dialog() {
        showCard(trash({}))
        mouseClick(item("settingsVaultSyncTrashEmpty"))
        const dialog = screen.dialogNamed("vaultSyncTrashEmptyDialog")
        tryCompare(dialog, "opened", true)
        compare(requests("vault.sync.trash.refresh", 1).length, 1)
        compare(qmlTestSetup.agentRequests("vault.sync.trash.empty").length, 0)
        dialog.close()
        tryCompare(dialog, "visible", false)
    }

    function test_hidden_without_workspace() {
        make(trash({}), { vault: { selected_workspace_id: "", workspaces: [] } })
        screen.showPanel("settings")
        tryVerify(() => findChild(screen, "vaultSyncTrashCard") !== null)
        verify(!card().visible)
        verify(!item("settingsSyncTrashSlot").visible)
    }
}
