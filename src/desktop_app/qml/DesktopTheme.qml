pragma Singleton
import QtQuick
import VorlenFile.Desktop

// The one source of colour of the window: every role has a dark and a light value, and `dark`
// picks between them. Stores nothing; the main window feeds the user's choice into
// `themeChoice`.
QtObject {
    property string themeChoice: "system"
    // Exact and case-sensitive: any other text follows the platform, as "system" does.
    readonly property bool dark: themeChoice === "dark"
                                 || (themeChoice !== "light"
                                     && DesktopColorScheme.colorScheme === 2)

    // The roles, in the order the design lists them (the build's icon variants read the
    // values of some of these lines).
    readonly property color window: dark ? "#232634" : "#f2f2f7"
    readonly property color surface: dark ? "#171923" : "#ffffff"
    readonly property color raised: dark ? "#20232f" : "#f5f5f8"
    readonly property color inset: dark ? "#1d202b" : "#fafafd"
    readonly property color ink: dark ? "#edeef6" : "#191a24"
    readonly property color muted: dark ? "#b9bdce" : "#606371"
    readonly property color subtle: muted
    readonly property color line: dark ? "#45485c" : "#dedfe7"
    readonly property color control: dark ? "#8f8aa9" : "#938bb3"
    readonly property color accent: dark ? "#b3aaff" : "#5146e5"
    readonly property color accentHover: dark ? "#ccc5ff" : "#3a31b1"
    readonly property color action: dark ? "#6553e3" : "#5146e5"
    readonly property color actionHover: dark ? "#6d5be8" : "#3a31b1"
    readonly property color actionText: dark ? "#ffffff" : "#ffffff"
    readonly property color accentText: dark ? "#191a24" : "#ffffff"
    readonly property color focus: dark ? "#c3baff" : "#6d5acb"
    readonly property color selection: dark ? "#302c4b" : "#eeecff"
    readonly property color selectionText: ink
    readonly property color hover: dark ? "#292a3c" : "#f5f5f8"
    readonly property color pressed: selection
    readonly property color disabled: raised
    readonly property color disabledInk: muted
    readonly property color overlay: dark ? "#99000000" : "#66000000"
    readonly property color positive: dark ? "#8cdec0" : "#1b7057"
    readonly property color positiveSurface: dark ? "#203d34" : "#e9f5ef"
    readonly property color positiveLine: dark ? "#548f7b" : "#85ad9f"
    readonly property color warning: dark ? "#f0cf8b" : "#855909"
    readonly property color warningSurface: dark ? "#3a3020" : "#fff6df"
    readonly property color warningLine: dark ? "#a18a5b" : "#af8a42"
    readonly property color danger: dark ? "#ffb4c0" : "#b4233b"
    readonly property color dangerSurface: dark ? "#3a202b" : "#fff0f2"
    readonly property color dangerLine: dark ? "#b47988" : "#bb6171"
    readonly property color dangerAction: dark ? "#b4233b" : "#b4233b"
    readonly property color info: dark ? "#b3caff" : "#315fb5"
    readonly property color infoSurface: dark ? "#242e43" : "#edf2ff"

    // The monochrome icons that have a dark and a light variant under lumen/.
    readonly property var themedIcons: ({
        "chevron-down.svg": true,
        "password-eye.svg": true,
        "password-eye-off.svg": true,
        "source-file.svg": true,
        "source-folder.svg": true,
        "vault-locked.svg": true,
        "vault-unlocked.svg": true,
        "settings-account.svg": true,
        "settings-advanced.svg": true,
        "settings-device.svg": true,
        "settings-performance.svg": true,
        "nav-vorlen-transfer.svg": true,
        "nav-vorlen-transfer-selected.svg": true,
        "nav-transfers.svg": true,
        "nav-transfers-selected.svg": true,
        "nav-teams.svg": true,
        "nav-teams-selected.svg": true,
        "nav-vault.svg": true,
        "nav-vault-selected.svg": true
    })

    function iconSource(source) {
        if (source === undefined || source === null)
            return ""
        const text = String(source)
        if (text === "")
            return ""
        const name = text.substring(text.lastIndexOf("/") + 1)
        if (text !== "qrc:/qml/assets/" + name || themedIcons[name] !== true)
            return source
        return "qrc:/qml/assets/lumen/" + (dark ? "dark-" : "light-") + name
    }
}
