import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "../teams/TeamsTestSupport.js" as Support

// The create-vault dialog: a blank form on every opening, the targets and their count, the
// unlock-material box and the unlock banner, the Create button's rule, the seventeen
// arguments in order, a team change while open, and the geometry.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "CreateVaultDialog"

        function teams(count) {
            const rows = [{ workspaceId: "private_workspace", name: "Private Workspace", kind: "private", badge: "Private",
                            roleLabel: "Personal", isOwner: false, detail: "Create a personal Vault in your private workspace.",
                            requiresUnlockedKeyMaterial: false }]
            for (let i = 1; i <= count; ++i)
                rows.push({ workspaceId: "team-" + i, name: "Team " + i + (i === 2 ? " <b>bold</b>" : ""), kind: "team",
                            badge: "Team", roleLabel: i === 1 ? "Owner" : "Member", isOwner: i === 1,
                            detail: "members " + i, requiresUnlockedKeyMaterial: true })
            return rows
        }

        function createDialog() { return dialog("createVaultDialog") }
        function part(name) {
            const found = findChild(createDialog().contentItem, name)
            verify(found, name)
            return found
        }
        function open() {
            createDialog().open()
            tryCompare(createDialog(), "opened", true)
        }

        function test_opening_refreshes_teams_and_resets() {
            make({ signedIn: true, vaultCreateTargets: teams(2) })
            open()
            compare(calls("teamsRefresh").length, 1)
            verify(part("createVaultNameField").activeFocus)
            part("createVaultNameField").text = "typed"
            part("createVaultRecoveryField").text = "alpha bravo"
            part("createVaultIntake").checked = true
            part("createVaultIntakeHuman").checked = false
            part("createVaultIntakeExpireDays").value = 90
            screen.createVaultSelectedTargetId = "team-1"
            screen.createVaultAdvancedVaultIntakeOpen = true
            createDialog().close()
            tryCompare(createDialog(), "visible", false)
            open()
            compare(part("createVaultNameField").text, "")
            compare(part("createVaultRecoveryField").text, "")
            compare(part("createVaultIntake").checked, false)
            compare(part("createVaultIntakeHuman").checked, true)
            compare(part("createVaultIntakeExpireDays").value, 30)
            compare(screen.createVaultSelectedTargetId, "private_workspace")
            compare(screen.createVaultAdvancedVaultIntakeOpen, false)
        }

        function test_no_team_refresh_while_loading_or_signed_out_data() {
            return [
                { tag: "loading", values: { signedIn: true, teamsLoading: true } },
                { tag: "signed out", values: { signedIn: false } }
            ]
        }

        function test_no_team_refresh_while_loading_or_signed_out(data) {
            make(data.values)
            open()
            compare(calls("teamsRefresh").length, 0)
        }

        function test_team_count_and_search_data() {
            return [
                { tag: "none", count: 0, text: "Private only", search: false, none: true },
                { tag: "one", count: 1, text: "1 team", search: false, none: false },
                { tag: "three", count: 3, text: "3 teams", search: false, none: false },
                { tag: "five", count: 5, text: "5 teams", search: false, none: false },
                { tag: "six", count: 6, text: "6 teams", search: true, none: false },
                { tag: "loading", count: 3, loading: true, text: "Refreshing", search: false, none: false }
            ]
        }

        function test_team_count_and_search(data) {
            make({ signedIn: true, vaultCreateTargets: teams(data.count), teamsLoading: data.loading === true })
            open()
            compare(part("createVaultTeamCount").text, data.text)
            compare(part("createVaultTeamSearchField").visible, data.search)
            compare(part("createVaultNoTeams").visible, data.none)
            compare(part("createVaultTeamList").count, data.count)
            if (!data.search)
                return
            part("createVaultTeamSearchField").text = "no such team"
            compare(screen.createVaultTeamQuery, "no such team")
            compare(part("createVaultTeamList").count, 0)
            verify(part("createVaultNoTeamMatch").visible)
            verify(part("createVaultPrivateCard").visible)
        }

        function test_targets_and_key_material_data() {
            return [
                { tag: "private, locked", target: "private_workspace", unlocked: false, box: true, banner: false,
                  subtitle: "Private Workspace - key material locked", title: "Private Vault capabilities" },
                { tag: "team, locked", target: "team-1", unlocked: false, box: false, banner: true,
                  subtitle: "Team 1 - key material locked", title: "Team Vault capabilities" },
                { tag: "team, unlocked", target: "team-1", unlocked: true, box: false, banner: false,
                  subtitle: "Team 1 - key material unlocked", title: "Team Vault capabilities" },
                { tag: "private, unlocked", target: "private_workspace", unlocked: true, box: false, banner: false,
                  subtitle: "Private Workspace - key material unlocked", title: "Private Vault capabilities" }
            ]
        }

        function test_targets_and_key_material(data) {
            make({ signedIn: true, vaultCreateTargets: teams(3), vaultKeyMaterialUnlocked: data.unlocked })
            open()
            if (data.target !== "private_workspace") {
                const list = part("createVaultTeamList")
                tryVerify(() => list.itemAtIndex(0) !== null)
                mouseClick(list.itemAtIndex(0))
            }
            compare(screen.createVaultSelectedTargetId, data.target)
            compare(part("createVaultUnlockMaterialBox").visible, data.box)
            compare(part("createVaultUnlockBanner").visible, data.banner)
            compare(part("createVaultSubtitle").text, data.subtitle)
            compare(part("createVaultCapabilitiesTitle").text, data.title)
            part("createVaultNameField").text = "New vault"
            compare(part("createVaultCreateButton").enabled, !data.box && !data.banner)
            if (data.banner) {
                mouseClick(part("createVaultUnlockButton"))
                tryCompare(dialog("unlockDialog"), "opened", true)
                verify(createDialog().visible)
            }
        }

        function test_bootstrap_rule() {
            make({ signedIn: true, vaultCreateTargets: teams(0),
                   standInResults: { vaultGenerateRecoveryPhrase: "alpha bravo charlie delta echo foxtrot golf hotel" } })
            open()
            const create = part("createVaultCreateButton")
            const copy = part("createVaultCopyPhraseButton")
            part("createVaultNameField").text = "Mine"
            compare(create.enabled, false)
            compare(copy.enabled, false)
            part("createVaultPasswordField").text = "secret one"
            compare(part("createVaultPasswordMismatch").visible, false)
            part("createVaultConfirmField").text = "secret two"
            verify(part("createVaultPasswordMismatch").visible)
            compare(part("createVaultPasswordMismatch").text, "Vault passwords do not match.")
            part("createVaultConfirmField").text = "secret one"
            compare(part("createVaultPasswordMismatch").visible, false)
            compare(create.enabled, false)
            compare(part("createVaultPasswordField").echoMode, TextInput.Password)
            compare(part("createVaultPasswordField").passwordMaskDelay, 700)
            mouseClick(part("createVaultGeneratePhraseButton"))
            compare(part("createVaultRecoveryField").text, "alpha bravo charlie delta echo foxtrot golf hotel")
            compare(part("createVaultRecoveryField").readOnly, true)
            verify(copy.enabled)
            mouseClick(copy)
            compare(calls("vaultCopyRecoveryPhrase"), [["vaultCopyRecoveryPhrase", "alpha bravo charlie delta echo foxtrot golf hotel"]])
            verify(create.enabled)
            // A failed generation leaves the phrase.
            fake.standInResults = {}
            mouseClick(part("createVaultGeneratePhraseButton"))
            compare(part("createVaultRecoveryField").text, "alpha bravo charlie delta echo foxtrot golf hotel")
        }

        function test_intake_rules() {
            make({ signedIn: true, vaultKeyMaterialUnlocked: true })
            open()
            part("createVaultNameField").text = "Inbox"
            mouseClick(part("createVaultIntake"), 20, part("createVaultIntake").height / 2)
            compare(part("createVaultTitle").text, "Create Intake Vault")
            compare(part("createVaultStorageNote").text, "Vault Intake upload destination")
            compare(part("createVaultAdvancedSection").visible, false)
            mouseClick(part("createVaultAdvancedToggle"))
            verify(part("createVaultAdvancedSection").visible)
            compare(part("createVaultAdvancedToggle").text, "Hide")
            const create = part("createVaultCreateButton")
            verify(create.enabled)
            part("createVaultIntakeAccessCode").checked = true
            compare(create.enabled, false)
            part("createVaultIntakeAccessCodeValue").text = "  "
            compare(create.enabled, false)
            part("createVaultIntakeAccessCodeValue").text = "code"
            verify(create.enabled)
            part("createVaultIntakeNotify").checked = true
            compare(create.enabled, false)
            part("createVaultIntakeNotifyTargets").text = "a@example.com"
            verify(create.enabled)
            // Turned off, the switch no longer guards anything.
            part("createVaultIntake").checked = false
            part("createVaultIntakeAccessCodeValue").text = ""
            verify(create.enabled)
        }

        function test_submit_sends_seventeen_in_order_data() {
            return [
                { tag: "accepted", sent: true, open: false },
                { tag: "refused", sent: false, open: true }
            ]
        }

        function test_submit_sends_seventeen_in_order(data) {
            make({ signedIn: true, vaultCreateTargets: teams(1), vaultKeyMaterialUnlocked: true,
                   standInResults: { vaultCreateVault: data.sent } })
            open()
            part("createVaultNameField").text = "Inbox"
            screen.createVaultSelectedTargetId = "team-1"
            part("createVaultIntake").checked = true
            part("createVaultIntakeInstructions").text = "Send here"
            part("createVaultIntakeSenderNote").checked = true
            part("createVaultIntakeAccessCode").checked = true
            part("createVaultIntakeAccessCodeValue").text = "c0de"
            part("createVaultIntakeAutoExpire").checked = true
            part("createVaultIntakeExpireDays").value = 7
            part("createVaultIntakeNotify").checked = true
            part("createVaultIntakeNotifyTargets").text = "a@example.com"
            part("createVaultIntakeDirectoryUploads").checked = true
            part("createVaultIntakeMaxUpload").text = "1 GiB"
            mouseClick(part("createVaultCreateButton"))
            compare(calls("vaultCreateVault"), [["vaultCreateVault", "Inbox", "team-1", "", "", "", true, "Send here",
                                                 true, true, "c0de", true, true, 7, true, "a@example.com", true, "1 GiB"]])
            if (data.open) {
                verify(createDialog().visible)
                compare(part("createVaultNameField").text, "Inbox")
            } else {
                tryCompare(createDialog(), "visible", false)
                compare(part("createVaultNameField").text, "")
            }
        }

        function test_return_with_an_empty_name_still_submits() {
            make({ signedIn: true, standInResults: { vaultCreateVault: true } })
            open()
            keyClick(Qt.Key_Return)
            compare(calls("vaultCreateVault").length, 1)
            tryCompare(createDialog(), "visible", false)
        }

        function test_busy_ignores_submit() {
            make({ signedIn: true, vaultActionBusy: true })
            open()
            screen.submitCreateVault()
            compare(calls("vaultCreateVault"), [])
            compare(part("createVaultCreateButton").text, "Creating")
        }

        function test_team_change_while_open() {
            make({ signedIn: true, vaultCreateTargets: teams(3) })
            open()
            screen.createVaultSelectedTargetId = "team-3"
            fake.vaultCreateTargets = teams(2)
            fake.teamsStateChanged()
            compare(screen.createVaultSelectedTargetId, "private_workspace")
            compare(part("createVaultTeamList").count, 2)
            createDialog().close()
            tryCompare(createDialog(), "visible", false)
            // Closed: team changes do nothing here.
            screen.createVaultSelectedTargetId = "team-9"
            fake.teamsStateChanged()
            compare(screen.createVaultSelectedTargetId, "team-9")
        }

        function test_team_names_are_plain() {
            make({ signedIn: true, vaultCreateTargets: teams(2) })
            open()
            const list = part("createVaultTeamList")
            tryVerify(() => list.itemAtIndex(1) !== null)
            const name = findChild(list.itemAtIndex(1), "createVaultTargetName")
            compare(name.text, "Team 2 <b>bold</b>")
            compare(name.textFormat, Text.PlainText)
        }

        function test_geometry_data() {
            return [
                { tag: "window 500 high", windowWidth: 1280, windowHeight: 500, width: 820, height: 484 },
                { tag: "window 1000 high", windowWidth: 1400, windowHeight: 1000, width: 820, height: 780 },
                { tag: "overlay 430 wide", windowWidth: 430, windowHeight: 800, width: 414, height: 780 }
            ]
        }

        function test_geometry(data) {
            make({ signedIn: true }, { windowWidth: data.windowWidth, windowHeight: data.windowHeight })
            open()
            compare(createDialog().width, data.width)
            compare(createDialog().height, data.height)
        }

        function test_opened_from_the_context_popup() {
            make({ signedIn: true })
            mouseClick(item("vaultBrowserContextButton"))
            tryCompare(item("vaultBrowserContextPopup"), "opened", true)
            mouseClick(item("vaultContextNewVaultButton"))
            tryCompare(createDialog(), "opened", true)
        }
    }
}
