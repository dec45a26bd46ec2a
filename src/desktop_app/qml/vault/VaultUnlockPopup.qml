import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Asks for the Vault password or a recovery phrase and hands it to the agent; it learns the
// outcome only from the controller's vault state. A recovery phrase is shown in clear so it
// can be checked word by word, and never asks to be remembered.
Popup {
    id: popup

    required property Item screen
    readonly property alias unlockMethod: methodChoice
    readonly property alias vaultSecretField: secretField
    readonly property alias rememberVaultPasswordCheck: rememberSwitch
    readonly property string method: methodChoice.currentValue === undefined ? "passphrase" : String(methodChoice.currentValue)
    readonly property bool busy: screen.controllerFlag("vaultActionBusy")
    readonly property real layerWidth: parent ? parent.width : 560
    readonly property real layerHeight: parent ? parent.height : 520

    function openForKeyMaterial() {
        open()
    }

    function submit() {
        if (busy || secretField.text.length === 0)
            return
        const remember = rememberSwitch.enabled && rememberSwitch.checked && method === "passphrase"
        desktopController.vaultUnlockKeyMaterial(secretField.text, method, remember)
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    padding: 0
    margins: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(Math.min(Math.max(layerWidth - 48, 340), 560), Math.max(1, layerWidth - 16))
    // Never taller than the window less 8 each side, however low the window is.
    height: Math.min(Math.min(360, Math.max(320, layerHeight - 48)), Math.max(1, layerHeight - 16))
    x: Math.round((layerWidth - width) / 2)
    y: Math.round(Math.max(24, (layerHeight - height) / 2))
    background: null

    Overlay.modal: Rectangle { color: DesktopTheme.overlay }

    onAboutToShow: {
        secretField.text = ""
        methodChoice.currentIndex = 0
        rememberSwitch.checked = false
    }
    onOpened: secretField.forceActiveFocus()

    Connections {
        target: popup.visible && typeof desktopController !== "undefined" ? desktopController : null
        ignoreUnknownSignals: true
        function onVaultStateChanged() {
            if (!popup.screen.controllerFlag("vaultRememberPasswordAvailable"))
                rememberSwitch.checked = false
            if (popup.screen.textOf(popup.screen.controllerValue("vaultUnlockError", "")) === ""
                    && popup.screen.controllerFlag("vaultKeyMaterialUnlocked"))
                popup.close()
        }
    }

    contentItem: Item {
        Rectangle {
            x: 0
            y: 12
            width: card.width
            height: card.height
            radius: 8
            color: DesktopTheme.overlay
        }
        Rectangle {
            id: card
            width: parent.width
            height: Math.max(0, popup.height - 12)
            radius: 8
            color: DesktopTheme.raised
            border.width: 1
            border.color: DesktopTheme.disabledInk

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 72
                    radius: 8
                    color: DesktopTheme.raised
                    Rectangle {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        height: 1
                        color: DesktopTheme.line
                    }
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 20
                        anchors.rightMargin: 16
                        spacing: 12
                        Rectangle {
                            Layout.preferredWidth: 38
                            Layout.preferredHeight: 38
                            radius: 8
                            color: DesktopTheme.raised
                            border.width: 1
                            border.color: DesktopTheme.line
                            Label {
                                anchors.centerIn: parent
                                text: "V"
                                color: popup.screen.accentColor
                                font.pixelSize: 12
                                font.bold: true
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                text: qsTr("Unlock Key Material")
                                color: DesktopTheme.ink
                                font.pixelSize: 20
                                font.bold: true
                                elide: Text.ElideRight
                            }
                            Label {
                                Layout.fillWidth: true
                                text: qsTr("Load your Vault unlock material")
                                color: DesktopTheme.muted
                                font.pixelSize: 12
                                elide: Text.ElideRight
                            }
                        }
                        CommandButton {
                            objectName: "unlockCloseButton"
                            text: qsTr("Close")
                            variant: "ghost"
                            accentColor: popup.screen.accentColor
                            onClicked: popup.close()
                        }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.margins: 20
                    spacing: 14

                    CompactComboBox {
                        id: methodChoice
                        objectName: "unlockMethod"
                        Layout.fillWidth: true
                        accentColor: popup.screen.accentColor
                        enabled: !popup.busy
                        textRole: "text"
                        valueRole: "value"
                        model: [
                            { text: qsTr("Vault password"), value: "passphrase" },
                            { text: qsTr("Recovery phrase"), value: "recovery" }
                        ]
                        onCurrentValueChanged: {
                            if (currentValue !== "passphrase")
                                rememberSwitch.checked = false
                        }
                    }
                    TextField {
                        id: secretField
                        objectName: "vaultSecretField"
                        Layout.fillWidth: true
                        enabled: !popup.busy
                        echoMode: popup.method === "recovery" ? TextInput.Normal : TextInput.Password
                        passwordMaskDelay: 700
                        placeholderText: popup.method === "recovery" ? qsTr("Recovery phrase") : qsTr("Vault password")
                        font.pixelSize: 14
                        color: DesktopTheme.ink
                        placeholderTextColor: DesktopTheme.muted
                        selectByMouse: true
                        selectionColor: popup.screen.accentColor
                        selectedTextColor: DesktopTheme.accentText
                        onAccepted: popup.submit()
                        background: Rectangle {
                            implicitHeight: 40
                            radius: 8
                            color: secretField.enabled ? DesktopTheme.inset : DesktopTheme.raised
                            border.width: 1
                            border.color: secretField.activeFocus ? DesktopTheme.focus : DesktopTheme.control
                        }
                    }
                    ToggleSwitch {
                        id: rememberSwitch
                        objectName: "rememberVaultPasswordCheck"
                        Layout.fillWidth: true
                        visible: popup.method === "passphrase"
                        enabled: popup.screen.controllerFlag("vaultRememberPasswordAvailable") && !popup.busy
                        text: qsTr("Remember Vault password")
                        accentColor: popup.screen.accentColor
                    }
                    CommandButton {
                        objectName: "unlockSubmitButton"
                        Layout.fillWidth: true
                        text: popup.busy ? qsTr("Unlocking") : qsTr("Unlock Key Material")
                        variant: "primary"
                        accentColor: popup.screen.accentColor
                        enabled: !popup.busy && secretField.text.length > 0
                        onClicked: popup.submit()
                    }
                    Label {
                        objectName: "unlockErrorLabel"
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: popup.screen.textOf(popup.screen.controllerValue("vaultUnlockError", ""))
                        textFormat: Text.PlainText
                        color: DesktopTheme.danger
                        font.pixelSize: 12
                        wrapMode: Text.WordWrap
                    }
                    Item { Layout.fillHeight: true }
                }
            }
            Rectangle {
                x: 1
                y: 1
                z: 2
                width: 3
                height: card.height - 2
                radius: 1
                color: popup.screen.accentColor
            }
        }
    }
}
