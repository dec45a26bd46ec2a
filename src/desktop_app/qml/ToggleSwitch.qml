import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The on/off control: a check box drawn as a sliding switch, with a title and an optional
// supporting text under it.
CheckBox {
    id: control

    property color accentColor: DesktopTheme.accent
    property string supportingText: ""

    spacing: 10
    Layout.minimumWidth: 0
    implicitWidth: indicator.implicitWidth + spacing
                   + Math.max(titleLabel.implicitWidth, supportingLabel.implicitWidth)
    implicitHeight: Math.max(indicator.implicitHeight, labels.implicitHeight)
                    + topPadding + bottomPadding

    indicator: Item {
        objectName: "toggleSwitchIndicator"
        implicitWidth: 40
        implicitHeight: 22
        x: control.leftPadding
        y: Math.round((control.height - height) / 2)
        opacity: control.enabled ? 1.0 : 0.55

        Rectangle {
            id: track
            objectName: "toggleSwitchTrack"
            anchors.fill: parent
            radius: 11
            color: control.checked ? DesktopTheme.action : DesktopTheme.control
            border.width: 1
            border.color: control.activeFocus ? DesktopTheme.focus
                                              : (control.checked ? DesktopTheme.action
                                                                 : DesktopTheme.control)
        }
        Rectangle {
            objectName: "toggleSwitchFocusRing"
            anchors.fill: track
            anchors.margins: -3
            radius: track.radius + 3
            color: "transparent"
            border.width: control.activeFocus ? 2 : 0
            border.color: DesktopTheme.focus
        }
        Rectangle {
            objectName: "toggleSwitchKnob"
            width: 18
            height: 18
            radius: 9
            y: 2
            x: control.checked ? 20 : 2
            color: DesktopTheme.actionText
            Behavior on x {
                NumberAnimation { duration: 90 }
            }
        }
    }

    contentItem: Item {
        implicitWidth: control.indicator.width + control.spacing
                       + Math.max(titleLabel.implicitWidth, supportingLabel.implicitWidth)
        implicitHeight: labels.implicitHeight

        Column {
            id: labels
            x: control.indicator.width + control.spacing
            width: Math.max(0, parent.width - x)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            Label {
                id: titleLabel
                objectName: "toggleSwitchTitle"
                width: parent.width
                text: control.text
                font.pixelSize: 13
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                color: control.enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
            }
            Label {
                id: supportingLabel
                objectName: "toggleSwitchSupporting"
                width: parent.width
                visible: control.supportingText !== ""
                text: control.supportingText
                font.pixelSize: 11
                lineHeight: 1.15
                wrapMode: Text.WordWrap
                color: DesktopTheme.muted
            }
        }
    }
}
