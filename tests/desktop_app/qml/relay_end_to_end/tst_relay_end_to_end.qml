import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// The relay screens against the real pieces: the window on the real controller and agent, the
// other side a second agent driven over IPC, the devservice's broker slowed and held. Every wait
// is on an event; the broker's rate and hold give the window time to show progress.
ChangeWaitTestCase {
    id: test
    name: "RelayEndToEnd"
    // Steps run once the file is made: a binding error in them is reported then, not after the run.
    when: windowShown

    readonly property int mib: 1024 * 1024
    property var window: null
    property var controller: null

    // A frame drawn after this call: the setup asks for one and waits on the event loop, where
    // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
    function waitForFrame(target) {
        verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
    }

    function init() {
        failOnWarning(/.*/)
        controller = relayTestSetup.start()
        verify(controller, "the devservice, the agents or the controller did not start")
        window = qmlTestSetup.createWindow(controller)
        verify(window)
        tryCompare(window, "visible", true)
        window.width = 1280
        window.height = 800
        window.requestActivate()
        tryCompare(controller, "agentStatusText", "Agent ready", 30000)
        tryCompare(controller, "signedIn", true, 30000)
        // The teams refresh after sign-in settles the active workspace; a send begun before it
        // lands waits on limits of a workspace that is then replaced.
        tryCompare(controller, "activeWorkspaceId", "private_workspace", 30000)
        tryCompare(controller, "relayProductContextReady", true, 30000)
    }

    function cleanup() {
        if (window)
            qmlTestSetup.destroyWindow(window)
        window = null
        wait(0)
        relayTestSetup.stop()
        controller = null
        compare(qmlTestSetup.takeMessages(), [])
    }

    function child(name, root) {
        const found = findChild(root || window.contentItem, name)
            || findChild(window.Overlay.overlay, name)
        verify(found, name)
        return found
    }

    function relayRows() {
        const rows = child("relayTransferRows")
        const result = []
        for (let i = 0; i < rows.count; ++i) {
            if (rows.itemAt(i))
                result.push(rows.itemAt(i))
        }
        return result
    }

    function queueRows() {
        const list = child("transfersQueueList")
        const result = []
        for (let i = 0; i < list.count; ++i) {
            if (list.itemAtIndex(i))
                result.push(list.itemAtIndex(i))
        }
        return result
    }

    // tryVerify whose failure message is taken when it fails, not when the wait begins.
    function waitFor(condition, timeout, describe) {
        const deadline = Date.now() + timeout
        while (!condition() && Date.now() < deadline)
            wait(50)
        verify(condition(), describe ? describe() : "")
    }

    function relayState() {
        return "admission " + controller.relayBeginSendAdmissionBusy + " staged "
            + controller.relayHasStagedFile + " pass " + controller.relayFilePassConfirmationVisible
            + " page " + child("relayWorkspace").flowPage + " count " + controller.relayVisibleTransferCount
            + " context " + controller.relayContextLoading + "/" + controller.relayProductContextReady
            + "/" + JSON.stringify(controller.relayContextError)
            + " relayError " + JSON.stringify(controller.relayError) + " receiveError "
            + JSON.stringify(controller.relayReceiveError) + " rows " + relayRows().map(
                row => row.stateText + " " + row.bytesText + " " + row.errorText).join("; ")
    }

    function queueText(row, name) {
        return findChild(row, name).text
    }

    // The keyboard's way to press a button, which works wherever the page is scrolled.
    function press(button) {
        button.forceActiveFocus(Qt.TabFocusReason)
        verify(button.activeFocus, button.objectName)
        keyClick(Qt.Key_Space)
    }

    // A drop event as the drop surface hands it to the screen.
    function dropOf(urls) {
        return {
            urls: urls, accepted: true, proposed: false,
            acceptProposedAction: function () { this.proposed = true }
        }
    }

    // The screen in both themes: each grab has more than one colour, the dark one is darker.
    function shootBothThemes(prefix) {
        const shots = {}
        for (const theme of ["light", "dark"]) {
            verify(controller.setAppSettingTheme(theme))
            compare(DesktopTheme.themeChoice, theme)
            waitForFrame(window.contentItem)
            const shot = relayTestSetup.saveScreenshot(window, prefix + "-" + theme + ".png")
            verify(shot.path, prefix + " " + theme)
            verify(shot.varied, prefix + " " + theme + " is one colour")
            shots[theme] = shot.brightness
        }
        verify(shots.dark < shots.light, prefix + ": dark " + shots.dark + ", light " + shots.light)
        verify(controller.setAppSettingTheme("system"))
    }

    function test_live_send_from_the_window() {
        const size = 24 * mib
        const source = relayTestSetup.writeFile("holiday.bin", size, 24)
        verify(source !== "")
        const digest = relayTestSetup.sha256(source)
        // Several seconds on the wire; the receiver's data is held at 40 % of the file.
        compare(relayTestSetup.devPost("/__dev/relay/rate-limit", { bytes_per_second: 4 * mib }), 200)
        compare(relayTestSetup.devPost("/__dev/relay/hold",
                                       { after_bytes: Math.floor(size * 40 / 100) }), 200)

        const screen = child("relayWorkspace")
        screen.openFlow("upload")
        // The page puts the focus on its browse button first.
        tryVerify(() => child("relaySourceBrowse").activeFocus, 5000)
        const drop = dropOf(["file://" + source])
        verify(screen.acceptDrop(drop))
        verify(drop.proposed)
        tryCompare(controller, "relayHasStagedFile", true, 10000)
        compare(child("relayStagedName").text, "holiday.bin")
        verify(!child("relayPlaintextNotice").visible)

        const focusSpy = signalSpy.createObject(test, { target: screen,
                                                        signalName: "transferFocusRequested" })
        const begin = child("relayBeginTransfer")
        tryVerify(() => begin.enabled, 30000, "Begin Transfer stays disabled")
        compare(begin.text, "Begin Transfer")
        press(begin)

        const toast = child("transferStartedToast")
        waitFor(() => toast.shown, 30000, relayState)
        compare(child("transferStartedToastDetail").text, "Copy your link from the highlighted transfer.")
        compare(screen.flowPage, "choice")
        focusSpy.wait(30000)
        const row = focusSpy.signalArguments[0][0]
        verify(row)
        compare(row.fileName, "holiday.bin")
        compare(relayRows().length, 1)
        // The Copy Link button takes the focus once the link is there.
        tryVerify(() => row.canCopyShareUrl, 30000, "no share link")
        tryVerify(() => row.copyButton.activeFocus, 10000, "Copy Link is not focused")
        verify(!child("relayTransferPlaintextNotice", row).visible)

        press(row.copyButton)
        const link = relayTestSetup.clipboardText()
        compare(link, row.shareUrl)
        verify(link.indexOf("#") > 0, link)
        const output = relayTestSetup.homePath() + "/received-holiday.bin"

        // Bytes rise over several updates; the rate and the time left become real texts, on the
        // focused row and on the transfers screen's row alike. Every change is noted as it comes.
        // The queue row's time left is the relay's own to a tenth of a second ("0.3s left") or,
        // where the relay gives none, the queue's in whole seconds: near the end of a fast send
        // both may be below one, so "0s left" is as real a text as any.
        window.selectSection("transfers")
        const seen = { bytes: [], rate: false, eta: false, queueRate: false, queueEta: false, queueEtas: [] }
        const note = () => {
            if (seen.bytes.indexOf(row.bytesText) < 0)
                seen.bytes.push(row.bytesText)
            seen.rate = seen.rate || /^[0-9.]+ (Mbps|Gbps|[KMG]iB\/s)$/.test(row.speedText)
            seen.eta = seen.eta || /^ETA \d/.test(row.etaText)
            const rows = queueRows()
            if (rows.length === 1) {
                seen.queueRate = seen.queueRate || /^[0-9.]+ (Mbps|Gbps|[KMG]iB\/s)$/.test(
                    queueText(rows[0], "transferSpeedText"))
                const eta = queueText(rows[0], "transferEtaText")
                if (eta !== "" && seen.queueEtas.indexOf(eta) < 0)
                    seen.queueEtas.push(eta)
                seen.queueEta = seen.queueEta || /^\d+(\.\d)?[smh] left$/.test(eta)
            }
        }
        for (const changed of [row.bytesTextChanged, row.speedTextChanged, row.etaTextChanged])
            changed.connect(note)
        verify(relayTestSetup.peerBeginReceive(link, output))
        waitFor(() => {
            note()
            return seen.bytes.length >= 4 && seen.rate && seen.eta && seen.queueRate && seen.queueEta
        }, 30000, () => JSON.stringify(seen))
        for (const changed of [row.bytesTextChanged, row.speedTextChanged, row.etaTextChanged])
            changed.disconnect(note)

        // The published record names no peer, so the row claims none.
        window.selectSection("relay")
        verify(!child("relayTransferPeer", row).visible)
        verify(!child("relayTransferBrowserWarning", row).visible)

        // At the hold: both screens in both themes, then the data flows again.
        const transferId = row.serverTransferId
        verify(transferId !== "")
        tryVerify(() => {
            const state = relayTestSetup.devGet("/__dev/relay/transfers/" + transferId)
            return (state.faults_consumed || []).indexOf("hold") >= 0
        }, 30000, "the broker never reached the hold")
        verify(!child("relayTransferPlaintextNotice", row).visible)
        window.selectSection("relay")
        window.scrollItemIntoView(row)
        shootBothThemes("relay-live-send")
        window.selectSection("transfers")
        shootBothThemes("transfers-live-send")

        // Paused from the queue row, resumed, and the data let go: it moves to its end.
        const queued = queueRows()[0]
        press(findChild(queued, "transferPause"))
        waitFor(() => queueText(queueRows()[0], "transferStateText") === "Paused", 30000,
                () => queueText(queueRows()[0], "transferStateText"))
        const resume = findChild(queueRows()[0], "transferResume")
        compare(resume.text, "Resume")
        press(resume)
        waitFor(() => queueText(queueRows()[0], "transferStateText") !== "Paused", 30000,
                () => queueText(queueRows()[0], "transferStateText"))
        compare(relayTestSetup.devPost("/__dev/relay/release", {}), 200)

        verify(relayTestSetup.waitForPeerRow("completed", 60000), relayTestSetup.peerDescription())
        tryVerify(() => {
            const rows = queueRows()
            return rows.length === 1 && queueText(rows[0], "transferStateText") === "Completed"
        }, 30000, "the queue row is not completed")
        compare(queueText(queueRows()[0], "transferBytesText"), "24.0 MB of 24.0 MB")
        window.selectSection("relay")
        tryVerify(() => relayRows().length === 0, 30000, "the relay row stays")
        tryCompare(child("relayCompletedTile"), "value", "1", 10000)
        compare(relayTestSetup.sha256(output), digest)
    }

    function test_folder_send_from_the_window() {
        const source = relayTestSetup.writeFolderTree("album")
        verify(source !== "")
        const sent = relayTestSetup.treeDigests(source)
        compare(sent["link-to-top"], "link")
        compare(sent["nested/empty.txt"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")

        // Given to the window as the folder dialog and a dropped folder give it.
        const screen = child("relayWorkspace")
        screen.openFlow("upload")
        tryVerify(() => child("relaySourceBrowse").activeFocus, 5000)
        const drop = dropOf(["file://" + source])
        verify(screen.acceptDrop(drop))
        verify(drop.proposed)
        const omissions = child("relayOmissions")
        waitFor(() => omissions.visible && !controller.relaySelectionScanning, 30000, relayState)
        verify(omissions.text.indexOf("link-to-top") >= 0, omissions.text)
        compare(child("relayStagedName").text, "3 files, 2 folders")
        const begin = child("relayBeginTransfer")
        verify(!begin.enabled)
        const acceptOmitted = child("relayAcceptOmissions")
        compare(acceptOmitted.text, "Accept omitted items")
        press(acceptOmitted)
        verify(!acceptOmitted.visible)

        const focusSpy = signalSpy.createObject(test, { target: screen,
                                                        signalName: "transferFocusRequested" })
        tryVerify(() => begin.enabled, 30000, "Begin Transfer stays disabled")
        press(begin)
        const toast = child("transferStartedToast")
        waitFor(() => toast.shown, 30000, relayState)
        focusSpy.wait(30000)
        const row = focusSpy.signalArguments[0][0]
        verify(row)
        tryVerify(() => row.canCopyShareUrl, 30000, "no bundle link")
        verify(!child("relayTransferPlaintextNotice", row).visible)

        // The other side rebuilds the tree from the link the window shows: the empty file and
        // both folders, every file whole, the link left out.
        const destination = relayTestSetup.homePath() + "/received"
        verify(relayTestSetup.peerBeginBundleReceive(row.shareUrl, destination))
        verify(relayTestSetup.waitForPeerRow("completed", 60000), relayTestSetup.peerDescription())
        const expected = { "album": "folder" }
        for (const path in sent) {
            if (sent[path] !== "link")
                expected["album/" + path] = sent[path]
        }
        compare(relayTestSetup.treeDigests(destination), expected)

        // The transfers screen's row lists the files it sent.
        window.selectSection("transfers")
        tryVerify(() => {
            const rows = queueRows()
            return rows.length === 1 && queueText(rows[0], "transferStateText") === "Completed"
        }, 30000, "the queue row is not completed")
        const queued = queueRows()[0]
        const details = findChild(queued, "transferDetails")
        verify(details.visible)
        press(details)
        const repeater = findChild(queued, "transferDetailsFileRepeater")
        tryCompare(repeater, "count", 3, 10000)
        const names = []
        for (let i = 0; i < repeater.count; ++i)
            names.push(repeater.itemAt(i).row.fileTitle)
        compare(names.sort(), ["empty.txt", "inner.bin", "top.bin"])
    }

    function test_receive_into_the_window() {
        const size = 1 * mib
        const source = relayTestSetup.writeFile("notes.bin", size, 7)
        const digest = relayTestSetup.sha256(source)
        const link = relayTestSetup.peerSend(source)
        verify(link !== "", relayTestSetup.peerDescription())

        const screen = child("relayWorkspace")
        screen.openFlow("download")
        const field = child("relayDownloadLink")
        tryVerify(() => field.activeFocus, 5000)
        for (const c of link)
            keyClick(c)
        compare(field.text, link)
        verify(!child("relayDownloadPlaintextNotice").visible)
        const saveAs = child("relaySaveAs")
        verify(saveAs.enabled)
        // The platform file dialog cannot size itself on the offscreen platform.
        ignoreWarning("This plugin does not support propagateSizeHints()")
        press(saveAs)

        const dialog = child("relayDownloadSaveDialog", screen)
        tryVerify(() => dialog.visible, 30000, "no save dialog; " + controller.relayReceiveError)
        const home = relayTestSetup.homePath()
        compare(String(dialog.currentFolder), "file://" + home)
        compare(String(dialog.selectedFile), "file://" + home + "/notes.bin")
        const chosen = home + "/kept-notes.bin"
        verify(relayTestSetup.acceptSaveDialog(dialog, chosen))

        const toast = child("transferStartedToast")
        waitFor(() => toast.shown, 30000, relayState)
        compare(child("transferStartedToastDetail").text, "View progress under Transfers.")
        window.selectSection("transfers")
        tryVerify(() => {
            const rows = queueRows()
            return rows.length === 1 && queueText(rows[0], "transferStateText") === "Completed"
        }, 60000, "the queue row is not completed")
        compare(relayTestSetup.sha256(chosen), digest, relayTestSetup.listFolder(home).join(", "))
        verify(relayTestSetup.waitForPeerRow("completed", 30000), relayTestSetup.peerDescription())
    }

    Component {
        id: signalSpy
        SignalSpy {}
    }
}
