import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "TeamsTestSupport.js" as Support

// Screenshots of the teams screen under test-artifacts/screens in the build folder, light and
// dark: none of one colour, each dark one darker than its light twin.
Item {
    width: 1280
    height: 800

    TeamsTestCase {
        id: test
        name: "TeamsScreenshots"

        property var lightness: ({})

        function signedInRows() {
            const members = []
            const people = ["owner", "bea", "cy", "dee", "eli", "fay"]
            const roles = ["Manage Teams", "Manage Members", "Zazuv", "Zazuv", "Manage Members", "Zazuv"]
            for (let i = 0; i < 6; ++i)
                members.push({ member_id: "m-" + i, email: people[i] + "@example.test", role: roles[i],
                               status: i === 5 ? "invited" : "active", is_team_owner: i === 0, is_self: i === 0,
                               can_edit_role: i > 0, can_remove: i > 0 })
            return {
                selected: "team-1",
                workspaces: [
                    { workspace_id: "private_workspace", name: "Private Workspace", private_workspace: true },
                    { workspace_id: "team-1", name: "Design", role: "Manage Teams", is_owner: true,
                      home_vertical: "EU", home_vertical_display_name: "Europe" },
                    { workspace_id: "team-2", name: "Sales", role: "Zazuv", home_vertical: "US", remote_access: true }
                ],
                members: members,
                vaults: [{ vault_id: "v-1", name: "Design assets" }],
                vaultMembers: members.slice(1).map(m => ({ member_id: m.member_id, email: m.email })),
                entries: [
                    { vault_id: "v-1", vault_name: "Design assets", member_id: "m-1", member_email: "bea@example.test",
                      member_status: "active", team_role: "Manage Members", permission: "manage", has_tmk_grant: true },
                    { vault_id: "v-1", vault_name: "Design assets", member_id: "m-2", member_email: "cy@example.test",
                      member_status: "active", team_role: "Zazuv", permission: "write", has_tmk_grant: true },
                    { vault_id: "v-1", vault_name: "Design assets", member_id: "m-5", member_email: "fay@example.test",
                      member_status: "invited", team_role: "Zazuv", permission: "read", has_tmk_grant: false }
                ],
                selectedVault: "v-1"
            }
        }

        function test_screenshots_data() {
            const table = []
            for (const shot of [
                { scene: "signed-out", width: 1280 },
                { scene: "signed-in", width: 1280 },
                { scene: "signed-in-lower", width: 1280 },
                { scene: "delete-dialog", width: 1280 },
                { scene: "remove-access-dialog", width: 1280 }
            ])
                for (const theme of ["light", "dark"])
                    table.push(Object.assign({ tag: shot.scene + " " + theme, theme: theme }, shot))
            table.push({ tag: "signed-in 760 light", scene: "signed-in", width: 760, theme: "light", narrow: true })
            return table
        }

        function test_screenshots(data) {
            DesktopTheme.themeChoice = data.theme
            if (data.scene === "signed-out")
                make({ signedIn: false }, {}, { windowWidth: data.width })
            else
                make(Support.teamState({ teamsWorkspaceCount: 3, teamsTeamCount: 2,
                                         teamVaultAccessUnlocked: true,
                                         teamVaultAccessUnlockedVaultName: "Design assets",
                                         teamsActionMessage: "Team created." }),
                     signedInRows(), { windowWidth: data.width })
            if (data.scene === "signed-in-lower") {
                // The members and the team Vault's rules, as the window shows them scrolled down.
                screen.y = Math.min(0, host.height - screen.height)
                verify(findChild(screen, "teamVaultAccessRow").mapToItem(null, 0, 0).y < host.height)
            } else if (data.scene === "delete-dialog") {
                openDialog(dialog("deleteTeamDialog"))
                inDialog(dialog("deleteTeamDialog"), "deleteConfirmField").text = "DEL"
            } else if (data.scene === "remove-access-dialog") {
                screen.openRemoveVaultAccessDialog("v-1", "m-5", "fay@example.test", "Design assets")
                tryCompare(dialog("removeVaultAccessDialog"), "opened", true)
                screen.removeVaultAccessError = "Could not contact VorlenFile Agent."
            }
            // The grab polishes and renders the window itself.
            const name = "teams-" + data.scene + (data.narrow ? "-760" : "") + "-" + data.theme + ".png"
            verify(qmlTestSetup.saveScreenshot(host, name) !== "", name)
            verify(qmlTestSetup.grabbedHasSeveralColours(), name)
            const card = item("teamsHeaderCard")
            const corner = card.mapToItem(null, card.width - 8, 8)
            if (data.scene === "signed-out" || data.scene === "signed-in")
                verify(Qt.colorEqual(qmlTestSetup.grabbedPixel(corner.x, corner.y), DesktopTheme.surface), name)
            const mean = qmlTestSetup.grabbedMeanLightness()
            if (data.theme === "light") {
                lightness[data.tag.replace(" light", "")] = mean
            } else {
                const twin = lightness[data.tag.replace(" dark", "")]
                verify(twin !== undefined, name)
                verify(mean < twin, name + ": " + mean + " against " + twin)
            }
            for (const dialogName of ["deleteTeamDialog", "removeVaultAccessDialog"])
                dialog(dialogName).close()
        }
    }
}
