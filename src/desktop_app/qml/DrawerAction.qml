import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// One section entry of the navigation drawer.
Button {
    id: action

    property bool compact: false
    property url iconSource
    property url selectedIconSource
    property string title: ""
    property string subtitle: ""
    property bool selected: false
    property color accentColor: DesktopTheme.accent

    text: title
    Accessible.name: title
    implicitHeight: 52
    leftPadding: compact ? 4 : 12
    rightPadding: compact ? 4 : 12
    topPadding: 8
    bottomPadding: 8
    hoverEnabled: true

    ToolTip.visible: compact && hovered
    ToolTip.text: title

    contentItem: RowLayout {
        spacing: 12

        Rectangle {
            objectName: "navigationBadge"
            Layout.preferredWidth: 34
            Layout.preferredHeight: 34
            Layout.alignment: action.compact ? Qt.AlignHCenter : Qt.AlignLeft
            radius: 8
            color: action.selected ? action.accentColor : DesktopTheme.raised
            border.width: action.selected ? 0 : 1
            border.color: DesktopTheme.line

            Image {
                objectName: "navigationIcon"
                anchors.centerIn: parent
                width: 20
                height: 20
                fillMode: Image.PreserveAspectFit
                sourceSize.width: Math.ceil(20 * Screen.devicePixelRatio)
                sourceSize.height: Math.ceil(20 * Screen.devicePixelRatio)
                source: DesktopTheme.iconSource(action.selected ? action.selectedIconSource
                                                                : action.iconSource)
                Accessible.ignored: true
            }
        }
        ColumnLayout {
            objectName: "navigationLabels"
            Layout.fillWidth: true
            visible: !action.compact
            spacing: 2

            Label {
                Layout.fillWidth: true
                text: action.title
                textFormat: Text.PlainText
                color: DesktopTheme.ink
                font.pixelSize: 14
                font.bold: action.selected
                elide: Text.ElideRight
            }
            Label {
                Layout.fillWidth: true
                text: action.subtitle
                textFormat: Text.PlainText
                color: DesktopTheme.muted
                font.pixelSize: 12
                elide: Text.ElideRight
            }
        }
    }

    background: Rectangle {
        radius: 8
        color: action.selected ? DesktopTheme.selection
                               : (action.down ? DesktopTheme.pressed
                                              : (action.hovered ? DesktopTheme.hover
                                                                : "transparent"))
        border.width: action.activeFocus ? 2 : (action.selected ? 1 : 0)
        border.color: action.activeFocus ? DesktopTheme.focus : DesktopTheme.line
    }
}
