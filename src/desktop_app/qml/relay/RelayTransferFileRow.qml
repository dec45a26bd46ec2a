import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// One file of a multi-file transfer in a row's details: its name, state, speed, bytes and, when
// the agent allows it, its own retry. Records come from the agent: any field may be missing.
Item {
    id: fileRow

    required property var modelData
    property string controlId: ""
    property var formatBytes: bytes => String(bytes)

    readonly property var record: modelData && typeof modelData === "object" ? modelData : ({})
    readonly property string state: typeof record.state === "string" ? record.state : ""
    readonly property string speedText: typeof record.speedText === "string" ? record.speedText : ""
    readonly property string displayName: {
        if (typeof record.name === "string" && record.name !== "")
            return record.name
        const ordinal = Number(record.ordinal)
        return Number.isInteger(ordinal) && ordinal >= 0 ? qsTr("File %1").arg(ordinal + 1)
                                                         : qsTr("File")
    }
    readonly property bool twoColumns: width >= metrics.implicitWidth + 160

    objectName: "relayTransferFileRow"
    implicitHeight: grid.implicitHeight

    GridLayout {
        id: grid
        anchors.left: parent.left
        anchors.right: parent.right
        columns: fileRow.twoColumns ? 2 : 1
        columnSpacing: 10
        rowSpacing: 2

        Label {
            objectName: "relayFileName"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: fileRow.displayName
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: DesktopTheme.ink
            font.pixelSize: 12
        }
        RowLayout {
            id: metrics
            objectName: "relayFileMetrics"
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            spacing: 8

            Label {
                objectName: "relayFileState"
                text: fileRow.state
                textFormat: Text.PlainText
                color: fileRow.state === "failed" ? DesktopTheme.danger : DesktopTheme.muted
                font.pixelSize: 12
            }
            Label {
                objectName: "relayFileSpeed"
                visible: text !== ""
                text: fileRow.speedText
                textFormat: Text.PlainText
                color: DesktopTheme.ink
                font.pixelSize: 12
                Accessible.name: qsTr("File transfer speed: %1").arg(fileRow.speedText)
            }
            Label {
                objectName: "relayFileBytes"
                text: fileRow.formatBytes(fileRow.record.bytesTransferred) + " / "
                      + fileRow.formatBytes(fileRow.record.size)
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 12
            }
            CommandButton {
                objectName: "relayFileRetry"
                text: qsTr("Retry")
                variant: "ghost"
                compact: true
                visible: fileRow.record.retryable === true
                enabled: visible
                onClicked: desktopController.relayRetryBundleChild(
                               fileRow.controlId,
                               typeof fileRow.record.childId === "string" ? fileRow.record.childId : "")
            }
        }
    }
}
