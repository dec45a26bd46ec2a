import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Sign-in, second factor, browser verification and Free registration. Every action is a call on
// the controller and everything shown comes from it; the dialog keeps only its mode, the
// password's visibility and the text of its fields.
Popup {
    id: dialog

    property color accentColor: DesktopTheme.accent
    property bool passwordVisible: false
    property bool creatingAccount: false

    readonly property var controller: desktopController
    readonly property var accountModel: controller ? controller.account : null
    readonly property bool authBusy: controller.authBusy === true
    readonly property bool mfaRequired: controller.mfaRequired === true
    readonly property bool awaitingEmail: controller.registrationState === "registration_email"
    readonly property bool accountBusy: accountModel !== null && accountModel.busy === true
    readonly property real parentWidth: parent ? parent.width : 560
    readonly property real parentHeight: parent ? parent.height : 560
    readonly property bool canSubmit: !authBusy && identifierField.text.length > 0
                                      && passwordField.text.length > 0
                                      && (!creatingAccount
                                          || (emailField.text.length > 0
                                              && passwordField.text === confirmationField.text))

    function submit() {
        if (authBusy || identifierField.text.length === 0 || passwordField.text.length === 0)
            return
        passwordVisible = false
        if (creatingAccount) {
            if (emailField.text.length === 0 || passwordField.text !== confirmationField.text)
                return
            controller.registerAccount(identifierField.text, emailField.text, passwordField.text)
            passwordField.text = ""
            confirmationField.text = ""
            return
        }
        controller.signIn(identifierField.text, passwordField.text, keepSignedIn.checked)
    }

    function toggleMode() {
        controller.cancelSignIn()
        passwordVisible = false
        passwordField.text = ""
        confirmationField.text = ""
        creatingAccount = !creatingAccount
    }

    objectName: "signInDialog"
    modal: true
    focus: true
    // Escape closes it as it closes the window's other dialogs; the closing cancels the sign-in.
    closePolicy: Popup.CloseOnEscape
    padding: 0
    margins: 8
    width: parent ? Math.min(Math.max(1, parentWidth - 48), 560) : 560
    height: Math.min(header.height + body.contentHeight, Math.max(1, parentHeight - 16))
    x: parent ? Math.round((parentWidth - width) / 2) : 0
    y: parent ? Math.round(Math.max(24, (parentHeight - height) / 2)) : 0

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 120; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 90; easing.type: Easing.InCubic }
    }

    Overlay.modal: Rectangle {
        color: DesktopTheme.overlay
    }

    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 12
            anchors.bottomMargin: -12
            radius: 8
            color: DesktopTheme.overlay
        }
        Rectangle {
            anchors.fill: parent
            radius: 8
            color: DesktopTheme.raised
            border.width: 1
            border.color: DesktopTheme.disabledInk
        }
        Rectangle {
            width: 3
            height: parent.height
            radius: 2
            color: dialog.accentColor
        }
    }

    onAboutToShow: {
        passwordVisible = false
        passwordField.text = ""
        confirmationField.text = ""
        totpField.text = ""
        recoveryField.text = ""
    }
    onOpened: identifierField.forceActiveFocus()
    onClosed: {
        passwordVisible = false
        passwordField.text = ""
        confirmationField.text = ""
        emailField.text = ""
        creatingAccount = false
        controller.cancelSignIn()
    }

    Connections {
        target: dialog.controller
        function onAuthStateChanged() {
            if (dialog.controller.registrationState === "registration_complete")
                dialog.creatingAccount = false
        }
        function onSignedInChanged() {
            if (dialog.opened && dialog.controller.signedIn === true
                    && String(dialog.controller.authError || "").length === 0)
                dialog.close()
        }
    }

    contentItem: Item {
        Item {
            id: header
            width: parent.width
            height: 72

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 16
                spacing: 12

                Rectangle {
                    implicitWidth: 38
                    implicitHeight: 38
                    radius: 8
                    color: DesktopTheme.raised
                    border.width: 1
                    border.color: DesktopTheme.line
                    Label {
                        anchors.centerIn: parent
                        text: "VF"
                        color: dialog.accentColor
                        font.pixelSize: 12
                        font.bold: true
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: "signInTitle"
                        Layout.fillWidth: true
                        text: dialog.creatingAccount ? qsTr("Create a Free account") : qsTr("Sign In")
                        color: DesktopTheme.ink
                        font.pixelSize: 20
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    WordElidedLabel {
                        objectName: "signInStatus"
                        Layout.fillWidth: true
                        fullText: String(dialog.controller.statusText || "")
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 12
                    }
                }

                CommandButton {
                    objectName: "signInClose"
                    variant: "ghost"
                    accentColor: dialog.accentColor
                    text: qsTr("Close")
                    onClicked: {
                        dialog.controller.cancelSignIn()
                        dialog.close()
                    }
                }
            }

            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: DesktopTheme.line
            }
        }

        Flickable {
            id: body
            anchors.top: header.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            clip: true
            contentWidth: width
            contentHeight: form.implicitHeight + 40
            flickableDirection: Flickable.VerticalFlick
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: form
                x: 20
                y: 20
                width: body.width - 40
                spacing: 14

                TextField {
                    id: identifierField
                    objectName: "signInIdentifier"
                    Layout.fillWidth: true
                    placeholderText: dialog.creatingAccount ? qsTr("Username") : qsTr("Email or username")
                    enabled: !dialog.authBusy && !dialog.mfaRequired
                    Keys.onReturnPressed: passwordField.forceActiveFocus()
                    Keys.onEnterPressed: passwordField.forceActiveFocus()
                }

                TextField {
                    id: emailField
                    objectName: "registrationEmail"
                    Layout.fillWidth: true
                    visible: dialog.creatingAccount
                    placeholderText: qsTr("Email address")
                    enabled: !dialog.authBusy
                    inputMethodHints: Qt.ImhEmailCharactersOnly
                }

                TextField {
                    id: passwordField
                    objectName: "signInPassword"
                    Layout.fillWidth: true
                    implicitHeight: 42
                    rightPadding: 48
                    placeholderText: qsTr("Password")
                    enabled: !dialog.authBusy && !dialog.mfaRequired
                    echoMode: dialog.passwordVisible ? TextInput.Normal : TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                                      | Qt.ImhNoAutoUppercase
                    Keys.onReturnPressed: dialog.submit()
                    Keys.onEnterPressed: dialog.submit()

                    PasswordVisibilityButton {
                        objectName: "signInPasswordVisibility"
                        anchors.right: parent.right
                        anchors.rightMargin: 4
                        anchors.verticalCenter: parent.verticalCenter
                        targetField: passwordField
                        passwordVisible: dialog.passwordVisible
                        accentColor: dialog.accentColor
                        onVisibilityRequested: shown => dialog.passwordVisible = shown
                    }
                }

                TextField {
                    id: confirmationField
                    objectName: "registrationPasswordConfirmation"
                    Layout.fillWidth: true
                    visible: dialog.creatingAccount
                    placeholderText: qsTr("Confirm password")
                    enabled: !dialog.authBusy
                    echoMode: TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                                      | Qt.ImhNoAutoUppercase
                    Keys.onReturnPressed: dialog.submit()
                    Keys.onEnterPressed: dialog.submit()
                }

                Label {
                    Layout.fillWidth: true
                    visible: dialog.creatingAccount
                    text: qsTr("Start Free without a payment method. Verify your email, then sign in.")
                    color: DesktopTheme.muted
                    wrapMode: Text.Wrap
                }

                GridLayout {
                    objectName: "registrationEmailActions"
                    Layout.fillWidth: true
                    visible: dialog.awaitingEmail
                    columns: dialog.width < 500 ? 1 : 2
                    columnSpacing: 10
                    rowSpacing: 10

                    CommandButton {
                        objectName: "registrationResend"
                        accentColor: dialog.accentColor
                        Layout.fillWidth: true
                        text: qsTr("Resend verification email")
                        enabled: !dialog.accountBusy
                        onClicked: dialog.accountModel.request("verification.resend", {})
                    }
                    CommandButton {
                        objectName: "registrationCorrectEmail"
                        accentColor: dialog.accentColor
                        Layout.fillWidth: true
                        text: qsTr("Correct email address")
                        enabled: !dialog.accountBusy && emailField.text.length > 0
                                 && passwordField.text.length > 0
                        onClicked: {
                            dialog.accountModel.request("email", {
                                "email": emailField.text,
                                "current_password": passwordField.text
                            })
                            passwordField.text = ""
                        }
                    }
                }

                // Where the link is: a mail to the address given, and with the local try-out
                // service no mail leaves the machine.
                Label {
                    objectName: "registrationEmailWhere"
                    Layout.fillWidth: true
                    visible: dialog.awaitingEmail
                    text: qsTr("The verification link is in the email to your address. With the local try-out service (scripts/run), the terminal running it prints the link, and the service's mailbox page (/__dev/mailbox) lists it.")
                    color: DesktopTheme.muted
                    wrapMode: Text.Wrap
                }

                Label {
                    objectName: "registrationAccountMessage"
                    Layout.fillWidth: true
                    visible: dialog.awaitingEmail && text.length > 0
                    text: dialog.accountModel ? String(dialog.accountModel.message || "") : ""
                    textFormat: Text.PlainText
                    color: DesktopTheme.muted
                    wrapMode: Text.Wrap
                }

                ToggleSwitch {
                    id: keepSignedIn
                    objectName: "signInKeepSignedIn"
                    Layout.fillWidth: true
                    accentColor: dialog.accentColor
                    visible: !dialog.creatingAccount
                    checked: true
                    enabled: !dialog.authBusy && !dialog.mfaRequired
                    text: qsTr("Keep me signed in")
                }

                CommandButton {
                    objectName: "signInPrimary"
                    Layout.fillWidth: true
                    visible: !dialog.mfaRequired && !dialog.awaitingEmail
                    enabled: dialog.canSubmit
                    variant: "primary"
                    accentColor: dialog.accentColor
                    text: dialog.authBusy ? qsTr("Working")
                          : dialog.creatingAccount ? qsTr("Create account") : qsTr("Sign In")
                    onClicked: dialog.submit()
                }

                Rectangle {
                    objectName: "verificationFallback"
                    Layout.fillWidth: true
                    visible: dialog.controller.verificationFallbackVisible === true
                             && dialog.controller.challengeReady === true
                    radius: 8
                    color: DesktopTheme.inset
                    implicitHeight: fallbackColumn.implicitHeight + 24

                    ColumnLayout {
                        id: fallbackColumn
                        x: 12
                        y: 12
                        width: parent.width - 24
                        spacing: 8
                        CommandButton {
                            objectName: "openVerificationLink"
                            accentColor: dialog.accentColor
                            Layout.fillWidth: true
                            text: qsTr("Open Verification Link")
                            enabled: dialog.controller.challengeReady === true
                            onClicked: dialog.controller.openVerificationLink()
                        }
                        TextEdit {
                            objectName: "verificationLinkText"
                            Layout.fillWidth: true
                            Layout.minimumHeight: 34
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            text: String(dialog.controller.challengeUrl || "")
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            wrapMode: TextEdit.WrapAnywhere
                        }
                    }
                }

                ColumnLayout {
                    objectName: "secondFactorPanel"
                    Layout.fillWidth: true
                    visible: dialog.mfaRequired
                    spacing: 10

                    Label {
                        text: qsTr("Multi-factor authentication")
                        color: DesktopTheme.ink
                        font.pixelSize: 14
                        font.bold: true
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        TextField {
                            id: totpField
                            objectName: "signInTotp"
                            Layout.fillWidth: true
                            placeholderText: qsTr("Authenticator code")
                            enabled: !dialog.authBusy
                            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                            Keys.onReturnPressed: dialog.controller.submitTotp(text)
                            Keys.onEnterPressed: dialog.controller.submitTotp(text)
                        }
                        CommandButton {
                            objectName: "signInVerify"
                            variant: "primary"
                            accentColor: dialog.accentColor
                            text: qsTr("Verify")
                            enabled: !dialog.authBusy && totpField.text.length > 0
                            onClicked: dialog.controller.submitTotp(totpField.text)
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        TextField {
                            id: recoveryField
                            objectName: "signInRecoveryCode"
                            Layout.fillWidth: true
                            placeholderText: qsTr("Recovery code")
                            enabled: !dialog.authBusy
                            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                            Keys.onReturnPressed: dialog.controller.submitRecoveryCode(text)
                            Keys.onEnterPressed: dialog.controller.submitRecoveryCode(text)
                        }
                        CommandButton {
                            objectName: "signInUseCode"
                            accentColor: dialog.accentColor
                            text: qsTr("Use Code")
                            enabled: !dialog.authBusy && recoveryField.text.length > 0
                            onClicked: dialog.controller.submitRecoveryCode(recoveryField.text)
                        }
                    }
                }

                Label {
                    objectName: "signInError"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: String(dialog.controller.authError || "")
                    textFormat: Text.PlainText
                    color: DesktopTheme.danger
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }

                BrowserFailureAddress {
                    objectName: "signInBrowserFailure"
                    Layout.fillWidth: true
                    failureText: String(dialog.controller.statusText || "")
                    address: String(dialog.controller.browserFailureUrl || "")
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: DesktopTheme.line
                }

                GridLayout {
                    id: footer
                    objectName: "signInFooter"
                    Layout.fillWidth: true
                    columns: width < 450 ? 1 : 2
                    columnSpacing: 10
                    rowSpacing: 10

                    CommandButton {
                        objectName: "registrationToggle"
                        Layout.fillWidth: true
                        variant: "ghost"
                        accentColor: dialog.accentColor
                        text: dialog.creatingAccount ? qsTr("Use existing account") : qsTr("Create Account")
                        onClicked: dialog.toggleMode()
                    }
                    CommandButton {
                        objectName: "signInRecoverAccount"
                        Layout.fillWidth: true
                        variant: "ghost"
                        accentColor: dialog.accentColor
                        text: qsTr("Recover Account")
                        onClicked: dialog.controller.openAccountRecovery()
                    }
                }
            }
        }
    }
}
