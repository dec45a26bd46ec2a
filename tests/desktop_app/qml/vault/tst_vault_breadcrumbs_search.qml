import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// The trail and the search group: the toolbar's one or two columns, the trail scrolled to the
// current folder, crumbs disabled while a listing runs, the busy indicator's texts, the
// placeholder by lock state, "Clear" only while searching and the field following the query.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultBreadcrumbsSearch"

        function crumbs(depth, label) {
            const list = []
            for (let i = 0; i < depth; ++i)
                list.push({ objectId: "d" + i, label: label !== undefined ? label + i : (i === 0 ? "Root" : "Folder " + i),
                            current: i === depth - 1 })
            return list
        }
        function values(overrides) {
            return Object.assign({ signedIn: true, vaultUnlocked: true, vaultKeyMaterialUnlocked: true,
                                   vaultActiveCanWrite: true, vaultBreadcrumbItems: crumbs(3),
                                   vaultBreadcrumbText: "Root / Folder 1 / Folder 2" }, overrides || {})
        }
        function crumbButtons() {
            const list = item("vaultBreadcrumbList")
            const result = []
            for (let i = 0; i < list.count; ++i) {
                const row = list.itemAtIndex(i)
                if (row)
                    result.push(findChild(row, "breadcrumbButton"))
            }
            return result
        }

        function test_toolbar_columns_data() {
            return [
                { tag: "679", width: 679, columns: 1 },
                { tag: "680", width: 680, columns: 2 }
            ]
        }

        function test_toolbar_columns(data) {
            make(values())
            const toolbar = item("vaultBrowserToolbar")
            toolbar.parent = host.contentItem
            toolbar.width = data.width
            waitForFrame(host.contentItem)
            compare(toolbar.columns, data.columns)
            const group = item("vaultSearchGroup")
            const buttons = item("vaultToolbarButtons")
            if (data.columns === 1) {
                verify(buttons.y >= group.y + group.height)
                compare(group.width, data.width)
            } else {
                compare(buttons.y, group.y)
                verify(group.width <= data.width / 2)
            }
        }

        function test_trail_scrolls_to_the_current_crumb() {
            make(values({ vaultBreadcrumbItems: crumbs(12, "A long folder name ") }), { windowWidth: 900 })
            const list = item("vaultBreadcrumbList")
            tryVerify(() => list.contentWidth > list.width)
            tryVerify(() => Math.abs(list.contentX + list.width - list.contentWidth - list.originX) < 1)
            compare(item("vaultBreadcrumbScrollBar").policy, 2 /* ScrollBar.AlwaysOn */)
            verify(list.interactive)
            host.width = 1100
            tryVerify(() => Math.abs(list.contentX + list.width - list.contentWidth - list.originX) < 1)
        }

        function test_short_trail_has_no_scroll_bar() {
            make(values())
            const list = item("vaultBreadcrumbList")
            verify(list.contentWidth <= list.width)
            compare(item("vaultBreadcrumbScrollBar").policy, 1 /* ScrollBar.AlwaysOff */)
            verify(!list.interactive)
        }

        function test_long_label_is_elided() {
            let label = ""
            for (let i = 0; i < 1000; ++i)
                label += "0123456789"
            make(values({ vaultBreadcrumbItems: [{ objectId: "r", label: label, current: true }] }))
            const text = findChild(item("vaultBreadcrumbList").itemAtIndex(0), "breadcrumbLabel")
            verify(text.truncated)
            verify(text.width <= 320, text.width)
        }

        function test_crumb_states_data() {
            return [
                { tag: "idle", loading: false, pending: false, parentEnabled: true },
                { tag: "loading", loading: true, pending: false, parentEnabled: false },
                { tag: "navigating", loading: false, pending: true, parentEnabled: false }
            ]
        }

        function test_crumb_states(data) {
            make(values({ vaultLoading: data.loading, vaultNavigationPending: data.pending }))
            const buttons = crumbButtons()
            compare(buttons.length, 3)
            compare(buttons[0].enabled, data.parentEnabled)
            compare(buttons[1].enabled, data.parentEnabled)
            compare(buttons[2].enabled, false)
            compare(buttons[2].tipText, "Current directory: Folder 2")
            compare(buttons[0].tipText, "Open Root")
            if (data.parentEnabled) {
                mouseClick(buttons[1])
                compare(calls("vaultNavigateToBreadcrumb"), [["vaultNavigateToBreadcrumb", "d1"]])
            }
        }

        function test_title_without_trail_data() {
            return [
                { tag: "search", text: "Search: <b>x</b>", title: "Search: <b>x</b>" },
                { tag: "nothing", text: "", title: "Vault Browser" }
            ]
        }

        function test_title_without_trail(data) {
            make(values({ vaultBreadcrumbItems: [], vaultBreadcrumbText: data.text }))
            const title = item("vaultBreadcrumbTitle")
            verify(title.visible)
            compare(title.text, data.title)
            compare(title.textFormat, Text.PlainText)
        }

        function test_busy_indicator_data() {
            return [
                { tag: "idle", pending: false, preparing: false, shown: false },
                { tag: "named folder", pending: true, preparing: false, name: "Reports", shown: true, tip: "Opening Reports…" },
                { tag: "unnamed folder", pending: true, preparing: false, name: "", shown: true, tip: "Opening folder…" },
                { tag: "preparing without navigation", pending: false, preparing: true, shown: true,
                  tip: "Preparing Reports for upload…" },
                { tag: "preparing while navigating", pending: true, preparing: true, name: "X", shown: true,
                  tip: "Preparing Reports for upload…" }
            ]
        }

        function test_busy_indicator(data) {
            make(values({ vaultNavigationPending: data.pending, vaultFolderUploadPreparing: data.preparing,
                          vaultFolderUploadPreparingText: "Preparing Reports for upload…",
                          vaultPendingNavigationName: data.name || "" }))
            const busy = item("vaultOpeningIndicator")
            compare(busy.visible, data.shown)
            compare(busy.running, data.shown)
            if (data.shown)
                compare(busy.tipText, data.tip)
        }

        function test_placeholder_data() {
            return [
                { tag: "open", unlocked: true, material: true, text: "Search encrypted names", enabled: true },
                { tag: "material only", unlocked: false, material: true, text: "Open this Vault to browse encrypted names", enabled: false },
                { tag: "locked", unlocked: false, material: false, text: "Unlock key material to browse encrypted names", enabled: false }
            ]
        }

        function test_placeholder(data) {
            make(values({ vaultUnlocked: data.unlocked, vaultKeyMaterialUnlocked: data.material }))
            compare(item("vaultSearchField").placeholderText, data.text)
            compare(item("vaultSearchField").enabled, data.enabled)
        }

        function test_search_controls_data() {
            return [
                { tag: "typed", text: "report", active: false, searchEnabled: true, clearShown: false },
                { tag: "spaces only", text: "   ", active: false, searchEnabled: false, clearShown: false },
                { tag: "searching", text: "report", active: true, searchEnabled: true, clearShown: true },
                { tag: "loading", text: "report", active: true, loading: true, searchEnabled: false, clearShown: true }
            ]
        }

        function test_search_controls(data) {
            make(values({ vaultSearchActive: data.active, vaultLoading: data.loading === true }))
            const field = item("vaultSearchField")
            field.text = data.text
            compare(item("vaultSearchButton").enabled, data.searchEnabled)
            compare(item("vaultClearSearchButton").visible, data.clearShown)
            compare(item("vaultClearSearchButton").enabled, data.loading !== true)
        }

        function test_enter_sends_even_spaces() {
            make(values())
            const field = item("vaultSearchField")
            field.text = "   "
            field.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(calls("vaultSearch"), [["vaultSearch", "   "]])
        }

        function test_buttons_call_the_controller() {
            make(values({ vaultSearchActive: true }))
            item("vaultSearchField").text = "plan"
            mouseClick(item("vaultSearchButton"))
            mouseClick(item("vaultClearSearchButton"))
            compare(calls("vaultSearch"), [["vaultSearch", "plan"]])
            compare(calls("vaultClearSearch").length, 1)
        }

        function test_field_takes_the_query_when_it_changes() {
            make(values())
            const field = item("vaultSearchField")
            field.text = "typed by the user"
            fake.vaultBreadcrumbItems = []
            compare(field.text, "typed by the user")
            fake.vaultSearchQuery = "<b>plan</b>"
            compare(field.text, "<b>plan</b>")
            field.text = "again"
            fake.vaultSearchQuery = ""
            compare(field.text, "")
        }
    }
}
