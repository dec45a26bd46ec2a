import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VorlenFile.Desktop

// The small bold label over a settings input; it dims with the input beside it.
Label {
    property bool fieldEnabled: true

    Layout.fillWidth: true
    color: fieldEnabled ? DesktopTheme.muted : DesktopTheme.disabledInk
    elide: Text.ElideRight
    font.pixelSize: 12
    font.bold: true
}
