import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "qrc:/qml/dialogs"

// The Vault Sync safety and review dialogs on the stand-in controller, which can hold the
// states the controller cannot yet.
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

    TestCase {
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
}
