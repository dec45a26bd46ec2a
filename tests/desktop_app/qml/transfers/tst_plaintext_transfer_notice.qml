import QtQuick
import QtQuick.Layouts
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// The notice that a transfer is readable by the service: one fixed sentence, literal, in the
// warning colour, wrapped inside whatever width its host gives it.
Item {
    id: root
    width: 600
    height: 400

    Component { id: noticeComponent; PlaintextTransferNotice {} }
    Component {
        id: hostComponent
        ColumnLayout {
            width: 160
            PlaintextTransferNotice { objectName: "first" }
            PlaintextTransferNotice { objectName: "second" }
        }
    }

    ChangeWaitTestCase {
        id: test
        name: "PlaintextTransferNotice"
        when: windowShown

        function cleanup() {
            DesktopTheme.themeChoice = "system"
            compare(qmlTestSetup.takeMessages(), [])
        }

        function test_fixed_plain_warning_data() {
            return [ { tag: "light", theme: "light" }, { tag: "dark", theme: "dark" } ]
        }

        function test_fixed_plain_warning(data) {
            DesktopTheme.themeChoice = data.theme
            const notice = createTemporaryObject(noticeComponent, root)
            compare(notice.text, "This transfer is not end-to-end encrypted. "
                                 + "The Zazuv service can read its contents.")
            compare(notice.textFormat, Text.PlainText)
            compare(notice.wrapMode, Text.WordWrap)
            verify(Qt.colorEqual(notice.color, DesktopTheme.warning))
            compare(notice.Accessible.name, notice.text)
        }

        function test_wraps_inside_a_narrow_host() {
            const host = createTemporaryObject(hostComponent, root)
            const first = findChild(host, "first")
            const second = findChild(host, "second")
            compare(first.text, second.text)
            tryVerify(() => first.width === 160 && first.lineCount > 1
                            && first.height === first.implicitHeight
                            && second.y >= first.y + first.implicitHeight)
        }
    }
}
