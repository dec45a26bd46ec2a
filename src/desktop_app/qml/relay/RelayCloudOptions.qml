import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// How a send is delivered: Live or Cloud, and for Cloud its funding, retention, name and link
// password. Every choice goes straight into the controller, which keeps it for the next send;
// only whether the typed password is revealed lives here.
Rectangle {
    id: panel

    property color accentColor: DesktopTheme.accent
    property bool passwordRevealed: false

    readonly property bool cloudMode: desktopController.relayTransportMode === "cloud_backed"
    readonly property bool offered: desktopController.relayCloudOffered === true
    readonly property bool cloudSections: cloudMode && offered
    readonly property bool admissionBusy: desktopController.relayBeginSendAdmissionBusy === true
    readonly property string funding: desktopController.relayCloudFunding || ""

    readonly property int retentionLower: Math.max(
        1, Math.ceil((Number(desktopController.relayCloudMinimumRetentionSeconds) || 0) / 86400))
    readonly property int retentionUpper: Math.max(
        retentionLower,
        Math.floor((Number(desktopController.relayCloudMaximumRetentionSeconds) || 0) / 86400))
    readonly property int retentionShown: Math.min(
        retentionUpper,
        Math.max(retentionLower,
                 Math.floor((Number(desktopController.relayCloudRetentionSeconds) || 0) / 86400 + 0.5)))

    signal signInRequested()

    // The fields are loaded, not bound, so a write-back never moves the cursor while typing;
    // after a send started they show what the controller kept for the next one.
    function reloadFromController() {
        friendlyNameField.text = desktopController.relayCloudFriendlyName || ""
        passwordField.text = desktopController.relayCloudPassword || ""
        passwordRevealed = false
    }

    Component.onCompleted: reloadFromController()

    function refreshAfterSignIn() {
        if (desktopController.signedIn === true && cloudMode)
            desktopController.relayRefreshCloudOptions()
    }

    function chooseCloud() {
        desktopController.relayTransportMode = "cloud_backed"
        desktopController.relayRefreshCloudOptions()
        if (desktopController.signedIn !== true)
            signInRequested()
    }

    objectName: "cloudTransferOptions"
    visible: offered || cloudMode
    enabled: !admissionBusy
    implicitHeight: optionsColumn.implicitHeight + 32
    radius: 8
    color: DesktopTheme.inset
    border.width: 1
    border.color: DesktopTheme.line

    onAdmissionBusyChanged: {
        if (admissionBusy)
            passwordRevealed = false
    }

    ColumnLayout {
        id: optionsColumn
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 14

        ColumnLayout {
            objectName: "cloudDeliverySection"
            Layout.fillWidth: true
            spacing: 8

            RowLayout {
                spacing: 6
                Label {
                    text: qsTr("Delivery")
                    color: DesktopTheme.ink
                    font.pixelSize: 13
                    font.bold: true
                }
                RelayHelpButton {
                    objectName: "cloudDeliveryHelp"
                    helpTitle: qsTr("About delivery modes")
                    helpText: qsTr("Live Zazuv") + "\n"
                              + qsTr("Both devices stay online until the transfer completes.") + "\n\n"
                              + qsTr("Cloud transfer") + "\n"
                              + qsTr("Recipients can start downloading during upload. Share the link while your files are uploading. Upload continues in the background when you close this window. After upload completes, recipients can download even when you're offline.")
                }
            }
            RelayChoiceGrid {
                CommandButton {
                    objectName: "liveRelayChoice"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: qsTr("Live Zazuv")
                    accentColor: panel.accentColor
                    variant: desktopController.relayTransportMode === "live" ? "primary" : "secondary"
                    onClicked: desktopController.relayTransportMode = "live"
                }
                CommandButton {
                    objectName: "cloudBackedChoice"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: qsTr("Cloud transfer")
                    accentColor: panel.accentColor
                    // Shown whenever the panel is (the same rule). A binding of its own would
                    // flip while the page is hidden, which the grid never notices.
                    variant: panel.cloudMode ? "primary" : "secondary"
                    onClicked: panel.chooseCloud()
                }
            }
        }

        ColumnLayout {
            objectName: "cloudFundingSection"
            Layout.fillWidth: true
            visible: panel.cloudSections
            spacing: 8

            RowLayout {
                spacing: 6
                Label {
                    text: qsTr("Funding")
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    font.bold: true
                }
                RelayHelpButton {
                    objectName: "cloudFundingHelp"
                    helpTitle: qsTr("About cloud funding")
                    helpText: desktopController.relayCloudFundingAdvisory || ""
                }
            }
            RelayChoiceGrid {
                CommandButton {
                    objectName: "cloudFundingFilePass"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: qsTr("Dero Zaru")
                    accentColor: panel.accentColor
                    enabled: desktopController.relayCloudFilePassAvailable === true
                    variant: panel.funding === "dero_zaru" ? "primary" : "secondary"
                    onClicked: desktopController.relayCloudFunding = "dero_zaru"
                }
                CommandButton {
                    objectName: "cloudFundingFree"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: qsTr("Free account storage")
                    accentColor: panel.accentColor
                    visible: desktopController.relayCloudFreeFundingVisible === true
                    variant: panel.funding === "free_account" ? "primary" : "secondary"
                    onClicked: desktopController.relayCloudFunding = "free_account"
                }
                CommandButton {
                    objectName: "cloudFundingRelay"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: qsTr("Zazuv subscription")
                    accentColor: panel.accentColor
                    visible: desktopController.relayCloudSubscriptionFundingVisible === true
                    variant: panel.funding === "relay_subscription" ? "primary" : "secondary"
                    onClicked: desktopController.relayCloudFunding = "relay_subscription"
                }
            }
        }

        ColumnLayout {
            objectName: "cloudDetailsSection"
            Layout.fillWidth: true
            visible: panel.cloudSections
            spacing: 10

            RowLayout {
                objectName: "cloudRetentionRow"
                Layout.fillWidth: true
                visible: panel.funding !== ""
                spacing: 8

                Label {
                    text: qsTr("Retention days")
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                }
                SpinBox {
                    id: retentionDays
                    objectName: "cloudRetentionDays"
                    from: panel.retentionLower
                    to: panel.retentionUpper
                    value: panel.retentionShown
                    editable: false
                    font.pixelSize: 13
                    background: Rectangle {
                        implicitWidth: 120
                        implicitHeight: 32
                        radius: 6
                        color: DesktopTheme.inset
                        border.width: 1
                        border.color: retentionDays.activeFocus ? DesktopTheme.focus
                                                                : DesktopTheme.control
                    }
                    onValueModified: {
                        desktopController.relayCloudRetentionSeconds = value * 86400
                        value = Qt.binding(() => panel.retentionShown)
                    }
                }
                Item { Layout.fillWidth: true }
                RelayHelpButton {
                    objectName: "cloudRetentionHelp"
                    helpTitle: qsTr("About retention")
                    helpText: qsTr("Server maximum: %1 days").arg(retentionDays.to)
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                RelayTextField {
                    id: friendlyNameField
                    objectName: "cloudFriendlyName"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    accentColor: panel.accentColor
                    placeholderText: qsTr("Friendly name (optional)")
                    onTextEdited: desktopController.relayCloudFriendlyName = text
                    onEditingFinished: desktopController.relayCloudFriendlyName = text
                }
                RelayHelpButton {
                    objectName: "cloudFriendlyNameHelp"
                    helpTitle: qsTr("About transfer names")
                    helpText: qsTr("The friendly name is server-visible management metadata. Do not include sensitive file details.")
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                RelayTextField {
                    id: passwordField
                    objectName: "cloudPassword"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    accentColor: panel.accentColor
                    placeholderText: qsTr("Link password (optional)")
                    rightPadding: passwordVisibility.width + 10
                    echoMode: panel.passwordRevealed ? TextInput.Normal : TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                                      | Qt.ImhNoAutoUppercase
                    onTextEdited: desktopController.relayCloudPassword = text
                    onEditingFinished: desktopController.relayCloudPassword = text
                    onVisibleChanged: {
                        if (!visible)
                            panel.passwordRevealed = false
                    }

                    PasswordVisibilityButton {
                        id: passwordVisibility
                        objectName: "cloudPasswordVisibility"
                        anchors.right: parent.right
                        anchors.rightMargin: 4
                        anchors.verticalCenter: parent.verticalCenter
                        targetField: passwordField
                        passwordVisible: panel.passwordRevealed
                        accentColor: panel.accentColor
                        onVisibilityRequested: shown => panel.passwordRevealed = shown
                    }
                }
                RelayHelpButton {
                    objectName: "cloudPasswordHelp"
                    helpTitle: qsTr("About link passwords")
                    helpText: qsTr("A password adds a link access gate. It does not replace the original link secret.")
                }
            }
        }
    }
}
