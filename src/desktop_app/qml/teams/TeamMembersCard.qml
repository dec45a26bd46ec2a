import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The active team's members: invitations with a role, role changes and removals. The rows
// follow the controller's list, which replaces them all at once; only the invite form is
// the card's own.
Rectangle {
    id: card

    property Item screen

    readonly property var roleChoices: [
        { value: "Zazuv", text: screen.roleDisplay("Zazuv") },
        { value: "Manage Members", text: screen.roleDisplay("Manage Members") },
        { value: "Manage Teams", text: screen.roleDisplay("Manage Teams") }
    ]
    readonly property bool wide: screen.width >= 760

    component RoleChoice: CompactComboBox {
        id: choice
        implicitHeight: 38
        leftPadding: 12
        rightPadding: 28
        textRole: "text"
        valueRole: "value"
        model: card.roleChoices
        // Each entry of the open list is as wide as the choice itself.
        popup.width: choice.width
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
            border.color: choice.activeFocus ? DesktopTheme.focus : DesktopTheme.control
        }
    }

    objectName: "teamMembersCard"
    Layout.fillWidth: true
    Layout.minimumWidth: 0
    implicitHeight: column.implicitHeight + 28
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.line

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
                text: qsTr("Members")
                textFormat: Text.PlainText
                color: DesktopTheme.ink
                font.pixelSize: 16
                font.bold: true
                elide: Text.ElideRight
            }
            CommandButton {
                objectName: "teamMembersRefresh"
                variant: "ghost"
                accentColor: card.screen.accentColor
                text: qsTr("Refresh")
                visible: card.screen.selectedTeam
                enabled: card.screen.canManageMembers && desktopController.teamMembersLoading !== true
                onClicked: desktopController.teamsRefreshMembers()
            }
        }
        Label {
            objectName: "teamMembersDescription"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: !card.screen.selectedTeam ? qsTr("Select a team workspace to view members.")
                                            : (card.screen.canManageMembers
                                               ? qsTr("Invite members and manage roles for the selected team.")
                                               : qsTr("Your role does not include member management for this team."))
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        Rectangle {
            objectName: "teamMembersError"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredHeight: 48
            visible: (desktopController.teamMembersError || "") !== ""
            radius: 8
            color: DesktopTheme.warningSurface
            border.width: 1
            border.color: DesktopTheme.dangerLine
            Label {
                objectName: "teamMembersErrorText"
                anchors.fill: parent
                anchors.margins: 12
                text: desktopController.teamMembersError || ""
                textFormat: Text.PlainText
                color: DesktopTheme.danger
                font.pixelSize: 12
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                maximumLineCount: 1
                wrapMode: Text.NoWrap
            }
        }
        Rectangle {
            objectName: "teamMembersBanner"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            visible: (desktopController.teamMembersActionMessage || "") !== ""
            implicitHeight: membersBannerText.implicitHeight + 26
            radius: 8
            color: desktopController.teamMembersActionError === true ? DesktopTheme.dangerSurface
                                                                      : DesktopTheme.positiveSurface
            border.width: 1
            border.color: desktopController.teamMembersActionError === true ? DesktopTheme.dangerLine
                                                                             : DesktopTheme.positiveLine
            Label {
                id: membersBannerText
                objectName: "teamMembersBannerText"
                anchors.fill: parent
                anchors.margins: 12
                text: desktopController.teamMembersActionMessage || ""
                textFormat: Text.PlainText
                color: desktopController.teamMembersActionError === true ? DesktopTheme.danger
                                                                          : DesktopTheme.positive
                font.pixelSize: 12
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
            }
        }
        RowLayout {
            objectName: "teamInviteRow"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            visible: card.screen.canManageMembers
            spacing: 10
            CompactTextField {
                id: inviteEmailField
                objectName: "inviteEmailField"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                implicitHeight: 38
                font.pixelSize: 14
                color: DesktopTheme.ink
                placeholderText: qsTr("Email address")
                enabled: !card.screen.actionBusy
                background: Rectangle {
                    radius: 8
                    color: inviteEmailField.enabled ? DesktopTheme.inset : DesktopTheme.raised
                    border.width: 1
                    border.color: inviteEmailField.activeFocus ? DesktopTheme.focus : DesktopTheme.control
                }
            }
            RoleChoice {
                id: inviteRoleCombo
                objectName: "inviteRoleCombo"
                Layout.preferredWidth: card.wide ? 180 : 150
                enabled: !card.screen.actionBusy
            }
            CommandButton {
                objectName: "inviteMemberButton"
                variant: "primary"
                accentColor: card.screen.accentColor
                text: qsTr("Invite")
                enabled: inviteEmailField.text.length > 0 && !card.screen.actionBusy
                onClicked: {
                    if (desktopController.teamsInviteMember(inviteEmailField.text, inviteRoleCombo.currentValue))
                        inviteEmailField.text = ""
                }
            }
        }
        Rectangle {
            objectName: "teamMembersEmpty"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredHeight: 96
            visible: card.screen.selectedTeam && card.screen.canManageMembers
                     && desktopController.teamMemberCount === 0 && desktopController.teamMembersLoading !== true
            radius: 8
            color: DesktopTheme.inset
            border.width: 1
            border.color: DesktopTheme.line
            Label {
                anchors.centerIn: parent
                width: Math.max(0, parent.width - 32)
                text: qsTr("No member records are loaded.")
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 13
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
        }

        Repeater {
            objectName: "teamMemberRows"
            model: desktopController.teamMembers

            delegate: Rectangle {
                id: row

                required property string memberId
                required property string email
                required property string roleName
                required property string roleLabel
                required property string statusLabel
                required property bool teamOwner
                required property bool selfMember
                required property bool canEditRole
                required property bool canRemove

                objectName: "teamMemberRow"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                implicitHeight: memberLayout.implicitHeight + 22
                radius: 8
                color: DesktopTheme.inset
                border.width: 1
                border.color: DesktopTheme.line

                RowLayout {
                    id: memberLayout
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
                            objectName: "teamMemberBadgeText"
                            anchors.centerIn: parent
                            text: row.teamOwner ? "O" : (row.selfMember ? "ME" : "M")
                            textFormat: Text.PlainText
                            color: card.screen.accentColor
                            font.pixelSize: 11
                            font.bold: true
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        spacing: 3
                        Label {
                            objectName: "teamMemberEmail"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            text: row.email
                            textFormat: Text.PlainText
                            color: DesktopTheme.ink
                            font.pixelSize: 14
                            font.bold: true
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Label {
                            objectName: "teamMemberDetail"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            text: row.roleLabel + "  " + row.statusLabel
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                    RoleChoice {
                        objectName: "memberRoleCombo"
                        Layout.preferredWidth: card.wide ? 178 : 150
                        currentIndex: card.screen.roleIndex(row.roleName)
                        enabled: card.screen.canManageMembers && row.canEditRole && !card.screen.actionBusy
                        // Only a pick by the user sends; a move made by the model does not.
                        onActivated: index => {
                            const picked = valueAt(index)
                            if (picked !== row.roleName)
                                desktopController.teamsUpdateMemberRole(row.memberId, picked)
                        }
                    }
                    CommandButton {
                        objectName: "teamMemberRemove"
                        variant: "ghost"
                        accentColor: card.screen.vaultAccent
                        text: qsTr("Remove")
                        enabled: card.screen.canManageMembers && row.canRemove && !card.screen.actionBusy
                        onClicked: card.screen.openRemoveMemberDialog(row.memberId, row.email)
                    }
                }
            }
        }
    }
}
