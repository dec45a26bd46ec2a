import QtQuick
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// The file list of a multi-file transfer: rows keyed by file so delegates survive snapshots,
// records copied and compared as JSON, 25 rows shown before it scrolls inside itself, and the
// wheel handed on to the page whenever the list cannot use it.
Item {
    id: root
    width: 600
    height: 700

    Component {
        id: rowComponent
        Rectangle {
            required property var modelData
            property int dataChanges: 0
            width: 100
            height: 10
            onModelDataChanged: dataChanges += 1
        }
    }

    Component {
        id: pageComponent
        Item {
            property alias list: fileList
            property int pageWheels: 0
            width: 400
            height: 600
            // What lies beneath the list on a screen: the page's own scroll area.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.NoButton
                onWheel: wheel => parent.pageWheels += 1
            }
            TransferDetailsFileList {
                id: fileList
                width: 300
                height: implicitHeight
                rowSpacing: 2
                delegate: rowComponent
            }
        }
    }

    ChangeWaitTestCase {
        id: test
        name: "TransferDetailsFileList"
        when: windowShown

        function cleanup() {
            compare(qmlTestSetup.takeMessages(), [])
        }

        function records(count, prefix) {
            const made = []
            for (let i = 0; i < count; ++i)
                made.push({ childId: (prefix || "c") + i, name: "file " + i, ordinal: i,
                            bytesTransferred: 0, size: 10, state: "queued" })
            return made
        }

        function page(model) {
            const made = createTemporaryObject(pageComponent, root)
            made.list.model = model
            return made
        }

        // The host delegates in row order.
        function rows(list) {
            const repeater = findChild(list, "transferDetailsFileRepeater")
            const items = []
            for (let i = 0; i < repeater.count; ++i)
                items.push(repeater.itemAt(i).row)
            return items
        }

        // Rows of 10 with gaps of 2; measurements run from call-later after the column's layout.
        function settle(list) {
            const count = list.rowCount
            const shown = Math.min(count, 25)
            tryVerify(() => list.totalRowsHeight === Math.max(0, count * 12 - 2)
                            && list.visibleRowsHeight === Math.max(0, shown * 12 - 2))
        }

        function test_keys_data() {
            return [
                { tag: "child id", record: { childId: "a", ordinal: 3 }, key: "id:a" },
                { tag: "ordinal 0", record: { ordinal: 0 }, key: "ordinal:0" },
                { tag: "empty child id, ordinal -1", record: { childId: "", ordinal: -1 }, key: "position:2" },
                { tag: "null child id", record: { childId: null, ordinal: 7 }, key: "ordinal:7" },
                { tag: "no fields", record: {}, key: "position:2" },
                { tag: "text ordinal", record: { ordinal: "x" }, key: "position:2" },
                { tag: "null record", record: null, key: "position:2" },
                { tag: "number record", record: 5, key: "position:2" },
                { tag: "array record", record: [1, 2], key: "position:2" }
            ]
        }

        function test_keys(data) {
            const made = page([{ childId: "first" }, { childId: "second" }, data.record])
            const list = made.list
            compare(list.rowKeys, ["id:first", "id:second", data.key])
            compare(list.rowSnapshots[2], JSON.stringify(data.record))
            compare(list.rowCount, 3)
            settle(list)
        }

        function test_models_without_rows_data() {
            return [
                { tag: "empty", model: [] },
                { tag: "null", model: null },
                { tag: "undefined", model: undefined },
                { tag: "text", model: "abc" },
                { tag: "number", model: 12 },
                { tag: "plain object", model: { name: "x" } },
                { tag: "negative length", model: { length: -3 } }
            ]
        }

        function test_models_without_rows(data) {
            const made = page(records(3))
            const list = made.list
            settle(list)
            list.model = data.model
            compare(list.rowCount, 0)
            compare(list.rowKeys, [])
            compare(list.rowSnapshots, [])
            compare(list.visible, false)
            tryCompare(list, "implicitHeight", 0)
        }

        function test_repeated_child_ids_get_rows_of_their_own() {
            const made = page([{ childId: "a", name: "one" }, { childId: "a", name: "two" },
                               { childId: "b" }])
            const list = made.list
            compare(list.rowKeys, ["id:a", "id:a", "id:b"])
            settle(list)
            compare(rows(list).map(row => row.modelData.name), ["one", "two", undefined])
        }

        function test_same_records_change_nothing() {
            const first = records(4)
            const made = page(first)
            const list = made.list
            settle(list)
            const before = rows(list)
            const changes = before.map(row => row.dataChanges)
            list.model = first
            list.model = JSON.parse(JSON.stringify(first))
            const after = rows(list)
            compare(after.length, 4)
            for (let i = 0; i < before.length; ++i) {
                verify(after[i] === before[i], "row " + i + " rebuilt")
                compare(after[i].dataChanges, changes[i])
            }
        }

        function test_swap_moves_rows_and_updates_only_the_changed_record() {
            const given = records(3)
            const made = page(given)
            const list = made.list
            settle(list)
            const before = rows(list)
            const changes = before.map(row => row.dataChanges)
            const swapped = [given[2], given[1], given[0]].map(r => Object.assign({}, r))
            swapped[1].bytesTransferred = 5
            list.model = swapped
            compare(list.rowKeys, ["id:c2", "id:c1", "id:c0"])
            settle(list)
            const after = rows(list)
            verify(after[0] === before[2])
            verify(after[1] === before[1])
            verify(after[2] === before[0])
            compare(after[0].dataChanges, changes[2])
            compare(after[2].dataChanges, changes[0])
            compare(after[1].dataChanges, changes[1] + 1)
            compare(after[1].modelData.bytesTransferred, 5)
            // The row holds a copy, not the host's object.
            swapped[1].bytesTransferred = 9
            compare(after[1].modelData.bytesTransferred, 5)
        }

        function test_field_order_counts_as_a_change() {
            const made = page([{ childId: "a", size: 1 }])
            const list = made.list
            settle(list)
            const row = rows(list)[0]
            const changes = row.dataChanges
            list.model = [{ size: 1, childId: "a" }]
            compare(row.dataChanges, changes + 1)
            compare(list.rowSnapshots, [JSON.stringify({ size: 1, childId: "a" })])
        }

        function test_list_model_source() {
            const source = createTemporaryQmlObject(
                "import QtQml.Models\nListModel { ListElement { childId: 'x'; name: 'one' } }", test)
            const made = page(source)
            const list = made.list
            compare(list.rowKeys, ["id:x"])
            source.append({ childId: "y", name: "two" })
            tryCompare(list, "rowCount", 2)
            compare(list.rowKeys, ["id:x", "id:y"])
            source.setProperty(0, "name", "renamed")
            tryVerify(() => list.rowSnapshots[0].indexOf("renamed") >= 0)
            settle(list)
        }

        function test_scroll_bar_threshold_data() {
            return [ { tag: "25 rows", count: 25, scrolling: false },
                     { tag: "26 rows", count: 26, scrolling: true } ]
        }

        function test_scroll_bar_threshold(data) {
            const made = page(records(data.count))
            const list = made.list
            settle(list)
            const bar = findChild(list, "transferDetailsFileScrollBar")
            const column = findChild(list, "transferDetailsFileRows")
            // 25 rows of 10 and 24 gaps of 2 whichever the count.
            tryCompare(list, "implicitHeight", 25 * 10 + 24 * 2)
            compare(list.visibleRowsHeight, 298)
            compare(list.totalRowsHeight, data.count * 10 + (data.count - 1) * 2)
            compare(bar.visible, data.scrolling)
            compare(list.interactive, data.scrolling)
            compare(column.width, data.scrolling ? 300 - bar.width - 4 : 300)
            verify(!data.scrolling || bar.width > 0)
        }

        function test_wheel_goes_to_the_page_unless_the_list_can_scroll() {
            const made = page(records(40))
            const list = made.list
            settle(list)
            const limit = list.contentHeight - list.height
            verify(limit > 0)
            // At the top a wheel up belongs to the page, a wheel down to the list.
            mouseWheel(list, 50, 50, 0, 120)
            compare(made.pageWheels, 1)
            compare(list.contentY, 0)
            mouseWheel(list, 50, 50, 0, -120)
            compare(made.pageWheels, 1)
            compare(list.contentY, 3 * 298 / 25)
            // At the bottom a wheel down goes on to the page.
            list.contentY = limit
            mouseWheel(list, 50, 50, 0, -120)
            compare(made.pageWheels, 2)
            compare(list.contentY, limit)
            mouseWheel(list, 50, 50, 0, 120)
            compare(made.pageWheels, 2)
            compare(list.contentY, limit - 3 * 298 / 25)

            // Short lists never keep the wheel.
            list.model = records(25)
            settle(list)
            mouseWheel(list, 50, 50, 0, -120)
            mouseWheel(list, 50, 50, 0, 120)
            compare(made.pageWheels, 4)
            compare(list.contentY, 0)
        }

        function test_content_position_pulled_back_after_shrinking() {
            const made = page(records(60))
            const list = made.list
            settle(list)
            list.contentY = list.contentHeight - list.height
            verify(list.contentY > 100)
            list.model = records(30)
            tryCompare(list, "totalRowsHeight", 30 * 10 + 29 * 2)
            tryCompare(list, "contentY", list.contentHeight - list.implicitHeight)
        }
    }
}
