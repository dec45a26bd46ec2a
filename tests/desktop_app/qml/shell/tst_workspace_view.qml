import QtQuick
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// The workspace view's columns and header heights at its breakpoints, its button row and its
// default tiles.
Item {
    id: root
    width: 1300
    height: 1400

    Component { id: viewComponent; WorkspaceView {} }

    ChangeWaitTestCase {
        name: "WorkspaceView"
        when: windowShown

        // A frame drawn after this call: the setup asks for one and waits on the event loop, where
        // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
        function waitForFrame(target) {
            verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
        }

        function cleanup() {
            compare(qmlTestSetup.takeMessages(), [])
        }

        function test_breakpoints_data() {
            return [
                { tag: "1100", width: 1100, columns: 4, header: 304 },
                { tag: "1099", width: 1099, columns: 2, header: 304 },
                { tag: "700", width: 700, columns: 2, header: 304 },
                { tag: "699", width: 699, columns: 2, header: 348 },
                { tag: "620", width: 620, columns: 2, header: 348 },
                { tag: "619", width: 619, columns: 1, header: 348 }
            ]
        }

        function test_breakpoints(data) {
            const view = createTemporaryObject(viewComponent, root, { width: data.width })
            compare(view.tileColumns, data.columns)
            compare(findChild(view, "workspaceTiles").columns, data.columns)
            compare(findChild(view, "workspaceHeaderCard").implicitHeight, data.header)
        }

        function test_buttons_and_default_tiles() {
            const view = createTemporaryObject(viewComponent, root, { width: 1100 })
            verify(!findChild(view, "workspaceButtons").visible)
            view.secondaryVisible = true
            verify(findChild(view, "workspaceButtons").visible)
            verify(!findChild(view, "workspacePrimary").visible)
            verify(findChild(view, "workspaceSecondary").visible)
            let primaryClicks = 0
            view.primaryClicked.connect(() => primaryClicks += 1)
            view.primaryText = "Open"
            view.primaryEnabled = false
            waitForFrame(view)
            mouseClick(findChild(view, "workspacePrimary"))
            compare(primaryClicks, 0)
            view.primaryEnabled = true
            mouseClick(findChild(view, "workspacePrimary"))
            compare(primaryClicks, 1)

            const tiles = findChild(view, "workspaceTiles").children
            verify(Qt.colorEqual(tiles[0].accentColor, DesktopTheme.accent))
            verify(Qt.colorEqual(tiles[1].accentColor, DesktopTheme.info))
            verify(Qt.colorEqual(tiles[2].accentColor, DesktopTheme.warning))
            verify(Qt.colorEqual(tiles[3].accentColor, DesktopTheme.accent))
            view.title = "One two three four five six seven eight nine ten eleven twelve thirteen "
                         + "fourteen fifteen sixteen seventeen eighteen nineteen twenty twenty-one "
                         + "twenty-two twenty-three twenty-four twenty-five twenty-six"
            tryCompare(findChild(view, "workspaceTitle"), "lineCount", 2)
            verify(findChild(view, "workspaceTitle").truncated)
        }
    }
}
