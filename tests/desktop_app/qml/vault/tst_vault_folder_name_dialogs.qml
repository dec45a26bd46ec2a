import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// The new folder and rename dialogs: what opening puts in the field, the button's rule, what
// Enter and the button send, and a refusal that keeps the dialog open.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultFolderNameDialogs"

        function values(overrides) {
            return Object.assign({ signedIn: true, vaultUnlocked: true, vaultActiveCanWrite: true,
                                   vaultSelectedObjectCount: 1, vaultSelectedObjectId: "f1",
                                   vaultSelectedObjectName: "report.pdf" }, overrides || {})
        }

        function test_new_folder_opens_empty_and_focused() {
            make(values())
            const d = dialog("createFolderDialog")
            d.nameField.text = "left over"
            screen.openCreateFolderDialog()
            tryCompare(d, "opened", true)
            compare(d.nameField.text, "")
            tryVerify(() => d.nameField.activeFocus)
            compare(d.nameField.placeholderText, "Folder name")
        }

        function test_name_button_rule_data() {
            return [
                { tag: "folder blank", dialog: "createFolderDialog", text: "   ", busy: false, enabled: false },
                { tag: "folder named", dialog: "createFolderDialog", text: " Docs ", busy: false, enabled: true },
                { tag: "folder busy", dialog: "createFolderDialog", text: "Docs", busy: true, enabled: false },
                { tag: "rename blank", dialog: "renameDialog", text: "  ", busy: false, enabled: false },
                { tag: "rename named", dialog: "renameDialog", text: "a.pdf", busy: false, enabled: true },
                { tag: "rename busy", dialog: "renameDialog", text: "a.pdf", busy: true, enabled: false }
            ]
        }

        function test_name_button_rule(data) {
            make(values())
            const d = dialog(data.dialog)
            openDialog(d)
            d.nameField.text = data.text
            fake.vaultActionBusy = data.busy
            const button = findChild(d.contentItem, data.dialog === "renameDialog" ? "renameConfirm" : "createFolderConfirm")
            compare(button.enabled, data.enabled)
            compare(d.nameField.enabled, !data.busy)
        }

        function test_enter_sends_as_typed_data() {
            return [
                { tag: "folder accepted", dialog: "createFolderDialog", call: "vaultCreateFolder", text: "   ",
                  result: true, args: ["   "] },
                { tag: "folder refused", dialog: "createFolderDialog", call: "vaultCreateFolder", text: "   ",
                  result: false, args: ["   "], error: "Enter a folder name." },
                { tag: "rename accepted", dialog: "renameDialog", call: "vaultRenameEntry", text: " new.pdf ",
                  result: true, args: ["f1", " new.pdf "] },
                { tag: "rename refused blank", dialog: "renameDialog", call: "vaultRenameEntry", text: "  ",
                  result: false, args: ["f1", "  "], error: "Enter a new name." },
                { tag: "rename gone", dialog: "renameDialog", call: "vaultRenameEntry", text: "x.pdf",
                  result: false, args: ["f1", "x.pdf"], error: "Select a Vault item to rename." }
            ]
        }

        function test_enter_sends_as_typed(data) {
            const effects = {}
            if (data.error)
                effects[data.call] = () => { fake.vaultError = data.error }
            const results = {}
            results[data.call] = data.result
            make(values({ standInResults: results, standInEffects: effects }))
            const d = dialog(data.dialog)
            openDialog(d)
            d.nameField.text = data.text
            d.nameField.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(calls(data.call), [[data.call].concat(data.args)])
            if (data.result) {
                tryCompare(d, "visible", false)
            } else {
                verify(d.visible)
                compare(d.nameField.text, data.text)
                compare(findChild(screen, "vaultBrowserErrorBanner").text, data.error)
            }
        }

        function test_rename_prefilled_and_selected() {
            make(values())
            const d = dialog("renameDialog")
            screen.openRenameDialog()
            tryCompare(d, "opened", true)
            compare(d.nameField.text, "report.pdf")
            compare(d.nameField.selectedText, "report.pdf")
            tryVerify(() => d.nameField.activeFocus)
            keyClick(Qt.Key_X)
            compare(d.nameField.text, "x")
        }

        function test_button_clicks_send() {
            make(values({ standInResults: { vaultCreateFolder: true } }))
            const d = dialog("createFolderDialog")
            openDialog(d)
            d.nameField.text = "Docs"
            mouseClick(findChild(d.contentItem, "createFolderConfirm"))
            compare(calls("vaultCreateFolder"), [["vaultCreateFolder", "Docs"]])
            tryCompare(d, "visible", false)
        }
    }
}
