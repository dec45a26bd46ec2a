import QtQuick
import QtQuick.Controls
import QtTest
import VorlenFile.Desktop 254.0

// The settings panel with its Branding and Vault Intake cards: filling the sixteen fields,
// marking the draft dirty, saving them in order, the overwrite question, the enabling rules,
// the logo buttons and the column breakpoints.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultSettingsPanel"

        function loaded(overrides) {
            return Object.assign({
                signedIn: true,
                vaultActiveWorkspaceId: "vault-a",
                vaultActiveWorkspaceName: "Finance <b>2026</b>",
                vaultSettingsLoaded: true,
                vaultSettingsRevision: 2,
                vaultSettingsDisplayName: "Finance <b>2026</b>",
                vaultSettingsVersioningEnabled: true,
                vaultSettingsKeepRevisionCount: 12,
                vaultSettingsVaultIntake: true,
                vaultBrandingEnabled: true,
                vaultBrandingDisplayName: "ACME",
                vaultIntakeInstructions: "Upload here",
                vaultIntakeRequireSenderNote: true,
                vaultIntakeRequireAccessCode: true,
                vaultIntakeAccessCodeConfigured: true,
                vaultIntakeRequireHumanVerification: true,
                vaultIntakeAutoExpire: true,
                vaultIntakeExpireAfterDays: 45,
                vaultIntakeNotifyOnUpload: true,
                vaultIntakeNotifyTargetsText: "a@example.com\nb@example.com",
                vaultIntakeAllowDirectoryUploads: true,
                vaultIntakeMaxUploadSizeText: "500.0 MiB",
                standInResults: { vaultSaveSettings: true, vaultRefreshPanel: true }
            }, overrides || {})
        }

        function showSettings(values, options) {
            make(values, options)
            screen.activePanel = "settings"
            waitForFrame(host.contentItem)
            return item("vaultSettingsPanel")
        }

        function expectedSave(overrides) {
            const values = Object.assign({
                name: "Finance <b>2026</b>", versioning: true, keep: 12, branding: true, brandingName: "ACME",
                instructions: "Upload here", senderNote: true, accessCode: true, code: "", human: true,
                autoExpire: true, days: 45, notify: true, targets: "a@example.com\nb@example.com",
                directories: true, maxUpload: "500.0 MiB"
            }, overrides || {})
            return ["vaultSaveSettings", values.name, values.versioning, values.keep, values.branding,
                    values.brandingName, values.instructions, values.senderNote, values.accessCode, values.code,
                    values.human, values.autoExpire, values.days, values.notify, values.targets,
                    values.directories, values.maxUpload]
        }

        function test_fill_and_save_in_order() {
            showSettings(loaded())
            compare(screen.settingsDraftDirty, false)
            compare(screen.settingsDraftWorkspaceId, "vault-a")
            compare(item("settingsSubtitle").text, "Finance <b>2026</b>")
            compare(item("settingsSubtitle").textFormat, Text.PlainText)
            compare(item("settingsSubtitle").color, DesktopTheme.muted)
            compare(item("settingsVaultIntakeAccessCodeValue").placeholderText, "Leave blank to keep current access code")
            compare(item("settingsVaultIntakeAccessCodeValue").echoMode, TextInput.Password)
            compare(item("settingsVaultIntakeAccessCodeValue").passwordMaskDelay, 700)
            mouseClick(item("settingsSaveButton"))
            compare(calls("vaultSaveSettings"), [expectedSave()])
            verify(screen.settingsSavePending)
            compare(item("settingsSaveButton").text, "Saving")
            compare(item("settingsDisplayName").enabled, false)
            compare(item("settingsRefreshButton").enabled, false)
            fake.vaultSettingsDisplayName = "Saved"
            fake.vaultSettingsSaveFinished(true)
            compare(item("settingsSaveButton").text, "Save Settings")
            compare(item("settingsDisplayName").text, "Saved")
        }

        // Made on its first showing and then kept: a typed draft survives a visit elsewhere.
        function test_made_when_first_shown_and_the_draft_kept() {
            make(loaded())
            compare(findChild(screen, "vaultSettingsPanel"), null)
            compare(screen.settingsDisplayName, null)
            screen.showPanel("settings")
            waitForFrame(host.contentItem)
            const panel = item("vaultSettingsPanel")
            compare(item("settingsDisplayName").text, "Finance <b>2026</b>")
            item("settingsDisplayName").text = "Draft name"
            verify(screen.settingsDraftDirty)
            screen.showPanel("links")
            compare(panel.visible, false)
            screen.showPanel("settings")
            compare(item("vaultSettingsPanel"), panel)
            compare(item("settingsDisplayName").text, "Draft name")
            verify(screen.settingsDraftDirty)
        }

        function test_fill_rules_data() {
            return [
                { tag: "zero counts rise to 1", values: { vaultSettingsKeepRevisionCount: 0, vaultIntakeExpireAfterDays: 0 }, keep: 1, days: 1 },
                { tag: "negative counts rise to 1", values: { vaultSettingsKeepRevisionCount: -4, vaultIntakeExpireAfterDays: -1 }, keep: 1, days: 1 },
                { tag: "stored counts", values: {}, keep: 12, days: 45 }
            ]
        }

        function test_fill_rules(data) {
            showSettings(loaded(data.values))
            compare(item("settingsKeepRevisions").value, data.keep)
            compare(item("settingsVaultIntakeExpireDays").value, data.days)
        }

        function test_access_code_always_emptied() {
            showSettings(loaded())
            const code = item("settingsVaultIntakeAccessCodeValue")
            code.forceActiveFocus()
            keyClick(Qt.Key_S)
            compare(code.text, "s")
            verify(screen.settingsDraftDirty)
            screen.syncSettingsFields()
            compare(code.text, "")
            compare(screen.settingsDraftDirty, false)
            fake.vaultIntakeAccessCodeConfigured = false
            compare(code.placeholderText, "Access code")
        }

        function test_typing_marks_dirty_and_the_subtitle_says_so() {
            showSettings(loaded())
            const name = item("settingsDisplayName")
            name.forceActiveFocus()
            keyClick(Qt.Key_X)
            verify(screen.settingsDraftDirty)
            compare(item("settingsSubtitle").text, "Finance <b>2026</b> - Unsaved changes")
            compare(item("settingsSubtitle").color, DesktopTheme.warning)
            // Typing the old text back does not make it clean again.
            keyClick(Qt.Key_Backspace)
            verify(screen.settingsDraftDirty)
        }

        function test_switches_and_boxes_mark_dirty_data() {
            return [
                { tag: "versioning", name: "settingsVersioning", kind: "switch" },
                { tag: "branding", name: "settingsBrandingEnabled", kind: "switch" },
                { tag: "sender note", name: "settingsVaultIntakeSenderNote", kind: "switch" },
                { tag: "directory uploads", name: "settingsVaultIntakeDirectoryUploads", kind: "switch" },
                { tag: "keep revisions", name: "settingsKeepRevisions", kind: "box" },
                { tag: "expire days", name: "settingsVaultIntakeExpireDays", kind: "box" }
            ]
        }

        function test_switches_and_boxes_mark_dirty(data) {
            showSettings(loaded())
            const control = item(data.name)
            if (data.kind === "switch") {
                control.checked = !control.checked
                compare(screen.settingsDraftDirty, false)
                mouseClick(control, 20, control.height / 2)
            } else {
                control.value = control.value + 1
                compare(screen.settingsDraftDirty, false)
                mouseClick(findChild(control, "vaultSettingsSpinBoxUp"))
            }
            verify(screen.settingsDraftDirty)
        }

        function test_overwrite_question() {
            showSettings(loaded())
            item("settingsDisplayName").text = "Mine"
            fake.vaultSettingsRevision = 3
            verify(screen.settingsExternalUpdateAvailable)
            verify(item("settingsNewerBanner").visible)
            compare(item("settingsDisplayName").text, "Mine")
            const overwrite = dialog("settingsOverwriteDialog")
            mouseClick(item("settingsSaveButton"))
            tryCompare(overwrite, "opened", true)
            compare(overwrite.titleText, "Overwrite newer settings?")
            compare(overwrite.messageText,
                    "The settings changed after you started editing. Saving will overwrite those newer values with your draft.")
            compare(overwrite.confirmText, "Overwrite and Save")
            compare(overwrite.cancelText, "Keep Editing")
            overwrite.cancelled()
            overwrite.close()
            compare(calls("vaultSaveSettings"), [])
            mouseClick(item("settingsSaveButton"))
            tryCompare(overwrite, "opened", true)
            overwrite.confirmed()
            overwrite.close()
            compare(calls("vaultSaveSettings"), [expectedSave({ name: "Mine" })])
        }

        function test_save_not_sent_clears_pending() {
            showSettings(loaded({ standInResults: { vaultSaveSettings: false } }))
            item("settingsDisplayName").text = "  "
            mouseClick(item("settingsSaveButton"))
            compare(calls("vaultSaveSettings").length, 1)
            compare(screen.settingsSavePending, false)
            verify(screen.settingsDraftDirty)
            compare(item("settingsDisplayName").text, "  ")
        }

        function test_not_loaded() {
            showSettings(loaded({ vaultSettingsLoaded: false }))
            compare(item("settingsSubtitle").text, "Owner settings for the selected Vault")
            verify(item("settingsLoadHint").visible)
            compare(item("settingsDisplayName").enabled, false)
            compare(item("settingsSaveButton").enabled, false)
            item("settingsDisplayName").text = "typed"
            compare(screen.settingsDraftDirty, false)
            fake.vaultAdminError = "Could not contact VorlenFile Agent."
            compare(item("settingsLoadHint").visible, false)
            fake.vaultAdminError = ""
            fake.vaultAdminLoading = true
            compare(item("settingsLoadHint").visible, false)
            compare(item("settingsRefreshButton").text, "Loading")
            compare(item("settingsRefreshButton").enabled, false)
        }

        function test_dependent_inputs_data() {
            return [
                { tag: "keep revisions needs versioning", toggle: "settingsVersioning", input: "settingsKeepRevisions" },
                { tag: "display name needs branding", toggle: "settingsBrandingEnabled", input: "settingsBrandingDisplay" },
                { tag: "emails need notify", toggle: "settingsVaultIntakeNotify", input: "settingsVaultIntakeNotifyTargets" },
                { tag: "code needs access code", toggle: "settingsVaultIntakeAccessCode", input: "settingsVaultIntakeAccessCodeValue" },
                { tag: "days need auto-expire", toggle: "settingsVaultIntakeAutoExpire", input: "settingsVaultIntakeExpireDays" }
            ]
        }

        function test_dependent_inputs(data) {
            showSettings(loaded())
            verify(item(data.input).enabled)
            item(data.toggle).checked = false
            compare(item(data.input).enabled, false)
        }

        function test_disabled_emails_are_still_sent() {
            showSettings(loaded())
            item("settingsVaultIntakeNotify").checked = false
            compare(item("settingsVaultIntakeNotifyTargets").text, "a@example.com\nb@example.com")
            mouseClick(item("settingsSaveButton"))
            compare(calls("vaultSaveSettings"), [expectedSave({ notify: false })])
        }

        function test_hidden_intake_card_still_sends_its_fields() {
            showSettings(loaded({ vaultSettingsVaultIntake: false }))
            compare(item("vaultIntakeSettingsCard").visible, false)
            mouseClick(item("settingsSaveButton"))
            compare(calls("vaultSaveSettings"), [expectedSave()])
        }

        function test_logo_buttons_data() {
            return [
                { tag: "branding stored on", values: {}, upload: true, remove: false },
                { tag: "branding only in the draft", values: { vaultBrandingEnabled: false }, draftOn: true, upload: false, remove: false },
                { tag: "a logo with branding off", values: { vaultBrandingEnabled: false, vaultBrandingHasLogo: true }, upload: false, remove: true },
                { tag: "busy", values: { vaultBrandingHasLogo: true, vaultActionBusy: true }, upload: false, remove: false }
            ]
        }

        function test_logo_buttons(data) {
            showSettings(loaded(data.values))
            if (data.draftOn) {
                item("settingsBrandingEnabled").checked = true
                verify(item("settingsBrandingDisplay").enabled)
            }
            compare(item("vaultBrandingUploadLogoButton").enabled, data.upload)
            compare(item("vaultBrandingRemoveLogoButton").enabled, data.remove)
            if (data.remove) {
                item("settingsDisplayName").text = "dirty"
                mouseClick(item("vaultBrandingRemoveLogoButton"))
                compare(calls("vaultRemoveBrandingLogo").length, 1)
                // Logo details are not fields: no refill and no banner.
                fake.vaultBrandingLogoText = "No logo uploaded"
                fake.vaultStateChanged()
                verify(screen.settingsDraftDirty)
                compare(screen.settingsExternalUpdateAvailable, false)
            }
            if (data.upload) {
                const logo = dialog("brandingLogoDialog")
                mouseClick(item("vaultBrandingUploadLogoButton"))
                tryCompare(logo, "visible", true)
                logo.close()
                tryCompare(logo, "visible", false)
            }
        }

        function test_logo_line_is_plain() {
            showSettings(loaded({ vaultBrandingLogoText: "<img src='https://x/'> - 12.0 KiB" }))
            const line = item("vaultBrandingLogoLine")
            compare(line.text, "<img src='https://x/'> - 12.0 KiB")
            compare(line.textFormat, Text.PlainText)
        }

        function test_pending_delete_notice_data() {
            return [
                { tag: "with a date", at: "2027-01-18 10:00", text: "This Vault is pending deletion and will be fully deleted on 2027-01-18 10:00. Restore it to cancel deletion." },
                { tag: "without a date", at: "", text: "This Vault is pending deletion. Restore it to cancel deletion." }
            ]
        }

        function test_pending_delete_notice(data) {
            showSettings(loaded({ vaultSettingsPendingDelete: true, vaultSettingsFullyDeletedAt: data.at }))
            verify(item("settingsPendingDeleteNotice").visible)
            compare(item("settingsPendingDeleteText").text, data.text)
            fake.vaultSettingsLoaded = false
            compare(item("settingsPendingDeleteNotice").visible, false)
        }

        function test_columns_data() {
            return [
                { tag: "1120", width: 1120, grid: 2, rules: 2, limits: 3 },
                { tag: "1119", width: 1119, grid: 2, rules: 2, limits: 2 },
                { tag: "820", width: 820, grid: 2, rules: 2, limits: 2 },
                { tag: "819", width: 819, grid: 1, rules: 1, limits: 2 },
                { tag: "760", width: 760, grid: 1, rules: 1, limits: 2 },
                { tag: "759", width: 759, grid: 1, rules: 1, limits: 1 }
            ]
        }

        function test_columns(data) {
            showSettings(loaded(), { windowWidth: data.width })
            compare(screen.width, data.width)
            compare(item("settingsGrid").columns, data.grid)
            compare(item("vaultIntakeRuleGrid").columns, data.rules)
            compare(item("vaultIntakeLimitGrid").columns, data.limits)
            // The Sync Trash card is the grid's third card, as wide as its column.
            const slot = item("settingsSyncTrashSlot")
            verify(slot.visible)
            compare(slot.width, item("settingsGeneralCard").width)
            compare(slot.height, item("vaultSyncTrashCard").implicitHeight)
        }

        function test_refresh_button() {
            showSettings(loaded())
            mouseClick(item("settingsRefreshButton"))
            compare(calls("vaultRefreshPanel").slice(-1), [["vaultRefreshPanel", "settings", true]])
            compare(item("settingsRefreshButton").text, "Loading")
        }

        function test_size_help() {
            showSettings(loaded())
            const help = item("vaultIntakeMaxUploadHelpButton")
            compare(help.ToolTip.text, screen.maxUploadSizeHelpText())
            mouseMove(help)
            tryCompare(help, "hovered", true)
            verify(help.ToolTip.visible)
        }
    }
}
