import QtQuick
import QtQuick.Layouts

// Equal-width choice buttons: two columns when there is room, else one.
GridLayout {
    Layout.fillWidth: true
    Layout.minimumWidth: 0
    columns: width >= 420 ? 2 : 1
    columnSpacing: 8
    rowSpacing: 8
}
