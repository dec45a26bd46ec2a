import QtQuick
import QtTest
import "../common"
import VorlenFile.Desktop 254.0
import "qrc:/qml/dialogs"

// The Vault Sync safety and review dialogs on the stand-in controller, which can hold any
// state, and on the real controller fed by the scripted agent, whose requests they send.
Item {
    id: root
    width: 1000
    height: 800

    Component { id: standInComponent; WindowStandIn {} }
    Component {
        id: reviewComponent
        VaultSyncReviewDialog { parent: root }
    }
    Component {
        id: safetyComponent
        VaultSyncSafetyDialog { parent: root }
    }

    ChangeWaitTestCase {
        name: "VaultSyncDialogs"
        when: windowShown

        function cleanup() {
            compare(qmlTestSetup.takeMessages(), [])
        }

        function condition(severity, extra) {
            const row = { severity: severity, severityText: severity, title: "report.pdf",
                          message: "Could not upload.", relativePath: "", localRelativePath: "",
                          localPath: "", queueId: "q-" + severity, updatedText: "now",
                          retryable: severity === "failure" }
            for (const key in extra)
                row[key] = extra[key]
            return row
        }

        function fill(standIn, rows) {
            standIn.vaultSyncConditions.clear()
            const counts = { failure: 0, warning: 0, skipped: 0 }
            for (const row of rows) {
                standIn.vaultSyncConditions.append(row)
                if (counts[row.severity] !== undefined)
                    counts[row.severity] += 1
            }
            standIn.vaultSyncConditionCount = rows.length
            standIn.vaultSyncFailureConditionCount = counts.failure
            standIn.vaultSyncWarningConditionCount = counts.warning
            standIn.vaultSyncSkippedConditionCount = counts.skipped
            standIn.vaultSyncClearableFailureConditionCount = counts.failure
        }

        function test_review_counts_data() {
            return [ { tag: "one", count: 1, text: "1 file needs review" },
                     { tag: "two", count: 2, text: "2 files need review" } ]
        }

        function test_review_counts(data) {
            const standIn = createTemporaryObject(standInComponent, root)
            const rows = []
            for (let i = 0; i < data.count; ++i)
                rows.push(condition("warning", {}))
            fill(standIn, rows)
            const dialog = createTemporaryObject(reviewComponent, root, { controller: standIn })
            dialog.open()
            tryCompare(dialog, "opened", true)
            compare(findChild(dialog.contentItem, "vaultSyncReviewCount").text, data.text)
        }

        function row(list, index) {
            const children = list.contentItem.children
            for (let i = 0; i < children.length; ++i)
                if (children[i].objectName === "vaultSyncCondition_" + index)
                    return children[i]
            return null
        }

        function test_review_filter_hides_rows_in_place() {
            const standIn = createTemporaryObject(standInComponent, root)
            fill(standIn, [condition("failure", {}), condition("warning", {}),
                           condition("skipped", {}), condition("warning", {}),
                           condition("odd", { localPath: "/home/u/Vault/a.txt" })])
            const dialog = createTemporaryObject(reviewComponent, root,
                                                 { controller: standIn, conditionFilter: "warning" })
            dialog.open()
            tryCompare(dialog, "opened", true)
            const list = findChild(dialog.contentItem, "vaultSyncReviewList")
            tryVerify(() => [0, 1, 2, 3, 4].every(index => row(list, index) !== null))
            compare(row(list, 0).height, 0)
            verify(row(list, 1).height > 0)
            compare(row(list, 2).height, 0)
            verify(row(list, 3).height > 0)
            // The rows keep their model index's colour, so neighbours may share one.
            verify(Qt.colorEqual(row(list, 1).color, DesktopTheme.surface))
            verify(Qt.colorEqual(row(list, 3).color, DesktopTheme.surface))

            // A severity outside the three: "S" in the transfer accent; the path falls back.
            dialog.conditionFilter = "all"
            tryVerify(() => row(list, 4) !== null)
            const odd = row(list, 4)
            const badge = findChild(odd, "vaultSyncConditionBadge")
            compare(badge.text, "S")
            verify(Qt.colorEqual(badge.color, dialog.transferAccent))
            compare(findChild(odd, "vaultSyncConditionPath").text, "/home/u/Vault/a.txt")

            // With every failure cleared, "Failures" is off and nothing matches.
            dialog.conditionFilter = "failure"
            fill(standIn, [condition("warning", {})])
            verify(!findChild(dialog.contentItem, "vaultSyncReviewFilter_failure").enabled)
            compare(findChild(dialog.contentItem, "vaultSyncReviewEmpty").text, "No matching files")
            verify(!findChild(dialog.contentItem, "vaultSyncReviewClearAll").visible)
        }

        function test_review_actions() {
            const standIn = createTemporaryObject(standInComponent, root)
            fill(standIn, [condition("failure", {})])
            const dialog = createTemporaryObject(reviewComponent, root, { controller: standIn })
            dialog.open()
            tryCompare(dialog, "opened", true)
            const clearAll = findChild(dialog.contentItem, "vaultSyncReviewClearAll")
            compare(clearAll.text, "Clear Failed (1)")
            mouseClick(clearAll)
            const list = findChild(dialog.contentItem, "vaultSyncReviewList")
            tryVerify(() => row(list, 0) !== null)
            mouseClick(findChild(row(list, 0), "vaultSyncConditionClear"))
            compare(standIn.standInCalls, [["vaultSyncClearAllFailures"],
                                           ["vaultSyncClearFailure", "q-failure"]])
            standIn.vaultSyncReviewActionBusy = true
            verify(!clearAll.enabled)
            standIn.vaultSyncReviewActionError = "<b>Refused</b>"
            const error = findChild(dialog.contentItem, "vaultSyncReviewError")
            verify(error.visible)
            compare(error.textFormat, Text.PlainText)
        }

        function test_review_widths_data() {
            return [ { tag: "559", width: 559 + 48, columns: 2 },
                     { tag: "560", width: 560 + 48, columns: 4 } ]
        }

        function test_review_widths(data) {
            root.width = data.width
            const standIn = createTemporaryObject(standInComponent, root)
            fill(standIn, [condition("warning", {})])
            const dialog = createTemporaryObject(reviewComponent, root, { controller: standIn })
            compare(findChild(dialog.contentItem, "vaultSyncReviewFilters").columns, data.columns)
            const safety = createTemporaryObject(safetyComponent, root, { controller: standIn })
            compare(findChild(safety.contentItem, "vaultSyncSafetyButtons").columns,
                    data.columns === 2 ? 1 : 4)
            root.width = 1000
        }

        function test_safety_actions_close_only_on_success_data() {
            return [
                { tag: "restore refused", button: "vaultSyncSafetyRestore", method: "vaultSyncSafetyRevert", result: false },
                { tag: "restore sent", button: "vaultSyncSafetyRestore", method: "vaultSyncSafetyRevert", result: true },
                { tag: "continue refused", button: "vaultSyncSafetyContinue", method: "vaultSyncSafetyApply", result: false },
                { tag: "continue sent", button: "vaultSyncSafetyContinue", method: "vaultSyncSafetyApply", result: true }
            ]
        }

        function test_safety_actions_close_only_on_success(data) {
            const standIn = createTemporaryObject(standInComponent, root,
                                                  { vaultSyncSafetyPending: true,
                                                    vaultSyncSafetyTitle: "<img src='https://x/'>" })
            const results = {}
            results[data.method] = data.result
            standIn.standInResults = results
            const dialog = createTemporaryObject(safetyComponent, root, { controller: standIn })
            dialog.open()
            tryCompare(dialog, "opened", true)
            compare(findChild(dialog.contentItem, "vaultSyncSafetyTitle").text, "<img src='https://x/'>")
            compare(findChild(dialog.contentItem, "vaultSyncSafetyTitle").textFormat, Text.PlainText)
            mouseClick(findChild(dialog.contentItem, data.button))
            compare(standIn.standInCalls, [[data.method]])
            if (data.result)
                tryCompare(dialog, "visible", false)
            else
                verify(dialog.opened)
            standIn.vaultSyncBusy = true
            verify(!findChild(dialog.contentItem, data.button).enabled)
            verify(findChild(dialog.contentItem, "vaultSyncSafetyClose").enabled)
        }
    }

    ChangeWaitTestCase {
        name: "VaultSyncDialogsRealController"
        when: windowShown

        // A frame drawn after this call: the setup asks for one and waits on the event loop, where
        // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
        function waitForFrame(target) {
            verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
        }

        function cleanup() {
            compare(qmlTestSetup.takeMessages(), [])
        }

        function condition(id, severity) {
            return { condition_id: id, sync_root_id: "r1", workspace_id: "w1", vault_id: "vault-w1",
                     severity: severity, category: "transfer", reason: "upload-failed",
                     relative_path: id + ".txt", display_name: id + ".txt",
                     message: "Could not upload <b>" + id + "</b>.", queue_id: "q-" + id }
        }

        // The signed-in vault w1 whose enabled root r1 waits for a safety review and holds
        // `conditions`.
        function publishReview(conditions) {
            const sequence = qmlTestSetup.agentPublish({
                session: { restore_checked: true, signed_in: true, email: "ana@example.test" },
                vault: {
                    workspaces: [{ workspace_id: "w1", vault_id: "vault-w1", name: "Vault w1",
                                   root_object_id: "root-w1" }],
                    selected_workspace_id: "w1", unlocked: true, key_material_unlocked: true,
                    sync: {
                        context_workspace_id: "w1", entitlements_loaded: true, vault_sync_enabled: true,
                        root_loaded: true,
                        root: { sync_root_id: "r1", workspace_id: "w1", vault_id: "vault-w1",
                                local_path: "/home/ana/Vault", enabled: true, paused: true },
                        local_path: "/home/ana/Vault",
                        conditions: conditions,
                        safety_pending: true,
                        safety_event: { pending: true, sync_root_id: "r1", workspace_id: "w1",
                                        reason: "empty-tracked-local-scan", fingerprint: "fp-1",
                                        title: "Review <i>Vault Sync</i>", message: "12 files went missing.",
                                        local_path: "/home/ana/Vault", affected_count: 12,
                                        tracked_file_items: 12, remote_items: 12,
                                        affected_paths: ["a.txt", "b.txt"], created_at: "1700000000" }
                    }
                } })
            verify(sequence > 0)
            tryVerify(() => desktopController.agentLastSequence >= sequence, 10000)
            verify(desktopController.vaultSyncSafetyPending)
        }

        function row(list, index) {
            const children = list.contentItem.children
            for (let i = 0; i < children.length; ++i)
                if (children[i].objectName === "vaultSyncCondition_" + index)
                    return children[i]
            return null
        }

        function readyController() {
            const controller = qmlTestSetup.makeController(true)
            tryCompare(controller, "agentStatusText", "Agent ready", 10000)
            return controller
        }

        function requestsOf(method, count) {
            tryVerify(() => qmlTestSetup.agentRequests(method).length >= count, 10000, method)
            return qmlTestSetup.agentRequests(method)
        }

        function test_safety_actions_data() {
            return [
                { tag: "restore sent", button: "vaultSyncSafetyRestore", method: "vault.sync.safetyRevert", linked: true },
                { tag: "continue sent", button: "vaultSyncSafetyContinue", method: "vault.sync.safetyApply", linked: true },
                { tag: "restore unsent", button: "vaultSyncSafetyRestore", method: "vault.sync.safetyRevert", linked: false },
                { tag: "continue unsent", button: "vaultSyncSafetyContinue", method: "vault.sync.safetyApply", linked: false }
            ]
        }

        // The dialog closes only once the request went out; without the agent it stays open.
        function test_safety_actions(data) {
            const controller = readyController()
            publishReview([])
            const dialog = createTemporaryObject(safetyComponent, root, { controller: controller })
            dialog.open()
            tryCompare(dialog, "opened", true)
            compare(findChild(dialog.contentItem, "vaultSyncSafetyTitle").text, "Review <i>Vault Sync</i>")
            compare(findChild(dialog.contentItem, "vaultSyncSafetyPaths").text, "a.txt\nb.txt\n...and 10 more")
            if (!data.linked) {
                qmlTestSetup.agentClose()
                tryVerify(() => controller.vaultSyncNow() === false, 10000)
            }
            mouseClick(findChild(dialog.contentItem, data.button))
            if (data.linked) {
                compare(requestsOf(data.method, 1), [{}])
                tryCompare(dialog, "visible", false)
            } else {
                verify(dialog.opened)
                compare(qmlTestSetup.agentRequests(data.method).length, 0)
            }
        }

        // "Clear" sends the row's failed transfer, "Clear Failed" every failed one of the root;
        // a refusal shows in the dialog, which stays open either way.
        function test_review_clear_data() {
            return [
                { tag: "clear", button: "row", params: { queue_id: "q-a", sync_root_id: "r1" }, error: "" },
                { tag: "clear failed", button: "vaultSyncReviewClearAll", params: { sync_root_id: "r1" }, error: "" },
                { tag: "clear refused", button: "row", params: { queue_id: "q-a", sync_root_id: "r1" },
                  refused: "That <b>transfer</b> is gone.", error: "That <b>transfer</b> is gone." }
            ]
        }

        function test_review_clear(data) {
            const controller = readyController()
            if (data.refused)
                qmlTestSetup.agentRefuse("transferQueue.clearFailed", "transfer_not_found", data.refused)
            else
                qmlTestSetup.agentAnswer("transferQueue.clearFailed", { ok: true })
            publishReview([condition("a", "failure"), condition("b", "warning")])
            const dialog = createTemporaryObject(reviewComponent, root, { controller: controller })
            dialog.open()
            tryCompare(dialog, "opened", true)
            const clearAll = findChild(dialog.contentItem, "vaultSyncReviewClearAll")
            compare(clearAll.text, "Clear Failed (1)")
            verify(clearAll.enabled)
            let target = clearAll
            if (data.button === "row") {
                const list = findChild(dialog.contentItem, "vaultSyncReviewList")
                tryVerify(() => row(list, 0) !== null)
                waitForFrame(dialog.contentItem)
                target = findChild(row(list, 0), "vaultSyncConditionClear")
                verify(target.visible)
            }
            mouseClick(target)
            compare(requestsOf("transferQueue.clearFailed", 1), [data.params])
            // Answered: the dialog may act again.
            tryCompare(controller, "vaultSyncReviewActionBusy", false, 10000)
            compare(controller.vaultSyncReviewActionError, data.error)
            const error = findChild(dialog.contentItem, "vaultSyncReviewError")
            compare(error.visible, data.error !== "")
            compare(error.textFormat, Text.PlainText)
            verify(dialog.opened)
        }
    }
}
