import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// The move destination dialog: shown exactly in move mode, its crumbs, "Up", the folder rows,
// the empty and error texts, the strip scrolled to its end, and move mode ended once.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultMoveDestinationDialog"

        Component {
            id: foldersComponent
            ListModel {}
        }

        function crumbs(depth) {
            const list = [{ objectId: "root", label: "Root", current: depth === 1 }]
            for (let i = 1; i < depth; ++i)
                list.push({ objectId: "d" + i, label: "Folder with a rather long name " + i, current: i === depth - 1 })
            return list
        }

        function values(overrides) {
            const folders = createTemporaryObject(foldersComponent, test)
            folders.append({ objectId: "a", name: "Archive", detail: "Folder - v1" })
            folders.append({ objectId: "b", name: "<b>Budget</b>", detail: "" })
            return Object.assign({ signedIn: true, vaultUnlocked: true, vaultActiveCanWrite: true,
                                   vaultMoveMode: true, vaultMoveObjectName: "report.pdf",
                                   vaultMoveDestinationBreadcrumbItems: crumbs(2),
                                   vaultMoveDestinationPath: "/Folder with a rather long name 1",
                                   vaultMoveDestinationCanNavigateUp: true,
                                   vaultMoveDestinationFolders: folders }, overrides || {})
        }
        function move() { return dialog("vaultMoveDestinationDialog") }
        function part(name) {
            const found = findChild(move().contentItem, name)
            verify(found, name)
            return found
        }
        function crumbButtons() {
            const list = move().crumbList
            const result = []
            for (let i = 0; i < list.count; ++i) {
                const row = list.itemAtIndex(i)
                if (row)
                    result.push(findChild(row, "moveDestinationCrumb"))
            }
            return result
        }

        // Nothing in the test asks for the dialog first: the screen makes it for move mode.
        function test_move_mode_opens_the_dialog_unasked_data() {
            return [
                { tag: "in move mode from the start", startInMoveMode: true },
                { tag: "move mode begins later", startInMoveMode: false }
            ]
        }

        function test_move_mode_opens_the_dialog_unasked(data) {
            make(values({ vaultMoveMode: data.startInMoveMode }))
            if (!data.startInMoveMode)
                fake.vaultMoveMode = true
            const found = findChild(screen, "vaultMoveDestinationDialog")
            verify(found, "no move dialog")
            settle(found)
            fake.vaultMoveMode = false
            tryCompare(found, "visible", false)
        }

        function test_shown_exactly_in_move_mode() {
            make(values({ vaultMoveMode: false }))
            compare(move().visible, false)
            fake.vaultMoveMode = true
            settle(move())
            compare(part("moveDestinationTitle").text, "Move report.pdf")
            compare(part("moveDestinationTitle").textFormat, Text.PlainText)
            // The controller leaving move mode (a workspace switch, a finished move) closes it
            // without another cancel.
            fake.vaultMoveMode = false
            tryCompare(move(), "visible", false)
            compare(calls("vaultCancelMove"), [])
        }

        function test_up_and_crumbs_data() {
            return [
                { tag: "inside", up: true, loading: false, upEnabled: true, rootEnabled: true },
                { tag: "top", up: false, loading: false, upEnabled: false, rootEnabled: true, depth: 1 },
                { tag: "loading", up: true, loading: true, upEnabled: false, rootEnabled: false }
            ]
        }

        function test_up_and_crumbs(data) {
            make(values({ vaultMoveDestinationCanNavigateUp: data.up, vaultMoveDestinationLoading: data.loading,
                          vaultMoveDestinationBreadcrumbItems: crumbs(data.depth || 2) }))
            settle(move())
            compare(part("moveDestinationUp").enabled, data.upEnabled)
            const buttons = crumbButtons()
            const current = buttons[buttons.length - 1]
            compare(current.enabled, false)
            compare(current.tipText, "Current destination: " + (data.depth === 1 ? "Root" : "Folder with a rather long name 1"))
            if (buttons.length > 1) {
                compare(buttons[0].enabled, data.rootEnabled)
                compare(buttons[0].tipText, "Open Root")
            }
            const row = findChild(move().folderList.itemAtIndex(0), "moveDestinationFolderName")
            compare(move().folderList.itemAtIndex(0).enabled, !data.loading)
            compare(findChild(move().folderList.itemAtIndex(1), "moveDestinationFolderName").textFormat, Text.PlainText)
            verify(row)
        }

        function test_clicks_call_the_controller() {
            make(values({ standInResults: { vaultCommitMoveDestination: true } }))
            settle(move())
            mouseClick(crumbButtons()[0])
            mouseClick(move().folderList.itemAtIndex(0))
            mouseClick(part("moveDestinationUp"))
            mouseClick(part("moveDestinationCommit"))
            compare(callNames().filter(name => name.startsWith("vault")),
                    ["vaultBrowseMoveDestination", "vaultBrowseMoveDestination", "vaultMoveDestinationUp",
                     "vaultCommitMoveDestination"])
            compare(calls("vaultBrowseMoveDestination"), [["vaultBrowseMoveDestination", "root"],
                                                          ["vaultBrowseMoveDestination", "a"]])
        }

        function test_empty_text_data() {
            return [
                { tag: "listed empty", loading: false, error: "", path: "/", rows: 0, shown: true },
                { tag: "loading", loading: true, error: "", path: "/", rows: 0, shown: false },
                { tag: "before a listing", loading: false, error: "", path: "", rows: 0, shown: false },
                { tag: "error", loading: false, error: "Could not load Vault folders.", path: "/", rows: 0, shown: false },
                { tag: "folders", loading: false, error: "", path: "/", rows: 2, shown: false }
            ]
        }

        function test_empty_text(data) {
            const folders = createTemporaryObject(foldersComponent, test)
            for (let i = 0; i < data.rows; ++i)
                folders.append({ objectId: "f" + i, name: "F" + i, detail: "" })
            make(values({ vaultMoveDestinationLoading: data.loading, vaultMoveDestinationError: data.error,
                          vaultMoveDestinationPath: data.path, vaultMoveDestinationFolders: folders }))
            settle(move())
            compare(part("moveDestinationEmpty").visible, data.shown)
            compare(part("moveDestinationError").visible, data.error !== "")
            compare(part("moveDestinationBusy").running, data.loading)
            compare(part("moveDestinationCommit").enabled, data.path !== "" && !data.loading)
        }

        function test_strip_scrolls_to_last_crumb() {
            make(values({ vaultMoveDestinationBreadcrumbItems: crumbs(3) }), { windowWidth: 520 })
            settle(move())
            const list = move().crumbList
            fake.vaultMoveDestinationBreadcrumbItems = crumbs(6)
            tryVerify(() => list.contentWidth > list.width)
            tryVerify(() => Math.abs(list.contentX + list.width - list.contentWidth - list.originX) < 1)
            compare(findChild(move().contentItem, "moveDestinationCrumbScrollBar").policy, 2 /* ScrollBar.AlwaysOn */)
            host.width = 440
            tryVerify(() => Math.abs(list.contentX + list.width - list.contentWidth - list.originX) < 1)
        }

        function test_escape_while_moving_ends_move_mode_once() {
            make(values({ vaultActionBusy: true,
                          standInEffects: { vaultCancelMove: () => { fake.vaultMoveMode = false } } }))
            settle(move())
            compare(part("moveDestinationCommit").text, "Moving")
            compare(part("moveDestinationCancel").enabled, false)
            keyClick(Qt.Key_Escape)
            tryCompare(move(), "visible", false)
            compare(calls("vaultCancelMove").length, 1)
        }

        function test_cancel_ends_move_mode_once() {
            make(values({ standInEffects: { vaultCancelMove: () => { fake.vaultMoveMode = false } } }))
            settle(move())
            mouseClick(part("moveDestinationCancel"))
            tryCompare(move(), "visible", false)
            compare(calls("vaultCancelMove").length, 1)
        }

        function test_refusal_shows_in_the_error_box() {
            make(values({ standInEffects: { vaultCommitMoveDestination: () => {
                fake.vaultMoveDestinationError = "That item is already in this folder." } } }))
            settle(move())
            mouseClick(part("moveDestinationCommit"))
            verify(move().visible)
            compare(part("moveDestinationError").text, "That item is already in this folder.")
        }

        function test_small_window_shrinks_it() {
            make(values(), { windowWidth: 300, windowHeight: 260 })
            settle(move())
            compare(move().width, 300 - 16)
            compare(move().height, 260 - 16)
            verify(move().bodyScroll.contentHeight > move().bodyScroll.height)
        }
    }
}
