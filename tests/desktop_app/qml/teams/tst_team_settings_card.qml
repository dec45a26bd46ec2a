import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "TeamsTestSupport.js" as Support

// The Team Settings and Team Access cards and the Leave and Delete dialogs.
Item {
    width: 1280
    height: 800

    TeamsTestCase {
        id: test
        name: "TeamSettingsCard"

        function test_hints_data() {
            return [
                { tag: "private", values: Support.privateState(), hint: "Select a team workspace to edit settings.",
                  access: "Select a team workspace to use team access actions.", name: "", editable: false,
                  reset: false },
                { tag: "manager", values: Support.teamState(), hint: "Edit the selected team workspace.",
                  access: "Leave or remove the active team workspace when permissions allow.", name: "Design",
                  editable: true, reset: true },
                { tag: "viewer", values: Support.teamState({ activeWorkspaceCanManageTeam: false }),
                  hint: "You can view this team but cannot edit settings.",
                  access: "Leave or remove the active team workspace when permissions allow.", name: "Design",
                  editable: false, reset: true }
            ]
        }

        function test_hints(data) {
            make(data.values)
            compare(item("teamSettingsHint").text, data.hint)
            compare(item("teamAccessHint").text, data.access)
            compare(item("settingsNameField").text, data.name)
            compare(item("settingsNameField").enabled, data.editable)
            compare(item("sameRegionCheck").enabled, data.editable)
            compare(item("teamSettingsSave").enabled, data.editable)
            compare(item("teamSettingsReset").enabled, data.reset)
            const selected = !data.values.activeWorkspacePrivate
            compare(item("leaveTeamButton").enabled, selected)
            compare(item("deleteTeamButton").enabled, selected)
            compare(item("teamHomeRegionNotice").visible, false)
        }

        function test_signed_out_hides_the_row() {
            make({ signedIn: false })
            compare(item("teamsSettingsGrid").visible, false)
            compare(item("teamSettingsCard").visible, false)
        }

        function test_reset_and_save() {
            make(Support.teamState({ activeWorkspaceRequireSameRegionMembers: true }))
            const name = item("settingsNameField")
            const sameRegion = item("sameRegionCheck")
            name.text = "  Design Studio "
            sameRegion.checked = false
            mouseClick(item("teamSettingsSave"))
            compare(calls("teamsSaveActiveTeamSettings"), [["teamsSaveActiveTeamSettings", "  Design Studio ", false]])
            // The form is left as typed, whatever the result.
            compare(name.text, "  Design Studio ")
            mouseClick(item("teamSettingsReset"))
            compare(name.text, "Design")
            compare(sameRegion.checked, true)
            name.text = ""
            compare(item("teamSettingsSave").enabled, false)
            name.text = " "
            compare(item("teamSettingsSave").enabled, true)
            fake.teamsActionBusy = true
            compare(item("teamSettingsSave").enabled, false)
            compare(name.enabled, false)
            compare(item("teamSettingsReset").enabled, true)
            compare(item("leaveTeamButton").enabled, false)
            compare(item("deleteTeamButton").enabled, false)
        }

        function test_home_region_notice() {
            make(Support.teamState({ activeWorkspaceAccessReady: false }))
            compare(item("teamHomeRegionNotice").visible, true)
            compare(item("settingsNameField").enabled, false)
            // Leave and Delete follow their own conditions only.
            compare(item("leaveTeamButton").enabled, true)
            compare(item("deleteTeamButton").enabled, true)
            fake.activeWorkspaceAccessReady = true
            compare(item("teamHomeRegionNotice").visible, false)
        }

        function test_capabilities_enable_leave_and_delete_data() {
            return [
                { tag: "neither", leave: false, del: false },
                { tag: "leave", leave: true, del: false },
                { tag: "delete", leave: false, del: true }
            ]
        }

        function test_capabilities_enable_leave_and_delete(data) {
            make(Support.teamState({ activeWorkspaceCanLeave: data.leave, activeWorkspaceCanDelete: data.del }))
            compare(item("leaveTeamButton").enabled, data.leave)
            compare(item("deleteTeamButton").enabled, data.del)
        }

        function test_dialog_width_data() {
            return [
                { tag: "leave, wide", dialog: "leaveTeamDialog", window: 1280, width: 520 },
                { tag: "delete, wide", dialog: "deleteTeamDialog", window: 1280, width: 540 },
                { tag: "delete, 500", dialog: "deleteTeamDialog", window: 500, width: 452 },
                { tag: "leave, 360", dialog: "leaveTeamDialog", window: 360, width: 320 },
                { tag: "leave, 300", dialog: "leaveTeamDialog", window: 300, width: 284 }
            ]
        }

        function test_dialog_width(data) {
            make(Support.teamState(), {}, { windowWidth: data.window, windowHeight: 700 })
            const frame = dialog(data.dialog)
            openDialog(frame)
            compare(frame.width, data.width)
            compare(frame.x, Math.round((data.window - data.width) / 2))
            verify(frame.y >= 24)
            // Over the whole window, not inside the screen.
            verify(String(frame.parent).indexOf("Overlay") >= 0, String(frame.parent))
            compare(frame.parent.width, host.width)
            frame.close()
            tryCompare(frame, "visible", false)
        }

        function test_dialog_messages_follow_the_team() {
            make(Support.teamState())
            const leave = dialog("leaveTeamDialog")
            openDialog(leave)
            const message = inDialog(leave, "leaveTeamMessage")
            compare(message.text, "Leave Design and return to your private workspace?")
            fake.activeWorkspaceName = "Design Studio"
            compare(message.text, "Leave Design Studio and return to your private workspace?")
            // A state change does not close an open dialog.
            fake.teamsStateChanged()
            compare(leave.opened, true)
            leave.close()
            const del = dialog("deleteTeamDialog")
            openDialog(del)
            compare(inDialog(del, "deleteTeamMessage").text,
                    "This permanently removes Design Studio as a team workspace. Type DELETE to continue.")
            compare(inDialog(del, "deleteConfirmField").placeholderText, "DELETE")
            del.close()
        }

        function test_delete_confirmation_data() {
            return [
                { tag: "lower case", word: "delete", enabled: false },
                { tag: "mixed case", word: "Delete", enabled: false },
                { tag: "blank before", word: " DELETE", enabled: false },
                { tag: "blank after", word: "DELETE ", enabled: false },
                { tag: "exact", word: "DELETE", enabled: true },
                { tag: "exact but busy", word: "DELETE", busy: true, enabled: false }
            ]
        }

        function test_delete_confirmation(data) {
            make(Support.teamState({ teamsActionBusy: data.busy === true }))
            const del = dialog("deleteTeamDialog")
            openDialog(del)
            const field = inDialog(del, "deleteConfirmField")
            compare(field.enabled, true)
            field.text = data.word
            compare(inDialog(del, "deleteTeamConfirm").enabled, data.enabled)
            del.close()
            tryCompare(del, "visible", false)
            // Each opening starts from an empty field.
            openDialog(del)
            compare(field.text, "")
            del.close()
        }

        function test_confirm_closes_only_on_acceptance_data() {
            return [
                { tag: "leave accepted", dialog: "leaveTeamDialog", confirm: "leaveTeamConfirm",
                  call: ["teamsLeaveActiveTeam"], result: true },
                { tag: "leave refused", dialog: "leaveTeamDialog", confirm: "leaveTeamConfirm",
                  call: ["teamsLeaveActiveTeam"], result: false },
                { tag: "delete accepted", dialog: "deleteTeamDialog", confirm: "deleteTeamConfirm",
                  call: ["teamsDeleteActiveTeam", "DELETE"], result: true },
                { tag: "delete refused", dialog: "deleteTeamDialog", confirm: "deleteTeamConfirm",
                  call: ["teamsDeleteActiveTeam", "DELETE"], result: false }
            ]
        }

        function test_confirm_closes_only_on_acceptance(data) {
            make(Support.teamState())
            fake.standInResults = { [data.call[0]]: data.result }
            const frame = dialog(data.dialog)
            mouseClick(item(data.dialog === "leaveTeamDialog" ? "leaveTeamButton" : "deleteTeamButton"))
            tryCompare(frame, "opened", true)
            if (data.dialog === "deleteTeamDialog")
                inDialog(frame, "deleteConfirmField").text = "DELETE"
            mouseClick(inDialog(frame, data.confirm))
            compare(calls(data.call[0]), [data.call])
            if (data.result) {
                tryCompare(frame, "visible", false)
            } else {
                compare(frame.opened, true)
                if (data.dialog === "deleteTeamDialog")
                    compare(inDialog(frame, "deleteConfirmField").text, "DELETE")
                frame.close()
            }
        }

        function test_dismissals_send_nothing_data() {
            const table = []
            for (const name of ["leaveTeamDialog", "deleteTeamDialog"])
                for (const way of ["cancel", "close", "escape", "outside"])
                    table.push({ tag: name + " " + way, dialog: name, way: way })
            return table
        }

        function test_dismissals_send_nothing(data) {
            make(Support.teamState())
            const frame = dialog(data.dialog)
            openDialog(frame)
            fake.standInCalls = []
            if (data.way === "cancel")
                mouseClick(inDialog(frame, data.dialog === "leaveTeamDialog" ? "leaveTeamCancel" : "deleteTeamCancel"))
            else if (data.way === "close")
                mouseClick(inDialog(frame, "teamsDialogClose"))
            else if (data.way === "escape")
                keyClick(Qt.Key_Escape)
            else
                mouseClick(host.contentItem, 4, host.height - 4)
            tryCompare(frame, "visible", false)
            compare(fake.standInCalls, [])
        }
    }
}
