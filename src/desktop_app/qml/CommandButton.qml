import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// The one push button of the window. Any unknown variant draws as "secondary"; a primary
// button whose accent is the danger colour is a destructive action in every state.
Button {
    id: control

    property string variant: "secondary"
    property color accentColor: DesktopTheme.accent
    property bool compact: false
    // A colour for the label of an enabled ghost button where its frame alone would not tell it
    // from a disabled one (on a `raised` surface, the disabled fill); none by default.
    property color labelTint: "transparent"

    readonly property string effectiveVariant: variant === "primary" || variant === "ghost"
                                               ? variant : "secondary"
    readonly property bool destructive: effectiveVariant === "primary"
                                        && Qt.colorEqual(accentColor, DesktopTheme.danger)
    readonly property color fillColor: {
        if (!enabled)
            return DesktopTheme.disabled
        if (effectiveVariant === "primary") {
            if (destructive)
                return DesktopTheme.dangerAction
            return down || hovered ? DesktopTheme.actionHover : DesktopTheme.action
        }
        if (down)
            return DesktopTheme.pressed
        if (hovered)
            return DesktopTheme.hover
        return effectiveVariant === "ghost" ? "transparent" : DesktopTheme.raised
    }
    readonly property color labelColor: {
        if (!enabled)
            return DesktopTheme.disabledInk
        if (effectiveVariant === "primary")
            return DesktopTheme.actionText
        if (effectiveVariant === "ghost")
            return labelTint.a > 0 ? labelTint : DesktopTheme.muted
        return DesktopTheme.ink
    }
    readonly property int borderWidth: activeFocus ? 2 : (effectiveVariant === "primary" ? 0 : 1)
    readonly property color borderColor: activeFocus ? DesktopTheme.focus
                                                     : (!enabled ? DesktopTheme.line
                                                                 : DesktopTheme.control)

    implicitHeight: compact ? 32 : 42
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    leftPadding: compact ? 10 : 16
    rightPadding: compact ? 10 : 16
    topPadding: 0
    bottomPadding: 0
    hoverEnabled: true
    font.pixelSize: compact ? 12 : 13
    font.bold: true

    contentItem: Label {
        objectName: "commandButtonLabel"
        text: control.text
        font: control.font
        color: control.labelColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        objectName: "commandButtonBackground"
        radius: control.compact ? 6 : 8
        color: control.fillColor
        border.width: control.borderWidth
        border.color: control.borderColor
    }
}
