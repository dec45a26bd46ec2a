import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// Shows or hides a password field's text. The owner keeps the state; the button only asks for
// the change and keeps the field's cursor and selection where they were around it.
Button {
    id: control

    required property TextField targetField
    property bool passwordVisible: false
    property color accentColor: DesktopTheme.accent

    signal visibilityRequested(bool visible)

    readonly property string accessibleText: passwordVisible ? qsTr("Hide password")
                                                             : qsTr("Show password")

    function toggleVisibility() {
        if (!enabled)
            return
        const cursor = targetField.cursorPosition
        const start = targetField.selectionStart
        const end = targetField.selectionEnd
        visibilityRequested(!passwordVisible)
        if (start !== end) {
            if (cursor === start)
                targetField.select(end, start)
            else
                targetField.select(start, end)
        } else {
            targetField.cursorPosition = cursor
        }
    }

    width: 40
    height: Math.max(0, Math.min(40, targetField.height - 4))
    padding: 0
    hoverEnabled: true
    // Reached by the mouse only: Tab goes from the password to the next field, and a button
    // that never holds the focus never takes a key meant for the field it sits in.
    focusPolicy: Qt.NoFocus
    enabled: targetField.enabled

    Accessible.role: Accessible.Button
    Accessible.name: accessibleText
    Accessible.checkable: true
    Accessible.checked: passwordVisible

    // Beside the button, at the field's end: above it the tooltip lay over the field before.
    ToolTip {
        objectName: "passwordVisibilityTip"
        visible: control.enabled && (control.hovered || control.activeFocus)
        text: control.accessibleText
        x: control.width + 4
        y: Math.round((control.height - height) / 2)
    }

    onClicked: toggleVisibility()
    Keys.onSpacePressed: event => { event.accepted = true; toggleVisibility() }
    Keys.onReleased: event => {
        if (event.key === Qt.Key_Space)
            event.accepted = true
    }
    Keys.onReturnPressed: event => { event.accepted = true; toggleVisibility() }
    Keys.onEnterPressed: event => { event.accepted = true; toggleVisibility() }
    // Given the focus all the same (an assistive tool may), a key it left would go on to the
    // field it sits in and change the hidden password.
    Keys.onPressed: event => {
        if (event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab && event.key !== Qt.Key_Escape)
            event.accepted = true
    }

    contentItem: Item {
        Image {
            objectName: "passwordVisibilityIcon"
            anchors.centerIn: parent
            width: 20
            height: 20
            sourceSize.width: Math.ceil(20 * Screen.devicePixelRatio)
            sourceSize.height: Math.ceil(20 * Screen.devicePixelRatio)
            fillMode: Image.PreserveAspectFit
            opacity: control.enabled ? 1 : 0.5
            source: DesktopTheme.iconSource(control.passwordVisible
                                            ? "qrc:/qml/assets/password-eye-off.svg"
                                            : "qrc:/qml/assets/password-eye.svg")
        }
    }

    background: Rectangle {
        radius: 6
        color: control.pressed ? DesktopTheme.pressed
                               : (control.hovered ? DesktopTheme.hover : "transparent")
        border.width: control.activeFocus ? 1 : 0
        border.color: control.accentColor
    }
}
