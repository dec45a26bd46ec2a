import QtQuick
import QtTest
import VorlenFile.Desktop
import "RelayTestSupport.js" as Support

// The relay screen as a person sees it, 1280 by 800, light and dark: saved under the build
// folder's test-artifacts/screens and checked against the theme, so an unthemed or blank screen
// fails.
TestCase {
    id: testCase
    name: "RelayScreenshots"
    width: 1280
    height: 800
    when: windowShown
    visible: true

    // The window's own background, as the screen sits on it.
    Rectangle {
        anchors.fill: parent
        color: DesktopTheme.window
    }

    Component {
        id: screenComponent
        RelayWorkspace {
            width: 1280
        }
    }

    property var brightness: ({})

    // A frame drawn after this call: the setup asks for one and waits on the event loop, where
    // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
    function waitForFrame(target) {
        verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
    }

    function init() {
        failOnWarning(/.*/)
        desktopController.fakeReset()
    }

    function cleanup() {
        DesktopTheme.themeChoice = "system"
    }

    function averageBrightness(image) {
        let total = 0
        let samples = 0
        for (let x = 8; x < testCase.width; x += 40) {
            for (let y = 8; y < testCase.height; y += 40) {
                const c = image.pixel(x, y)
                total += c.r + c.g + c.b
                ++samples
            }
        }
        return total / samples
    }

    function test_screens_data() {
        return [
            { tag: "upload light", page: "upload", theme: "light" },
            { tag: "upload dark", page: "upload", theme: "dark" },
            { tag: "list light", page: "choice", theme: "light" },
            { tag: "list dark", page: "choice", theme: "dark" },
        ]
    }

    function test_screens(data) {
        DesktopTheme.themeChoice = data.theme
        desktopController.fakeSet({
            signedIn: true, relayHasStagedFile: true, relayStagedFileCount: 3,
            relayStagedFileName: "holiday", relayStagedFilePath: "/home/user/holiday",
            relayStagedFileList: ["holiday/a.jpg", "holiday/b.jpg", "notes.txt"],
            relayStagedSummary: "3 files, 4.2 MiB", relayStagedSendUnencrypted: true,
            relayActiveCount: 1, relayCompletedCount: 2, relayCloudOffered: true,
            relayVisibleTransferCount: 2,
        })
        desktopController.fakeSetRelayTransfers([
            { transfer_id: "t1", direction: "send", state: "transferring", bytes_sent: "10485760",
              bytes_total: "25165824", client_encrypted: true,
              diagnostics: { local_file_display_name: "video.mp4" } },
            { transfer_id: "t2", direction: "receive", state: "completed", bytes_sent: "1048576",
              bytes_total: "1048576", client_encrypted: true,
              diagnostics: { local_file_display_name: "notes.txt" } },
        ])
        const screen = createTemporaryObject(screenComponent, testCase)
        verify(screen)
        if (data.page !== "choice")
            screen.openFlow(data.page)
        Support.settle(testCase, screen)
        waitForFrame(screen)
        const image = grabImage(testCase)
        const path = testScreenshotDir + "/relay-" + data.page + "-" + data.theme + ".png"
        image.save(path)
        const panel = findChild(screen, "relayFlowPanel")
        const point = panel.mapToItem(testCase, panel.width - 10, 12)
        verify(Qt.colorEqual(image.pixel(point.x, point.y), DesktopTheme.surface),
               image.pixel(point.x, point.y) + " is not the theme's surface " + DesktopTheme.surface)
        const level = averageBrightness(image)
        const twin = brightness[data.page]
        if (twin !== undefined)
            verify(level < twin, "dark " + level + " is not darker than light " + twin)
        else
            brightness[data.page] = level
    }
}
