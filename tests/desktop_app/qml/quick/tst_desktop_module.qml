import QtQuick
import QtTest
// Qt 6.4 checks a versioned import against the qmldir before the module's registration has
// run, so the first import in a process names 254.0; later ones may name any 254.x.
import VorlenFile.Desktop 254.0

TestCase {
    name: "DesktopModule"

    function test_native_types_in_both_versions_data() {
        return [ { tag: "254.0", version: "254.0" }, { tag: "254.254", version: "254.254" } ]
    }

    function test_native_types_in_both_versions(data) {
        const dialog = createTemporaryQmlObject(
            "import VorlenFile.Desktop " + data.version + "\nDesktopSaveFileDialog {}", this)
        verify(dialog)
        compare(dialog.visible, false)
        compare(dialog.options, 0)
        const passthrough = createTemporaryQmlObject(
            "import VorlenFile.Desktop " + data.version + "\nDesktopWheelEventPassthrough {}",
            this)
        verify(passthrough)
        compare(passthrough.target, null)
    }
}
