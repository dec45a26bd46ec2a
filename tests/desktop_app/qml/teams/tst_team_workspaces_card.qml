import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "TeamsTestSupport.js" as Support

// The Workspaces and Create Team cards: rows, selection, opening, regions, the error strip,
// the empty texts and team creation.
Item {
    width: 1280
    height: 800

    TeamsTestCase {
        id: test
        name: "TeamWorkspacesCard"

        function rows() {
            return all("teamWorkspaceRow")
        }

        function rowPart(row, name) {
            const found = findChild(row, name)
            verify(found, name)
            return found
        }

        function test_rows() {
            make(Support.teamState(), { selected: "team-1", workspaces: [
                { workspace_id: "private_workspace", name: "Private Workspace", private_workspace: true },
                { workspace_id: "team-1", name: "Design", role: "Manage Teams", is_owner: true },
                { workspace_id: "team-2", name: "Sales", role: "Zazuv", access_ready: false,
                  home_vertical: "US" }
            ] })
            const list = rows()
            compare(list.length, 3)
            compare(list.map(row => rowPart(row, "teamWorkspaceBadgeText").text), ["P", "TM", "TM"])
            compare(list.map(row => rowPart(row, "teamWorkspaceName").text), ["Private Workspace", "Design", "Sales"])
            compare(list.map(row => rowPart(row, "teamWorkspaceDetail").text),
                    ["Personal  Local ready", "Owner  Local ready", "Zazuv only  Available in US after regional sync"])
            verify(Qt.colorEqual(rowPart(list[2], "teamWorkspaceDetail").color, DesktopTheme.warning))
            verify(Qt.colorEqual(rowPart(list[0], "teamWorkspaceDetail").color, DesktopTheme.muted))

            const selected = list[1]
            verify(Qt.colorEqual(selected.color, DesktopTheme.hover))
            verify(Qt.colorEqual(selected.border.color, screen.accentColor))
            verify(Qt.colorEqual(rowPart(selected, "teamWorkspaceBadge").color, screen.accentColor))
            verify(Qt.colorEqual(rowPart(selected, "teamWorkspaceBadgeText").color, DesktopTheme.accentText))
            verify(Qt.colorEqual(list[0].color, DesktopTheme.inset))
            verify(Qt.colorEqual(list[0].border.color, DesktopTheme.line))
            const selectedButton = rowPart(selected, "teamWorkspaceSelect")
            compare([selectedButton.text, selectedButton.variant, selectedButton.enabled], ["Selected", "ghost", false])
            const other = rowPart(list[2], "teamWorkspaceSelect")
            compare([other.text, other.variant, other.enabled], ["Select", "secondary", true])
            mouseClick(other)
            compare(calls("teamsSelectWorkspace"), [["teamsSelectWorkspace", "team-2"]])
            // Nothing changes until the controller reports the selection; then the rows follow.
            compare(other.text, "Select")
            qmlTestSetup.setTeamWorkspaceRows([
                { workspace_id: "private_workspace", name: "Private Workspace", private_workspace: true },
                { workspace_id: "team-1", name: "Design", role: "Manage Teams", is_owner: true },
                { workspace_id: "team-2", name: "Sales", role: "Zazuv", access_ready: false, home_vertical: "US" }
            ], "team-2")
            const after = rows()
            compare(rowPart(after[2], "teamWorkspaceSelect").text, "Selected")
            compare(rowPart(after[1], "teamWorkspaceSelect").text, "Select")
            fake.teamsLoading = true
            compare(rowPart(after[1], "teamWorkspaceSelect").enabled, false)
        }

        function test_open_data() {
            return [
                { tag: "local and ready", row: {}, shown: false },
                { tag: "remote", row: { remote_access: true }, shown: true },
                { tag: "not ready", row: { access_ready: false }, shown: true },
                { tag: "open url", row: { open_url: "https://eu.vorlenfile.test/teams" }, shown: true }
            ]
        }

        function test_open(data) {
            make(Support.teamState(), { workspaces: [Object.assign({ workspace_id: "team-7", name: "Ops" }, data.row)] })
            const open = rowPart(rows()[0], "teamWorkspaceOpen")
            compare(open.visible, data.shown)
            if (!data.shown)
                return
            compare([open.text, open.variant], ["Open", "ghost"])
            mouseClick(open)
            compare(calls("teamsOpenWorkspace"), [["teamsOpenWorkspace", "team-7"]])
            fake.teamsLoading = true
            compare(open.enabled, false)
        }

        function test_region_data() {
            return [
                { tag: "display name", row: { home_vertical: "EU", home_vertical_display_name: "Europe (Frankfurt)" },
                  label: "Europe (Frankfurt)" },
                { tag: "code only", row: { home_vertical: "EU" }, label: "EU" },
                { tag: "none", row: {}, label: "" }
            ]
        }

        function test_region(data) {
            make(Support.teamState(), { workspaces: [Object.assign({ workspace_id: "team-7", name: "Ops" }, data.row)] })
            const region = rowPart(rows()[0], "teamWorkspaceRegion")
            compare(region.text, data.label)
            const tip = findChild(region, "teamWorkspaceRegionTip")
            verify(tip)
            compare(tip.visible, false)
            mouseMove(region, region.width / 2, region.height / 2)
            if (data.label !== "") {
                tryCompare(tip, "opened", true)
                compare(tip.contentItem.text, data.label)
            } else {
                // The pointer is over it, yet an empty region shows no tooltip.
                compare(tip.visible, false)
            }
            mouseMove(host.contentItem, 2, 2)
            tryCompare(tip, "visible", false)
        }

        function test_region_widths_data() {
            return [
                { tag: "719", width: 719, shown: false },
                { tag: "720", width: 720, shown: true, preferred: 144 },
                { tag: "959", width: 959, shown: true, preferred: 144 },
                { tag: "960", width: 960, shown: true, preferred: 168 }
            ]
        }

        function test_region_widths(data) {
            make(Support.teamState(), { workspaces: [{ workspace_id: "team-7", name: "Ops", home_vertical: "EU",
                                                        home_vertical_display_name: "Europe" }] },
                 { width: data.width })
            const region = rowPart(rows()[0], "teamWorkspaceRegion")
            compare(region.visible, data.shown)
            if (data.shown)
                tryCompare(region, "width", data.preferred)
        }

        function test_error_strip() {
            make(Support.teamState(), { workspaces: Support.workspaceRows(), selected: "team-1" })
            const strip = item("teamWorkspacesError")
            compare(strip.visible, false)
            fake.teamsError = "Could not contact VorlenFile Agent. " + "and more ".repeat(400)
            compare(strip.visible, true)
            tryCompare(strip, "height", 48)
            const text = item("teamWorkspacesErrorText")
            compare(text.lineCount, 1)
            tryVerify(() => text.truncated)
            // The strip stands above the rows.
            verify(strip.y < rows()[0].y)
            fake.teamsError = ""
            compare(strip.visible, false)
        }

        function test_empty_state_data() {
            return [
                { tag: "signed out", values: { signedIn: false }, shown: true,
                  text: "Sign in to load private and team workspaces.", refresh: false },
                { tag: "nothing loaded", values: { signedIn: true, teamsWorkspaceCount: 0 }, shown: true,
                  text: "No team workspace data is loaded.", refresh: true },
                { tag: "loading", values: { signedIn: true, teamsWorkspaceCount: 0, teamsLoading: true }, shown: false,
                  refresh: true },
                { tag: "loaded", values: { signedIn: true, teamsWorkspaceCount: 2 }, shown: false, refresh: true }
            ]
        }

        function test_empty_state(data) {
            make(data.values)
            const empty = item("teamWorkspacesEmpty")
            compare(empty.visible, data.shown)
            if (data.shown)
                compare(item("teamWorkspacesEmptyText").text, data.text)
            const refresh = item("teamWorkspacesRefresh")
            compare(refresh.visible, data.refresh)
            if (data.refresh) {
                compare(refresh.enabled, data.values.teamsLoading !== true)
                if (refresh.enabled) {
                    mouseClick(refresh)
                    compare(calls("teamsRefresh").length, 1)
                }
            }
        }

        function test_create_hint_data() {
            return [
                { tag: "signed out", values: { signedIn: false }, hint: "Sign in before creating a team.", enabled: false },
                { tag: "may create", values: Support.privateState(), hint: "Create under the active workspace context.",
                  enabled: true },
                { tag: "may not create", values: Support.teamState({ activeWorkspaceCanCreateTeam: false }),
                  hint: "Team creation is not available in this workspace.", enabled: false },
                { tag: "not ready", values: Support.privateState({ activeWorkspaceAccessReady: false }),
                  hint: "Team creation is not available in this workspace.", enabled: false }
            ]
        }

        function test_create_hint(data) {
            make(data.values)
            compare(item("createTeamHint").text, data.hint)
            compare(item("createTeamNameField").enabled, data.enabled)
            compare(item("createSameRegionCheck").enabled, data.enabled)
        }

        function test_create_team_data() {
            return [
                { tag: "accepted", name: "D", result: true },
                { tag: "refused", name: "Design", result: false },
                { tag: "blanks only", name: "   ", result: false }
            ]
        }

        function test_create_team(data) {
            make(Support.privateState())
            const field = item("createTeamNameField")
            const sameRegion = item("createSameRegionCheck")
            const button = item("createTeamButton")
            compare(button.enabled, false)
            fake.standInResults = { teamsCreateTeam: data.result }
            field.text = data.name
            sameRegion.checked = true
            compare(button.enabled, true)
            mouseClick(button)
            compare(calls("teamsCreateTeam"), [["teamsCreateTeam", data.name, true]])
            compare(field.text, data.result ? "" : data.name)
            compare(sameRegion.checked, !data.result)
        }

        function test_create_inputs_wait_for_a_busy_action() {
            make(Support.privateState({ teamsActionBusy: true }))
            const field = item("createTeamNameField")
            field.text = "Design"
            compare(field.enabled, false)
            compare(item("createSameRegionCheck").enabled, false)
            compare(item("createTeamButton").enabled, false)
            fake.teamsActionBusy = false
            compare(item("createTeamButton").enabled, true)
        }

        function test_unfinished_name_survives_sign_out() {
            make(Support.privateState())
            const field = item("createTeamNameField")
            field.text = "Half a na"
            fake.signedIn = false
            fake.teamsStateChanged()
            compare(field.text, "Half a na")
            compare(field.enabled, false)
            compare(item("createTeamButton").enabled, false)
            compare(item("createTeamHint").text, "Sign in before creating a team.")
            fake.signedIn = true
            compare(field.text, "Half a na")
            compare(item("createTeamButton").enabled, true)
        }
    }
}
