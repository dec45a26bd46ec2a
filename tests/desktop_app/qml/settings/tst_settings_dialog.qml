import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

Item {
    id: host
    width: 1000
    height: 700

    Component {
        id: dialogComponent
        SettingsDialog {
            controller: desktopController
        }
    }

    ChangeWaitTestCase {
        name: "SettingsDialog"
        when: windowShown

        property var dialog: null

        function init() {
            host.width = 1000
            desktopController.fakeReset()
            dialog = createTemporaryObject(dialogComponent, host)
            verify(dialog !== null)
            dialog.open()
            tryCompare(dialog, "opened", true)
            desktopController.fakeClearCalls()
        }

        function cleanup() {
            if (dialog && dialog.opened) {
                const pages = findChild(dialog.contentItem, "desktopAccountSettings")
                if (pages)
                    pages.forceClear()
                dialog.close()
                tryCompare(dialog, "visible", false)
            }
        }

        function child(name) {
            const found = findChild(dialog.contentItem, name)
            verify(found !== null, name)
            return found
        }

        function calls(method) {
            return desktopController.fakeCalls().filter(function (c) {
                return c.method === method
            })
        }

        // By keyboard: focusing a card scrolls it into view, Space opens it.
        function openCard(name) {
            const card = child(name)
            card.forceActiveFocus()
            keyClick(Qt.Key_Space)
            tryCompare(dialog, "sectionOpen", true)
            tryCompare(child("settingsSectionDrawer"), "x", 0)
        }

        function pages() {
            return child("desktopAccountSettings")
        }

        // Unsaved account edits: the username editor open with changed text.
        function makeAccountDirty() {
            openCard("settingsAccountCard")
            const accountPages = pages()
            accountPages.edit("username")
            findChild(accountPages, "accountUsernameInput").text = "changed"
            tryCompare(accountPages, "dirty", true)
            tryCompare(dialog, "accountDirty", true)
        }

        function discardDialog() {
            return findChild(pages(), "desktopAccountDiscardDialog")
        }

        function test_opening_shows_the_grid_with_focus_on_performance() {
            openCard("settingsDeviceCard")
            compare(child("settingsTitle").text, "Device behavior")
            dialog.close()
            tryCompare(dialog, "visible", false)
            dialog.open()
            tryCompare(dialog, "opened", true)
            compare(dialog.sectionOpen, false)
            compare(dialog.section, "")
            verify(child("settingsPerformanceCard").activeFocus)
            verify(child("settingsBrandStrip").visible)
            compare(child("settingsTitle").text, "Settings")
            compare(child("settingsDescription").text,
                    "Device preferences stay on this computer. Purchases and billing stay on the website.")
        }

        function test_back_returns_focus_to_the_card() {
            openCard("settingsAdvancedCard")
            verify(child("settingsBack").activeFocus)
            compare(child("settingsDescription").text,
                    "Device preferences stay on this computer. Purchases and billing stay on the website.")
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "sectionOpen", false)
            tryCompare(child("settingsAdvancedCard"), "activeFocus", true)
            verify(dialog.opened)
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "opened", false)
        }

        function test_unsaved_account_edits_ask_before_leaving_data() {
            return [
                { tag: "escape" },
                { tag: "back" },
                { tag: "close" },
                { tag: "outside click" }
            ]
        }

        function test_unsaved_account_edits_ask_before_leaving(data) {
            makeAccountDirty()
            if (data.tag === "escape")
                keyClick(Qt.Key_Escape)
            else if (data.tag === "back")
                mouseClick(child("settingsBack"))
            else if (data.tag === "close")
                mouseClick(child("settingsClose"))
            else
                mouseClick(host, 10, 10)
            const prompt = discardDialog()
            tryCompare(prompt, "opened", true)
            verify(dialog.opened)
            verify(dialog.sectionOpen)
            compare(findChild(prompt.contentItem, "confirmActionTitle").text,
                    "Discard unsaved changes?")
            // Declining keeps the section and the edits.
            mouseClick(findChild(prompt.contentItem, "confirmActionCancel"))
            tryCompare(prompt, "visible", false)
            verify(dialog.opened)
            compare(dialog.section, "account")
            verify(dialog.sectionOpen)
            compare(findChild(pages(), "accountUsernameInput").text, "changed")
        }

        function test_confirming_the_discard_leaves() {
            makeAccountDirty()
            mouseClick(child("settingsClose"))
            const prompt = discardDialog()
            tryCompare(prompt, "opened", true)
            mouseClick(findChild(prompt.contentItem, "confirmActionConfirm"))
            tryCompare(dialog, "opened", false)
            compare(findChild(pages(), "accountUsernameInput").text, "")
        }

        function test_escape_does_nothing_while_an_account_prompt_is_open() {
            makeAccountDirty()
            pages().requestLeave(function () {})
            const prompt = discardDialog()
            tryCompare(prompt, "opened", true)
            tryCompare(dialog, "accountPromptOpen", true)
            keyClick(Qt.Key_Escape)
            // The prompt took the key; the dialog stays in its section.
            tryCompare(prompt, "visible", false)
            verify(dialog.opened)
            verify(dialog.sectionOpen)
            compare(pages().dirty, true)
        }

        function test_outside_click_closes_without_unsaved_edits() {
            openCard("settingsAccountCard")
            mouseClick(host, 10, 10)
            tryCompare(dialog, "opened", false)
        }

        function test_device_reset_changes_only_the_switch_that_is_off_data() {
            return [
                { tag: "sleep off", sleep: false, sync: true,
                  expected: ["setAppSettingPreventSleepDuringTransfers"] },
                { tag: "sync off", sleep: true, sync: false,
                  expected: ["setAppSettingVaultSyncPauseOnEmptyScan"] },
                { tag: "both off", sleep: false, sync: false,
                  expected: ["setAppSettingPreventSleepDuringTransfers",
                             "setAppSettingVaultSyncPauseOnEmptyScan"] }
            ]
        }

        function test_device_reset_changes_only_the_switch_that_is_off(data) {
            openCard("settingsDeviceCard")
            const reset = child("settingsDeviceReset")
            verify(!reset.visible)
            desktopController.fakeSet({ appSettingPreventSleepDuringTransfers: data.sleep,
                                        appSettingVaultSyncPauseOnEmptyScan: data.sync })
            tryCompare(reset, "visible", true)
            mouseClick(reset)
            const made = desktopController.fakeCalls().map(function (c) { return c.method })
            compare(made, data.expected)
            desktopController.fakeCalls().forEach(function (c) { compare(c.args, [true]) })
            verify(child("settingsPreventSleep").activeFocus)
            compare(child("settingsDeviceError").visible, false)
        }

        function test_a_refused_device_setter_shows_the_failure() {
            openCard("settingsDeviceCard")
            desktopController.fakeSet({ vaultSyncError: "Sync storage failed" })
            const error = child("settingsDeviceError")
            tryCompare(error, "text", "Sync storage failed")
            desktopController.fakeSetResult("setAppSettingPreventSleepDuringTransfers", false)
            const toggle = child("settingsPreventSleep")
            mouseClick(toggle)
            compare(calls("setAppSettingPreventSleepDuringTransfers").length, 1)
            compare(calls("setAppSettingPreventSleepDuringTransfers")[0].args, [false])
            compare(error.text, "Could not save device settings. Try again.")
            // The switch shows the value the controller holds.
            compare(toggle.checked, true)
            desktopController.fakeSetResult("setAppSettingPreventSleepDuringTransfers", true)
            mouseClick(toggle)
            compare(error.text, "Sync storage failed")
        }

        function test_prevent_sleep_is_disabled_while_its_request_is_busy() {
            openCard("settingsDeviceCard")
            const toggle = child("settingsPreventSleep")
            verify(toggle.enabled)
            desktopController.fakeSet({ appSettingPreventSleepBusy: true })
            tryCompare(toggle, "enabled", false)
            compare(child("settingsSyncSafety").enabled, false)
            mouseClick(toggle)
            compare(calls("setAppSettingPreventSleepDuringTransfers").length, 0)
            desktopController.fakeSet({ appSettingPreventSleepBusy: false,
                                        appSettingPreventSleepDuringTransfers: false })
            tryCompare(toggle, "enabled", true)
            compare(toggle.checked, false)
            desktopController.fakeSet({ agentReady: false })
            tryCompare(toggle, "enabled", false)
        }

        function test_exports_switch_calls_its_setter_and_shows_the_held_value() {
            openCard("settingsAdvancedCard")
            const toggle = child("settingsVerificationExports")
            verify(!child("settingsAdvancedReset").visible)
            mouseClick(toggle)
            compare(calls("setVerificationExportsEnabled").length, 1)
            compare(calls("setVerificationExportsEnabled")[0].args, [true])
            // Refused by storage: the controller still holds false.
            compare(toggle.checked, false)
            desktopController.fakeSet({ verificationExportsEnabled: true,
                                        vaultVerificationExportUnavailableReason: "<b>No key</b>" })
            tryCompare(toggle, "checked", true)
            compare(child("settingsVerificationExportReason").text, "<b>No key</b>")
            compare(child("settingsVerificationExportReason").textFormat, Text.PlainText)
            mouseClick(child("settingsAdvancedReset"))
            compare(calls("setVerificationExportsEnabled")[1].args, [false])
        }

        function test_theme_choice_calls_its_setter_data() {
            return [
                { tag: "stored", result: true, error: "" },
                { tag: "refused", result: false,
                  error: "Could not save appearance settings. Try again." }
            ]
        }

        function test_theme_choice_calls_its_setter(data) {
            openCard("settingsAppearanceCard")
            const selector = child("settingsThemeSelector")
            compare(selector.currentIndex, 0)
            desktopController.fakeSetResult("setAppSettingTheme", data.result)
            selector.activated(2)
            compare(calls("setAppSettingTheme").length, 1)
            compare(calls("setAppSettingTheme")[0].args, ["dark"])
            compare(dialog.appearanceError, data.error)
            compare(child("settingsAppearanceError").visible, data.error.length > 0)
            // Bound back to the value the controller holds.
            compare(selector.currentIndex, 0)
            desktopController.fakeSet({ appSettingTheme: "light" })
            tryCompare(selector, "currentIndex", 1)
        }

        function test_the_theme_in_effect_changes_nothing() {
            desktopController.fakeSet({ appSettingTheme: "dark" })
            openCard("settingsAppearanceCard")
            const selector = child("settingsThemeSelector")
            compare(selector.currentIndex, 2)
            selector.activated(2)
            compare(calls("setAppSettingTheme").length, 0)
            compare(dialog.appearanceError, "")
            compare(child("settingsAppearanceError").visible, false)
        }

        function test_one_card_column_under_680_pixels() {
            const grid = child("settingsCardGrid")
            compare(grid.columns, 2)
            host.width = 700
            tryCompare(grid, "columns", 1)
            verify(grid.width < 680)
            const performance = child("settingsPerformanceCard")
            const device = child("settingsDeviceCard")
            compare(performance.x, device.x)
            verify(device.y > performance.y)
        }

        function test_support_link_calls_open_account_support() {
            openCard("settingsAccountCard")
            pages().openSupport()
            compare(calls("openAccountSupport").length, 1)
            pages().openWebsitePurchasing()
            compare(calls("openBilling").length, 1)
        }

        function test_performance_unavailable_while_reconnecting() {
            desktopController.fakeSet({ transferResourcesSupported: false })
            openCard("settingsPerformanceCard")
            verify(child("settingsPerformanceUnavailable").visible)
            verify(!child("transferPerformanceSettings").visible)
            compare(child("settingsDescription").text,
                    "Share CPU and memory across Vorlen Transfer, Vault and Vault Sync. Resources are used as needed.")
        }
    }
}
