import QtQuick
import QtTest
import "../common"
import VorlenFile.Desktop 254.0
import "../shell"
import "TeamsTestSupport.js" as Support

// The teams screen in the main window on the stand-in controller: chosen in the drawer, coloured
// by the window's accents, sized by its own content, refreshing once when first shown, and
// asking the window for the sign-in dialog.
Item {
    width: 1280
    height: 800

    ChangeWaitTestCase {
        id: test
        name: "TeamsInWindow"
        when: windowShown

        property var window: null
        property var fake: null

        Component { id: standInComponent; WindowStandIn {} }

        function cleanup() {
            if (window)
                qmlTestSetup.destroyWindow(window)
            window = null
            wait(0)
            Support.clear()
            compare(qmlTestSetup.takeMessages(), [])
        }

        function open(values) {
            fake = createTemporaryObject(standInComponent, test, Support.standInValues(values))
            window = qmlTestSetup.createWindow(fake)
            verify(window)
            tryCompare(window, "visible", true)
            window.width = 1280
            window.height = 800
        }

        function child(name) {
            const found = findChild(window.contentItem, name) || findChild(window.Overlay.overlay, name)
            verify(found, name)
            return found
        }

        function test_chosen_in_the_drawer() {
            open({ signedIn: false })
            const screen = child("teamsWorkspace")
            compare(screen.visible, false)
            mouseClick(child("teamsNavigationAction"))
            compare(window.selectedSection, "teams")
            compare(screen.visible, true)
            compare(child("sectionTitleLabel").text, "Teams")
            compare(child("sectionSummaryLabel").text, "Workspace access")
            verify(Qt.colorEqual(screen.accentColor, DesktopTheme.warning))
            verify(Qt.colorEqual(screen.relayAccent, DesktopTheme.accent))
            verify(Qt.colorEqual(screen.transferAccent, DesktopTheme.info))
            verify(Qt.colorEqual(screen.vaultAccent, DesktopTheme.accent))
            // The host takes the screen's own height, so the window's scroll area scrolls it.
            const host = child("workspaceHost")
            tryCompare(host, "height", screen.implicitHeight)
            compare(screen.width, host.width)
            // Signed out, the screen's primary button asks for the sign-in dialog.
            mouseClick(findChild(screen, "teamsPrimaryButton"))
            tryCompare(child("signInDialog"), "opened", true)
            compare(Support.calls(fake, "teamsRefresh"), [])
        }

        function test_first_showing_refreshes_once() {
            open({ signedIn: true })
            compare(Support.calls(fake, "teamsRefresh"), [])
            window.selectSection("teams")
            compare(Support.calls(fake, "teamsRefresh").length, 1)
            window.selectSection("relay")
            fake.teamsWorkspaceCount = 2
            window.selectSection("teams")
            compare(Support.calls(fake, "teamsRefresh").length, 1)
        }
    }
}
