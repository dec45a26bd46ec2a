import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The vault's public share links. A link's address holds its secret, so the list never has
// it: the agent recovers it from the encrypted record only to copy or open it.
Rectangle {
    id: panel

    required property Item screen
    readonly property bool unlocked: screen.controllerFlag("vaultUnlocked")
    readonly property bool canWrite: screen.controllerFlag("vaultActiveCanWrite")
    readonly property bool busy: screen.controllerFlag("vaultActionBusy")
    readonly property bool loading: screen.controllerFlag("vaultShareLinksLoading")
    readonly property int linkCount: Number(screen.controllerValue("vaultShareLinkCount", 0)) || 0

    implicitHeight: Math.max(190, shareLinksColumn.implicitHeight + 32)
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.line

    component Caption: Label {
        color: DesktopTheme.muted
        font.pixelSize: 11
    }
    component Value: Label {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        color: DesktopTheme.ink
        font.pixelSize: 11
        maximumLineCount: 1
        elide: Text.ElideRight
    }

    ColumnLayout {
        id: shareLinksColumn
        objectName: "shareLinksColumn"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: qsTr("Public Share Links")
                    color: DesktopTheme.ink
                    font.pixelSize: 18
                    font.bold: true
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "shareLinksSubtitle"
                    Layout.fillWidth: true
                    text: panel.unlocked ? qsTr("%1 links for this Vault").arg(panel.linkCount)
                        : panel.screen.controllerFlag("vaultKeyMaterialUnlocked")
                          ? qsTr("Open this Vault to create and inspect links")
                          : qsTr("Unlock key material to create and inspect links")
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }
            }
            CommandButton {
                objectName: "shareLinksRefresh"
                text: qsTr("Refresh")
                variant: "ghost"
                accentColor: panel.screen.accentColor
                enabled: panel.screen.idText(panel.screen.controllerValue("vaultActiveWorkspaceId", "")) !== ""
                         && !panel.loading
                onClicked: desktopController.vaultRefreshPanel("links", true)
            }
            CommandButton {
                objectName: "shareLinksCreate"
                text: qsTr("Create Link")
                variant: "secondary"
                accentColor: panel.screen.accentColor
                enabled: panel.unlocked && panel.canWrite
                         && panel.screen.idText(panel.screen.controllerValue("vaultSelectedObjectId", "")) !== ""
                         && !panel.screen.controllerFlag("vaultSelectedPendingDelete")
                         && !panel.screen.controllerFlag("vaultNavigationPending") && !panel.busy
                onClicked: panel.screen.openShareDialog()
            }
        }

        Label {
            objectName: "shareLinksEmpty"
            Layout.fillWidth: true
            visible: panel.unlocked && panel.linkCount === 0 && !panel.loading
            text: qsTr("Select a file or folder, then create a public link.")
            color: DesktopTheme.muted
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        Repeater {
            model: panel.screen.controllerValue("vaultShareLinks", null)

            Rectangle {
                id: linkRow
                objectName: "shareLinkRow"
                required property string shareLinkId
                required property string targetName
                required property string targetType
                required property string targetPath
                required property string status
                required property string createdAt
                required property string expiresAt
                required property int objectCount
                required property int downloadCount
                required property int maxDownloads
                required property bool canRevoke
                required property bool active
                readonly property bool reachable: active && panel.unlocked && panel.canWrite && !panel.busy

                Layout.fillWidth: true
                implicitHeight: linkColumn.implicitHeight + 24
                radius: 8
                color: DesktopTheme.surface
                border.width: 1
                border.color: active ? DesktopTheme.line : DesktopTheme.dangerSurface
                clip: true

                ColumnLayout {
                    id: linkColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 12
                    spacing: 8

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Rectangle {
                            Layout.preferredWidth: 34
                            Layout.preferredHeight: 34
                            radius: 7
                            color: DesktopTheme.raised
                            border.width: 1
                            border.color: DesktopTheme.line
                            Label {
                                objectName: "shareLinkBadge"
                                anchors.centerIn: parent
                                text: linkRow.targetType === "folder" ? "D" : "L"
                                color: linkRow.active ? panel.screen.accentColor : DesktopTheme.muted
                                font.pixelSize: 11
                                font.bold: true
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                objectName: "shareLinkName"
                                Layout.fillWidth: true
                                text: linkRow.targetName
                                textFormat: Text.PlainText
                                color: DesktopTheme.ink
                                font.pixelSize: 14
                                font.bold: true
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            Label {
                                objectName: "shareLinkSummary"
                                Layout.fillWidth: true
                                text: qsTr("%1 - %2 files - %3 downloads").arg(linkRow.status)
                                          .arg(linkRow.objectCount).arg(linkRow.downloadCount)
                                textFormat: Text.PlainText
                                color: DesktopTheme.muted
                                font.pixelSize: 12
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                        }
                        CommandButton {
                            objectName: "shareLinkCopy"
                            text: qsTr("Copy")
                            variant: "secondary"
                            accentColor: panel.screen.accentColor
                            enabled: linkRow.reachable
                            onClicked: desktopController.vaultCopyShareLink(linkRow.shareLinkId)
                        }
                        CommandButton {
                            objectName: "shareLinkOpen"
                            text: qsTr("Open")
                            variant: "ghost"
                            accentColor: panel.screen.accentColor
                            enabled: linkRow.reachable
                            onClicked: desktopController.vaultOpenShareLink(linkRow.shareLinkId)
                        }
                        CommandButton {
                            objectName: "shareLinkRevoke"
                            text: qsTr("Revoke")
                            variant: "ghost"
                            accentColor: DesktopTheme.danger
                            enabled: linkRow.canRevoke && !panel.busy
                            onClicked: desktopController.vaultRevokeShareLink(linkRow.shareLinkId)
                        }
                    }

                    Label {
                        Layout.fillWidth: true
                        text: qsTr("Decrypted only when copying or opening.")
                        color: DesktopTheme.muted
                        font.pixelSize: 11
                        elide: Text.ElideRight
                    }

                    GridLayout {
                        Layout.fillWidth: true
                        columns: 4
                        columnSpacing: 12
                        rowSpacing: 6
                        Caption { text: qsTr("Created") }
                        Value {
                            objectName: "shareLinkCreated"
                            text: linkRow.createdAt !== "" ? linkRow.createdAt : qsTr("Unknown")
                        }
                        Caption { text: qsTr("Expires") }
                        Value {
                            objectName: "shareLinkExpires"
                            text: linkRow.expiresAt
                        }
                        Caption { text: qsTr("Limit") }
                        Value {
                            objectName: "shareLinkLimit"
                            text: linkRow.maxDownloads > 0 ? String(linkRow.maxDownloads) : qsTr("Unlimited")
                        }
                        Caption {
                            objectName: "shareLinkPathCaption"
                            visible: linkRow.targetPath !== ""
                            text: qsTr("Path")
                        }
                        Value {
                            objectName: "shareLinkPath"
                            visible: linkRow.targetPath !== ""
                            text: linkRow.targetPath
                            elide: Text.ElideMiddle
                        }
                    }
                }
            }
        }
    }
}
