import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0
import "../shell"

// The saved Cloud links dialog and its confirmation, opened from the transfers screen's clear
// menu on the stand-in controller: selection, "Select all", rows in use, loading,
// reconciliation and sign-out.
Item {
    id: root
    width: 1280
    height: 800

    Component { id: standInComponent; WindowStandIn {} }
    Component {
        id: windowComponent
        Window {
            width: 1280
            height: 800
            visible: true
            color: DesktopTheme.inset
        }
    }

    ChangeWaitTestCase {
        id: test
        name: "SavedCloudLinksDialog"
        when: windowShown

        property var host: null
        property var screen: null
        property var fake: null
        property var links: null

        // A frame drawn after this call: the setup asks for one and waits on the event loop, where
        // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
        function waitForFrame(target) {
            verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
        }

        function cleanup() {
            if (screen) {
                qmlTestSetup.destroyWindow(screen)
                screen = null
                wait(0)
            }
            qmlTestSetup.setTransferQueueRows([])
            DesktopTheme.themeChoice = "system"
            compare(qmlTestSetup.takeMessages(), [])
        }

        function link(id, name, forget) {
            return { id: id, friendly_name: name, can_forget: forget }
        }
        readonly property var three: [link("l-1", "Report", true), link("l-2", "", true),
                                      link("l-3", "Photos", true), link("l-4", "Active send", false)]

        function make(values) {
            fake = createTemporaryObject(standInComponent, test,
                                         Object.assign({ signedIn: true, transferQueue: qmlTestSetup.transferQueueModel() },
                                                       values || {}))
            host = createTemporaryObject(windowComponent, root)
            screen = qmlTestSetup.createWithController(
                "import VorlenFile.Desktop\nTransfersWorkspace { width: 1280; height: 800 }", fake, host.contentItem)
            verify(screen)
            links = screen.savedCloudLinks
            waitForFrame(host.contentItem)
            return screen
        }
        function calls(name) {
            return fake.standInCalls.filter(call => call[0] === name)
        }
        function openFromMenu() {
            mouseClick(findChild(screen, "transfersClear"))
            const menu = findChild(screen, "transfersClearMenu")
            tryCompare(menu, "opened", true)
            const entry = findChild(menu.contentItem, "clearSavedCloudLinks")
            compare(entry.text, "Saved Cloud links…")
            verify(entry.enabled)
            mouseClick(entry)
            tryCompare(links.selectionDialog, "opened", true)
            return links.selectionDialog
        }
        function inDialog(name) {
            return findChild(links.selectionDialog.contentItem, name)
        }
        function rowOf(id) {
            const list = inDialog("savedCloudLinksSelection")
            const find = () => {
                for (let i = 0; i < list.count; ++i) {
                    const item = list.itemAtIndex(i)
                    if (item && item.objectName === "savedCloudLink_" + id)
                        return item
                }
                return null
            }
            tryVerify(() => find() !== null, 5000, id + " count " + list.count + " height " + list.height)
            return find()
        }

        function test_menu_entry_follows_sign_in() {
            make({ signedIn: false })
            mouseClick(findChild(screen, "transfersClear"))
            const menu = findChild(screen, "transfersClearMenu")
            tryCompare(menu, "opened", true)
            compare(findChild(menu.contentItem, "clearSavedCloudLinks").enabled, false)
            menu.close()
        }

        function test_opening_refreshes_and_empties_the_selection() {
            make({ savedCloudLinks: three })
            links.selectedIds = ["l-1"]
            const dialog = openFromMenu()
            compare(links.selectedIds, [])
            compare(calls("cloudLinksRefresh").length, 1)
            compare(dialog.objectName, "savedCloudLinksDialog")
            compare(dialog.width, 560)
            verify(dialog.height <= 480)
            compare(dialog.header.text, "Saved Cloud links")
            compare(rowOf("l-1").text, "Report")
            compare(rowOf("l-2").text, "l-2")
            compare(rowOf("l-4").text, "Active send (in use)")
            compare(rowOf("l-4").enabled, false)
            verify(rowOf("l-1").enabled)
            compare(links.eligibleIds, ["l-1", "l-2", "l-3"])
        }

        // "Select all" is derived from the selection and moves it in two steps.
        function test_select_all_states_data() {
            return [
                { tag: "none", pick: [], state: Qt.Unchecked, glyphShown: false, after: ["l-1", "l-2", "l-3"] },
                { tag: "some", pick: ["l-1", "l-3"], state: Qt.PartiallyChecked, glyph: "−", after: ["l-1", "l-2", "l-3"] },
                { tag: "all", pick: ["l-1", "l-2", "l-3"], state: Qt.Checked, glyph: "✓", after: [] }
            ]
        }

        function test_select_all_states(data) {
            make({ savedCloudLinks: three })
            openFromMenu()
            for (const id of data.pick)
                mouseClick(rowOf(id))
            compare(links.selectedIds.slice().sort(), data.pick.slice().sort())
            const all = inDialog("savedCloudLinksSelectAll")
            verify(all.enabled)
            compare(all.checkState, data.state)
            if (data.glyph)
                compare(all.indicator.glyph, data.glyph)
            compare(all.indicator.filled, data.state !== Qt.Unchecked)
            compare(inDialog("savedCloudLinksContinue").enabled, data.pick.length > 0)
            mouseClick(all)
            compare(links.selectedIds, data.after)
            compare(all.checkState, data.after.length === 0 ? Qt.Unchecked : Qt.Checked)
            // The binding survives the click: a row unticked from here turns it partly ticked.
            if (data.after.length === 3) {
                mouseClick(rowOf("l-2"))
                compare(all.checkState, Qt.PartiallyChecked)
                compare(rowOf("l-2").checked, false)
            }
        }

        function test_empty_and_in_use_lists_data() {
            return [
                { tag: "no links", links: [], emptyShown: true, rows: 0 },
                { tag: "only links in use", links: [link("a", "A", false), link("b", "B", "true")], emptyShown: false, rows: 2 }
            ]
        }

        function test_empty_and_in_use_lists(data) {
            make({ savedCloudLinks: data.links })
            openFromMenu()
            compare(inDialog("savedCloudLinksEmpty").visible, data.emptyShown)
            const all = inDialog("savedCloudLinksSelectAll")
            compare(all.enabled, false)
            compare(all.checkState, Qt.Unchecked)
            compare(inDialog("savedCloudLinksContinue").enabled, false)
            for (const entry of data.links) {
                compare(rowOf(entry.id).enabled, false)
                verify(rowOf(entry.id).text.endsWith(" (in use)"))
            }
        }

        function test_loading_disables_everything() {
            make({ savedCloudLinks: three })
            openFromMenu()
            mouseClick(rowOf("l-1"))
            fake.savedCloudLinksLoading = true
            const status = inDialog("savedCloudLinksStatus")
            verify(status.visible)
            compare(status.text, "Loading saved links...")
            verify(Qt.colorEqual(status.color, DesktopTheme.danger))
            compare(rowOf("l-2").enabled, false)
            compare(inDialog("savedCloudLinksSelectAll").enabled, false)
            compare(inDialog("savedCloudLinksContinue").enabled, false)
            fake.savedCloudLinksLoading = false
            fake.savedCloudLinksError = "Saved Cloud link storage returned an invalid response."
            compare(status.text, "Saved Cloud link storage returned an invalid response.")
            compare(links.selectedIds, ["l-1"])
        }

        // Confirming forgets the selection; the list update then drops it and closes the question.
        function test_forget_and_reconciliation_data() {
            return [
                { tag: "one link", pick: ["l-2"], title: "Forget 1 saved Cloud links?", refused: false },
                { tag: "two links", pick: ["l-1", "l-3"], title: "Forget 2 saved Cloud links?", refused: false },
                { tag: "refused", pick: ["l-1"], title: "Forget 1 saved Cloud links?", refused: true }
            ]
        }

        function test_forget_and_reconciliation(data) {
            make({ savedCloudLinks: three })
            openFromMenu()
            for (const id of data.pick)
                mouseClick(rowOf(id))
            fake.standInResults = { cloudLinksForget: !data.refused }
            mouseClick(inDialog("savedCloudLinksContinue"))
            const confirmation = links.confirmationDialog
            tryCompare(confirmation, "opened", true)
            compare(links.selectionDialog.visible, false)
            compare(confirmation.objectName, "savedCloudLinksConfirmation")
            compare(confirmation.titleText, data.title)
            compare(confirmation.cancelText, "Keep links")
            compare(confirmation.confirmText, "Forget links")
            verify(confirmation.destructive)
            verify(confirmation.confirmEnabled)
            confirmation.confirmed()
            compare(calls("cloudLinksForget"), [["cloudLinksForget", data.pick]])
            compare(links.selectedIds, data.pick)
            if (data.refused)
                return
            // The question is still up when the controller's list drops the forgotten links.
            confirmation.open()
            tryCompare(confirmation, "opened", true)
            fake.savedCloudLinks = three.filter(entry => data.pick.indexOf(entry.id) < 0)
            compare(links.selectedIds, [])
            tryCompare(confirmation, "visible", false)
        }

        function test_a_link_coming_into_use_leaves_the_selection() {
            make({ savedCloudLinks: three })
            openFromMenu()
            mouseClick(rowOf("l-1"))
            mouseClick(rowOf("l-3"))
            fake.savedCloudLinks = [link("l-1", "Report", false), link("l-2", "", true), link("l-3", "Photos", true)]
            compare(links.selectedIds, ["l-3"])
            mouseClick(inDialog("savedCloudLinksContinue"))
            tryCompare(links.confirmationDialog, "opened", true)
            fake.savedCloudLinks = [link("l-1", "Report", false), link("l-2", "", true), link("l-3", "Photos", false)]
            compare(links.selectedIds, [])
            tryCompare(links.confirmationDialog, "visible", false)
        }

        function test_sign_out_and_scope_change_close_and_empty_data() {
            return [ { tag: "sign-out", scope: false }, { tag: "scope change", scope: true } ]
        }

        function test_sign_out_and_scope_change_close_and_empty(data) {
            make({ savedCloudLinks: three })
            openFromMenu()
            mouseClick(rowOf("l-1"))
            if (data.scope)
                fake.cloudTransferManagementScopeChanged()
            else
                fake.signedIn = false
            tryCompare(links.selectionDialog, "visible", false)
            compare(links.selectedIds, [])
        }

        // A huge, direction-overriding name is shown literally and elided inside its 36-pixel row.
        function test_hostile_names_keep_the_rows() {
            const huge = "\u202E<b>" + "x".repeat(10000) + "</b>\u202C"
            make({ savedCloudLinks: [link("l-1", huge, true)] })
            openFromMenu()
            const row = rowOf("l-1")
            compare(row.height, 36)
            compare(row.text, huge)
            const caption = findChild(row, "savedCloudLinkCaption")
            compare(caption.textFormat, Text.PlainText)
            tryVerify(() => caption.truncated)
            verify(links.selectionDialog.width <= 560)
            verify(row.width <= links.selectionDialog.width)
        }

        function test_cancel_keeps_the_selection() {
            make({ savedCloudLinks: three })
            openFromMenu()
            mouseClick(rowOf("l-1"))
            mouseClick(inDialog("savedCloudLinksCancel"))
            tryCompare(links.selectionDialog, "visible", false)
            compare(links.selectedIds, ["l-1"])
        }

        function test_screenshots_data() {
            return [ { tag: "light", theme: "light" }, { tag: "dark", theme: "dark" } ]
        }

        function test_screenshots(data) {
            DesktopTheme.themeChoice = data.theme
            make({ savedCloudLinks: three })
            openFromMenu()
            mouseClick(rowOf("l-1"))
            waitForFrame(host.contentItem)
            verify(qmlTestSetup.saveScreenshot(host, "saved-cloud-links-" + data.theme + ".png") !== "")
            verify(qmlTestSetup.grabbedHasSeveralColours())
            const lightness = qmlTestSetup.grabbedMeanLightness()
            if (data.theme === "light")
                test.lightMean = lightness
            else
                verify(lightness < test.lightMean)
            links.selectionDialog.close()
        }
        property double lightMean: 1
    }
}
