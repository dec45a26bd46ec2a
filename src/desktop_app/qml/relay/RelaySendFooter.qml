import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Under the sources and the delivery options: "Begin Transfer" with what stands in its way,
// the admission in progress, the Dero Zaru purchase and release lines and the send error.
ColumnLayout {
    id: footer

    property color accentColor: DesktopTheme.accent
    property alias sendButton: beginButton
    property alias policyReviewButton: policyReview

    readonly property bool signedIn: desktopController.signedIn === true
    readonly property bool admissionBusy: desktopController.relayBeginSendAdmissionBusy === true
    readonly property bool cloudMode: desktopController.relayTransportMode === "cloud_backed"
    readonly property bool sendAllowed: desktopController.relayHasStagedFile === true
                                        && desktopController.relaySelectionScanning !== true
                                        && ((desktopController.relaySelectionOmissions || []).length === 0
                                            || desktopController.relayOmissionsAccepted === true)
                                        && desktopController.relayWorkspaceReady === true
                                        && desktopController.relayProductContextReady === true
                                        && desktopController.relayContextLoading !== true
                                        && !admissionBusy
                                        && desktopController.relayFilePassPurchasePending !== true
                                        && desktopController.relayFilePassReleaseBlocksBegin !== true

    signal signInRequested()
    signal policyReviewRequested()

    objectName: "relaySendFooter"
    spacing: 10

    ColumnLayout {
        objectName: "cloudFooterBlock"
        Layout.fillWidth: true
        visible: footer.cloudMode
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            visible: desktopController.relayCloudOffered === true
            spacing: 8

            CommandButton {
                id: policyReview
                objectName: "cloudPolicyReview"
                text: qsTr("Cloud delivery policy")
                variant: "ghost"
                compact: true
                accentColor: footer.accentColor
                enabled: !footer.admissionBusy
                onClicked: footer.policyReviewRequested()
            }
            Label {
                objectName: "cloudPolicyChoice"
                Layout.fillWidth: true
                text: desktopController.relayCloudAlwaysAgreePolicy === true
                      ? qsTr("Always agree on this device") : qsTr("Ask before each transfer")
                color: DesktopTheme.muted
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
        }
        Label {
            objectName: "cloudFundingWarning"
            Layout.fillWidth: true
            visible: desktopController.relayCloudFundingAvailable !== true
            text: desktopController.relayCloudOffered !== true
                  ? qsTr("Cloud transfer is not available for this server.")
                  : footer.signedIn ? qsTr("Choose an available funding option before sending.")
                                    : qsTr("Sign in or create an account to check Cloud transfer eligibility. Your selected files and choices stay here.")
            color: DesktopTheme.warning
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
    }

    PlaintextTransferNotice {
        objectName: "relayPlaintextNotice"
        visible: desktopController.relayStagedSendUnencrypted === true
    }

    CommandButton {
        id: beginButton
        objectName: "relayBeginTransfer"
        Layout.alignment: Qt.AlignHCenter
        // The column narrows it below this when the footer is narrower.
        Layout.preferredWidth: Math.max(220, implicitWidth)
        variant: "primary"
        accentColor: footer.accentColor
        text: !footer.signedIn ? qsTr("Sign In")
                               : footer.admissionBusy ? qsTr("Starting...") : qsTr("Begin Transfer")
        enabled: !footer.signedIn || footer.sendAllowed
        onClicked: {
            if (footer.signedIn)
                desktopController.relayBeginTransfer()
            else
                footer.signInRequested()
        }
    }

    Rectangle {
        id: admissionPanel
        objectName: "relayAdmissionPanel"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        visible: footer.admissionBusy
        implicitHeight: admissionColumn.implicitHeight + 24
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.positiveLine

        ColumnLayout {
            id: admissionColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            spacing: 6

            Label {
                Layout.fillWidth: true
                text: qsTr("Starting transfer")
                elide: Text.ElideMiddle
                color: DesktopTheme.ink
                font.pixelSize: 13
                font.bold: true
            }
            Label {
                Layout.fillWidth: true
                text: qsTr("Submitting transfer to VorlenFile Agent")
                elide: Text.ElideRight
                color: DesktopTheme.positive
                font.pixelSize: 12
            }
            Rectangle {
                id: track
                objectName: "relayAdmissionTrack"
                Layout.fillWidth: true
                implicitHeight: 4
                radius: 2
                color: DesktopTheme.line
                clip: true

                Rectangle {
                    id: bar
                    objectName: "relayAdmissionBar"
                    width: Math.max(44, track.width * 0.28)
                    height: track.height
                    radius: 2
                    color: footer.accentColor

                    NumberAnimation on x {
                        from: -bar.width
                        to: track.width
                        duration: 1200
                        loops: Animation.Infinite
                        running: admissionPanel.visible
                    }
                }
            }
        }
    }

    Label {
        objectName: "relayFilePassRelease"
        Layout.fillWidth: true
        readonly property string status: desktopController.relayFilePassReleaseStatus || ""
        visible: desktopController.relayFilePassReleaseBlocksBegin === true || status !== ""
        text: status !== "" ? status : qsTr("Releasing Dero Zaru...")
        textFormat: Text.PlainText
        color: desktopController.relayFilePassReleasePending === true ? DesktopTheme.warning
                                                                      : DesktopTheme.danger
        font.pixelSize: 12
        wrapMode: Text.WordWrap
    }
    Label {
        objectName: "relaySendError"
        Layout.fillWidth: true
        visible: text !== ""
        text: desktopController.relayError || ""
        textFormat: Text.PlainText
        color: DesktopTheme.danger
        font.pixelSize: 12
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
    }
    CommandButton {
        objectName: "relayGetFilePass"
        Layout.fillWidth: true
        text: qsTr("Get Dero Zaru")
        accentColor: footer.accentColor
        visible: desktopController.relayFilePassPurchaseAvailable === true
        onClicked: desktopController.relayOpenFilePassPurchase()
    }
    Label {
        objectName: "relayPurchaseHint"
        Layout.fillWidth: true
        visible: desktopController.relayFilePassPurchasePending === true
        text: qsTr("After purchasing a Dero Zaru, return here and refresh availability.")
        color: DesktopTheme.warning
        font.pixelSize: 12
        wrapMode: Text.WordWrap
    }
    CommandButton {
        objectName: "relayRefreshFilePasses"
        Layout.fillWidth: true
        text: qsTr("Refresh Dero Zarues")
        accentColor: footer.accentColor
        visible: desktopController.relayFilePassPurchasePending === true
        enabled: desktopController.relayContextLoading !== true
        onClicked: desktopController.relayRefreshFilePassesAfterPurchase()
    }
    Label {
        objectName: "relayCompatibilityError"
        Layout.fillWidth: true
        visible: desktopController.relayFilePassCompatibilityError === true
        text: qsTr("This desktop app version cannot read Dero Zaru details from the server. Update VorlenFile, then retry.")
        color: DesktopTheme.warning
        font.pixelSize: 12
        wrapMode: Text.WordWrap
    }
    CommandButton {
        objectName: "relayRetryFilePasses"
        Layout.fillWidth: true
        text: qsTr("Retry Dero Zarues")
        accentColor: footer.accentColor
        visible: desktopController.relayFilePassCompatibilityError === true
        enabled: desktopController.relayContextLoading !== true
        onClicked: desktopController.relayRetryProductContext()
    }
}
