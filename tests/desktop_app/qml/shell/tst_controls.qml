import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// The shared compact controls: button looks by variant and state in both themes, the combo
// box pop-up, the confirmation dialog, the password visibility button, the toggle switch and
// the status tile.
Item {
    id: root
    width: 900
    height: 700

    Component { id: buttonComponent; CommandButton { text: "Send" } }
    Component { id: comboComponent; CompactComboBox {} }
    Component {
        id: dialogComponent
        ConfirmActionDialog {
            parent: root
            width: 520
            titleText: "Cancel transfer?"
            messageText: "Progress stops."
            confirmText: "Cancel Transfer"
            cancelText: "Keep Running"
        }
    }
    Component {
        id: passwordComponent
        Item {
            property alias field: field
            property alias button: button
            property bool shown: false
            property int requests: 0
            property bool ignore: false
            width: 300
            height: 60
            TextField {
                id: field
                objectName: "field"
                width: 300
                height: 44
                text: "correct horse"
                echoMode: parent.shown ? TextInput.Normal : TextInput.Password
            }
            PasswordVisibilityButton {
                id: button
                targetField: field
                passwordVisible: parent.shown
                anchors.right: field.right
                anchors.verticalCenter: field.verticalCenter
                onVisibilityRequested: visible => {
                    parent.requests += 1
                    if (!parent.ignore)
                        parent.shown = visible
                }
            }
        }
    }
    Component { id: toggleComponent; ToggleSwitch { text: "Prevent sleep" } }
    Component { id: fieldComponent; CompactTextField {} }
    Component {
        id: menuComponent
        CompactMenu {
            property alias plain: plain
            property alias destructiveItem: destructiveItem
            property alias disabledItem: disabledItem
            CompactMenuItem { id: plain; text: "Help && guide" }
            CompactMenuItem { id: destructiveItem; text: "Delete"; destructive: true }
            CompactMenuItem { id: disabledItem; text: "Later"; destructive: true; enabled: false }
        }
    }
    Component { id: tileComponent; StatusTile { width: 300 } }

    ChangeWaitTestCase {
        id: test
        name: "Controls"
        when: windowShown

        property var expectedMessages: []

        function cleanup() {
            DesktopTheme.themeChoice = "system"
            compare(qmlTestSetup.takeMessages(), expectedMessages)
            expectedMessages = []
        }

        function background(button) {
            return button.background
        }

        function test_command_button_looks_data() {
            return [
                { tag: "light", theme: "light" },
                { tag: "dark", theme: "dark" }
            ]
        }

        function test_command_button_looks(data) {
            DesktopTheme.themeChoice = data.theme
            const unknown = createTemporaryObject(buttonComponent, root, { variant: "loud" })
            const secondary = createTemporaryObject(buttonComponent, root, { x: 200 })
            verify(Qt.colorEqual(unknown.background.color, DesktopTheme.raised))
            verify(Qt.colorEqual(unknown.contentItem.color, DesktopTheme.ink))
            compare(unknown.background.border.width, 1)
            verify(Qt.colorEqual(unknown.background.border.color, DesktopTheme.control))
            verify(Qt.colorEqual(unknown.background.color, secondary.background.color))
            compare(unknown.implicitHeight, 42)

            // Disabled: ghost filled, primary without border, secondary with a line border.
            const ghost = createTemporaryObject(buttonComponent, root, { variant: "ghost", enabled: false })
            verify(Qt.colorEqual(ghost.background.color, DesktopTheme.disabled))
            verify(Qt.colorEqual(ghost.contentItem.color, DesktopTheme.disabledInk))
            const primaryOff = createTemporaryObject(buttonComponent, root, { variant: "primary", enabled: false })
            compare(primaryOff.background.border.width, 0)
            const secondaryOff = createTemporaryObject(buttonComponent, root, { enabled: false })
            compare(secondaryOff.background.border.width, 1)
            verify(Qt.colorEqual(secondaryOff.background.border.color, DesktopTheme.line))

            // A destructive primary keeps its fill at rest, hovered and pressed.
            const danger = createTemporaryObject(buttonComponent, root,
                                                 { variant: "primary", accentColor: DesktopTheme.danger, x: 400, y: 100 })
            const plain = createTemporaryObject(buttonComponent, root,
                                                { variant: "primary", x: 400, y: 200 })
            verify(Qt.colorEqual(danger.background.color, DesktopTheme.dangerAction))
            verify(Qt.colorEqual(plain.background.color, DesktopTheme.action))
            mouseMove(danger, 10, 10)
            tryCompare(danger, "hovered", true)
            verify(Qt.colorEqual(danger.background.color, DesktopTheme.dangerAction))
            mousePress(danger, 10, 10)
            verify(danger.down)
            verify(Qt.colorEqual(danger.background.color, DesktopTheme.dangerAction))
            mouseRelease(danger, 10, 10)
            mouseMove(plain, 10, 10)
            tryCompare(plain, "hovered", true)
            verify(Qt.colorEqual(plain.background.color, DesktopTheme.actionHover))
            compare(plain.background.border.width, 0)

            // Keyboard focus overrides every border, the primary's included.
            plain.forceActiveFocus()
            compare(plain.background.border.width, 2)
            verify(Qt.colorEqual(plain.background.border.color, DesktopTheme.focus))

            const compact = createTemporaryObject(buttonComponent, root, { compact: true })
            compare(compact.implicitHeight, 32)
            compare(compact.leftPadding, 10)
            compare(compact.background.radius, 6)
        }

        function test_combo_box_popup_data() {
            return [
                { tag: "eight entries", count: 8, height: 264 },
                { tag: "nine entries", count: 9, height: 280 }
            ]
        }

        function test_combo_box_popup(data) {
            const model = []
            for (let i = 0; i < data.count; ++i)
                model.push("Entry " + i)
            const box = createTemporaryObject(comboComponent, root, { width: 120, model: model })
            compare(box.implicitHeight, 32)
            box.popup.open()
            tryCompare(box.popup, "opened", true)
            compare(box.popup.height, data.height)
            compare(box.popup.width, 240)
            const list = box.popup.contentItem
            compare(list.contentHeight, data.count * 32)
            compare(list.interactive && list.contentHeight > list.height, data.count > 8)
            // Rows fill the list inside the padding, so the highlight is never cut.
            compare(list.itemAtIndex(0).width, list.width)
            compare(list.width, 240 - 8)
            box.popup.close()
            tryCompare(box.popup, "visible", false)
            compare(list.count, 0)
        }

        function test_confirm_dialog_buttons_and_order() {
            const dialog = createTemporaryObject(dialogComponent, root)
            const order = []
            dialog.confirmed.connect(() => order.push(["confirmed", dialog.visible]))
            dialog.cancelled.connect(() => order.push(["cancelled", dialog.visible]))
            dialog.secondarySelected.connect(() => order.push(["secondary", dialog.visible]))
            dialog.open()
            tryCompare(dialog, "opened", true)
            const secondary = findChild(dialog.contentItem, "confirmActionSecondary")
            verify(!secondary.visible)
            compare(findChild(dialog.contentItem, "confirmActionButtons").columns, 3)

            // Escape and a press outside leave it open.
            keyClick(Qt.Key_Escape)
            mouseClick(root, 5, 5)
            verify(dialog.opened)

            mouseClick(findChild(dialog.contentItem, "confirmActionConfirm"))
            compare(order, [["confirmed", false]])
            dialog.secondaryText = "Pause"
            dialog.open()
            tryCompare(dialog, "opened", true)
            verify(secondary.visible)
            compare(findChild(dialog.contentItem, "confirmActionButtons").columns, 4)
            mouseClick(secondary)
            dialog.open()
            tryCompare(dialog, "opened", true)
            mouseClick(findChild(dialog.contentItem, "confirmActionCancel"))
            compare(order, [["confirmed", false], ["secondary", false], ["cancelled", false]])
            // A destructive dialog's confirm button draws the danger action.
            dialog.destructive = true
            verify(Qt.colorEqual(findChild(dialog.contentItem, "confirmActionConfirm").background.color,
                                 DesktopTheme.dangerAction))
        }

        function test_confirm_dialog_narrow_and_capped() {
            const dialog = createTemporaryObject(dialogComponent, root,
                                                 { width: 200, secondaryText: "Pause" })
            dialog.open()
            tryCompare(dialog, "opened", true)
            const grid = findChild(dialog.contentItem, "confirmActionButtons")
            compare(grid.columns, 1)
            const cancel = findChild(dialog.contentItem, "confirmActionCancel")
            const secondary = findChild(dialog.contentItem, "confirmActionSecondary")
            const confirm = findChild(dialog.contentItem, "confirmActionConfirm")
            verify(cancel.y < secondary.y && secondary.y < confirm.y)
            dialog.close()

            // Taller than the parent less 16: capped, and the body scrolls.
            let message = ""
            for (let i = 0; i < 80; ++i)
                message += "A line that makes the message long. "
            const tall = createTemporaryObject(dialogComponent, root, { messageText: message, width: 300 })
            tall.open()
            tryCompare(tall, "opened", true)
            tryCompare(tall, "height", root.height - 16)
            const scroll = findChild(tall.contentItem, "confirmActionScroll") || tall.contentItem
            verify(scroll.contentHeight > scroll.height)
            tall.confirmEnabled = false
            verify(!findChild(tall.contentItem, "confirmActionConfirm").enabled)
            tall.close()
        }

        function test_password_button_keeps_selection_data() {
            return [
                { tag: "leftward", anchor: 9, cursor: 2, start: 2, end: 9 },
                { tag: "rightward", anchor: 2, cursor: 9, start: 2, end: 9 },
                { tag: "cursor at 0", anchor: 0, cursor: 0, start: 0, end: 0 },
                { tag: "cursor at the end", anchor: 13, cursor: 13, start: 13, end: 13 }
            ]
        }

        function test_password_button_keeps_selection(data) {
            const holder = createTemporaryObject(passwordComponent, root)
            holder.field.forceActiveFocus()
            holder.field.select(data.anchor, data.cursor)
            mouseClick(holder.button)
            compare(holder.shown, true)
            compare(holder.field.echoMode, TextInput.Normal)
            compare(holder.field.selectionStart, data.start)
            compare(holder.field.selectionEnd, data.end)
            compare(holder.field.cursorPosition, data.cursor)
            // A click leaves the keyboard focus in the field.
            verify(holder.field.activeFocus)
            compare(holder.button.height, 40)
            compare(holder.button.Accessible.name, "Hide password")
        }

        function test_password_button_keys_and_disabled() {
            const holder = createTemporaryObject(passwordComponent, root)
            holder.button.forceActiveFocus()
            keyClick(Qt.Key_Space)
            compare(holder.requests, 1)
            keyClick(Qt.Key_Return)
            compare(holder.requests, 2)
            keyClick(Qt.Key_Enter, Qt.KeypadModifier)
            compare(holder.requests, 3)
            compare(holder.shown, true)

            // An owner that ignores the request changes nothing but still gets the cursor back.
            holder.ignore = true
            holder.field.cursorPosition = 4
            holder.button.toggleVisibility()
            compare(holder.requests, 4)
            compare(holder.shown, true)
            compare(holder.field.cursorPosition, 4)

            holder.field.enabled = false
            verify(!holder.button.enabled)
            holder.button.toggleVisibility()
            mouseClick(holder.button)
            compare(holder.requests, 4)
            compare(findChild(holder.button, "passwordVisibilityIcon").opacity, 0.5)
            holder.field.height = 42
            compare(holder.button.height, 38)
            holder.field.height = 3
            compare(holder.button.height, 0)
        }

        function test_menu_items_and_text_field() {
            const menu = createTemporaryObject(menuComponent, root)
            menu.open()
            tryCompare(menu, "opened", true)
            compare(menu.plain.contentItem.text, "Help & guide")
            compare(menu.plain.implicitHeight, 32)
            verify(Qt.colorEqual(menu.plain.contentItem.color, DesktopTheme.ink))
            verify(Qt.colorEqual(menu.destructiveItem.contentItem.color, DesktopTheme.danger))
            verify(Qt.colorEqual(menu.disabledItem.contentItem.color, DesktopTheme.disabledInk))
            compare(menu.implicitWidth, 200)
            menu.close()

            const field = createTemporaryObject(fieldComponent, root, { text: "<b>x</b>" })
            compare(field.background.border.width, 1)
            verify(Qt.colorEqual(field.background.border.color, DesktopTheme.control))
            field.forceActiveFocus()
            compare(field.background.border.width, 2)
            verify(Qt.colorEqual(field.background.border.color, DesktopTheme.focus))
            field.enabled = false
            verify(Qt.colorEqual(field.background.color, DesktopTheme.raised))
            verify(Qt.colorEqual(field.color, DesktopTheme.disabledInk))
        }

        function test_toggle_switch() {
            const toggle = createTemporaryObject(toggleComponent, root)
            const knob = findChild(toggle, "toggleSwitchKnob")
            compare(knob.x, 2)
            mouseClick(toggle)
            verify(toggle.checked)
            tryCompare(knob, "x", 20)
            toggle.forceActiveFocus()
            compare(findChild(toggle, "toggleSwitchFocusRing").border.width, 2)
            verify(Qt.colorEqual(findChild(toggle, "toggleSwitchTrack").border.color, DesktopTheme.focus))
            toggle.accentColor = "red"
            verify(Qt.colorEqual(findChild(toggle, "toggleSwitchTrack").color, DesktopTheme.action))
            verify(!findChild(toggle, "toggleSwitchSupporting").visible)
            toggle.enabled = false
            compare(toggle.indicator.opacity, 0.55)
            verify(Qt.colorEqual(findChild(toggle, "toggleSwitchTitle").color, DesktopTheme.disabledInk))
            mouseClick(toggle)
            verify(toggle.checked)
        }

        function test_status_tile_muted_changes_two_things() {
            const tile = createTemporaryObject(tileComponent, root,
                                               { mark: "A", title: "Active", value: "3",
                                                 detail: "one\ntwo\nthree\nfour" })
            compare(tile.height, 134)
            const bar = findChild(tile, "statusTileAccent")
            const value = findChild(tile, "statusTileValue")
            compare(bar.opacity, 0.9)
            verify(Qt.colorEqual(value.color, DesktopTheme.ink))
            const before = [tile.color, tile.border.color, findChild(tile, "statusTileMark").color]
            tile.muted = true
            compare(bar.opacity, 0.45)
            verify(Qt.colorEqual(value.color, DesktopTheme.muted))
            verify(Qt.colorEqual(tile.color, before[0]))
            verify(Qt.colorEqual(tile.border.color, before[1]))
            verify(Qt.colorEqual(findChild(tile, "statusTileMark").color, before[2]))
            const detail = findChild(tile, "statusTileDetail")
            compare(detail.lineCount, 2)
            verify(detail.truncated)
        }

        function test_controller_texts_are_plain() {
            const tile = createTemporaryObject(tileComponent, root,
                                               { value: "<img src='https://x/'>" })
            const value = findChild(tile, "statusTileValue")
            compare(value.textFormat, Text.PlainText)
            compare(value.text, "<img src='https://x/'>")
        }
    }
}
