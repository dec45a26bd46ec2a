import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "../teams/TeamsTestSupport.js" as Support

// The Activity page: the subtitle and empty label, paging and refresh with their rules, and
// each event's headline, description, time, size change and badge.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultActivityPanel"

        Component {
            id: eventsComponent
            ListModel {}
        }

        function event(overrides) {
            return Object.assign({ title: "File uploaded", body: "", when: "2026-12-19 09:00", userEmail: "ana@example.com",
                                   bytesDeltaText: "0 B", transferActivity: false, targetName: "", detail: "" },
                                 overrides || {})
        }
        function show(rows, overrides) {
            const model = createTemporaryObject(eventsComponent, test)
            for (const row of rows)
                model.append(row)
            make(Object.assign({ signedIn: true, vaultUnlocked: true, vaultActiveWorkspaceId: "vault-a",
                                 vaultActivity: model, vaultActivityCount: rows.length,
                                 vaultActivityPage: rows.length > 0 ? 1 : 0 }, overrides || {}))
            screen.showPanel("activity")
            waitForFrame(host.contentItem)
        }
        function rows() { return Support.findAll(item("activityPanel"), "activityRow") }
        function part(row, name) {
            const found = findChild(row, name)
            verify(found, name)
            return found
        }

        function test_header_data() {
            return [
                { tag: "nothing loaded", events: 0, page: 0, subtitle: "Admin activity for the selected Vault",
                  empty: true, previous: false, next: false },
                { tag: "loading", events: 0, page: 0, loading: true, subtitle: "Admin activity for the selected Vault",
                  empty: false, previous: false, next: false, refresh: "Loading" },
                { tag: "error", events: 0, page: 0, error: "Select a Vault workspace first.",
                  subtitle: "Admin activity for the selected Vault", empty: false, previous: false, next: false },
                { tag: "page 2 of 2", events: 25, page: 2, hasPrevious: true, subtitle: "25 events - page 2",
                  empty: false, previous: true, next: false },
                { tag: "page 2 of 3", events: 25, page: 2, hasPrevious: true, hasNext: true, subtitle: "25 events - page 2",
                  empty: false, previous: true, next: true },
                { tag: "loading the next page", events: 25, page: 2, hasPrevious: true, hasNext: true, loading: true,
                  subtitle: "25 events - page 2", empty: false, previous: false, next: false, refresh: "Loading" }
            ]
        }

        function test_header(data) {
            const list = []
            for (let i = 0; i < data.events; ++i)
                list.push(event())
            show(list, { vaultActivityPage: data.page, vaultActivityHasPreviousPage: data.hasPrevious === true,
                         vaultActivityHasNextPage: data.hasNext === true, vaultAdminLoading: data.loading === true,
                         vaultAdminError: data.error || "" })
            compare(item("activitySubtitle").text, data.subtitle)
            compare(item("activityEmpty").visible, data.empty)
            compare(item("activityPrevious").enabled, data.previous)
            compare(item("activityNext").enabled, data.next)
            compare(item("activityRefresh").text, data.refresh || "Refresh")
            compare(item("activityRefresh").enabled, data.loading !== true)
            compare(rows().length, data.events)
            if (data.error)
                compare(item("vaultAdminErrorBanner").visible, true)
        }

        function test_buttons_call_the_controller() {
            show([event()], { vaultActivityHasPreviousPage: true, vaultActivityHasNextPage: true })
            mouseClick(item("activityPrevious"))
            mouseClick(item("activityNext"))
            mouseClick(item("activityRefresh"))
            compare(calls("vaultActivityPreviousPage").length, 1)
            compare(calls("vaultActivityNextPage").length, 1)
            compare(calls("vaultRefreshPanel"), [["vaultRefreshPanel", "activity", false],
                                                 ["vaultRefreshPanel", "activity", true]])
        }

        function test_event_texts_data() {
            return [
                { tag: "with target", row: event({ targetName: "plan.pdf", body: "Uploaded from the desktop" }),
                  headline: "File uploaded - plan.pdf", description: "Uploaded from the desktop" },
                { tag: "no target, detail", row: event({ detail: "ana@example.com - file - -1.5 KiB", bytesDeltaText: "-1.5 KiB" }),
                  headline: "File uploaded", description: "ana@example.com - file - -1.5 KiB", bytes: "-1.5 KiB" },
                { tag: "growth", row: event({ bytesDeltaText: "+512 B" }), headline: "File uploaded", description: "",
                  bytes: "+512 B" },
                { tag: "no change, no time", row: event({ when: "" }), headline: "File uploaded", description: "",
                  bytes: "0 B", when: "Unknown" }
            ]
        }

        function test_event_texts(data) {
            show([data.row])
            const row = rows()[0]
            compare(part(row, "activityHeadline").text, data.headline)
            compare(part(row, "activityDescription").text, data.description)
            compare(part(row, "activityBytes").text, data.bytes || "0 B")
            compare(part(row, "activityWhen").text, data.when || "2026-12-19 09:00")
        }

        function test_badge_colours() {
            show([event({ transferActivity: true }), event()])
            screen.accentColor = DesktopTheme.danger
            const transfer = part(rows()[0], "activityBadge")
            const admin = part(rows()[1], "activityBadge")
            compare(transfer.text, "T")
            verify(Qt.colorEqual(transfer.color, DesktopTheme.accent))
            compare(admin.text, "A")
            verify(Qt.colorEqual(admin.color, DesktopTheme.danger))
        }

        function test_hidden_when_signed_out() {
            show([event()], { signedIn: false })
            // Made when first shown, so signed out it may not exist at all.
            const hidden = findChild(screen, "activityPanel")
            verify(!hidden || !hidden.visible, "shown while signed out")
            fake.signedIn = true
            verify(item("activityPanel").visible, "hidden once signed in")
        }
    }
}
