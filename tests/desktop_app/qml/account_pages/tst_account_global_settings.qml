import QtQuick
import QtTest
import "../common"
import VorlenFile.Account

Item {
    id: host
    width: 560
    height: 900

    Component {
        id: responderComponent
        ScriptedAccountResponder {}
    }

    Component {
        id: settingsComponent
        AccountGlobalSettings {
            width: host.width
        }
    }

    ChangeWaitTestCase {
        name: "AccountGlobalSettings"
        when: windowShown

        property var model: null
        property var responder: null
        property var settings: null

        readonly property var keys: ["client_side_encryption_enabled", "resumable_transfers_enabled",
                                     "detailed_transfer_tracking_enabled", "store_file_names_enabled"]

        function body(values, history) {
            return { transfer_history_available: history, settings: values }
        }

        function allOn() {
            return { client_side_encryption_enabled: true, resumable_transfers_enabled: true,
                     detailed_transfer_tracking_enabled: true, store_file_names_enabled: true }
        }

        function init() {
            testApplicationState.set(Qt.ApplicationActive)
            model = testAccountModels.create()
            responder = createTemporaryObject(responderComponent, host, { model: model })
            settings = createTemporaryObject(settingsComponent, host, { account: model })
            verify(settings !== null)
        }

        function cleanup() {
            if (model)
                model.destroy()
            model = null
        }

        // Lets every pending layout pass run first, so a click lands where the item is drawn.
        function settle(item) {
            for (let round = 0; round < 10; ++round) {
                const pending = []
                const visit = function (node) {
                    if (isPolishScheduled(node))
                        pending.push(node)
                    for (let i = 0; i < node.children.length; ++i)
                        visit(node.children[i])
                }
                visit(item)
                if (pending.length === 0)
                    return
                pending.forEach(function (node) { waitForItemPolished(node) })
            }
        }

        function click(item, x, y) {
            settle(item.Window.window ? item.Window.window.contentItem : host)
            if (x === undefined)
                mouseClick(item)
            else
                mouseClick(item, x, y)
        }

        function child(name) {
            const found = findChild(settings, name)
            verify(found !== null, name)
            return found
        }

        function read(values, history) {
            responder.answer("settings", { ok: true, body: body(values, history) })
            model.refresh("settings")
            tryVerify(function () { return model.readStates["settings"] === "ready" }, 5000, "settings")
        }

        function test_no_switch_before_the_read() {
            const status = child("globalSettingsReadStatus")
            verify(status.visible)
            compare(status.text, "Refresh to load global settings.")
            compare(status.color, settings.mutedColor)
            keys.forEach(function (key) {
                verify(!child("globalSettingSwitch_" + key).visible, key)
            })
            responder.holding = true
            model.refresh("settings")
            tryCompare(status, "text", "Loading global settings…")
            keys.forEach(function (key) {
                verify(!child("globalSettingSwitch_" + key).visible, key)
            })
            responder.answer("settings", { ok: true, body: body(allOn(), true) })
            responder.release()
            tryCompare(status, "visible", false)
            keys.forEach(function (key) {
                verify(child("globalSettingSwitch_" + key).visible, key)
                verify(child("globalSettingSwitch_" + key).checked, key)
            })
        }

        function test_a_missing_key_is_a_read_error() {
            const values = allOn()
            delete values.store_file_names_enabled
            responder.answer("settings", { ok: true, body: body(values, true) })
            model.refresh("settings")
            tryVerify(function () { return model.readStates["settings"] === "error" }, 5000, "settings")
            const status = child("globalSettingsReadStatus")
            verify(status.visible)
            compare(status.color, settings.errorColor)
            keys.forEach(function (key) {
                verify(!child("globalSettingSwitch_" + key).visible, key)
            })
        }

        function test_a_service_error_with_markup_shows_literally() {
            responder.answer("settings", { ok: false, error: "<b>Down</b> & <i>out</i>" })
            model.refresh("settings")
            tryVerify(function () { return model.readStates["settings"] === "error" }, 5000, "settings")
            const status = child("globalSettingsReadStatus")
            compare(status.text, "<b>Down</b> & <i>out</i>")
            compare(status.textFormat, Text.PlainText)
        }

        function test_without_history_both_tracking_rows_explain_on_click() {
            read(allOn(), false)
            const tracked = ["detailed_transfer_tracking_enabled", "store_file_names_enabled"]
            tracked.forEach(function (key) {
                const toggle = child("globalSettingSwitch_" + key)
                verify(!toggle.enabled, key)
                const note = child("globalSettingNote_" + key)
                verify(!note.visible, key)
                click(child("globalSettingRow_" + key), 20, 10)
                tryCompare(note, "visible", true)
                compare(note.text, "This setting requires Brenmoor or Caldrith.")
            })
            verify(child("globalSettingSwitch_client_side_encryption_enabled").enabled)
            verify(child("globalSettingSwitch_resumable_transfers_enabled").enabled)
            click(child("globalSettingSwitch_detailed_transfer_tracking_enabled"))
            compare(responder.count("settings.save"), 0)
        }

        function test_resumable_off_blocks_turning_tracking_on_but_not_off() {
            const values = allOn()
            values.resumable_transfers_enabled = false
            values.detailed_transfer_tracking_enabled = false
            values.store_file_names_enabled = false
            read(values, true)
            const tracking = child("globalSettingSwitch_detailed_transfer_tracking_enabled")
            verify(!tracking.enabled)
            click(child("globalSettingRow_detailed_transfer_tracking_enabled"), 20, 10)
            compare(child("globalSettingNote_detailed_transfer_tracking_enabled").text,
                    "Enable resumable transfers first.")

            values.detailed_transfer_tracking_enabled = true
            read(values, true)
            tryCompare(tracking, "enabled", true)
            verify(tracking.checked)
            responder.holding = true
            click(tracking)
            // Bound back to the model: the old value until the save is confirmed.
            verify(tracking.checked)
            compare(responder.commands[responder.commands.length - 1].operation, "settings.save")
            compare(responder.commands[responder.commands.length - 1].parameters,
                    { detailed_transfer_tracking_enabled: false })
            compare(child("globalSettingsSaveStatus").text, "Saving global settings…")
            verify(!tracking.enabled)
            verify(!child("globalSettingsRefresh").enabled)
            const after = Object.assign({}, values)
            after.detailed_transfer_tracking_enabled = false
            responder.answer("settings", { ok: true, body: body(after, true) })
            responder.holding = false
            responder.release()
            tryVerify(function () { return model.readStates["settings"] === "ready" }, 5000, "settings")
            tryCompare(tracking, "checked", false)
            compare(child("globalSettingsSaveStatus").text, "Global settings saved.")
        }

        function test_becoming_active_re_reads() {
            read(allOn(), true)
            const before = responder.count("settings")
            testApplicationState.set(Qt.ApplicationInactive)
            compare(responder.count("settings"), before)
            testApplicationState.set(Qt.ApplicationActive)
            tryVerify(function () { return responder.count("settings") === before + 1 })
        }
    }
}
