import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Vault Sync of the open vault at the right of the browser's header row: a one-line status,
// the progress of a pass, the one or two actions the state calls for and the "Sync" button
// with its actions popup. Every value is the controller's; the block only binds and asks.
Item {
    id: block

    required property Item screen

    readonly property bool shown: String(screen.controllerValue("vaultActiveWorkspaceId", "")) !== ""
    readonly property bool available: screen.controllerFlag("vaultSyncAvailable")
    readonly property bool planLocked: screen.controllerFlag("vaultSyncPlanLocked")
    readonly property bool upgradeAvailable: screen.controllerFlag("vaultSyncUpgradeAvailable")
    readonly property bool syncEnabled: screen.controllerFlag("vaultSyncEnabled")
    readonly property bool paused: screen.controllerFlag("vaultSyncPaused")
    readonly property bool busy: screen.controllerFlag("vaultSyncBusy")
    readonly property bool readOnly: screen.controllerFlag("vaultSyncReadOnly")
    readonly property bool safetyPending: screen.controllerFlag("vaultSyncSafetyPending")
    readonly property int conditionCount: Number(screen.controllerValue("vaultSyncConditionCount", 0)) || 0
    readonly property int failureCount: Number(screen.controllerValue("vaultSyncFailureConditionCount", 0)) || 0
    readonly property string errorText: screen.textOf(screen.controllerValue("vaultSyncError", ""))
    readonly property string statusText: screen.textOf(screen.controllerValue("vaultSyncStatusText", ""))
    readonly property string localPath: screen.textOf(screen.controllerValue("vaultSyncLocalPath", ""))
    readonly property bool progressVisible: screen.controllerFlag("vaultSyncProgressVisible")
    readonly property real progress: Number(screen.controllerValue("vaultSyncProgress", 0)) || 0
    readonly property bool progressIndeterminate: screen.controllerFlag("vaultSyncProgressIndeterminate")
    readonly property bool restoreLocalDeletes: screen.controllerFlag("vaultSyncRestoreLocalDeletes")
    readonly property bool contextRetryShown: screen.controllerFlag("vaultSyncContextRetryShown")

    readonly property bool upgradeShown: planLocked && upgradeAvailable
    readonly property bool enableShown: !planLocked && !syncEnabled
    readonly property bool inspectShown: !planLocked && syncEnabled && safetyPending
    readonly property bool reviewShown: !planLocked && syncEnabled && !safetyPending && conditionCount > 0
    readonly property bool actionsShown: !planLocked && syncEnabled

    // Natural widths only, so the slot's width never feeds back into what it asks for.
    readonly property real minimumToolbarWidth: titleLabel.implicitWidth + 8
        + (upgradeShown ? upgradeButton.implicitWidth + 5 : 0)
        + (contextRetryShown ? contextRetryButton.implicitWidth + statusNaturalWidth + 10 : 0)
        + (enableShown ? enableButton.implicitWidth + 5 : 0)
        + (inspectShown ? inspectButton.implicitWidth + 5 : 0)
        + (reviewShown ? reviewButton.implicitWidth + 5 : 0)
        + (actionsShown ? actionsButton.implicitWidth + 5 : 0)
    // The folder beside the status, home abbreviated; shown only where it fits whole.
    readonly property string homePath: {
        const home = String(screen.controllerValue("homeFolderUrl", "") || "").replace(/^file:\/\//, "")
        return decodeURIComponent(home)
    }
    readonly property string folderText: {
        if (!syncEnabled || localPath === "")
            return ""
        if (homePath !== "" && homePath !== "/" && (localPath === homePath || localPath.startsWith(homePath + "/")))
            return "~" + localPath.slice(homePath.length)
        return localPath
    }
    readonly property real statusNaturalWidth: statusMetrics.advanceWidth(statusText) + 2
    readonly property real folderNaturalWidth: folderText !== "" ? folderMetrics.advanceWidth(folderText) + 2 : 0
    // Room for the status and the folder in the bar itself (a tooltip alone hid them at the
    // window's default width, over the tab row), a few pixels over the sum for the rounding.
    readonly property real inlineWidth: minimumToolbarWidth + 6
        + (statusText !== "" ? Math.max(100, statusNaturalWidth + 5) : 0)
        + (folderText !== "" ? folderNaturalWidth + 5 : 0)
        + (readOnly && syncEnabled ? readOnlyLabel.implicitWidth + 5 : 0)
    readonly property real preferredSlotWidth: Math.max(screen.width >= 1100 ? 400 : 0, minimumToolbarWidth,
                                                        inlineWidth)
    // Why "Enable Sync" is off is said in words, not only in the tooltip.
    readonly property bool statusTextShown: width >= minimumToolbarWidth + 100 || contextRetryShown
    readonly property bool folderShown: statusTextShown && folderText !== ""
        && width >= minimumToolbarWidth + statusNaturalWidth + folderNaturalWidth + 16
                    + (readOnlyShown ? readOnlyLabel.implicitWidth + 5 : 0)
    // Whether the bar shows all the tooltip would say.
    readonly property bool everythingInline: statusText === "" || (statusTextShown
                                              && statusLabel.text === statusText && !statusLabel.truncated
                                              && (localPath === "" || folderShown))
    readonly property bool readOnlyShown: width >= minimumToolbarWidth + 180 && readOnly && syncEnabled
    readonly property color borderColor: {
        if (safetyPending)
            return DesktopTheme.danger
        if (errorText !== "")
            return DesktopTheme.dangerLine
        if (conditionCount > 0)
            return failureCount > 0 ? DesktopTheme.danger : DesktopTheme.warning
        if (planLocked)
            return screen.accentColor
        return DesktopTheme.raised
    }
    readonly property string tooltipText: qsTr("Vault Sync") + "\n" + statusText
                                          + (localPath !== "" ? "\n" + localPath : "")
    readonly property real windowWidth: Window.window ? Window.window.width : width
    readonly property real windowHeight: Window.window ? Window.window.height : 600
    readonly property alias actionsPopup: actionsPopup

    objectName: "vaultSyncStatusSlot"
    visible: shown
    implicitHeight: 36
    height: 36

    Rectangle {
        id: container
        objectName: "vaultSyncStatusContainer"
        anchors.fill: parent
        radius: 8
        color: DesktopTheme.inset
        border.width: 1
        border.color: block.borderColor

        HoverHandler { id: containerHover }
        // Only while the bar cuts something: otherwise it would repeat the bar over the tabs.
        ToolTip {
            objectName: "vaultSyncStatusTip"
            visible: containerHover.hovered && !block.everythingInline
            delay: 500
            contentItem: Label {
                text: block.tooltipText
                textFormat: Text.PlainText
                color: DesktopTheme.ink
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
            background: Rectangle {
                radius: 6
                color: DesktopTheme.raised
                border.width: 1
                border.color: DesktopTheme.line
            }
        }

        RowLayout {
            anchors.fill: parent
            anchors.margins: 4
            spacing: 5

            ColumnLayout {
                Layout.fillWidth: true
                Layout.minimumWidth: titleLabel.implicitWidth
                Layout.alignment: Qt.AlignVCenter
                spacing: 1

                Label {
                    id: titleLabel
                    objectName: "vaultSyncTitle"
                    text: qsTr("Vault Sync")
                    color: DesktopTheme.ink
                    font.pixelSize: 11
                    font.bold: true
                }
                ProgressBar {
                    objectName: "vaultSyncProgressBar"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 3
                    visible: block.progressVisible
                    from: 0
                    to: 1
                    value: block.progress
                    indeterminate: block.progressIndeterminate
                    palette.dark: block.screen.accentColor
                    Accessible.name: qsTr("Vault Sync progress")
                    background: Rectangle {
                        implicitHeight: 3
                        radius: 1
                        color: DesktopTheme.line
                    }
                }
            }

            FontMetrics { id: statusMetrics; font: statusLabel.font }
            FontMetrics { id: folderMetrics; font: folderLabel.font }

            WordElidedLabel {
                id: statusLabel
                objectName: "vaultSyncStatusText"
                Layout.fillWidth: !block.folderShown
                Layout.minimumWidth: 0
                Layout.maximumWidth: block.folderShown ? block.statusNaturalWidth : -1
                visible: block.statusTextShown
                fullText: block.statusText
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: block.errorText !== "" ? DesktopTheme.danger
                     : block.planLocked ? block.screen.accentColor : DesktopTheme.muted
            }

            Label {
                id: folderLabel
                objectName: "vaultSyncFolderText"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                visible: block.folderShown
                text: block.folderText
                textFormat: Text.PlainText
                font.pixelSize: 11
                elide: Text.ElideMiddle
                maximumLineCount: 1
                color: DesktopTheme.muted
            }

            Label {
                id: readOnlyLabel
                objectName: "vaultSyncReadOnlyLabel"
                visible: block.readOnlyShown
                text: qsTr("Read only")
                font.pixelSize: 11
                font.bold: true
                color: DesktopTheme.warning
            }

            CommandButton {
                id: upgradeButton
                objectName: "syncUpgradeButton"
                Layout.preferredHeight: 28
                Layout.minimumWidth: implicitWidth
                compact: true
                visible: block.upgradeShown
                enabled: !block.busy
                text: qsTr("Upgrade")
                variant: "primary"
                accentColor: block.screen.accentColor
                onClicked: {
                    desktopController.openBilling()
                    // An address now is the one billing just failed at; the popup keeps it while
                    // the user copies it, after the status line has moved on.
                    const tried = block.screen.textOf(block.screen.controllerValue("browserFailureUrl", ""))
                    if (tried !== "") {
                        billingAddress.address = tried
                        billingAddressPopup.open()
                    }
                }

                Popup {
                    id: billingAddressPopup
                    objectName: "syncUpgradeAddressPopup"
                    modal: false
                    focus: true
                    padding: 12
                    width: Math.min(360, Math.max(1, block.windowWidth - 16))
                    x: upgradeButton.width - width
                    y: upgradeButton.height + 6
                    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
                    background: Rectangle {
                        radius: 8
                        color: DesktopTheme.raised
                        border.width: 1
                        border.color: DesktopTheme.control
                    }
                    contentItem: BrowserFailureAddress {
                        id: billingAddress
                        failureText: qsTr("Could not open billing")
                    }
                }
            }
            CommandButton {
                id: contextRetryButton
                objectName: "syncContextRetryButton"
                Layout.preferredHeight: 28
                Layout.minimumWidth: implicitWidth
                compact: true
                visible: block.contextRetryShown
                text: qsTr("Try again")
                variant: "secondary"
                accentColor: block.screen.accentColor
                onClicked: desktopController.retryVaultSyncContext()
            }
            CommandButton {
                id: enableButton
                objectName: "syncEnableButton"
                Layout.preferredHeight: 28
                Layout.minimumWidth: implicitWidth
                compact: true
                visible: block.enableShown
                enabled: block.available && !block.busy
                text: qsTr("Enable Sync")
                variant: "secondary"
                accentColor: block.screen.accentColor
                onClicked: block.screen.openVaultSyncFolderDialog()
            }
            CommandButton {
                id: inspectButton
                objectName: "syncInspectButton"
                Layout.preferredHeight: 28
                Layout.minimumWidth: implicitWidth
                compact: true
                visible: block.inspectShown
                enabled: block.available
                text: qsTr("Inspect")
                variant: "secondary"
                accentColor: DesktopTheme.danger
                onClicked: block.screen.inspectSyncSafetyRequested()
            }
            CommandButton {
                id: reviewButton
                objectName: "syncReviewButton"
                Layout.preferredHeight: 28
                Layout.minimumWidth: implicitWidth
                compact: true
                visible: block.reviewShown
                enabled: block.available
                text: qsTr("Review")
                variant: "secondary"
                accentColor: block.failureCount > 0 ? DesktopTheme.danger : DesktopTheme.warning
                onClicked: block.screen.inspectSyncConditionsRequested()
            }

            Button {
                id: actionsButton
                objectName: "vaultSyncActionsButton"
                Layout.preferredHeight: 28
                Layout.minimumWidth: implicitWidth
                implicitWidth: actionsLabel.implicitWidth + 24
                implicitHeight: 28
                padding: 0
                visible: block.actionsShown
                // Off only when nothing could be reached: "Disable" needs no context,
                // "Pause" and "Cancel" no idle agent.
                enabled: block.available || !block.busy
                text: qsTr("Sync")
                hoverEnabled: true
                ToolTip.visible: hovered || pressed
                ToolTip.text: qsTr("Vault Sync actions")
                onClicked: actionsPopup.visible ? actionsPopup.close() : actionsPopup.open()
                contentItem: Label {
                    id: actionsLabel
                    text: actionsButton.text
                    font.pixelSize: 11
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: actionsButton.enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
                }
                background: Rectangle {
                    objectName: "vaultSyncActionsButtonBackground"
                    radius: 8
                    border.width: 1
                    color: !actionsButton.enabled ? DesktopTheme.disabled
                         : actionsButton.pressed ? DesktopTheme.pressed
                         : actionsButton.hovered || actionsPopup.visible ? DesktopTheme.hover
                         : "transparent"
                    border.color: actionsPopup.visible ? block.screen.accentColor
                                : actionsButton.enabled ? DesktopTheme.control : DesktopTheme.line
                }

                Popup {
                    id: actionsPopup
                    objectName: "vaultSyncActionsPopup"
                    modal: false
                    focus: true
                    padding: 0
                    margins: 8
                    width: Math.min(340, Math.max(1, block.windowWidth - 16))
                    height: Math.min(implicitHeight, Math.max(1, block.windowHeight - 16))
                    x: actionsButton.width - width
                    y: actionsButton.height + 6
                    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
                    background: Rectangle {
                        radius: 8
                        color: DesktopTheme.raised
                        border.width: 1
                        border.color: DesktopTheme.control
                    }

                    contentItem: ScrollView {
                        id: actionsScroll
                        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                        contentWidth: availableWidth
                        implicitHeight: actionsColumn.implicitHeight + 24
                        clip: true

                        ColumnLayout {
                            id: actionsColumn
                            x: 12
                            y: 12
                            width: actionsScroll.availableWidth - 24
                            spacing: 10

                            Label {
                                Layout.fillWidth: true
                                text: qsTr("Sync Actions")
                                color: DesktopTheme.ink
                                font.pixelSize: 13
                                font.bold: true
                                elide: Text.ElideRight
                            }
                            ColumnLayout {
                                objectName: "vaultSyncLocalFolder"
                                Layout.fillWidth: true
                                spacing: 2
                                visible: block.syncEnabled && block.localPath !== ""
                                Label {
                                    Layout.fillWidth: true
                                    text: qsTr("Local folder")
                                    color: DesktopTheme.muted
                                    font.pixelSize: 12
                                }
                                Label {
                                    objectName: "vaultSyncLocalPath"
                                    Layout.fillWidth: true
                                    text: block.localPath
                                    textFormat: Text.PlainText
                                    color: DesktopTheme.ink
                                    font.pixelSize: 13
                                    wrapMode: Text.WrapAnywhere
                                }
                            }
                            ToggleSwitch {
                                id: restoreSwitch
                                objectName: "vaultSyncRestoreLocalDeletesSwitch"
                                Layout.fillWidth: true
                                text: qsTr("Restore Local Deletes")
                                supportingText: qsTr("Restore files deleted outside the VorlenFile app. Turn this off to move locally deleted files to Vault Trash.")
                                accentColor: block.screen.accentColor
                                checked: block.restoreLocalDeletes
                                enabled: block.syncEnabled && block.available && !block.busy
                                // The switch shows what the agent last reported, not the click.
                                onToggled: {
                                    const wanted = checked
                                    checked = Qt.binding(() => block.restoreLocalDeletes)
                                    desktopController.setVaultSyncRestoreLocalDeletes(wanted)
                                }
                            }
                            CommandButton {
                                objectName: "vaultSyncChangeFolderButton"
                                Layout.fillWidth: true
                                text: qsTr("Change Folder")
                                variant: "secondary"
                                accentColor: block.screen.accentColor
                                enabled: block.available && !block.busy
                                onClicked: {
                                    actionsPopup.close()
                                    block.screen.openVaultSyncFolderDialog()
                                }
                            }
                            CommandButton {
                                objectName: "vaultSyncNowButton"
                                Layout.fillWidth: true
                                text: qsTr("Sync Now")
                                variant: "ghost"
                                // On the popup's raised fill an untinted ghost looks disabled.
                                labelTint: block.screen.accentColor
                                accentColor: block.screen.accentColor
                                visible: !block.paused && !block.progressVisible
                                enabled: block.syncEnabled && block.available && !block.busy
                                onClicked: {
                                    actionsPopup.close()
                                    desktopController.vaultSyncNow()
                                }
                            }
                            CommandButton {
                                objectName: "vaultSyncPauseButton"
                                Layout.fillWidth: true
                                text: qsTr("Pause")
                                variant: "ghost"
                                labelTint: block.screen.accentColor
                                accentColor: block.screen.accentColor
                                visible: block.syncEnabled && !block.paused && block.progressVisible
                                enabled: block.available
                                onClicked: {
                                    actionsPopup.close()
                                    desktopController.vaultPauseSync()
                                }
                            }
                            CommandButton {
                                objectName: "vaultSyncResumeButton"
                                Layout.fillWidth: true
                                text: qsTr("Resume")
                                variant: "secondary"
                                accentColor: block.screen.accentColor
                                visible: block.syncEnabled && block.paused && !block.safetyPending
                                enabled: block.available
                                onClicked: {
                                    actionsPopup.close()
                                    desktopController.vaultResumeSync()
                                }
                            }
                            CommandButton {
                                objectName: "vaultSyncCancelButton"
                                Layout.fillWidth: true
                                text: qsTr("Cancel")
                                variant: "ghost"
                                labelTint: DesktopTheme.danger
                                accentColor: DesktopTheme.danger
                                visible: block.syncEnabled && block.progressVisible
                                enabled: block.available
                                onClicked: {
                                    actionsPopup.close()
                                    block.screen.cancelSyncRequested()
                                }
                            }
                            CommandButton {
                                objectName: "vaultSyncDisableButton"
                                Layout.fillWidth: true
                                text: qsTr("Disable")
                                variant: "ghost"
                                labelTint: DesktopTheme.danger
                                accentColor: DesktopTheme.danger
                                visible: block.syncEnabled
                                enabled: !block.busy
                                onClicked: {
                                    actionsPopup.close()
                                    desktopController.vaultDisableSync()
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
