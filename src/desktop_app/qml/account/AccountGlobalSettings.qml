import QtQuick
import QtQuick.Controls

// The account's four account-wide transfer preferences. Every position and every reason comes
// from the account model; a click asks the model to save and the switch binds back, so it shows
// what the service confirmed, never the click.
Column {
    id: root

    required property var account

    property color textColor: "#f8fafc"
    property color mutedColor: "#94a3b8"
    property color surfaceColor: "#151e2a"
    property color borderColor: "#334155"
    property color controlBorderColor: borderColor
    property color accentColor: "#3dd6b5"
    property color actionColor: accentColor
    property color positiveColor: accentColor
    property color errorColor: "#fca5a5"
    property real textSize: 14
    property string fontFamily: Qt.application.font.family

    readonly property var readStates: account && account.readStates ? account.readStates : ({})
    readonly property var readErrors: account && account.readErrors ? account.readErrors : ({})
    readonly property string readState: typeof readStates["settings"] === "string"
                                        ? readStates["settings"] : "idle"
    readonly property bool ready: readState === "ready"
    readonly property bool modelBusy: account !== null && account !== undefined
                                      && account.busy === true
    readonly property string pendingOperation: account && typeof account.pendingOperation === "string"
                                               ? account.pendingOperation : ""
    readonly property var feedback: account && account.feedback ? account.feedback : ({})
    readonly property var settingsValues: account && account.globalSettings
                                          ? account.globalSettings : ({})
    readonly property bool historyAvailable: account !== null && account !== undefined
                                             && account.transferHistoryAvailable === true

    readonly property var preferences: [
        { key: "client_side_encryption_enabled", group: qsTr("Transfers"),
          title: qsTr("End-to-end client-side encryption"),
          description: qsTr("Encrypt Zazuv file contents before sending. Some transfer types always require encryption. Turning this off removes the client-side encryption layer where supported. Connections still use TLS.") },
        { key: "resumable_transfers_enabled", group: "",
          title: qsTr("Resumable transfers"),
          description: qsTr("Keep checkpoints so interrupted transfers can resume when supported by your plan or Dero Zaru.") },
        { key: "detailed_transfer_tracking_enabled", group: qsTr("Transfer tracking"),
          title: qsTr("Detailed transfer tracking"),
          description: qsTr("Save additional transfer metadata for history and troubleshooting.") },
        { key: "store_file_names_enabled", group: "",
          title: qsTr("Store file names"),
          description: qsTr("Include original file names in tracked metadata. Only applies while detailed tracking is enabled.") }
    ]

    objectName: "accountGlobalSettings"
    spacing: 16

    function textOf(value) {
        return typeof value === "string" ? value : ""
    }

    Label {
        width: root.width
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        color: root.mutedColor
        font.family: root.fontFamily
        font.pixelSize: root.textSize
        text: qsTr("These preferences apply across your devices. Team tracking and resumption follow the team owner's settings.")
    }

    Label {
        objectName: "globalSettingsReadStatus"
        width: root.width
        visible: !root.ready
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        font.family: root.fontFamily
        font.pixelSize: root.textSize
        color: root.readState === "error" ? root.errorColor : root.mutedColor
        text: {
            if (root.readState === "loading")
                return qsTr("Loading global settings…")
            const error = root.textOf(root.readErrors["settings"])
            return error.length > 0 ? error : qsTr("Refresh to load global settings.")
        }
        Accessible.role: Accessible.AlertMessage
    }

    Label {
        objectName: "globalSettingsSaveStatus"
        readonly property bool saving: root.pendingOperation === "settings.save"
        width: root.width
        visible: saving || root.feedback["operation"] === "settings.save"
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        font.family: root.fontFamily
        font.pixelSize: root.textSize
        color: saving ? root.mutedColor
                      : (root.feedback["ok"] === true ? root.positiveColor : root.errorColor)
        text: saving ? qsTr("Saving global settings…") : root.textOf(root.feedback["message"])
    }

    Repeater {
        model: root.preferences

        delegate: Column {
            id: entry

            required property var modelData
            readonly property string key: modelData.key
            // Recomputed whenever the model's values or the history flag change.
            readonly property string reason: {
                const values = root.settingsValues
                const history = root.historyAvailable
                if (!root.ready || !root.account
                        || typeof root.account.globalSettingDisabledReason !== "function")
                    return ""
                void values; void history
                return root.textOf(root.account.globalSettingDisabledReason(key))
            }
            readonly property bool checkedValue: root.settingsValues[key] === true
            readonly property bool explainable: root.ready && !root.modelBusy && reason.length > 0
            property bool explanationVisible: false

            function explain() {
                if (explainable)
                    explanationVisible = true
            }

            onReasonChanged: explanationVisible = false

            width: root.width
            spacing: 8
            visible: root.ready

            Label {
                visible: entry.modelData.group.length > 0
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                font.family: root.fontFamily
                font.pixelSize: root.textSize + 2
                font.bold: true
                color: root.textColor
                text: entry.modelData.group
            }

            FocusScope {
                id: row
                objectName: "globalSettingRow_" + entry.key
                width: parent.width
                height: rowContent.implicitHeight + 28
                // Kept while focused: Qt refuses to drop it from the focused item.
                activeFocusOnTab: entry.explainable || activeFocus

                Accessible.role: entry.explainable ? Accessible.Button : Accessible.Grouping
                Accessible.name: entry.modelData.title
                Accessible.description: entry.reason
                Accessible.onPressAction: entry.explain()
                Keys.onSpacePressed: entry.explain()
                Keys.onReturnPressed: entry.explain()
                Keys.onEnterPressed: entry.explain()

                Rectangle {
                    anchors.fill: parent
                    radius: 12
                    color: root.surfaceColor
                    border.width: row.activeFocus ? 2 : 1
                    border.color: row.activeFocus ? root.accentColor : root.borderColor
                }

                MouseArea {
                    anchors.fill: parent
                    onClicked: {
                        if (entry.explainable)
                            row.forceActiveFocus(Qt.MouseFocusReason)
                        entry.explain()
                    }
                }

                Column {
                    id: rowContent
                    x: 14
                    y: 14
                    width: parent.width - 28
                    spacing: 6

                    Item {
                        width: parent.width
                        height: Math.max(title.implicitHeight, toggle.height)

                        Label {
                            id: title
                            width: parent.width - toggle.width - 8
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                            font.family: root.fontFamily
                            font.pixelSize: root.textSize
                            font.bold: true
                            color: root.textColor
                            opacity: entry.reason.length > 0 ? 0.65 : 1
                            text: entry.modelData.title
                        }

                        Switch {
                            id: toggle
                            objectName: "globalSettingSwitch_" + entry.key
                            anchors.right: parent.right
                            anchors.top: parent.top
                            width: 56
                            height: 48
                            padding: 0
                            text: ""
                            checked: entry.checkedValue
                            enabled: root.ready && !root.modelBusy && entry.reason.length === 0
                            Accessible.name: entry.modelData.title
                            Accessible.description: entry.reason

                            onToggled: {
                                const wanted = checked
                                root.account.saveGlobalSetting(entry.key, wanted)
                                // Back to the confirmed value; the model moves it on success.
                                checked = Qt.binding(function() { return entry.checkedValue })
                            }

                            indicator: Rectangle {
                                x: 6
                                y: 12
                                width: 44
                                height: 24
                                radius: 12
                                color: toggle.checked ? root.actionColor : root.controlBorderColor
                                opacity: toggle.enabled ? 1 : 0.45
                                border.width: toggle.activeFocus ? 2 : 0
                                border.color: root.textColor

                                Rectangle {
                                    x: toggle.checked ? 22 : 2
                                    y: 2
                                    width: 20
                                    height: 20
                                    radius: 10
                                    color: "white"
                                }
                            }
                            contentItem: Item {}
                            background: Item {}
                        }
                    }

                    Label {
                        width: parent.width
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        font.family: root.fontFamily
                        font.pixelSize: root.textSize
                        color: root.mutedColor
                        text: entry.modelData.description
                    }

                    Label {
                        objectName: "globalSettingNote_" + entry.key
                        width: parent.width
                        visible: entry.explanationVisible && entry.reason.length > 0
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        font.family: root.fontFamily
                        font.pixelSize: root.textSize
                        color: root.accentColor
                        text: entry.reason
                    }
                }
            }
        }
    }

    Button {
        id: refreshButton
        objectName: "globalSettingsRefresh"
        width: root.width
        height: 48
        enabled: !root.modelBusy
        font.family: root.fontFamily
        font.pixelSize: root.textSize
        text: qsTr("Refresh settings")
        onClicked: root.account.refresh("settings")
        contentItem: Label {
            text: refreshButton.text
            font: refreshButton.font
            color: root.textColor
            opacity: refreshButton.enabled ? 1 : 0.45
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
        background: Rectangle {
            radius: 10
            color: root.surfaceColor
            border.width: refreshButton.activeFocus ? 2 : 1
            border.color: refreshButton.activeFocus ? root.accentColor : root.borderColor
        }
    }

    // Coming back to the application re-reads the preferences while they are shown.
    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive && root.visible && root.account
                    && typeof root.account.refresh === "function")
                root.account.refresh("settings")
        }
    }
}
