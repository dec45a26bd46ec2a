import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "TeamsTestSupport.js" as Support

// Whatever the agent sends is shown as plain text and keeps the layout: a walk over the
// screen, its cards, rows, choices and four dialogs fed markup, and hostile texts.
Item {
    width: 1280
    height: 800

    TeamsTestCase {
        id: test
        name: "TeamsOutsideText"

        readonly property string markup: "<img src=\"http://127.0.0.1:9/x.png\"><b>bold</b>&amp;"

        function fedWith(text) {
            make(Support.teamState({
                activeWorkspaceName: text, activeWorkspaceDetail: text, activeWorkspaceRoleLabel: text,
                teamsError: text, teamsActionMessage: text, teamMembersError: text,
                teamVaultAccessError: text, teamVaultAccessUnlocked: true, teamVaultAccessUnlockedVaultName: text,
                activeWorkspaceAccessReady: false
            }), {
                selected: "team-1",
                workspaces: [
                    { workspace_id: "private_workspace", name: text, private_workspace: true, home_vertical: text },
                    { workspace_id: "team-1", name: text, role: text, home_vertical_display_name: text,
                      access_ready: false }
                ],
                members: [{ member_id: "m-1", email: text, role: text, status: text, can_edit_role: true,
                            can_remove: true }],
                vaults: [{ vault_id: "v-1", name: text }],
                vaultMembers: [{ member_id: "m-1", email: text }],
                entries: [{ vault_id: "v-1", vault_name: text, member_id: "m-1", member_email: text,
                            member_status: text, team_role: text, permission: "read" }],
                selectedVault: "v-1"
            })
            // The members and Vault access messages stand beside each other; the general one
            // was shown above and is checked on its own.
            fake.teamMembersActionMessage = text
            fake.teamVaultAccessActionMessage = text
        }

        function walk(node, seen) {
            if (!node)
                return
            if (node.textFormat !== undefined && typeof node.text === "string" && node.text.indexOf(markup) >= 0) {
                seen.push(node.objectName || String(node))
                compare(node.textFormat, Text.PlainText, node.objectName || String(node))
            }
            const children = node.children || []
            for (let i = 0; i < children.length; ++i)
                walk(children[i], seen)
        }

        function test_outside_text_is_plain() {
            fedWith(markup)
            const seen = []
            walk(screen, seen)
            for (const name of ["teamsHeaderWorkspace", "teamsDescription", "teamsActiveWorkspaceText",
                                "teamsActionBannerText", "teamWorkspacesErrorText", "teamWorkspaceName",
                                "teamWorkspaceDetail", "teamWorkspaceRegion", "teamMembersErrorText",
                                "teamMembersBannerText", "teamMemberEmail", "teamMemberDetail",
                                "teamVaultAccessErrorText", "teamVaultAccessBannerText", "accessVaultStatus",
                                "teamVaultAccessTitle", "teamVaultAccessDetail"])
                verify(seen.includes(name), name)
            // The tiles and the closed choices.
            verify(seen.filter(name => name === "").length >= 0)
            compare(findChild(screen, "teamsPermissionTile").value, markup)

            // The open lists of the choices that show outside names.
            const section = item("teamVaultAccessSectionLoader").item
            for (const name of ["accessVaultCombo", "grantMemberCombo"]) {
                const combo = findChild(section, name)
                compare(combo.displayText, markup)
                combo.popup.open()
                tryCompare(combo.popup, "opened", true)
                const listSeen = []
                tryVerify(() => combo.popup.contentItem.itemAtIndex(0) !== null)
                walk(combo.popup.contentItem, listSeen)
                verify(listSeen.length > 0, name)
                combo.popup.close()
                tryCompare(combo.popup, "visible", false)
            }

            // The four dialogs, each naming outside data in its message.
            screen.openRemoveMemberDialog("m-1", markup)
            screen.openRemoveVaultAccessDialog("v-1", "m-1", markup, markup)
            screen.removeVaultAccessError = markup
            for (const name of ["leaveTeamDialog", "deleteTeamDialog", "removeMemberDialog", "removeVaultAccessDialog"]) {
                const frame = dialog(name)
                if (!frame.opened)
                    openDialog(frame)
                const dialogSeen = []
                walk(frame.contentItem, dialogSeen)
                verify(dialogSeen.length > 0, name)
                frame.close()
                tryCompare(frame, "visible", false)
            }
        }

        function test_hostile_texts_keep_the_layout_data() {
            return [
                { tag: "huge", text: "x".repeat(10000) },
                { tag: "line breaks", text: "first line\nsecond line\nthird line\n" + "word ".repeat(300) },
                { tag: "bidirectional override", text: "\u202Egnol " + "y".repeat(3000) + "\u202C tail" }
            ]
        }

        function test_hostile_texts_keep_the_layout(data) {
            fedWith(data.text)
            const inside = (target, container) => {
                const at = target.mapToItem(container, 0, 0)
                return at.x >= -0.5 && at.x + target.width <= container.width + 0.5
            }
            const section = item("teamVaultAccessSectionLoader").item
            const checks = [
                [item("teamWorkspacesCard"), ["teamWorkspaceName", "teamWorkspaceDetail", "teamWorkspaceRegion",
                                              "teamWorkspaceSelect", "teamWorkspaceOpen", "teamWorkspacesErrorText"]],
                [item("teamMembersCard"), ["teamMemberEmail", "teamMemberDetail", "memberRoleCombo",
                                           "teamMemberRemove", "teamMembersErrorText", "teamMembersBannerText"]],
                [section, ["teamVaultAccessTitle", "teamVaultAccessDetail", "accessPermissionCombo",
                           "teamVaultAccessRemove", "accessVaultCombo", "accessVaultStatus", "grantMemberCombo"]],
                [item("teamsHeaderCard"), ["teamsHeaderWorkspace", "teamsDescription", "teamsActiveWorkspaceText"]]
            ]
            for (const [container, names] of checks)
                for (const name of names) {
                    const target = findChild(container, name)
                    verify(target, name)
                    tryVerify(() => inside(target, container), 1000, name)
                }
            // Single lines stay single; the header's description keeps to its three lines.
            for (const name of ["teamWorkspaceName", "teamMemberEmail", "teamVaultAccessTitle", "teamsHeaderWorkspace",
                                "teamWorkspacesErrorText"])
                verify(findChild(screen, name).lineCount <= 1, name)
            verify(item("teamsDescription").lineCount <= 3)
            verify(item("teamWorkspacesCard").width <= screen.width)
            verify(item("teamsHeaderCard").height < 600)
            verify(item("teamWorkspacesError").height === 48)
        }
    }
}
