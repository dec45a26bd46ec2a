import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// A single-line picker. Rows are as wide as the list inside the pop-up's padding, so the
// highlight is never cut at the right edge.
ComboBox {
    id: control

    property color accentColor: DesktopTheme.accent

    implicitWidth: 170
    implicitHeight: 32
    leftPadding: 10
    rightPadding: 30
    font.pixelSize: 13
    hoverEnabled: true

    contentItem: Label {
        text: control.displayText
        textFormat: Text.PlainText
        font: control.font
        color: control.enabled ? DesktopTheme.ink : DesktopTheme.disabledInk
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    indicator: Image {
        objectName: "compactComboBoxIndicator"
        x: Math.round(control.width - width - 10)
        y: Math.round((control.height - height) / 2)
        width: 12
        height: 12
        sourceSize.width: 12
        sourceSize.height: 12
        source: DesktopTheme.iconSource("qrc:/qml/assets/chevron-down.svg")
        opacity: control.enabled ? 1 : 0.45
        rotation: control.popup.visible ? 180 : 0
    }

    background: Rectangle {
        radius: 6
        color: DesktopTheme.inset
        border.width: 1
        border.color: control.activeFocus ? DesktopTheme.focus : DesktopTheme.control
    }

    delegate: ItemDelegate {
        id: row
        required property int index
        width: ListView.view ? ListView.view.width : implicitWidth
        height: 32
        padding: 0
        leftPadding: 10
        rightPadding: 10
        highlighted: control.highlightedIndex === index
        contentItem: Label {
            text: control.textAt(row.index)
            textFormat: Text.PlainText
            font: control.font
            color: DesktopTheme.ink
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 4
            color: row.highlighted ? DesktopTheme.hover : "transparent"
        }
    }

    popup: Popup {
        objectName: "compactComboBoxPopup"
        y: control.height + 4
        width: Math.max(control.width, 240)
        padding: 4
        height: Math.min(list.contentHeight + 8, 280)

        contentItem: ListView {
            id: list
            objectName: "compactComboBoxList"
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
            boundsBehavior: Flickable.StopAtBounds
            ScrollIndicator.vertical: ScrollIndicator {}
        }

        background: Rectangle {
            radius: 6
            color: DesktopTheme.raised
            border.width: 1
            border.color: DesktopTheme.line
        }
    }
}
