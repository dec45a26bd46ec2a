import QtQuick
import QtQuick.Controls
import QtTest
import VorlenFile.Desktop 254.0
import "../end_to_end_common"

// Cloud delivery against the real pieces: the window on the real controller and agent, the
// other side a second agent driven over IPC, the devservice's store rate-capped where a transfer
// must be seen running. Every wait is on an event; timers of the screens are fired, not waited.
EndToEndTestCase {
    id: test
    name: "CloudEndToEnd"
    setup: relayTestSetup

    readonly property int mib: 1024 * 1024
    readonly property int day: 86400
    readonly property string linkPassword: "blue orange 42"
    readonly property string usedTip: "Delivery complete. This Cloud link no longer accepts new downloads."

    function init() {
        failOnWarning(/.*/)
        controller = relayTestSetup.start()
        verify(controller, "the devservice, the agents or the controller did not start")
        openWindow()
        tryCompare(controller, "activeWorkspaceId", "private_workspace", 30000)
        tryCompare(controller, "relayProductContextReady", true, 30000)
        // Asked for after the snapshots that follow sign-in, until the service has answered.
        tryCompare(controller, "relayCloudOptionsVerified", true, 30000)
    }

    function cleanup() {
        closeWindow()
        relayTestSetup.stop()
        controller = null
        compare(qmlTestSetup.takeMessages(), [])
    }

    function relayScreen() {
        return child("relayWorkspace")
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

    function queueText(row, name) {
        return findChild(row, name).text
    }

    function relayState() {
        return "admission " + controller.relayBeginSendAdmissionBusy + " staged "
            + controller.relayHasStagedFile + " mode " + controller.relayTransportMode + " funding "
            + controller.relayCloudFunding + " available " + controller.relayCloudFundingAvailable
            + " policy " + JSON.stringify(controller.relayCloudPolicyConfirmationId)
            + " relayError " + JSON.stringify(controller.relayError) + " receiveError "
            + JSON.stringify(controller.relayReceiveError) + " rows " + relayRows().map(
                row => row.stateText + " " + row.bytesText + " " + row.errorText).join("; ")
    }

    function dropOf(urls) {
        return {
            urls: urls, accepted: true, proposed: false,
            acceptProposedAction: function () { this.proposed = true }
        }
    }

    // Types as the keyboard does, so the fields' edit handlers run.
    function typeKeys(field, text) {
        activate()
        field.forceActiveFocus(Qt.TabFocusReason)
        field.selectAll()
        keyClick(Qt.Key_Delete)
        for (const c of text)
            keyClick(c)
        compare(field.text, text)
    }

    // The upload page with one dropped file, Cloud chosen on a relay subscription for `days`
    // days, a friendly name and the link password typed.
    function stageCloudSend(name, size, seed, friendlyName, days) {
        const source = relayTestSetup.writeFile(name, size, seed)
        verify(source !== "")
        const screen = relayScreen()
        screen.openFlow("upload")
        tryVerify(() => child("relaySourceBrowse").activeFocus, 5000)
        const drop = dropOf(["file://" + source])
        verify(screen.acceptDrop(drop))
        tryCompare(controller, "relayHasStagedFile", true, 10000)

        press(child("cloudBackedChoice"))
        compare(controller.relayTransportMode, "cloud_backed")
        waitFor(() => child("cloudFundingSection").visible, 10000, relayState)
        press(child("cloudFundingRelay"))
        compare(controller.relayCloudFunding, "relay_subscription")
        // The account allows one day and up, thirty at most on a subscription.
        compare(controller.relayCloudMinimumRetentionSeconds, day)
        compare(controller.relayCloudMaximumRetentionSeconds, 30 * day)
        const spin = child("cloudRetentionDays")
        activate()
        spin.forceActiveFocus(Qt.TabFocusReason)
        while (spin.value > days)
            keyClick(Qt.Key_Down)
        while (spin.value < days)
            keyClick(Qt.Key_Up)
        compare(controller.relayCloudRetentionSeconds, days * day)
        typeKeys(child("cloudFriendlyName"), friendlyName)
        compare(controller.relayCloudFriendlyName, friendlyName)
        typeKeys(child("cloudPassword"), linkPassword)
        compare(controller.relayCloudPassword, linkPassword)
        return source
    }

    // Begin Transfer, the policy dialog agreed (once shot when `shot` names it): the new row.
    function beginAndAgree(shot) {
        const screen = relayScreen()
        const focusSpy = signalSpy.createObject(test, { target: screen,
                                                        signalName: "transferFocusRequested" })
        const begin = child("relayBeginTransfer")
        waitFor(() => begin.enabled, 30000, relayState)
        press(begin)
        const policy = child("relayPolicyAcceptanceDialog")
        waitFor(() => policy.opened, 30000, relayState)
        verify(controller.relayCloudPolicyConfirmationId !== "")
        verify(!child("cloudPolicyAlwaysAgree").checked)
        if (shot)
            shootBothThemes(shot)
        press(child("relayPolicyAgree"))
        const toast = child("transferStartedToast")
        waitFor(() => toast.shown, 30000, relayState)
        verify(deepFind(toast, "transferStartedToastDetail"))
        compare(child("transferStartedToastDetail").text, "Copy your link from the highlighted transfer.")
        verify(findText(toast, "Transfer started"), "the toast's title")
        focusSpy.wait(30000)
        const row = focusSpy.signalArguments[0][0]
        verify(row)
        verify(row.cloud)
        waitFor(() => row.canCopyShareUrl, 30000, relayState)
        return row
    }

    function findText(root, text) {
        const queue = [root]
        while (queue.length > 0) {
            const node = queue.shift()
            if (!node)
                continue
            if (node.text === text)
                return true
            for (let i = 0; i < (node.children || []).length; ++i)
                queue.push(node.children[i])
        }
        return false
    }

    function cloudRow(id) {
        return child("cloudTransferRow_" + id)
    }

    // Opens the row's action menu and picks `item` by the keyboard.
    function pickAction(row, item) {
        press(child("cloudTransferActions", row))
        const menu = child("cloudTransferActionsMenu")
        tryCompare(menu, "opened", true)
        const entry = child(item)
        tryVerify(() => entry.enabled, 10000, item + " stays disabled")
        entry.triggered()
        tryCompare(menu, "visible", false)
    }

    // Submits the edit dialog with `value` typed, and waits for it to close.
    function submitEdit(dialog, editorName, value) {
        tryCompare(dialog, "opened", true)
        const editor = deepFind(dialog.contentItem, editorName)
        verify(editor, editorName)
        typeKeys(editor, value)
        press(deepFind(dialog.contentItem, "cloudTransferEditSave"))
        waitFor(() => !dialog.visible, 30000,
                () => "edit dialog: " + deepFind(dialog.contentItem, "cloudTransferEditError").text
                      + " / " + controller.cloudTransfersError)
    }

    function test_cloud_send_from_the_window() {
        const source = stageCloudSend("holiday.bin", 3 * mib, 31, "Holiday photos", 3)
        const digest = relayTestSetup.sha256(source)

        // The options with the funding advisory on show.
        const help = child("cloudFundingHelp")
        window.scrollItemIntoView(child("cloudFundingSection"))
        waitForFrame(window.contentItem)
        mouseMove(help, help.width / 2, help.height / 2)
        const tip = child("cloudFundingHelpTooltip")
        tryCompare(tip, "visible", true, 10000)
        compare(help.helpText, controller.relayCloudFundingAdvisory)
        verify(help.helpText.indexOf("\nServer maximum: 30 days.") > 0, help.helpText)
        shootBothThemes("relay-cloud-options")
        verify(tip.visible)
        mouseMove(window.contentItem, 2, 2)
        tryCompare(tip, "visible", false, 10000)

        const row = beginAndAgree("relay-cloud-policy")
        // The next send asks again: the agreement was used up by this one.
        verify(!controller.relayCloudPolicyAccepted)
        tryVerify(() => row.copyButton.activeFocus, 10000, "Copy Link is not focused")
        press(row.copyButton)
        const link = relayTestSetup.clipboardText()
        compare(link, row.shareUrl)
        verify(link.indexOf("cloud=") > 0, link)

        // The second agent receives it with the password.
        const into = relayTestSetup.homePath() + "/peer-holiday"
        verify(relayTestSetup.peerCloudReceive(link, linkPassword, into), relayTestSetup.peerDescription())
        compare(relayTestSetup.sha256(into + "/holiday.bin"), digest)

        // The transfers screen's monitoring fetches the metadata: both Copy Links give way. The
        // window then forgets the used-up link by itself while Transfers is shown, which takes
        // both rows away, so what they show is read at the moment each changes.
        window.selectSection("transfers")
        const refresh = child("cloudAvailabilityRefreshTimer")
        let queueSeen = false
        const readQueue = () => {
            const rows = queueRows()
            if (rows.length > 0 && rows.every(r => !findChild(r, "transferCopyLink").enabled)
                    && rows.some(r => findChild(r, "transferCopyLink").visible))
                queueSeen = true
        }
        for (const r of queueRows())
            findChild(r, "transferCopyLink").enabledChanged.connect(readQueue)
        let relaySeen = null
        const readRelay = () => {
            if (relaySeen || !row.cloudDownloadUsed)
                return
            // Copying it anyway is refused with the same words.
            const refused = !controller.relayCopyShareUrl(row.controlId)
            // The row itself goes once the window forgets the link: its server id is read here.
            relaySeen = { copy: row.copyButton.enabled, tip: findChild(row, "relayShareMessage").text,
                          refused: refused, error: controller.relayError, id: row.serverTransferId }
        }
        row.cloudDownloadUsedChanged.connect(readRelay)
        waitFor(() => {
            readQueue()
            readRelay()
            if (!(queueSeen && relaySeen) && !controller.cloudTransfersLoading)
                refresh.triggered()
            return queueSeen && relaySeen !== null
        }, 30000, () => "queue " + queueSeen + " relay " + JSON.stringify(relaySeen) + ": "
                  + queueRows().map(r => queueText(r, "transferStateText")).join(", "))
        verify(!relaySeen.copy)
        compare(relaySeen.tip, usedTip)
        verify(relaySeen.refused)
        compare(relaySeen.error, usedTip)

        // The Cloud tab's row says so too, on its disabled Copy Link, until the window forgets
        // the used-up link by itself (it does while Transfers is shown, and the relay row goes
        // with it); from then on the row's summary says the link is gone from this device.
        const id = relaySeen.id
        verify(id, "the relay row named no server transfer")
        window.selectSection("transfers")
        child("transfersWorkspace").openCloudTransfer(id, "private_workspace")
        const cloud = child("cloudTransfersWorkspace")
        tryCompare(cloud, "visible", true, 10000)
        const said = () => {
            const listed = findChild(window.contentItem, "cloudTransferRow_" + id)
            if (!listed)
                return ""
            const copy = findChild(listed, "cloudTransferCopyLink")
            const tip = findChild(listed, "cloudTransferCopyLinkTip")
            if (copy && copy.visible && !copy.enabled && tip && tip.text === usedTip)
                return "tip"
            const summary = findChild(listed, "cloudTransferSummary")
            return summary && /Link unavailable on this device$/.test(summary.text) ? "forgotten" : ""
        }
        waitFor(() => said() !== "", 30000, () => JSON.stringify(cloud.transferById(id)))
    }

    function test_cloud_receive_into_the_window() {
        const folder = relayTestSetup.writeFolderTree("album")
        verify(folder !== "")
        const sent = relayTestSetup.treeDigests(folder)
        const link = relayTestSetup.peerCloudSend(folder, linkPassword)
        verify(link !== "", relayTestSetup.peerDescription())
        // Slow enough that the window's receive is seen running.
        compare(relayTestSetup.devPost("/__dev/cloud/rate-limit", { bytes_per_second: 256 * 1024 }), 200)

        const screen = relayScreen()
        screen.openFlow("download")
        const field = child("relayDownloadLink")
        tryVerify(() => field.activeFocus, 5000)
        for (const c of link)
            keyClick(c)
        compare(field.text, link)
        press(child("relaySaveAs"))

        const dialog = child("relayDownloadPasswordDialog")
        waitFor(() => dialog.opened, 30000, relayState)
        const editor = deepFind(dialog.contentItem, "relayDownloadPassword")
        const submit = deepFind(dialog.contentItem, "cloudTransferEditSave")
        const error = deepFind(dialog.contentItem, "cloudTransferEditError")
        typeKeys(editor, "blue orange 24")
        press(submit)
        waitFor(() => error.text === "Password was not accepted. Try again.", 30000,
                () => error.text + " / " + relayState())
        verify(dialog.visible)

        typeKeys(editor, linkPassword)
        press(submit)
        let destination = null
        waitFor(() => {
            destination = findChild(screen, "relayBundleDestinationDialog")
            return destination !== null && destination.visible
        }, 30000, relayState)
        verify(!dialog.visible)
        const into = relayTestSetup.homePath() + "/cloud-album"
        verify(relayTestSetup.makeFolder(into))
        destination.selectedFolder = "file://" + into
        destination.accept()
        tryVerify(() => findChild(screen, "relayBundleDestinationDialog") === null, 10000)

        window.selectSection("transfers")
        const parentRow = () => queueRows().find(
            r => findChild(r, "transferCancel").visible && queueText(r, "transferCancel") === "Cancel all")
        waitFor(() => parentRow() !== undefined, 30000,
                () => queueRows().map(r => queueText(r, "transferStateText")).join(", "))
        compare(relayTestSetup.devPost("/__dev/cloud/rate-limit", { bytes_per_second: 0 }), 200)
        // The Cloud receive's own row reads as the relay list words it; its files as done.
        waitFor(() => {
            const rows = queueRows()
            return rows.length > 0 && rows.some(r => queueText(r, "transferStateText") === "Download complete")
                && rows.every(r => ["Completed", "Download complete"].indexOf(
                                  queueText(r, "transferStateText")) >= 0)
        }, 60000, () => queueRows().map(r => queueText(r, "transferFileName") + " "
                                        + queueText(r, "transferStateText")).join(", "))
        const expected = { "album": "folder" }
        for (const path in sent) {
            if (sent[path] !== "link")
                expected["album/" + path] = sent[path]
        }
        // The agent's clean-up journal beside the tree is its own, not the transfer's.
        const got = relayTestSetup.treeDigests(into)
        for (const path in got) {
            if (path.startsWith(".vorlenfile-cleanup-"))
                delete got[path]
        }
        compare(JSON.stringify(got), JSON.stringify(expected))
    }

    function test_cloud_management_from_the_window() {
        stageCloudSend("plans.bin", 1 * mib, 32, "Plans", 3)
        const row = beginAndAgree("")
        const id = row.serverTransferId
        verify(id !== "")
        const link = row.shareUrl
        tryVerify(() => relayTestSetup.peerCloudMetadata(link, linkPassword).ok === true, 30000,
                  "the second agent cannot look the link up")

        // Manage opens the Cloud tab on this transfer, expanded and focused.
        window.scrollItemIntoView(row)
        press(child("relayManageCloud", row))
        const cloud = child("cloudTransfersWorkspace")
        tryCompare(cloud, "visible", true, 10000)
        const timer = child("cloudFocusTimer")
        waitFor(() => {
            if (cloud.focusPending)
                timer.triggered()
            return !cloud.focusPending
        }, 30000, () => controller.cloudTransfersError + " " + JSON.stringify(controller.cloudTransfers))
        compare(cloud.expandedTransferId, id)
        const item = cloudRow(id)
        verify(item.activeFocus)
        verify(findChild(item, "cloudTransferDetails").visible)
        compare(findChild(item, "cloudTransferTitle").text, "Plans")
        // The device that made the link holds it: the row offers it, and never says it is missing.
        waitFor(() => findChild(cloudRow(id), "cloudTransferCopyLink").visible, 30000,
                () => findChild(cloudRow(id), "cloudTransferSummary").text + " "
                      + JSON.stringify(controller.savedCloudLinks) + " " + controller.savedCloudLinksError)
        verify(!/Link unavailable/.test(findChild(cloudRow(id), "cloudTransferSummary").text))
        compare(findChild(cloudRow(id), "cloudTransferLink").text, link)
        window.scrollItemIntoView(item)
        shootBothThemes("cloud-tab-expanded")
        // A new list makes new rows: each step looks its row up again.
        press(child("cloudTransferActions", cloudRow(id)))
        tryCompare(child("cloudTransferActionsMenu"), "opened", true)
        shootBothThemes("cloud-tab-actions")
        child("cloudTransferActionsMenu").close()

        // Renamed through the edit dialog.
        const edit = child("cloudTransferEditDialog")
        pickAction(cloudRow(id), "cloudTransferRename")
        tryCompare(edit, "opened", true)
        compare(deepFind(edit.contentItem, "cloudTransferName").text, "Plans")
        shootBothThemes("cloud-edit-dialog")
        submitEdit(edit, "cloudTransferName", "Plans for spring")
        waitFor(() => {
            const renamed = findChild(window.contentItem, "cloudTransferRow_" + id)
            return renamed !== null && findChild(renamed, "cloudTransferTitle").text === "Plans for spring"
        }, 30000, () => JSON.stringify(cloud.transferById(id)) + " " + controller.cloudTransfersError)
        compare(relayTestSetup.devGet("/__dev/cloud/transfers/" + id).record.friendly_name, "Plans for spring")

        // One day more through the local date field.
        const before = Number(cloud.transferById(id).expires_at)
        verify(before > 0)
        pickAction(cloudRow(id), "cloudTransferSetExpiry")
        tryCompare(edit, "opened", true)
        const shown = deepFind(edit.contentItem, "cloudTransferExpiry").text
        compare(shown, cloud.cloudLocalDateInput(before))
        const later = cloud.cloudLocalDateInput(cloud.cloudLocalDateSeconds(shown) + day)
        submitEdit(edit, "cloudTransferExpiry", later)
        const wanted = cloud.cloudLocalDateSeconds(later)
        waitFor(() => Number(cloud.transferById(id).expires_at) === wanted, 30000,
                () => JSON.stringify(cloud.transferById(id)))
        compare(Number(relayTestSetup.devGet("/__dev/cloud/transfers/" + id).record.expires_at), wanted)

        // The saved-links dialog forgets its link; the row stays, without a link here. (Once
        // revoked, the screen would forget the link by itself, the transfer being unavailable.)
        press(child("transfersClear"))
        const clearMenu = child("transfersClearMenu")
        tryCompare(clearMenu, "opened", true)
        child("clearSavedCloudLinks").triggered()
        const links = child("savedCloudLinksDialog")
        tryCompare(links, "opened", true)
        const saved = () => deepFind(links.contentItem, "savedCloudLink_" + id)
        waitFor(() => saved() !== null && saved().enabled, 30000,
                () => JSON.stringify(controller.savedCloudLinks) + " " + controller.savedCloudLinksError)
        press(saved())
        tryVerify(() => saved().checked)
        shootBothThemes("saved-cloud-links")
        press(deepFind(links.contentItem, "savedCloudLinksContinue"))
        const confirmation = child("savedCloudLinksConfirmation")
        tryCompare(confirmation, "opened", true)
        press(deepFind(confirmation.contentItem, "confirmActionConfirm"))
        waitFor(() => /Link unavailable on this device$/.test(
                    findChild(cloudRow(id), "cloudTransferSummary").text), 30000,
                () => findChild(cloudRow(id), "cloudTransferSummary").text + " / "
                      + controller.savedCloudLinksError)
        // Revoked through its confirmation; the second agent's next look-up is refused.
        compare(relayTestSetup.peerCloudMetadata(link, linkPassword).ok, true)
        pickAction(cloudRow(id), "cloudTransferRevoke")
        const revoke = child("cloudTransferRevokeDialog")
        tryCompare(revoke, "opened", true)
        press(deepFind(revoke.contentItem, "confirmActionConfirm"))
        // The list reloads after the action: the row is looked up on every try.
        waitFor(() => {
            const revoked = findChild(window.contentItem, "cloudTransferRow_" + id)
            return revoked !== null && findChild(revoked, "cloudTransferStatus").text === "Revoked"
        }, 30000, () => JSON.stringify(cloud.transferById(id)) + " " + controller.cloudTransfersError)
        const refused = relayTestSetup.peerCloudMetadata(link, linkPassword)
        verify(refused.ok !== true, JSON.stringify(refused))

        verify(/Link unavailable on this device$/.test(findChild(cloudRow(id), "cloudTransferSummary").text))
        compare(findChild(cloudRow(id), "cloudTransferTitle").text, "Plans for spring")
    }

    Component {
        id: signalSpy
        SignalSpy {}
    }
}
