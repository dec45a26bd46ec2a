import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The Cloud delivery policy: asked by the controller before a Cloud send the user has not agreed
// to on this device, or opened by the user to review the "Always agree" choice. In confirmation
// mode it lives exactly as long as the controller's confirmation.
Popup {
    id: dialog

    property color accentColor: DesktopTheme.accent
    property bool confirmingSend: false
    // Not cleared on close: hiding the screen dismisses it again.
    property string confirmationId: ""
    readonly property bool admissionBusy: desktopController.relayBeginSendAdmissionBusy === true
    readonly property real hostWidth: parent ? parent.width : 560
    readonly property real hostHeight: parent ? parent.height : 600

    function agree() {
        if (!agreeButton.enabled)
            return
        if (confirmingSend) {
            desktopController.acceptRelayCloudPolicy(confirmationId, alwaysAgree.checked)
        } else if (desktopController.updateRelayCloudPolicyPreference(alwaysAgree.checked)) {
            close()
        }
    }

    objectName: "relayPolicyAcceptanceDialog"
    parent: Overlay.overlay
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 20
    width: Math.min(520, hostWidth - 32)
    height: Math.min(implicitHeight, hostHeight - 32)
    x: Math.round((hostWidth - width) / 2)
    y: Math.round((hostHeight - height) / 2)

    Overlay.modal: Rectangle {
        color: DesktopTheme.overlay
    }

    background: Rectangle {
        radius: 8
        color: DesktopTheme.raised
        border.width: 1
        border.color: dialog.accentColor
    }

    onAboutToShow: alwaysAgree.checked = desktopController.relayCloudAlwaysAgreePolicy === true
    onOpened: agreeButton.forceActiveFocus(Qt.TabFocusReason)
    onAboutToHide: {
        if (confirmingSend && confirmationId !== "")
            desktopController.dismissRelayCloudPolicy(confirmationId)
    }

    contentItem: ColumnLayout {
        spacing: 12

        Label {
            objectName: "cloudPolicyHeading"
            Layout.fillWidth: true
            text: qsTr("Cloud delivery policy")
            wrapMode: Text.WordWrap
            color: DesktopTheme.ink
            font.pixelSize: 18
            font.bold: true
            Accessible.role: Accessible.Heading
        }
        Flickable {
            id: summaryScroll
            objectName: "cloudPolicyScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: Math.min(summary.implicitHeight, 340)
            Layout.minimumHeight: Math.min(summary.implicitHeight, 60)
            contentWidth: width
            contentHeight: summary.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            Label {
                id: summary
                objectName: "cloudPolicySummary"
                width: summaryScroll.width
                text: desktopController.relayCloudPolicySummary || ""
                textFormat: Text.PlainText
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                color: DesktopTheme.muted
                font.pixelSize: 13
            }
        }
        ToggleSwitch {
            id: alwaysAgree
            objectName: "cloudPolicyAlwaysAgree"
            Layout.fillWidth: true
            text: qsTr("Always agree on this device")
            accentColor: dialog.accentColor
            enabled: !dialog.admissionBusy
        }
        Label {
            Layout.fillWidth: true
            text: qsTr("Skip this step for future Cloud transfers. You can change this choice in Cloud delivery policy.")
            wrapMode: Text.WordWrap
            color: DesktopTheme.muted
            font.pixelSize: 11
        }
        CommandButton {
            objectName: "cloudPolicyTerms"
            text: qsTr("Read the full Terms")
            variant: "ghost"
            compact: true
            onClicked: desktopController.openRelayCloudPolicy()
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            CommandButton {
                objectName: "relayPolicyCancel"
                text: qsTr("Not now")
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: dialog.close()
            }
            Item { Layout.fillWidth: true }
            CommandButton {
                id: agreeButton
                objectName: "relayPolicyAgree"
                variant: "primary"
                accentColor: dialog.accentColor
                text: dialog.confirmingSend ? qsTr("Agree & begin transfer")
                    : alwaysAgree.checked ? qsTr("Agree & save choice") : qsTr("Save choice")
                enabled: !dialog.admissionBusy && (!dialog.confirmingSend || dialog.confirmationId !== "")
                Keys.onReturnPressed: dialog.agree()
                Keys.onEnterPressed: dialog.agree()
                onClicked: dialog.agree()
            }
        }
    }
}
