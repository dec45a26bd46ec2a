import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Every file Vault Sync wants the user to look at, filtered by severity. Rows that do not match
// the filter are hidden in place; the counts come from the controller, not from the list.
Popup {
    id: dialog

    property var controller: null
    property color vaultAccent: DesktopTheme.accent
    property color transferAccent: DesktopTheme.info
    property string conditionFilter: "all"

    readonly property int conditionCount: count("vaultSyncConditionCount")
    readonly property int failureCount: count("vaultSyncFailureConditionCount")
    readonly property int warningCount: count("vaultSyncWarningConditionCount")
    readonly property int skippedCount: count("vaultSyncSkippedConditionCount")
    readonly property int clearableCount: count("vaultSyncClearableFailureConditionCount")
    readonly property bool actionsEnabled: controller !== null
                                           && controller.vaultSyncAvailable === true
                                           && controller.vaultSyncReviewActionBusy !== true
    readonly property int filterCount: conditionFilter === "failure" ? failureCount
                                     : conditionFilter === "warning" ? warningCount
                                     : conditionFilter === "skipped" ? skippedCount
                                     : conditionCount
    readonly property real parentWidth: parent ? parent.width : 560
    readonly property real parentHeight: parent ? parent.height : 560

    function count(name) {
        if (controller === null)
            return 0
        const value = Number(controller[name])
        return isFinite(value) ? value : 0
    }

    function text(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    function severityColor(severity) {
        if (severity === "failure")
            return DesktopTheme.danger
        if (severity === "warning")
            return DesktopTheme.warning
        return transferAccent
    }

    objectName: "vaultSyncReviewDialog"
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 0
    margins: 8
    width: Math.min(760, parentWidth - 48)
    height: Math.min(620, Math.max(1, parentHeight - 16))
    x: Math.round((parentWidth - width) / 2)
    y: Math.round(Math.max(24, (parentHeight - height) / 2))

    background: Rectangle {
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.control
    }

    contentItem: ScrollView {
        id: scroller
        clip: true
        contentWidth: availableWidth
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            id: body
            width: scroller.availableWidth
            height: Math.max(implicitHeight, scroller.availableHeight)
            spacing: 0

            ColumnLayout {
                Layout.fillWidth: true
                Layout.margins: 18
                spacing: 12

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4

                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Vault Sync Review")
                            color: DesktopTheme.ink
                            font.pixelSize: 18
                            font.bold: true
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "vaultSyncReviewCount"
                            Layout.fillWidth: true
                            text: dialog.conditionCount === 1
                                  ? qsTr("1 file needs review")
                                  : qsTr("%1 files need review").arg(dialog.conditionCount)
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            elide: Text.ElideRight
                        }
                    }
                    CommandButton {
                        objectName: "vaultSyncReviewClearAll"
                        variant: "secondary"
                        accentColor: DesktopTheme.danger
                        text: qsTr("Clear Failed (%1)").arg(dialog.clearableCount)
                        visible: dialog.clearableCount > 0
                        enabled: dialog.actionsEnabled
                        onClicked: dialog.controller.vaultSyncClearAllFailures()
                    }
                    CommandButton {
                        objectName: "vaultSyncReviewClose"
                        variant: "ghost"
                        text: qsTr("Close")
                        onClicked: dialog.close()
                    }
                }
                Label {
                    objectName: "vaultSyncReviewError"
                    Layout.fillWidth: true
                    text: dialog.text(dialog.controller ? dialog.controller.vaultSyncReviewActionError : "")
                    textFormat: Text.PlainText
                    visible: text !== ""
                    color: DesktopTheme.danger
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    Layout.preferredHeight: implicitHeight
                }
                GridLayout {
                    objectName: "vaultSyncReviewFilters"
                    Layout.fillWidth: true
                    columns: dialog.width < 560 ? 2 : 4
                    columnSpacing: 8
                    rowSpacing: 8

                    Repeater {
                        model: [
                            { key: "all", label: qsTr("All %1"), accent: dialog.vaultAccent },
                            { key: "failure", label: qsTr("Failures %1"), accent: DesktopTheme.danger },
                            { key: "warning", label: qsTr("Warnings %1"), accent: DesktopTheme.warning },
                            { key: "skipped", label: qsTr("Skipped %1"), accent: dialog.transferAccent }
                        ]

                        CommandButton {
                            required property var modelData
                            readonly property int filterCount: modelData.key === "failure" ? dialog.failureCount
                                                             : modelData.key === "warning" ? dialog.warningCount
                                                             : modelData.key === "skipped" ? dialog.skippedCount
                                                             : dialog.conditionCount
                            objectName: "vaultSyncReviewFilter_" + modelData.key
                            Layout.fillWidth: true
                            text: modelData.label.arg(filterCount)
                            accentColor: modelData.accent
                            variant: dialog.conditionFilter === modelData.key ? "secondary" : "ghost"
                            enabled: modelData.key === "all" || filterCount > 0
                            onClicked: dialog.conditionFilter = modelData.key
                        }
                    }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: DesktopTheme.line
            }

            ListView {
                id: list
                objectName: "vaultSyncReviewList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 80
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: dialog.controller ? dialog.controller.vaultSyncConditions : null
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                delegate: Rectangle {
                    id: row
                    required property int index
                    required property var severity
                    required property var severityText
                    required property var title
                    required property var message
                    required property var relativePath
                    required property var localRelativePath
                    required property var localPath
                    required property var queueId
                    required property var updatedText
                    required property var retryable

                    readonly property string severityKey: dialog.text(severity)
                    readonly property bool matches: dialog.conditionFilter === "all"
                                                    || dialog.conditionFilter === severityKey
                    readonly property color severityColor: dialog.severityColor(severityKey)
                    readonly property string pathText: {
                        const local = dialog.text(localRelativePath)
                        if (local !== "")
                            return local
                        const relative = dialog.text(relativePath)
                        return relative !== "" ? relative : dialog.text(localPath)
                    }

                    objectName: "vaultSyncCondition_" + index
                    width: list.width
                    height: matches ? content.implicitHeight + 28 : 0
                    visible: matches
                    color: index % 2 === 0 ? DesktopTheme.inset : DesktopTheme.surface

                    Rectangle {
                        anchors.left: parent.left
                        anchors.top: parent.top
                        anchors.bottom: parent.bottom
                        width: 3
                        color: row.severityColor
                    }

                    RowLayout {
                        id: content
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 12

                        Rectangle {
                            Layout.preferredWidth: 38
                            Layout.preferredHeight: 38
                            Layout.alignment: Qt.AlignTop
                            radius: 8
                            color: DesktopTheme.raised
                            border.width: 1
                            border.color: DesktopTheme.control

                            Label {
                                objectName: "vaultSyncConditionBadge"
                                anchors.centerIn: parent
                                text: row.severityKey === "failure" ? "F"
                                      : row.severityKey === "warning" ? "W" : "S"
                                color: row.severityColor
                                font.pixelSize: 12
                                font.bold: true
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 7

                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 8

                                Label {
                                    Layout.fillWidth: true
                                    text: dialog.text(row.title)
                                    textFormat: Text.PlainText
                                    color: DesktopTheme.ink
                                    font.pixelSize: 14
                                    font.bold: true
                                    elide: Text.ElideMiddle
                                }
                                Label {
                                    text: dialog.text(row.severityText)
                                    textFormat: Text.PlainText
                                    color: row.severityColor
                                    font.pixelSize: 12
                                    font.bold: true
                                }
                            }
                            Label {
                                Layout.fillWidth: true
                                text: dialog.text(row.message)
                                textFormat: Text.PlainText
                                color: row.severityKey === "failure" ? DesktopTheme.danger
                                                                     : DesktopTheme.muted
                                font.pixelSize: 12
                                wrapMode: Text.Wrap
                                Layout.preferredHeight: implicitHeight
                                maximumLineCount: 2
                                elide: Text.ElideRight
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 10

                                Label {
                                    objectName: "vaultSyncConditionPath"
                                    Layout.fillWidth: true
                                    visible: row.pathText !== ""
                                    text: row.pathText
                                    textFormat: Text.PlainText
                                    color: DesktopTheme.muted
                                    font.pixelSize: 11
                                    elide: Text.ElideMiddle
                                }
                                Label {
                                    visible: text !== ""
                                    text: dialog.text(row.updatedText)
                                    textFormat: Text.PlainText
                                    color: DesktopTheme.muted
                                    font.pixelSize: 11
                                }
                            }
                        }
                        CommandButton {
                            objectName: "vaultSyncConditionClear"
                            variant: "ghost"
                            accentColor: DesktopTheme.danger
                            text: qsTr("Clear")
                            visible: row.retryable === true
                            enabled: dialog.actionsEnabled
                            onClicked: dialog.controller.vaultSyncClearFailure(dialog.text(row.queueId))
                        }
                    }
                }

                Label {
                    objectName: "vaultSyncReviewEmpty"
                    anchors.centerIn: parent
                    visible: text !== ""
                    text: dialog.conditionCount === 0 ? qsTr("No files need review")
                          : (dialog.filterCount === 0 ? qsTr("No matching files") : "")
                    color: DesktopTheme.muted
                    font.pixelSize: 13
                }
            }
        }
    }
}
