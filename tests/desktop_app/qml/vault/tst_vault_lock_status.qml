import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// The padlock pill: every look follows `unlocked` and the theme together, its size follows its
// content, and it never takes focus.
Item {
    id: area
    width: 400
    height: 200

    ChangeWaitTestCase {
        id: test
        name: "VaultLockStatus"
        when: windowShown

        Component {
            id: pillComponent
            VaultLockStatus { unlocked: false }
        }
        Component {
            id: focusComponent
            TextField { objectName: "focusHolder"; x: 200; width: 120 }
        }

        function cleanup() {
            DesktopTheme.themeChoice = "system"
            compare(qmlTestSetup.takeMessages(), [])
        }

        function part(pill, name) {
            const found = findChild(pill, name)
            verify(found, name)
            return found
        }

        function test_look_follows_state_and_theme_data() {
            const rows = []
            for (const theme of ["light", "dark"]) {
                rows.push({ tag: theme + ", locked", theme: theme, unlocked: false, text: "Locked",
                            ink: "warning", fill: "warningSurface", line: "warningLine",
                            icon: "qrc:/qml/assets/lumen/" + theme + "-vault-locked.svg",
                            name: "Vault locked",
                            tip: "Shared Vault key material is locked for this session." })
                rows.push({ tag: theme + ", unlocked", theme: theme, unlocked: true, text: "Unlocked",
                            ink: "positive", fill: "positiveSurface", line: "positiveLine",
                            icon: "qrc:/qml/assets/lumen/" + theme + "-vault-unlocked.svg",
                            name: "Vault unlocked",
                            tip: "Shared Vault key material is unlocked for this session." })
            }
            return rows
        }

        // Each row starts from the opposite state and theme, so nothing can keep the old look.
        function test_look_follows_state_and_theme(data) {
            DesktopTheme.themeChoice = data.theme === "dark" ? "light" : "dark"
            const pill = createTemporaryObject(pillComponent, area, { unlocked: !data.unlocked })
            verify(pill)
            const label = part(pill, "vaultLockStatusLabel")
            const icon = part(pill, "vaultLockStatusIcon")
            pill.unlocked = data.unlocked
            DesktopTheme.themeChoice = data.theme
            compare(label.text, data.text)
            compare(label.color, DesktopTheme[data.ink])
            compare(pill.statusColor, DesktopTheme[data.ink])
            compare(String(icon.source), data.icon)
            compare(pill.background.color, DesktopTheme[data.fill])
            compare(pill.background.border.color, DesktopTheme[data.line])
            compare(pill.background.border.width, 1)
            compare(pill.Accessible.name, data.name)
            compare(pill.Accessible.description, data.tip)
            compare(pill.ToolTip.text, data.tip)
            compare(icon.Accessible.ignored, true)
            compare(label.Accessible.ignored, true)
            tryCompare(icon, "status", Image.Ready)
        }

        function test_geometry_data() {
            return [
                { tag: "the label's own font", pixelSize: 12 },
                { tag: "a tiny font", pixelSize: 4 },
                { tag: "a large font", pixelSize: 30 }
            ]
        }

        function test_geometry(data) {
            const pill = createTemporaryObject(pillComponent, area, { unlocked: true })
            const label = part(pill, "vaultLockStatusLabel")
            const icon = part(pill, "vaultLockStatusIcon")
            label.font.pixelSize = data.pixelSize
            compare(icon.width, 14)
            compare(icon.height, 14)
            compare(icon.sourceSize.width, Math.ceil(14 * Screen.devicePixelRatio))
            compare(label.font.bold, true)
            compare(pill.implicitWidth, icon.width + 6 + label.implicitWidth + 18)
            compare(pill.implicitHeight, Math.max(26, Math.max(14, label.implicitHeight) + 8))
            if (data.pixelSize <= 12)
                compare(pill.implicitHeight, 26)
            else
                verify(pill.implicitHeight > 26)
            pill.width = pill.implicitWidth
            pill.height = pill.implicitHeight
            compare(pill.background.radius, pill.height / 2)
            // Switching the state changes the width with the text, never the padding.
            pill.unlocked = false
            compare(pill.implicitWidth, icon.width + 6 + label.implicitWidth + 18)
        }

        function test_click_takes_no_focus() {
            const holder = createTemporaryObject(focusComponent, area)
            const pill = createTemporaryObject(pillComponent, area, { unlocked: false })
            pill.width = pill.implicitWidth
            pill.height = pill.implicitHeight
            holder.forceActiveFocus()
            verify(holder.activeFocus)
            mousePress(pill)
            mouseRelease(pill)
            mouseClick(pill)
            compare(pill.activeFocus, false)
            verify(holder.activeFocus)
            compare(pill.focusPolicy, Qt.NoFocus)
            compare(part(pill, "vaultLockStatusLabel").text, "Locked")
        }

        function test_tooltip_on_hover() {
            const pill = createTemporaryObject(pillComponent, area, { unlocked: true })
            pill.width = pill.implicitWidth
            pill.height = pill.implicitHeight
            compare(pill.ToolTip.visible, false)
            mouseMove(pill, 5, 5)
            tryCompare(pill, "hovered", true)
            compare(pill.ToolTip.visible, true)
            mouseMove(area, 390, 190)
            tryCompare(pill, "hovered", false)
            compare(pill.ToolTip.visible, false)
        }
    }
}
