import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Sending files to somebody else's Vault Intake from its link, and the vault's own intakes.
// An access code goes only to an intake that asks for one: it may belong to another owner.
Rectangle {
    id: panel

    required property Item screen
    readonly property bool signedIn: screen.controllerFlag("signedIn")
    readonly property bool adminLoading: screen.controllerFlag("vaultAdminLoading")
    readonly property bool loaded: screen.controllerFlag("vaultPublicVaultIntakeLoaded")
    readonly property bool loading: screen.controllerFlag("vaultPublicVaultIntakeLoading")
    readonly property bool verificationPending: screen.controllerFlag("vaultPublicVaultIntakeVerificationPending")
    readonly property bool requireNote: screen.controllerFlag("vaultPublicVaultIntakeRequireSenderNote")
    readonly property bool requireCode: screen.controllerFlag("vaultPublicVaultIntakeRequireAccessCode")
    readonly property bool needsVerification: screen.controllerFlag("vaultPublicVaultIntakeNeedsBrowserVerification")
    readonly property bool allowFolders: screen.controllerFlag("vaultPublicVaultIntakeAllowDirectoryUploads")
    readonly property string maxUploadText: screen.textOf(screen.controllerValue("vaultPublicVaultIntakeMaxUploadSizeText", ""))
    readonly property bool inputsEnabled: !loading && !verificationPending
    readonly property int intakeCount: Number(screen.controllerValue("vaultIntakeCount", 0)) || 0
    readonly property alias linkField: publicVaultIntakeLink
    readonly property alias senderNoteField: publicVaultIntakeSenderNote
    readonly property alias accessCodeField: publicVaultIntakeAccessCode
    readonly property alias actionRow: publicVaultIntakeActionRow

    implicitHeight: Math.max(220, vaultIntakeColumn.implicitHeight + 32)
    radius: 8
    color: DesktopTheme.surface
    border.width: 1
    border.color: DesktopTheme.line

    // The code typed is passed only while the loaded intake asks for one.
    function accessCodeToSend() {
        return requireCode ? publicVaultIntakeAccessCode.text : ""
    }

    function openUploadDialog(folder) {
        screen.openPublicVaultIntakeUploadDialog(folder, publicVaultIntakeSenderNote.text, accessCodeToSend())
    }

    component Badge: Rectangle {
        Layout.preferredWidth: 34
        Layout.preferredHeight: 34
        radius: 7
        color: DesktopTheme.raised
        border.width: 1
        border.color: DesktopTheme.line
        Label {
            anchors.centerIn: parent
            text: "VI"
            color: panel.screen.accentColor
            font.pixelSize: 11
            font.bold: true
        }
    }

    ColumnLayout {
        id: vaultIntakeColumn
        objectName: "vaultIntakeColumn"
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
                    text: qsTr("Vault Intake")
                    color: DesktopTheme.ink
                    font.pixelSize: 18
                    font.bold: true
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "vaultIntakeSubtitle"
                    Layout.fillWidth: true
                    text: panel.signedIn ? qsTr("%1 owned intake(s)").arg(panel.intakeCount)
                                         : qsTr("Collect encrypted files directly into a Vault")
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }
            }
            CommandButton {
                objectName: "vaultIntakeRefresh"
                visible: panel.signedIn
                text: panel.adminLoading ? qsTr("Loading") : qsTr("Refresh")
                variant: "ghost"
                accentColor: panel.screen.accentColor
                enabled: panel.screen.idText(panel.screen.controllerValue("vaultActiveWorkspaceId", "")) !== ""
                         && !panel.adminLoading
                onClicked: desktopController.vaultRefreshPanel("vault_intake", true)
            }
            CommandButton {
                objectName: "vaultIntakeReviewUploads"
                visible: panel.signedIn
                text: qsTr("Review Uploads")
                variant: "secondary"
                accentColor: panel.screen.accentColor
                enabled: panel.screen.controllerFlag("vaultUnlocked")
                onClicked: panel.screen.showPanel("browser")
            }
        }

        Rectangle {
            objectName: "publicVaultIntakeCard"
            Layout.fillWidth: true
            implicitHeight: publicVaultIntakeColumn.implicitHeight + 24
            radius: 8
            color: DesktopTheme.surface
            border.width: 1
            border.color: panel.loaded ? panel.screen.accentColor : DesktopTheme.line

            ColumnLayout {
                id: publicVaultIntakeColumn
                objectName: "publicVaultIntakeColumn"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 12
                spacing: 10

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    Badge {}
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "publicVaultIntakeName"
                            Layout.fillWidth: true
                            text: panel.loaded ? panel.screen.textOf(panel.screen.controllerValue("vaultPublicVaultIntakeName", ""))
                                               : qsTr("Send to Vault Intake")
                            textFormat: Text.PlainText
                            color: DesktopTheme.ink
                            font.pixelSize: 15
                            font.bold: true
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Label {
                            objectName: "publicVaultIntakeDetail"
                            Layout.fillWidth: true
                            text: panel.loaded ? panel.screen.textOf(panel.screen.controllerValue("vaultPublicVaultIntakeDetail", ""))
                                               : qsTr("Paste a Vault Intake link")
                            textFormat: Text.PlainText
                            color: DesktopTheme.muted
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    TextField {
                        id: publicVaultIntakeLink
                        objectName: "publicVaultIntakeLink"
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        font.pixelSize: 13
                        color: DesktopTheme.ink
                        placeholderTextColor: DesktopTheme.muted
                        placeholderText: qsTr("Vault Intake link")
                        selectByMouse: true
                        enabled: panel.inputsEnabled
                        onAccepted: desktopController.vaultLoadPublicVaultIntake(text)
                        background: Rectangle {
                            implicitHeight: 36
                            radius: 8
                            color: DesktopTheme.inset
                            border.width: 1
                            border.color: publicVaultIntakeLink.activeFocus ? DesktopTheme.focus : DesktopTheme.control
                        }
                    }
                    CommandButton {
                        objectName: "publicVaultIntakeLoad"
                        text: panel.loading ? qsTr("Loading") : qsTr("Load")
                        variant: "secondary"
                        accentColor: panel.screen.accentColor
                        enabled: publicVaultIntakeLink.text.trim() !== "" && panel.inputsEnabled
                        onClicked: desktopController.vaultLoadPublicVaultIntake(publicVaultIntakeLink.text)
                    }
                    CommandButton {
                        objectName: "publicVaultIntakeOpen"
                        visible: panel.loaded
                        text: qsTr("Open")
                        variant: "ghost"
                        accentColor: panel.screen.accentColor
                        onClicked: desktopController.vaultOpenPublicVaultIntake()
                    }
                }

                Label {
                    objectName: "publicVaultIntakeInstructions"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: panel.screen.textOf(panel.screen.controllerValue("vaultPublicVaultIntakeInstructions", ""))
                    textFormat: Text.PlainText
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    wrapMode: Text.WordWrap
                }

                ColumnLayout {
                    objectName: "publicVaultIntakeRequirements"
                    Layout.fillWidth: true
                    spacing: 6
                    visible: panel.loaded && (panel.requireNote || panel.requireCode || panel.needsVerification
                                              || panel.verificationPending || panel.allowFolders
                                              || panel.maxUploadText !== "")
                    Label {
                        text: qsTr("Uploader requirements")
                        color: DesktopTheme.muted
                        font.pixelSize: 12
                        font.bold: true
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        PublicVaultIntakeRequirementChip {
                            objectName: "chipSenderNote"
                            visible: panel.requireNote
                            text: qsTr("Sender note required")
                            chipColor: panel.screen.accentColor
                        }
                        PublicVaultIntakeRequirementChip {
                            objectName: "chipAccessCode"
                            visible: panel.requireCode
                            text: qsTr("Access code required")
                            chipColor: panel.screen.accentColor
                        }
                        PublicVaultIntakeRequirementChip {
                            objectName: "chipVerification"
                            visible: panel.needsVerification || panel.verificationPending
                            text: panel.verificationPending ? qsTr("Browser verification waiting")
                                                            : qsTr("Browser verification required")
                            chipColor: DesktopTheme.warning
                        }
                        PublicVaultIntakeRequirementChip {
                            objectName: "chipFolders"
                            visible: panel.allowFolders
                            text: qsTr("Folder uploads allowed")
                            chipColor: DesktopTheme.info
                        }
                        PublicVaultIntakeRequirementChip {
                            objectName: "chipMaxUpload"
                            visible: panel.maxUploadText !== ""
                            text: qsTr("Max %1").arg(panel.maxUploadText)
                            chipColor: DesktopTheme.muted
                        }
                    }
                }

                GridLayout {
                    objectName: "publicVaultIntakeFields"
                    Layout.fillWidth: true
                    visible: panel.loaded
                    columns: panel.screen.width >= 760 ? 2 : 1
                    columnSpacing: 10
                    rowSpacing: 10

                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.minimumWidth: 260
                        spacing: 6
                        RowLayout {
                            Layout.fillWidth: true
                            VaultSettingsFieldLabel { text: qsTr("Sender note") }
                            PublicVaultIntakeRequirementChip {
                                objectName: "senderNoteChip"
                                text: panel.requireNote ? qsTr("Required") : qsTr("Optional")
                                chipColor: panel.requireNote ? panel.screen.accentColor : DesktopTheme.muted
                            }
                        }
                        VaultSettingsTextArea {
                            id: publicVaultIntakeSenderNote
                            objectName: "publicVaultIntakeSenderNote"
                            Layout.preferredHeight: 86
                            accentColor: panel.screen.accentColor
                            placeholderText: panel.requireNote ? qsTr("Add the note requested by the owner")
                                                               : qsTr("Add an optional note for the owner")
                            enabled: panel.inputsEnabled
                        }
                    }

                    ColumnLayout {
                        objectName: "publicVaultIntakeAccessCodeColumn"
                        Layout.fillWidth: true
                        Layout.minimumWidth: 260
                        Layout.alignment: Qt.AlignTop
                        visible: panel.requireCode
                        spacing: 6
                        RowLayout {
                            Layout.fillWidth: true
                            VaultSettingsFieldLabel { text: qsTr("Access code") }
                            PublicVaultIntakeRequirementChip {
                                text: qsTr("Required")
                                chipColor: panel.screen.accentColor
                            }
                        }
                        VaultSettingsTextField {
                            id: publicVaultIntakeAccessCode
                            objectName: "publicVaultIntakeAccessCode"
                            accentColor: panel.screen.accentColor
                            echoMode: TextInput.Password
                            placeholderText: qsTr("Enter access code")
                            enabled: panel.inputsEnabled
                        }
                    }
                }

                RowLayout {
                    id: publicVaultIntakeActionRow
                    objectName: "publicVaultIntakeActionRow"
                    readonly property bool requiredFieldsMissing:
                        (panel.requireNote && publicVaultIntakeSenderNote.text.trim() === "")
                        || (panel.requireCode && publicVaultIntakeAccessCode.text.trim() === "")
                    Layout.fillWidth: true
                    visible: panel.loaded
                    spacing: 8

                    Label {
                        objectName: "publicVaultIntakeStatus"
                        Layout.fillWidth: true
                        text: panel.verificationPending ? qsTr("Browser verification waiting")
                            : publicVaultIntakeActionRow.requiredFieldsMissing ? qsTr("Complete required fields to continue")
                            : panel.needsVerification ? qsTr("Verification opens after file selection") : ""
                        color: panel.needsVerification || panel.verificationPending
                               || publicVaultIntakeActionRow.requiredFieldsMissing ? DesktopTheme.warning : DesktopTheme.muted
                        font.pixelSize: 12
                        elide: Text.ElideRight
                    }
                    CommandButton {
                        objectName: "publicVaultIntakeSelectFiles"
                        text: panel.verificationPending ? qsTr("Waiting") : qsTr("Select Files")
                        variant: "primary"
                        accentColor: panel.screen.accentColor
                        enabled: panel.inputsEnabled && !publicVaultIntakeActionRow.requiredFieldsMissing
                        onClicked: panel.openUploadDialog(false)
                    }
                    CommandButton {
                        objectName: "publicVaultIntakeReopenVerification"
                        visible: panel.verificationPending
                        text: qsTr("Reopen Verification")
                        variant: "secondary"
                        accentColor: panel.screen.accentColor
                        enabled: !panel.loading
                        onClicked: desktopController.vaultReopenPublicVaultIntakeVerification()
                    }
                    CommandButton {
                        objectName: "publicVaultIntakeSelectFolder"
                        visible: panel.loaded && panel.allowFolders
                        text: qsTr("Select Folder")
                        variant: "secondary"
                        accentColor: panel.screen.accentColor
                        enabled: panel.inputsEnabled && !publicVaultIntakeActionRow.requiredFieldsMissing
                        onClicked: panel.openUploadDialog(true)
                    }
                }

                Label {
                    objectName: "publicVaultIntakeError"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: panel.screen.textOf(panel.screen.controllerValue("vaultPublicVaultIntakeError", ""))
                    textFormat: Text.PlainText
                    color: DesktopTheme.danger
                    font.pixelSize: 12
                    wrapMode: Text.WordWrap
                }
            }
        }

        Label {
            objectName: "vaultIntakeEmpty"
            Layout.fillWidth: true
            visible: panel.signedIn && panel.intakeCount === 0 && !panel.adminLoading
                     && panel.screen.textOf(panel.screen.controllerValue("vaultAdminError", "")) === ""
            text: qsTr("This selected Vault is not set up for Vault Intake.")
            color: DesktopTheme.muted
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        Repeater {
            model: panel.screen.controllerValue("vaultIntakes", null)

            Rectangle {
                id: intakeRow
                objectName: "vaultIntakeRow"
                required property string vaultIntakeId
                required property string name
                required property string status
                required property string routeLabel
                required property string metaLabel
                required property string publicUrl
                required property string instructions
                required property string detail
                required property bool active

                Layout.fillWidth: true
                implicitHeight: intakeColumn.implicitHeight + 24
                radius: 8
                color: DesktopTheme.surface
                border.width: 1
                border.color: active ? DesktopTheme.line : DesktopTheme.dangerSurface

                ColumnLayout {
                    id: intakeColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 12
                    spacing: 8

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Badge {}
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                objectName: "vaultIntakeName"
                                Layout.fillWidth: true
                                text: intakeRow.name
                                textFormat: Text.PlainText
                                color: DesktopTheme.ink
                                font.pixelSize: 14
                                font.bold: true
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            Label {
                                objectName: "vaultIntakeRowSubtitle"
                                Layout.fillWidth: true
                                text: [intakeRow.status !== "" ? intakeRow.status : qsTr("Active"), intakeRow.routeLabel, intakeRow.metaLabel]
                                      .filter(part => part !== "").join(" - ")
                                textFormat: Text.PlainText
                                color: DesktopTheme.muted
                                font.pixelSize: 12
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                        }
                        CommandButton {
                            objectName: "vaultIntakeCopyLink"
                            text: qsTr("Copy Intake Link")
                            variant: "secondary"
                            accentColor: panel.screen.accentColor
                            enabled: intakeRow.publicUrl !== ""
                            onClicked: desktopController.vaultCopyVaultIntakeLink(intakeRow.vaultIntakeId)
                        }
                        CommandButton {
                            objectName: "vaultIntakeOpenLink"
                            text: qsTr("Open")
                            variant: "ghost"
                            accentColor: panel.screen.accentColor
                            enabled: intakeRow.publicUrl !== ""
                            onClicked: desktopController.vaultOpenVaultIntake(intakeRow.vaultIntakeId)
                        }
                    }
                    Label {
                        objectName: "vaultIntakeLinkLine"
                        Layout.fillWidth: true
                        visible: intakeRow.publicUrl !== ""
                        text: intakeRow.publicUrl
                        textFormat: Text.PlainText
                        color: DesktopTheme.info
                        font.pixelSize: 11
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                    }
                    Label {
                        objectName: "vaultIntakeDetailLine"
                        Layout.fillWidth: true
                        visible: intakeRow.detail !== ""
                        text: intakeRow.detail
                        textFormat: Text.PlainText
                        color: DesktopTheme.ink
                        font.pixelSize: 12
                        wrapMode: Text.WordWrap
                    }
                    Label {
                        objectName: "vaultIntakeInstructionsLine"
                        Layout.fillWidth: true
                        visible: intakeRow.instructions !== ""
                        text: intakeRow.instructions
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 12
                        wrapMode: Text.WordWrap
                    }
                }
            }
        }
    }
}
