import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// A one-field editor. It never checks or closes on submit: the host validates, shows its
// error and closes once its own operation has finished.
Dialog {
    id: dialog

    property string titleText: ""
    property string fieldLabel: ""
    property string supportingText: ""
    property string errorText: ""
    property string submitText: qsTr("Save")
    property string busyText: qsTr("Saving...")
    property string editorObjectName: ""
    property string placeholderText: ""
    property color accentColor: DesktopTheme.accent
    property bool busy: false
    property bool canSubmit: true
    property int echoMode: TextInput.Normal
    property int maximumLength: 32767
    property alias value: editor.text

    signal submitted(string value)

    readonly property bool submitAllowed: canSubmit && !busy

    function submitIfAllowed() {
        if (submitAllowed)
            submitted(editor.text)
    }

    parent: Overlay.overlay
    width: parent ? Math.min(420, parent.width - 32) : 420
    height: parent ? Math.min(implicitHeight, parent.height - 32) : implicitHeight
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    modal: true
    focus: true
    padding: 18
    header: null
    footer: null
    // While the host's operation runs, the dialog stays until the host closes it.
    closePolicy: busy ? Popup.NoAutoClose : Popup.CloseOnEscape

    onOpened: {
        editor.forceActiveFocus(Qt.TabFocusReason)
        editor.selectAll()
    }

    Overlay.modal: Rectangle {
        color: DesktopTheme.overlay
    }

    background: Rectangle {
        radius: 8
        color: DesktopTheme.raised
        border.width: 1
        border.color: DesktopTheme.line
    }

    contentItem: ColumnLayout {
        spacing: 10

        Label {
            objectName: "transferEditTitle"
            Layout.fillWidth: true
            text: dialog.titleText
            textFormat: Text.PlainText
            color: DesktopTheme.ink
            font.pixelSize: 16
            font.bold: true
            elide: Text.ElideRight
        }
        Label {
            objectName: "transferEditFieldLabel"
            Layout.fillWidth: true
            text: dialog.fieldLabel
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
            elide: Text.ElideRight
        }
        CompactTextField {
            id: editor
            objectName: dialog.editorObjectName
            Layout.fillWidth: true
            accentColor: dialog.accentColor
            placeholderText: dialog.placeholderText
            echoMode: dialog.echoMode
            maximumLength: dialog.maximumLength
            enabled: !dialog.busy
            onAccepted: dialog.submitIfAllowed()
        }
        Label {
            objectName: "transferEditSupportingText"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            visible: dialog.supportingText !== ""
            text: dialog.supportingText
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        Label {
            objectName: "cloudTransferEditError"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            visible: dialog.errorText !== ""
            text: dialog.errorText
            textFormat: Text.PlainText
            color: DesktopTheme.danger
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8

            CommandButton {
                objectName: "transferEditCancel"
                text: qsTr("Cancel")
                variant: "ghost"
                compact: true
                enabled: !dialog.busy
                onClicked: dialog.reject()
            }
            CommandButton {
                objectName: "cloudTransferEditSave"
                text: dialog.busy ? dialog.busyText : dialog.submitText
                variant: "primary"
                compact: true
                accentColor: dialog.accentColor
                enabled: dialog.submitAllowed
                onClicked: dialog.submitIfAllowed()
            }
        }
    }
}
