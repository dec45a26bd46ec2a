import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop
import "teams"

// The teams screen: the account's workspaces, team creation and settings, members and team
// Vault access. It keeps no team data: everything shown is the controller's, every change a
// call of one of its "teams" operations. Only forms and the dialogs' bookkeeping live here.
ColumnLayout {
    id: screen

    property color accentColor: DesktopTheme.warning
    property color relayAccent: DesktopTheme.accent
    property color transferAccent: DesktopTheme.info
    property color vaultAccent: DesktopTheme.accent

    readonly property bool signedIn: desktopController.signedIn === true
    readonly property bool selectedTeam: signedIn && desktopController.activeWorkspacePrivate !== true
                                         && (desktopController.activeWorkspaceId || "") !== ""
    readonly property bool canCreateTeam: signedIn && desktopController.activeWorkspaceCanCreateTeam === true
                                          && desktopController.activeWorkspaceAccessReady === true
    readonly property bool canManageTeam: selectedTeam && desktopController.activeWorkspaceCanManageTeam === true
                                          && desktopController.activeWorkspaceAccessReady === true
    readonly property bool canManageMembers: selectedTeam
                                             && desktopController.activeWorkspaceCanManageTeamMembers === true
                                             && desktopController.activeWorkspaceAccessReady === true
    // Vault access administration rides on the member-management capability.
    readonly property bool canManageVaultAccess: canManageMembers
    readonly property bool actionBusy: desktopController.teamsActionBusy === true
    readonly property bool anyLoading: desktopController.teamsLoading === true
                                       || desktopController.teamMembersLoading === true
                                       || desktopController.teamVaultAccessLoading === true
                                       || actionBusy
    readonly property int tileColumns: width >= 960 ? 4 : (width >= 620 ? 2 : 1)
    readonly property int cardColumns: width >= 980 ? 2 : 1

    property string syncedSettingsWorkspaceId: ""
    property string pendingRemoveMemberId: ""
    property string pendingRemoveMemberEmail: ""
    property string pendingRemoveVaultAccessVaultId: ""
    property string pendingRemoveVaultAccessMemberId: ""
    property string pendingRemoveVaultAccessLabel: ""
    property string removeVaultAccessError: ""

    signal signInRequested()

    function roleDisplay(role) {
        if (role === "Manage Teams")
            return qsTr("Org Admin")
        if (role === "Manage Members")
            return qsTr("Admin")
        if (role === "Zazuv")
            return qsTr("Zazuv only")
        if (role === undefined || role === null || role === "")
            return qsTr("Member")
        return String(role)
    }
    function roleIndex(role) {
        if (role === "Manage Members")
            return 1
        if (role === "Manage Teams")
            return 2
        return 0
    }
    function permissionDisplay(permission) {
        if (permission === "manage")
            return qsTr("Manage access")
        if (permission === "write")
            return qsTr("Read and write")
        return qsTr("Read only")
    }
    function permissionIndex(permission) {
        if (permission === "write")
            return 1
        if (permission === "manage")
            return 2
        return 0
    }
    function vaultIndex(combo, vaultId) {
        if (!combo || vaultId === undefined || vaultId === null || vaultId === "")
            return -1
        return combo.indexOfValue(vaultId)
    }
    // Without force the form is refilled only for another workspace, so typing survives
    // every state update that keeps the same one active.
    function syncSettingsForm(force) {
        const workspaceId = desktopController.activeWorkspaceId || ""
        if (!force && syncedSettingsWorkspaceId === workspaceId)
            return
        syncedSettingsWorkspaceId = workspaceId
        // Read from the controller itself: one change signal carries all its teams members, and
        // this may run before the screen's flags bound to them have caught up.
        const team = desktopController.signedIn === true && desktopController.activeWorkspacePrivate !== true
                     && workspaceId !== ""
        settingsCard.nameText = team ? (desktopController.activeWorkspaceName || "") : ""
        settingsCard.sameRegionChecked = desktopController.activeWorkspaceRequireSameRegionMembers === true
    }

    function openRemoveMemberDialog(memberId, email) {
        pendingRemoveMemberId = memberId || ""
        pendingRemoveMemberEmail = email || ""
        removeMemberDialog.open()
    }
    function openRemoveVaultAccessDialog(vaultId, memberId, memberEmail, vaultName) {
        pendingRemoveVaultAccessVaultId = vaultId || ""
        pendingRemoveVaultAccessMemberId = memberId || ""
        pendingRemoveVaultAccessLabel = (memberEmail || "") + " / " + (vaultName || "")
        removeVaultAccessError = ""
        removeVaultAccessDialog.open()
    }

    spacing: 18

    onVisibleChanged: {
        if (!visible)
            return
        if (signedIn && desktopController.teamsWorkspaceCount === 0 && desktopController.teamsLoading !== true)
            desktopController.teamsRefresh()
        syncSettingsForm(false)
    }
    Component.onCompleted: syncSettingsForm(true)

    Connections {
        target: desktopController
        function onTeamsStateChanged() { screen.syncSettingsForm(false) }
    }

    // Header card.
    Rectangle {
        id: headerCard
        objectName: "teamsHeaderCard"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        implicitHeight: headerColumn.implicitHeight + 56
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line
        clip: true

        Rectangle {
            objectName: "teamsHeaderStripe"
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: 4
            color: screen.accentColor
        }

        ColumnLayout {
            id: headerColumn
            anchors.fill: parent
            anchors.margins: 28
            spacing: 18

            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                Rectangle {
                    Layout.preferredWidth: 44
                    Layout.preferredHeight: 44
                    radius: 8
                    color: DesktopTheme.raised
                    border.width: 1
                    border.color: DesktopTheme.line
                    Label {
                        anchors.centerIn: parent
                        text: "TM"
                        textFormat: Text.PlainText
                        color: screen.accentColor
                        font.pixelSize: 13
                        font.bold: true
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    spacing: 3
                    Label {
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        text: qsTr("Teams")
                        textFormat: Text.PlainText
                        color: screen.accentColor
                        font.pixelSize: 12
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "teamsHeaderWorkspace"
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        text: !screen.signedIn ? qsTr("Signed out")
                                               : ((desktopController.activeWorkspaceName || "") !== ""
                                                  ? desktopController.activeWorkspaceName
                                                  : qsTr("No workspace selected"))
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 13
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
                BusyIndicator {
                    objectName: "teamsBusyIndicator"
                    Layout.preferredWidth: 28
                    Layout.preferredHeight: 28
                    running: screen.anyLoading
                    visible: screen.anyLoading
                }
            }

            Label {
                objectName: "teamsHeadline"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: screen.signedIn ? qsTr("Manage workspace teams and members")
                                      : qsTr("Sign in to manage team workspaces")
                textFormat: Text.PlainText
                color: DesktopTheme.ink
                font.pixelSize: 32
                font.bold: true
                lineHeight: 0.98
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Label {
                objectName: "teamsDescription"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: !screen.signedIn
                      ? qsTr("Teams use the same account, endpoint, and region routing as the rest of the desktop app.")
                      : ((desktopController.activeWorkspaceDetail || "") !== ""
                         ? desktopController.activeWorkspaceDetail
                         : qsTr("Refresh to load workspace routing."))
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 14
                lineHeight: 1.2
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                CommandButton {
                    objectName: "teamsPrimaryButton"
                    variant: "primary"
                    accentColor: screen.accentColor
                    text: screen.signedIn ? qsTr("Refresh") : qsTr("Sign In")
                    enabled: desktopController.teamsLoading !== true && !screen.actionBusy
                    onClicked: {
                        if (screen.signedIn)
                            desktopController.teamsRefresh()
                        else
                            screen.signInRequested()
                    }
                }
                CommandButton {
                    objectName: "teamsOpenWorkspaceButton"
                    variant: "secondary"
                    accentColor: screen.accentColor
                    text: qsTr("Open Workspace")
                    visible: screen.signedIn && (desktopController.activeWorkspaceId || "") !== ""
                             && (desktopController.activeWorkspaceRemote === true
                                 || desktopController.activeWorkspaceAccessReady !== true)
                    enabled: desktopController.teamsLoading !== true
                    onClicked: desktopController.teamsOpenWorkspace(desktopController.activeWorkspaceId)
                }
                Item { Layout.fillWidth: true }
            }

            Rectangle {
                objectName: "teamsActiveWorkspacePanel"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                implicitHeight: panelRow.implicitHeight + 28
                radius: 8
                color: DesktopTheme.inset
                border.width: 1
                border.color: DesktopTheme.line

                RowLayout {
                    id: panelRow
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 12
                    Rectangle {
                        objectName: "teamsActiveWorkspaceBar"
                        Layout.preferredWidth: 8
                        Layout.preferredHeight: 34
                        radius: 4
                        color: desktopController.activeWorkspaceAccessReady === true ? screen.accentColor
                                                                                      : DesktopTheme.warning
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            text: qsTr("Active Workspace")
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 11
                            font.bold: true
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "teamsActiveWorkspaceText"
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            text: (desktopController.activeWorkspaceName || "") !== ""
                                  ? desktopController.activeWorkspaceName + "  "
                                    + (desktopController.activeWorkspaceRoleLabel || "")
                                  : qsTr("None selected")
                            textFormat: Text.PlainText
                            color: DesktopTheme.ink
                            font.pixelSize: 13
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                }
            }
        }
    }

    // Status tiles.
    GridLayout {
        id: tiles
        objectName: "teamsTiles"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        columns: screen.tileColumns
        columnSpacing: 12
        rowSpacing: 12

        StatusTile {
            objectName: "teamsWorkspacesTile"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 100
            mark: "W"
            title: qsTr("Workspaces")
            value: screen.signedIn ? String(desktopController.teamsWorkspaceCount || 0) : qsTr("Signed out")
            detail: desktopController.teamsLoading === true ? qsTr("Loading") : qsTr("Private and team contexts")
            accentColor: screen.accentColor
            muted: !screen.signedIn
        }
        StatusTile {
            objectName: "teamsTeamsTile"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 100
            mark: "T"
            title: qsTr("Teams")
            value: screen.signedIn ? String(desktopController.teamsTeamCount || 0) : "0"
            detail: desktopController.teamsTeamCount === 1 ? qsTr("Team workspace") : qsTr("Team workspaces")
            accentColor: screen.transferAccent
            muted: !screen.signedIn || (desktopController.teamsTeamCount || 0) === 0
        }
        StatusTile {
            objectName: "teamsRoutingTile"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 100
            mark: "R"
            title: qsTr("Routing")
            value: desktopController.activeWorkspaceRemote === true ? qsTr("Remote") : qsTr("Local")
            detail: desktopController.activeWorkspaceAccessReady === true ? qsTr("Access ready") : qsTr("Sync pending")
            accentColor: desktopController.activeWorkspaceAccessReady === true ? screen.relayAccent
                                                                                : DesktopTheme.warning
            muted: !screen.signedIn || (desktopController.activeWorkspaceId || "") === ""
        }
        StatusTile {
            objectName: "teamsPermissionTile"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 100
            mark: "P"
            title: qsTr("Permission")
            value: (desktopController.activeWorkspaceRoleLabel || "") !== ""
                   ? desktopController.activeWorkspaceRoleLabel : qsTr("None")
            detail: screen.canManageMembers ? qsTr("Member management")
                                            : (screen.canManageTeam ? qsTr("Team settings")
                                                                    : qsTr("Server-enforced"))
            accentColor: screen.vaultAccent
            muted: !screen.signedIn || (desktopController.activeWorkspaceName || "") === ""
        }
    }

    // Message banner of the general surface.
    Rectangle {
        objectName: "teamsActionBanner"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        visible: (desktopController.teamsActionMessage || "") !== ""
        implicitHeight: bannerText.implicitHeight + 26
        radius: 8
        color: desktopController.teamsActionError === true ? DesktopTheme.dangerSurface
                                                            : DesktopTheme.positiveSurface
        border.width: 1
        border.color: desktopController.teamsActionError === true ? DesktopTheme.dangerLine
                                                                   : DesktopTheme.positiveLine
        Label {
            id: bannerText
            objectName: "teamsActionBannerText"
            anchors.fill: parent
            anchors.margins: 12
            text: desktopController.teamsActionMessage || ""
            textFormat: Text.PlainText
            color: desktopController.teamsActionError === true ? DesktopTheme.danger : DesktopTheme.positive
            font.pixelSize: 12
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
        }
    }

    GridLayout {
        objectName: "teamsWorkspaceGrid"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        columns: screen.cardColumns
        columnSpacing: 14
        rowSpacing: 14

        TeamWorkspacesCard {
            id: workspacesCard
            screen: screen
        }
        TeamCreateCard {
            id: createCard
            screen: screen
        }
    }

    GridLayout {
        objectName: "teamsSettingsGrid"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        visible: screen.signedIn
        columns: screen.cardColumns
        columnSpacing: 14
        rowSpacing: 14

        TeamSettingsCard {
            id: settingsCard
            screen: screen
        }
        TeamAccessCard {
            id: accessCard
            screen: screen
            onLeaveRequested: leaveTeamDialog.open()
            onDeleteRequested: deleteTeamDialog.open()
        }
    }

    TeamMembersCard {
        id: membersCard
        screen: screen
        visible: screen.signedIn
    }

    Loader {
        id: teamVaultAccessSectionLoader
        objectName: "teamVaultAccessSectionLoader"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        active: screen.signedIn
        visible: screen.signedIn
        sourceComponent: teamVaultAccessSectionComponent
    }

    Component {
        id: teamVaultAccessSectionComponent
        // Inside the component `screen` would name the card's own property.
        TeamVaultAccessSection {
            screen: teamVaultAccessSectionLoader.parent
        }
    }

    TeamsDialogFrame {
        id: leaveTeamDialog
        objectName: "leaveTeamDialog"
        widthCap: 520
        title: qsTr("Leave Team")

        Label {
            objectName: "leaveTeamMessage"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: qsTr("Leave %1 and return to your private workspace?")
                  .arg(desktopController.activeWorkspaceName || "")
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            CommandButton {
                objectName: "leaveTeamCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                variant: "ghost"
                text: qsTr("Cancel")
                onClicked: leaveTeamDialog.close()
            }
            CommandButton {
                objectName: "leaveTeamConfirm"
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                variant: "secondary"
                accentColor: screen.vaultAccent
                text: qsTr("Leave")
                enabled: !screen.actionBusy
                onClicked: {
                    if (desktopController.teamsLeaveActiveTeam())
                        leaveTeamDialog.close()
                }
            }
        }
    }

    TeamsDialogFrame {
        id: deleteTeamDialog
        objectName: "deleteTeamDialog"
        widthCap: 540
        title: qsTr("Delete Team")
        onAboutToShow: deleteConfirmField.text = ""

        Label {
            objectName: "deleteTeamMessage"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: qsTr("This permanently removes %1 as a team workspace. Type DELETE to continue.")
                  .arg(desktopController.activeWorkspaceName || "")
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        CompactTextField {
            id: deleteConfirmField
            objectName: "deleteConfirmField"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            implicitHeight: 38
            font.pixelSize: 14
            color: DesktopTheme.ink
            // The word itself, never translated: the comparison is with exactly this text.
            placeholderText: "DELETE"
            background: Rectangle {
                radius: 8
                color: DesktopTheme.inset
                border.width: 1
                border.color: deleteConfirmField.activeFocus ? screen.vaultAccent : DesktopTheme.line
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            CommandButton {
                objectName: "deleteTeamCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                variant: "ghost"
                text: qsTr("Cancel")
                onClicked: deleteTeamDialog.close()
            }
            CommandButton {
                objectName: "deleteTeamConfirm"
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                variant: "secondary"
                accentColor: screen.vaultAccent
                text: qsTr("Delete")
                enabled: !screen.actionBusy && deleteConfirmField.text === "DELETE"
                onClicked: {
                    if (desktopController.teamsDeleteActiveTeam(deleteConfirmField.text))
                        deleteTeamDialog.close()
                }
            }
        }
    }

    TeamsDialogFrame {
        id: removeMemberDialog
        objectName: "removeMemberDialog"
        widthCap: 520
        title: qsTr("Remove Member")

        Label {
            objectName: "removeMemberMessage"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: qsTr("Remove %1 from this team?").arg(screen.pendingRemoveMemberEmail)
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            CommandButton {
                objectName: "removeMemberCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                variant: "ghost"
                text: qsTr("Cancel")
                onClicked: removeMemberDialog.close()
            }
            CommandButton {
                objectName: "removeMemberConfirm"
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                variant: "secondary"
                accentColor: screen.vaultAccent
                text: qsTr("Remove")
                enabled: !screen.actionBusy
                onClicked: {
                    if (desktopController.teamsRemoveMember(screen.pendingRemoveMemberId))
                        removeMemberDialog.close()
                }
            }
        }
    }

    TeamsDialogFrame {
        id: removeVaultAccessDialog
        objectName: "removeVaultAccessDialog"
        widthCap: 540
        title: qsTr("Remove Vault Access")
        onClosed: screen.removeVaultAccessError = ""

        Label {
            objectName: "removeVaultAccessMessage"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: qsTr("Remove access for %1?").arg(screen.pendingRemoveVaultAccessLabel)
            textFormat: Text.PlainText
            color: DesktopTheme.muted
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        Rectangle {
            objectName: "removeVaultAccessErrorBox"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            visible: screen.removeVaultAccessError !== ""
            implicitHeight: removeVaultAccessErrorText.implicitHeight + 24
            radius: 8
            color: DesktopTheme.dangerSurface
            border.width: 1
            border.color: DesktopTheme.dangerLine
            Label {
                id: removeVaultAccessErrorText
                objectName: "removeVaultAccessErrorText"
                anchors.fill: parent
                anchors.margins: 12
                text: screen.removeVaultAccessError
                textFormat: Text.PlainText
                color: DesktopTheme.danger
                font.pixelSize: 12
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            CommandButton {
                objectName: "removeVaultAccessCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                variant: "ghost"
                text: qsTr("Cancel")
                onClicked: removeVaultAccessDialog.close()
            }
            CommandButton {
                objectName: "removeVaultAccessConfirm"
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                variant: "secondary"
                accentColor: screen.vaultAccent
                text: qsTr("Remove")
                enabled: !screen.actionBusy
                onClicked: {
                    screen.removeVaultAccessError = ""
                    if (desktopController.teamsRemoveVaultAccess(screen.pendingRemoveVaultAccessVaultId,
                                                                  screen.pendingRemoveVaultAccessMemberId)) {
                        removeVaultAccessDialog.close()
                        return
                    }
                    const reason = desktopController.teamVaultAccessActionMessage || ""
                    screen.removeVaultAccessError = reason !== "" ? reason : qsTr("Could not remove Vault access.")
                }
            }
        }
    }
}
