import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The frame the screen's small action dialogs share: modal on the overlay, centred, kept inside
// the window, its body a column that scrolls vertically only.
Dialog {
    id: dialog

    required property Item screen
    property int minimumWidth: 340
    property int maximumWidth: 520
    property int maximumHeight: -1
    property int bodySpacing: 14
    property real bodyMinimumHeight: 0
    default property alias body: column.data
    readonly property alias bodyScroll: scroller
    readonly property real layerWidth: parent ? parent.width : maximumWidth
    readonly property real layerHeight: parent ? parent.height : 600
    readonly property real windowWidth: screen.Window.window ? screen.Window.window.width : layerWidth
    readonly property real windowHeight: screen.Window.window ? screen.Window.window.height : layerHeight

    parent: Overlay.overlay
    modal: true
    focus: true
    padding: 18
    margins: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(Math.min(Math.max(layerWidth - 48, minimumWidth), maximumWidth), Math.max(1, windowWidth - 16))
    height: {
        const cap = Math.max(1, windowHeight - 16)
        const natural = maximumHeight > 0 ? maximumHeight : implicitHeight
        return Math.min(natural, cap)
    }
    x: Math.round((layerWidth - width) / 2)
    y: Math.round(Math.max(24, (layerHeight - height) / 2))
    header: null
    footer: null

    background: Rectangle {
        radius: 8
        color: DesktopTheme.raised
        border.width: 1
        border.color: DesktopTheme.disabledInk
    }

    Overlay.modal: Rectangle { color: DesktopTheme.overlay }

    contentItem: ScrollView {
        id: scroller
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        contentWidth: availableWidth
        implicitHeight: column.implicitHeight
        clip: true

        ColumnLayout {
            id: column
            width: scroller.availableWidth
            height: Math.max(implicitHeight, dialog.bodyMinimumHeight > 0 ? scroller.availableHeight : 0)
            spacing: dialog.bodySpacing
        }
    }
}
