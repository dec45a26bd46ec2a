import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The number input of the vault's settings forms: "-" and "+" at the edges, the value
// editable in between.
SpinBox {
    id: box

    property color accentColor: DesktopTheme.accent

    editable: true
    implicitHeight: 40
    leftPadding: 36
    rightPadding: 36
    font.pixelSize: 13

    contentItem: TextInput {
        z: 2
        text: box.textFromValue(box.value, box.locale)
        font: box.font
        color: box.enabled ? DesktopTheme.ink : DesktopTheme.muted
        selectionColor: box.accentColor
        selectedTextColor: DesktopTheme.accentText
        selectByMouse: true
        horizontalAlignment: Qt.AlignHCenter
        verticalAlignment: Qt.AlignVCenter
        readOnly: !box.editable || !box.enabled
        validator: box.validator
        inputMethodHints: Qt.ImhFormattedNumbersOnly
    }

    down.indicator: Rectangle {
        objectName: "vaultSettingsSpinBoxDown"
        x: 1
        y: 1
        width: 34
        height: box.height - 2
        radius: 7
        color: box.enabled && box.down.pressed ? DesktopTheme.hover : DesktopTheme.raised
        border.width: 1
        border.color: box.enabled ? DesktopTheme.control : DesktopTheme.line
        Text {
            anchors.centerIn: parent
            text: "-"
            font.pixelSize: 18
            color: box.enabled ? DesktopTheme.muted : DesktopTheme.disabledInk
        }
    }

    up.indicator: Rectangle {
        objectName: "vaultSettingsSpinBoxUp"
        x: box.width - width - 1
        y: 1
        width: 34
        height: box.height - 2
        radius: 7
        color: box.enabled && box.up.pressed ? DesktopTheme.hover : DesktopTheme.raised
        border.width: 1
        border.color: box.enabled ? DesktopTheme.control : DesktopTheme.line
        Text {
            anchors.centerIn: parent
            text: "+"
            font.pixelSize: 18
            color: box.enabled ? DesktopTheme.muted : DesktopTheme.disabledInk
        }
    }

    background: Rectangle {
        radius: 8
        color: box.enabled ? DesktopTheme.inset : DesktopTheme.raised
        border.width: 1
        border.color: !box.enabled ? DesktopTheme.line
                                   : box.activeFocus ? box.accentColor : DesktopTheme.control
    }
}
