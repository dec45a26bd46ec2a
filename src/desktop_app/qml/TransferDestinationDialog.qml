import QtQuick
import QtQuick.Dialogs

// Where a received multi-file transfer is saved. The folder on show is always the choice, so
// "Save here" is ready without the user first clicking a folder inside it.
FolderDialog {
    id: dialog

    // Only the native Windows picker would read a preselected folder as a child of the one
    // shown; this build has no such picker.
    readonly property bool nativeWindowsDialog: false

    function selectShownFolder() {
        if (visible && !nativeWindowsDialog)
            selectedFolder = currentFolder
    }

    objectName: "relayBundleDestinationDialog"
    title: qsTr("Choose a folder for the transfer")
    acceptLabel: qsTr("Save here")

    onCurrentFolderChanged: selectShownFolder()
    onVisibleChanged: selectShownFolder()
}
