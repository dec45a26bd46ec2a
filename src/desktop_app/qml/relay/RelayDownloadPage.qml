import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The receive page: a pasted link and "Save As". The controller works out what the link is and
// asks the screen for a file or a folder; this page only collects the link.
ColumnLayout {
    id: page

    property color accentColor: DesktopTheme.accent
    property color transferAccent: DesktopTheme.info
    property alias linkField: link

    readonly property string linkText: link.text
    readonly property bool busy: desktopController.relayDownloadMetadataBusy === true
                                 || desktopController.relayBeginReceiveAdmissionBusy === true
    readonly property bool cloudLink: /#cloud=v[12](?![0-9])/.test(linkText)
    // A live link that carries no key: the service could read what it relays.
    readonly property bool plaintextLink: {
        const text = linkText.trim()
        const hash = text.indexOf("#")
        if (hash < 0)
            return false
        const items = text.substring(hash + 1).split("&")
        return items.some(item => item.startsWith("dp=")) && !items.some(item => item === "enc=v2")
    }

    signal linkEdited()

    function clearLink() {
        if (!link.enabled)
            return
        link.clear()
        desktopController.relayResetDownloadPreparation()
        link.forceActiveFocus(Qt.TabFocusReason)
    }

    objectName: "relayDownloadPage"
    spacing: 12

    Label {
        Layout.fillWidth: true
        text: qsTr("Sign-in is not required.")
        wrapMode: Text.WordWrap
        color: DesktopTheme.muted
        font.pixelSize: 12
    }

    RelayTextField {
        id: link
        objectName: "relayDownloadLink"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        accentColor: page.accentColor
        placeholderText: qsTr("Paste Live or Cloud download link")
        enabled: !page.busy
        rightPadding: clearButton.visible ? clearButton.width + 12 : 10
        background: Rectangle {
            radius: 6
            color: DesktopTheme.inset
            border.width: link.activeFocus ? 2 : 1
            border.color: link.activeFocus ? DesktopTheme.focus : DesktopTheme.control
        }
        onTextEdited: desktopController.relayResetDownloadPreparation()

        CommandButton {
            id: clearButton
            objectName: "relayClearDownloadLink"
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            implicitHeight: 26
            compact: true
            variant: "ghost"
            text: "×"
            visible: link.text !== ""
            enabled: link.enabled
            Accessible.name: qsTr("Clear download link")
            ToolTip.visible: hovered || activeFocus
            ToolTip.text: qsTr("Clear download link")
            onClicked: page.clearLink()
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Space || event.key === Qt.Key_Return
                        || event.key === Qt.Key_Enter) {
                    event.accepted = true
                    page.clearLink()
                }
            }
        }
    }

    PlaintextTransferNotice {
        objectName: "relayDownloadPlaintextNotice"
        visible: page.plaintextLink
    }

    CommandButton {
        objectName: "relaySaveAs"
        Layout.fillWidth: true
        Layout.minimumWidth: implicitWidth
        accentColor: page.transferAccent
        text: desktopController.relayBeginReceiveAdmissionBusy === true ? qsTr("Starting...")
            : desktopController.relayDownloadMetadataRetrying === true ? qsTr("Retrying")
            : desktopController.relayDownloadMetadataBusy === true ? qsTr("Checking")
            : qsTr("Save As")
        enabled: page.linkText.trim() !== "" && !page.busy
        onClicked: desktopController.relayPrepareDownload(link.text)
    }

    Label {
        objectName: "relayReceiveError"
        Layout.fillWidth: true
        visible: text !== ""
        text: desktopController.relayReceiveError || ""
        textFormat: Text.PlainText
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        color: DesktopTheme.danger
        font.pixelSize: 12
    }

    Label {
        objectName: "relayDownloadHint"
        Layout.fillWidth: true
        text: page.cloudLink
              ? qsTr("Cloud links can download while the sender is uploading. After the upload finishes, the sender can go offline.")
              : qsTr("Live Zazuv links transfer files from the sender's device. Both devices stay online until the transfer completes.")
        wrapMode: Text.WordWrap
        color: DesktopTheme.muted
        font.pixelSize: 11
    }
}
