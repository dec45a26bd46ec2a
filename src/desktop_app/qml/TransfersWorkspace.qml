import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop
import "cloud"

// The background transfer queue: counters, and one row per queued transfer with its own
// actions. Every figure comes from the controller and every action is one controller call;
// a single row's cancel always goes through the window's confirmation.
ColumnLayout {
    id: screen

    property color accentColor: DesktopTheme.info
    property color relayAccent: DesktopTheme.accent
    property color teamsAccent: DesktopTheme.warning
    property color vaultAccent: DesktopTheme.accent
    property int observedRelayCompletedCount: 0
    readonly property bool cloudStatusMonitoringVisible: visible && Window.window !== null
                                                         && Window.window.visible
                                                         && Window.window.visibility !== Window.Minimized

    signal cancelQueueItemRequested(string queueId, string fileName)
    signal inspectSyncConditionsRequested()
    signal transferFocusRequested(var transferItem)

    readonly property alias cloudScreen: cloudTransfers
    readonly property alias savedCloudLinks: savedLinks

    function openCloudTransfer(transferId, workspaceId) {
        tabs.currentIndex = 1
        cloudTransfers.focusTransfer(transferId, workspaceId)
    }

    function monitoringAllowed() {
        return cloudStatusMonitoringVisible && desktopController.signedIn
    }

    function refreshStatusesIfAllowed() {
        if (monitoringAllowed())
            desktopController.cloudTransfersRefreshStatuses()
    }

    function countText(count, one, many) {
        return count === 1 ? one : many.arg(count)
    }

    spacing: 18

    // Changes while the screen is still being made are covered by the call on completion.
    property bool monitoringReported: false
    onCloudStatusMonitoringVisibleChanged: {
        if (monitoringReported)
            desktopController.cloudTransfersSetVisible(cloudStatusMonitoringVisible)
    }
    Component.onCompleted: {
        monitoringReported = true
        desktopController.cloudTransfersSetVisible(cloudStatusMonitoringVisible)
    }
    Component.onDestruction: desktopController.cloudTransfersSetVisible(false)

    Timer {
        id: cloudAvailabilityRefreshTimer
        objectName: "cloudAvailabilityRefreshTimer"
        interval: 30000
        repeat: true
        running: screen.cloudStatusMonitoringVisible && desktopController.signedIn
        onTriggered: screen.refreshStatusesIfAllowed()
    }

    Connections {
        target: desktopController
        ignoreUnknownSignals: true

        function onRelayStateChanged() {
            const count = desktopController.relayCompletedCount
            const newlyCompleted = count > screen.observedRelayCompletedCount
            screen.observedRelayCompletedCount = count
            if (newlyCompleted)
                screen.refreshStatusesIfAllowed()
        }
        function onCloudTransferManagementScopeChanged() {
            savedLinks.closeAndClear()
            if (screen.monitoringAllowed())
                Qt.callLater(screen.refreshStatusesIfAllowed)
        }
        function onSignedInChanged() {
            if (!desktopController.signedIn)
                savedLinks.closeAndClear()
            if (desktopController.signedIn && screen.cloudStatusMonitoringVisible)
                desktopController.cloudTransfersRefreshStatuses()
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 12

        TabBar {
            id: tabs
            objectName: "transfersTabs"
            Layout.preferredWidth: 206
            Layout.preferredHeight: 36
            leftPadding: 2
            rightPadding: 2
            topPadding: 2
            bottomPadding: 2
            spacing: 2
            currentIndex: 0
            background: Rectangle {
                radius: 8
                color: DesktopTheme.surface
                border.width: 1
                border.color: DesktopTheme.line
            }

            TabButton {
                id: activityTab
                objectName: "transfersActivityTab"
                text: qsTr("Activity")
                width: 100
                implicitWidth: 100
                implicitHeight: 32
                hoverEnabled: true
                contentItem: Label {
                    text: activityTab.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.pixelSize: 13
                    font.bold: activityTab.checked
                    color: activityTab.checked ? screen.accentColor : DesktopTheme.muted
                }
                background: Rectangle {
                    radius: 6
                    color: activityTab.checked ? DesktopTheme.hover
                                               : activityTab.hovered ? DesktopTheme.raised : "transparent"
                    border.width: activityTab.visualFocus ? 1 : 0
                    border.color: screen.accentColor
                }
            }
            TabButton {
                id: cloudTab
                objectName: "transfersCloudTab"
                text: qsTr("Cloud")
                width: 100
                implicitWidth: 100
                implicitHeight: 32
                hoverEnabled: true
                contentItem: Label {
                    text: cloudTab.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.pixelSize: 13
                    font.bold: cloudTab.checked
                    color: cloudTab.checked ? screen.accentColor : DesktopTheme.muted
                }
                background: Rectangle {
                    radius: 6
                    color: cloudTab.checked ? DesktopTheme.hover
                                            : cloudTab.hovered ? DesktopTheme.raised : "transparent"
                    border.width: cloudTab.visualFocus ? 1 : 0
                    border.color: screen.accentColor
                }
            }
        }

        Item { Layout.fillWidth: true }

        CommandButton {
            id: clearButton
            objectName: "transfersClear"
            text: qsTr("Clear")
            compact: true
            onClicked: clearMenu.open()

            CompactMenu {
                id: clearMenu
                objectName: "transfersClearMenu"
                x: clearButton.width - width
                y: clearButton.height + 4

                CompactMenuItem {
                    objectName: "clearCompletedActivity"
                    text: qsTr("Completed activity")
                    enabled: desktopController.transferQueueCanClearDone
                    onTriggered: desktopController.transferQueueClearCompleted()
                }
                CompactMenuItem {
                    objectName: "clearFailedActivity"
                    text: qsTr("Failed activity")
                    enabled: desktopController.transferQueueFailedCount > 0
                    onTriggered: desktopController.transferQueueClearFailed("")
                }
                CompactMenuItem {
                    objectName: "clearSavedCloudLinks"
                    text: qsTr("Saved Cloud links…")
                    enabled: desktopController.signedIn
                    onTriggered: savedLinks.openFromMenu()
                }
            }
        }
    }

    Label {
        objectName: "savedCloudLinksError"
        Layout.fillWidth: true
        Layout.preferredHeight: implicitHeight
        visible: text !== ""
        text: desktopController.savedCloudLinksError
        textFormat: Text.PlainText
        color: DesktopTheme.danger
        font.pixelSize: 13
        wrapMode: Text.WordWrap
    }

    CloudTransfersWorkspace {
        id: cloudTransfers
        objectName: "cloudTransfersWorkspace"
        Layout.fillWidth: true
        visible: tabs.currentIndex === 1
        accentColor: screen.relayAccent
        onTransferFocusRequested: item => screen.transferFocusRequested(item)
    }
    // Takes the free height under a short Cloud list, which would otherwise sit mid-screen.
    Item {
        Layout.fillHeight: true
        visible: tabs.currentIndex === 1
    }

    SavedCloudLinksDialog {
        id: savedLinks
        relayAccent: screen.relayAccent
    }

    Rectangle {
        id: headerCard
        objectName: "transfersHeaderCard"
        Layout.fillWidth: true
        Layout.preferredHeight: headerColumn.implicitHeight + 56
        visible: tabs.currentIndex === 0
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line
        clip: true

        Rectangle {
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: 4
            color: screen.accentColor
        }

        ColumnLayout {
            id: headerColumn
            anchors.fill: parent
            anchors.margins: 28
            spacing: 18

            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                Rectangle {
                    Layout.preferredWidth: 44
                    Layout.preferredHeight: 44
                    radius: 8
                    color: DesktopTheme.raised
                    border.width: 1
                    border.color: DesktopTheme.line

                    Label {
                        anchors.centerIn: parent
                        text: "T"
                        color: screen.accentColor
                        font.pixelSize: 13
                        font.bold: true
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3

                    Label {
                        Layout.fillWidth: true
                        text: qsTr("Transfers")
                        color: screen.accentColor
                        font.pixelSize: 12
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "transfersStatusLine"
                        Layout.fillWidth: true
                        text: desktopController.transferQueueActiveCount > 0
                              ? qsTr("Running in the background") : qsTr("Queue ready")
                        color: DesktopTheme.muted
                        font.pixelSize: 13
                        elide: Text.ElideRight
                    }
                }
                CommandButton {
                    objectName: "transfersReviewSync"
                    text: qsTr("Review Sync")
                    visible: desktopController.vaultSyncConditionCount > 0
                    accentColor: desktopController.vaultSyncFailureConditionCount > 0
                                 ? DesktopTheme.danger : screen.vaultAccent
                    onClicked: screen.inspectSyncConditionsRequested()
                }
            }

            Label {
                Layout.fillWidth: true
                Layout.preferredHeight: implicitHeight
                text: qsTr("Background transfer queue")
                color: DesktopTheme.ink
                font.pixelSize: 32
                font.bold: true
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
                lineHeight: 0.98
            }

            GridLayout {
                id: tiles
                objectName: "transfersTiles"
                Layout.fillWidth: true
                columns: width >= 760 ? 4 : 2
                columnSpacing: 12
                rowSpacing: 12

                StatusTile {
                    objectName: "transfersActiveTile"
                    Layout.fillWidth: true
                    readonly property int count: desktopController.transferQueueActiveCount
                    mark: "A"
                    title: qsTr("Active")
                    value: String(count)
                    detail: screen.countText(count, qsTr("1 transfer running"), qsTr("%1 transfers running"))
                    accentColor: screen.relayAccent
                    muted: count === 0
                }
                StatusTile {
                    objectName: "transfersQueuedTile"
                    Layout.fillWidth: true
                    readonly property int count: desktopController.transferQueueQueuedCount
                    mark: "Q"
                    title: qsTr("Queued")
                    value: String(count)
                    detail: screen.countText(count, qsTr("1 transfer waiting"), qsTr("%1 transfers waiting"))
                    accentColor: screen.accentColor
                    muted: count === 0
                }
                StatusTile {
                    objectName: "transfersDoneTile"
                    Layout.fillWidth: true
                    readonly property int count: desktopController.transferQueueCompletedCount
                    mark: "D"
                    title: qsTr("Done")
                    value: String(count)
                    detail: screen.countText(count, qsTr("1 completed transfer"), qsTr("%1 completed transfers"))
                    accentColor: screen.teamsAccent
                    muted: count === 0
                }
                StatusTile {
                    objectName: "transfersErrorsTile"
                    Layout.fillWidth: true
                    readonly property int count: desktopController.transferQueueFailedCount
                    mark: "E"
                    title: qsTr("Errors")
                    value: String(count)
                    detail: screen.countText(count, qsTr("1 transfer needs attention"),
                                             qsTr("%1 transfers need attention"))
                    accentColor: screen.vaultAccent
                    muted: count === 0
                }
            }
        }
    }

    Rectangle {
        id: queueCard
        objectName: "transfersQueueCard"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 220
        implicitHeight: 220
        visible: tabs.currentIndex === 0
        radius: 8
        color: DesktopTheme.inset
        border.width: 1
        border.color: DesktopTheme.raised
        clip: true

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                color: DesktopTheme.raised

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 10

                    Label {
                        Layout.fillWidth: true
                        text: qsTr("Queue")
                        color: DesktopTheme.ink
                        font.pixelSize: 15
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "transfersQueueCount"
                        text: screen.countText(desktopController.transferQueueCount,
                                               qsTr("1 item"), qsTr("%1 items"))
                        color: DesktopTheme.muted
                        font.pixelSize: 12
                    }
                }
            }

            ListView {
                id: queueList
                objectName: "transfersQueueList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 172
                model: desktopController.transferQueue
                spacing: 0
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                delegate: queueRowComponent

                Label {
                    objectName: "transfersQueueEmpty"
                    anchors.centerIn: parent
                    visible: queueList.count === 0
                    text: qsTr("No queued transfers")
                    color: DesktopTheme.muted
                    font.pixelSize: 14
                }
            }

            // A very long list comes in part: the agent keeps the unfinished rows and the
            // newest finished ones, and says how many more it holds.
            Rectangle {
                objectName: "transfersQueueOmittedBar"
                Layout.fillWidth: true
                Layout.preferredHeight: 36
                visible: desktopController.transferQueueOmittedCount > 0
                color: DesktopTheme.raised

                Label {
                    objectName: "transfersQueueOmitted"
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    verticalAlignment: Text.AlignVCenter
                    text: screen.countText(desktopController.transferQueueOmittedCount,
                                           qsTr("1 more transfer not shown"),
                                           qsTr("%1 more transfers not shown"))
                    textFormat: Text.PlainText
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }
            }
        }
    }

    Component {
        id: queueRowComponent

        Rectangle {
            id: row

            property bool detailsOpen: false
            readonly property color actionColor: model.product === "relay" ? screen.relayAccent
                                                 : model.product === "sync" ? screen.accentColor
                                                 : screen.vaultAccent
            readonly property bool batchRow: model.product === "vault-batch"
            readonly property var files: Array.isArray(model.bundleChildDetails)
                                         ? model.bundleChildDetails : []

            width: ListView.view ? ListView.view.width : 0
            height: rowContent.implicitHeight + 28
            color: index % 2 === 0 ? DesktopTheme.inset : DesktopTheme.surface

            Rectangle {
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: 3
                color: row.actionColor
                opacity: model.active ? 1 : 0.65
            }

            RowLayout {
                id: rowContent
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 14
                spacing: 12

                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: 38
                    Layout.preferredHeight: 38
                    radius: 8
                    color: DesktopTheme.raised
                    border.width: 1
                    border.color: DesktopTheme.control

                    Label {
                        objectName: "transferBadge"
                        anchors.centerIn: parent
                        text: model.product === "relay" ? "R" : model.product === "sync" ? "S" : "V"
                        color: row.actionColor
                        font.pixelSize: 12
                        font.bold: true
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.alignment: Qt.AlignTop
                    spacing: 7

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10

                        Label {
                            objectName: "transferFileName"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            text: model.fileName
                            textFormat: Text.PlainText
                            color: DesktopTheme.ink
                            font.pixelSize: 14
                            font.bold: true
                            maximumLineCount: 1
                            // Qt elides only a single line in the middle; a name with line
                            // breaks keeps its first line, cut at the end.
                            elide: /[\r\n\u2028\u2029]/.test(text) ? Text.ElideRight : Text.ElideMiddle
                        }
                        Label {
                            objectName: "transferStateText"
                            Layout.minimumWidth: 0
                            Layout.maximumWidth: 240
                            text: model.stateText
                            textFormat: Text.PlainText
                            color: model.active ? screen.accentColor : DesktopTheme.muted
                            font.pixelSize: 12
                            font.bold: model.active
                            maximumLineCount: 1
                            elide: Text.ElideRight
                        }
                    }

                    // Each text may shrink and elide, never widen the row: a fixed-width item
                    // of a layout would hold the whole column at its full text width.
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10

                        Label {
                            objectName: "transferDetailText"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            Layout.maximumWidth: Math.ceil(implicitWidth)
                            visible: text !== ""
                            text: model.detailText
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            maximumLineCount: 1
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "transferBytesText"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            Layout.maximumWidth: Math.ceil(implicitWidth)
                            text: model.bytesText
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            maximumLineCount: 1
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "transferSpeedText"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            Layout.maximumWidth: Math.ceil(implicitWidth)
                            visible: text !== ""
                            text: model.speedText
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            maximumLineCount: 1
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "transferEtaText"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            Layout.maximumWidth: Math.ceil(implicitWidth)
                            visible: text !== ""
                            text: model.etaText
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            maximumLineCount: 1
                            elide: Text.ElideRight
                        }
                    }

                    Rectangle {
                        id: bar
                        objectName: "transferProgressBar"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 5
                        radius: 2
                        color: DesktopTheme.line
                        clip: true

                        property real phase: 0
                        readonly property real segmentWidth: Math.max(44, width * 0.28)

                        Rectangle {
                            objectName: "transferProgressFill"
                            visible: !model.indeterminate
                            width: parent.width * Math.max(0, Math.min(1, model.progress))
                            height: parent.height
                            radius: 2
                            color: row.actionColor
                            opacity: model.terminal ? 0.75 : 1
                        }
                        Rectangle {
                            objectName: "transferProgressSegment"
                            visible: model.indeterminate
                            x: bar.phase * (bar.width + bar.segmentWidth) - bar.segmentWidth
                            width: bar.segmentWidth
                            height: parent.height
                            radius: 2
                            color: row.actionColor
                        }
                        NumberAnimation on phase {
                            from: 0
                            to: 1
                            duration: 1200
                            loops: Animation.Infinite
                            running: model.indeterminate === true && bar.visible
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: model.cloudFinalizing
                        spacing: 6

                        Label {
                            objectName: "cloudFinalizationText"
                            Layout.fillWidth: true
                            text: model.finalizationText
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            maximumLineCount: 1
                            elide: Text.ElideRight
                        }
                        ProgressBar {
                            objectName: "cloudVerificationProgress"
                            Layout.fillWidth: true
                            from: 0
                            to: 1
                            value: model.verificationProgress
                            Accessible.name: qsTr("Cloud verification progress")
                        }
                        Label {
                            objectName: "cloudFinalizationDetail"
                            Layout.fillWidth: true
                            Layout.preferredHeight: implicitHeight
                            text: model.finalizationDetail
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            wrapMode: Text.WordWrap
                        }
                    }

                    Label {
                        objectName: "transferActivityText"
                        Layout.fillWidth: true
                        Layout.preferredHeight: implicitHeight
                        visible: text !== ""
                        text: model.activityText
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 12
                        wrapMode: Text.WordWrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    TransferDetailsFileList {
                        objectName: "queueTransferDetailsFiles"
                        rowSpacing: 7
                        model: row.detailsOpen ? row.files : []
                        delegate: Label {
                            required property var modelData
                            readonly property string fileTitle: {
                                const name = modelData.name
                                if (name !== undefined && name !== null && String(name) !== "")
                                    return String(name)
                                const ordinal = Number(modelData.ordinal)
                                return Number.isInteger(ordinal) && ordinal >= 0
                                       ? qsTr("File %1").arg(ordinal + 1) : qsTr("File")
                            }
                            objectName: "queueTransferFileRow"
                            width: parent ? parent.width : 0
                            text: qsTr("%1 · %2 of %3 bytes · %4")
                                  .arg(fileTitle)
                                  .arg(modelData.bytesTransferred === undefined ? 0 : modelData.bytesTransferred)
                                  .arg(modelData.size === undefined ? 0 : modelData.size)
                                  .arg(modelData.state === undefined ? "" : modelData.state)
                                  + (modelData.activityText ? "\n" + modelData.activityText : "")
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            wrapMode: Text.WordWrap
                        }
                    }

                    Label {
                        objectName: "transferErrorText"
                        Layout.fillWidth: true
                        Layout.preferredHeight: implicitHeight
                        visible: text !== ""
                        text: model.errorText
                        textFormat: Text.PlainText
                        color: DesktopTheme.danger
                        font.pixelSize: 12
                        wrapMode: Text.WordWrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }
                }

                GridLayout {
                    objectName: "transferActions"
                    Layout.alignment: Qt.AlignTop
                    columns: row.width >= 820 ? 3 : 2
                    columnSpacing: 8
                    rowSpacing: 8

                    CommandButton {
                        objectName: "transferCopyLink"
                        text: qsTr("Copy Link")
                        compact: true
                        visible: model.canCopyShareUrl || model.cloudDownloadUsed
                        enabled: model.canCopyShareUrl && !model.cloudDownloadUsed
                        onClicked: desktopController.relayCopyShareUrl(model.queueId)
                    }
                    CommandButton {
                        objectName: "transferManageCloud"
                        text: qsTr("Manage")
                        compact: true
                        visible: model.transportMode === "cloud_backed" && model.directionText === qsTr("Send")
                        onClicked: desktopController.cloudTransfersManage(model.transferId, model.workspaceId)
                    }
                    CommandButton {
                        objectName: "transferDetails"
                        text: qsTr("Details")
                        variant: "ghost"
                        compact: true
                        visible: row.files.length > 0
                        onClicked: row.detailsOpen = !row.detailsOpen
                    }
                    CommandButton {
                        objectName: "transferPause"
                        text: qsTr("Pause")
                        compact: true
                        visible: model.canPause
                        onClicked: row.batchRow ? desktopController.transferQueuePauseBatch(model.batchId)
                                                : desktopController.transferQueuePause(model.queueId)
                    }
                    CommandButton {
                        objectName: "transferReview"
                        text: qsTr("Review")
                        compact: true
                        accentColor: screen.vaultAccent
                        visible: model.product === "sync" && model.state === "failed"
                                 && desktopController.vaultSyncConditionCount > 0
                        onClicked: screen.inspectSyncConditionsRequested()
                    }
                    CommandButton {
                        objectName: "transferResume"
                        text: model.state === "failed" ? qsTr("Retry") : qsTr("Resume")
                        variant: "primary"
                        compact: true
                        accentColor: screen.accentColor
                        visible: model.canResume
                        onClicked: row.batchRow ? desktopController.transferQueueResumeBatch(model.batchId)
                                                : desktopController.transferQueueResume(model.queueId)
                    }
                    CommandButton {
                        objectName: "transferCancel"
                        text: String(model.queueId).startsWith("relay:cloud-receive-parent:")
                              ? qsTr("Cancel all") : qsTr("Cancel")
                        variant: "ghost"
                        compact: true
                        visible: model.canCancel
                        onClicked: {
                            if (row.batchRow)
                                desktopController.transferQueueCancelBatch(model.batchId)
                            else
                                screen.cancelQueueItemRequested(model.queueId, model.fileName)
                        }
                    }
                    CommandButton {
                        objectName: "transferClear"
                        text: qsTr("Clear")
                        variant: "ghost"
                        compact: true
                        visible: model.canClear
                        onClicked: desktopController.transferQueueClearFailed(model.queueId)
                    }
                }
            }
        }
    }
}
