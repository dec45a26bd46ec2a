import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Creates a vault in the private workspace or an eligible team. It sends nothing itself: the
// screen's submitCreateVault() does. Every opening starts from a blank form, so a recovery
// phrase is shown once, in the dialog that generated it.
Dialog {
    id: dialog

    required property Item screen
    readonly property alias createVaultNameField: nameField
    readonly property alias createVaultTeamSearchField: teamSearchField
    readonly property alias createVaultPasswordField: passwordField
    readonly property alias createVaultConfirmField: confirmField
    readonly property alias createVaultRecoveryField: recoveryField
    readonly property alias createVaultIntake: intakeSwitch
    readonly property alias createVaultIntakeInstructions: instructionsArea
    readonly property alias createVaultIntakeSenderNote: senderNoteSwitch
    readonly property alias createVaultIntakeHuman: humanSwitch
    readonly property alias createVaultIntakeDirectoryUploads: directorySwitch
    readonly property alias createVaultIntakeAccessCode: accessCodeSwitch
    readonly property alias createVaultIntakeAutoExpire: autoExpireSwitch
    readonly property alias createVaultIntakeNotify: notifySwitch
    readonly property alias createVaultIntakeAccessCodeValue: accessCodeField
    readonly property alias createVaultIntakeExpireDays: expireDaysBox
    readonly property alias createVaultIntakeNotifyTargets: notifyTargetsArea
    readonly property alias createVaultIntakeMaxUpload: maxUploadField

    readonly property bool busy: screen.controllerFlag("vaultActionBusy")
    readonly property bool unlocked: screen.controllerFlag("vaultKeyMaterialUnlocked")
    // Re-read whenever a choice, a target list or the lock state changes.
    readonly property var selectedTarget: {
        screen.createVaultSelectedTargetId
        screen.controllerValue("vaultCreateTargets", [])
        return screen.selectedCreateVaultTarget()
    }
    readonly property bool isPrivate: selectedTarget.kind !== "team"
    readonly property bool needsBootstrap: isPrivate && !unlocked
    readonly property bool needsUnlockedMaterial: !isPrivate && !unlocked
    readonly property int teamCount: {
        screen.controllerValue("vaultCreateTargets", [])
        return screen.createVaultTeamTargetCount()
    }
    readonly property bool passwordsDiffer: passwordField.text !== "" && confirmField.text !== ""
                                            && passwordField.text !== confirmField.text
    readonly property bool canCreate: !busy && nameField.text.trim() !== "" && !needsUnlockedMaterial
                                      && (!needsBootstrap || (passwordField.text !== ""
                                                              && passwordField.text === confirmField.text
                                                              && recoveryField.text.trim() !== ""))
                                      && (!intakeSwitch.checked
                                          || ((!accessCodeSwitch.checked || accessCodeField.text.trim() !== "")
                                              && (!notifySwitch.checked || notifyTargetsArea.text.trim() !== "")))
    readonly property real layerWidth: parent ? parent.width : 820
    readonly property real windowHeight: parent ? parent.height : 800

    function teamCountText() {
        if (screen.controllerFlag("teamsLoading"))
            return qsTr("Refreshing")
        if (teamCount === 0)
            return qsTr("Private only")
        return qsTr("%1 team%2").arg(teamCount).arg(teamCount === 1 ? "" : "s")
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    padding: 0
    margins: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(Math.min(Math.max(layerWidth - 48, 420), 820), Math.max(1, layerWidth - 16))
    height: Math.min(780, Math.max(1, windowHeight - 16))
    x: Math.round((layerWidth - width) / 2)
    y: Math.round((windowHeight - height) / 2)
    header: null
    footer: null

    onAboutToShow: {
        if (screen.controllerFlag("signedIn") && !screen.controllerFlag("teamsLoading"))
            desktopController.teamsRefresh()
        screen.resetCreateVaultDialog()
    }
    onOpened: nameField.forceActiveFocus()

    background: Rectangle {
        radius: 8
        color: DesktopTheme.raised
        border.width: 1
        border.color: DesktopTheme.disabledInk
    }

    Overlay.modal: Rectangle { color: DesktopTheme.overlay }

    component Field: TextField {
        id: field
        Layout.fillWidth: true
        enabled: !dialog.busy
        font.pixelSize: 14
        color: DesktopTheme.ink
        placeholderTextColor: DesktopTheme.muted
        selectByMouse: true
        selectionColor: dialog.screen.accentColor
        selectedTextColor: DesktopTheme.accentText
        passwordMaskDelay: 700
        background: Rectangle {
            implicitHeight: 40
            radius: 8
            color: field.enabled ? DesktopTheme.inset : DesktopTheme.raised
            border.width: 1
            border.color: field.activeFocus ? DesktopTheme.focus : DesktopTheme.control
        }
    }
    component Area: TextArea {
        id: area
        Layout.fillWidth: true
        enabled: !dialog.busy
        wrapMode: TextEdit.Wrap
        font.pixelSize: 13
        color: DesktopTheme.ink
        placeholderTextColor: DesktopTheme.muted
        selectByMouse: true
        selectionColor: dialog.screen.accentColor
        selectedTextColor: DesktopTheme.accentText
        background: Rectangle {
            radius: 8
            color: DesktopTheme.inset
            border.width: 1
            border.color: area.activeFocus ? DesktopTheme.focus : DesktopTheme.control
        }
    }
    component Note: Label {
        Layout.fillWidth: true
        color: DesktopTheme.muted
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    component Heading: Label {
        Layout.fillWidth: true
        color: DesktopTheme.ink
        font.pixelSize: 14
        font.bold: true
        elide: Text.ElideRight
    }
    component Box: Rectangle {
        default property alias content: boxColumn.data
        Layout.fillWidth: true
        implicitHeight: boxColumn.implicitHeight + 24
        radius: 8
        color: DesktopTheme.inset
        border.width: 1
        border.color: DesktopTheme.line
        ColumnLayout {
            id: boxColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10
        }
    }
    component Rule: ToggleSwitch {
        Layout.fillWidth: true
        enabled: !dialog.busy
        accentColor: dialog.screen.accentColor
    }
    component TargetCard: Rectangle {
        id: targetCard
        property string workspaceId: ""
        property string name: ""
        property string detail: ""
        property string roleLabel: ""
        property bool isOwner: false
        property bool team: false
        readonly property bool selected: workspaceId === dialog.screen.selectedCreateVaultTeamId()
        Layout.fillWidth: true
        implicitHeight: cardRow.implicitHeight + 22
        radius: 8
        color: selected ? DesktopTheme.raised : DesktopTheme.inset
        border.width: 1
        border.color: selected ? dialog.screen.accentColor : DesktopTheme.hover
        RowLayout {
            id: cardRow
            anchors.fill: parent
            anchors.margins: 12
            spacing: 12
            Rectangle {
                Layout.preferredWidth: 38
                Layout.preferredHeight: 38
                radius: 8
                color: targetCard.selected ? dialog.screen.accentColor : DesktopTheme.raised
                border.width: 1
                border.color: targetCard.selected ? dialog.screen.accentColor : DesktopTheme.control
                Label {
                    anchors.centerIn: parent
                    text: targetCard.team ? "TM" : "P"
                    color: targetCard.selected ? DesktopTheme.accentText : dialog.screen.accentColor
                    font.pixelSize: 11
                    font.bold: true
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "createVaultTargetName"
                    Layout.fillWidth: true
                    text: targetCard.name
                    textFormat: Text.PlainText
                    color: DesktopTheme.ink
                    font.pixelSize: 14
                    font.bold: true
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Label {
                    Layout.fillWidth: true
                    text: targetCard.detail
                    textFormat: Text.PlainText
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            Rectangle {
                implicitWidth: badgeText.implicitWidth + 18
                implicitHeight: 28
                radius: 6
                color: targetCard.selected ? DesktopTheme.infoSurface
                                           : targetCard.team && targetCard.isOwner ? DesktopTheme.positiveSurface : DesktopTheme.raised
                border.width: 1
                border.color: targetCard.selected ? dialog.screen.accentColor
                                                  : targetCard.team && targetCard.isOwner ? DesktopTheme.positiveLine : DesktopTheme.line
                Label {
                    id: badgeText
                    anchors.centerIn: parent
                    text: targetCard.roleLabel
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.bold: true
                    color: targetCard.selected ? dialog.screen.accentColor
                                               : targetCard.team && targetCard.isOwner ? DesktopTheme.positive : DesktopTheme.muted
                }
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: !dialog.busy
            cursorShape: Qt.PointingHandCursor
            onClicked: dialog.screen.createVaultSelectedTargetId = targetCard.workspaceId
        }
    }

    contentItem: ColumnLayout {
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
                        color: dialog.screen.accentColor
                        font.pixelSize: 12
                        font.bold: true
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: "createVaultTitle"
                        Layout.fillWidth: true
                        text: intakeSwitch.checked ? qsTr("Create Intake Vault") : qsTr("Create Vault")
                        color: DesktopTheme.ink
                        font.pixelSize: 20
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "createVaultSubtitle"
                        Layout.fillWidth: true
                        text: dialog.screen.textOf(dialog.selectedTarget.name) + " - "
                              + (dialog.unlocked ? qsTr("key material unlocked") : qsTr("key material locked"))
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 12
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
                CommandButton {
                    objectName: "createVaultCloseButton"
                    text: qsTr("Close")
                    variant: "ghost"
                    accentColor: dialog.screen.accentColor
                    onClicked: dialog.close()
                }
            }
        }

        ScrollView {
            id: formScroll
            objectName: "createVaultFormScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 0
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            contentWidth: availableWidth
            contentHeight: form.implicitHeight + 36
            clip: true

            ColumnLayout {
                id: form
                x: 24
                y: 18
                width: Math.max(0, formScroll.availableWidth - 48)
                spacing: 16

                Field {
                    id: nameField
                    objectName: "createVaultNameField"
                    placeholderText: qsTr("Vault name")
                    onAccepted: dialog.screen.submitCreateVault()
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        Heading { text: qsTr("Where to create it") }
                        Label {
                            objectName: "createVaultTeamCount"
                            text: dialog.teamCountText()
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                        }
                    }
                    TargetCard {
                        objectName: "createVaultPrivateCard"
                        readonly property var target: {
                            dialog.screen.controllerValue("vaultCreateTargets", [])
                            return dialog.screen.privateCreateVaultTarget()
                        }
                        workspaceId: dialog.screen.textOf(target.workspaceId)
                        name: dialog.screen.textOf(target.name)
                        detail: dialog.screen.textOf(target.detail)
                        roleLabel: dialog.screen.textOf(target.roleLabel)
                    }
                    Field {
                        id: teamSearchField
                        objectName: "createVaultTeamSearchField"
                        visible: dialog.teamCount > 5
                        placeholderText: qsTr("Search teams")
                        onTextChanged: {
                            if (text !== dialog.screen.createVaultTeamQuery) {
                                dialog.screen.createVaultTeamQuery = text
                                dialog.screen.rebuildCreateVaultTeamTargets()
                            }
                        }
                    }
                    ListView {
                        id: teamList
                        objectName: "createVaultTeamList"
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.min(260, contentHeight)
                        visible: count > 0
                        clip: true
                        spacing: 8
                        boundsBehavior: Flickable.StopAtBounds
                        model: dialog.screen.createVaultFilteredTeamTargets
                        delegate: TargetCard {
                            required property var model
                            objectName: "createVaultTeamCard"
                            workspaceId: model.workspaceId
                            name: model.name
                            detail: model.detail
                            roleLabel: model.roleLabel
                            isOwner: model.isOwner
                            width: teamList.width
                            team: true
                        }
                    }
                    Note {
                        objectName: "createVaultNoTeams"
                        visible: dialog.teamCount === 0
                        text: qsTr("No eligible team workspaces are available for Vault creation.")
                    }
                    Note {
                        objectName: "createVaultNoTeamMatch"
                        visible: dialog.teamCount > 0 && teamList.count === 0
                        text: qsTr("No eligible teams match this search.")
                    }
                }

                Box {
                    Heading {
                        objectName: "createVaultCapabilitiesTitle"
                        text: dialog.isPrivate ? qsTr("Private Vault capabilities") : qsTr("Team Vault capabilities")
                    }
                    GridLayout {
                        objectName: "createVaultCapabilities"
                        Layout.fillWidth: true
                        columns: dialog.width >= 720 ? 2 : 1
                        columnSpacing: 10
                        rowSpacing: 8
                        Note { text: qsTr("Encrypted names and metadata") }
                        Note {
                            objectName: "createVaultStorageNote"
                            text: intakeSwitch.checked ? qsTr("Vault Intake upload destination") : qsTr("Standard persistent Vault storage")
                        }
                        Note { text: dialog.isPrivate ? qsTr("Personal key material wraps Vault keys") : qsTr("Team member grants wrap Vault keys") }
                        Note { text: dialog.isPrivate ? qsTr("Visible only in your private workspace") : qsTr("Available to team members with grants") }
                    }
                }

                Box {
                    objectName: "createVaultUnlockMaterialBox"
                    visible: dialog.needsBootstrap
                    Heading { text: qsTr("Create Vault unlock material") }
                    Note { text: qsTr("This creates the password and recovery material for your first private Vault.") }
                    Field {
                        id: passwordField
                        objectName: "createVaultPasswordField"
                        echoMode: TextInput.Password
                        placeholderText: qsTr("Vault password")
                    }
                    Field {
                        id: confirmField
                        objectName: "createVaultConfirmField"
                        echoMode: TextInput.Password
                        placeholderText: qsTr("Confirm Vault password")
                    }
                    Label {
                        objectName: "createVaultPasswordMismatch"
                        Layout.fillWidth: true
                        visible: dialog.passwordsDiffer
                        text: qsTr("Vault passwords do not match.")
                        color: DesktopTheme.danger
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Recovery phrase")
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                        }
                        CommandButton {
                            objectName: "createVaultGeneratePhraseButton"
                            text: qsTr("Generate phrase")
                            variant: "secondary"
                            accentColor: dialog.screen.accentColor
                            enabled: !dialog.busy
                            onClicked: {
                                const phrase = desktopController.vaultGenerateRecoveryPhrase()
                                if (phrase !== undefined && phrase !== null && String(phrase) !== "")
                                    recoveryField.text = String(phrase)
                            }
                        }
                        CommandButton {
                            objectName: "createVaultCopyPhraseButton"
                            text: qsTr("Copy")
                            variant: "ghost"
                            accentColor: dialog.screen.accentColor
                            enabled: !dialog.busy && recoveryField.text.trim() !== ""
                            onClicked: desktopController.vaultCopyRecoveryPhrase(recoveryField.text)
                        }
                    }
                    TextArea {
                        id: recoveryField
                        objectName: "createVaultRecoveryField"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 76
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.WordWrap
                        enabled: !dialog.busy
                        placeholderText: qsTr("Generate a recovery phrase")
                        color: DesktopTheme.ink
                        placeholderTextColor: DesktopTheme.muted
                        background: Rectangle {
                            radius: 8
                            color: DesktopTheme.inset
                            border.width: 1
                            border.color: recoveryField.activeFocus ? DesktopTheme.focus : DesktopTheme.control
                        }
                    }
                }

                Rectangle {
                    objectName: "createVaultUnlockBanner"
                    Layout.fillWidth: true
                    visible: dialog.needsUnlockedMaterial
                    implicitHeight: bannerRow.implicitHeight + 20
                    radius: 8
                    color: DesktopTheme.dangerSurface
                    border.width: 1
                    border.color: DesktopTheme.dangerLine
                    RowLayout {
                        id: bannerRow
                        anchors.fill: parent
                        anchors.margins: 10
                        spacing: 10
                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Unlock key material before creating a team Vault.")
                            color: DesktopTheme.danger
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                        CommandButton {
                            objectName: "createVaultUnlockButton"
                            text: qsTr("Unlock")
                            variant: "secondary"
                            accentColor: dialog.screen.accentColor
                            enabled: !dialog.busy
                            onClicked: dialog.screen.dialogNamed("unlockDialog").openForKeyMaterial()
                        }
                    }
                }

                ToggleSwitch {
                    id: intakeSwitch
                    objectName: "createVaultIntake"
                    Layout.fillWidth: true
                    enabled: !dialog.busy
                    text: qsTr("Enable Vault Intake")
                    supportingText: qsTr("Let anyone submit encrypted files to this Vault without browsing what it contains.")
                    accentColor: dialog.screen.accentColor
                }

                Box {
                    objectName: "createVaultIntakeSettings"
                    visible: intakeSwitch.checked
                    Heading { text: qsTr("Vault Intake settings") }
                    Area {
                        id: instructionsArea
                        objectName: "createVaultIntakeInstructions"
                        Layout.preferredHeight: 68
                        placeholderText: qsTr("Vault Intake instructions")
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Advanced settings")
                            color: DesktopTheme.muted
                            font.pixelSize: 13
                            font.bold: true
                        }
                        CommandButton {
                            objectName: "createVaultAdvancedToggle"
                            text: dialog.screen.createVaultAdvancedVaultIntakeOpen ? qsTr("Hide") : qsTr("Show")
                            variant: "ghost"
                            accentColor: dialog.screen.accentColor
                            enabled: !dialog.busy
                            onClicked: dialog.screen.createVaultAdvancedVaultIntakeOpen = !dialog.screen.createVaultAdvancedVaultIntakeOpen
                        }
                    }
                    ColumnLayout {
                        objectName: "createVaultAdvancedSection"
                        Layout.fillWidth: true
                        visible: dialog.screen.createVaultAdvancedVaultIntakeOpen
                        spacing: 10
                        GridLayout {
                            objectName: "createVaultRuleGrid"
                            Layout.fillWidth: true
                            columns: dialog.width >= 700 ? 2 : 1
                            columnSpacing: 12
                            rowSpacing: 10
                            Rule { id: senderNoteSwitch; objectName: "createVaultIntakeSenderNote"; text: qsTr("Require sender note") }
                            Rule { id: humanSwitch; objectName: "createVaultIntakeHuman"; text: qsTr("Require human verification"); checked: true }
                            Rule { id: directorySwitch; objectName: "createVaultIntakeDirectoryUploads"; text: qsTr("Allow directory uploads") }
                            Rule { id: accessCodeSwitch; objectName: "createVaultIntakeAccessCode"; text: qsTr("Require access code") }
                            Rule { id: autoExpireSwitch; objectName: "createVaultIntakeAutoExpire"; text: qsTr("Auto-expire uploads") }
                            Rule { id: notifySwitch; objectName: "createVaultIntakeNotify"; text: qsTr("Notify on upload") }
                        }
                        Field {
                            id: accessCodeField
                            objectName: "createVaultIntakeAccessCodeValue"
                            visible: accessCodeSwitch.checked
                            enabled: accessCodeSwitch.checked && !dialog.busy
                            placeholderText: qsTr("Access code")
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            visible: autoExpireSwitch.checked
                            spacing: 10
                            Label {
                                text: qsTr("Expire after days")
                                color: DesktopTheme.muted
                                font.pixelSize: 12
                            }
                            VaultSettingsSpinBox {
                                id: expireDaysBox
                                objectName: "createVaultIntakeExpireDays"
                                from: 1
                                to: 3650
                                value: 30
                                accentColor: dialog.screen.accentColor
                                enabled: autoExpireSwitch.checked && !dialog.busy
                            }
                        }
                        Area {
                            id: notifyTargetsArea
                            objectName: "createVaultIntakeNotifyTargets"
                            Layout.preferredHeight: 60
                            visible: notifySwitch.checked
                            enabled: notifySwitch.checked && !dialog.busy
                            placeholderText: qsTr("Notification emails")
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            Field {
                                id: maxUploadField
                                objectName: "createVaultIntakeMaxUpload"
                                placeholderText: qsTr("Max upload size, e.g. 500 MiB")
                                ToolTip.visible: hovered || activeFocus
                                ToolTip.text: dialog.screen.maxUploadSizeHelpText()
                            }
                            Button {
                                id: sizeHelp
                                objectName: "createVaultMaxUploadHelpButton"
                                Layout.preferredWidth: 34
                                Layout.preferredHeight: 34
                                enabled: !dialog.busy
                                hoverEnabled: true
                                focusPolicy: Qt.NoFocus
                                ToolTip.visible: hovered || pressed
                                ToolTip.text: dialog.screen.maxUploadSizeHelpText()
                                Accessible.name: qsTr("Max upload size help")
                                contentItem: Text {
                                    text: "?"
                                    font.pixelSize: 14
                                    font.bold: true
                                    color: sizeHelp.enabled ? dialog.screen.accentColor : DesktopTheme.disabledInk
                                    horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter
                                }
                                background: Rectangle {
                                    radius: 8
                                    color: sizeHelp.hovered || sizeHelp.pressed ? DesktopTheme.hover : DesktopTheme.inset
                                    border.width: 1
                                    border.color: DesktopTheme.line
                                }
                            }
                        }
                    }
                }

                Label {
                    objectName: "createVaultError"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: dialog.screen.textOf(dialog.screen.controllerValue("vaultError", ""))
                    textFormat: Text.PlainText
                    color: DesktopTheme.danger
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                Item { Layout.preferredHeight: 18 }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 72
            color: DesktopTheme.raised
            radius: 8
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                height: 1
                color: DesktopTheme.line
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                spacing: 10
                Item { Layout.fillWidth: true }
                CommandButton {
                    objectName: "createVaultCreateButton"
                    Layout.preferredWidth: Math.min(180, Math.max(132, 0.28 * dialog.width))
                    text: dialog.busy ? qsTr("Creating") : qsTr("Create")
                    variant: "primary"
                    accentColor: dialog.screen.accentColor
                    enabled: dialog.canCreate
                    onClicked: dialog.screen.submitCreateVault()
                }
                CommandButton {
                    objectName: "createVaultCancelButton"
                    text: qsTr("Cancel")
                    variant: "ghost"
                    accentColor: dialog.screen.accentColor
                    onClicked: dialog.close()
                }
            }
        }
    }
}
