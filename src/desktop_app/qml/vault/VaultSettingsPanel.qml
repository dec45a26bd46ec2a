import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The Settings page: the vault's settings as a draft that one save sends, the newer-settings
// banner, and the controls that act at once. The draft's state lives on the screen's root.
Rectangle {
    id: panel

    required property Item screen
    readonly property alias settingsDisplayName: displayNameField
    readonly property alias settingsVersioning: versioningSwitch
    readonly property alias settingsKeepRevisions: keepRevisionsBox
    readonly property alias brandingCard: brandingCard
    readonly property alias intakeCard: intakeCard
    readonly property bool loaded: screen.controllerFlag("vaultSettingsLoaded")
    readonly property bool adminLoading: screen.controllerFlag("vaultAdminLoading")
    readonly property bool actionBusy: screen.controllerFlag("vaultActionBusy")
    readonly property bool draftEditable: loaded && !actionBusy && !screen.settingsSavePending
    readonly property string workspaceName: String(screen.controllerValue("vaultActiveWorkspaceName", ""))
    readonly property string fullyDeletedAt: String(screen.controllerValue("vaultSettingsFullyDeletedAt", ""))

    implicitHeight: Math.max(420, settingsColumn.implicitHeight + 32)
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.line

    // Shown again: a clean form takes the latest settings; a dirty one stays as typed.
    onVisibleChanged: {
        if (visible && loaded && !screen.settingsDraftDirty)
            screen.syncSettingsFields()
    }

    ColumnLayout {
        id: settingsColumn
        objectName: "settingsColumn"
        anchors.fill: parent
        anchors.margins: 16
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: qsTr("Vault Settings")
                    color: DesktopTheme.ink
                    font.pixelSize: 18
                    font.bold: true
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "settingsSubtitle"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: !panel.loaded ? qsTr("Owner settings for the selected Vault")
                                        : panel.screen.settingsDraftDirty
                                          ? qsTr("%1 - Unsaved changes").arg(panel.workspaceName)
                                          : panel.workspaceName
                    color: panel.screen.settingsDraftDirty ? DesktopTheme.warning : DesktopTheme.muted
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            CommandButton {
                objectName: "settingsRefreshButton"
                text: panel.screen.settingsRefreshPending || panel.adminLoading ? qsTr("Loading") : qsTr("Refresh")
                variant: "ghost"
                accentColor: panel.screen.accentColor
                enabled: String(panel.screen.controllerValue("vaultActiveWorkspaceId", "")) !== ""
                         && !panel.adminLoading && !panel.screen.settingsRefreshPending
                         && !panel.screen.settingsSavePending
                onClicked: panel.screen.requestVaultSettingsRefresh()
            }
        }

        Rectangle {
            objectName: "settingsNewerBanner"
            Layout.fillWidth: true
            visible: panel.screen.settingsExternalUpdateAvailable
            implicitHeight: bannerRow.implicitHeight + 20
            radius: 8
            color: DesktopTheme.warningSurface
            border.width: 1
            border.color: DesktopTheme.warning
            RowLayout {
                id: bannerRow
                anchors.fill: parent
                anchors.margins: 10
                spacing: 10
                Label {
                    Layout.fillWidth: true
                    text: qsTr("Newer settings are available. Your unsaved changes have been preserved.")
                    color: DesktopTheme.warning
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                CommandButton {
                    objectName: "settingsReloadButton"
                    text: qsTr("Reload")
                    variant: "secondary"
                    accentColor: DesktopTheme.warning
                    enabled: !panel.screen.settingsSavePending && !panel.screen.settingsRefreshPending
                    onClicked: panel.screen.requestVaultSettingsRefresh()
                }
            }
        }

        Label {
            objectName: "settingsLoadHint"
            Layout.fillWidth: true
            visible: !panel.loaded && !panel.adminLoading
                     && String(panel.screen.controllerValue("vaultAdminError", "")) === ""
            text: qsTr("Load settings to edit this Vault.")
            color: DesktopTheme.muted
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }

        GridLayout {
            objectName: "settingsGrid"
            Layout.fillWidth: true
            columns: panel.screen.width >= 820 ? 2 : 1
            columnSpacing: 14
            rowSpacing: 14

            Rectangle {
                objectName: "settingsGeneralCard"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                implicitHeight: generalColumn.implicitHeight + 24
                radius: 8
                color: DesktopTheme.surface
                border.width: 1
                border.color: DesktopTheme.line
                ColumnLayout {
                    id: generalColumn
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 10
                    Label {
                        Layout.fillWidth: true
                        text: qsTr("General")
                        color: DesktopTheme.ink
                        font.pixelSize: 15
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    VaultSettingsTextField {
                        id: displayNameField
                        objectName: "settingsDisplayName"
                        placeholderText: qsTr("Vault name")
                        accentColor: panel.screen.accentColor
                        enabled: panel.draftEditable
                        onTextChanged: panel.screen.markSettingsDraftDirty()
                    }
                    ToggleSwitch {
                        id: versioningSwitch
                        objectName: "settingsVersioning"
                        Layout.fillWidth: true
                        text: qsTr("Versioning enabled")
                        accentColor: panel.screen.accentColor
                        enabled: panel.draftEditable
                        onToggled: panel.screen.markSettingsDraftDirty()
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        VaultSettingsFieldLabel {
                            text: qsTr("Keep revisions")
                            fieldEnabled: keepRevisionsBox.enabled
                        }
                        VaultSettingsSpinBox {
                            id: keepRevisionsBox
                            objectName: "settingsKeepRevisions"
                            Layout.preferredWidth: 130
                            from: 1
                            to: 1000
                            value: 1
                            accentColor: panel.screen.accentColor
                            enabled: panel.draftEditable && versioningSwitch.checked
                            onValueModified: panel.screen.markSettingsDraftDirty()
                        }
                    }
                }
            }
            VaultBrandingCard {
                id: brandingCard
                objectName: "vaultBrandingCard"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                screen: panel.screen
            }
            // The Sync Trash card; hidden with no vault active, it takes no space.
            Item {
                objectName: "settingsSyncTrashSlot"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                Layout.preferredHeight: syncTrashCard.implicitHeight
                visible: syncTrashCard.shown
                VaultSyncTrashCard {
                    id: syncTrashCard
                    objectName: "vaultSyncTrashCard"
                    width: parent.width
                    screen: panel.screen
                }
            }
        }

        VaultIntakeSettingsCard {
            id: intakeCard
            objectName: "vaultIntakeSettingsCard"
            Layout.fillWidth: true
            visible: panel.screen.controllerFlag("vaultSettingsVaultIntake")
            screen: panel.screen
        }

        Rectangle {
            objectName: "settingsPendingDeleteNotice"
            Layout.fillWidth: true
            visible: panel.loaded && panel.screen.controllerFlag("vaultSettingsPendingDelete")
            implicitHeight: pendingText.implicitHeight + 20
            radius: 8
            color: DesktopTheme.positiveSurface
            border.width: 1
            border.color: DesktopTheme.positive
            Label {
                id: pendingText
                objectName: "settingsPendingDeleteText"
                anchors.fill: parent
                anchors.margins: 10
                textFormat: Text.PlainText
                text: panel.fullyDeletedAt !== ""
                      ? qsTr("This Vault is pending deletion and will be fully deleted on %1. Restore it to cancel deletion.").arg(panel.fullyDeletedAt)
                      : qsTr("This Vault is pending deletion. Restore it to cancel deletion.")
                color: DesktopTheme.positive
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            objectName: "settingsFooter"
            Layout.fillWidth: true
            spacing: 10
            CommandButton {
                objectName: "settingsDeleteButton"
                readonly property bool pendingDelete: panel.screen.controllerFlag("vaultSettingsPendingDelete")
                visible: panel.loaded
                text: pendingDelete ? qsTr("Restore Vault") : qsTr("Delete Vault")
                variant: pendingDelete ? "secondary" : "primary"
                accentColor: pendingDelete ? panel.screen.accentColor : DesktopTheme.danger
                enabled: panel.loaded && !panel.actionBusy && !panel.adminLoading && !panel.screen.settingsSavePending
                onClicked: panel.screen.openVaultDeleteActionDialog()
            }
            Item { Layout.fillWidth: true }
            CommandButton {
                objectName: "settingsSaveButton"
                text: panel.screen.settingsSavePending ? qsTr("Saving") : qsTr("Save Settings")
                variant: "primary"
                accentColor: panel.screen.accentColor
                enabled: panel.loaded && !panel.actionBusy && !panel.screen.settingsSavePending
                         && !panel.screen.settingsRefreshPending
                onClicked: panel.screen.requestVaultSettingsSave()
            }
        }
    }
}
