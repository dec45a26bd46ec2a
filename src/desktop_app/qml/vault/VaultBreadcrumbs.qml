import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// Where in the open vault the entry list is, and the way back up; a title stands in while
// there is no trail (locked, nothing listed, a search).
Item {
    id: trail

    required property Item screen
    readonly property var crumbs: {
        const items = screen.controllerValue("vaultBreadcrumbItems", [])
        return items && items.length !== undefined ? items : []
    }
    readonly property bool navigationBlocked: screen.controllerFlag("vaultLoading")
                                              || screen.controllerFlag("vaultNavigationPending")
    readonly property alias list: vaultBreadcrumbList

    function scrollToCurrent() {
        Qt.callLater(() => vaultBreadcrumbList.positionViewAtEnd())
    }

    ListView {
        id: vaultBreadcrumbList
        objectName: "vaultBreadcrumbList"
        anchors.fill: parent
        orientation: ListView.Horizontal
        spacing: 4
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentWidth > width
        model: trail.crumbs
        onCountChanged: trail.scrollToCurrent()
        onWidthChanged: trail.scrollToCurrent()
        onModelChanged: trail.scrollToCurrent()
        ScrollBar.horizontal: ScrollBar {
            objectName: "vaultBreadcrumbScrollBar"
            policy: vaultBreadcrumbList.contentWidth > vaultBreadcrumbList.width
                    ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        delegate: Row {
            id: crumbCell
            required property var modelData
            required property int index
            readonly property bool current: modelData.current === true
            readonly property string label: trail.screen.textOf(modelData.label)
            height: vaultBreadcrumbList.height
            spacing: 4

            Label {
                visible: crumbCell.index > 0
                anchors.verticalCenter: parent.verticalCenter
                text: "/"
                color: DesktopTheme.muted
                font.pixelSize: 14
            }
            Button {
                id: breadcrumbButton
                objectName: "breadcrumbButton"
                height: crumbCell.height
                // A crumb never takes more than 320 pixels of label; longer ones are elided.
                implicitWidth: Math.min(contentItem.implicitWidth, 320) + leftPadding + rightPadding
                text: crumbCell.label
                padding: 5
                leftPadding: 7
                rightPadding: 7
                hoverEnabled: true
                enabled: !crumbCell.current && !trail.navigationBlocked
                readonly property string tipText: crumbCell.current
                    ? qsTr("Current directory: %1").arg(crumbCell.label) : qsTr("Open %1").arg(crumbCell.label)
                ToolTip.visible: hovered || pressed
                ToolTip.text: tipText
                contentItem: Label {
                    objectName: "breadcrumbLabel"
                    text: breadcrumbButton.text
                    textFormat: Text.PlainText
                    font.pixelSize: 16
                    font.bold: crumbCell.current
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    verticalAlignment: Text.AlignVCenter
                    color: crumbCell.current ? DesktopTheme.ink
                         : breadcrumbButton.hovered ? trail.screen.accentColor : DesktopTheme.muted
                }
                background: Rectangle {
                    radius: 6
                    color: crumbCell.current ? DesktopTheme.raised
                         : breadcrumbButton.hovered ? DesktopTheme.hover : "transparent"
                    border.width: crumbCell.current ? 1 : 0
                    border.color: DesktopTheme.control
                }
                onClicked: desktopController.vaultNavigateToBreadcrumb(
                               trail.screen.idText(crumbCell.modelData.objectId))
            }
        }
    }

    Label {
        objectName: "vaultBreadcrumbTitle"
        anchors.fill: parent
        visible: vaultBreadcrumbList.count === 0
        text: {
            const fallback = trail.screen.textOf(trail.screen.controllerValue("vaultBreadcrumbText", ""))
            return fallback !== "" ? fallback : qsTr("Vault Browser")
        }
        textFormat: Text.PlainText
        color: DesktopTheme.ink
        font.pixelSize: 15
        font.bold: true
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
}
