import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// The screen's root: its height and delay rules, the delayed single-click selection, panel
// switching, the settings draft's tracking against the controller's signals, the workspace
// switch guarded by a dirty draft, trash retention, drops and the create-vault targets.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultWorkspace"

        function signedIn(overrides) {
            return Object.assign({
                signedIn: true,
                vaultActiveWorkspaceId: "vault-a",
                vaultSettingsLoaded: true,
                vaultSettingsRevision: 3,
                standInVisibleEntries: ["obj-a", "obj-b"],
                standInResults: { vaultSelectWorkspace: true, vaultRefreshPanel: true }
            }, overrides || {})
        }

        function timer() {
            return item("vaultEntrySelectionTimer")
        }

        function test_browser_panel_height_data() {
            return [
                { tag: "nothing known, panel at 100", available: 0, windowHeight: undefined, screenHeight: 0, y: 100, height: 794 },
                { tag: "nothing known, panel at 400", available: 0, windowHeight: 0, screenHeight: undefined, y: 400, height: 560 },
                { tag: "the content area", available: 1000, windowHeight: 700, screenHeight: 1200, y: 100, height: 894 },
                { tag: "the window without a content area", available: 0, windowHeight: 1100, screenHeight: 1200, y: 0, height: 1094 },
                { tag: "the screen without a window", available: -5, windowHeight: undefined, screenHeight: 1300, y: 0, height: 1294 },
                { tag: "a half rounds up", available: 900, windowHeight: 0, screenHeight: 0, y: 99.5, height: 795 },
                { tag: "below the floor", available: 500, windowHeight: 0, screenHeight: 0, y: 0, height: 560 }
            ]
        }

        function test_browser_panel_height(data) {
            make(signedIn())
            const basis = screen.browserPanelHeightBasis(data.available, data.windowHeight, data.screenHeight)
            compare(screen.browserPanelHeightFor(basis, data.y), data.height)
        }

        function test_browser_panel_height_follows_the_screen() {
            make(signedIn())
            // The browser panel registers itself and the height follows its place.
            const browser = item("browserPanel")
            compare(screen.browserPanelItem, browser)
            verify(browser.y > 0)
            // In its window: the window's height until the content area is known.
            compare(screen.browserPanelHeight, Math.max(560, 800 - browser.y - 6))
            compare(browser.height, screen.browserPanelHeight)
            screen.browserPanelItem = null
            compare(screen.browserPanelHeight, 800 - 6)
            screen.availableContentHeight = 700
            compare(screen.browserPanelHeight, 694)
            const panel = Qt.createQmlObject("import QtQuick\nItem { y: 200 }", screen)
            screen.browserPanelItem = panel
            compare(screen.browserPanelHeight, 560)
            screen.availableContentHeight = 1000
            compare(screen.browserPanelHeight, 794)
            screen.browserPanelItem = null
            panel.destroy()
        }

        function test_selection_delay_data() {
            return [
                { tag: "500", interval: 500, delay: 530 },
                { tag: "none", interval: 0, delay: 430 },
                { tag: "missing", interval: undefined, delay: 430 },
                { tag: "100", interval: 100, delay: 200 },
                { tag: "1000", interval: 1000, delay: 700 }
            ]
        }

        function test_selection_delay(data) {
            make(signedIn())
            compare(screen.vaultEntrySelectionDelayFor(data.interval), data.delay)
        }

        function test_selection_delay_is_the_timers() {
            make(signedIn())
            compare(screen.vaultEntrySelectionDelayMs,
                    screen.vaultEntrySelectionDelayFor(Qt.styleHints.mouseDoubleClickInterval))
            compare(timer().interval, screen.vaultEntrySelectionDelayMs)
            compare(timer().repeat, false)
        }

        function test_click_a_then_b_selects_only_b() {
            make(signedIn())
            screen.scheduleVaultEntrySelection("obj-a")
            verify(timer().running)
            screen.scheduleVaultEntrySelection("obj-b")
            compare(screen.pendingVaultEntrySelectionObjectId, "obj-b")
            verify(timer().running)
            compare(calls("vaultSelectEntry"), [])
            timer().triggered()
            compare(calls("vaultSelectEntry"), [["vaultSelectEntry", "obj-b"]])
            compare(screen.pendingVaultEntrySelectionObjectId, "")
        }

        function test_navigation_before_the_delay_selects_nothing() {
            make(signedIn())
            screen.scheduleVaultEntrySelection("obj-a")
            verify(timer().running)
            // The folder changes: the listing no longer holds the entry.
            fake.standInVisibleEntries = ["obj-c"]
            fake.vaultStateChanged()
            compare(screen.pendingVaultEntrySelectionObjectId, "")
            compare(timer().running, false)
            timer().triggered()
            compare(calls("vaultSelectEntry"), [])
        }

        function test_entry_gone_when_the_timer_fires() {
            make(signedIn())
            screen.scheduleVaultEntrySelection("obj-a")
            fake.standInVisibleEntries = []
            timer().triggered()
            compare(calls("vaultSelectEntry"), [])
            compare(screen.pendingVaultEntrySelectionObjectId, "")
        }

        function test_schedule_ignores_bad_ids_data() {
            return [
                { tag: "undefined", id: undefined },
                { tag: "null", id: null },
                { tag: "blank", id: "" },
                { tag: "spaces", id: "   " },
                { tag: "not listed", id: "obj-z" }
            ]
        }

        function test_schedule_ignores_bad_ids(data) {
            make(signedIn())
            screen.scheduleVaultEntrySelection(data.id)
            compare(screen.pendingVaultEntrySelectionObjectId, "")
            compare(timer().running, false)
        }

        function test_show_panel_cancels_and_refreshes_data() {
            return ["links", "activity", "settings", "vault_intake", "browser"].map(p => ({ tag: p, panel: p }))
        }

        function test_show_panel_cancels_and_refreshes(data) {
            make(signedIn())
            screen.scheduleVaultEntrySelection("obj-a")
            screen.showPanel(data.panel)
            compare(screen.activePanel, data.panel)
            compare(screen.pendingVaultEntrySelectionObjectId, "")
            compare(timer().running, false)
            compare(calls("vaultRefreshPanel"), [["vaultRefreshPanel", data.panel, false]])
            compare(screen.spacing, data.panel === "browser" ? 10 : 18)
        }

        function test_summary_collapse_follows_until_toggled() {
            make({ signedIn: false })
            compare(screen.vaultSummaryCollapsed, true)
            fake.signedIn = true
            compare(screen.vaultSummaryCollapsed, false)
            fake.vaultKeyMaterialUnlocked = true
            compare(screen.vaultSummaryCollapsed, true)
            fake.vaultKeyMaterialUnlocked = false
            screen.vaultSummaryCollapsed = true
            fake.signedIn = false
            fake.signedIn = true
            compare(screen.vaultSummaryCollapsed, true)
        }

        function test_digests_shorten_on_a_new_selection() {
            make(signedIn())
            screen.selectedDetailsShaExpanded = true
            fake.vaultSelectedObjectCount = 1
            fake.vaultSelectedObjectId = "obj-a"
            compare(screen.selectedDetailsShaExpanded, false)
            screen.selectedDetailsShaExpanded = true
            fake.vaultSelectedObjectsSummary = "1 file"
            compare(screen.selectedDetailsShaExpanded, false)
        }

        // A draft that was loaded at revision 3 for vault-a and then, optionally, typed into.
        // `shown`: the Settings page is open, so its draft fields exist.
        function loadedDraft(dirty, shown) {
            make(signedIn())
            if (shown)
                screen.showPanel("settings")
            screen.syncSettingsFields()
            compare(screen.settingsDraftWorkspaceId, "vault-a")
            compare(screen.settingsDraftRevision, 3)
            if (dirty) {
                screen.markSettingsDraftDirty()
                compare(screen.settingsDraftDirty, true)
            }
        }

        function test_mark_dirty_data() {
            return [
                { tag: "loaded and active", values: {}, dirty: true, workspace: "vault-a" },
                { tag: "settings not loaded", values: { vaultSettingsLoaded: false }, dirty: false, workspace: "" },
                { tag: "no active workspace", values: { vaultActiveWorkspaceId: "" }, dirty: false, workspace: "" },
                { tag: "a save pending", pending: true, values: {}, dirty: false, workspace: "" },
                { tag: "the draft of another vault", draftOf: "vault-b", values: {}, dirty: false, workspace: "vault-b" }
            ]
        }

        function test_mark_dirty(data) {
            make(signedIn(data.values))
            if (data.pending)
                screen.settingsSavePending = true
            if (data.draftOf)
                screen.settingsDraftWorkspaceId = data.draftOf
            screen.markSettingsDraftDirty()
            compare(screen.settingsDraftDirty, data.dirty)
            compare(screen.settingsDraftWorkspaceId, data.workspace)
        }

        function test_revision_change_data() {
            return [
                { tag: "clean draft refills", dirty: false, revision: 4, draftRevision: 4, notice: false, stillDirty: false },
                { tag: "dirty draft of the active vault gets the notice", dirty: true, revision: 4, draftRevision: 3, notice: true, stillDirty: true },
                { tag: "not loaded does nothing", dirty: true, loaded: false, revision: 4, draftRevision: 3, notice: false, stillDirty: true },
                { tag: "a save pending waits for it", dirty: true, savePending: true, revision: 4, draftRevision: 3, notice: false, stillDirty: true },
                { tag: "a discarding refresh waits for it", dirty: true, refreshDiscards: true, revision: 4, draftRevision: 3, notice: false, stillDirty: true }
            ]
        }

        function test_revision_change(data) {
            loadedDraft(data.dirty)
            if (data.loaded === false)
                fake.vaultSettingsLoaded = false
            if (data.savePending)
                screen.settingsSavePending = true
            if (data.refreshDiscards) {
                screen.settingsRefreshPending = true
                screen.settingsRefreshDiscardsDraft = true
            }
            fake.vaultSettingsRevision = data.revision
            compare(screen.settingsExternalUpdateAvailable, data.notice)
            compare(screen.settingsDraftDirty, data.stillDirty)
            compare(screen.settingsDraftRevision, data.draftRevision)
        }

        function test_save_finished_data() {
            return [
                { tag: "success refills", success: true, moved: true, notice: false, dirty: false, revision: 4 },
                { tag: "failure after the revision moved", success: false, moved: true, notice: true, dirty: true, revision: 3 },
                { tag: "failure, revision unchanged", success: false, moved: false, notice: false, dirty: true, revision: 3 },
                { tag: "not pending is ignored", success: true, notPending: true, moved: false, notice: false, dirty: true, revision: 3 }
            ]
        }

        function test_save_finished(data) {
            loadedDraft(true)
            screen.settingsSavePending = !data.notPending
            if (data.moved)
                fake.vaultSettingsRevision = 4
            fake.vaultSettingsSaveFinished(data.success)
            compare(screen.settingsSavePending, false)
            compare(screen.settingsExternalUpdateAvailable, data.notice)
            compare(screen.settingsDraftDirty, data.dirty)
            compare(screen.settingsDraftRevision, data.revision)
        }

        function test_refresh_data() {
            return [
                { tag: "clean, success refills", dirty: false, discard: false, success: true, moved: true, notice: false, dirty_after: false, revision: 4 },
                { tag: "dirty, discarding success refills", dirty: true, discard: true, success: true, moved: true, notice: false, dirty_after: false, revision: 4 },
                { tag: "dirty, keeping success gives the notice", dirty: true, discard: false, success: true, moved: false, notice: true, dirty_after: true, revision: 3 },
                { tag: "dirty, failure after a move", dirty: true, discard: true, success: false, moved: true, notice: true, dirty_after: true, revision: 3 },
                { tag: "dirty, failure without a move", dirty: true, discard: true, success: false, moved: false, notice: false, dirty_after: true, revision: 3 }
            ]
        }

        function test_refresh(data) {
            loadedDraft(data.dirty)
            screen.performVaultSettingsRefresh(data.discard)
            compare(calls("vaultRefreshPanel"), [["vaultRefreshPanel", "settings", true]])
            verify(screen.settingsRefreshPending)
            compare(screen.settingsRefreshDiscardsDraft, data.discard)
            // A second request while one is out is ignored.
            screen.performVaultSettingsRefresh(false)
            compare(calls("vaultRefreshPanel").length, 1)
            if (data.moved) {
                fake.vaultSettingsRevision = 4
                // Waiting for a discarding refresh, or a clean draft refilled at once.
            }
            fake.vaultSettingsRefreshFinished(data.success)
            compare(screen.settingsRefreshPending, false)
            compare(screen.settingsRefreshDiscardsDraft, false)
            compare(screen.settingsExternalUpdateAvailable, data.notice)
            compare(screen.settingsDraftDirty, data.dirty_after)
            compare(screen.settingsDraftRevision, data.revision)
        }

        function test_refresh_reported_failed_before_the_call_returns() {
            loadedDraft(true)
            fake.standInResults = { vaultRefreshPanel: false }
            fake.standInEffects = { vaultRefreshPanel: () => {
                verify(screen.settingsRefreshPending)
                fake.vaultSettingsRevision = 5
                fake.vaultSettingsRefreshFinished(false)
            } }
            screen.performVaultSettingsRefresh(true)
            compare(screen.settingsRefreshPending, false)
            compare(screen.settingsRefreshDiscardsDraft, false)
            compare(screen.settingsExternalUpdateAvailable, true)
            compare(screen.settingsDraftDirty, true)
        }

        function test_refresh_not_sent_clears_the_flags() {
            loadedDraft(false)
            fake.standInResults = { vaultRefreshPanel: false }
            screen.performVaultSettingsRefresh(true)
            compare(screen.settingsRefreshPending, false)
            compare(screen.settingsRefreshDiscardsDraft, false)
        }

        function test_refresh_request_asks_first_with_a_dirty_draft() {
            loadedDraft(true)
            const reload = dialog("settingsReloadDiscardDialog")
            screen.requestVaultSettingsRefresh()
            tryCompare(reload, "opened", true)
            compare(reload.titleText, "Reload Vault settings?")
            compare(reload.messageText,
                    "Reloading will replace your unsaved changes with the latest settings from the Agent.")
            compare(reload.confirmText, "Discard and Reload")
            compare(reload.cancelText, "Keep Editing")
            compare(reload.destructive, true)
            compare(calls("vaultRefreshPanel"), [])
            reload.cancelled()
            reload.close()
            compare(calls("vaultRefreshPanel"), [])
            screen.requestVaultSettingsRefresh()
            tryCompare(reload, "opened", true)
            reload.confirmed()
            compare(calls("vaultRefreshPanel"), [["vaultRefreshPanel", "settings", true]])
            verify(screen.settingsRefreshDiscardsDraft)
        }

        function test_sign_out_clears_and_a_late_save_is_ignored() {
            loadedDraft(true, true)
            screen.settingsSavePending = true
            screen.settingsRefreshPending = true
            screen.settingsRefreshDiscardsDraft = true
            screen.pendingSettingsWorkspaceId = "vault-b"
            screen.settingsExternalUpdateAvailable = true
            fake.vaultSettingsRevision = 9
            fake.signedIn = false
            compare(screen.settingsSavePending, false)
            compare(screen.settingsRefreshPending, false)
            compare(screen.settingsRefreshDiscardsDraft, false)
            compare(screen.pendingSettingsWorkspaceId, "")
            compare(screen.settingsDraftWorkspaceId, "")
            compare(screen.settingsDraftDirty, false)
            compare(screen.settingsExternalUpdateAvailable, false)
            compare(screen.settingsDraftRevision, 9)
            fake.vaultSettingsDisplayName = "Renamed"
            fake.vaultSettingsSaveFinished(true)
            compare(screen.settingsDraftWorkspaceId, "")
            verify(screen.settingsDisplayName.text !== "Renamed")
        }

        function test_another_active_vault_clears_the_tracking() {
            loadedDraft(true)
            fake.vaultActiveWorkspaceId = "vault-b"
            fake.vaultStateChanged()
            compare(screen.settingsDraftWorkspaceId, "")
            compare(screen.settingsDraftDirty, false)
        }

        function test_switch_with_a_clean_draft() {
            loadedDraft(false)
            screen.requestVaultWorkspaceSelection("vault-b")
            compare(calls("vaultSelectWorkspace"), [["vaultSelectWorkspace", "vault-b"]])
            compare(screen.settingsDraftWorkspaceId, "")
        }

        function test_switch_ignores_data() {
            return [
                { tag: "undefined", id: undefined },
                { tag: "null", id: null },
                { tag: "blank", id: "" },
                { tag: "the active vault", id: "vault-a" },
                { tag: "a save pending", id: "vault-b", savePending: true }
            ]
        }

        function test_switch_ignores(data) {
            loadedDraft(true)
            if (data.savePending)
                screen.settingsSavePending = true
            screen.requestVaultWorkspaceSelection(data.id)
            screen.performVaultWorkspaceSelection(data.savePending ? "" : data.id)
            compare(calls("vaultSelectWorkspace"), [])
            compare(dialog("settingsWorkspaceDiscardDialog").visible, false)
            compare(screen.settingsDraftDirty, true)
        }

        function test_dirty_switch_asks_first_data() {
            return [
                { tag: "keep editing", confirm: false, accepted: true },
                { tag: "discard, switch accepted", confirm: true, accepted: true },
                { tag: "discard, switch refused", confirm: true, accepted: false }
            ]
        }

        function test_dirty_switch_asks_first(data) {
            loadedDraft(true)
            fake.standInResults = { vaultSelectWorkspace: data.accepted }
            const discard = dialog("settingsWorkspaceDiscardDialog")
            screen.requestVaultWorkspaceSelection("vault-b")
            tryCompare(discard, "opened", true)
            compare(screen.pendingSettingsWorkspaceId, "vault-b")
            compare(discard.titleText, "Discard settings changes?")
            compare(discard.messageText,
                    "Switching Vaults will discard the unsaved settings changes for this Vault.")
            compare(discard.confirmText, "Discard and Switch")
            compare(discard.cancelText, "Keep Editing")
            compare(discard.destructive, true)
            compare(calls("vaultSelectWorkspace"), [])
            if (data.confirm)
                discard.confirmed()
            else
                discard.cancelled()
            discard.close()
            compare(screen.pendingSettingsWorkspaceId, "")
            compare(calls("vaultSelectWorkspace"), data.confirm ? [["vaultSelectWorkspace", "vault-b"]] : [])
            const cleared = data.confirm && data.accepted
            compare(screen.settingsDraftDirty, !cleared)
            compare(screen.settingsDraftWorkspaceId, cleared ? "" : "vault-a")
        }

        function test_confirmation_geometry_data() {
            return [
                { tag: "wide window", windowWidth: 1280, width: 520 },
                { tag: "narrow window", windowWidth: 500, width: 452 },
                { tag: "window narrower than the floor", windowWidth: 360, width: 320 },
                { tag: "window smaller than the dialog", windowWidth: 300, width: 284 }
            ]
        }

        function test_confirmation_geometry(data) {
            make(signedIn(), { windowWidth: data.windowWidth })
            for (const name of ["settingsWorkspaceDiscardDialog", "settingsReloadDiscardDialog"]) {
                const found = dialog(name)
                openDialog(found)
                compare(found.width, data.width, name)
                compare(found.x, Math.round((data.windowWidth - data.width) / 2), name)
                compare(found.y, Math.round((800 - found.height) / 2), name)
                found.cancelled()
                found.close()
                tryCompare(found, "visible", false)
            }
        }

        function test_retention_index_data() {
            return [
                { tag: "7", days: 7, prune: true, index: 0 },
                { tag: "14", days: 14, prune: true, index: 1 },
                { tag: "30", days: 30, prune: true, index: 2 },
                { tag: "90", days: 90, prune: true, index: 3 },
                { tag: "60 shows 14", days: 60, prune: true, index: 1 },
                { tag: "0", days: 0, prune: true, index: 4 },
                { tag: "negative", days: -3, prune: true, index: 4 },
                { tag: "auto-prune off", days: 30, prune: false, index: 4 }
            ]
        }

        function test_retention_index(data) {
            make(signedIn({ vaultSyncTrashRetentionDays: data.days, vaultSyncTrashAutoPruneEnabled: data.prune }))
            compare(screen.vaultSyncTrashRetentionIndex(), data.index)
        }

        function test_retention_call_order_data() {
            return [
                { tag: "never", days: 0, calls: [["setVaultSyncTrashAutoPruneEnabled", false], ["setVaultSyncTrashRetentionDays", 0]] },
                { tag: "30 days", days: 30, calls: [["setVaultSyncTrashRetentionDays", 30], ["setVaultSyncTrashAutoPruneEnabled", true]] }
            ]
        }

        function test_retention_call_order(data) {
            make(signedIn())
            screen.applyVaultSyncTrashRetention(data.days)
            compare(fake.standInCalls, data.calls)
        }

        function test_drop_has_urls_data() {
            return [
                { tag: "no event", drop: undefined, result: false },
                { tag: "null event", drop: null, result: false },
                { tag: "its own flag, true", drop: { hasUrls: true, urls: [] }, result: true },
                { tag: "its own flag, false", drop: { hasUrls: false, urls: ["file:///a"] }, result: false },
                { tag: "a url list", drop: { urls: ["file:///a"] }, result: true },
                { tag: "an empty list", drop: { urls: [] }, result: false },
                { tag: "no list", drop: {}, result: false }
            ]
        }

        function test_drop_has_urls(data) {
            make(signedIn())
            compare(screen.dropHasUrls(data.drop), data.result)
        }

        function test_url_strings_data() {
            return [
                { tag: "missing", urls: undefined, result: [] },
                { tag: "null", urls: null, result: [] },
                { tag: "null and undefined skipped", urls: ["file:///a", null, undefined, "file:///b%20c"],
                  result: ["file:///a", "file:///b%20c"] },
                { tag: "url values", urls: [Qt.resolvedUrl("file:///x/y")], result: ["file:///x/y"] }
            ]
        }

        function test_url_strings(data) {
            make(signedIn())
            compare(screen.urlStringsFromDrop(data.urls), data.result)
        }

        function test_help_text() {
            make(signedIn())
            compare(screen.maxUploadSizeHelpText(),
                    "Use B, KB, MB, GB, KiB, MiB, or GiB. Examples: 500 MB, 500 MiB, 1.5 GB. Decimal units use 1000. Binary units use 1024.")
        }

        function targets() {
            return [
                { workspaceId: "private_workspace", name: "Private Workspace", kind: "private", badge: "Private",
                  roleLabel: "Personal", isOwner: false, detail: "Personal", requiresUnlockedKeyMaterial: false,
                  searchText: "private team" },
                { workspaceId: "team-1", name: "Design Team", kind: "team", badge: "Team", roleLabel: "Owner",
                  isOwner: true, detail: "3 members", requiresUnlockedKeyMaterial: true, searchText: "design team owner" },
                { workspaceId: "team-2", name: "Ops (a+b)", kind: "team", badge: "Team", roleLabel: "Member",
                  isOwner: false, detail: "Region EU", requiresUnlockedKeyMaterial: true },
                { workspaceId: "team-3", name: "Finance", kind: "team", badge: "Team", roleLabel: "Admin",
                  isOwner: false, detail: "", requiresUnlockedKeyMaterial: true, searchText: "" }
            ]
        }

        function listedIds() {
            const model = screen.createVaultFilteredTeamTargets
            const ids = []
            for (let i = 0; i < model.count; ++i)
                ids.push(model.get(i).workspaceId)
            return ids
        }

        function test_team_filter_data() {
            return [
                { tag: "no query", query: "", ids: ["team-1", "team-2", "team-3"] },
                { tag: "blanks and capitals", query: "  TEAM ", ids: ["team-1"] },
                { tag: "only blanks", query: "   ", ids: ["team-1", "team-2", "team-3"] },
                { tag: "pattern characters are plain", query: "(a+b)", ids: ["team-2"] },
                { tag: "a dot is plain", query: ".", ids: [] },
                { tag: "without search text: name, detail, role", query: "eu member", ids: ["team-2"] },
                { tag: "empty search text falls back", query: "finance  admin", ids: ["team-3"] },
                { tag: "private never listed", query: "private", ids: [] }
            ]
        }

        function test_team_filter(data) {
            make(signedIn({ vaultCreateTargets: targets() }))
            screen.createVaultTeamQuery = data.query
            screen.rebuildCreateVaultTeamTargets()
            compare(listedIds(), data.ids)
            compare(screen.createVaultTeamTargetCount(), 3)
        }

        function test_team_rows_carry_the_eight_keys() {
            make(signedIn({ vaultCreateTargets: targets() }))
            screen.rebuildCreateVaultTeamTargets()
            const row = screen.createVaultFilteredTeamTargets.get(0)
            compare(row.workspaceId, "team-1")
            compare(row.name, "Design Team")
            compare(row.kind, "team")
            compare(row.badge, "Team")
            compare(row.roleLabel, "Owner")
            compare(row.isOwner, true)
            compare(row.detail, "3 members")
            compare(row.requiresUnlockedKeyMaterial, true)
            compare(row.searchText, undefined)
        }

        function test_selected_target_data() {
            return [
                { tag: "a team", targets: "all", selected: "team-2", id: "team-2", kind: "team", privateId: "private_workspace" },
                { tag: "empty falls back", targets: "all", selected: "", id: "private_workspace", kind: "private", privateId: "private_workspace" },
                { tag: "vanished choice, built-in target", targets: "none", selected: "team-9", id: "team-9", kind: "private", privateId: "private_workspace" }
            ]
        }

        function test_selected_target(data) {
            make(signedIn({ vaultCreateTargets: data.targets === "all" ? targets() : [] }))
            screen.createVaultSelectedTargetId = data.selected
            compare(screen.selectedCreateVaultTeamId(), data.id)
            compare(screen.selectedCreateVaultTarget().kind, data.kind)
            compare(screen.privateCreateVaultTarget().workspaceId, data.privateId)
            compare(screen.selectedCreateVaultIsPrivate(), data.kind !== "team")
        }

        function test_built_in_private_target() {
            make(signedIn())
            screen.createVaultSelectedTargetId = "gone"
            const target = screen.selectedCreateVaultTarget()
            compare(target.workspaceId, "private_workspace")
            compare(target.name, "Private Workspace")
            compare(target.badge, "Private")
            compare(target.roleLabel, "Personal")
            compare(target.isOwner, false)
            compare(target.detail, "Create a personal Vault in your private workspace.")
            compare(target.requiresUnlockedKeyMaterial, false)
            compare(screen.createVaultTeamTargetCount(), 0)
        }

        function test_normalize_falls_back() {
            make(signedIn({ vaultCreateTargets: targets() }))
            screen.createVaultSelectedTargetId = "team-3"
            screen.normalizeCreateVaultTarget()
            compare(screen.createVaultSelectedTargetId, "team-3")
            screen.createVaultSelectedTargetId = "team-gone"
            screen.normalizeCreateVaultTarget()
            compare(screen.createVaultSelectedTargetId, "private_workspace")
        }

        function test_key_material_needs_data() {
            return [
                { tag: "private, locked", selected: "private_workspace", unlocked: false, bootstrap: true, unlock: false },
                { tag: "private, unlocked", selected: "private_workspace", unlocked: true, bootstrap: false, unlock: false },
                { tag: "team, locked", selected: "team-1", unlocked: false, bootstrap: false, unlock: true },
                { tag: "team, unlocked", selected: "team-1", unlocked: true, bootstrap: false, unlock: false }
            ]
        }

        function test_key_material_needs(data) {
            make(signedIn({ vaultCreateTargets: targets(), vaultKeyMaterialUnlocked: data.unlocked }))
            screen.createVaultSelectedTargetId = data.selected
            compare(screen.createVaultNeedsBootstrap(), data.bootstrap)
            compare(screen.createVaultNeedsUnlockedMaterial(), data.unlock)
        }
    }
}
