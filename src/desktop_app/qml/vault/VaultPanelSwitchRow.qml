import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The five panels as command buttons, above every panel but the browser.
Flow {
    id: row

    required property Item screen
    readonly property bool signedIn: screen.controllerFlag("signedIn")

    spacing: 8

    Repeater {
        model: [
            { id: "browser", label: qsTr("Browser"), needsSignIn: false },
            { id: "links", label: qsTr("Links"), needsSignIn: true },
            { id: "activity", label: qsTr("Activity"), needsSignIn: true },
            { id: "settings", label: qsTr("Settings"), needsSignIn: true },
            { id: "vault_intake", label: qsTr("Vault Intake"), needsSignIn: false }
        ]
        delegate: CommandButton {
            required property var modelData
            objectName: "vaultPanelSwitch_" + modelData.id
            text: modelData.label
            variant: row.screen.activePanel === modelData.id ? "primary" : "ghost"
            accentColor: row.screen.accentColor
            enabled: !modelData.needsSignIn || row.signedIn
            onClicked: row.screen.showPanel(modelData.id)
        }
    }
}
