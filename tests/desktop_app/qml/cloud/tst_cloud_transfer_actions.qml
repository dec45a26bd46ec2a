import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0
import "../shell"

// The Cloud tab's action menu, revoke confirmation and edit dialog on the stand-in
// controller: the enabling rules, the editor's busy and error flow and the local date input.
// The ctest entry pins TZ to a zone with daylight saving.
Item {
    id: root
    width: 1280
    height: 800

    Component { id: standInComponent; WindowStandIn {} }
    Component {
        id: windowComponent
        Window {
            width: 1280
            height: 800
            visible: true
            color: DesktopTheme.inset
        }
    }

    ChangeWaitTestCase {
        id: test
        name: "CloudTransferActions"
        when: windowShown

        property var host: null
        property var screen: null
        property var fake: null
        // 2025-03-07 09:05 in Europe/Berlin.
        readonly property double expiry: 1741334700

        // A frame drawn after this call: the setup asks for one and waits on the event loop, where
        // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
        function waitForFrame(target) {
            verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
        }

        function cleanup() {
            if (screen) {
                qmlTestSetup.destroyWindow(screen)
                screen = null
                wait(0)
            }
            DesktopTheme.themeChoice = "system"
            compare(qmlTestSetup.takeMessages(), [])
        }

        function record(fields) {
            return Object.assign({ id: "t-1", friendly_name: "Quarterly report", logical_bytes: 2048,
                                   funding: 3, cleanup_state: 1, upload_state: 3, delivery_state: 2,
                                   expires_at: expiry, metadata_available: true,
                                   share_url: "https://example.test/c/t-1#key" }, fields)
        }

        function make(values) {
            fake = createTemporaryObject(standInComponent, test,
                                         Object.assign({ signedIn: true, activeWorkspaceId: "w-1" }, values || {}))
            host = createTemporaryObject(windowComponent, root)
            screen = qmlTestSetup.createWithController(
                "import VorlenFile.Desktop\nCloudTransfersWorkspace { width: 1200 }", fake, host.contentItem)
            verify(screen)
            // The screen's clock stands a day before the records' expiry.
            screen.currentEpoch = expiry - 86400
            waitForFrame(host.contentItem)
            return screen
        }

        function calls(name) {
            return fake.standInCalls.filter(call => call[0] === name)
        }
        function openMenu(id) {
            const row = findChild(screen, "cloudTransferRow_" + id)
            mouseClick(findChild(row, "cloudTransferActions"))
            tryCompare(screen.actionsMenu, "opened", true)
            compare(screen.actionTransferId, id)
            return screen.actionsMenu
        }
        function item(menu, name) {
            return findChild(menu.contentItem, name)
        }

        function test_rules_data() {
            return [
                { tag: "active subscription", fields: {}, manage: true, extend: true, revoke: true },
                { tag: "subscription as text", fields: { funding: "relay_subscription" }, manage: true, extend: true, revoke: true },
                { tag: "subscription as code text", fields: { funding: "3" }, manage: true, extend: true, revoke: true },
                { tag: "dero zaru", fields: { funding: 1 }, manage: true, extend: false, revoke: true },
                { tag: "free account", fields: { funding: "free_account" }, manage: true, extend: false, revoke: true },
                { tag: "expired by time", fields: { expires_at: 1000 }, manage: true, extend: false, revoke: true },
                { tag: "revoked", fields: { delivery_state: 5 }, manage: true, extend: false, revoke: true },
                { tag: "expired by code", fields: { delivery_state: "6" }, manage: true, extend: false, revoke: true },
                { tag: "cleanup pending", fields: { cleanup_state: 2 }, manage: true, extend: false, revoke: false },
                { tag: "cleanup retry", fields: { cleanup_state: 5 }, manage: true, extend: false, revoke: true,
                  revokeText: "Retry cleanup" },
                { tag: "deleted", fields: { cleanup_state: 4 }, manage: true, extend: false, revoke: false },
                { tag: "no metadata", fields: { metadata_available: false }, manage: false, extend: false, revoke: false },
                { tag: "another action running", values: { cloudTransfersActionId: "t-other" }, fields: {},
                  manage: false, extend: false, revoke: false },
                { tag: "signed out", values: { signedIn: false }, fields: {}, manage: false, extend: false, revoke: false }
            ]
        }

        function test_rules(data) {
            make(Object.assign({ cloudTransfers: [record(data.fields)] }, data.values || {}))
            const row = record(data.fields)
            compare(screen.canManage(row), data.manage)
            compare(screen.canExtend(row), data.extend)
            compare(screen.canRevoke(row), data.revoke)
            const menu = openMenu("t-1")
            compare(item(menu, "cloudTransferRename").enabled, data.manage)
            compare(item(menu, "cloudTransferSetExpiry").enabled, data.extend)
            const revoke = item(menu, "cloudTransferRevoke")
            compare(revoke.enabled, data.revoke)
            compare(revoke.text, data.revokeText || "Revoke and delete")
            verify(revoke.destructive)
            menu.close()
        }

        function test_rules_on_a_missing_or_empty_transfer() {
            make({ cloudTransfers: [record({ id: "" })] })
            compare(screen.canManage(screen.transferById("t-404")), false)
            compare(screen.canManage(record({ id: "" })), false)
            compare(screen.canRevoke(undefined), false)
            compare(screen.canExtend(null), false)
        }

        // Revoke and retry cleanup both ask first and send the same request.
        function test_revoke_confirmation_data() {
            return [
                { tag: "revoke confirmed", fields: {}, confirm: true },
                { tag: "retry cleanup confirmed", fields: { cleanup_state: 5 }, confirm: true },
                { tag: "kept", fields: {}, confirm: false }
            ]
        }

        function test_revoke_confirmation(data) {
            make({ cloudTransfers: [record(data.fields)] })
            const menu = openMenu("t-1")
            mouseClick(item(menu, "cloudTransferRevoke"))
            const dialog = screen.revokeConfirmationDialog
            tryCompare(dialog, "opened", true)
            compare(dialog.objectName, "cloudTransferRevokeDialog")
            compare(screen.pendingRevokeId, "t-1")
            compare(dialog.titleText, "Revoke Cloud transfer?")
            compare(dialog.cancelText, "Keep transfer")
            compare(dialog.confirmText, "Revoke and delete")
            verify(dialog.destructive)
            compare(dialog.width, 520)
            if (data.confirm)
                dialog.confirmed()
            else
                dialog.cancelled()
            compare(calls("cloudTransfersRevoke"), data.confirm ? [["cloudTransfersRevoke", "t-1"]] : [])
            compare(screen.pendingRevokeId, "")
        }

        // Rename: a refused start keeps the entry with an error; a running action shows busy; its
        // error reopens the form; a clean finish closes it.
        function test_rename_busy_and_error_flow() {
            make({ cloudTransfers: [record({})] })
            const menu = openMenu("t-1")
            mouseClick(item(menu, "cloudTransferRename"))
            const dialog = screen.editingDialog
            tryCompare(dialog, "opened", true)
            compare(dialog.titleText, "Rename transfer")
            compare(dialog.fieldLabel, "Friendly name")
            compare(dialog.editorObjectName, "cloudTransferName")
            compare(dialog.submitText, "Rename")
            compare(dialog.value, "Quarterly report")
            const field = findChild(dialog.contentItem, "cloudTransferName")
            compare(field.selectedText, "Quarterly report")
            dialog.value = " <b>New</b> name "
            fake.standInResults = { cloudTransfersRename: false }
            dialog.submitted(dialog.value)
            compare(screen.editError, "Could not start the change. Refresh and try again.")
            compare(dialog.errorText, screen.editError)
            verify(dialog.opened)
            fake.standInResults = { cloudTransfersRename: true }
            // The controller marks its running action before the call returns.
            fake.standInEffects = { cloudTransfersRename: () => { fake.cloudTransfersActionId = "t-1" } }
            dialog.submitted(dialog.value)
            compare(calls("cloudTransfersRename").pop(), ["cloudTransfersRename", "t-1", " <b>New</b> name "])
            compare(screen.editError, "")
            verify(screen.editSubmitted)
            verify(screen.editingBusy)
            verify(dialog.busy)
            wait(0)
            verify(dialog.opened)
            // A second submit while busy sends nothing.
            dialog.submitted("again")
            compare(calls("cloudTransfersRename").length, 2)
            fake.cloudTransfersError = "Rename failed on the service."
            fake.cloudTransfersActionId = ""
            fake.cloudTransfers = [record({})]
            compare(screen.editError, "Rename failed on the service.")
            verify(dialog.opened)
            fake.cloudTransfersError = ""
            fake.standInEffects = {}
            dialog.submitted("Final name")
            tryCompare(dialog, "opened", false)
            compare(screen.editTransferId, "")
            compare(screen.editSubmitted, false)
        }

        function test_sign_out_closes_a_busy_editor() {
            make({ cloudTransfers: [record({})] })
            fake.standInResults = { cloudTransfersRename: true }
            screen.openEditor("rename", "t-1")
            tryCompare(screen.editingDialog, "opened", true)
            fake.standInEffects = { cloudTransfersRename: () => { fake.cloudTransfersActionId = "t-1" } }
            screen.submitEditor("Other")
            verify(screen.editingBusy)
            fake.signedIn = false
            tryCompare(screen.editingDialog, "visible", false)
            compare(screen.editSubmitted, false)
            compare(screen.editTransferId, "")
        }

        function test_editor_refuses_what_the_rules_refuse() {
            make({ cloudTransfers: [record({ funding: 1 }), record({ id: "t-2", metadata_available: false })] })
            screen.openEditor("expiry", "t-1")
            compare(screen.editingDialog.opened, false)
            screen.openEditor("rename", "t-2")
            compare(screen.editingDialog.opened, false)
            screen.openEditor("rename", "t-404")
            compare(screen.editingDialog.opened, false)
        }

        function test_local_date_input_data() {
            return [
                { tag: "valid later", text: "2025-03-08 09:05", seconds: 1741421100, sent: true },
                { tag: "blanks around", text: "  2025-03-08 09:05 ", seconds: 1741421100, sent: true },
                { tag: "after the skipped hour", text: "2025-03-30 03:30", seconds: 1743298200, sent: true },
                { tag: "the current expiry", text: "2025-03-07 09:05", seconds: 1741334700, sent: false },
                { tag: "earlier", text: "2025-03-06 09:05", seconds: 1741248300, sent: false },
                { tag: "february 30", text: "2025-02-30 10:00", seconds: 0, sent: false },
                { tag: "one-digit month", text: "2025-3-07 09:05", seconds: 0, sent: false },
                { tag: "month 13", text: "2025-13-01 10:00", seconds: 0, sent: false },
                { tag: "month 00", text: "2025-00-10 10:00", seconds: 0, sent: false },
                { tag: "hour 24", text: "2025-03-08 24:00", seconds: 0, sent: false },
                { tag: "minute 60", text: "2025-03-08 10:60", seconds: 0, sent: false },
                { tag: "skipped by daylight saving", text: "2025-03-30 02:30", seconds: 0, sent: false },
                { tag: "year below 100", text: "0099-03-08 10:00", seconds: 0, sent: false },
                { tag: "seconds given", text: "2025-03-08 10:00:00", seconds: 0, sent: false },
                { tag: "free text", text: "next tuesday", seconds: 0, sent: false },
                { tag: "empty", text: "", seconds: 0, sent: false }
            ]
        }

        function test_local_date_input(data) {
            make({ cloudTransfers: [record({})] })
            compare(screen.cloudLocalDateSeconds(data.text), data.seconds)
            fake.standInResults = { cloudTransfersExtendExpiry: true }
            const menu = openMenu("t-1")
            mouseClick(item(menu, "cloudTransferSetExpiry"))
            const dialog = screen.editingDialog
            tryCompare(dialog, "opened", true)
            compare(dialog.titleText, "Extend expiry")
            compare(dialog.fieldLabel, "New expiry, local time")
            compare(dialog.placeholderText, "YYYY-MM-DD HH:MM")
            compare(dialog.supportingText, "Choose a time later than Mar 7, 2025 09:05.")
            compare(dialog.submitText, "Set expiry")
            const field = findChild(dialog.contentItem, "cloudTransferExpiry")
            compare(field.text, "2025-03-07 09:05")
            compare(field.selectedText, "2025-03-07 09:05")
            dialog.submitted(data.text)
            if (data.sent) {
                compare(calls("cloudTransfersExtendExpiry"), [["cloudTransfersExtendExpiry", "t-1", String(data.seconds)]])
                compare(screen.editError, "")
            } else {
                compare(calls("cloudTransfersExtendExpiry"), [])
                compare(screen.editError, "Choose a valid time later than the current expiry.")
                verify(dialog.opened)
            }
            dialog.close()
            tryCompare(dialog, "visible", false)
            compare(screen.editError, "")
        }

        function test_local_date_writing_data() {
            return [
                { tag: "winter", seconds: 1741334700, text: "2025-03-07 09:05" },
                { tag: "summer", seconds: 1743298200, text: "2025-03-30 03:30" },
                { tag: "zero", seconds: 0, text: "" },
                { tag: "missing", seconds: undefined, text: "" },
                { tag: "negative", seconds: -5, text: "" }
            ]
        }

        function test_local_date_writing(data) {
            make({})
            compare(screen.cloudLocalDateInput(data.seconds), data.text)
        }

        // A running action anywhere disables every row's menu and Load more.
        function test_one_action_at_a_time() {
            make({ cloudTransfers: [record({}), record({ id: "t-2" })], cloudTransfersHasMore: true })
            fake.cloudTransfersActionId = "t-2"
            const menu = openMenu("t-1")
            for (const name of ["cloudTransferRename", "cloudTransferSetExpiry", "cloudTransferRevoke"])
                compare(item(menu, name).enabled, false, name)
            compare(findChild(screen, "cloudTransfersLoadMore").enabled, false)
            fake.cloudTransfersActionId = ""
            for (const name of ["cloudTransferRename", "cloudTransferSetExpiry", "cloudTransferRevoke"])
                compare(item(menu, name).enabled, true, name)
            // A scope change closes the menu.
            fake.cloudTransferManagementScopeChanged()
            tryCompare(menu, "visible", false)
            compare(screen.actionTransferId, "")
        }

        function test_screenshots_data() {
            return [ { tag: "light", theme: "light" }, { tag: "dark", theme: "dark" } ]
        }

        function test_screenshots(data) {
            DesktopTheme.themeChoice = data.theme
            make({ cloudTransfers: [record({})] })
            screen.openEditor("expiry", "t-1")
            tryCompare(screen.editingDialog, "opened", true)
            screen.editError = "Choose a valid time later than the current expiry."
            waitForFrame(host.contentItem)
            verify(qmlTestSetup.saveScreenshot(host, "cloud-transfer-edit-" + data.theme + ".png") !== "")
            verify(qmlTestSetup.grabbedHasSeveralColours())
            const lightness = qmlTestSetup.grabbedMeanLightness()
            if (data.theme === "light")
                test.lightMean = lightness
            else
                verify(lightness < test.lightMean)
            screen.editingDialog.close()
        }
        property double lightMean: 1
    }
}
