import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop
import VorlenFile.Account

// The account section of Settings: profile, security, sessions, the account-wide switches and
// deletion. It keeps no account data: everything shown comes from the account model and every
// change is an operation handed to it. Secrets typed or received are cleared as soon as they are
// not needed, whenever the section is left or hidden, and whenever the application is hidden.
Item {
    id: root

    required property var account
    property bool connectionReady: true
    property bool recoveryCodesExportBusy: false
    property string recoveryCodesMessage: ""
    property bool recoveryCodesActionError: false
    property color accentColor: DesktopTheme.accent

    signal copyRecoveryCodes()
    signal downloadRecoveryCodes()
    signal openWebsitePurchasing()
    signal openSupport()

    property string currentSection: "profile"
    property string activeEditor: ""
    property string originalUsername: ""
    property string originalEmail: ""
    property string pendingAction: ""
    property var pendingTarget: ({})
    property var pendingLeave: null
    property bool confirmationSent: false
    property string pendingDeletionPreview: ""
    property bool deletionReviewChanged: false
    property bool componentReady: false
    property bool recoveryRevealPending: false

    readonly property bool wide: width >= 680
    readonly property bool appActive: Qt.application.state === Qt.ApplicationActive
    readonly property bool modelBusy: account !== null && account !== undefined
                                      && account.busy === true
    readonly property string pendingOperation: textOf(account ? account.pendingOperation : "")
    readonly property var readStates: objectOf(account ? account.readStates : undefined)
    readonly property var readErrors: objectOf(account ? account.readErrors : undefined)
    readonly property var profile: objectOf(account ? account.profile : undefined)
    readonly property var security: objectOf(account ? account.security : undefined)
    readonly property var enrollment: objectOf(account ? account.enrollment : undefined)
    readonly property var recoveryCodes: listOf(account ? account.recoveryCodes : undefined)
    readonly property var sessions: listOf(account ? account.sessions : undefined)
    readonly property var sessionInfo: objectOf(account ? account.sessionInfo : undefined)
    readonly property var feedback: objectOf(account ? account.feedback : undefined)
    readonly property var actionRequirements: objectOf(account ? account.actionRequirements
                                                               : undefined)
    readonly property string readOperation: readOperationOf(currentSection)
    readonly property string readState: stateOf(readOperation)
    readonly property string readError: textOf(readErrors[readOperation])

    readonly property var deletion: objectOf(account ? account.deletion : undefined)
    readonly property var deletionRequest: objectOf(deletion["request"])
    readonly property string deletionState: textOf(deletionRequest["state"]).length > 0
                                            ? textOf(deletionRequest["state"]) : "none"
    readonly property string deletionAction: textOf(deletion["action"])
    readonly property bool deletionPending: ["billing_finalizing", "awaiting_payment", "queued",
                                             "deleting", "retry_pending"].indexOf(deletionState) >= 0
    readonly property real confirmationExpiresAt: numberOr(deletionRequest["confirmation_expires_at"], 0)
    readonly property bool awaitingEmail: confirmationSent
                                          || (deletionState === "awaiting_confirmation"
                                              && confirmationExpiresAt > nowOf(deletion))
    readonly property bool validImpact: impactIsValid(deletion)
    readonly property bool validDeletionRequestState: deletion["request"] !== undefined
                                                      && deletion["request"] !== null
                                                      && (deletionState === "none"
                                                          || (deletionState === "awaiting_confirmation"
                                                              && isSafeInteger(deletionRequest["confirmation_expires_at"])
                                                              && confirmationExpiresAt > 0
                                                              && confirmationExpiresAt <= nowOf(deletion)))
    readonly property bool deletionReady: readState === "ready" && deletionAction === "close_account"
                                          && validImpact && validDeletionRequestState
                                          && !deletionPending && !awaitingEmail
    readonly property bool deletionNeedsSupport: readState === "ready" && !deletionReady
                                                 && !awaitingEmail && !deletionPending
                                                 && ["migration_active", "waiting_for_subscription_end",
                                                     "billing_finalizing"].indexOf(deletionAction) < 0

    readonly property bool totpEnabled: security["totp_enabled"] === true
    readonly property bool hasSetupKey: textOf(enrollment["manual_entry_key"]).length > 0
    readonly property bool hasSecretResult: hasSetupKey || recoveryCodes.length > 0
    readonly property bool editorSubmitted: modelBusy && activeEditor.length > 0
                                            && pendingOperation === activeEditor
    readonly property bool dirty: hasSecretResult
                                  || (!editorSubmitted
                                      && ((activeEditor === "username"
                                           && usernameField.text !== originalUsername)
                                          || (activeEditor === "email"
                                              && emailField.text !== originalEmail)
                                          || (activeEditor === "password"
                                              && (newPasswordField.text.length > 0
                                                  || confirmPasswordField.text.length > 0))))
    readonly property var requirements: {
        const entry = objectOf(actionRequirements[pendingAction])
        return entry["ready"] === undefined ? { "ready": false, "methods": [] } : entry
    }
    readonly property bool requirementsReady: requirements["ready"] === true
    readonly property var requirementMethods: listOf(requirements["methods"])
    readonly property string promptReadOperation: pendingAction === "deletion.request"
                                                  ? "deletion.status" : "mfa.status"
    readonly property string promptReadState: stateOf(promptReadOperation)
    readonly property bool promptUnavailable: promptReadState === "error"
                                              || (promptReadState === "ready" && !requirementsReady)
    readonly property bool modalPromptOpen: verificationDialog.visible || discardDialog.visible

    readonly property var sections: [
        { key: "profile", title: qsTr("Profile"),
          description: qsTr("Keep your personal account details up to date.") },
        { key: "security", title: qsTr("Security"),
          description: qsTr("Protect your account and keep recovery options current.") },
        { key: "sessions", title: qsTr("Sessions"),
          description: qsTr("Review where your account is signed in.") },
        { key: "settings", title: qsTr("Global settings"),
          description: qsTr("Manage account-wide transfer preferences.") },
        { key: "deletion", title: qsTr("Delete account"),
          description: qsTr("Review the impact before permanently closing your account.") }
    ]

    objectName: "desktopAccountSettings"
    implicitWidth: 680
    implicitHeight: 480

    // Values from the model are checked before use: a missing or mistyped one is its default.
    function textOf(value) {
        return typeof value === "string" ? value : ""
    }
    function objectOf(value) {
        return value !== null && typeof value === "object" && !Array.isArray(value) ? value : ({})
    }
    function listOf(value) {
        if (value === null || value === undefined || typeof value !== "object"
                || typeof value.length !== "number")
            return []
        return Array.prototype.slice.call(value)
    }
    function numberOr(value, fallback) {
        return typeof value === "number" && isFinite(value) ? value : fallback
    }
    function isSafeInteger(value) {
        return typeof value === "number" && Number.isInteger(value)
            && Math.abs(value) <= 9007199254740991
    }
    // Read again whenever the deletion facts change.
    function nowOf(facts) {
        void facts
        return Date.now() / 1000
    }
    function impactIsValid(facts) {
        const impact = objectOf(facts["impact"])
        const keys = ["personal_vaults", "owned_teams", "owned_team_vaults", "owned_team_members"]
        for (let i = 0; i < keys.length; ++i) {
            const count = impact[keys[i]]
            if (!isSafeInteger(count) || count < 0)
                return false
        }
        const methods = listOf(facts["credential_methods"])
        if (methods.length === 0)
            return false
        for (let j = 0; j < methods.length; ++j) {
            if (["password", "totp", "recovery_code"].indexOf(methods[j]) < 0)
                return false
        }
        return true
    }
    function readOperationOf(name) {
        if (name === "security")
            return "mfa.status"
        if (name === "sessions")
            return "sessions"
        if (name === "settings")
            return "settings"
        if (name === "deletion")
            return "deletion.status"
        return "profile"
    }
    function stateOf(operation) {
        const state = readStates[operation]
        return typeof state === "string" && state.length > 0 ? state : "idle"
    }
    function modelCall(name, args) {
        if (!account || typeof account[name] !== "function")
            return false
        return account[name].apply(account, args || []) === true
    }
    function deletionSignature() {
        return JSON.stringify([deletion["action"], deletion["impact"],
                               deletion["credential_methods"], deletion["request"]])
    }
    function sectionTitle(key) {
        for (let i = 0; i < sections.length; ++i) {
            if (sections[i].key === key)
                return sections[i].title
        }
        return ""
    }
    function sectionDescription(key) {
        for (let i = 0; i < sections.length; ++i) {
            if (sections[i].key === key)
                return sections[i].description
        }
        return ""
    }

    function refresh() {
        if (connectionReady)
            modelCall("refresh", [readOperation])
    }
    function refreshWhenIdle() {
        if (componentReady && visible && connectionReady && readState === "idle")
            refresh()
    }
    function scrollToTop() {
        body.contentY = 0
    }

    function requestLeave(callback) {
        if (dirty) {
            pendingLeave = callback
            discardDialog.open()
            return
        }
        discardEdits()
        if (typeof callback === "function")
            callback()
    }
    function forceClear() {
        pendingLeave = null
        pendingAction = ""
        pendingTarget = ({})
        pendingDeletionPreview = ""
        deletionReviewChanged = false
        verificationDialog.close()
        discardDialog.close()
        discardEdits()
        confirmationSent = false
        currentSection = "profile"
        scrollToTop()
    }
    function selectSection(key) {
        if (key === currentSection)
            return
        requestLeave(function() {
            root.currentSection = key
            root.scrollToTop()
            root.refresh()
        })
    }
    function edit(editor) {
        requestLeave(function() {
            root.activeEditor = editor
            if (editor === "username") {
                root.originalUsername = root.textOf(root.profile["username"])
                usernameField.text = root.originalUsername
                usernameField.forceActiveFocus()
            } else if (editor === "email") {
                root.originalEmail = root.textOf(root.profile["email"])
                emailField.text = root.originalEmail
                emailField.forceActiveFocus()
            } else if (editor === "password") {
                newPasswordField.forceActiveFocus()
            }
        })
    }
    function discardEdits() {
        recoveryRevealPending = false
        clearSecrets()
        usernameField.text = ""
        emailField.text = ""
        activeEditor = ""
        modelCall("clearSensitive", [])
        deletionAcknowledgement.checked = false
    }
    function clearSecrets() {
        newPasswordField.wipe()
        confirmPasswordField.wipe()
        enrollmentCodeField.wipe()
        currentPasswordField.wipe()
        authenticationCodeField.wipe()
    }

    function defaultMethod() {
        return requirementMethods.indexOf("totp") >= 0 ? "totp" : "password"
    }
    function focusVerificationField() {
        Qt.callLater(function() {
            if (!verificationDialog.visible)
                return
            if (currentPasswordField.visible)
                currentPasswordField.forceActiveFocus()
            else
                authenticationCodeField.forceActiveFocus()
        })
    }
    function beginAction(operation, target) {
        pendingTarget = target === undefined || target === null ? ({}) : target
        pendingAction = operation
        currentPasswordField.wipe()
        authenticationCodeField.wipe()
        if (operation === "deletion.request")
            pendingDeletionPreview = deletionSignature()
        verificationDialog.method = defaultMethod()
        verificationDialog.open()
        modelCall("refresh", [operation === "deletion.request" ? "deletion.status" : "mfa.status"])
        focusVerificationField()
    }
    function submitVerification() {
        let values = pendingTarget
        if (pendingAction === "email")
            values = { "email": emailField.text }
        else if (pendingAction === "password")
            values = { "new_password": newPasswordField.text }
        if (pendingAction === "deletion.request"
                && (!deletionReady || !deletionAcknowledgement.checked
                    || deletionSignature() !== pendingDeletionPreview))
            return false
        const accepted = modelCall("submitAction", [pendingAction, values,
                                                    currentPasswordField.text,
                                                    verificationDialog.method,
                                                    authenticationCodeField.text])
        if (accepted) {
            clearSecrets()
            verificationDialog.close()
        }
        return accepted
    }

    function revealRecoveryCodes(afterRendering) {
        if (!recoveryRevealPending || !visible || currentSection !== "security"
                || recoveryCodes.length === 0)
            return
        const top = recoveryCodesArea.mapToItem(body.contentItem, 0, 0).y
        if (recoveryCodesArea.height <= 0
                || top + recoveryCodesArea.height > body.contentHeight + 1)
            return
        body.contentY = Math.max(0, Math.min(top, body.contentHeight - body.height))
        if (afterRendering === true)
            recoveryRevealPending = false
    }

    function applicationHidden() {
        const keepCodes = currentSection === "security" && recoveryCodes.length > 0
        clearSecrets()
        modelCall("clearSensitive", [keepCodes])
        verificationDialog.close()
    }

    function handleCompleted(operation, ok) {
        if (!visible)
            return
        if (ok && (operation === "mfa.confirm" || operation === "mfa.recovery")
                && recoveryCodes.length > 0) {
            recoveryRevealPending = true
            Qt.callLater(revealRecoveryCodes)
        }
        if (ok && operation === "mfa.status" && verificationDialog.visible && requirementsReady) {
            if (requirementMethods.indexOf(verificationDialog.method) < 0)
                verificationDialog.method = defaultMethod()
            focusVerificationField()
        }
        if (ok && operation === "deletion.status") {
            confirmationSent = false
            if (verificationDialog.visible && pendingAction === "deletion.request") {
                if (!deletionReady || deletionSignature() !== pendingDeletionPreview) {
                    deletionAcknowledgement.checked = false
                    deletionReviewChanged = deletionReady
                    verificationDialog.close()
                } else {
                    if (requirementMethods.indexOf(verificationDialog.method) < 0)
                        verificationDialog.method = defaultMethod()
                    focusVerificationField()
                }
            }
        }
        if (operation === "deletion.request") {
            if (ok)
                confirmationSent = true
            deletionAcknowledgement.checked = false
            modelCall("refresh", ["deletion.status"])
        }
        if (ok && (operation === "username" || operation === "email")) {
            activeEditor = ""
            modelCall("refresh", ["profile"])
        }
        if (ok && operation === "password")
            activeEditor = ""
        if (ok && operation === "mfa.confirm")
            modelCall("refresh", ["mfa.status"])
        if (ok && operation === "sessions.revoke"
                && objectOf(account ? account.result : undefined)["current"] !== true)
            modelCall("refresh", ["sessions"])
    }

    Component.onCompleted: {
        componentReady = true
        if (visible)
            refresh()
    }
    Component.onDestruction: {
        componentReady = false
        pendingLeave = null
        clearSecrets()
        modelCall("clearSensitive", [])
    }
    onVisibleChanged: {
        if (visible)
            refresh()
        else
            forceClear()
    }
    onConnectionReadyChanged: Qt.callLater(refreshWhenIdle)

    Connections {
        target: root.account
        ignoreUnknownSignals: true
        function onCompleted(operation, ok) {
            root.handleCompleted(operation, ok)
        }
        function onCleared() {
            root.clearSecrets()
        }
        function onResetOccurred() {
            root.forceClear()
            Qt.callLater(root.refreshWhenIdle)
        }
    }

    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationHidden
                    || Qt.application.state === Qt.ApplicationSuspended)
                root.applicationHidden()
        }
    }

    Connections {
        target: root.Window.window
        enabled: root.recoveryRevealPending
        function onFrameSwapped() {
            root.revealRecoveryCodes(true)
        }
    }

    // Shared pieces.
    component BodyText: Label {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: DesktopTheme.muted
        font.pixelSize: 13
    }
    component CardHeading: Label {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: DesktopTheme.ink
        font.pixelSize: 16
        font.bold: true
    }
    component Card: Rectangle {
        default property alias content: cardColumn.data
        property color borderColor: DesktopTheme.control
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 36
        radius: 12
        color: DesktopTheme.raised
        border.width: 1
        border.color: borderColor
        ColumnLayout {
            id: cardColumn
            x: 18
            y: 18
            width: parent.width - 36
            spacing: 12
        }
    }
    // The shell's button with the account pages' wrapping label and their danger style.
    component AccountButton: CommandButton {
        id: accountButton
        property bool primary: false
        property bool danger: false
        variant: primary ? "primary" : "secondary"
        accentColor: root.accentColor
        implicitHeight: Math.max(42, contentItem.implicitHeight + 20)
        contentItem: Label {
            text: accountButton.text
            font: accountButton.font
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: !accountButton.enabled ? DesktopTheme.disabledInk
                   : (accountButton.danger ? DesktopTheme.danger
                      : (accountButton.primary ? DesktopTheme.actionText : DesktopTheme.ink))
        }
        background: Rectangle {
            radius: 9
            color: !accountButton.enabled ? DesktopTheme.disabled
                   : (accountButton.danger ? DesktopTheme.dangerSurface
                      : (accountButton.primary
                         ? (accountButton.down || accountButton.hovered ? DesktopTheme.actionHover
                                                                       : DesktopTheme.action)
                         : (accountButton.down ? DesktopTheme.pressed
                            : (accountButton.hovered ? DesktopTheme.hover : DesktopTheme.raised))))
            border.width: accountButton.activeFocus ? 2 : 1
            border.color: accountButton.activeFocus ? DesktopTheme.focus
                          : (accountButton.danger ? DesktopTheme.dangerLine : DesktopTheme.control)
        }
    }
    component SecretField: TextField {
        id: secretField
        property bool revealed: false
        function wipe() {
            text = ""
            revealed = false
        }
        Layout.fillWidth: true
        implicitHeight: 40
        rightPadding: 48
        echoMode: revealed ? TextInput.Normal : TextInput.Password
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        PasswordVisibilityButton {
            objectName: secretField.objectName + "Visibility"
            anchors.right: parent.right
            anchors.rightMargin: 2
            anchors.verticalCenter: parent.verticalCenter
            targetField: secretField
            passwordVisible: secretField.revealed
            accentColor: root.accentColor
            onVisibilityRequested: shown => secretField.revealed = shown
        }
    }
    component SectionButton: Button {
        id: sectionButton
        required property var modelData
        readonly property bool current: root.currentSection === modelData.key
        Layout.fillWidth: true
        text: modelData.title
        onClicked: root.selectSection(modelData.key)
        contentItem: Label {
            text: sectionButton.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 13
            font.bold: sectionButton.current
            color: sectionButton.modelData.key === "deletion" ? DesktopTheme.danger : DesktopTheme.ink
        }
        background: Rectangle {
            radius: 9
            color: sectionButton.current
                   ? Qt.rgba(root.accentColor.r, root.accentColor.g, root.accentColor.b, 0.12)
                   : (sectionButton.down ? DesktopTheme.hover : "transparent")
            border.width: sectionButton.current || sectionButton.activeFocus ? 1 : 0
            border.color: sectionButton.activeFocus ? DesktopTheme.focus : DesktopTheme.accent
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 20

        Flickable {
            id: sidebar
            objectName: "desktopAccountSidebar"
            visible: root.wide
            Layout.preferredWidth: 180
            Layout.fillHeight: true
            contentHeight: sidebarColumn.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: sidebarColumn
                width: 180
                spacing: 8

                Rectangle {
                    Layout.preferredWidth: 42
                    Layout.preferredHeight: 42
                    radius: 14
                    color: DesktopTheme.selection
                    Label {
                        anchors.centerIn: parent
                        textFormat: Text.PlainText
                        text: {
                            const name = root.textOf(root.profile["username"])
                            return name.length > 0 ? name.charAt(0).toUpperCase() : "P"
                        }
                        color: root.accentColor
                        font.pixelSize: 20
                        font.bold: true
                    }
                }
                Label {
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    font.bold: true
                    color: DesktopTheme.ink
                    text: root.textOf(root.profile["username"]).length > 0
                          ? root.textOf(root.profile["username"]) : qsTr("Your account")
                }
                Label {
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    color: DesktopTheme.muted
                    text: root.textOf(root.profile["email"])
                }
                Item { Layout.preferredHeight: 10 }
                Repeater {
                    model: root.sections
                    delegate: SectionButton {
                        objectName: "desktopAccountNav_" + modelData.key
                        onActiveFocusChanged: {
                            if (!activeFocus)
                                return
                            const top = mapToItem(sidebarColumn, 0, 0).y
                            if (top < sidebar.contentY)
                                sidebar.contentY = top
                            else if (top + height > sidebar.contentY + sidebar.height)
                                sidebar.contentY = top + height - sidebar.height
                        }
                    }
                }
            }
        }

        Flickable {
            id: body
            objectName: "desktopAccountScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: bodyColumn.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            onContentHeightChanged: {
                if (root.recoveryRevealPending)
                    Qt.callLater(root.revealRecoveryCodes)
            }
            ScrollBar.vertical: ScrollBar {
                policy: body.contentHeight > body.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            ColumnLayout {
                id: bodyColumn
                width: body.width - 14
                spacing: 16

                GridLayout {
                    Layout.fillWidth: true
                    visible: !root.wide
                    columns: 2
                    columnSpacing: 8
                    rowSpacing: 8
                    Repeater {
                        model: root.sections
                        delegate: SectionButton {
                            objectName: "desktopAccountCompactNav_" + modelData.key
                        }
                    }
                }

                Label {
                    objectName: "desktopAccountSectionTitle"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: DesktopTheme.ink
                    font.pixelSize: 20
                    font.bold: true
                    text: root.sectionTitle(root.currentSection)
                }
                BodyText {
                    text: root.sectionDescription(root.currentSection)
                }

                // Status of the section's read.
                Card {
                    objectName: "desktopAccountStatusCard"
                    visible: root.currentSection !== "settings" && root.currentSection !== "deletion"
                             && root.readState !== "ready"
                    BusyIndicator {
                        Layout.preferredWidth: 28
                        Layout.preferredHeight: 28
                        visible: root.readState === "loading"
                        running: visible
                    }
                    BodyText {
                        objectName: "desktopAccountStatusText"
                        color: root.readState === "error" ? DesktopTheme.danger : DesktopTheme.muted
                        text: root.readState === "error"
                              ? (root.readError.length > 0 ? root.readError
                                                           : qsTr("Account details could not be loaded."))
                              : qsTr("Loading account details…")
                    }
                    AccountButton {
                        objectName: "desktopAccountRetry"
                        visible: root.readState === "error"
                        text: qsTr("Try again")
                        onClicked: root.refresh()
                    }
                }

                Card {
                    objectName: "desktopAccountFeedback"
                    readonly property string operation: root.textOf(root.feedback["operation"])
                    readonly property var owners: ({
                        "username": "profile", "email": "profile", "verification.resend": "profile",
                        "password": "security", "mfa.enroll": "security", "mfa.confirm": "security",
                        "mfa.recovery": "security", "mfa.disable": "security",
                        "sessions.revoke": "sessions"
                    })
                    visible: !root.modelBusy && operation.length > 0
                             && owners[operation] === root.currentSection
                             && feedbackText.text.length > 0
                    BodyText {
                        id: feedbackText
                        objectName: "desktopAccountFeedbackText"
                        color: root.feedback["ok"] === true ? DesktopTheme.positive : DesktopTheme.danger
                        text: root.textOf(root.feedback["message"])
                    }
                }

                // Profile.
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 16
                    visible: root.currentSection === "profile" && root.readState === "ready"

                    Card {
                        CardHeading { text: qsTr("Username") }
                        Label {
                            objectName: "desktopCurrentUsername"
                            Layout.fillWidth: true
                            visible: root.activeEditor !== "username"
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAnywhere
                            font.pixelSize: 15
                            color: DesktopTheme.ink
                            text: root.textOf(root.profile["username"])
                        }
                        AccountButton {
                            objectName: "desktopEditUsername"
                            visible: root.activeEditor !== "username"
                            enabled: !root.modelBusy
                            text: qsTr("Edit username")
                            onClicked: root.edit("username")
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            visible: root.activeEditor === "username"
                            spacing: 8
                            BodyText { text: qsTr("New username") }
                            TextField {
                                id: usernameField
                                objectName: "accountUsernameInput"
                                Layout.fillWidth: true
                                implicitHeight: 40
                                enabled: !root.modelBusy
                                Accessible.name: qsTr("New username")
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                AccountButton {
                                    objectName: "desktopSaveUsername"
                                    primary: true
                                    enabled: !root.modelBusy && usernameField.text.trim().length > 0
                                             && usernameField.text !== root.originalUsername
                                    text: qsTr("Save username")
                                    onClicked: root.modelCall("submitAction",
                                                              ["username", { "username": usernameField.text },
                                                               "", "", ""])
                                }
                                AccountButton {
                                    enabled: !root.modelBusy
                                    text: qsTr("Cancel")
                                    onClicked: root.discardEdits()
                                }
                            }
                        }
                    }

                    Card {
                        CardHeading { text: qsTr("Email address") }
                        Label {
                            objectName: "desktopCurrentEmail"
                            Layout.fillWidth: true
                            visible: root.activeEditor !== "email"
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAnywhere
                            font.pixelSize: 15
                            color: DesktopTheme.ink
                            text: root.textOf(root.profile["email"])
                        }
                        BodyText {
                            objectName: "desktopPendingEmail"
                            visible: root.textOf(root.profile["pending_email"]).length > 0
                            color: DesktopTheme.warning
                            text: qsTr("Pending verification: %1").arg(root.textOf(root.profile["pending_email"]))
                        }
                        AccountButton {
                            objectName: "desktopResendVerification"
                            visible: root.textOf(root.profile["pending_email"]).length > 0
                            enabled: !root.modelBusy
                            text: qsTr("Resend verification")
                            onClicked: root.modelCall("request", ["verification.resend", {}])
                        }
                        AccountButton {
                            objectName: "desktopEditEmail"
                            visible: root.activeEditor !== "email"
                            enabled: !root.modelBusy
                            text: qsTr("Edit email address")
                            onClicked: root.edit("email")
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            visible: root.activeEditor === "email"
                            spacing: 8
                            BodyText { text: qsTr("New email address") }
                            TextField {
                                id: emailField
                                objectName: "desktopNewEmail"
                                Layout.fillWidth: true
                                implicitHeight: 40
                                enabled: !root.modelBusy
                                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                                Accessible.name: qsTr("New email address")
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                AccountButton {
                                    objectName: "desktopSaveEmail"
                                    primary: true
                                    enabled: !root.modelBusy && emailField.text.trim().length > 0
                                             && emailField.text !== root.originalEmail
                                    text: qsTr("Save email address")
                                    onClicked: root.beginAction("email", {})
                                }
                                AccountButton {
                                    enabled: !root.modelBusy
                                    text: qsTr("Cancel")
                                    onClicked: root.discardEdits()
                                }
                            }
                        }
                    }

                    Card {
                        CardHeading { text: qsTr("Plan and billing") }
                        BodyText {
                            text: qsTr("Your VorlenFile plan works across your devices. Purchases and billing are managed on the website.")
                        }
                        AccountButton {
                            objectName: "accountWebsitePurchasing"
                            text: qsTr("Manage plan on the website")
                            onClicked: root.openWebsitePurchasing()
                        }
                    }
                }

                // Security.
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 16
                    visible: root.currentSection === "security" && root.readState === "ready"

                    Card {
                        CardHeading { text: qsTr("Password") }
                        BodyText { text: qsTr("Use a strong password that you do not use elsewhere.") }
                        AccountButton {
                            objectName: "desktopEditPassword"
                            visible: root.activeEditor !== "password"
                            enabled: !root.modelBusy && !root.hasSecretResult
                            text: qsTr("Change password")
                            onClicked: root.edit("password")
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            visible: root.activeEditor === "password"
                            spacing: 8
                            BodyText { text: qsTr("New password") }
                            SecretField {
                                id: newPasswordField
                                objectName: "desktopNewPassword"
                                enabled: !root.modelBusy
                                Accessible.name: qsTr("New password")
                            }
                            BodyText { text: qsTr("Confirm new password") }
                            SecretField {
                                id: confirmPasswordField
                                objectName: "desktopConfirmPassword"
                                enabled: !root.modelBusy
                                Accessible.name: qsTr("Confirm new password")
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                AccountButton {
                                    objectName: "desktopSavePassword"
                                    primary: true
                                    enabled: !root.modelBusy && newPasswordField.text.length > 0
                                             && newPasswordField.text === confirmPasswordField.text
                                    text: qsTr("Save password")
                                    onClicked: root.beginAction("password", {})
                                }
                                AccountButton {
                                    enabled: !root.modelBusy
                                    text: qsTr("Cancel")
                                    onClicked: root.discardEdits()
                                }
                            }
                        }
                    }

                    Card {
                        CardHeading { text: qsTr("Authenticator app") }
                        BodyText {
                            objectName: "desktopAuthenticatorStatus"
                            color: root.totpEnabled ? DesktopTheme.positive : DesktopTheme.muted
                            text: root.totpEnabled ? qsTr("Two-factor authentication is enabled.")
                                                   : qsTr("Add a second layer of protection to your account.")
                        }
                        AccountButton {
                            objectName: "desktopSetupAuthenticator"
                            visible: !root.totpEnabled && !root.hasSetupKey
                            enabled: !root.modelBusy && root.activeEditor.length === 0
                            text: qsTr("Set up authenticator")
                            onClicked: root.beginAction("mfa.enroll", {})
                        }
                        ColumnLayout {
                            objectName: "desktopEnrollmentPanel"
                            Layout.fillWidth: true
                            visible: root.hasSetupKey
                            spacing: 10
                            BodyText {
                                text: qsTr("Scan this code with your authenticator app, or enter the setup key manually.")
                            }
                            AccountQrCode {
                                objectName: "desktopEnrollmentQrCode"
                                Layout.alignment: Qt.AlignHCenter
                                Layout.preferredWidth: Math.min(200, bodyColumn.width - 36)
                                Layout.preferredHeight: Layout.preferredWidth
                                uri: root.textOf(root.enrollment["otpauth_uri"])
                            }
                            BodyText { text: qsTr("Manual setup key") }
                            TextField {
                                objectName: "desktopManualSetupKey"
                                Layout.fillWidth: true
                                implicitHeight: 40
                                readOnly: true
                                selectByMouse: true
                                text: root.textOf(root.enrollment["manual_entry_key"])
                                Accessible.name: qsTr("Manual authenticator setup key")
                            }
                            BodyText { text: qsTr("Authenticator code") }
                            SecretField {
                                id: enrollmentCodeField
                                objectName: "desktopEnrollmentCode"
                                inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhSensitiveData
                                                  | Qt.ImhNoPredictiveText
                                Accessible.name: qsTr("Authenticator code")
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                AccountButton {
                                    objectName: "desktopConfirmAuthenticator"
                                    primary: true
                                    enabled: !root.modelBusy && enrollmentCodeField.text.length > 0
                                    text: qsTr("Finish setup")
                                    onClicked: {
                                        if (root.modelCall("request", ["mfa.confirm",
                                                                       { "code": enrollmentCodeField.text }]))
                                            enrollmentCodeField.wipe()
                                    }
                                }
                                AccountButton {
                                    objectName: "desktopCancelAuthenticator"
                                    enabled: !root.modelBusy
                                    text: qsTr("Cancel setup")
                                    onClicked: root.discardEdits()
                                }
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            visible: root.totpEnabled
                            spacing: 10
                            BodyText {
                                objectName: "desktopUnusedRecoveryCodes"
                                text: qsTr("Unused recovery codes: %1").arg(
                                          root.numberOr(root.security["unused_recovery_code_count"], 0))
                            }
                            AccountButton {
                                objectName: "desktopRegenerateCodes"
                                enabled: !root.modelBusy && !root.hasSecretResult
                                         && root.activeEditor.length === 0
                                text: qsTr("Generate new recovery codes")
                                onClicked: root.beginAction("mfa.recovery", {})
                            }
                            AccountButton {
                                objectName: "desktopDisableAuthenticator"
                                danger: true
                                enabled: !root.modelBusy && !root.hasSecretResult
                                         && root.activeEditor.length === 0
                                text: qsTr("Disable two-factor authentication")
                                onClicked: root.beginAction("mfa.disable", {})
                            }
                        }
                    }

                    Card {
                        objectName: "desktopRecoveryCodesCard"
                        visible: root.recoveryCodes.length > 0
                        CardHeading { text: qsTr("Save your recovery codes") }
                        BodyText {
                            text: qsTr("Each code can be used once. Keep these somewhere private before leaving this screen.")
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            AccountButton {
                                objectName: "desktopCopyRecoveryCodes"
                                enabled: root.appActive && !root.recoveryCodesExportBusy
                                text: qsTr("Copy all")
                                onClicked: root.copyRecoveryCodes()
                            }
                            AccountButton {
                                objectName: "desktopDownloadRecoveryCodes"
                                enabled: root.appActive && !root.recoveryCodesExportBusy
                                text: qsTr("Download")
                                onClicked: root.downloadRecoveryCodes()
                            }
                        }
                        BodyText {
                            objectName: "desktopRecoveryCodesMessage"
                            visible: root.recoveryCodesMessage.length > 0
                            color: root.recoveryCodesActionError ? DesktopTheme.danger : DesktopTheme.positive
                            text: root.recoveryCodesMessage
                        }
                        TextArea {
                            id: recoveryCodesArea
                            objectName: "desktopRecoveryCodes"
                            Layout.fillWidth: true
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            wrapMode: TextEdit.WrapAnywhere
                            selectionColor: root.accentColor
                            color: DesktopTheme.ink
                            opacity: root.appActive ? 1 : 0
                            Accessible.ignored: !root.appActive
                            Accessible.name: qsTr("Recovery codes")
                            text: root.recoveryCodes.map(function(code) {
                                return root.textOf(code)
                            }).join("\n")
                            background: Rectangle {
                                radius: 8
                                color: DesktopTheme.inset
                            }
                        }
                        AccountButton {
                            objectName: "desktopSavedRecoveryCodes"
                            primary: true
                            enabled: !root.recoveryCodesExportBusy
                            text: qsTr("I saved these codes")
                            onClicked: {
                                root.modelCall("clearSensitive", [])
                                root.modelCall("refresh", ["mfa.status"])
                            }
                        }
                    }
                }

                // Sessions.
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 16
                    visible: root.currentSection === "sessions" && root.readState === "ready"

                    Card {
                        objectName: "desktopSessionsWarning"
                        visible: root.sessionInfo["complete"] === false
                                 || root.sessionInfo["truncated"] === true
                        borderColor: DesktopTheme.warningLine
                        BodyText {
                            color: DesktopTheme.warning
                            text: root.sessionInfo["truncated"] === true
                                  ? qsTr("The most recent sessions are shown. Revoke old sessions and refresh to see more.")
                                  : qsTr("Some regions are unavailable. Refresh to check for more sessions.")
                        }
                    }
                    Card {
                        objectName: "desktopSessionsEmpty"
                        visible: root.sessions.length === 0
                        BodyText {
                            text: root.sessionInfo["complete"] === false
                                  ? qsTr("No sessions were returned from the available regions.")
                                  : qsTr("No active sessions were found.")
                        }
                    }
                    Repeater {
                        model: root.sessions
                        delegate: Card {
                            id: sessionCard
                            required property var modelData
                            required property int index
                            readonly property var session: root.objectOf(modelData)
                            readonly property real lastSeen: root.numberOr(session["last_seen_at"], 0)
                            objectName: "desktopSession_" + index
                            CardHeading {
                                text: sessionCard.session["current"] === true ? qsTr("This device")
                                                                               : qsTr("Signed-in device")
                            }
                            Label {
                                Layout.fillWidth: true
                                textFormat: Text.PlainText
                                wrapMode: Text.WrapAnywhere
                                color: DesktopTheme.muted
                                font.pixelSize: 13
                                text: root.textOf(sessionCard.session["user_agent"]).length > 0
                                      ? root.textOf(sessionCard.session["user_agent"])
                                      : qsTr("Device information unavailable")
                            }
                            BodyText {
                                text: qsTr("Region: %1").arg(
                                          root.textOf(sessionCard.session["region"]).length > 0
                                          ? root.textOf(sessionCard.session["region"]) : qsTr("Unknown"))
                            }
                            BodyText {
                                objectName: "desktopSessionLastActive"
                                text: sessionCard.lastSeen > 0
                                      ? qsTr("Last active: %1").arg(
                                            new Date(sessionCard.lastSeen * 1000).toLocaleString(
                                                Qt.locale(), Locale.ShortFormat))
                                      : qsTr("Last activity unavailable")
                            }
                            AccountButton {
                                objectName: "desktopRevokeSession_" + sessionCard.index
                                danger: true
                                enabled: !root.modelBusy
                                         && root.textOf(sessionCard.session["id"]).length > 0
                                         && root.textOf(sessionCard.session["region"]).length > 0
                                text: sessionCard.session["current"] === true ? qsTr("Sign out this device")
                                                                               : qsTr("Revoke session")
                                onClicked: root.beginAction("sessions.revoke", {
                                    "region": root.textOf(sessionCard.session["region"]),
                                    "session_id": root.textOf(sessionCard.session["id"])
                                })
                            }
                        }
                    }
                    AccountButton {
                        objectName: "desktopRefreshSessions"
                        enabled: !root.modelBusy
                        text: qsTr("Refresh sessions")
                        onClicked: root.refresh()
                    }
                }

                // Global settings.
                AccountGlobalSettings {
                    objectName: "desktopAccountGlobalSettings"
                    Layout.fillWidth: true
                    visible: root.currentSection === "settings"
                    account: root.account
                    textColor: DesktopTheme.ink
                    mutedColor: DesktopTheme.muted
                    surfaceColor: DesktopTheme.raised
                    borderColor: DesktopTheme.line
                    accentColor: root.accentColor
                    actionColor: DesktopTheme.action
                    positiveColor: DesktopTheme.positive
                    controlBorderColor: DesktopTheme.control
                    errorColor: DesktopTheme.danger
                }

                // Delete account.
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 16
                    visible: root.currentSection === "deletion"

                    Card {
                        borderColor: DesktopTheme.dangerLine
                        CardHeading {
                            color: DesktopTheme.danger
                            text: qsTr("Permanently delete your account")
                        }
                        BodyText {
                            text: qsTr("Deletion removes your account and owned data, including owned team data. Final usage billing must be settled. Unused subscription time is not refunded.")
                        }
                    }
                    Card {
                        BodyText {
                            objectName: "accountDeletionStatus"
                            color: DesktopTheme.ink
                            text: {
                                if (root.readState === "loading" || root.readState === "idle")
                                    return qsTr("Checking deletion availability…")
                                if (root.readState === "error")
                                    return root.readError.length > 0 ? root.readError
                                        : qsTr("Deletion status could not be loaded. Refresh to try again.")
                                if (root.awaitingEmail)
                                    return qsTr("Check your email to confirm deletion. Your account remains available until you confirm. Keep the email to check progress afterward.")
                                if (root.deletionState === "awaiting_confirmation" && root.validDeletionRequestState)
                                    return qsTr("Your confirmation link has expired. Review the impact and request a new email.")
                                if (root.deletionState === "awaiting_payment")
                                    return qsTr("Deletion is waiting for final payment. Check your email for any required action.")
                                if (root.deletionState === "billing_finalizing"
                                        || root.deletionAction === "billing_finalizing")
                                    return qsTr("Final usage billing is being settled before deletion. Use your confirmation email to check progress.")
                                if (root.deletionPending)
                                    return qsTr("Account deletion is in progress. It has not completed yet. Use your confirmation email to check progress.")
                                if (root.deletionAction === "migration_active")
                                    return qsTr("Your account is moving regions. Deletion will be available after the move finishes.")
                                if (root.deletionAction === "manage_billing")
                                    return qsTr("Your account needs billing assistance before deletion can continue. Contact support for help.")
                                if (root.deletionAction === "waiting_for_subscription_end")
                                    return qsTr("Subscription cancellation is still processing. Refresh the status after it finishes.")
                                if (!root.deletionReady)
                                    return qsTr("Deletion is currently unavailable. Refresh the status or contact support for help.")
                                if (root.deletionReviewChanged)
                                    return qsTr("Account details changed. Review the updated impact before requesting confirmation.")
                                return qsTr("Review what will be removed, then request your confirmation email.")
                            }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            AccountButton {
                                objectName: "accountDeletionRefresh"
                                enabled: !root.modelBusy
                                text: qsTr("Refresh status")
                                onClicked: {
                                    deletionAcknowledgement.checked = false
                                    root.refresh()
                                }
                            }
                            AccountButton {
                                objectName: "accountDeletionSupport"
                                visible: root.deletionNeedsSupport
                                text: qsTr("Contact support")
                                onClicked: root.openSupport()
                            }
                        }
                    }
                    Card {
                        id: impactCard
                        objectName: "accountDeletionImpact"
                        visible: root.deletionReady
                        readonly property var impact: root.objectOf(root.deletion["impact"])
                        CardHeading { text: qsTr("What will be removed") }
                        BodyText {
                            objectName: "accountDeletionImpactText"
                            color: DesktopTheme.ink
                            text: impactCard.impact["personal_vaults"] === 0
                                  && impactCard.impact["owned_teams"] === 0
                                  ? qsTr("No owned vaults or teams were found.")
                                  : qsTr("Personal vaults: %1\nOwned teams: %2\nTeam vaults: %3\nTeam members losing access: %4")
                                    .arg(impactCard.impact["personal_vaults"])
                                    .arg(impactCard.impact["owned_teams"])
                                    .arg(impactCard.impact["owned_team_vaults"])
                                    .arg(impactCard.impact["owned_team_members"])
                        }
                        ToggleSwitch {
                            id: deletionAcknowledgement
                            objectName: "accountDeletionAcknowledgement"
                            Layout.fillWidth: true
                            enabled: root.deletionReady && !root.modelBusy
                            accentColor: root.accentColor
                            text: qsTr("I understand that deletion is permanent")
                            supportingText: qsTr("You will confirm through email before deletion starts.")
                            Accessible.description: supportingText
                        }
                        AccountButton {
                            objectName: "accountDeletionRequest"
                            danger: true
                            enabled: root.deletionReady && deletionAcknowledgement.checked && !root.modelBusy
                            text: qsTr("Send deletion confirmation")
                            onClicked: root.beginAction("deletion.request", {})
                        }
                    }
                    Card {
                        objectName: "accountDeletionFailure"
                        visible: root.feedback["operation"] === "deletion.request"
                                 && root.feedback["ok"] !== true && !root.modelBusy
                        BodyText {
                            color: DesktopTheme.danger
                            text: root.textOf(root.feedback["message"]).length > 0
                                  ? root.textOf(root.feedback["message"])
                                  : qsTr("The deletion request could not be completed. Refresh the status before trying again.")
                        }
                    }
                }
            }
        }
    }

    ConfirmActionDialog {
        id: discardDialog
        objectName: "desktopAccountDiscardDialog"
        // Taken when the dialog opens: closing clears pendingLeave before confirmed() arrives.
        property var heldLeave: null
        parent: Overlay.overlay
        focus: true
        closePolicy: Popup.CloseOnEscape
        width: Math.min(440, (parent ? parent.width : 472) - 32)
        x: Math.round(((parent ? parent.width : width) - width) / 2)
        y: Math.round(((parent ? parent.height : height) - height) / 2)
        destructive: true
        titleText: root.hasSecretResult ? qsTr("Leave without saving your codes?")
                                        : qsTr("Discard unsaved changes?")
        messageText: root.hasSecretResult
                     ? qsTr("Authenticator setup keys and recovery codes will be cleared when you leave.")
                     : qsTr("Your changes have not been saved.")
        confirmText: qsTr("Discard changes")
        cancelText: qsTr("Keep editing")
        onAboutToShow: heldLeave = root.pendingLeave
        onClosed: root.pendingLeave = null
        onCancelled: heldLeave = null
        onConfirmed: {
            const callback = heldLeave
            heldLeave = null
            root.pendingLeave = null
            root.discardEdits()
            if (typeof callback === "function")
                callback()
        }
    }

    Popup {
        id: verificationDialog
        objectName: "desktopAccountVerificationDialog"
        parent: Overlay.overlay
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        property string method: "password"
        readonly property bool typed: root.requirements["typed"] === true
        readonly property bool showPassword: root.requirementsReady
                                             && (root.requirements["password"] === true
                                                 || (typed && method === "password"))
        readonly property bool showMethods: root.requirementsReady
                                            && (root.requirements["secondFactor"] === true || typed)
                                            && root.requirementMethods.length > 1
        readonly property bool showCode: root.requirementsReady
                                         && (root.requirements["secondFactor"] === true
                                             || (typed && method !== "password"))
        readonly property real windowHeight: parent ? parent.height : 632
        width: Math.min(480, (parent ? parent.width : 512) - 32)
        height: Math.min(implicitHeight, windowHeight - 32)
        x: Math.round(((parent ? parent.width : width) - width) / 2)
        y: Math.round(((parent ? parent.height : height) - height) / 2)
        padding: 20
        onClosed: {
            currentPasswordField.wipe()
            authenticationCodeField.wipe()
            root.pendingAction = ""
            root.pendingTarget = ({})
            root.pendingDeletionPreview = ""
        }
        Overlay.modal: Rectangle { color: DesktopTheme.overlay }
        background: Rectangle {
            radius: 14
            color: DesktopTheme.raised
            border.width: 1
            border.color: DesktopTheme.control
        }
        contentItem: Flickable {
            implicitHeight: verificationColumn.implicitHeight
            contentHeight: verificationColumn.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: verificationColumn
                width: parent.width
                spacing: 14

                Label {
                    objectName: "desktopAccountVerificationTitle"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.pixelSize: 19
                    font.bold: true
                    color: DesktopTheme.ink
                    text: ({
                        "email": qsTr("Verify email change"),
                        "password": qsTr("Verify password change"),
                        "mfa.enroll": qsTr("Set up authenticator"),
                        "mfa.recovery": qsTr("Replace recovery codes"),
                        "mfa.disable": qsTr("Disable two-factor authentication"),
                        "sessions.revoke": qsTr("Sign out this session"),
                        "deletion.request": qsTr("Confirm your identity")
                    })[root.pendingAction] || qsTr("Verify this change")
                }
                BodyText {
                    text: root.pendingAction === "deletion.request"
                          ? qsTr("After verification, we will email a confirmation link. Deletion does not start until you confirm it.")
                          : (root.pendingAction === "mfa.recovery"
                             ? qsTr("Previously issued recovery codes stop working when new codes are generated. Verify your identity to continue.")
                             : qsTr("Use your account credentials to continue."))
                }
                BodyText {
                    objectName: "desktopAccountVerificationStatus"
                    visible: !root.requirementsReady
                    color: root.promptUnavailable ? DesktopTheme.danger : DesktopTheme.muted
                    text: {
                        const error = root.textOf(root.readErrors[root.promptReadOperation])
                        if (error.length > 0)
                            return error
                        if (root.promptUnavailable)
                            return qsTr("Account security or eligibility could not be verified. Refresh to try again.")
                        return root.pendingAction === "deletion.request"
                               ? qsTr("Refreshing deletion availability…")
                               : qsTr("Checking your security settings…")
                    }
                }
                AccountButton {
                    objectName: "desktopAccountVerificationRetry"
                    visible: !root.requirementsReady && root.promptUnavailable
                    text: qsTr("Try again")
                    onClicked: root.modelCall("refresh", [root.promptReadOperation])
                }
                BodyText {
                    visible: verificationDialog.showPassword
                    text: qsTr("Current password")
                }
                SecretField {
                    id: currentPasswordField
                    objectName: "accountCurrentPassword"
                    visible: verificationDialog.showPassword
                    Accessible.name: qsTr("Current password")
                    onAccepted: if (submitButton.enabled) root.submitVerification()
                }
                BodyText {
                    visible: verificationDialog.showMethods
                    text: qsTr("Verification method")
                }
                Flow {
                    Layout.fillWidth: true
                    visible: verificationDialog.showMethods
                    spacing: 8
                    Repeater {
                        model: root.requirementMethods
                        delegate: AccountButton {
                            required property var modelData
                            objectName: "desktopAccountMethod_" + modelData
                            primary: verificationDialog.method === modelData
                            text: modelData === "totp" ? qsTr("Authenticator code")
                                  : (modelData === "recovery_code" ? qsTr("Recovery code")
                                                                   : qsTr("Password"))
                            onClicked: {
                                verificationDialog.method = modelData
                                authenticationCodeField.wipe()
                                if (verificationDialog.typed)
                                    currentPasswordField.wipe()
                            }
                        }
                    }
                }
                BodyText {
                    visible: verificationDialog.showCode
                    text: verificationDialog.method === "recovery_code" ? qsTr("Recovery code")
                                                                        : qsTr("Authenticator code")
                }
                SecretField {
                    id: authenticationCodeField
                    objectName: "desktopAccountAuthenticationCode"
                    visible: verificationDialog.showCode
                    Accessible.name: verificationDialog.method === "recovery_code"
                                     ? qsTr("Recovery code") : qsTr("Authenticator code")
                    onAccepted: if (submitButton.enabled) root.submitVerification()
                }
                RowLayout {
                    Layout.fillWidth: true
                    Item { Layout.fillWidth: true }
                    AccountButton {
                        objectName: "desktopAccountVerifyCancel"
                        text: qsTr("Cancel")
                        onClicked: verificationDialog.close()
                    }
                    AccountButton {
                        id: submitButton
                        objectName: "desktopAccountVerifySubmit"
                        readonly property bool dangerous: ["deletion.request", "sessions.revoke",
                                                           "mfa.disable"].indexOf(root.pendingAction) >= 0
                        danger: dangerous
                        primary: !dangerous
                        enabled: root.requirementsReady && !root.modelBusy
                                 && (!currentPasswordField.visible || currentPasswordField.text.length > 0)
                                 && (!authenticationCodeField.visible
                                     || authenticationCodeField.text.length > 0)
                        text: root.pendingAction === "deletion.request" ? qsTr("Send confirmation email")
                              : (root.pendingAction === "sessions.revoke" ? qsTr("Revoke access")
                                 : (root.pendingAction === "mfa.disable" ? qsTr("Disable two-factor")
                                                                         : qsTr("Confirm change")))
                        onClicked: root.submitVerification()
                    }
                }
            }
        }
    }
}
