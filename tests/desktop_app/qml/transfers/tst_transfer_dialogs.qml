import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// The one-field editor (the host checks, shows errors and closes; the dialog only reports)
// and the folder picker of a received multi-file transfer.
Item {
    id: root
    width: 800
    height: 600

    Component {
        id: editComponent
        TransferEditDialog {
            property var submissions: []
            property int rejections: 0
            titleText: "Rename <b>transfer</b>"
            fieldLabel: "Name"
            editorObjectName: "renameField"
            onSubmitted: value => submissions = submissions.concat([value])
            onRejected: rejections += 1
        }
    }
    Component { id: folderComponent; TransferDestinationDialog {} }

    ChangeWaitTestCase {
        id: test
        name: "TransferDialogs"
        when: windowShown

        function cleanup() {
            compare(qmlTestSetup.takeMessages(), [])
        }

        function openEditor(properties) {
            const dialog = createTemporaryObject(editComponent, root, properties || {})
            dialog.open()
            tryCompare(dialog, "opened", true)
            const field = findChild(dialog.contentItem, "renameField")
            tryVerify(() => field.activeFocus)
            return dialog
        }

        function parts(dialog) {
            return {
                field: findChild(dialog.contentItem, "renameField"),
                save: findChild(dialog.contentItem, "cloudTransferEditSave"),
                cancel: findChild(dialog.contentItem, "transferEditCancel"),
                error: findChild(dialog.contentItem, "cloudTransferEditError")
            }
        }

        function test_placement_and_plain_title() {
            const dialog = openEditor()
            compare(dialog.width, 420)
            compare(dialog.x, Math.round((dialog.parent.width - 420) / 2))
            const title = findChild(dialog.contentItem, "transferEditTitle")
            compare(title.textFormat, Text.PlainText)
            compare(title.text, "Rename <b>transfer</b>")
            compare(dialog.closePolicy, Popup.CloseOnEscape)
        }

        function test_submission_rules_data() {
            return [
                { tag: "allowed", busy: false, canSubmit: true, submits: true },
                { tag: "refused by the host", busy: false, canSubmit: false, submits: false },
                { tag: "busy", busy: true, canSubmit: true, submits: false }
            ]
        }

        function test_submission_rules(data) {
            const dialog = openEditor({ value: "report" })
            const p = parts(dialog)
            dialog.canSubmit = data.canSubmit
            dialog.busy = data.busy
            compare(p.save.enabled, data.submits)
            compare(p.save.text, data.busy ? "Saving..." : "Save")
            compare(p.field.enabled, !data.busy)
            compare(p.cancel.enabled, !data.busy)
            // Return in the field, then the button: neither closes the dialog or clears it.
            p.field.forceActiveFocus()
            keyClick(Qt.Key_Return)
            mouseClick(p.save)
            compare(dialog.submissions, data.submits ? ["report", "report"] : [])
            verify(dialog.opened)
            compare(dialog.value, "report")
            // Escape closes as a rejection, except while busy.
            keyClick(Qt.Key_Escape)
            if (data.busy) {
                verify(dialog.visible)
                compare(dialog.rejections, 0)
                dialog.busy = false
                mouseClick(p.cancel)
            }
            tryCompare(dialog, "visible", false)
            compare(dialog.rejections, 1)
        }

        function test_preset_value_is_selected_and_replaced_by_typing() {
            const dialog = openEditor({ value: "old name" })
            const p = parts(dialog)
            compare(p.field.selectedText, "old name")
            keyClick(Qt.Key_N)
            compare(dialog.value, "n")
        }

        function test_error_text_shows_without_closing() {
            const dialog = openEditor({ value: "x" })
            const p = parts(dialog)
            compare(p.error.visible, false)
            dialog.errorText = "<img src='https://x/'> refused"
            verify(p.error.visible)
            compare(p.error.textFormat, Text.PlainText)
            compare(p.error.text, "<img src='https://x/'> refused")
            verify(dialog.opened)
            dialog.errorText = ""
            compare(p.error.visible, false)
        }

        function test_no_character_past_the_maximum() {
            const dialog = openEditor()
            const p = parts(dialog)
            compare(dialog.maximumLength, 32767)
            dialog.value = "a".repeat(32767)
            compare(dialog.value.length, 32767)
            p.field.cursorPosition = p.field.length
            keyClick(Qt.Key_B)
            compare(dialog.value.length, 32767)
            p.field.select(0, 5)
            p.field.copy()
            p.field.cursorPosition = p.field.length
            p.field.paste()
            compare(dialog.value.length, 32767)
            verify(dialog.value.indexOf("b") < 0)
            dialog.maximumLength = 128
            compare(p.field.maximumLength, 128)
        }

        function test_selection_follows_the_shown_folder() {
            const dialog = createTemporaryObject(folderComponent, root)
            compare(dialog.objectName, "relayBundleDestinationDialog")
            compare(dialog.title, "Choose a folder for the transfer")
            compare(dialog.acceptLabel, "Save here")
            compare(dialog.nativeWindowsDialog, false)
            dialog.currentFolder = "file:///usr"
            dialog.open()
            tryCompare(dialog, "visible", true)
            compare(String(dialog.selectedFolder), "file:///usr")
            // The user moves to another folder inside the shown dialog.
            const shown = qmlTestSetup.findObjectOfClass(root.Window.window, "QQuickFolderDialogImpl")
            verify(shown)
            shown.currentFolder = "file:///tmp"
            tryCompare(dialog, "currentFolder", "file:///tmp")
            compare(String(dialog.selectedFolder), "file:///tmp")
            dialog.reject()
            tryCompare(dialog, "visible", false)
            // Hidden, a new folder is not chosen until the dialog shows it.
            dialog.currentFolder = "file:///usr"
            compare(String(dialog.selectedFolder), "file:///tmp")
        }
    }
}
