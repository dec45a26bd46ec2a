import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The Performance section: the CPU worker limit and the memory budget the agent shares among
// transfers. The controls show the agent's confirmed limits except during a gesture; one gesture
// ends in one save.
ColumnLayout {
    id: root

    required property var controller

    readonly property bool canEdit: controller.transferResourcesSupported === true
                                    && controller.agentReady === true
                                    && controller.transferResourcesBusy !== true
    readonly property bool atDefaults: controller.transferCpuWorkers === 0
                                       && controller.transferMemoryPercent === 70
    property int lastManualCpu: Math.max(1, availableWorkers)
    property bool manualCpuSeen: false
    property string admissionError: ""

    readonly property int availableWorkers: Number(controller.transferAvailableCpuWorkers) || 0

    function syncConfirmedValues(force) {
        if (controller.transferResourcesBusy === true)
            return
        if (force !== true && (cpuSlider.pressed || cpuSlider.keyboardEditing
                               || memorySlider.pressed || memorySlider.keyboardEditing))
            return
        const cpu = Number(controller.transferCpuWorkers) || 0
        automaticSwitch.checked = cpu === 0
        if (cpu > 0) {
            manualCpuSeen = true
            lastManualCpu = cpu
        }
        cpuSlider.value = Math.max(1, Math.min(lastManualCpu, cpuSlider.to))
        memorySlider.value = Number(controller.transferMemoryPercent) || 70
    }

    function cancelEditing() {
        cpuSlider.cancelEditing()
        memorySlider.cancelEditing()
        syncConfirmedValues(true)
    }

    function submit(cpuValue, memoryValue) {
        if (!canEdit)
            return
        if (cpuValue === controller.transferCpuWorkers
                && memoryValue === controller.transferMemoryPercent)
            return
        admissionError = ""
        if (!controller.setTransferResourceLimits(cpuValue, memoryValue)) {
            admissionError = qsTr("Could not save performance settings. Try again.")
            syncConfirmedValues(true)
        }
    }

    function saveDraft() {
        submit(automaticSwitch.checked ? 0 : Math.round(cpuSlider.value),
               Math.round(memorySlider.value))
    }

    visible: controller.transferResourcesSupported === true
    spacing: 8

    // Until a manual limit is confirmed the remembered one follows the available count.
    onAvailableWorkersChanged: {
        if (!manualCpuSeen)
            lastManualCpu = Math.max(1, availableWorkers)
    }

    Component.onCompleted: syncConfirmedValues(true)

    Connections {
        target: root.controller
        function onTransferResourcesChanged() {
            root.syncConfirmedValues(false)
        }
        function onAgentStateChanged() {
            if (root.controller.agentReady !== true)
                root.cancelEditing()
        }
    }

    ToggleSwitch {
        id: automaticSwitch
        objectName: "transferCpuAutomatic"
        Layout.fillWidth: true
        enabled: root.canEdit
        text: qsTr("Automatic CPU capacity")
        supportingText: qsTr("Use available workers as needed, or choose your own limit.")
        onToggled: root.saveDraft()
    }

    RowLayout {
        Layout.fillWidth: true
        Label {
            Layout.fillWidth: true
            text: qsTr("CPU workers")
            color: DesktopTheme.ink
            font.pixelSize: 14
            font.bold: true
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "transferCpuReadout"
            Layout.maximumWidth: root.width * 0.64
            horizontalAlignment: Text.AlignRight
            text: automaticSwitch.checked
                  ? qsTr("Automatic · up to %1").arg(cpuSlider.to)
                  : qsTr("%1 workers").arg(Math.round(cpuSlider.value))
            color: DesktopTheme.accent
            font.pixelSize: 13
            font.bold: true
            wrapMode: Text.Wrap
        }
    }

    SettingsSlider {
        id: cpuSlider
        objectName: "transferCpuWorkers"
        Layout.fillWidth: true
        from: 1
        to: Math.max(1, root.availableWorkers)
        enabled: root.canEdit && !automaticSwitch.checked
        Accessible.name: qsTr("Maximum CPU workers")
        onCommitted: root.saveDraft()
        onEditCanceled: root.syncConfirmedValues(true)
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 4
        implicitHeight: 1
        color: DesktopTheme.line
    }

    RowLayout {
        Layout.fillWidth: true
        Label {
            Layout.fillWidth: true
            text: qsTr("Memory budget")
            color: DesktopTheme.ink
            font.pixelSize: 14
            font.bold: true
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "transferMemoryReadout"
            text: qsTr("%1%").arg(Math.round(memorySlider.value))
            color: DesktopTheme.accent
            font.pixelSize: 18
            font.bold: true
        }
    }

    SettingsSlider {
        id: memorySlider
        objectName: "transferMemoryPercent"
        Layout.fillWidth: true
        from: 10
        to: 90
        enabled: root.canEdit
        Accessible.name: qsTr("Memory budget percent")
        onCommitted: root.saveDraft()
        onEditCanceled: root.syncConfirmedValues(true)
    }

    RowLayout {
        Layout.fillWidth: true
        Label {
            text: "10%"
            color: DesktopTheme.muted
            font.pixelSize: 11
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Default 70%")
            color: DesktopTheme.muted
            font.pixelSize: 11
        }
        Label {
            text: "90%"
            color: DesktopTheme.muted
            font.pixelSize: 11
        }
    }

    Label {
        Layout.fillWidth: true
        text: qsTr("Target share of system RAM. Actual use backs off when other applications need memory.")
        color: DesktopTheme.muted
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }

    Label {
        objectName: "transferResourcesError"
        Layout.fillWidth: true
        visible: text.length > 0
        text: root.admissionError.length > 0 ? root.admissionError
                                              : String(root.controller.transferResourcesError || "")
        textFormat: Text.PlainText
        color: DesktopTheme.danger
        wrapMode: Text.Wrap
    }

    RowLayout {
        Layout.fillWidth: true
        CommandButton {
            id: defaultsButton
            objectName: "transferResourcesDefaults"
            visible: !root.atDefaults
            enabled: root.canEdit
            variant: "ghost"
            compact: true
            text: qsTr("Reset to defaults")
            onClicked: {
                root.cancelEditing()
                root.submit(0, 70)
                automaticSwitch.forceActiveFocus()
            }
        }
        Label {
            objectName: "transferResourcesSaveStatus"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            wrapMode: Text.Wrap
            font.pixelSize: 11
            text: root.controller.transferResourcesBusy === true ? qsTr("Saving…")
                  : root.controller.agentReady !== true ? qsTr("Reconnecting…")
                  : qsTr("Changes save on release")
            color: root.controller.transferResourcesBusy === true ? DesktopTheme.accent
                                                                   : DesktopTheme.muted
            Accessible.name: text
        }
    }
}
