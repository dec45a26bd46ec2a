import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// The vault delete and restore dialog: opened only after a prepared action, its two modes
// swapping live, the second-factor block, a refused code refocused and selected, the busy
// state and the geometry.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultDeleteActionDialog"

        function settings(overrides) {
            return Object.assign({
                signedIn: true,
                vaultActiveWorkspaceId: "vault-a",
                vaultActiveWorkspaceName: "Workspace name",
                vaultSettingsLoaded: true,
                vaultSettingsDisplayName: "Finance",
                standInResults: { vaultPrepareVaultDeleteAction: true }
            }, overrides || {})
        }

        function deleteDialog() { return dialog("vaultDeleteActionDialog") }
        function part(name) {
            const found = findChild(deleteDialog().contentItem, name)
            verify(found, name)
            return found
        }
        function open() {
            screen.openVaultDeleteActionDialog()
            tryCompare(deleteDialog(), "opened", true)
        }

        function test_opens_only_when_prepared_data() {
            return [
                { tag: "prepared", prepared: true },
                { tag: "refused", prepared: false }
            ]
        }

        function test_opens_only_when_prepared(data) {
            make(settings({ standInResults: { vaultPrepareVaultDeleteAction: data.prepared } }))
            screen.openVaultDeleteActionDialog()
            compare(calls("vaultPrepareVaultDeleteAction").length, 1)
            if (data.prepared)
                tryCompare(deleteDialog(), "opened", true)
            else
                compare(deleteDialog().visible, false)
        }

        function test_modes_data() {
            return [
                { tag: "delete, no second factor", pending: false, mfa: false, title: "Delete Vault",
                  subtitle: "Use the normal soft delete grace period, or choose delete now to skip it.",
                  notice: "Soft delete lets you restore this later until the fully deleted timestamp is reached.",
                  toggle: true, block: false, hint: true, primary: "Continue" },
                { tag: "delete with a second factor", pending: false, mfa: true, title: "Delete Vault",
                  subtitle: "Use the normal soft delete grace period, or choose delete now to skip it.",
                  notice: "Soft delete lets you restore this later until the fully deleted timestamp is reached.",
                  toggle: true, block: true, hint: false, primary: "Continue" },
                { tag: "restore with a time", pending: true, at: "2027-01-18 10:00", mfa: true, title: "Restore Vault",
                  subtitle: "Cancel the pending deletion for this Vault.",
                  notice: "This Vault is pending deletion and will be fully deleted on 2027-01-18 10:00. Restoring it now cancels that deletion.",
                  toggle: false, block: false, hint: false, primary: "Restore" },
                { tag: "restore without a time", pending: true, at: "", mfa: false, title: "Restore Vault",
                  subtitle: "Cancel the pending deletion for this Vault.",
                  notice: "This Vault is pending deletion. Restoring it now cancels that deletion.",
                  toggle: false, block: false, hint: false, primary: "Restore" }
            ]
        }

        function test_modes(data) {
            make(settings({ vaultSettingsPendingDelete: data.pending, vaultDeleteActionRequiresMfa: data.mfa,
                            vaultSettingsFullyDeletedAt: data.at || "" }))
            open()
            compare(part("vaultDeleteActionTitle").text, data.title)
            compare(part("vaultDeleteActionSubtitle").text, data.subtitle)
            compare(part("vaultDeleteActionNotice").text, data.notice)
            compare(part("vaultDeleteNow").visible, data.toggle)
            compare(part("vaultDeleteMfaBlock").visible, data.block)
            compare(part("vaultDeleteMfaHint").visible, data.hint)
            compare(part("vaultDeleteActionPrimaryButton").text, data.primary)
            compare(part("vaultDeleteActionTarget").text, "Finance")
            compare(part("vaultDeleteMfaCredential").activeFocus, data.block)
        }

        function test_modes_swap_live() {
            make(settings())
            open()
            compare(part("vaultDeleteActionTitle").text, "Delete Vault")
            fake.vaultSettingsPendingDelete = true
            compare(part("vaultDeleteActionTitle").text, "Restore Vault")
            compare(part("vaultDeleteNow").visible, false)
            fake.vaultSettingsPendingDelete = false
            compare(part("vaultDeleteActionPrimaryButton").text, "Continue")
            // The agent's answer arrives after opening: the block shows, the focus stays.
            fake.vaultDeleteActionRequiresMfa = true
            verify(part("vaultDeleteMfaBlock").visible)
            compare(part("vaultDeleteMfaHint").visible, false)
            compare(part("vaultDeleteMfaCredential").activeFocus, false)
        }

        function test_target_falls_back_to_the_workspace() {
            make(settings({ vaultSettingsDisplayName: "" }))
            open()
            compare(part("vaultDeleteActionTarget").text, "Workspace name")
            compare(part("vaultDeleteActionTarget").textFormat, Text.PlainText)
        }

        function test_refused_code_is_refocused_and_selected() {
            make(settings({ vaultDeleteActionRequiresMfa: true }))
            fake.standInEffects = { vaultDeleteActiveVault: () => {
                fake.vaultAdminError = "Enter your 2FA code or recovery code."
            } }
            open()
            const field = part("vaultDeleteMfaCredential")
            field.text = "   "
            mouseClick(part("vaultDeleteActionPrimaryButton"))
            compare(calls("vaultDeleteActiveVault"), [["vaultDeleteActiveVault", false, "   "]])
            verify(deleteDialog().visible)
            verify(field.activeFocus)
            compare(field.selectedText, "   ")
            verify(part("vaultDeleteActionError").visible)
            compare(part("vaultDeleteActionError").text, "Enter your 2FA code or recovery code.")
        }

        function test_delete_calls_data() {
            return [
                { tag: "soft delete, no factor", mfa: false, now: false, code: "", expect: [false, ""] },
                { tag: "delete now with a code", mfa: true, now: true, code: "123456", expect: [true, "123456"] }
            ]
        }

        function test_delete_calls(data) {
            make(settings({ vaultDeleteActionRequiresMfa: data.mfa,
                            standInResults: { vaultPrepareVaultDeleteAction: true, vaultDeleteActiveVault: true } }))
            open()
            if (data.now)
                mouseClick(part("vaultDeleteNow"), 20, part("vaultDeleteNow").height / 2)
            compare(part("vaultDeleteNow").checked, data.now)
            if (data.code !== "") {
                part("vaultDeleteMfaCredential").forceActiveFocus()
                part("vaultDeleteMfaCredential").text = data.code
                keyClick(Qt.Key_Return)
            } else {
                mouseClick(part("vaultDeleteActionPrimaryButton"))
            }
            compare(calls("vaultDeleteActiveVault"), [["vaultDeleteActiveVault"].concat(data.expect)])
            tryCompare(deleteDialog(), "visible", false)
            // Reopening resets the switch and the code.
            open()
            compare(part("vaultDeleteNow").checked, false)
            compare(part("vaultDeleteMfaCredential").text, "")
        }

        function test_restore_sends_nothing_else() {
            make(settings({ vaultSettingsPendingDelete: true,
                            standInResults: { vaultPrepareVaultDeleteAction: true, vaultRestoreActiveVault: true } }))
            open()
            mouseClick(part("vaultDeleteActionPrimaryButton"))
            compare(calls("vaultRestoreActiveVault"), [["vaultRestoreActiveVault"]])
            compare(calls("vaultDeleteActiveVault"), [])
            tryCompare(deleteDialog(), "visible", false)
        }

        function test_busy_disables_but_escape_closes() {
            make(settings({ vaultDeleteActionRequiresMfa: true }))
            open()
            fake.vaultActionBusy = true
            compare(part("vaultDeleteActionCancelButton").enabled, false)
            compare(part("vaultDeleteNow").enabled, false)
            compare(part("vaultDeleteMfaCredential").enabled, false)
            compare(part("vaultDeleteActionPrimaryButton").enabled, false)
            keyClick(Qt.Key_Escape)
            tryCompare(deleteDialog(), "visible", false)
        }

        function test_geometry_data() {
            return [
                { tag: "wide", windowWidth: 1280, windowHeight: 800, width: 560 },
                { tag: "narrow", windowWidth: 400, windowHeight: 800, width: 360 },
                { tag: "smaller than the dialog", windowWidth: 300, windowHeight: 240, width: 284 }
            ]
        }

        function test_geometry(data) {
            make(settings({ vaultDeleteActionRequiresMfa: true }),
                 { windowWidth: data.windowWidth, windowHeight: data.windowHeight })
            open()
            compare(deleteDialog().width, data.width)
            verify(deleteDialog().height <= data.windowHeight - 16)
            compare(deleteDialog().x, Math.round((data.windowWidth - data.width) / 2))
        }

        function test_settings_footer_button() {
            make(settings())
            screen.activePanel = "settings"
            const button = item("settingsDeleteButton")
            compare(button.text, "Delete Vault")
            mouseClick(button)
            tryCompare(deleteDialog(), "opened", true)
            deleteDialog().close()
            tryCompare(deleteDialog(), "visible", false)
            fake.vaultSettingsPendingDelete = true
            compare(button.text, "Restore Vault")
            fake.vaultSettingsLoaded = false
            compare(button.visible, false)
        }
    }
}
