import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "TeamsTestSupport.js" as Support

// The Team Vaults card and the Remove Vault Access dialog.
Item {
    width: 1280
    height: 800

    TeamsTestCase {
        id: test
        name: "TeamVaultAccessSection"

        function vaults() {
            return [{ vault_id: "v-1", name: "Designs" }, { vault_id: "v-2", name: "Contracts" }]
        }
        function vaultMembers() {
            return [{ member_id: "m-2", email: "bea@example.test" }, { member_id: "m-3", email: "cy@example.test" }]
        }
        function entries() {
            return [
                { vault_id: "v-1", vault_name: "Designs", member_id: "m-2", member_email: "bea@example.test",
                  member_status: "active", team_role: "Manage Members", permission: "write", has_tmk_grant: true },
                { vault_id: "v-1", vault_name: "Designs", member_id: "m-3", member_email: "cy@example.test",
                  member_status: "invited", team_role: "Zazuv", permission: "read", has_tmk_grant: false },
                { vault_id: "v-2", vault_name: "Contracts", member_id: "m-2", member_email: "bea@example.test",
                  member_status: "active", team_role: "Manage Members", permission: "manage", has_tmk_grant: true }
            ]
        }
        function full(selectedVault) {
            return { vaults: vaults(), vaultMembers: vaultMembers(), entries: entries(),
                     selectedVault: selectedVault === undefined ? "v-1" : selectedVault }
        }

        function card() {
            const loader = item("teamVaultAccessSectionLoader")
            verify(loader.item)
            return loader.item
        }
        function part(name) {
            const found = findChild(card(), name)
            verify(found, name)
            return found
        }
        function rules() {
            return Support.findAll(card(), "teamVaultAccessRow")
        }
        function rulePart(row, name) {
            const found = findChild(row, name)
            verify(found, name)
            return found
        }

        function test_card_lives_with_the_session() {
            make(Support.teamState(), full())
            part("accessVaultSecretField").text = "correct horse"
            Support.pick(test, part("accessVaultMethod"), 1)
            Support.pick(test, part("grantPermissionCombo"), 2)
            compare(part("accessVaultMethod").displayText, "Recovery")
            compare(part("grantPermissionCombo").displayText, "Manage access")
            const secret = part("accessVaultSecretField")
            fake.signedIn = false
            compare(item("teamVaultAccessSectionLoader").item, null)
            compare(item("teamVaultAccessSectionLoader").visible, false)
            // The destroyed field let go of the secret.
            compare(secret ? secret.text || "" : "", "")
            fake.signedIn = true
            compare(part("accessVaultSecretField").text, "")
            compare(part("accessVaultSecretField").echoMode, TextInput.Password)
            compare(part("accessVaultSecretField").passwordMaskDelay, 700)
            compare(part("accessVaultMethod").displayText, "Password")
            compare(part("grantPermissionCombo").displayText, "Read only")
        }

        function test_states_data() {
            return [
                { tag: "no team", values: Support.privateState(), rows: {},
                  description: "Select a team workspace to manage team Vaults.", refresh: false, unlock: false,
                  grant: false },
                { tag: "manager", values: Support.teamState(), rows: full(),
                  description: "Grant member-specific Vault access and manage Vault permissions.", refresh: true,
                  refreshEnabled: true, unlock: true, grant: true },
                { tag: "no member management", values: Support.teamState({ activeWorkspaceCanManageTeamMembers: false }),
                  rows: {}, description: "Your role does not include team Vault access administration.",
                  refresh: true, refreshEnabled: false, unlock: true, grant: false },
                { tag: "not ready", values: Support.teamState({ activeWorkspaceAccessReady: false }), rows: {},
                  description: "Your role does not include team Vault access administration.",
                  refresh: true, refreshEnabled: false, unlock: true, grant: false },
                { tag: "loading", values: Support.teamState({ teamVaultAccessLoading: true }), rows: full(),
                  description: "Grant member-specific Vault access and manage Vault permissions.", refresh: true,
                  refreshEnabled: false, unlock: true, grant: true }
            ]
        }

        function test_states(data) {
            make(data.values, data.rows)
            compare(part("teamVaultAccessDescription").text, data.description)
            const refresh = part("teamVaultAccessRefresh")
            compare(refresh.visible, data.refresh)
            if (data.refresh)
                compare(refresh.enabled, data.refreshEnabled)
            if (data.refreshEnabled) {
                mouseClick(refresh)
                compare(calls("teamsRefreshVaultAccess").length, 1)
            }
            compare(part("teamVaultUnlockBlock").visible, data.unlock)
            compare(part("teamVaultGrantRow").visible, data.grant)
            if (data.unlock && !data.grant) {
                for (const name of ["accessVaultCombo", "accessVaultSecretField", "accessVaultMethod",
                                    "accessVaultUnlock", "accessVaultClearUnlock"])
                    compare(part(name).enabled, false, name)
                compare(part("accessVaultStatus").text, "Unlock is required only for new grants.")
            }
            if (data.tag !== "manager") {
                compare(part("teamVaultsEmpty").visible, false)
                compare(part("teamVaultRulesEmpty").visible, false)
            }
        }

        function test_empty_boxes_data() {
            return [
                { tag: "no vaults", rows: {}, vaults: true, rulesBox: false },
                { tag: "none chosen", rows: full(""), vaults: false, rulesBox: true,
                  text: "Select a team Vault to view access rules." },
                { tag: "chosen without rules", rows: { vaults: vaults(), vaultMembers: vaultMembers(), entries: [],
                                                       selectedVault: "v-2" },
                  vaults: false, rulesBox: true, text: "No access rules are configured for the selected team Vault." },
                { tag: "chosen with rules", rows: full(), vaults: false, rulesBox: false }
            ]
        }

        function test_empty_boxes(data) {
            make(Support.teamState(), data.rows)
            compare(part("teamVaultsEmpty").visible, data.vaults)
            compare(part("teamVaultRulesEmpty").visible, data.rulesBox)
            if (data.text)
                compare(part("teamVaultRulesEmptyText").text, data.text)
            const combo = part("accessVaultCombo")
            if (data.tag === "no vaults") {
                compare(combo.enabled, false)
                compare(combo.displayText, "Select team Vault")
                compare(part("accessVaultSecretField").enabled, false)
                compare(part("grantMemberCombo").enabled, false)
                compare(part("saveVaultAccessButton").enabled, false)
            }
            if (data.tag === "none chosen") {
                compare(combo.displayText, "Select team Vault")
                compare(part("accessVaultSecretField").enabled, true)
                part("accessVaultSecretField").text = "secret"
                compare(part("accessVaultUnlock").enabled, false)
                compare(part("grantMemberCombo").enabled, false)
                compare(part("grantPermissionCombo").enabled, false)
                compare(rules().length, 0)
            }
            fake.teamVaultAccessLoading = true
            compare(part("teamVaultsEmpty").visible, false)
            compare(part("teamVaultRulesEmpty").visible, false)
        }

        function test_vault_choice() {
            make(Support.teamState(), full())
            const combo = part("accessVaultCombo")
            compare(combo.currentIndex, 0)
            compare(combo.displayText, "Designs")
            Support.pick(test, combo, 1)
            compare(fake.teamVaultAccessSelectedVaultId, "v-2")
            // A change from elsewhere moves the choice and writes nothing back.
            fake.standInCalls = []
            fake.teamVaultAccessSelectedVaultId = "v-1"
            compare(combo.currentIndex, 0)
            fake.teamVaultAccessSelectedVaultId = "gone"
            compare(combo.currentIndex, -1)
            compare(combo.displayText, "Select team Vault")
            compare(fake.teamVaultAccessSelectedVaultId, "gone")
        }

        function test_unlock_data() {
            return [
                { tag: "password accepted", method: 0, value: "passphrase", result: true },
                { tag: "recovery accepted", method: 1, value: "recovery", result: true },
                { tag: "refused", method: 0, value: "passphrase", result: false }
            ]
        }

        function test_unlock(data) {
            make(Support.teamState(), full())
            const field = part("accessVaultSecretField")
            const unlock = part("accessVaultUnlock")
            compare(unlock.text, "Unlock Vault")
            compare(unlock.enabled, false)
            Support.pick(test, part("accessVaultMethod"), data.method)
            field.text = " my secret "
            compare(unlock.enabled, true)
            fake.standInResults = { teamsUnlockVaultAccess: data.result }
            mouseClick(unlock)
            compare(calls("teamsUnlockVaultAccess"), [["teamsUnlockVaultAccess", "v-1", " my secret ", data.value]])
            compare(field.text, data.result ? "" : " my secret ")
            // The look follows the controller's report only.
            compare(unlock.text, "Unlock Vault")
            fake.teamVaultAccessUnlocked = true
            fake.teamVaultAccessUnlockedVaultName = "Designs"
            compare(unlock.text, "Unlocked")
            compare(part("accessVaultStatus").text, "Unlocked: Designs")
            verify(Qt.colorEqual(part("accessVaultStatus").color, DesktopTheme.positive))
            field.text = "again"
            compare(unlock.enabled, true)
        }

        function test_clear_unlock_data() {
            return [
                { tag: "locked", unlocked: false, busy: false, enabled: false },
                { tag: "unlocked", unlocked: true, busy: false, enabled: true },
                { tag: "unlocked but busy", unlocked: true, busy: true, enabled: false }
            ]
        }

        function test_clear_unlock(data) {
            make(Support.teamState({ teamVaultAccessUnlocked: data.unlocked, teamsActionBusy: data.busy,
                                     teamVaultAccessUnlockedVaultName: "Designs" }), full())
            const clear = part("accessVaultClearUnlock")
            compare(clear.enabled, data.enabled)
            if (!data.enabled)
                return
            fake.standInEffects = { teamsClearVaultAccessUnlock: () => {
                fake.teamVaultAccessUnlocked = false
                fake.teamVaultAccessUnlockedVaultName = ""
            } }
            mouseClick(clear)
            compare(calls("teamsClearVaultAccessUnlock").length, 1)
            compare(part("accessVaultUnlock").text, "Unlock Vault")
            compare(part("accessVaultStatus").text, "Unlock is required only for new grants.")
        }

        function test_choice_texts() {
            make(Support.teamState(), full())
            const method = part("accessVaultMethod")
            compare(method.displayText, "Password")
            compare(Support.openListTexts(test, method), ["passphrase", "recovery"])
            const permission = part("grantPermissionCombo")
            compare(Support.openListTexts(test, permission), ["read", "write", "manage"])
            const shown = []
            for (let i = 0; i < 3; ++i) {
                permission.currentIndex = i
                shown.push(permission.displayText)
            }
            compare(shown, ["Read only", "Read and write", "Manage access"])
            compare(Support.openListTexts(test, part("accessVaultCombo")), ["Designs", "Contracts"])
            compare(Support.openListTexts(test, part("grantMemberCombo")), ["bea@example.test", "cy@example.test"])
            compare(rules().map(row => rulePart(row, "accessPermissionCombo").displayText),
                    ["Read and write", "Read only"])
        }

        function test_widths_data() {
            return [
                { tag: "759", width: 759, stacked: true, permissions: 178 },
                { tag: "760", width: 760, stacked: true, permissions: 218 },
                { tag: "899", width: 899, stacked: true, permissions: 218 },
                { tag: "900", width: 900, stacked: false, permissions: 218 }
            ]
        }

        function test_widths(data) {
            make(Support.teamState(), full(), { width: data.width })
            const block = part("teamVaultUnlockBlock")
            const combo = part("accessVaultCombo")
            const field = part("accessVaultSecretField")
            const method = part("accessVaultMethod")
            if (data.stacked) {
                tryCompare(combo, "width", block.width)
                tryCompare(field, "width", block.width)
                verify(method.y > field.y)
            } else {
                tryCompare(combo, "width", 720)
                tryCompare(field, "width", 560)
                compare(method.y, field.y)
                verify(method.x >= field.x + field.width)
            }
            compare(method.width, 164)
            tryCompare(part("grantPermissionCombo"), "width", data.permissions)
            tryCompare(rulePart(rules()[0], "accessPermissionCombo"), "width", data.permissions)
        }

        function test_save_access() {
            make(Support.teamState(), full())
            const save = part("saveVaultAccessButton")
            compare(part("grantMemberCombo").displayText, "bea@example.test")
            Support.pick(test, part("grantMemberCombo"), 1)
            Support.pick(test, part("grantPermissionCombo"), 1)
            fake.standInCalls = []
            mouseClick(save)
            compare(calls("teamsSaveVaultAccess"), [["teamsSaveVaultAccess", "v-1", "m-3", "write"]])
            compare(part("grantMemberCombo").currentIndex, 1)
            compare(part("grantPermissionCombo").currentIndex, 1)
        }

        function test_save_access_without_a_member() {
            make(Support.teamState(), full())
            const member = part("grantMemberCombo")
            member.currentIndex = -1
            compare(member.displayText, "Member")
            const save = part("saveVaultAccessButton")
            compare(save.enabled, true)
            fake.standInEffects = { teamsSaveVaultAccess: () => {
                fake.teamVaultAccessActionMessage = "Select a team Vault and member."
                fake.teamVaultAccessActionError = true
            } }
            mouseClick(save)
            compare(calls("teamsSaveVaultAccess"), [["teamsSaveVaultAccess", "v-1", "", "read"]])
            const banner = part("teamVaultAccessBanner")
            compare(banner.visible, true)
            compare(part("teamVaultAccessBannerText").text, "Select a team Vault and member.")
            verify(Qt.colorEqual(banner.color, DesktopTheme.dangerSurface))
            verify(Qt.colorEqual(part("teamVaultAccessBannerText").color, DesktopTheme.danger))
        }

        function test_rule_rows() {
            make(Support.teamState(), full())
            const list = rules()
            compare(list.length, 2)
            compare(list.map(row => rulePart(row, "teamVaultAccessTitle").text),
                    ["Designs  bea@example.test", "Designs  cy@example.test"])
            compare(list.map(row => rulePart(row, "teamVaultAccessDetail").text),
                    ["Active  Manage Members  Key grant ready", "Invited  Zazuv  Missing key grant"])
            verify(Qt.colorEqual(rulePart(list[0], "teamVaultAccessDetail").color, DesktopTheme.muted))
            verify(Qt.colorEqual(rulePart(list[1], "teamVaultAccessDetail").color, DesktopTheme.warning))
            // Picking the stored permission sends nothing; another pick sends it.
            const combo = rulePart(list[0], "accessPermissionCombo")
            fake.standInCalls = []
            Support.pick(test, combo, 1)
            compare(calls("teamsSaveVaultAccess"), [])
            Support.pick(test, combo, 2)
            compare(calls("teamsSaveVaultAccess"), [["teamsSaveVaultAccess", "v-1", "m-2", "manage"]])
            // A replaced list puts the stored permission back and sends nothing.
            fake.standInCalls = []
            qmlTestSetup.setTeamVaultAccessRows(entries(), "v-1")
            compare(rulePart(rules()[0], "accessPermissionCombo").currentIndex, 1)
            compare(fake.standInCalls, [])
        }

        function test_unknown_permission() {
            make(Support.teamState(), { vaults: vaults(), vaultMembers: vaultMembers(), selectedVault: "v-1",
                                        entries: [{ vault_id: "v-1", vault_name: "Designs", member_id: "m-2",
                                                    member_email: "bea@example.test", permission: "owner",
                                                    permission_label: "Owner", has_tmk_grant: true }] })
            const combo = rulePart(rules()[0], "accessPermissionCombo")
            compare(combo.displayText, "Read only")
            Support.pick(test, combo, 0)
            compare(calls("teamsSaveVaultAccess"), [["teamsSaveVaultAccess", "v-1", "m-2", "read"]])
        }

        function test_rows_follow_modify_and_busy() {
            make(Support.teamState(), { vaults: vaults(), vaultMembers: vaultMembers(), selectedVault: "v-1",
                                        entries: [Object.assign(entries()[0], { can_modify: false }), entries()[1]] })
            const list = rules()
            compare(rulePart(list[0], "accessPermissionCombo").enabled, false)
            compare(rulePart(list[0], "teamVaultAccessRemove").enabled, false)
            compare(rulePart(list[1], "teamVaultAccessRemove").enabled, true)
            fake.teamsActionBusy = true
            for (const name of ["accessVaultCombo", "accessVaultSecretField", "accessVaultMethod", "accessVaultUnlock",
                                "accessVaultClearUnlock", "grantMemberCombo", "grantPermissionCombo",
                                "saveVaultAccessButton"])
                compare(part(name).enabled, false, name)
            compare(rulePart(list[1], "accessPermissionCombo").enabled, false)
            compare(rulePart(list[1], "teamVaultAccessRemove").enabled, false)
        }

        function test_remove_dialog_data() {
            return [
                { tag: "accepted", result: true },
                { tag: "refused with a reason", result: false, reason: "Could not contact VorlenFile Agent.",
                  shown: "Could not contact VorlenFile Agent." },
                { tag: "refused without one", result: false, reason: "", shown: "Could not remove Vault access." }
            ]
        }

        function test_remove_dialog(data) {
            make(Support.teamState(), full())
            fake.standInResults = { teamsRemoveVaultAccess: data.result }
            fake.standInEffects = { teamsRemoveVaultAccess: () => {
                fake.teamVaultAccessActionMessage = data.reason || ""
                fake.teamVaultAccessActionError = !data.result
            } }
            const frame = dialog("removeVaultAccessDialog")
            mouseClick(rulePart(rules()[1], "teamVaultAccessRemove"))
            tryCompare(frame, "opened", true)
            compare(frame.width, 540)
            compare(inDialog(frame, "removeVaultAccessMessage").text, "Remove access for cy@example.test / Designs?")
            const box = inDialog(frame, "removeVaultAccessErrorBox")
            compare(box.visible, false)
            mouseClick(inDialog(frame, "removeVaultAccessConfirm"))
            compare(calls("teamsRemoveVaultAccess"), [["teamsRemoveVaultAccess", "v-1", "m-3"]])
            if (data.result) {
                tryCompare(frame, "visible", false)
                return
            }
            compare(frame.opened, true)
            compare(box.visible, true)
            compare(inDialog(frame, "removeVaultAccessErrorText").text, data.shown)
            if (data.reason !== "")
                compare(part("teamVaultAccessBannerText").text, data.reason)
            // The next attempt empties the error first.
            fake.standInResults = { teamsRemoveVaultAccess: true }
            fake.standInEffects = { teamsRemoveVaultAccess: () => compare(screen.removeVaultAccessError, "") }
            mouseClick(inDialog(frame, "removeVaultAccessConfirm"))
            tryCompare(frame, "visible", false)
            compare(screen.removeVaultAccessError, "")
        }

        function test_remove_dialog_error_goes_with_the_dialog_data() {
            return [ { tag: "cancel" }, { tag: "close" }, { tag: "escape" }, { tag: "outside" }, { tag: "next row" } ]
        }

        function test_remove_dialog_error_goes_with_the_dialog(data) {
            make(Support.teamState(), full())
            const frame = dialog("removeVaultAccessDialog")
            mouseClick(rulePart(rules()[0], "teamVaultAccessRemove"))
            tryCompare(frame, "opened", true)
            mouseClick(inDialog(frame, "removeVaultAccessConfirm"))
            compare(screen.removeVaultAccessError, "Could not remove Vault access.")
            fake.standInCalls = []
            if (data.tag === "next row") {
                screen.openRemoveVaultAccessDialog("v-1", "m-3", "cy@example.test", "Designs")
                compare(screen.removeVaultAccessError, "")
                compare(inDialog(frame, "removeVaultAccessMessage").text, "Remove access for cy@example.test / Designs?")
                frame.close()
            } else if (data.tag === "cancel") {
                mouseClick(inDialog(frame, "removeVaultAccessCancel"))
            } else if (data.tag === "close") {
                mouseClick(inDialog(frame, "teamsDialogClose"))
            } else if (data.tag === "escape") {
                keyClick(Qt.Key_Escape)
            } else {
                mouseClick(host.contentItem, 4, host.height - 4)
            }
            tryCompare(frame, "visible", false)
            compare(fake.standInCalls, [])
            compare(screen.removeVaultAccessError, "")
            compare(screen.pendingRemoveVaultAccessMemberId, data.tag === "next row" ? "m-3" : "m-2")
        }
    }
}
