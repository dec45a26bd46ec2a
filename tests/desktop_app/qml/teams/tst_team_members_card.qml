import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "TeamsTestSupport.js" as Support

// The Members card and the Remove Member dialog.
Item {
    width: 1280
    height: 800

    TeamsTestCase {
        id: test
        name: "TeamMembersCard"

        function members() {
            return [
                { member_id: "m-owner", email: "owner@example.test", role: "Manage Teams", status: "active",
                  is_team_owner: true, is_self: true },
                { member_id: "m-2", email: "bea@example.test", role: "Manage Members", status: "active",
                  can_edit_role: true, can_remove: true },
                { member_id: "m-3", email: "cy@example.test", role: "Zazuv", status: "invited",
                  can_edit_role: true, can_remove: true }
            ]
        }

        function rows() {
            return all("teamMemberRow")
        }

        function part(row, name) {
            const found = findChild(row, name)
            verify(found, name)
            return found
        }

        function test_states_data() {
            return [
                { tag: "no team", values: Support.privateState(), description: "Select a team workspace to view members.",
                  refresh: false, invite: false, empty: false },
                { tag: "manager, nothing loaded", values: Support.teamState(),
                  description: "Invite members and manage roles for the selected team.",
                  refresh: true, refreshEnabled: true, invite: true, empty: true },
                { tag: "manager, loading", values: Support.teamState({ teamMembersLoading: true }),
                  description: "Invite members and manage roles for the selected team.",
                  refresh: true, refreshEnabled: false, invite: true, empty: false },
                { tag: "no member management",
                  values: Support.teamState({ activeWorkspaceCanManageTeamMembers: false }),
                  description: "Your role does not include member management for this team.",
                  refresh: true, refreshEnabled: false, invite: false, empty: false },
                { tag: "not ready", values: Support.teamState({ activeWorkspaceAccessReady: false }),
                  description: "Your role does not include member management for this team.",
                  refresh: true, refreshEnabled: false, invite: false, empty: false }
            ]
        }

        function test_states(data) {
            make(data.values)
            compare(item("teamMembersDescription").text, data.description)
            const refresh = item("teamMembersRefresh")
            compare(refresh.visible, data.refresh)
            if (data.refresh)
                compare(refresh.enabled, data.refreshEnabled)
            if (data.refreshEnabled) {
                mouseClick(refresh)
                compare(calls("teamsRefreshMembers").length, 1)
            }
            compare(item("teamInviteRow").visible, data.invite)
            compare(item("teamMembersEmpty").visible, data.empty)
            compare(rows().length, 0)
        }

        function test_rows_and_badges() {
            make(Support.teamState(), { members: members() })
            compare(item("teamMembersEmpty").visible, false)
            const list = rows()
            compare(list.length, 3)
            compare(list.map(row => part(row, "teamMemberBadgeText").text), ["O", "M", "M"])
            compare(list.map(row => part(row, "teamMemberEmail").text),
                    ["owner@example.test", "bea@example.test", "cy@example.test"])
            compare(list.map(row => part(row, "teamMemberDetail").text),
                    ["Owner  Active", "Admin  Active", "Zazuv only  Invited"])
            compare(list.map(row => part(row, "memberRoleCombo").enabled), [false, true, true])
            compare(list.map(row => part(row, "teamMemberRemove").enabled), [false, true, true])
            fake.teamMemberCount = qmlTestSetup.setTeamMemberRows([
                { member_id: "m-me", email: "me@example.test", is_self: true, can_edit_role: true }])
            compare(part(rows()[0], "teamMemberBadgeText").text, "ME")
            // Without member management the rows are shown, every change disabled.
            fake.activeWorkspaceCanManageTeamMembers = false
            compare(part(rows()[0], "memberRoleCombo").enabled, false)
        }

        function test_role_choice_data() {
            return [
                { tag: "Zazuv", role: "Zazuv", index: 0, shown: "Zazuv only", label: "Zazuv only" },
                { tag: "Manage Members", role: "Manage Members", index: 1, shown: "Admin", label: "Admin" },
                { tag: "Manage Teams", role: "Manage Teams", index: 2, shown: "Org Admin", label: "Org Admin" },
                { tag: "empty", role: "", index: 0, shown: "Zazuv only", label: "Member" },
                { tag: "unknown", role: "Auditor", index: 0, shown: "Zazuv only", label: "Auditor" }
            ]
        }

        function test_role_choice(data) {
            make(Support.teamState(), { members: [{ member_id: "m-9", email: "dee@example.test", role: data.role,
                                                     status: "active", can_edit_role: true, can_remove: true }] })
            const combo = part(rows()[0], "memberRoleCombo")
            compare(combo.currentIndex, data.index)
            compare(combo.displayText, data.shown)
            compare(part(rows()[0], "teamMemberDetail").text, data.label + "  Active")
            compare(Support.openListTexts(test, combo), ["Zazuv only", "Admin", "Org Admin"])
            // Picking the stored role sends nothing; any other pick sends its value.
            for (let index = 0; index < 3; ++index) {
                fake.standInCalls = []
                Support.pick(test, combo, index)
                const value = ["Zazuv", "Manage Members", "Manage Teams"][index]
                compare(calls("teamsUpdateMemberRole"),
                        value === data.role ? [] : [["teamsUpdateMemberRole", "m-9", value]], value)
            }
        }

        function test_model_reset_sends_nothing() {
            make(Support.teamState(), { members: members() })
            fake.standInCalls = []
            const changed = members()
            changed[2].role = "Manage Teams"
            qmlTestSetup.setTeamMemberRows(changed)
            const combo = part(rows()[2], "memberRoleCombo")
            compare(combo.currentIndex, 2)
            fake.teamsStateChanged()
            compare(fake.standInCalls, [])
        }

        function test_role_choice_widths_data() {
            return [
                { tag: "759", width: 759, invite: 150, row: 150 },
                { tag: "760", width: 760, invite: 180, row: 178 }
            ]
        }

        function test_role_choice_widths(data) {
            make(Support.teamState(), { members: members() }, { width: data.width })
            tryCompare(item("inviteRoleCombo"), "width", data.invite)
            const combo = part(rows()[1], "memberRoleCombo")
            tryCompare(combo, "width", data.row)
            combo.popup.open()
            tryCompare(combo.popup, "opened", true)
            compare(combo.popup.width, data.row)
            tryVerify(() => combo.popup.contentItem.itemAtIndex(0) !== null)
            verify(combo.popup.contentItem.itemAtIndex(0).width <= data.row)
            combo.popup.close()
            tryCompare(combo.popup, "visible", false)
        }

        function test_invite_data() {
            return [
                { tag: "accepted", email: "new@example.test", result: true },
                { tag: "refused", email: "new@example.test", result: false },
                { tag: "blanks", email: "   ", result: false, message: "Enter an email address to invite." }
            ]
        }

        function test_invite(data) {
            make(Support.teamState())
            const field = item("inviteEmailField")
            const role = item("inviteRoleCombo")
            const invite = item("inviteMemberButton")
            compare(role.currentIndex, 0)
            compare(role.displayText, "Zazuv only")
            compare(invite.enabled, false)
            fake.standInResults = { teamsInviteMember: data.result }
            if (data.message)
                fake.standInEffects = { teamsInviteMember: () => {
                    fake.teamMembersActionMessage = data.message
                    fake.teamMembersActionError = true
                } }
            Support.pick(test, role, 1)
            fake.standInCalls = []
            field.text = data.email
            compare(invite.enabled, true)
            mouseClick(invite)
            compare(calls("teamsInviteMember"), [["teamsInviteMember", data.email, "Manage Members"]])
            compare(field.text, data.result ? "" : data.email)
            compare(role.currentIndex, 1)
            if (data.message) {
                compare(item("teamMembersBanner").visible, true)
                compare(item("teamMembersBannerText").text, data.message)
                verify(Qt.colorEqual(item("teamMembersBanner").color, DesktopTheme.dangerSurface))
            }
        }

        function test_busy_disables_every_change() {
            make(Support.teamState({ teamsActionBusy: true }), { members: members() })
            compare(item("inviteEmailField").enabled, false)
            compare(item("inviteRoleCombo").enabled, false)
            item("inviteEmailField").text = "x@example.test"
            compare(item("inviteMemberButton").enabled, false)
            for (const row of rows()) {
                compare(part(row, "memberRoleCombo").enabled, false)
                compare(part(row, "teamMemberRemove").enabled, false)
            }
            screen.openRemoveMemberDialog("m-2", "bea@example.test")
            const frame = dialog("removeMemberDialog")
            tryCompare(frame, "opened", true)
            compare(inDialog(frame, "removeMemberConfirm").enabled, false)
            frame.close()
        }

        function test_remove_dialog_data() {
            return [
                { tag: "accepted", result: true },
                { tag: "refused", result: false }
            ]
        }

        function test_remove_dialog(data) {
            make(Support.teamState(), { members: members() })
            fake.standInResults = { teamsRemoveMember: data.result }
            const frame = dialog("removeMemberDialog")
            mouseClick(part(rows()[2], "teamMemberRemove"))
            tryCompare(frame, "opened", true)
            compare(frame.width, 520)
            const message = inDialog(frame, "removeMemberMessage")
            compare(message.text, "Remove cy@example.test from this team?")
            // The list is replaced while the dialog is open: it still names the pressed row.
            fake.teamMemberCount = qmlTestSetup.setTeamMemberRows(members().slice(0, 2))
            compare(message.text, "Remove cy@example.test from this team?")
            mouseClick(inDialog(frame, "removeMemberConfirm"))
            compare(calls("teamsRemoveMember"), [["teamsRemoveMember", "m-3"]])
            if (data.result) {
                tryCompare(frame, "visible", false)
            } else {
                compare(frame.opened, true)
                compare(message.text, "Remove cy@example.test from this team?")
                frame.close()
            }
            compare(screen.pendingRemoveMemberId, "m-3")
        }

        function test_dismissals_send_nothing_data() {
            return [ { tag: "cancel" }, { tag: "close" }, { tag: "escape" }, { tag: "outside" } ]
        }

        function test_dismissals_send_nothing(data) {
            make(Support.teamState(), { members: members() })
            const frame = dialog("removeMemberDialog")
            mouseClick(part(rows()[1], "teamMemberRemove"))
            tryCompare(frame, "opened", true)
            fake.standInCalls = []
            if (data.tag === "cancel")
                mouseClick(inDialog(frame, "removeMemberCancel"))
            else if (data.tag === "close")
                mouseClick(inDialog(frame, "teamsDialogClose"))
            else if (data.tag === "escape")
                keyClick(Qt.Key_Escape)
            else
                mouseClick(host.contentItem, 4, host.height - 4)
            tryCompare(frame, "visible", false)
            compare(fake.standInCalls, [])
        }
    }
}
