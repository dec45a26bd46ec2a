import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The files of one multi-file transfer. Hosts hand over a fresh record list with every
// snapshot; rows are matched by key so a delegate lives as long as its file and only a
// record whose JSON changed is handed to its row again.
Flickable {
    id: list

    property var model: []
    property Component delegate: null
    property real rowSpacing: 8
    readonly property int rowCount: rowRepeater.count
    property real visibleRowsHeight: 0
    property real totalRowsHeight: 0
    property var rowKeys: []
    property var rowSnapshots: []

    readonly property int maximumVisibleRows: 25
    readonly property bool scrolling: rowCount > maximumVisibleRows
    // The list model behind `model`, when it is one; its change signals resynchronise.
    readonly property var observedListModel: model && typeof model === "object"
                                             && typeof model.get === "function" ? model : null

    Layout.fillWidth: true
    Layout.minimumWidth: 0
    Layout.minimumHeight: implicitHeight
    Layout.preferredHeight: implicitHeight
    Layout.maximumHeight: implicitHeight
    implicitHeight: Math.min(contentHeight, visibleRowsHeight)
    contentWidth: width
    contentHeight: totalRowsHeight
    clip: true
    flickableDirection: Flickable.VerticalFlick
    boundsBehavior: Flickable.StopAtBounds
    visible: rowCount > 0
    interactive: scrolling && contentHeight > height

    onModelChanged: synchronizeRows()
    onWidthChanged: scheduleMeasurement()
    onHeightChanged: scheduleMeasurement()
    onRowSpacingChanged: scheduleMeasurement()
    Component.onCompleted: {
        synchronizeRows()
        scheduleMeasurement()
    }

    function recordCount(source) {
        if (!source || typeof source !== "object")
            return 0
        const count = source.length !== undefined ? source.length : source.count
        return Number.isInteger(count) && count > 0 ? count : 0
    }

    function rowKey(record, index) {
        const childId = record.childId
        if (childId !== undefined && childId !== null && String(childId) !== "")
            return "id:" + childId
        const ordinal = record.ordinal
        if (ordinal !== undefined && ordinal !== null && Number(ordinal) >= 0)
            return "ordinal:" + ordinal
        return "position:" + index
    }

    function synchronizeRows() {
        const source = model
        const count = recordCount(source)
        if (count === 0) {
            stableRows.clear()
            rowKeys = []
            rowSnapshots = []
            return
        }
        const keys = rowKeys.slice()
        const snapshots = rowSnapshots.slice()
        const readsByGet = typeof source.get === "function"
        for (let i = 0; i < count; ++i) {
            const entry = readsByGet ? source.get(i) : source[i]
            let snapshot = "null"
            try {
                const text = JSON.stringify(entry)
                if (text !== undefined)
                    snapshot = text
            } catch (error) {
                // A record that cannot be written out (a cycle) carries no fields we can show.
            }
            const parsed = JSON.parse(snapshot)
            // Rows hold objects only, so a delegate reading a field never meets null.
            const record = parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)
                           ? parsed : ({})
            const key = rowKey(record, i)
            const previous = keys.indexOf(key, i)
            if (previous < 0) {
                stableRows.insert(i, { fileJson: JSON.stringify(record) })
                keys.splice(i, 0, key)
                snapshots.splice(i, 0, snapshot)
                continue
            }
            if (previous !== i) {
                stableRows.move(previous, i, 1)
                keys.splice(i, 0, keys.splice(previous, 1)[0])
                snapshots.splice(i, 0, snapshots.splice(previous, 1)[0])
            }
            if (snapshots[i] !== snapshot) {
                stableRows.setProperty(i, "fileJson", JSON.stringify(record))
                snapshots[i] = snapshot
            }
        }
        if (stableRows.count > count) {
            stableRows.remove(count, stableRows.count - count)
            keys.length = count
            snapshots.length = count
        }
        rowKeys = keys
        rowSnapshots = snapshots
    }

    function measureVisibleRows() {
        const remembered = contentY
        const shown = Math.min(rowCount, maximumVisibleRows)
        let total = Math.max(0, shown - 1) * rowSpacing
        for (let i = 0; i < shown; ++i) {
            const item = rowRepeater.itemAt(i)
            if (item)
                total += item.height
        }
        totalRowsHeight = rowsColumn.implicitHeight
        visibleRowsHeight = total
        const clamped = Math.max(0, Math.min(remembered, Math.max(0, contentHeight - implicitHeight)))
        if (clamped !== contentY)
            contentY = clamped
    }

    function scheduleMeasurement() {
        Qt.callLater(list.measureVisibleRows)
    }

    ListModel {
        id: stableRows
    }

    Connections {
        target: list.observedListModel
        ignoreUnknownSignals: true
        function onDataChanged() { Qt.callLater(list.synchronizeRows) }
        function onCountChanged() { Qt.callLater(list.synchronizeRows) }
        function onRowsMoved() { Qt.callLater(list.synchronizeRows) }
        function onModelReset() { Qt.callLater(list.synchronizeRows) }
    }

    // The page beneath scrolls on the wheel unless the area below takes the event.
    DesktopWheelEventPassthrough {
        target: list
    }

    ScrollBar.vertical: ScrollBar {
        id: scrollBar
        objectName: "transferDetailsFileScrollBar"
        policy: list.scrolling ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        visible: list.scrolling
    }

    Column {
        id: rowsColumn
        objectName: "transferDetailsFileRows"
        width: Math.max(0, list.width - (list.scrolling ? scrollBar.width + 4 : 0))
        spacing: list.rowSpacing
        onImplicitHeightChanged: list.scheduleMeasurement()

        Repeater {
            id: rowRepeater
            objectName: "transferDetailsFileRepeater"
            model: stableRows
            // Each host delegate is made with its record already set, so a required
            // `modelData` is never empty; the record travels as JSON text, which the list
            // model keeps as it is whatever the record holds.
            delegate: Item {
                id: rowHost

                required property string fileJson
                property Item row: null

                width: rowsColumn.width
                implicitHeight: row ? row.height : 0
                height: implicitHeight
                onFileJsonChanged: {
                    if (row)
                        row.modelData = JSON.parse(fileJson)
                }
                Component.onCompleted: {
                    if (list.delegate)
                        row = list.delegate.createObject(rowHost, { modelData: JSON.parse(fileJson) })
                }
            }
            onItemAdded: (index, item) => {
                item.heightChanged.connect(list.scheduleMeasurement)
                item.implicitHeightChanged.connect(list.scheduleMeasurement)
                list.scheduleMeasurement()
            }
            onItemRemoved: (index, item) => list.scheduleMeasurement()
        }
    }

    // Over the viewport rather than the moving rows; it keeps a wheel it can use and passes
    // on one at either end, so the page scrolls on.
    MouseArea {
        id: wheelArea
        objectName: "transferDetailsFileWheelArea"
        parent: list
        anchors.fill: parent
        z: 1
        acceptedButtons: Qt.NoButton
        scrollGestureEnabled: true
        enabled: list.interactive
        onWheel: wheel => {
            const shown = Math.min(list.rowCount, list.maximumVisibleRows)
            const delta = wheel.pixelDelta.y !== 0
                          ? wheel.pixelDelta.y
                          : (shown > 0 ? wheel.angleDelta.y / 120 * 3 * list.visibleRowsHeight / shown : 0)
            const limit = Math.max(0, list.contentHeight - list.height)
            if (delta === 0 || (delta > 0 && list.contentY <= 0) || (delta < 0 && list.contentY >= limit)) {
                wheel.accepted = false
                return
            }
            list.cancelFlick()
            list.contentY = Math.min(Math.max(list.contentY - delta, 0), limit)
            wheel.accepted = true
        }
    }
}
