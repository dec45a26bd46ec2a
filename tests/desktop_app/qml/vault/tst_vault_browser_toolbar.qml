import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// "Add ▾", "Options" and the drop area over the entry list: the enable rules, the menu and
// popup inside narrow windows, popups closing before their action, and what a drop hands on.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultBrowserToolbar"

        property var popupOpenAtCall: []

        function values(overrides) {
            return Object.assign({ signedIn: true, vaultUnlocked: true, vaultKeyMaterialUnlocked: true,
                                   vaultActiveCanWrite: true, vaultEntryCount: 3 }, overrides || {})
        }
        function menuItems(menu) {
            const result = []
            for (let i = 0; i < menu.count; ++i)
                result.push(menu.itemAt(i))
            return result
        }

        function test_add_button_rule_data() {
            return [
                { tag: "all met", change: {}, enabled: true },
                { tag: "locked", change: { vaultUnlocked: false }, enabled: false },
                { tag: "read-only", change: { vaultActiveCanWrite: false }, enabled: false },
                { tag: "busy", change: { vaultActionBusy: true }, enabled: false },
                { tag: "searching", change: { vaultSearchActive: true }, enabled: false },
                { tag: "navigating", change: { vaultNavigationPending: true }, enabled: false }
            ]
        }

        function test_add_button_rule(data) {
            make(values(data.change))
            compare(item("vaultAddButton").enabled, data.enabled)
            for (const entry of menuItems(item("vaultAddMenu")))
                compare(entry.enabled, data.enabled, entry.text)
            // The options follow the lock state alone.
            compare(item("browserOptionsButton").enabled, data.change.vaultUnlocked !== false)
        }

        function test_menu_geometry_data() {
            return [
                { tag: "wide", windowWidth: 1280, menuWidth: 190 },
                { tag: "narrow", windowWidth: 400, menuWidth: 190 },
                { tag: "tiny", windowWidth: 150, menuWidth: 134 }
            ]
        }

        function test_menu_geometry(data) {
            make(values(), { windowWidth: data.windowWidth, windowHeight: 600 })
            mouseClick(item("vaultAddButton"))
            const menu = item("vaultAddMenu")
            tryCompare(menu, "opened", true)
            compare(menu.width, data.menuWidth)
            compare(menuItems(menu).map(entry => entry.text), ["Upload Files", "Upload Folder", "New Folder"])
            const topLeft = menu.contentItem.mapToItem(null, 0, 0)
            verify(topLeft.x >= 8 - menu.leftPadding - 1, topLeft.x)
            verify(topLeft.x + menu.width <= data.windowWidth, topLeft.x)
            // A second click on the button closes it.
            mouseClick(item("vaultAddButton"))
            tryCompare(menu, "visible", false)

            mouseClick(item("browserOptionsButton"))
            const popup = item("browserOptionsPopup")
            tryCompare(popup, "opened", true)
            compare(popup.width, Math.min(280, data.windowWidth - 16))
            const popupLeft = popup.contentItem.mapToItem(null, 0, 0)
            verify(popupLeft.x >= 8 - 1, popupLeft.x)
            verify(popupLeft.x + popup.width <= data.windowWidth - 8 + 1, popupLeft.x)
            keyClick(Qt.Key_Escape)
            tryCompare(popup, "visible", false)
        }

        function test_new_folder_closes_the_menu_first() {
            make(values())
            mouseClick(item("vaultAddButton"))
            const menu = item("vaultAddMenu")
            tryCompare(menu, "opened", true)
            const newFolder = menuItems(menu)[2]
            mouseClick(newFolder)
            tryCompare(dialog("createFolderDialog"), "opened", true)
            compare(menu.visible, false)
        }

        function test_options_popup_data() {
            return [
                { tag: "no entries", entries: 0, batch: false, selected: 0, switches: false, selectAll: false,
                  clearShown: false, clearEnabled: false },
                { tag: "entries", entries: 3, batch: false, selected: 0, switches: true, selectAll: false,
                  clearShown: false, clearEnabled: false },
                { tag: "one selected", entries: 3, batch: false, selected: 1, switches: true, selectAll: false,
                  clearShown: true, clearEnabled: true },
                { tag: "batch nothing checked", entries: 3, batch: true, selected: 0, switches: true, selectAll: true,
                  clearShown: true, clearEnabled: false },
                { tag: "batch checked", entries: 3, batch: true, selected: 2, switches: true, selectAll: true,
                  clearShown: true, clearEnabled: true }
            ]
        }

        function test_options_popup(data) {
            make(values({ vaultEntryCount: data.entries, vaultBatchSelectionMode: data.batch,
                          vaultSelectedObjectCount: data.selected }))
            mouseClick(item("browserOptionsButton"))
            tryCompare(item("browserOptionsPopup"), "opened", true)
            compare(item("batchSelectSwitch").enabled, data.switches)
            compare(item("batchSelectSwitch").checked, data.batch)
            compare(item("showVersionsSwitch").enabled, data.switches)
            compare(item("selectAllVisibleButton").visible, data.selectAll)
            compare(item("clearSelectionButton").visible, data.clearShown)
            compare(item("clearSelectionButton").enabled, data.clearEnabled)
        }

        function test_switches_call_the_controller() {
            make(values())
            mouseClick(item("browserOptionsButton"))
            tryCompare(item("browserOptionsPopup"), "opened", true)
            mouseClick(item("batchSelectSwitch"))
            mouseClick(item("showVersionsSwitch"))
            compare(calls("vaultSetBatchSelectionMode"), [["vaultSetBatchSelectionMode", true]])
            compare(calls("vaultSetShowVersions"), [["vaultSetShowVersions", true]])
        }

        function test_popup_buttons_close_it_first_data() {
            return [
                { tag: "select all", button: "selectAllVisibleButton", call: "vaultSelectAllVisibleEntries" },
                { tag: "clear", button: "clearSelectionButton", call: "vaultClearSelection" }
            ]
        }

        function test_popup_buttons_close_it_first(data) {
            popupOpenAtCall = []
            const effects = {}
            effects[data.call] = () => { popupOpenAtCall.push(item("browserOptionsPopup").visible) }
            make(values({ vaultBatchSelectionMode: true, vaultSelectedObjectCount: 1, standInEffects: effects }))
            mouseClick(item("browserOptionsButton"))
            tryCompare(item("browserOptionsPopup"), "opened", true)
            mouseClick(item(data.button))
            compare(calls(data.call).length, 1)
            compare(popupOpenAtCall, [false])
        }

        // Stand-ins for the events a real drag and drop hands the drop area.
        function fakeDrag(hasUrls, urls) {
            return { hasUrls: hasUrls, urls: urls, accepted: true }
        }
        function fakeDrop(urls) {
            return { urls: urls, accepted: true, proposedTaken: false,
                     acceptProposedAction: function() { this.proposedTaken = true } }
        }

        function test_drag_acceptance_data() {
            return [
                { tag: "files", hasUrls: true, urls: ["file:///tmp/a"], accepted: true },
                { tag: "no urls", hasUrls: false, urls: [], accepted: false }
            ]
        }

        function test_drag_acceptance(data) {
            make(values())
            const area = item("vaultEntryDropArea")
            compare(area.keys, ["text/uri-list"])
            compare(area.parent, item("vaultEntryList"))
            const drag = fakeDrag(data.hasUrls, data.urls)
            area.acceptDrag(drag)
            compare(drag.accepted, data.accepted)
        }

        function test_drops_data() {
            return [
                { tag: "files", urls: ["file:///tmp/a.txt", "file:///tmp/b.txt"], result: true,
                  sent: ["file:///tmp/a.txt", "file:///tmp/b.txt"] },
                { tag: "empty list", urls: [], refused: true },
                { tag: "null and empty entries", urls: [null, "", undefined, "file:///tmp/a.txt"], result: true,
                  sent: ["file:///tmp/a.txt"] },
                { tag: "only nulls", urls: [null, undefined], refused: true },
                { tag: "no list", urls: null, refused: true },
                { tag: "http reaches the controller", urls: ["https://example.invalid/x", "file:///tmp/a.txt"],
                  result: true, sent: ["https://example.invalid/x", "file:///tmp/a.txt"] },
                { tag: "two folders", urls: ["file:///tmp/d1", "file:///tmp/d2"], result: false,
                  sent: ["file:///tmp/d1", "file:///tmp/d2"],
                  error: "Upload one folder at a time, or select regular files only." }
            ]
        }

        function test_drops(data) {
            const effects = {}
            if (data.error)
                effects.vaultUploadFileUrls = () => { fake.vaultError = data.error }
            make(values({ standInResults: { vaultUploadFileUrls: data.result === true }, standInEffects: effects }))
            const drop = fakeDrop(data.urls)
            item("vaultEntryDropArea").takeDrop(drop)
            if (data.refused) {
                compare(drop.accepted, false)
                compare(calls("vaultUploadFileUrls"), [])
                return
            }
            verify(drop.proposedTaken)
            compare(calls("vaultUploadFileUrls"), [["vaultUploadFileUrls", data.sent]])
            if (data.error)
                compare(item("vaultBrowserErrorBanner").text, data.error)
            compare(dialog("vaultFolderUploadConfirmDialog").visible, false)
        }

        function test_folder_drop_opens_the_preview_data() {
            return [
                { tag: "folder preview", ready: true, opens: true },
                { tag: "dropped files", ready: false, opens: false }
            ]
        }

        function test_folder_drop_opens_the_preview(data) {
            make(values({ vaultFolderUploadPreviewReady: data.ready, vaultFolderUploadPreviewFolderPath: "/tmp/d",
                          standInResults: { vaultUploadFileUrls: true } }))
            item("vaultEntryDropArea").takeDrop(fakeDrop(["file:///tmp/d"]))
            if (data.opens)
                tryCompare(dialog("vaultFolderUploadConfirmDialog"), "opened", true)
            else
                compare(dialog("vaultFolderUploadConfirmDialog").visible, false)
        }

        function test_drop_area_enable_rule_data() {
            return [
                { tag: "open", change: {}, enabled: true },
                { tag: "busy still takes drops", change: { vaultActionBusy: true }, enabled: true },
                { tag: "locked", change: { vaultUnlocked: false }, enabled: false },
                { tag: "read-only", change: { vaultActiveCanWrite: false }, enabled: false },
                { tag: "searching", change: { vaultSearchActive: true }, enabled: false },
                { tag: "navigating", change: { vaultNavigationPending: true }, enabled: false }
            ]
        }

        function test_drop_area_enable_rule(data) {
            make(values(data.change))
            compare(item("vaultEntryDropArea").enabled, data.enabled)
        }
    }
}
