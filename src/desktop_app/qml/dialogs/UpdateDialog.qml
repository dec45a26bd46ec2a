import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The application update: what is known, its progress and the actions the install method
// allows. Under a required update only "Quit" leaves it; the window reopens it after any other
// close.
Popup {
    id: dialog

    property var controller: null
    property color relayAccent: DesktopTheme.accent

    readonly property bool available: flag("updateAvailable")
    readonly property bool readyToInstall: flag("updateReadyToInstall")
    readonly property bool busy: flag("updateBusy")
    readonly property bool hardGate: flag("updateHardGateActive")
    readonly property bool mandatory: flag("updateMandatory")
    readonly property bool windowsMsi: flag("updateWindowsMsi")
    readonly property bool packageManager: value("updateInstallMethod") === "package_manager"
    readonly property string latestVersion: value("updateLatestVersion")
    readonly property string upgradeCommand: value("updateUpgradeCommand")
    readonly property string releaseNotesUrl: value("updateReleaseNotesUrl")
    readonly property int progressPercent: controller !== null
                                           && isFinite(Number(controller.updateProgressPercent))
                                           ? Number(controller.updateProgressPercent) : 0
    readonly property real parentWidth: parent ? parent.width : 560
    readonly property real parentHeight: parent ? parent.height : 560

    function flag(name) {
        return controller !== null && controller[name] === true
    }

    function value(name) {
        if (controller === null || controller[name] === undefined || controller[name] === null)
            return ""
        return String(controller[name])
    }

    objectName: "updateDialog"
    modal: true
    focus: true
    // A required update leaves only Quit; otherwise Escape closes it like the other dialogs.
    closePolicy: hardGate ? Popup.NoAutoClose : Popup.CloseOnEscape
    padding: 0
    margins: 8
    width: Math.min(520, parentWidth - 48)
    height: Math.min(implicitHeight, Math.max(1, parentHeight - 16))
    x: Math.round((parentWidth - width) / 2)
    y: Math.round((parentHeight - height) / 2)

    background: Rectangle {
        radius: 8
        color: DesktopTheme.surface
        border.width: 1
        border.color: DesktopTheme.line
    }

    contentItem: ScrollView {
        id: scroller
        clip: true
        contentWidth: availableWidth
        implicitHeight: body.implicitHeight
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            id: body
            width: scroller.availableWidth
            spacing: 14

            ColumnLayout {
                Layout.fillWidth: true
                Layout.margins: 18
                Layout.bottomMargin: 0
                spacing: 6

                Label {
                    objectName: "updateDialogTitle"
                    Layout.fillWidth: true
                    text: dialog.hardGate ? qsTr("Required Update")
                          : dialog.readyToInstall ? qsTr("Update Ready")
                          : dialog.available ? qsTr("Update Available")
                          : qsTr("VorlenFile Update")
                    color: DesktopTheme.ink
                    font.pixelSize: 18
                    font.bold: true
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "updateDialogStatus"
                    Layout.fillWidth: true
                    text: dialog.value("updateStatusText") !== "" ? dialog.value("updateStatusText")
                                                                  : qsTr("No update check has run.")
                    textFormat: Text.PlainText
                    color: DesktopTheme.muted
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                    Layout.preferredHeight: implicitHeight
                }
                Label {
                    objectName: "updateDialogVersion"
                    Layout.fillWidth: true
                    visible: dialog.latestVersion !== ""
                    text: qsTr("Version %1").arg(dialog.latestVersion)
                    textFormat: Text.PlainText
                    color: DesktopTheme.muted
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "updateDialogRequired"
                    Layout.fillWidth: true
                    visible: dialog.mandatory || dialog.hardGate
                    text: qsTr("Required update")
                    color: DesktopTheme.warning
                    font.pixelSize: 12
                    font.bold: true
                }
                ProgressBar {
                    objectName: "updateDialogProgress"
                    Layout.fillWidth: true
                    from: 0
                    to: 100
                    value: dialog.progressPercent
                    visible: !dialog.packageManager && (dialog.busy || dialog.progressPercent > 0)
                }
                Label {
                    objectName: "updateDialogCommand"
                    Layout.fillWidth: true
                    visible: dialog.packageManager && dialog.available && dialog.upgradeCommand !== ""
                    text: dialog.upgradeCommand
                    textFormat: Text.PlainText
                    color: DesktopTheme.positive
                    font.family: "monospace"
                    font.pixelSize: 12
                    wrapMode: Text.WrapAnywhere
                    Layout.preferredHeight: implicitHeight
                }
                Label {
                    objectName: "updateDialogError"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: dialog.value("updateError")
                    textFormat: Text.PlainText
                    color: DesktopTheme.danger
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    Layout.preferredHeight: implicitHeight
                }
            }

            GridLayout {
                objectName: "updateDialogButtons"
                Layout.fillWidth: true
                Layout.margins: 18
                Layout.topMargin: 0
                columns: dialog.width < 420 ? 1 : 2
                columnSpacing: 8
                rowSpacing: 8

                CommandButton {
                    objectName: "updateReleaseNotes"
                    Layout.fillWidth: true
                    variant: "ghost"
                    text: qsTr("Release Notes")
                    visible: dialog.releaseNotesUrl !== ""
                    enabled: !dialog.busy
                    onClicked: Qt.openUrlExternally(dialog.releaseNotesUrl)
                }
                CommandButton {
                    objectName: "updateCheckAgain"
                    Layout.fillWidth: true
                    variant: "ghost"
                    text: qsTr("Check Again")
                    visible: !dialog.readyToInstall
                    enabled: !dialog.busy
                    onClicked: dialog.controller.checkForUpdates(true)
                }
                CommandButton {
                    objectName: "updateDownload"
                    Layout.fillWidth: true
                    variant: "secondary"
                    text: qsTr("Download")
                    visible: !dialog.packageManager && !dialog.windowsMsi && dialog.available
                             && !dialog.readyToInstall
                    enabled: dialog.available && !dialog.busy
                    onClicked: dialog.controller.downloadUpdate()
                }
                CommandButton {
                    objectName: "updateCopyCommand"
                    Layout.fillWidth: true
                    variant: "secondary"
                    text: qsTr("Copy Command")
                    visible: dialog.packageManager && dialog.available
                    enabled: dialog.available && dialog.upgradeCommand !== "" && !dialog.busy
                    onClicked: dialog.controller.copyUpdateCommand()
                }
                CommandButton {
                    objectName: "updateNow"
                    Layout.fillWidth: true
                    variant: "primary"
                    accentColor: dialog.relayAccent
                    text: qsTr("Update Now")
                    visible: dialog.packageManager && dialog.available
                    enabled: dialog.available && dialog.flag("updateCanLaunchPackageManager")
                             && !dialog.busy
                    onClicked: dialog.controller.installUpdate()
                }
                CommandButton {
                    objectName: "updateInstall"
                    Layout.fillWidth: true
                    variant: "primary"
                    accentColor: dialog.relayAccent
                    text: dialog.windowsMsi ? qsTr("Download and install") : qsTr("Install")
                    visible: !dialog.packageManager
                             && (dialog.readyToInstall || (dialog.windowsMsi && dialog.available))
                    enabled: visible && !dialog.busy
                    onClicked: dialog.controller.installUpdate()
                }
                CommandButton {
                    objectName: "updateLater"
                    Layout.fillWidth: true
                    variant: "ghost"
                    text: dialog.available || dialog.readyToInstall ? qsTr("Later") : qsTr("Close")
                    visible: !dialog.hardGate
                    onClicked: {
                        dialog.controller.dismissUpdate()
                        dialog.close()
                    }
                }
                CommandButton {
                    objectName: "updateQuit"
                    Layout.fillWidth: true
                    variant: "ghost"
                    text: qsTr("Quit")
                    visible: dialog.hardGate
                    onClicked: Qt.quit()
                }
            }
        }
    }
}
