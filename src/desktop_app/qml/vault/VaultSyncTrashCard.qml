import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The Sync Trash of the active vault's synchronised folder: what it holds, how long the agent
// keeps it, and the dialogs that restore from it or empty it. Nothing here is part of the
// settings draft; every choice goes to the agent at once.
Rectangle {
    id: card

    required property Item screen
    readonly property bool shown: String(screen.controllerValue("vaultActiveWorkspaceId", "")) !== ""
    readonly property bool syncEnabled: screen.controllerFlag("vaultSyncEnabled")
    readonly property bool busy: screen.controllerFlag("vaultSyncBusy")
    readonly property int batches: Number(screen.controllerValue("vaultSyncTrashBatches", 0)) || 0
    readonly property string errorText: screen.textOf(screen.controllerValue("vaultSyncTrashError", ""))
    readonly property bool actionsEnabled: syncEnabled && !busy
    readonly property alias retentionCombo: retentionCombo

    visible: shown
    implicitHeight: column.implicitHeight + 24
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.line

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        Label {
            Layout.fillWidth: true
            text: qsTr("Sync Trash")
            color: DesktopTheme.ink
            font.pixelSize: 15
            font.bold: true
            elide: Text.ElideRight
        }
        Label {
            objectName: "settingsVaultSyncTrashSummary"
            Layout.fillWidth: true
            text: card.syncEnabled ? card.screen.textOf(card.screen.controllerValue("vaultSyncTrashSummary", ""))
                                   : qsTr("Vault Sync is not enabled")
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Label {
            objectName: "settingsVaultSyncTrashError"
            Layout.fillWidth: true
            visible: card.errorText !== ""
            text: card.errorText
            textFormat: Text.PlainText
            color: DesktopTheme.danger
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            VaultSettingsFieldLabel {
                text: qsTr("Retention")
                fieldEnabled: retentionCombo.enabled
            }
            CompactComboBox {
                id: retentionCombo
                objectName: "settingsVaultSyncTrashRetentionCombo"
                Layout.preferredWidth: 140
                accentColor: card.screen.accentColor
                enabled: card.actionsEnabled
                textRole: "text"
                valueRole: "days"
                model: [
                    { text: qsTr("7 days"), days: 7 },
                    { text: qsTr("14 days"), days: 14 },
                    { text: qsTr("30 days"), days: 30 },
                    { text: qsTr("90 days"), days: 90 },
                    { text: qsTr("Never"), days: 0 }
                ]
                // Follows the stored values; a pick shows at once and is sent as two requests.
                currentIndex: card.screen.vaultSyncTrashRetentionIndex()
                onActivated: index => card.screen.applyVaultSyncTrashRetention(valueAt(index))
            }
        }
        Flow {
            objectName: "settingsVaultSyncTrashButtons"
            Layout.fillWidth: true
            spacing: 8
            CommandButton {
                objectName: "settingsVaultSyncTrashRefresh"
                text: qsTr("Refresh")
                variant: "ghost"
                accentColor: card.screen.accentColor
                enabled: card.actionsEnabled
                onClicked: desktopController.refreshVaultSyncTrash()
            }
            CommandButton {
                objectName: "settingsVaultSyncTrashRestore"
                text: qsTr("Restore")
                variant: "secondary"
                accentColor: card.screen.accentColor
                enabled: card.actionsEnabled && card.batches > 0
                onClicked: {
                    desktopController.refreshVaultSyncTrash()
                    card.screen.dialogNamed("vaultSyncTrashRestoreDialog").open()
                }
            }
            CommandButton {
                objectName: "settingsVaultSyncTrashEmpty"
                text: qsTr("Empty")
                variant: "ghost"
                accentColor: DesktopTheme.danger
                enabled: card.actionsEnabled && card.batches > 0
                onClicked: card.screen.dialogNamed("vaultSyncTrashEmptyDialog").open()
            }
        }
    }
}
