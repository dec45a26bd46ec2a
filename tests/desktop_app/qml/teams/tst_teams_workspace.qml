import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "TeamsTestSupport.js" as Support

// The screen's frame: header, tiles and banner, the refresh on show, the derived flags, the
// settings form's sync, the breakpoints and the root's helpers.
Item {
    width: 1280
    height: 800

    TeamsTestCase {
        id: test
        name: "TeamsWorkspace"

        // Tells the teams change on the private flag's own signal; made before the screen, it is
        // heard before the screen's flags bound to that flag follow.
        Component {
            id: announcerComponent
            Connections {
                function onActiveWorkspacePrivateChanged() { target.teamsStateChanged() }
            }
        }

        function test_signed_out() {
            make({ signedIn: false })
            compare(item("teamsHeaderWorkspace").text, "Signed out")
            compare(item("teamsHeadline").text, "Sign in to manage team workspaces")
            compare(item("teamsDescription").text,
                    "Teams use the same account, endpoint, and region routing as the rest of the desktop app.")
            const primary = item("teamsPrimaryButton")
            compare(primary.text, "Sign In")
            const signIn = spy(screen, "signInRequested")
            mouseClick(primary)
            compare(signIn.count, 1)
            compare(fake.standInCalls, [])
            compare(item("teamsOpenWorkspaceButton").visible, false)
            compare(item("teamsWorkspacesTile").value, "Signed out")
            compare(item("teamsWorkspacesTile").muted, true)
            compare(item("teamsTeamsTile").value, "0")
            compare(item("teamsTeamsTile").muted, true)
            compare(item("teamsSettingsGrid").visible, false)
            compare(item("teamMembersCard").visible, false)
            const loader = item("teamVaultAccessSectionLoader")
            compare(loader.active, false)
            compare(loader.item, null)
            verify(item("teamWorkspacesCard").visible)
            verify(item("teamCreateCard").visible)
            compare(item("teamsActiveWorkspaceText").text, "None selected")
        }

        function test_refresh_on_show_data() {
            return [
                { tag: "nothing loaded", values: { signedIn: true }, refreshes: 1 },
                { tag: "a load running", values: { signedIn: true, teamsLoading: true }, refreshes: 0 },
                { tag: "one workspace", values: { signedIn: true, teamsWorkspaceCount: 1 }, refreshes: 0 },
                { tag: "signed out", values: { signedIn: false }, refreshes: 0 }
            ]
        }

        function test_refresh_on_show(data) {
            make(data.values, {}, { visible: false })
            compare(calls("teamsRefresh").length, 0)
            screen.visible = true
            compare(calls("teamsRefresh").length, data.refreshes)
            // Hiding does nothing.
            screen.visible = false
            compare(calls("teamsRefresh").length, data.refreshes)
        }

        function test_derived_flags_data() {
            return [
                { tag: "private", values: Support.privateState(),
                  flags: [false, true, false, false, false], detail: "Server-enforced" },
                { tag: "private, not ready", values: Support.privateState({ activeWorkspaceAccessReady: false }),
                  flags: [false, false, false, false, false], detail: "Server-enforced" },
                { tag: "team owner", values: Support.teamState(),
                  flags: [true, true, true, true, true], detail: "Member management" },
                { tag: "members only",
                  values: Support.teamState({ activeWorkspaceCanManageTeam: false, activeWorkspaceCanCreateTeam: false }),
                  flags: [true, false, false, true, true], detail: "Member management" },
                { tag: "settings only", values: Support.teamState({ activeWorkspaceCanManageTeamMembers: false }),
                  flags: [true, true, true, false, false], detail: "Team settings" },
                { tag: "team not ready", values: Support.teamState({ activeWorkspaceAccessReady: false }),
                  flags: [true, false, false, false, false], detail: "Server-enforced" },
                { tag: "no capability",
                  values: Support.teamState({ activeWorkspaceCanManageTeam: false, activeWorkspaceCanManageTeamMembers: false,
                                              activeWorkspaceCanCreateTeam: false }),
                  flags: [true, false, false, false, false], detail: "Server-enforced" },
                { tag: "no workspace id", values: Support.teamState({ activeWorkspaceId: "" }),
                  flags: [false, true, false, false, false], detail: "Server-enforced" }
            ]
        }

        function test_derived_flags(data) {
            make(data.values)
            compare([screen.selectedTeam, screen.canCreateTeam, screen.canManageTeam, screen.canManageMembers,
                     screen.canManageVaultAccess], data.flags)
            compare(item("teamsPermissionTile").detail, data.detail)
            const routing = item("teamsRoutingTile")
            const ready = data.values.activeWorkspaceAccessReady !== false
            compare(routing.detail, ready ? "Access ready" : "Sync pending")
            verify(Qt.colorEqual(routing.accentColor, ready ? screen.relayAccent : DesktopTheme.warning))
            verify(Qt.colorEqual(item("teamsActiveWorkspaceBar").color, ready ? screen.accentColor : DesktopTheme.warning))
        }

        function test_tiles_data() {
            return [
                { tag: "no teams", teams: 0, detail: "Team workspaces", muted: true },
                { tag: "one team", teams: 1, detail: "Team workspace", muted: false },
                { tag: "two teams", teams: 2, detail: "Team workspaces", muted: false }
            ]
        }

        function test_tiles(data) {
            make(Support.teamState({ teamsWorkspaceCount: data.teams + 1, teamsTeamCount: data.teams,
                                     activeWorkspaceRemote: true }))
            const workspaces = item("teamsWorkspacesTile")
            compare(workspaces.value, String(data.teams + 1))
            compare(workspaces.detail, "Private and team contexts")
            compare(workspaces.muted, false)
            fake.teamsLoading = true
            compare(workspaces.detail, "Loading")
            const teams = item("teamsTeamsTile")
            compare(teams.value, String(data.teams))
            compare(teams.detail, data.detail)
            compare(teams.muted, data.muted)
            compare(item("teamsRoutingTile").value, "Remote")
            compare(item("teamsPermissionTile").value, "Owner")
            verify(Qt.colorEqual(teams.accentColor, screen.transferAccent))
            verify(Qt.colorEqual(item("teamsPermissionTile").accentColor, screen.vaultAccent))
        }

        function test_no_active_workspace() {
            make({ signedIn: true, activeWorkspaceId: "", activeWorkspaceName: "", activeWorkspacePrivate: true })
            compare(item("teamsHeaderWorkspace").text, "No workspace selected")
            compare(item("teamsHeadline").text, "Manage workspace teams and members")
            compare(item("teamsDescription").text, "Refresh to load workspace routing.")
            compare(item("teamsOpenWorkspaceButton").visible, false)
            compare(item("teamsActiveWorkspaceText").text, "None selected")
            verify(Qt.colorEqual(item("teamsActiveWorkspaceBar").color, screen.accentColor))
            const routing = item("teamsRoutingTile")
            compare([routing.value, routing.detail, routing.muted], ["Local", "Access ready", true])
            const permission = item("teamsPermissionTile")
            compare([permission.value, permission.detail, permission.muted], ["None", "Server-enforced", true])
            compare(item("teamsPrimaryButton").text, "Refresh")
            mouseClick(item("teamsPrimaryButton"))
            compare(calls("teamsRefresh").length, 1)
        }

        function test_header_follows_the_workspace() {
            make(Support.teamState({ activeWorkspaceDetail: "Open in Europe", activeWorkspaceRoleLabel: "Admin" }))
            compare(item("teamsHeaderWorkspace").text, "Design")
            compare(item("teamsDescription").text, "Open in Europe")
            compare(item("teamsActiveWorkspaceText").text, "Design  Admin")
            const busy = item("teamsBusyIndicator")
            compare(busy.visible, false)
            for (const flag of ["teamsLoading", "teamMembersLoading", "teamVaultAccessLoading", "teamsActionBusy"]) {
                fake[flag] = true
                compare(busy.visible, true, flag)
                compare(busy.running, true, flag)
                fake[flag] = false
            }
            fake.teamsActionBusy = true
            compare(item("teamsPrimaryButton").enabled, false)
            fake.teamsActionBusy = false
            fake.teamsLoading = true
            compare(item("teamsPrimaryButton").enabled, false)
        }

        function test_open_workspace_data() {
            return [
                { tag: "local and ready", remote: false, ready: true, shown: false },
                { tag: "remote", remote: true, ready: true, shown: true },
                { tag: "not ready", remote: false, ready: false, shown: true }
            ]
        }

        function test_open_workspace(data) {
            make(Support.teamState({ activeWorkspaceRemote: data.remote, activeWorkspaceAccessReady: data.ready }))
            const open = item("teamsOpenWorkspaceButton")
            compare(open.visible, data.shown)
            if (!data.shown)
                return
            fake.teamsLoading = true
            compare(open.enabled, false)
            fake.teamsLoading = false
            mouseClick(open)
            compare(calls("teamsOpenWorkspace"), [["teamsOpenWorkspace", "team-1"]])
        }

        function test_breakpoints_data() {
            return [
                { tag: "1280", width: 1280, tiles: 4, cards: 2 },
                { tag: "980", width: 980, tiles: 4, cards: 2 },
                { tag: "979", width: 979, tiles: 4, cards: 1 },
                { tag: "960", width: 960, tiles: 4, cards: 1 },
                { tag: "959", width: 959, tiles: 2, cards: 1 },
                { tag: "620", width: 620, tiles: 2, cards: 1 },
                { tag: "619", width: 619, tiles: 1, cards: 1 }
            ]
        }

        function test_breakpoints(data) {
            make(Support.teamState(), {}, { width: data.width })
            compare(item("teamsTiles").columns, data.tiles)
            compare(item("teamsWorkspaceGrid").columns, data.cards)
            compare(item("teamsSettingsGrid").columns, data.cards)
            // Side by side, or one under the other, as the columns say, once laid out.
            const workspaces = item("teamWorkspacesCard")
            const create = item("teamCreateCard")
            if (data.cards === 2)
                tryVerify(() => create.y === workspaces.y && create.x >= workspaces.x + workspaces.width + 14 - 0.5)
            else
                tryVerify(() => create.x === workspaces.x && create.y >= workspaces.y + workspaces.height + 14 - 0.5)
            const tiles = ["teamsWorkspacesTile", "teamsTeamsTile", "teamsRoutingTile", "teamsPermissionTile"]
                .map(name => item(name))
            tryVerify(() => tiles.filter(tile => tile.y === tiles[0].y).length === data.tiles)
        }

        function test_banner_data() {
            return [
                { tag: "success", error: false, fill: "positiveSurface", line: "positiveLine", ink: "positive" },
                { tag: "error", error: true, fill: "dangerSurface", line: "dangerLine", ink: "danger" }
            ]
        }

        function test_banner(data) {
            make(Support.teamState())
            const banner = item("teamsActionBanner")
            compare(banner.visible, false)
            fake.teamsActionError = data.error
            fake.teamsActionMessage = "Team created."
            compare(banner.visible, true)
            compare(item("teamsActionBannerText").text, "Team created.")
            verify(Qt.colorEqual(banner.color, DesktopTheme[data.fill]))
            verify(Qt.colorEqual(banner.border.color, DesktopTheme[data.line]))
            verify(Qt.colorEqual(item("teamsActionBannerText").color, DesktopTheme[data.ink]))
            // A member or Vault access message empties the general one, as the controller does;
            // the next general message brings the banner back.
            for (const surface of ["teamMembersActionMessage", "teamVaultAccessActionMessage"]) {
                fake.teamsActionMessage = ""
                fake[surface] = "Done."
                compare(banner.visible, false, surface)
                fake.teamsActionMessage = "Team settings saved."
                compare(banner.visible, true, surface)
                fake[surface] = ""
            }
        }

        function test_settings_form_sync() {
            make(Support.teamState({ activeWorkspaceRequireSameRegionMembers: true }))
            const name = item("settingsNameField")
            const sameRegion = item("sameRegionCheck")
            compare(name.text, "Design")
            compare(sameRegion.checked, true)
            name.text = "Design Studio"
            sameRegion.checked = false
            fake.activeWorkspaceName = "Design (renamed elsewhere)"
            fake.teamsStateChanged()
            compare(name.text, "Design Studio")
            compare(sameRegion.checked, false)
            screen.visible = false
            screen.visible = true
            compare(name.text, "Design Studio")
            // Another workspace replaces the form.
            fake.activeWorkspaceId = "team-2"
            fake.activeWorkspaceName = "Sales"
            fake.activeWorkspaceRequireSameRegionMembers = false
            fake.teamsStateChanged()
            compare(name.text, "Sales")
            compare(screen.syncedSettingsWorkspaceId, "team-2")
            // The private workspace empties the name and keeps the switch in step.
            fake.activeWorkspaceId = "private_workspace"
            fake.activeWorkspacePrivate = true
            fake.activeWorkspaceName = "Private Workspace"
            fake.activeWorkspaceRequireSameRegionMembers = true
            fake.teamsStateChanged()
            compare(name.text, "")
            compare(sameRegion.checked, true)
        }

        // The real controller announces every teams member with one signal, so the screen can
        // hear it before its own flags bound to those members have followed.
        function test_settings_form_sync_ahead_of_flags() {
            make(Support.teamState({ activeWorkspaceId: "private_workspace", activeWorkspaceName: "Private Workspace",
                                     activeWorkspacePrivate: true }), [],
                 { beforeScreen: standIn => createTemporaryObject(announcerComponent, test, { target: standIn }) })
            const name = item("settingsNameField")
            compare(name.text, "")
            fake.activeWorkspaceId = "team-1"
            fake.activeWorkspaceName = "Design"
            fake.activeWorkspaceRequireSameRegionMembers = true
            fake.activeWorkspacePrivate = false
            compare(screen.syncedSettingsWorkspaceId, "team-1")
            compare(name.text, "Design")
            compare(item("sameRegionCheck").checked, true)
        }

        function test_role_helpers_data() {
            return [
                { tag: "Zazuv", role: "Zazuv", index: 0, display: "Zazuv only" },
                { tag: "Manage Members", role: "Manage Members", index: 1, display: "Admin" },
                { tag: "Manage Teams", role: "Manage Teams", index: 2, display: "Org Admin" },
                { tag: "empty", role: "", index: 0, display: "Member" },
                { tag: "unknown", role: "Auditor", index: 0, display: "Auditor" },
                { tag: "other case", role: "manage teams", index: 0, display: "manage teams" }
            ]
        }

        function test_role_helpers(data) {
            make({})
            compare(screen.roleIndex(data.role), data.index)
            compare(screen.roleDisplay(data.role), data.display)
        }

        function test_permission_helpers_data() {
            return [
                { tag: "read", permission: "read", index: 0, display: "Read only" },
                { tag: "write", permission: "write", index: 1, display: "Read and write" },
                { tag: "manage", permission: "manage", index: 2, display: "Manage access" },
                { tag: "empty", permission: "", index: 0, display: "Read only" },
                { tag: "unknown", permission: "admin", index: 0, display: "Read only" },
                { tag: "other case", permission: "Write", index: 0, display: "Read only" }
            ]
        }

        function test_permission_helpers(data) {
            make({})
            compare(screen.permissionIndex(data.permission), data.index)
            compare(screen.permissionDisplay(data.permission), data.display)
        }

        function test_vault_index() {
            make(Support.teamState(), { vaults: [{ vault_id: "v-1", name: "Alpha" }, { vault_id: "v-2", name: "Beta" }] })
            const combo = findChild(item("teamVaultAccessSectionLoader").item, "accessVaultCombo")
            compare(screen.vaultIndex(combo, "v-2"), 1)
            compare(screen.vaultIndex(combo, "v-9"), -1)
            compare(screen.vaultIndex(combo, ""), -1)
            compare(screen.vaultIndex(combo, undefined), -1)
        }
    }
}
