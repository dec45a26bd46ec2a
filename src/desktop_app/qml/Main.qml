import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop
import "dialogs"

// The one window: sections, drawer, header, agent banner, and the window-level dialogs. All it
// shows is the controller's; it keeps only the selected section, its geometry and what its
// dialogs are waiting for.
ApplicationWindow {
    id: window
    objectName: "mainWindow"

    readonly property int preferredWidth: 1180
    readonly property int preferredHeight: 760
    readonly property int preferredMinimumWidth: 900
    readonly property int preferredMinimumHeight: 560
    property int effectiveMinimumWidth: preferredMinimumWidth
    property int effectiveMinimumHeight: preferredMinimumHeight
    property string selectedSection: "relay"
    property bool geometryReady: false
    property int savedWindowedX: x
    property int savedWindowedY: y
    property int savedWindowedWidth: width
    property int savedWindowedHeight: height
    property string pendingCancelKind: ""
    property string pendingCancelId: ""
    property string pendingCancelName: ""
    property string autoShownUpdatePromptKey: ""
    readonly property bool drawerPinned: width >= 1080
    readonly property int drawerWidth: 292
    readonly property bool sidebarCollapsed: controllerFlag("sidebarCollapsed")
    readonly property int pinnedDrawerWidth: sidebarCollapsed ? 72 : drawerWidth
    readonly property color relayAccent: DesktopTheme.accent
    readonly property color transferAccent: DesktopTheme.info
    readonly property color teamsAccent: DesktopTheme.warning
    readonly property color vaultAccent: DesktopTheme.accent
    readonly property bool headerCompact: selectedSection === "vault"
                                          && vaultScreen.activePanel === "browser"

    function controllerFlag(name) {
        return desktopController[name] === true
    }

    function controllerText(name) {
        const value = desktopController[name]
        return value === undefined || value === null ? "" : String(value)
    }

    function selectSection(section) {
        selectedSection = section
    }

    // The scrolling area is shared by the sections; one left scrolled down would open the next
    // with its top row (the Vault tabs, the Transfers tabs) hidden under the header.
    onSelectedSectionChanged: contentArea.contentY = 0

    function selectedTitle() {
        switch (selectedSection) {
        case "transfers": return qsTr("Transfers")
        case "teams": return qsTr("Teams")
        case "vault": return qsTr("Vault")
        default: return qsTr("Vorlen Transfer")
        }
    }

    function selectedSummary() {
        switch (selectedSection) {
        case "transfers": return qsTr("Active transfer queue")
        case "teams": return qsTr("Workspace access")
        case "vault": return qsTr("Encrypted storage")
        default: return qsTr("Live + Cloud")
        }
    }

    function restoreWindowGeometry() {
        const geometry = desktopController.startupWindowGeometry(preferredWidth, preferredHeight,
                                                                 preferredMinimumWidth,
                                                                 preferredMinimumHeight)
        if (geometry && geometry.valid === true) {
            effectiveMinimumWidth = Math.max(1, Number(geometry.minimum_width))
            effectiveMinimumHeight = Math.max(1, Number(geometry.minimum_height))
            width = Math.max(effectiveMinimumWidth, Number(geometry.width))
            height = Math.max(effectiveMinimumHeight, Number(geometry.height))
            x = Number(geometry.x)
            y = Number(geometry.y)
        } else {
            width = Math.max(effectiveMinimumWidth, width)
            height = Math.max(effectiveMinimumHeight, height)
        }
        geometryReady = true
        visible = true
    }

    function captureWindowedGeometry() {
        if (!geometryReady || visibility !== Window.Windowed || width < effectiveMinimumWidth
                || height < effectiveMinimumHeight)
            return
        // The first capture ends the saved values' following of the live geometry.
        savedWindowedX = Math.round(x)
        savedWindowedY = Math.round(y)
        savedWindowedWidth = Math.round(width)
        savedWindowedHeight = Math.round(height)
    }

    function persistWindowGeometry() {
        if (geometryReady)
            desktopController.saveWindowGeometry(savedWindowedX, savedWindowedY,
                                                 savedWindowedWidth, savedWindowedHeight,
                                                 effectiveMinimumWidth, effectiveMinimumHeight)
    }

    function scrollItemIntoView(item) {
        if (!item || selectedSection !== "relay")
            return
        const margin = 18
        const top = item.mapToItem(contentColumn, 0, 0).y
        const bottom = top + item.height
        const visibleHeight = contentArea.height
        const minY = Math.max(0, top - margin)
        const maxY = Math.max(0, bottom - visibleHeight + margin)
        const maxScroll = Math.max(0, contentArea.contentHeight - visibleHeight)
        if (top < contentArea.contentY + margin)
            contentArea.contentY = Math.min(maxScroll, minY)
        else if (bottom > contentArea.contentY + visibleHeight - margin)
            contentArea.contentY = Math.min(maxScroll, maxY)
    }

    function openUpdateDialog() {
        updateDialog.open()
        if (!controllerFlag("updateAvailable") && !controllerFlag("updateReadyToInstall")
                && !controllerFlag("updateBusy"))
            desktopController.checkForUpdates(true)
    }

    function currentUpdatePromptKey() {
        if (!controllerFlag("updateAvailable") && !controllerFlag("updateReadyToInstall"))
            return ""
        const version = controllerText("updateLatestVersion").trim()
        if (version !== "")
            return version
        return controllerFlag("updateReadyToInstall") ? "ready-to-install" : "available"
    }

    function maybeOpenAvailableUpdateDialog() {
        if (!geometryReady || !visible)
            return
        if (controllerFlag("updateHardGateActive")) {
            autoShownUpdatePromptKey = currentUpdatePromptKey()
            if (!updateDialog.opened && !updateDialog.visible)
                updateDialog.open()
            return
        }
        const key = currentUpdatePromptKey()
        if (key === "") {
            autoShownUpdatePromptKey = ""
            return
        }
        if (updateDialog.visible) {
            autoShownUpdatePromptKey = key
            return
        }
        if (key === autoShownUpdatePromptKey)
            return
        autoShownUpdatePromptKey = key
        updateDialog.open()
    }

    function showTransferStartedToast(detail) {
        const text = detail === undefined || detail === null ? "" : String(detail)
        transferStartedToast.detail = text !== "" ? text : qsTr("View progress under Transfers.")
        transferStartedToast.finishedWhenShown = transferStartedToast.finishedCount
        transferStartedToast.shown = true
        placeTransferStartedToast()
        toastTimer.restart()
    }

    function hideTransferStartedToast() {
        toastTimer.stop()
        transferStartedToast.shown = false
    }

    // A control the user can press or type into; read from its members, as the controls come
    // from several modules.
    function isEnabledControl(item) {
        if (!item.visible || !item.enabled || item.opacity < 0.01 || item.width <= 0 || item.height <= 0)
            return false
        return item.autoRepeat !== undefined || item.cursorPosition !== undefined
            || (item.stepSize !== undefined && item.value !== undefined)
            || (item.currentIndex !== undefined && item.editable !== undefined)
    }

    function controlUnder(item, rect, clip) {
        if (!item.visible || item.opacity < 0.01)
            return false
        let shown = clip
        const target = isEnabledControl(item)
        if (item.clip || target) {
            const at = item.mapToItem(null, 0, 0)
            const left = Math.max(shown.x, at.x)
            const top = Math.max(shown.y, at.y)
            const right = Math.min(shown.x + shown.width, at.x + item.width)
            const bottom = Math.min(shown.y + shown.height, at.y + item.height)
            if (right <= left || bottom <= top)
                return false
            shown = Qt.rect(left, top, right - left, bottom - top)
            if (target)
                return shown.x < rect.x + rect.width && rect.x < shown.x + shown.width
                    && shown.y < rect.y + rect.height && rect.y < shown.y + shown.height
        }
        for (let i = 0; i < item.children.length; ++i)
            if (controlUnder(item.children[i], rect, shown))
                return true
        return false
    }

    // Where the notice covers no control of the screen: its corner if that is free, else the
    // first free place up the right edge, then up the left one; the corner when none is.
    // Each candidate walks the screen's items: a few hundred, only while the notice shows.
    function placeTransferStartedToast() {
        const toast = transferStartedToast
        const margin = 24
        const right = width - margin - toast.width
        const left = contentPane.mapToItem(null, 0, 0).x + margin
        const bottom = height - margin - toast.height
        const top = contentArea.mapToItem(null, 0, 0).y
        const whole = Qt.rect(0, 0, width, height)
        for (const x of [right, left]) {
            for (let y = bottom; y >= top; y -= 24) {
                if (!controlUnder(contentItem, Qt.rect(x, y, toast.width, toast.height), whole)) {
                    toast.x = x
                    toast.y = y
                    return
                }
            }
        }
        toast.x = right
        toast.y = bottom
    }

    function displayNameForConfirmation(name) {
        const text = name === undefined || name === null ? "" : String(name).trim()
        return text !== "" ? text : qsTr("this item")
    }

    function requestCancelAction(kind, id, name) {
        pendingCancelKind = kind === undefined || kind === null ? "" : String(kind)
        pendingCancelId = id === undefined || id === null ? "" : String(id)
        pendingCancelName = displayNameForConfirmation(name)
        if (pendingCancelKind === "sync") {
            cancelDialog.titleText = qsTr("Cancel Vault Sync?")
            cancelDialog.messageText =
                qsTr("Cancel the active Vault Sync run and any queued sync transfer work?")
            cancelDialog.confirmText = qsTr("Cancel Sync")
        } else {
            cancelDialog.titleText = pendingCancelKind === "queue"
                                     ? qsTr("Cancel queued transfer?")
                                     : qsTr("Cancel Vorlen Transfer?")
            cancelDialog.messageText =
                qsTr("Cancel %1? Progress for this transfer will stop.").arg(pendingCancelName)
            cancelDialog.confirmText = qsTr("Cancel Transfer")
        }
        cancelDialog.open()
    }

    function clearPendingCancelAction() {
        pendingCancelKind = ""
        pendingCancelId = ""
        pendingCancelName = ""
    }

    function confirmPendingCancelAction() {
        const kind = pendingCancelKind
        const id = pendingCancelId
        clearPendingCancelAction()
        if (kind === "relay")
            desktopController.relayCancelTransfer(id)
        else if (kind === "queue")
            desktopController.transferQueueCancel(id)
        else if (kind === "sync")
            desktopController.vaultCancelSync()
    }

    function openVaultSyncConditionsDialog(filter) {
        if (!(Number(desktopController.vaultSyncConditionCount) > 0))
            return
        vaultSyncReviewDialog.conditionFilter = filter === undefined || filter === null
                                                || String(filter) === "" ? "all" : String(filter)
        vaultSyncReviewDialog.open()
    }

    function openSignInDialog() {
        signInDialog.open()
    }

    width: preferredWidth
    height: preferredHeight
    minimumWidth: effectiveMinimumWidth
    minimumHeight: effectiveMinimumHeight
    visible: false
    title: "VorlenFile"
    color: DesktopTheme.window

    palette.window: DesktopTheme.surface
    palette.windowText: DesktopTheme.ink
    palette.base: DesktopTheme.inset
    palette.alternateBase: DesktopTheme.raised
    palette.text: DesktopTheme.ink
    palette.button: DesktopTheme.raised
    palette.buttonText: DesktopTheme.ink
    palette.placeholderText: DesktopTheme.muted
    palette.highlight: DesktopTheme.action
    palette.highlightedText: DesktopTheme.actionText
    palette.light: DesktopTheme.hover
    palette.midlight: DesktopTheme.raised
    palette.mid: DesktopTheme.control
    palette.dark: DesktopTheme.line
    palette.link: DesktopTheme.accent
    palette.toolTipBase: DesktopTheme.raised
    palette.toolTipText: DesktopTheme.ink
    palette.disabled.text: DesktopTheme.disabledInk
    palette.disabled.windowText: DesktopTheme.disabledInk
    palette.disabled.buttonText: DesktopTheme.disabledInk

    Binding {
        target: DesktopTheme
        property: "themeChoice"
        value: desktopController.appSettingTheme === undefined
               || desktopController.appSettingTheme === null
               ? "system" : String(desktopController.appSettingTheme)
    }

    // A platform may move the window to its maximised geometry before it reports the new
    // state; capturing on the next turn sees the state that goes with the geometry.
    onXChanged: Qt.callLater(captureWindowedGeometry)
    onYChanged: Qt.callLater(captureWindowedGeometry)
    onWidthChanged: Qt.callLater(captureWindowedGeometry)
    onHeightChanged: Qt.callLater(captureWindowedGeometry)
    onDrawerPinnedChanged: {
        if (drawerPinned)
            overlayDrawer.close()
    }

    Component.onCompleted: {
        restoreWindowGeometry()
        maybeOpenAvailableUpdateDialog()
    }
    Component.onDestruction: persistWindowGeometry()

    Connections {
        target: desktopController

        function onBrowserInteractionPromptChanged() {
            if (window.controllerFlag("browserInteractionPromptVisible"))
                browserDialog.open()
            else
                browserDialog.close()
        }
        function onVaultSyncSafetyChanged() {
            if (!window.controllerFlag("vaultSyncSafetyPending"))
                vaultSyncSafetyDialog.close()
        }
        function onVaultSyncConditionsChanged() {
            if (!(Number(desktopController.vaultSyncConditionCount) > 0))
                vaultSyncReviewDialog.close()
        }
        function onUpdateStateChanged() {
            window.maybeOpenAvailableUpdateDialog()
        }
        function onVaultTransferQueued() {
            window.showTransferStartedToast("")
        }
        function onCloudTransferManagementRequested(transfer_id, workspace_id) {
            window.selectSection("transfers")
            transfersScreen.openCloudTransfer(transfer_id, workspace_id)
        }
        function onRelayTransferStarted(direction, download_link) {
            window.showTransferStartedToast(direction === "send"
                                            ? qsTr("Copy your link from the highlighted transfer.")
                                            : qsTr("View progress under Transfers."))
        }
    }

    component BoundDrawer: AppDrawer {
        selectedSection: window.selectedSection
        statusText: window.controllerText("statusText")
        workspaceContextText: window.controllerText("workspaceContextText")
        activeWorkspaceName: window.controllerText("activeWorkspaceName")
        activeWorkspaceOwnerEmail: window.controllerText("activeWorkspaceOwnerEmail")
        appVersion: window.controllerText("appVersion")
        appVersionCode: desktopController.appVersionCode === undefined
                        ? 0 : desktopController.appVersionCode
        activeWorkspacePrivate: desktopController.activeWorkspacePrivate !== false
        signedIn: window.controllerFlag("signedIn")
        updateSupported: window.controllerFlag("updateSupported")
        updateAvailable: window.controllerFlag("updateAvailable")
        updateReadyToInstall: window.controllerFlag("updateReadyToInstall")
        updateBusy: window.controllerFlag("updateBusy")
        vaultSyncSafetyPending: window.controllerFlag("vaultSyncSafetyPending")
        accentColor: window.relayAccent

        onSectionSelected: section => window.selectSection(section)
        onSignInRequested: window.openSignInDialog()
        onSignOutRequested: desktopController.signOut()
        onCreateAccountRequested: desktopController.openRegistration()
        onRecoverAccountRequested: desktopController.openAccountRecovery()
        onBillingRequested: desktopController.openBilling()
        onAccountSettingsRequested: settingsDialog.open()
        onDesktopGuideRequested: desktopController.openDesktopGuide()
        onVerificationHelpRequested: desktopController.openVerificationHelp()
        onCheckUpdatesRequested: window.openUpdateDialog()
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            id: pinnedSlot
            objectName: "pinnedDrawerSlot"
            Layout.fillHeight: true
            Layout.preferredWidth: window.drawerPinned ? window.pinnedDrawerWidth : 0
            Layout.minimumWidth: Layout.preferredWidth
            Layout.maximumWidth: Layout.preferredWidth
            visible: window.drawerPinned
            z: 1

            BoundDrawer {
                id: pinnedDrawer
                objectName: "pinnedDrawer"
                anchors.fill: parent
                collapsible: true
                collapsed: window.sidebarCollapsed
                onCollapseRequested: desktopController.setSidebarCollapsed(!window.sidebarCollapsed)
            }
        }

        Rectangle {
            id: contentPane
            objectName: "contentPane"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 0
            color: DesktopTheme.inset

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 18
                spacing: 16

                Rectangle {
                    id: sectionHeader
                    objectName: "sectionHeader"
                    Layout.fillWidth: true
                    Layout.preferredHeight: window.headerCompact ? 46 : 64
                    radius: 8
                    color: DesktopTheme.surface
                    border.width: 1
                    border.color: DesktopTheme.line

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 14
                        anchors.rightMargin: 16
                        spacing: 14

                        Button {
                            id: navigationButton
                            objectName: "navigationButton"
                            visible: !window.drawerPinned
                            Layout.preferredWidth: window.headerCompact ? 34 : 42
                            Layout.preferredHeight: window.headerCompact ? 34 : 42
                            Layout.alignment: Qt.AlignVCenter
                            padding: 0
                            hoverEnabled: true
                            Accessible.name: qsTr("Open navigation")
                            ToolTip.visible: hovered
                            ToolTip.text: qsTr("Open navigation")
                            contentItem: Item {
                                Column {
                                    anchors.centerIn: parent
                                    spacing: 6
                                    Repeater {
                                        model: 3
                                        Rectangle {
                                            width: 22
                                            height: 2
                                            radius: 1
                                            color: DesktopTheme.ink
                                        }
                                    }
                                }
                            }
                            background: Rectangle {
                                radius: 8
                                color: navigationButton.down ? DesktopTheme.pressed
                                       : (navigationButton.hovered ? DesktopTheme.hover
                                                                   : DesktopTheme.raised)
                                border.width: 1
                                border.color: DesktopTheme.line
                            }
                            onClicked: overlayDrawer.open()
                        }

                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.minimumWidth: lockStatus.visible ? titleRow.implicitWidth : 0
                            Layout.alignment: Qt.AlignVCenter
                            spacing: 2

                            RowLayout {
                                id: titleRow
                                Layout.fillWidth: true
                                spacing: 8

                                Label {
                                    objectName: "sectionTitleLabel"
                                    Layout.fillWidth: !lockStatus.visible
                                    text: window.selectedTitle()
                                    color: DesktopTheme.ink
                                    font.bold: true
                                    font.pixelSize: window.headerCompact ? 16 : 18
                                    elide: Text.ElideRight
                                }
                                VaultLockStatus {
                                    id: lockStatus
                                    objectName: "vaultGlobalLockStatus"
                                    unlocked: window.controllerFlag("vaultKeyMaterialUnlocked")
                                    visible: window.selectedSection === "vault"
                                             && window.controllerFlag("signedIn")
                                    Layout.preferredWidth: implicitWidth
                                    Layout.minimumWidth: implicitWidth
                                    Layout.maximumWidth: implicitWidth
                                }
                                Item {
                                    Layout.fillWidth: true
                                    visible: lockStatus.visible
                                }
                            }
                            Label {
                                objectName: "sectionSummaryLabel"
                                Layout.fillWidth: true
                                visible: !window.headerCompact
                                text: window.selectedSummary()
                                color: DesktopTheme.muted
                                font.pixelSize: 12
                                elide: Text.ElideRight
                            }
                        }

                        Rectangle {
                            id: accountPill
                            objectName: "accountPill"
                            readonly property string pillText:
                                window.controllerFlag("signedIn")
                                && window.controllerText("accountEmail") !== ""
                                ? window.controllerText("accountEmail")
                                : window.controllerText("statusText")
                            Layout.preferredHeight: window.headerCompact ? 30 : 34
                            Layout.minimumWidth: 0
                            Layout.fillWidth: true
                            Layout.preferredWidth: Math.min(420, pillLabel.fullWidth + 38)
                            Layout.maximumWidth: 420
                            Layout.alignment: Qt.AlignVCenter
                            radius: 8
                            color: DesktopTheme.raised
                            border.width: 1
                            border.color: DesktopTheme.line

                            HoverHandler {
                                id: pillHover
                            }
                            // Beside the pill, over the header's own texts: below it the tooltip
                            // lay over the screen's tabs and buttons.
                            ToolTip {
                                id: pillTip
                                objectName: "accountPillTip"
                                visible: pillHover.hovered && accountPill.pillText !== ""
                                text: window.controllerText("registrationState") === "registration_email"
                                      ? accountPill.pillText + "\n" + qsTr("The terminal running scripts/run prints the verification link; the local service's mailbox page (/__dev/mailbox) lists it.")
                                      : accountPill.pillText
                                // By the text's own widest line: the tooltip's implicit width
                                // follows its width once the text wraps.
                                width: Math.min(Math.max.apply(null, text.split("\n").map(
                                                    line => pillTipMetrics.advanceWidth(line)))
                                                + leftPadding + rightPadding + 2,
                                                Math.max(1, accountPill.x - 16
                                                    - (navigationButton.visible
                                                       ? navigationButton.x + navigationButton.width : 0)))
                                FontMetrics {
                                    id: pillTipMetrics
                                    font: pillTip.font
                                }
                                x: -width - 8
                                y: Math.round((accountPill.height - height) / 2)
                            }

                            RowLayout {
                                anchors.fill: parent
                                anchors.margins: 10
                                spacing: 8

                                Rectangle {
                                    objectName: "accountPillDot"
                                    Layout.preferredWidth: 8
                                    Layout.preferredHeight: 8
                                    radius: 4
                                    color: window.controllerFlag("signedIn") ? window.relayAccent
                                                                             : DesktopTheme.warning
                                }
                                WordElidedLabel {
                                    id: pillLabel
                                    objectName: "accountPillText"
                                    Layout.fillWidth: true
                                    fullText: accountPill.pillText
                                    wordElide: Text.ElideMiddle
                                    textFormat: Text.PlainText
                                    color: DesktopTheme.muted
                                    font.pixelSize: 12
                                    font.bold: true
                                }
                            }
                        }

                        CommandButton {
                            objectName: "updateButton"
                            variant: "secondary"
                            Layout.preferredHeight: window.headerCompact ? 30 : 34
                            Layout.alignment: Qt.AlignVCenter
                            text: window.controllerFlag("updateReadyToInstall") ? qsTr("Install Update")
                                  : window.controllerFlag("updateMandatory") ? qsTr("Required Update")
                                  : qsTr("Update")
                            visible: window.controllerFlag("updateSupported")
                                     && (window.controllerFlag("updateAvailable")
                                         || window.controllerFlag("updateReadyToInstall")
                                         || window.controllerText("updateError") !== "")
                            onClicked: window.openUpdateDialog()
                        }
                    }
                }

                Rectangle {
                    id: agentBanner
                    objectName: "agentBanner"
                    Layout.fillWidth: true
                    visible: window.controllerFlag("agentIssueVisible")
                    Layout.preferredHeight: visible ? Math.max(48, bannerRow.implicitHeight + 18) : 0
                    radius: 8
                    color: DesktopTheme.dangerSurface
                    border.width: 1
                    border.color: DesktopTheme.dangerLine

                    RowLayout {
                        id: bannerRow
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 12
                        anchors.topMargin: 9
                        anchors.bottomMargin: 9
                        spacing: 10

                        Rectangle {
                            Layout.preferredWidth: 9
                            Layout.preferredHeight: 9
                            radius: 4.5
                            color: DesktopTheme.danger
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2

                            Label {
                                objectName: "agentBannerStatus"
                                Layout.fillWidth: true
                                text: window.controllerText("agentStatusText")
                                textFormat: Text.PlainText
                                color: DesktopTheme.danger
                                font.pixelSize: 13
                                font.bold: true
                                elide: Text.ElideRight
                            }
                            Label {
                                objectName: "agentBannerError"
                                Layout.fillWidth: true
                                visible: text !== ""
                                text: window.controllerText("agentErrorText")
                                textFormat: Text.PlainText
                                color: DesktopTheme.danger
                                font.pixelSize: 12
                                wrapMode: Text.Wrap
                                Layout.preferredHeight: implicitHeight
                            }
                        }
                        CommandButton {
                            objectName: "agentRetryButton"
                            variant: "secondary"
                            accentColor: DesktopTheme.danger
                            Layout.preferredHeight: 32
                            text: qsTr("Retry")
                            onClicked: desktopController.retryAgentConnection()
                        }
                    }
                }

                // A page of ours no browser opened: where it was, for the user to open by hand.
                Rectangle {
                    objectName: "browserFailureBanner"
                    Layout.fillWidth: true
                    visible: browserFailure.visible
                    Layout.preferredHeight: visible ? browserFailure.implicitHeight + 18 : 0
                    radius: 8
                    color: DesktopTheme.surface
                    border.width: 1
                    border.color: DesktopTheme.warning

                    BrowserFailureAddress {
                        id: browserFailure
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 12
                        anchors.topMargin: 9
                        anchors.bottomMargin: 9
                        failureText: window.controllerText("statusText")
                        address: window.controllerText("browserFailureUrl")
                    }
                }

                Flickable {
                    id: contentArea
                    objectName: "contentArea"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    contentWidth: width
                    contentHeight: contentColumn.implicitHeight + 6
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                    ColumnLayout {
                        id: contentColumn
                        width: contentArea.width
                        spacing: 18

                        Item {
                            id: workspaceHost
                            objectName: "workspaceHost"
                            readonly property Item activeScreen: window.selectedSection === "transfers"
                                                                 ? transfersScreen
                                                                 : window.selectedSection === "teams"
                                                                   ? teamsScreen
                                                                   : window.selectedSection === "vault"
                                                                     ? vaultScreen : relayScreen
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            Layout.preferredHeight: window.selectedSection === "transfers"
                                                    ? Math.max(transfersScreen.implicitHeight,
                                                               contentArea.height - 6)
                                                    : activeScreen.implicitHeight

                            RelayWorkspace {
                                id: relayScreen
                                objectName: "relayWorkspace"
                                width: workspaceHost.width
                                height: visible ? workspaceHost.height : implicitHeight
                                visible: window.selectedSection === "relay"
                                         || (window.selectedSection !== "transfers"
                                             && window.selectedSection !== "teams"
                                             && window.selectedSection !== "vault")
                                accentColor: window.relayAccent
                                transferAccent: window.transferAccent
                                onSignInRequested: window.openSignInDialog()
                                onTransferFocusRequested: transferItem => window.scrollItemIntoView(transferItem)
                                onItemFocusRequested: item => window.scrollItemIntoView(item)
                                onCancelTransferRequested: (transferId, fileName) =>
                                    window.requestCancelAction("relay", transferId, fileName)
                            }
                            TransfersWorkspace {
                                id: transfersScreen
                                objectName: "transfersWorkspace"
                                width: workspaceHost.width
                                height: visible ? workspaceHost.height : implicitHeight
                                visible: window.selectedSection === "transfers"
                                accentColor: window.transferAccent
                                relayAccent: window.relayAccent
                                teamsAccent: window.teamsAccent
                                vaultAccent: window.vaultAccent
                                onCancelQueueItemRequested: (queueId, fileName) =>
                                    window.requestCancelAction("queue", queueId, fileName)
                                onInspectSyncConditionsRequested: window.openVaultSyncConditionsDialog("all")
                                onTransferFocusRequested: transferItem => window.scrollItemIntoView(transferItem)
                            }
                            TeamsWorkspace {
                                id: teamsScreen
                                objectName: "teamsWorkspace"
                                width: workspaceHost.width
                                height: visible ? workspaceHost.height : implicitHeight
                                visible: window.selectedSection === "teams"
                                accentColor: window.teamsAccent
                                relayAccent: window.relayAccent
                                transferAccent: window.transferAccent
                                vaultAccent: window.vaultAccent
                                onSignInRequested: window.openSignInDialog()
                            }
                            VaultWorkspace {
                                id: vaultScreen
                                objectName: "vaultWorkspace"
                                width: workspaceHost.width
                                height: visible ? workspaceHost.height : implicitHeight
                                visible: window.selectedSection === "vault"
                                accentColor: window.vaultAccent
                                availableContentHeight: contentArea.height
                                onSignInRequested: window.openSignInDialog()
                                onCancelSyncRequested: window.requestCancelAction("sync", "", "Vault Sync")
                                onInspectSyncSafetyRequested: vaultSyncSafetyDialog.open()
                                onInspectSyncConditionsRequested: window.openVaultSyncConditionsDialog("all")
                            }
                        }
                    }
                }
            }
        }
    }

    Drawer {
        id: overlayDrawer
        objectName: "overlayDrawer"
        edge: Qt.LeftEdge
        modal: true
        width: Math.min(292, window.width - 40)
        height: window.height
        interactive: !window.drawerPinned
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        padding: 0
        background: Rectangle {
            color: DesktopTheme.surface
        }

        BoundDrawer {
            objectName: "overlayAppDrawer"
            anchors.fill: parent
            onCloseRequested: overlayDrawer.close()
        }
    }

    UpdateDialog {
        id: updateDialog
        parent: Overlay.overlay
        controller: desktopController
        relayAccent: window.relayAccent
        onClosed: {
            if (window.controllerFlag("updateHardGateActive"))
                Qt.callLater(window.maybeOpenAvailableUpdateDialog)
        }
    }

    Popup {
        id: browserDialog
        objectName: "browserInteractionDialog"
        parent: Overlay.overlay
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        padding: 0
        margins: 8
        width: Math.min(460, window.width - 48)
        height: Math.min(implicitHeight, Math.max(1, window.height - 16))
        x: Math.round((window.width - width) / 2)
        y: Math.round((window.height - height) / 2)
        onClosed: {
            if (window.controllerFlag("browserInteractionPromptVisible"))
                desktopController.dismissBrowserInteractionPrompt()
        }
        background: Rectangle {
            radius: 8
            color: DesktopTheme.surface
            border.width: 1
            border.color: DesktopTheme.line
        }
        contentItem: ScrollView {
            id: browserScroller
            clip: true
            contentWidth: availableWidth
            implicitHeight: browserBody.implicitHeight
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ColumnLayout {
                id: browserBody
                width: browserScroller.availableWidth
                spacing: 14

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.margins: 18
                    Layout.bottomMargin: 0
                    spacing: 8

                    Label {
                        objectName: "browserInteractionTitle"
                        Layout.fillWidth: true
                        text: window.controllerText("browserInteractionPromptTitle")
                        textFormat: Text.PlainText
                        color: DesktopTheme.ink
                        font.pixelSize: 18
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "browserInteractionMessage"
                        Layout.fillWidth: true
                        text: window.controllerText("browserInteractionPromptMessage")
                        textFormat: Text.PlainText
                        color: DesktopTheme.muted
                        font.pixelSize: 13
                        lineHeight: 1.15
                        wrapMode: Text.Wrap
                        Layout.preferredHeight: implicitHeight
                    }
                }
                CommandButton {
                    objectName: "browserInteractionClose"
                    Layout.alignment: Qt.AlignRight
                    Layout.margins: 18
                    Layout.topMargin: 0
                    variant: "secondary"
                    accentColor: window.relayAccent
                    text: qsTr("Close")
                    onClicked: desktopController.dismissBrowserInteractionPrompt()
                }
            }
        }
    }

    ConfirmActionDialog {
        id: cancelDialog
        objectName: "cancelConfirmDialog"
        parent: Overlay.overlay
        width: Math.min(520, window.width - 48)
        x: Math.round((window.width - width) / 2)
        y: Math.round((window.height - height) / 2)
        accentColor: DesktopTheme.danger
        destructive: true
        cancelText: qsTr("Keep Running")
        onConfirmed: window.confirmPendingCancelAction()
        onCancelled: window.clearPendingCancelAction()
    }

    VaultSyncSafetyDialog {
        id: vaultSyncSafetyDialog
        parent: Overlay.overlay
        controller: desktopController
        vaultAccent: window.vaultAccent
        onChangeFolderRequested: {
            window.selectSection("vault")
            close()
            vaultScreen.openVaultSyncFolderDialog()
        }
    }

    VaultSyncReviewDialog {
        id: vaultSyncReviewDialog
        parent: Overlay.overlay
        controller: desktopController
        vaultAccent: window.vaultAccent
        transferAccent: window.transferAccent
    }

    SignInDialog {
        id: signInDialog
        parent: Overlay.overlay
        accentColor: window.relayAccent
    }

    SettingsDialog {
        id: settingsDialog
        parent: Overlay.overlay
        controller: desktopController
    }

    // The screen under the notice changes while it shows (a row comes in, the user scrolls or
    // resizes): it moves off any control that comes under it.
    Timer {
        objectName: "transferStartedToastPlacer"
        interval: 250
        repeat: true
        running: transferStartedToast.shown
        onTriggered: window.placeTransferStartedToast()
    }

    Timer {
        id: toastTimer
        objectName: "transferStartedToastTimer"
        interval: 4500
        onTriggered: transferStartedToast.shown = false
    }

    Rectangle {
        id: transferStartedToast
        objectName: "transferStartedToast"
        property bool shown: false
        property string detail: qsTr("View progress under Transfers.")
        // Once a transfer has ended since the notice came up, "started" is old news, and the
        // notice would only keep hiding the row's own controls beneath it.
        readonly property int finishedCount: (Number(desktopController.relayCompletedCount) || 0)
                                             + (Number(desktopController.relayFailedCount) || 0)
                                             + (Number(desktopController.transferQueueCompletedCount) || 0)
                                             + (Number(desktopController.transferQueueFailedCount) || 0)
        property int finishedWhenShown: 0
        // Its text settles a moment after it is shown; the new size may cover something.
        onHeightChanged: if (shown) window.placeTransferStartedToast()
        onWidthChanged: if (shown) window.placeTransferStartedToast()
        onFinishedCountChanged: {
            if (shown && finishedCount > finishedWhenShown)
                window.hideTransferStartedToast()
            else
                finishedWhenShown = Math.min(finishedWhenShown, finishedCount)
        }
        parent: Overlay.overlay
        z: 1000
        width: Math.min(390, window.width - 48)
        height: toastRow.implicitHeight + 20
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.control
        opacity: shown ? 1 : 0
        visible: shown || opacity > 0.01
        Behavior on opacity {
            NumberAnimation { duration: 160; easing.type: Easing.OutCubic }
        }

        RowLayout {
            id: toastRow
            anchors.fill: parent
            anchors.margins: 10
            spacing: 12

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Label {
                    Layout.fillWidth: true
                    text: qsTr("Transfer started")
                    color: DesktopTheme.ink
                    font.pixelSize: 13
                    font.bold: true
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "transferStartedToastDetail"
                    Layout.fillWidth: true
                    text: transferStartedToast.detail
                    textFormat: Text.PlainText
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    Layout.preferredHeight: implicitHeight
                }
            }
            CommandButton {
                objectName: "transferStartedToastAction"
                Layout.preferredHeight: 34
                variant: "secondary"
                accentColor: window.transferAccent
                text: qsTr("Transfers")
                focusPolicy: Qt.NoFocus
                onClicked: {
                    window.selectSection("transfers")
                    window.hideTransferStartedToast()
                }
            }
        }
    }
}
