import QtQuick
import QtQuick.Controls
import VorlenFile.Desktop

// The window's frame until its sections arrive: themed, titled, and open whatever the agent's
// state.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    width: 1080
    height: 720
    minimumWidth: 720
    minimumHeight: 480
    visible: true
    title: "VorlenFile"
    color: DesktopTheme.window
}
