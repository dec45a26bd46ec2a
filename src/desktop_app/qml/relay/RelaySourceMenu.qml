import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The browse button's menu: files or a folder. It hangs below the button at its left edge and
// closes on Escape or a press outside the button.
Popup {
    id: menu

    property color accentColor: DesktopTheme.accent
    property bool itemsEnabled: true
    property real menuWidth: 304

    signal chooseFiles()
    signal chooseFolder()

    objectName: "relaySourceMenu"
    x: 0
    y: parent ? parent.height + 4 : 0
    width: menuWidth
    padding: 6
    modal: false
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
    palette.window: DesktopTheme.raised
    palette.windowText: DesktopTheme.ink
    palette.base: DesktopTheme.raised
    palette.text: DesktopTheme.ink
    palette.button: DesktopTheme.raised
    palette.buttonText: DesktopTheme.ink
    palette.highlight: DesktopTheme.hover
    palette.mid: DesktopTheme.pressed
    palette.dark: DesktopTheme.control
    palette.disabled.text: DesktopTheme.disabledInk

    onOpened: filesItem.forceActiveFocus(Qt.TabFocusReason)

    background: Rectangle {
        radius: 8
        color: DesktopTheme.inset
        border.width: 1
        border.color: DesktopTheme.control
    }

    contentItem: ColumnLayout {
        spacing: 4

        RelaySourceMenuItem {
            id: filesItem
            objectName: "relaySourceChooseFiles"
            Layout.fillWidth: true
            title: qsTr("Choose files")
            description: qsTr("Add one or more files")
            iconSource: "qrc:/qml/assets/source-file.svg"
            tileColor: DesktopTheme.positiveSurface
            accentColor: menu.accentColor
            enabled: menu.itemsEnabled
            KeyNavigation.down: folderItem
            Keys.onEscapePressed: menu.close()
            onClicked: {
                menu.chooseFiles()
                menu.close()
            }
        }
        RelaySourceMenuItem {
            id: folderItem
            objectName: "relaySourceChooseFolder"
            Layout.fillWidth: true
            title: qsTr("Choose folder")
            description: qsTr("Add a folder and its contents")
            iconSource: "qrc:/qml/assets/source-folder.svg"
            tileColor: DesktopTheme.infoSurface
            accentColor: menu.accentColor
            enabled: menu.itemsEnabled
            KeyNavigation.up: filesItem
            Keys.onEscapePressed: menu.close()
            onClicked: {
                menu.chooseFolder()
                menu.close()
            }
        }
    }
}
