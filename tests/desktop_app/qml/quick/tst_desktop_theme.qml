import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

TestCase {
    name: "DesktopTheme"

    Component {
        id: boundItem
        Rectangle {
            color: DesktopTheme.window
            property url icon: DesktopTheme.iconSource("qrc:/qml/assets/chevron-down.svg")
        }
    }

    function init() {
        DesktopColorScheme.request(0)
        DesktopColorScheme.setPlatformColorSchemeForTesting(1)
        DesktopTheme.themeChoice = "system"
    }

    function cleanup() {
        init()
    }

    function test_choice_data() {
        return [
            { tag: "system, platform dark", choice: "system", platform: 2, dark: true },
            { tag: "system, platform light", choice: "system", platform: 1, dark: false },
            { tag: "system, platform unknown", choice: "system", platform: 0, dark: false },
            { tag: "light, platform dark", choice: "light", platform: 2, dark: false },
            { tag: "dark, platform light", choice: "dark", platform: 1, dark: true },
            { tag: "Dark, platform dark", choice: "Dark", platform: 2, dark: true },
            { tag: "Dark, platform light", choice: "Dark", platform: 1, dark: false },
            { tag: "unknown text, platform dark", choice: "purple", platform: 2, dark: true },
            { tag: "empty, platform light", choice: "", platform: 1, dark: false },
        ]
    }

    function test_choice(data) {
        DesktopColorScheme.setPlatformColorSchemeForTesting(data.platform)
        DesktopTheme.themeChoice = data.choice
        compare(DesktopTheme.dark, data.dark)
        compare(String(DesktopTheme.window), data.dark ? "#232634" : "#f2f2f7")
        compare(String(DesktopTheme.ink), data.dark ? "#edeef6" : "#191a24")
    }

    function test_requested_scheme_drives_system() {
        DesktopColorScheme.setPlatformColorSchemeForTesting(1)
        DesktopColorScheme.request(2)
        verify(DesktopTheme.dark)
        DesktopColorScheme.request(0)
        verify(!DesktopTheme.dark)
    }

    function test_fixed_and_bound_roles_data() {
        return [ { tag: "dark", choice: "dark" }, { tag: "light", choice: "light" } ]
    }

    function test_fixed_and_bound_roles(data) {
        DesktopTheme.themeChoice = data.choice
        compare(String(DesktopTheme.actionText), "#ffffff")
        compare(String(DesktopTheme.dangerAction), "#b4233b")
        compare(DesktopTheme.subtle, DesktopTheme.muted)
        compare(DesktopTheme.disabledInk, DesktopTheme.muted)
        compare(DesktopTheme.selectionText, DesktopTheme.ink)
        compare(DesktopTheme.pressed, DesktopTheme.selection)
        compare(DesktopTheme.disabled, DesktopTheme.raised)
        compare(DesktopTheme.overlay.r, 0)
        compare(DesktopTheme.overlay.g, 0)
        compare(DesktopTheme.overlay.b, 0)
        compare(String(DesktopTheme.overlay), data.choice === "dark" ? "#99000000" : "#66000000")
    }

    function test_icon_source_data() {
        const assets = "qrc:/qml/assets/"
        return [
            { tag: "empty", source: "", choice: "dark", expected: "" },
            { tag: "null", source: null, choice: "dark", expected: "" },
            { tag: "undefined", source: undefined, choice: "dark", expected: "" },
            { tag: "dark chevron", source: assets + "chevron-down.svg", choice: "dark",
              expected: assets + "lumen/dark-chevron-down.svg" },
            { tag: "light chevron", source: assets + "chevron-down.svg", choice: "light",
              expected: assets + "lumen/light-chevron-down.svg" },
            { tag: "selected drawer icon", source: assets + "nav-vault-selected.svg",
              choice: "light", expected: assets + "lumen/light-nav-vault-selected.svg" },
            { tag: "logo", source: assets + "vorlenfile-logo.png", choice: "dark",
              expected: assets + "vorlenfile-logo.png" },
            { tag: "without scheme", source: ":/qml/assets/chevron-down.svg", choice: "dark",
              expected: ":/qml/assets/chevron-down.svg" },
            { tag: "three slashes", source: "qrc:///qml/assets/chevron-down.svg", choice: "dark",
              expected: "qrc:///qml/assets/chevron-down.svg" },
            { tag: "already a variant", source: assets + "lumen/dark-chevron-down.svg",
              choice: "light", expected: assets + "lumen/dark-chevron-down.svg" },
            { tag: "unknown asset", source: assets + "unknown.svg", choice: "dark",
              expected: assets + "unknown.svg" },
        ]
    }

    function test_icon_source(data) {
        DesktopTheme.themeChoice = data.choice
        compare(DesktopTheme.iconSource(data.source), data.expected)
    }

    function test_icon_source_returns_an_unknown_url_unchanged() {
        const source = Qt.resolvedUrl("qrc:/qml/assets/vorlenfile-logo.png")
        verify(DesktopTheme.iconSource(source) === source)
    }

    function test_platform_flip_recolours_a_shown_item_in_place() {
        DesktopColorScheme.setPlatformColorSchemeForTesting(2)
        const item = createTemporaryObject(boundItem, this)
        verify(item)
        compare(String(item.color), "#232634")
        compare(String(item.icon), "qrc:/qml/assets/lumen/dark-chevron-down.svg")
        DesktopColorScheme.setPlatformColorSchemeForTesting(1)
        compare(String(item.color), "#f2f2f7")
        compare(String(item.icon), "qrc:/qml/assets/lumen/light-chevron-down.svg")
        DesktopTheme.themeChoice = "dark"
        compare(String(item.color), "#232634")
    }
}
