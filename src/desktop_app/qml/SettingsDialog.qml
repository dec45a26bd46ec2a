import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Settings of this device and the account: a grid of section cards, one section sliding over it
// at a time. Each control calls its controller setter and binds back to the controller, so it
// shows the stored or agent-confirmed value; only the account section holds unsaved state.
Popup {
    id: dialog

    required property var controller
    property color accentColor: DesktopTheme.accent
    property string section: ""
    property bool sectionOpen: false
    property var originatingCard: null
    property string deviceError: ""
    property string appearanceError: ""
    property var focusAfterSlide: null

    readonly property bool deviceDefaults: controller.appSettingPreventSleepDuringTransfers === true
                                           && controller.appSettingVaultSyncPauseOnEmptyScan === true
    readonly property bool deviceBusy: controller.appSettingPreventSleepBusy === true
                                       || controller.appSettingVaultSyncPauseBusy === true
    readonly property bool agentReady: controller.agentReady === true
    readonly property bool accountOpen: sectionOpen && section === "account"
    readonly property bool accountDirty: accountOpen && accountPages.dirty === true
    readonly property bool accountPromptOpen: accountOpen && accountPages.modalPromptOpen === true
    readonly property bool slideRunning: drawerSlide.running
    readonly property real parentWidth: parent ? parent.width : 880
    readonly property real parentHeight: parent ? parent.height : 600
    readonly property string deviceFailure: deviceError.length > 0
                                            ? deviceError : textOf(controller.vaultSyncError)
    readonly property string themeValue: controller.appSettingTheme === "light"
                                         || controller.appSettingTheme === "dark"
                                         ? controller.appSettingTheme : "system"

    function textOf(value) {
        return typeof value === "string" ? value : ""
    }

    function sectionTitle(name) {
        if (name === "performance")
            return qsTr("Performance")
        if (name === "device")
            return qsTr("Device behavior")
        if (name === "account")
            return qsTr("Account")
        if (name === "appearance")
            return qsTr("Appearance")
        return qsTr("Advanced")
    }

    function openSection(name, card) {
        section = name
        originatingCard = card === undefined ? null : card
        sectionOpen = true
        sectionScroll.contentItem.contentY = 0
        backButton.forceActiveFocus(Qt.OtherFocusReason)
    }

    function goBack() {
        if (section === "account")
            accountPages.requestLeave(finishBack)
        else
            finishBack()
    }

    function finishBack() {
        performance.cancelEditing()
        sectionOpen = false
        // The grid takes focus once the drawer has slid out and it takes input again.
        focusAfterSlide = originatingCard
        if (!drawerSlide.running)
            focusReturningCard()
    }

    function focusReturningCard() {
        const card = focusAfterSlide
        focusAfterSlide = null
        if (card)
            card.forceActiveFocus(Qt.OtherFocusReason)
    }

    function requestClose() {
        if (accountOpen)
            accountPages.requestLeave(function() { dialog.close() })
        else
            dialog.close()
    }

    function resetDevice() {
        deviceError = ""
        if (controller.appSettingPreventSleepDuringTransfers !== true
                && !controller.setAppSettingPreventSleepDuringTransfers(true))
            deviceError = qsTr("Could not save device settings. Try again.")
        if (controller.appSettingVaultSyncPauseOnEmptyScan !== true
                && !controller.setAppSettingVaultSyncPauseOnEmptyScan(true))
            deviceError = qsTr("Could not save device settings. Try again.")
        preventSleepRow.focusSwitch()
    }

    function revealCard(card) {
        if (!card)
            return
        const flick = cardsScroll.contentItem
        const top = card.mapToItem(flick.contentItem, 0, 0).y
        const bottom = top + card.height
        const largest = Math.max(0, flick.contentHeight - flick.height)
        if (top < flick.contentY)
            flick.contentY = Math.max(0, top)
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(largest, bottom - flick.height)
    }

    function applyDeviceResult(ok) {
        deviceError = ok ? "" : qsTr("Could not save device settings. Try again.")
    }

    objectName: "appSettingsDialog"
    modal: true
    // An outside press closes the dialog unless account edits are unsaved; those go through the
    // guard below instead.
    closePolicy: accountDirty ? Popup.NoAutoClose : Popup.CloseOnPressOutside
    padding: 0
    margins: 16
    width: Math.min(880, Math.max(1, parentWidth - 32))
    // 600 high, or as high as the card grid needs where the window has the room: at 600 the
    // third row of cards was cut by the frame.
    readonly property real gridFitHeight: 56 + 94 + 1 + cardGrid.implicitHeight + 48 + 1
                                          + footerRow.implicitHeight + 32
    height: Math.min(Math.max(600, gridFitHeight), Math.max(1, parentHeight - 32))
    x: Math.round((parentWidth - width) / 2)
    y: Math.round((parentHeight - height) / 2)

    Overlay.modal: Rectangle {
        color: DesktopTheme.overlay
    }

    background: Rectangle {
        radius: 18
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line
    }

    onAboutToShow: {
        sectionOpen = false
        section = ""
        deviceError = ""
        appearanceError = ""
        performance.syncConfirmedValues()
    }
    onOpened: performanceCard.forceActiveFocus(Qt.OtherFocusReason)
    onAboutToHide: performance.cancelEditing()
    onClosed: {
        sectionOpen = false
        performance.syncConfirmedValues()
    }

    Shortcut {
        sequence: "Escape"
        enabled: dialog.opened && !dialog.accountPromptOpen
        context: Qt.WindowShortcut
        onActivated: {
            if (dialog.sectionOpen)
                dialog.goBack()
            else
                dialog.requestClose()
        }
    }

    // The modal overlay takes outside presses before any handler inside the dialog sees them;
    // with unsaved account edits (no automatic closing then) the overlay's own press signal for
    // this dialog asks first instead.
    Overlay.onPressed: {
        if (dialog.accountDirty && !dialog.accountPromptOpen)
            dialog.requestClose()
    }

    component SectionCard: CommandButton {
        id: card

        required property string sectionName
        required property string description
        required property string iconName
        property color categoryColor: dialog.accentColor
        readonly property bool narrow: width < 340
        readonly property bool shortDialog: dialog.height < 560

        implicitWidth: 320
        implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
        accentColor: categoryColor
        Layout.fillWidth: true
        Layout.preferredWidth: 320
        Layout.minimumHeight: shortDialog ? 112 : 120
        Layout.preferredHeight: Math.max(shortDialog ? 112 : 120, implicitHeight)
        leftPadding: narrow ? 16 : 20
        rightPadding: narrow ? 16 : 20
        topPadding: 18
        bottomPadding: 18
        focusPolicy: Qt.StrongFocus
        Accessible.description: description
        onActiveFocusChanged: {
            if (activeFocus && !dialog.sectionOpen)
                dialog.revealCard(card)
        }
        onClicked: dialog.openSection(sectionName, card)

        contentItem: RowLayout {
            spacing: card.narrow ? 12 : 16

            Rectangle {
                objectName: "settingsCardIconTile"
                readonly property real side: card.narrow ? 44 : 56
                Layout.preferredWidth: side
                Layout.preferredHeight: side
                radius: 13
                color: Qt.rgba(card.categoryColor.r, card.categoryColor.g, card.categoryColor.b, 0.12)
                border.width: 1
                border.color: Qt.rgba(card.categoryColor.r, card.categoryColor.g,
                                      card.categoryColor.b, 0.35)

                Image {
                    objectName: "settingsCardIcon"
                    readonly property real side: parent.side < 50 ? 26 : 32
                    anchors.centerIn: parent
                    width: side
                    height: side
                    sourceSize.width: side * Screen.devicePixelRatio
                    sourceSize.height: side * Screen.devicePixelRatio
                    source: DesktopTheme.iconSource("qrc:/qml/assets/settings-" + card.iconName + ".svg")
                    Accessible.ignored: true
                }
            }

            Rectangle {
                objectName: "settingsCardDivider"
                Layout.preferredWidth: 1
                Layout.preferredHeight: 52
                color: DesktopTheme.line
            }

            ColumnLayout {
                objectName: "settingsCardLabels"
                Layout.fillWidth: true
                spacing: 6

                Label {
                    objectName: "settingsCardTitle"
                    Layout.fillWidth: true
                    text: card.text
                    color: DesktopTheme.ink
                    font.pixelSize: 18
                    font.bold: true
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: "settingsCardDescription"
                    Layout.fillWidth: true
                    text: card.description
                    color: DesktopTheme.muted
                    font.pixelSize: 13
                    font.bold: false
                    wrapMode: Text.Wrap
                }
            }

            Image {
                objectName: "settingsCardChevron"
                Layout.preferredWidth: 14
                Layout.preferredHeight: 14
                sourceSize.width: 14 * Screen.devicePixelRatio
                sourceSize.height: 14 * Screen.devicePixelRatio
                source: DesktopTheme.iconSource("qrc:/qml/assets/chevron-down.svg")
                rotation: -90
                Accessible.ignored: true
            }
        }

        background: Rectangle {
            radius: 14
            color: card.down ? DesktopTheme.pressed
                             : (card.hovered ? DesktopTheme.hover : DesktopTheme.raised)
            border.width: card.activeFocus ? 2 : 1
            border.color: card.activeFocus || card.hovered ? card.categoryColor : DesktopTheme.control
        }
    }

    // A switch that shows `value` and reports the user's wish; it binds back to `value` at once,
    // so it moves only when the stored value does.
    component SwitchRow: ColumnLayout {
        id: switchRow
        property string switchName
        property string title
        property string supporting
        property bool value: false
        property bool switchEnabled: true
        signal userToggled(bool wanted)

        function focusSwitch() {
            toggle.forceActiveFocus(Qt.OtherFocusReason)
        }

        Layout.fillWidth: true
        spacing: 4

        ToggleSwitch {
            id: toggle
            objectName: switchRow.switchName
            Layout.fillWidth: true
            text: switchRow.title
            supportingText: switchRow.supporting
            accentColor: dialog.accentColor
            checked: switchRow.value
            enabled: switchRow.switchEnabled
            Accessible.description: switchRow.supporting
            onToggled: {
                const wanted = checked
                switchRow.userToggled(wanted)
                checked = Qt.binding(function() { return switchRow.value })
            }
        }
    }

    contentItem: ColumnLayout {
        spacing: 0

        Item {
            objectName: "settingsBrandStrip"
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            visible: !dialog.sectionOpen

            Row {
                x: 24
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                Image {
                    objectName: "settingsBrandLogo"
                    width: 32
                    height: 32
                    fillMode: Image.PreserveAspectFit
                    source: "qrc:/qml/assets/vorlenfile-logo.png"
                    Accessible.ignored: true
                }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "VorlenFile"
                    color: DesktopTheme.ink
                    font.pixelSize: 20
                    font.bold: true
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: DesktopTheme.line
            }
        }

        Item {
            objectName: "settingsHeader"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(94, headerColumn.implicitHeight + 32)

            ColumnLayout {
                id: headerColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12

                    CommandButton {
                        id: backButton
                        objectName: "settingsBack"
                        visible: dialog.sectionOpen
                        variant: "ghost"
                        compact: true
                        accentColor: dialog.accentColor
                        text: qsTr("‹ Back")
                        onClicked: dialog.goBack()
                    }
                    Label {
                        objectName: "settingsTitle"
                        Layout.fillWidth: true
                        text: dialog.sectionOpen ? dialog.sectionTitle(dialog.section) : qsTr("Settings")
                        color: DesktopTheme.ink
                        font.pixelSize: dialog.sectionOpen ? 22 : 28
                        font.bold: true
                        elide: Text.ElideRight
                    }
                }
                Label {
                    objectName: "settingsDescription"
                    Layout.fillWidth: true
                    color: DesktopTheme.muted
                    font.pixelSize: dialog.sectionOpen ? 12 : 13
                    wrapMode: Text.Wrap
                    text: {
                        if (dialog.sectionOpen && dialog.section === "performance")
                            return qsTr("Share CPU and memory across Vorlen Transfer, Vault and Vault Sync. Resources are used as needed.")
                        if (dialog.sectionOpen && dialog.section === "account")
                            return qsTr("Manage your profile, security and sessions here. Purchases and billing stay on the website.")
                        return qsTr("Device preferences stay on this computer. Purchases and billing stay on the website.")
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: DesktopTheme.line
        }

        Item {
            id: viewport
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            ScrollView {
                id: cardsScroll
                objectName: "settingsCardsScroll"
                anchors.fill: parent
                padding: 24
                contentWidth: availableWidth
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                ScrollBar.vertical.policy: ScrollBar.AsNeeded
                enabled: !dialog.sectionOpen && !dialog.slideRunning
                // Under an open section it is covered whole; hidden, Tab cannot reach it either.
                visible: !dialog.sectionOpen || dialog.slideRunning

                GridLayout {
                    id: cardGrid
                    objectName: "settingsCardGrid"
                    width: cardsScroll.availableWidth
                    columns: width >= 680 ? 2 : 1
                    columnSpacing: 16
                    rowSpacing: 16

                    SectionCard {
                        id: performanceCard
                        objectName: "settingsPerformanceCard"
                        sectionName: "performance"
                        iconName: "performance"
                        text: qsTr("Performance")
                        description: qsTr("CPU and memory for your transfers")
                    }
                    SectionCard {
                        objectName: "settingsDeviceCard"
                        sectionName: "device"
                        iconName: "device"
                        categoryColor: DesktopTheme.info
                        text: qsTr("Device behavior")
                        description: qsTr("Sleep prevention and Sync safety")
                    }
                    SectionCard {
                        objectName: "settingsAccountCard"
                        sectionName: "account"
                        iconName: "account"
                        categoryColor: DesktopTheme.accent
                        text: qsTr("Account")
                        description: qsTr("Profile, security and account access")
                    }
                    SectionCard {
                        objectName: "settingsAdvancedCard"
                        sectionName: "advanced"
                        iconName: "advanced"
                        categoryColor: DesktopTheme.accent
                        text: qsTr("Advanced")
                        description: qsTr("Independent verification options")
                    }
                    SectionCard {
                        objectName: "settingsAppearanceCard"
                        sectionName: "appearance"
                        iconName: "device"
                        text: qsTr("Appearance")
                        description: qsTr("System, light or dark on this device")
                    }
                }
            }

            Rectangle {
                id: drawer
                objectName: "settingsSectionDrawer"
                width: viewport.width
                height: viewport.height
                x: dialog.sectionOpen ? 0 : -width
                color: DesktopTheme.surface
                visible: dialog.sectionOpen || drawerSlide.running
                enabled: dialog.sectionOpen

                Behavior on x {
                    enabled: dialog.opened
                    NumberAnimation {
                        id: drawerSlide
                        duration: 200
                        easing.type: Easing.OutCubic
                        onRunningChanged: {
                            if (!running && dialog.focusAfterSlide)
                                Qt.callLater(dialog.focusReturningCard)
                        }
                    }
                }

                DesktopAccountSettings {
                    id: accountPages
                    anchors.fill: parent
                    anchors.margins: 24
                    visible: dialog.accountOpen
                    account: dialog.controller.account
                    connectionReady: dialog.agentReady
                    recoveryCodesExportBusy: dialog.controller.recoveryCodesExportBusy === true
                    recoveryCodesMessage: dialog.textOf(dialog.controller.recoveryCodesMessage)
                    recoveryCodesActionError: dialog.controller.recoveryCodesActionError === true
                    accentColor: dialog.accentColor
                    onCopyRecoveryCodes: dialog.controller.copyRecoveryCodes()
                    onDownloadRecoveryCodes: dialog.controller.downloadRecoveryCodes()
                    onOpenWebsitePurchasing: dialog.controller.openBilling()
                    onOpenSupport: dialog.controller.openAccountSupport()
                }

                ScrollView {
                    id: sectionScroll
                    objectName: "settingsSectionScroll"
                    anchors.fill: parent
                    anchors.margins: 24
                    visible: !dialog.accountOpen
                    contentWidth: availableWidth
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                    ColumnLayout {
                        width: sectionScroll.availableWidth
                        spacing: 18

                        TransferPerformanceSettings {
                            id: performance
                            objectName: "transferPerformanceSettings"
                            Layout.fillWidth: true
                            controller: dialog.controller
                            visible: dialog.section === "performance"
                                     && dialog.controller.transferResourcesSupported === true
                        }
                        Label {
                            objectName: "settingsPerformanceUnavailable"
                            Layout.fillWidth: true
                            visible: dialog.section === "performance"
                                     && dialog.controller.transferResourcesSupported !== true
                            text: qsTr("Performance settings are unavailable while reconnecting.")
                            color: DesktopTheme.muted
                            wrapMode: Text.Wrap
                        }

                        ColumnLayout {
                            Layout.fillWidth: true
                            visible: dialog.section === "device"
                            spacing: 22

                            SwitchRow {
                                id: preventSleepRow
                                switchName: "settingsPreventSleep"
                                title: qsTr("Prevent sleep during transfers")
                                supporting: qsTr("Keep this computer awake during Vorlen Transfer and Vault uploads or downloads. Vault Sync is not included.")
                                value: dialog.controller.appSettingPreventSleepDuringTransfers === true
                                switchEnabled: dialog.agentReady && !dialog.deviceBusy
                                onUserToggled: function(wanted) {
                                    dialog.applyDeviceResult(
                                        dialog.controller.setAppSettingPreventSleepDuringTransfers(wanted) === true)
                                }
                            }
                            SwitchRow {
                                switchName: "settingsSyncSafety"
                                title: qsTr("Review empty sync folder scans")
                                supporting: qsTr("Pause when a previously synced folder suddenly scans as empty.")
                                value: dialog.controller.appSettingVaultSyncPauseOnEmptyScan === true
                                switchEnabled: dialog.agentReady && !dialog.deviceBusy
                                onUserToggled: function(wanted) {
                                    dialog.applyDeviceResult(
                                        dialog.controller.setAppSettingVaultSyncPauseOnEmptyScan(wanted) === true)
                                }
                            }
                            CommandButton {
                                objectName: "settingsDeviceReset"
                                variant: "ghost"
                                accentColor: dialog.accentColor
                                visible: !dialog.deviceDefaults
                                enabled: dialog.agentReady && !dialog.deviceBusy
                                text: qsTr("Reset to defaults")
                                onClicked: dialog.resetDevice()
                            }
                            Label {
                                objectName: "settingsDeviceError"
                                Layout.fillWidth: true
                                visible: text.length > 0
                                text: dialog.deviceFailure
                                textFormat: Text.PlainText
                                color: DesktopTheme.danger
                                wrapMode: Text.Wrap
                                Accessible.role: Accessible.AlertMessage
                            }
                        }

                        ColumnLayout {
                            Layout.fillWidth: true
                            visible: dialog.section === "advanced"
                            spacing: 20

                            SwitchRow {
                                id: exportsRow
                                switchName: "settingsVerificationExports"
                                title: qsTr("Enable verification exports")
                                supporting: qsTr("Export encrypted packages and sensitive key sidecars for independent verification.")
                                value: dialog.controller.verificationExportsEnabled === true
                                onUserToggled: function(wanted) {
                                    dialog.controller.setVerificationExportsEnabled(wanted)
                                }
                            }
                            Label {
                                objectName: "settingsVerificationExportReason"
                                Layout.fillWidth: true
                                visible: dialog.controller.verificationExportsEnabled === true
                                         && text.length > 0
                                text: dialog.textOf(dialog.controller.vaultVerificationExportUnavailableReason)
                                textFormat: Text.PlainText
                                color: DesktopTheme.muted
                                wrapMode: Text.Wrap
                            }
                            CommandButton {
                                objectName: "settingsAdvancedReset"
                                variant: "ghost"
                                accentColor: dialog.accentColor
                                visible: dialog.controller.verificationExportsEnabled === true
                                text: qsTr("Reset to defaults")
                                onClicked: {
                                    dialog.controller.setVerificationExportsEnabled(false)
                                    exportsRow.focusSwitch()
                                }
                            }
                            Label {
                                objectName: "settingsAdvancedError"
                                Layout.fillWidth: true
                                visible: text.length > 0
                                text: dialog.textOf(dialog.controller.vaultSyncError)
                                textFormat: Text.PlainText
                                color: DesktopTheme.danger
                                wrapMode: Text.Wrap
                                Accessible.role: Accessible.AlertMessage
                            }
                        }

                        ColumnLayout {
                            Layout.fillWidth: true
                            visible: dialog.section === "appearance"
                            spacing: 12

                            Label {
                                text: qsTr("Theme")
                                color: DesktopTheme.ink
                                font.bold: true
                            }
                            CompactComboBox {
                                id: themeSelector
                                accentColor: dialog.accentColor
                                objectName: "settingsThemeSelector"
                                Layout.fillWidth: true
                                Layout.maximumWidth: 320
                                textRole: "label"
                                valueRole: "value"
                                model: [
                                    { label: qsTr("System"), value: "system" },
                                    { label: qsTr("Light"), value: "light" },
                                    { label: qsTr("Dark"), value: "dark" }
                                ]
                                currentIndex: dialog.themeValue === "light" ? 1
                                              : (dialog.themeValue === "dark" ? 2 : 0)
                                Accessible.name: qsTr("Theme")
                                onActivated: function(index) {
                                    const chosen = model[index].value
                                    if (chosen !== dialog.controller.appSettingTheme) {
                                        dialog.appearanceError = dialog.controller.setAppSettingTheme(chosen) === true
                                            ? "" : qsTr("Could not save appearance settings. Try again.")
                                    }
                                    currentIndex = Qt.binding(function() {
                                        return dialog.themeValue === "light" ? 1
                                               : (dialog.themeValue === "dark" ? 2 : 0)
                                    })
                                }
                            }
                            Label {
                                Layout.fillWidth: true
                                text: qsTr("Choose the appearance of VorlenFile on this device.")
                                color: DesktopTheme.muted
                                wrapMode: Text.Wrap
                            }
                            Label {
                                objectName: "settingsAppearanceError"
                                Layout.fillWidth: true
                                visible: dialog.appearanceError.length > 0
                                text: dialog.appearanceError
                                color: DesktopTheme.danger
                                wrapMode: Text.Wrap
                                Accessible.role: Accessible.AlertMessage
                            }
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: DesktopTheme.line
        }

        RowLayout {
            id: footerRow
            Layout.fillWidth: true
            Layout.margins: 16

            Item { Layout.fillWidth: true }
            CommandButton {
                id: closeButton
                objectName: "settingsClose"
                accentColor: dialog.accentColor
                Layout.preferredWidth: 100
                text: qsTr("Close")
                onClicked: dialog.requestClose()
                background: Rectangle {
                    radius: 10
                    color: closeButton.down ? DesktopTheme.pressed
                                            : (closeButton.hovered ? DesktopTheme.hover : DesktopTheme.raised)
                    border.width: closeButton.activeFocus ? 2 : 1
                    border.color: closeButton.activeFocus ? dialog.accentColor : DesktopTheme.control
                }
            }
        }
    }
}
