import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Which members may use which team Vault: the chosen Vault's rules, an unlock for new grants,
// grants, permission changes and removals. The screen creates it at sign-in and destroys it
// at sign-out, so a typed secret and every choice go with the session.
Rectangle {
    id: card

    property Item screen

    readonly property bool busy: screen.actionBusy
    readonly property bool wideUnlock: screen.width >= 900
    readonly property bool widePermissions: screen.width >= 760
    readonly property string selectedVaultId: desktopController.teamVaultAccessSelectedVaultId || ""
    readonly property bool vaultChoiceEnabled: screen.canManageVaultAccess
                                               && (desktopController.teamVaultAccessVaultCount || 0) > 0 && !busy
    readonly property bool memberChoiceEnabled: selectedVaultId !== ""
                                                && (desktopController.teamVaultAccessMemberCount || 0) > 0 && !busy
    readonly property bool grantEnabled: selectedVaultId !== "" && memberChoiceEnabled && !busy
    readonly property var permissionChoices: ["read", "write", "manage"]

    component AccessChoice: CompactComboBox {
        id: choice
        implicitHeight: 38
        leftPadding: 12
        rightPadding: 28
        contentItem: Label {
            text: choice.displayText
            textFormat: Text.PlainText
            font: choice.font
            color: choice.enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 8
            color: choice.enabled ? DesktopTheme.inset : DesktopTheme.raised
            border.width: 1
            border.color: choice.activeFocus ? card.screen.vaultAccent : DesktopTheme.line
        }
    }
    component PermissionChoice: AccessChoice {
        // The open list shows the values themselves; closed, their display text.
        model: card.permissionChoices
        displayText: card.screen.permissionDisplay(currentText)
    }

    objectName: "teamVaultAccessSection"
    implicitHeight: column.implicitHeight + 28
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.line

    Component.onDestruction: accessVaultSecretField.text = ""

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 14
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Label {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: qsTr("Team Vaults")
                textFormat: Text.PlainText
                color: DesktopTheme.ink
                font.pixelSize: 16
                font.bold: true
                elide: Text.ElideRight
            }
            CommandButton {
                objectName: "teamVaultAccessRefresh"
                variant: "ghost"
                accentColor: card.screen.vaultAccent
                text: qsTr("Refresh")
                visible: card.screen.selectedTeam
                enabled: card.screen.canManageVaultAccess && desktopController.teamVaultAccessLoading !== true
                onClicked: desktopController.teamsRefreshVaultAccess()
            }
        }
        Label {
            objectName: "teamVaultAccessDescription"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: !card.screen.selectedTeam ? qsTr("Select a team workspace to manage team Vaults.")
                                            : (card.screen.canManageVaultAccess
                                               ? qsTr("Grant member-specific Vault access and manage Vault permissions.")
                                               : qsTr("Your role does not include team Vault access administration."))
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        Rectangle {
            objectName: "teamVaultAccessError"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredHeight: 48
            visible: (desktopController.teamVaultAccessError || "") !== ""
            radius: 8
            color: DesktopTheme.warningSurface
            border.width: 1
            border.color: DesktopTheme.dangerLine
            Label {
                objectName: "teamVaultAccessErrorText"
                anchors.fill: parent
                anchors.margins: 12
                text: desktopController.teamVaultAccessError || ""
                textFormat: Text.PlainText
                color: DesktopTheme.danger
                font.pixelSize: 12
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                maximumLineCount: 1
                wrapMode: Text.NoWrap
            }
        }

        ColumnLayout {
            objectName: "teamVaultUnlockBlock"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            visible: card.screen.selectedTeam
            spacing: 10

            Label {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: qsTr("Unlock For Grants")
                textFormat: Text.PlainText
                color: DesktopTheme.ink
                font.pixelSize: 13
                font.bold: true
                elide: Text.ElideRight
            }
            AccessChoice {
                id: accessVaultCombo
                objectName: "accessVaultCombo"
                Layout.fillWidth: !card.wideUnlock
                Layout.minimumWidth: 0
                Layout.preferredWidth: card.wideUnlock ? 720 : -1
                Layout.maximumWidth: card.wideUnlock ? 760 : Number.POSITIVE_INFINITY
                model: desktopController.teamVaultAccessVaults
                textRole: "name"
                valueRole: "vaultId"
                // Follows the controller's choice; count makes it follow the list too.
                currentIndex: count >= 0 ? card.screen.vaultIndex(accessVaultCombo, card.selectedVaultId) : -1
                displayText: currentIndex < 0 ? qsTr("Select team Vault") : currentText
                enabled: card.vaultChoiceEnabled
                onActivated: index => {
                    const picked = valueAt(index)
                    desktopController.teamVaultAccessSelectedVaultId = picked === undefined || picked === null
                                                                      ? "" : String(picked)
                }
            }
            GridLayout {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                columns: card.wideUnlock ? 2 : 1
                columnSpacing: 10
                rowSpacing: 10

                CompactTextField {
                    id: accessVaultSecretField
                    objectName: "accessVaultSecretField"
                    Layout.fillWidth: !card.wideUnlock
                    Layout.minimumWidth: 0
                    Layout.preferredWidth: card.wideUnlock ? 560 : -1
                    Layout.maximumWidth: card.wideUnlock ? 640 : Number.POSITIVE_INFINITY
                    implicitHeight: 38
                    font.pixelSize: 14
                    color: DesktopTheme.ink
                    placeholderText: qsTr("Vault password or recovery phrase")
                    echoMode: TextInput.Password
                    passwordMaskDelay: 700
                    enabled: card.vaultChoiceEnabled && !card.busy
                    background: Rectangle {
                        radius: 8
                        color: accessVaultSecretField.enabled ? DesktopTheme.inset : DesktopTheme.raised
                        border.width: 1
                        border.color: accessVaultSecretField.activeFocus ? card.screen.vaultAccent
                                                                         : DesktopTheme.line
                    }
                }
                AccessChoice {
                    id: accessVaultMethod
                    objectName: "accessVaultMethod"
                    Layout.preferredWidth: 164
                    model: ["passphrase", "recovery"]
                    displayText: currentText === "recovery" ? qsTr("Recovery") : qsTr("Password")
                    enabled: card.vaultChoiceEnabled && !card.busy
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                CommandButton {
                    objectName: "accessVaultUnlock"
                    variant: "secondary"
                    accentColor: card.screen.vaultAccent
                    text: desktopController.teamVaultAccessUnlocked === true ? qsTr("Unlocked") : qsTr("Unlock Vault")
                    enabled: card.vaultChoiceEnabled && card.selectedVaultId !== ""
                             && accessVaultSecretField.text.length > 0 && !card.busy
                    onClicked: {
                        if (desktopController.teamsUnlockVaultAccess(card.selectedVaultId, accessVaultSecretField.text,
                                                                     accessVaultMethod.currentText))
                            accessVaultSecretField.text = ""
                    }
                }
                CommandButton {
                    objectName: "accessVaultClearUnlock"
                    variant: "ghost"
                    accentColor: card.screen.vaultAccent
                    text: qsTr("Clear Unlock")
                    enabled: desktopController.teamVaultAccessUnlocked === true && !card.busy
                    onClicked: desktopController.teamsClearVaultAccessUnlock()
                }
                Item { Layout.fillWidth: true }
            }
            Label {
                objectName: "accessVaultStatus"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: desktopController.teamVaultAccessUnlocked === true
                      ? qsTr("Unlocked: %1").arg(desktopController.teamVaultAccessUnlockedVaultName || "")
                      : qsTr("Unlock is required only for new grants.")
                textFormat: Text.PlainText
                color: desktopController.teamVaultAccessUnlocked === true ? DesktopTheme.positive : DesktopTheme.muted
                font.pixelSize: 12
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }

        Rectangle {
            objectName: "teamVaultAccessBanner"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            visible: (desktopController.teamVaultAccessActionMessage || "") !== ""
            implicitHeight: vaultBannerText.implicitHeight + 26
            radius: 8
            color: desktopController.teamVaultAccessActionError === true ? DesktopTheme.dangerSurface
                                                                          : DesktopTheme.positiveSurface
            border.width: 1
            border.color: desktopController.teamVaultAccessActionError === true ? DesktopTheme.dangerLine
                                                                                 : DesktopTheme.positiveLine
            Label {
                id: vaultBannerText
                objectName: "teamVaultAccessBannerText"
                anchors.fill: parent
                anchors.margins: 12
                text: desktopController.teamVaultAccessActionMessage || ""
                textFormat: Text.PlainText
                color: desktopController.teamVaultAccessActionError === true ? DesktopTheme.danger
                                                                              : DesktopTheme.positive
                font.pixelSize: 12
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
            }
        }

        RowLayout {
            objectName: "teamVaultGrantRow"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            visible: card.screen.canManageVaultAccess
            spacing: 10
            AccessChoice {
                id: grantMemberCombo
                objectName: "grantMemberCombo"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                model: desktopController.teamVaultAccessMembers
                textRole: "email"
                valueRole: "memberId"
                displayText: currentIndex < 0 ? qsTr("Member") : currentText
                enabled: card.memberChoiceEnabled
            }
            PermissionChoice {
                id: grantPermissionCombo
                objectName: "grantPermissionCombo"
                Layout.preferredWidth: card.widePermissions ? 218 : 178
                enabled: card.grantEnabled
            }
            CommandButton {
                objectName: "saveVaultAccessButton"
                variant: "primary"
                accentColor: card.screen.vaultAccent
                text: qsTr("Save Access")
                enabled: card.grantEnabled
                onClicked: {
                    const member = grantMemberCombo.currentIndex >= 0 ? grantMemberCombo.currentValue : ""
                    desktopController.teamsSaveVaultAccess(card.selectedVaultId,
                                                           member === undefined || member === null ? "" : String(member),
                                                           grantPermissionCombo.currentText)
                }
            }
        }

        Rectangle {
            objectName: "teamVaultsEmpty"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredHeight: 92
            visible: card.screen.selectedTeam && card.screen.canManageVaultAccess
                     && (desktopController.teamVaultAccessVaultCount || 0) === 0
                     && desktopController.teamVaultAccessLoading !== true
            radius: 8
            color: DesktopTheme.inset
            border.width: 1
            border.color: DesktopTheme.line
            Label {
                anchors.centerIn: parent
                width: Math.max(0, parent.width - 32)
                text: qsTr("No team Vaults are available yet.")
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 13
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
        Rectangle {
            objectName: "teamVaultRulesEmpty"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredHeight: 92
            visible: card.screen.selectedTeam && card.screen.canManageVaultAccess
                     && (desktopController.teamVaultAccessVaultCount || 0) > 0
                     && desktopController.teamVaultAccessLoading !== true
                     && (card.selectedVaultId === "" || (desktopController.teamVaultAccessVisibleEntryCount || 0) === 0)
            radius: 8
            color: DesktopTheme.inset
            border.width: 1
            border.color: DesktopTheme.line
            Label {
                objectName: "teamVaultRulesEmptyText"
                anchors.centerIn: parent
                width: Math.max(0, parent.width - 32)
                text: card.selectedVaultId === "" ? qsTr("Select a team Vault to view access rules.")
                                                  : qsTr("No access rules are configured for the selected team Vault.")
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 13
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
        }

        Repeater {
            objectName: "teamVaultAccessRows"
            model: desktopController.teamVaultAccessEntries

            delegate: Rectangle {
                id: rule

                required property string vaultId
                required property string vaultName
                required property string memberId
                required property string memberEmail
                required property string memberStatusLabel
                required property string teamRole
                required property string permission
                required property bool hasTmkGrant
                required property bool canModify
                readonly property bool modifiable: card.screen.canManageVaultAccess && canModify && !card.busy

                objectName: "teamVaultAccessRow"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                implicitHeight: ruleLayout.implicitHeight + 22
                radius: 8
                color: DesktopTheme.inset
                border.width: 1
                border.color: DesktopTheme.line

                RowLayout {
                    id: ruleLayout
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.margins: 12
                    spacing: 12

                    Rectangle {
                        Layout.preferredWidth: 36
                        Layout.preferredHeight: 36
                        radius: 8
                        color: DesktopTheme.raised
                        border.width: 1
                        border.color: DesktopTheme.line
                        Label {
                            anchors.centerIn: parent
                            text: "V"
                            textFormat: Text.PlainText
                            color: card.screen.vaultAccent
                            font.pixelSize: 11
                            font.bold: true
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        spacing: 3
                        Label {
                            objectName: "teamVaultAccessTitle"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            text: rule.vaultName + "  " + rule.memberEmail
                            textFormat: Text.PlainText
                            color: DesktopTheme.ink
                            font.pixelSize: 14
                            font.bold: true
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Label {
                            objectName: "teamVaultAccessDetail"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            text: rule.memberStatusLabel + "  " + rule.teamRole + "  "
                                  + (rule.hasTmkGrant ? qsTr("Key grant ready") : qsTr("Missing key grant"))
                            textFormat: Text.PlainText
                            color: rule.hasTmkGrant ? DesktopTheme.muted : DesktopTheme.warning
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                    PermissionChoice {
                        objectName: "accessPermissionCombo"
                        Layout.preferredWidth: card.widePermissions ? 218 : 178
                        currentIndex: card.screen.permissionIndex(rule.permission)
                        enabled: rule.modifiable
                        // Only a pick by the user sends; a move made by the model does not.
                        onActivated: index => {
                            const picked = textAt(index)
                            if (picked !== rule.permission)
                                desktopController.teamsSaveVaultAccess(rule.vaultId, rule.memberId, picked)
                        }
                    }
                    CommandButton {
                        objectName: "teamVaultAccessRemove"
                        variant: "ghost"
                        accentColor: card.screen.vaultAccent
                        text: qsTr("Remove")
                        enabled: rule.modifiable
                        onClicked: card.screen.openRemoveVaultAccessDialog(rule.vaultId, rule.memberId,
                                                                           rule.memberEmail, rule.vaultName)
                    }
                }
            }
        }
    }
}
