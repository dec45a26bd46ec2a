import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// An integer slider that turns one user gesture (a drag, a click on the track, a run of key
// presses) into exactly one `committed`, at its end. An abandoned gesture ends with
// `editCanceled` instead, and the owner puts the confirmed value back.
Slider {
    id: slider

    property bool userEdited: false
    property bool keyboardEditing: false
    property bool gestureCanceled: false

    signal committed()
    signal editCanceled()

    function navigationKey(key) {
        return key === Qt.Key_Left || key === Qt.Key_Right || key === Qt.Key_Up
            || key === Qt.Key_Down || key === Qt.Key_Home || key === Qt.Key_End
    }

    function cancelEditing() {
        const keyHeld = keyboardEditing
        gestureCanceled = true
        settle.stop()
        userEdited = false
        keyboardEditing = false
        if (keyHeld)
            pressed = false
    }

    stepSize: 1
    snapMode: Slider.SnapAlways
    live: true
    wheelEnabled: false
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    implicitHeight: 44
    leftPadding: 12
    rightPadding: 12
    opacity: enabled ? 1 : 0.4

    // Zero interval: decides after the press, move and release notifications of one input.
    Timer {
        id: settle
        interval: 0
        onTriggered: {
            if (slider.gestureCanceled) {
                slider.gestureCanceled = false
                slider.editCanceled()
                return
            }
            if (slider.enabled && slider.visible && slider.userEdited && !slider.pressed
                    && !slider.keyboardEditing) {
                slider.userEdited = false
                slider.committed()
            }
        }
    }

    onMoved: {
        if (gestureCanceled) {
            if (!pressed)
                settle.restart()
            return
        }
        userEdited = true
        if (!pressed && !keyboardEditing)
            settle.restart()
    }

    onPressedChanged: {
        if (pressed) {
            gestureCanceled = false
            return
        }
        if (gestureCanceled || (!keyboardEditing && userEdited))
            settle.restart()
    }

    onActiveFocusChanged: {
        if (!activeFocus && keyboardEditing) {
            cancelEditing()
            editCanceled()
        }
    }

    onEnabledChanged: {
        if (!enabled)
            cancelEditing()
    }

    Keys.onPressed: function (event) {
        if (!navigationKey(event.key)) {
            event.accepted = false
            return
        }
        gestureCanceled = false
        keyboardEditing = true
        if (event.key === Qt.Key_Home || event.key === Qt.Key_End) {
            value = event.key === Qt.Key_Home ? from : to
            userEdited = true
            event.accepted = true
            return
        }
        event.accepted = false
    }

    Keys.onReleased: function (event) {
        if (navigationKey(event.key) && !event.isAutoRepeat) {
            keyboardEditing = false
            if (userEdited)
                settle.restart()
        }
        event.accepted = false
    }

    background: Item {
        x: slider.leftPadding
        y: slider.topPadding + slider.availableHeight / 2 - height / 2
        implicitWidth: 200
        implicitHeight: 6
        width: slider.availableWidth
        height: 6

        Rectangle {
            anchors.fill: parent
            radius: 3
            color: DesktopTheme.line
        }

        Rectangle {
            width: slider.visualPosition * parent.width
            height: parent.height
            radius: 3
            color: DesktopTheme.action
        }
    }

    handle: Rectangle {
        x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
        y: slider.topPadding + slider.availableHeight / 2 - height / 2
        implicitWidth: 22
        implicitHeight: 22
        radius: 11
        color: slider.pressed ? DesktopTheme.selection : DesktopTheme.surface
        border.width: slider.activeFocus || slider.hovered ? 3 : 2
        border.color: slider.activeFocus ? DesktopTheme.focus : DesktopTheme.action
    }
}
