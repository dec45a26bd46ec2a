import QtQuick
import QtQuick.Controls
import QtTest
import VorlenFile.Desktop 254.0

Item {
    id: host
    width: 560
    height: 640

    Component {
        id: settingsComponent
        TransferPerformanceSettings {
            width: host.width
            controller: desktopController
        }
    }

    Button {
        id: elsewhere
        y: 600
        text: "elsewhere"
    }

    TestCase {
        name: "TransferPerformanceSettings"
        when: windowShown

        property var settings: null

        // A frame drawn after this call: the setup asks for one and waits on the event loop, where
        // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
        function waitForFrame(target) {
            verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
        }

        function init() {
            desktopController.fakeReset()
            settings = createTemporaryObject(settingsComponent, host)
            verify(settings !== null)
            waitForFrame(settings)
            desktopController.fakeClearCalls()
        }

        function child(name) {
            const found = findChild(settings, name)
            verify(found !== null, name)
            return found
        }

        function saves() {
            return desktopController.fakeCalls().filter(function (c) {
                return c.method === "setTransferResourceLimits"
            })
        }

        // One turn of the event loop lets the zero-interval settle timer decide.
        function settle() {
            wait(0)
            wait(0)
        }

        function handlePoint(slider) {
            return { x: slider.handle.x + slider.handle.width / 2, y: slider.height / 2 }
        }

        function xForValue(slider, value) {
            const position = (value - slider.from) / (slider.to - slider.from)
            return slider.leftPadding + slider.handle.width / 2
                + position * (slider.availableWidth - slider.handle.width)
        }

        function test_drag_back_to_the_start_sends_nothing() {
            const slider = child("transferMemoryPercent")
            compare(slider.value, 70)
            const start = handlePoint(slider)
            mousePress(slider, start.x, start.y)
            mouseMove(slider, xForValue(slider, 80), start.y)
            compare(slider.value, 80)
            compare(child("transferMemoryReadout").text, "80%")
            mouseMove(slider, xForValue(slider, 70), start.y)
            mouseRelease(slider, xForValue(slider, 70), start.y)
            settle()
            compare(slider.value, 70)
            compare(saves().length, 0)
        }

        function test_drag_sends_one_save_on_release() {
            const slider = child("transferMemoryPercent")
            const start = handlePoint(slider)
            mousePress(slider, start.x, start.y)
            mouseMove(slider, xForValue(slider, 75), start.y)
            mouseMove(slider, xForValue(slider, 80), start.y)
            settle()
            compare(saves().length, 0)
            mouseRelease(slider, xForValue(slider, 80), start.y)
            settle()
            compare(saves().length, 1)
            compare(saves()[0].args, [0, 80])
        }

        function test_held_arrow_key_saves_once_on_release() {
            const slider = child("transferMemoryPercent")
            slider.forceActiveFocus()
            keyPress(Qt.Key_Right)
            keyPress(Qt.Key_Right)
            keyPress(Qt.Key_Right)
            settle()
            compare(slider.value, 73)
            compare(saves().length, 0)
            keyRelease(Qt.Key_Right)
            settle()
            compare(saves().length, 1)
            compare(saves()[0].args, [0, 73])
        }

        function test_home_and_end_save_on_release_data() {
            return [
                { tag: "Home", key: Qt.Key_Home, value: 10 },
                { tag: "End", key: Qt.Key_End, value: 90 },
            ]
        }

        function test_home_and_end_save_on_release(data) {
            const slider = child("transferMemoryPercent")
            slider.forceActiveFocus()
            keyPress(data.key)
            settle()
            compare(slider.value, data.value)
            compare(saves().length, 0)
            keyRelease(data.key)
            settle()
            compare(saves().length, 1)
            compare(saves()[0].args, [0, data.value])
        }

        function test_focus_lost_mid_key_abandons_and_restores() {
            const slider = child("transferMemoryPercent")
            slider.forceActiveFocus()
            keyPress(Qt.Key_Right)
            keyPress(Qt.Key_Right)
            compare(slider.value, 72)
            elsewhere.forceActiveFocus()
            settle()
            compare(slider.value, 70)
            compare(slider.pressed, false)
            keyRelease(Qt.Key_Right)
            settle()
            compare(saves().length, 0)
        }

        function test_link_lost_mid_drag_restores() {
            const slider = child("transferMemoryPercent")
            const start = handlePoint(slider)
            mousePress(slider, start.x, start.y)
            mouseMove(slider, xForValue(slider, 85), start.y)
            compare(slider.value, 85)
            desktopController.fakeSet({ agentReady: false })
            settle()
            verify(!slider.enabled)
            compare(slider.value, 70)
            compare(child("transferResourcesSaveStatus").text, "Reconnecting…")
            mouseRelease(slider, xForValue(slider, 85), start.y)
            settle()
            compare(saves().length, 0)
            desktopController.fakeSet({ agentReady: true })
            verify(slider.enabled)
            compare(slider.value, 70)
        }

        function test_automatic_off_submits_the_available_count() {
            desktopController.fakeSet({ transferAvailableCpuWorkers: 6 })
            const automatic = child("transferCpuAutomatic")
            const cpu = child("transferCpuWorkers")
            verify(automatic.checked)
            verify(!cpu.enabled)
            compare(cpu.value, 6)
            compare(child("transferCpuReadout").text, "Automatic · up to 6")
            mouseClick(automatic)
            compare(saves().length, 1)
            compare(saves()[0].args, [6, 70])
        }

        function test_a_confirmed_manual_limit_is_kept_for_automatic() {
            desktopController.fakeSet({ transferCpuWorkers: 3 })
            const automatic = child("transferCpuAutomatic")
            verify(!automatic.checked)
            compare(child("transferCpuReadout").text, "3 workers")
            desktopController.fakeSet({ transferCpuWorkers: 0 })
            verify(automatic.checked)
            compare(child("transferCpuWorkers").value, 3)
            mouseClick(automatic)
            compare(saves()[0].args, [3, 70])
        }

        function test_one_worker_spans_one_to_one() {
            desktopController.fakeSet({ transferAvailableCpuWorkers: 1, transferCpuWorkers: 1 })
            const cpu = child("transferCpuWorkers")
            compare(cpu.from, 1)
            compare(cpu.to, 1)
            compare(cpu.value, 1)
            compare(child("transferCpuReadout").text, "1 workers")
        }

        function test_reset_to_defaults() {
            const reset = child("transferResourcesDefaults")
            verify(!reset.visible)
            desktopController.fakeSet({ transferCpuWorkers: 2, transferMemoryPercent: 40 })
            verify(reset.visible)
            mouseClick(reset)
            compare(saves().length, 1)
            compare(saves()[0].args, [0, 70])
            verify(child("transferCpuAutomatic").activeFocus)
        }

        function test_the_wheel_changes_nothing() {
            const slider = child("transferMemoryPercent")
            const start = handlePoint(slider)
            mouseWheel(slider, start.x, start.y, 0, 120)
            mouseWheel(slider, start.x, start.y, 0, -240)
            settle()
            compare(slider.value, 70)
            compare(saves().length, 0)
        }

        function test_a_refused_send_shows_its_text_and_restores() {
            desktopController.fakeSetResult("setTransferResourceLimits", false)
            desktopController.fakeSet({ transferResourcesError: "Reconnect to confirm transfer settings." })
            const error = child("transferResourcesError")
            compare(error.text, "Reconnect to confirm transfer settings.")
            const slider = child("transferMemoryPercent")
            slider.forceActiveFocus()
            keyPress(Qt.Key_End)
            keyRelease(Qt.Key_End)
            settle()
            compare(saves().length, 1)
            compare(error.text, "Could not save performance settings. Try again.")
            verify(error.visible)
            compare(slider.value, 70)
        }

        function test_busy_keeps_the_submitted_values_and_disables() {
            const slider = child("transferMemoryPercent")
            slider.forceActiveFocus()
            keyPress(Qt.Key_Home)
            keyRelease(Qt.Key_Home)
            settle()
            compare(saves().length, 1)
            desktopController.fakeSet({ transferResourcesBusy: true })
            verify(!slider.enabled)
            compare(child("transferResourcesSaveStatus").text, "Saving…")
            settings.syncConfirmedValues(true)
            compare(slider.value, 10)
            desktopController.fakeSet({ transferResourcesBusy: false, transferMemoryPercent: 10 })
            compare(slider.value, 10)
            compare(child("transferResourcesSaveStatus").text, "Changes save on release")
        }

        function test_hidden_when_unsupported() {
            verify(settings.visible)
            desktopController.fakeSet({ transferResourcesSupported: false })
            verify(!settings.visible)
        }
    }
}
