import QtQuick
import QtQuick.Controls
import QtQuick.Window
import VorlenFile.Desktop

// The read-only padlock pill of the Vault section: whether the shared key material is
// unlocked for this session. It takes no focus and answers no click; hovering shows why.
Control {
    id: pill

    required property bool unlocked
    readonly property color statusColor: unlocked ? DesktopTheme.positive : DesktopTheme.warning
    readonly property string tooltipText: unlocked
        ? qsTr("Shared Vault key material is unlocked for this session.")
        : qsTr("Shared Vault key material is locked for this session.")

    focusPolicy: Qt.NoFocus
    hoverEnabled: true
    leftPadding: 9
    rightPadding: 9
    topPadding: 4
    bottomPadding: 4
    // From the parts themselves: the row lays itself out only on its next polish.
    implicitWidth: icon.width + row.spacing + label.implicitWidth + leftPadding + rightPadding
    implicitHeight: Math.max(26, Math.max(icon.height, label.implicitHeight) + topPadding + bottomPadding)

    Accessible.role: Accessible.StaticText
    Accessible.name: unlocked ? qsTr("Vault unlocked") : qsTr("Vault locked")
    Accessible.description: tooltipText

    ToolTip.visible: hovered
    ToolTip.text: tooltipText

    contentItem: Row {
        id: row

        spacing: 6

        Image {
            id: icon
            objectName: "vaultLockStatusIcon"
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            height: 14
            source: DesktopTheme.iconSource(pill.unlocked ? "qrc:/qml/assets/vault-unlocked.svg"
                                                          : "qrc:/qml/assets/vault-locked.svg")
            sourceSize.width: Math.ceil(14 * Screen.devicePixelRatio)
            sourceSize.height: Math.ceil(14 * Screen.devicePixelRatio)
            fillMode: Image.PreserveAspectFit
            Accessible.ignored: true
        }
        Label {
            id: label
            objectName: "vaultLockStatusLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: pill.unlocked ? qsTr("Unlocked") : qsTr("Locked")
            color: pill.statusColor
            font.pixelSize: 12
            font.bold: true
            Accessible.ignored: true
        }
    }

    background: Rectangle {
        objectName: "vaultLockStatusBackground"
        radius: height / 2
        color: pill.unlocked ? DesktopTheme.positiveSurface : DesktopTheme.warningSurface
        border.width: 1
        border.color: pill.unlocked ? DesktopTheme.positiveLine : DesktopTheme.warningLine
    }
}
