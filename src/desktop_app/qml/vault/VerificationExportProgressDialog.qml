import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The progress of one verification export. Dismissing it while the export runs cancels the
// export: nothing else would show that it is still writing a decryption key.
Dialog {
    id: dialog

    required property Item screen
    readonly property var record: {
        const value = typeof desktopController === "undefined" || !desktopController
            ? null : desktopController.vaultVerificationExport
        return value === undefined || value === null ? ({}) : value
    }
    readonly property bool active: record.active === true
    readonly property bool completed: record.completed === true
    readonly property string stage: textOf(record.stage)
    readonly property string errorText: textOf(record.error)
    readonly property string packagePath: textOf(record.package_path)
    readonly property string keyPath: textOf(record.key_path)
    readonly property string recoveryPath: textOf(record.recovery_path)
    readonly property real bytesDone: Math.max(0, Number(record.bytes_done) || 0)
    readonly property real bytesTotal: Math.max(0, Number(record.bytes_total) || 0)

    function textOf(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    readonly property real layerWidth: parent ? parent.width : screen.width
    readonly property real layerHeight: parent ? parent.height : screen.height

    modal: true
    parent: Overlay.overlay
    margins: 8
    width: Math.min(Math.min(680, Math.max(320, layerWidth - 48)), Math.max(1, layerWidth - 16))
    height: Math.min(implicitHeight, Math.max(1, layerHeight - 16))
    x: Math.round((layerWidth - width) / 2)
    y: Math.round((layerHeight - height) / 2)
    title: completed ? qsTr("Export completed") : qsTr("Export for verification")
    standardButtons: Dialog.Close

    onClosed: {
        if (dialog.active)
            desktopController.vaultCancelVerificationExport()
    }

    contentItem: ScrollView {
        objectName: "verificationExportScroll"
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: parent ? parent.width : implicitWidth
            spacing: 12

            Label {
                objectName: "verificationExportMessage"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: DesktopTheme.ink
                text: dialog.active
                      ? qsTr("Authenticating and saving encrypted content. Keep this window open until the export finishes.")
                      : dialog.errorText !== ""
                        ? dialog.errorText
                        : qsTr("Keep the key sidecar secret. Both files are needed to verify and decrypt this revision.")
            }
            ProgressBar {
                objectName: "verificationExportProgressBar"
                Layout.fillWidth: true
                visible: dialog.active
                from: 0
                to: Math.max(1, dialog.bytesTotal)
                // Read after the range, so a new total never clamps the new value to the old one.
                value: Math.min(to, dialog.bytesDone)
                indeterminate: dialog.stage !== "exporting"
            }
            TextArea {
                objectName: "verificationExportPaths"
                Layout.fillWidth: true
                visible: dialog.completed
                readOnly: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                selectByMouse: true
                color: DesktopTheme.ink
                text: dialog.packagePath + "\n" + dialog.keyPath
                Accessible.name: qsTr("Export file paths")
            }
            Label {
                objectName: "verificationExportRecoveryNote"
                Layout.fillWidth: true
                visible: dialog.recoveryPath !== ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: DesktopTheme.muted
                text: qsTr("Recovery information remains in the destination folder. Retry export there to recover incomplete operation-owned files.")
            }
            CommandButton {
                objectName: "verificationExportCancelButton"
                visible: dialog.active
                enabled: dialog.stage !== "cancelling"
                text: qsTr("Cancel export")
                onClicked: desktopController.vaultCancelVerificationExport()
            }
        }
    }
}
