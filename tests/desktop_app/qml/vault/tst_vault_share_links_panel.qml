import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "../teams/TeamsTestSupport.js" as Support

// The Links page: subtitles by lock state, Create Link's rule, the empty label, each row's look
// and buttons, every row disabled while an action runs, and the cell texts.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultShareLinksPanel"

        Component {
            id: linksComponent
            ListModel {}
        }

        function link(overrides) {
            return Object.assign({ shareLinkId: "s1", targetName: "plan.pdf", targetType: "file", targetPath: "/docs/plan.pdf",
                                   status: "Active", createdAt: "2026-12-01 10:00", expiresAt: "2026-12-08 10:00",
                                   objectCount: 1, downloadCount: 2, maxDownloads: 5, canRevoke: true, active: true },
                                 overrides || {})
        }

        function values(rows, overrides) {
            const model = createTemporaryObject(linksComponent, test)
            for (const row of rows)
                model.append(row)
            return Object.assign({ signedIn: true, vaultUnlocked: true, vaultKeyMaterialUnlocked: true,
                                   vaultActiveCanWrite: true, vaultActiveWorkspaceId: "vault-a",
                                   vaultSelectedObjectId: "f1", vaultSelectedObjectCount: 1,
                                   vaultShareLinks: model, vaultShareLinkCount: rows.length }, overrides || {})
        }
        function show(rows, overrides) {
            make(values(rows, overrides))
            screen.showPanel("links")
            waitForFrame(host.contentItem)
        }
        function rows() { return Support.findAll(item("shareLinksPanel"), "shareLinkRow") }
        function part(row, name) {
            const found = findChild(row, name)
            verify(found, name)
            return found
        }

        function test_subtitle_and_header_data() {
            return [
                { tag: "open", unlocked: true, material: true, subtitle: "2 links for this Vault", create: true, empty: false },
                { tag: "material only", unlocked: false, material: true, subtitle: "Open this Vault to create and inspect links",
                  create: false, empty: false },
                { tag: "locked", unlocked: false, material: false, subtitle: "Unlock key material to create and inspect links",
                  create: false, empty: false }
            ]
        }

        function test_subtitle_and_header(data) {
            show([link(), link({ shareLinkId: "s2" })], { vaultUnlocked: data.unlocked, vaultKeyMaterialUnlocked: data.material })
            compare(item("shareLinksSubtitle").text, data.subtitle)
            compare(item("shareLinksCreate").enabled, data.create)
            compare(item("shareLinksEmpty").visible, data.empty)
            const first = rows()[0]
            compare(part(first, "shareLinkCopy").enabled, data.unlocked)
            compare(part(first, "shareLinkOpen").enabled, data.unlocked)
            compare(part(first, "shareLinkRevoke").enabled, true)
            compare(calls("vaultRefreshPanel"), [["vaultRefreshPanel", "links", false]])
        }

        function test_create_link_rule_data() {
            return [
                { tag: "one selected", change: {}, enabled: true },
                { tag: "none or several", change: { vaultSelectedObjectId: "" }, enabled: false },
                { tag: "pending delete", change: { vaultSelectedPendingDelete: true }, enabled: false },
                { tag: "read-only", change: { vaultActiveCanWrite: false }, enabled: false },
                { tag: "navigating", change: { vaultNavigationPending: true }, enabled: false },
                { tag: "busy", change: { vaultActionBusy: true }, enabled: false }
            ]
        }

        function test_create_link_rule(data) {
            show([], data.change)
            compare(item("shareLinksCreate").enabled, data.enabled)
            if (data.enabled) {
                mouseClick(item("shareLinksCreate"))
                tryCompare(dialog("shareDialog"), "opened", true)
                compare(screen.pendingShareObjectId, "f1")
            }
        }

        function test_empty_label_data() {
            return [
                { tag: "no links", loading: false, shown: true },
                { tag: "loading", loading: true, shown: false }
            ]
        }

        function test_empty_label(data) {
            show([], { vaultShareLinksLoading: data.loading })
            compare(item("shareLinksEmpty").visible, data.shown)
            compare(item("shareLinksRefresh").enabled, !data.loading)
            if (!data.loading) {
                mouseClick(item("shareLinksRefresh"))
                compare(calls("vaultRefreshPanel").pop(), ["vaultRefreshPanel", "links", true])
            }
        }

        function test_row_look_data() {
            return [
                { tag: "active file", row: link(), badge: "L", border: "line", copy: true, revoke: true,
                  summary: "Active - 1 files - 2 downloads", created: "2026-12-01 10:00", limit: "5", path: true },
                { tag: "inactive", row: link({ active: false, status: "Revoked" }), badge: "L", border: "danger",
                  copy: false, revoke: true, summary: "Revoked - 1 files - 2 downloads", created: "2026-12-01 10:00",
                  limit: "5", path: true },
                { tag: "inactive not revocable", row: link({ active: false, status: "Inactive", canRevoke: false }),
                  badge: "L", border: "danger", copy: false, revoke: false, summary: "Inactive - 1 files - 2 downloads",
                  created: "2026-12-01 10:00", limit: "5", path: true },
                { tag: "folder without times", row: link({ targetType: "folder", createdAt: "", expiresAt: "Never",
                                                           maxDownloads: 0, targetPath: "", objectCount: 3, downloadCount: 0 }),
                  badge: "D", border: "line", copy: true, revoke: true, summary: "Active - 3 files - 0 downloads",
                  created: "Unknown", expires: "Never", limit: "Unlimited", path: false }
            ]
        }

        function test_row_look(data) {
            show([data.row])
            const row = rows()[0]
            compare(part(row, "shareLinkBadge").text, data.badge)
            verify(Qt.colorEqual(part(row, "shareLinkBadge").color,
                                 data.row.active ? screen.accentColor : DesktopTheme.muted))
            verify(Qt.colorEqual(row.border.color, data.border === "line" ? DesktopTheme.line : DesktopTheme.dangerSurface))
            compare(part(row, "shareLinkSummary").text, data.summary)
            compare(part(row, "shareLinkCreated").text, data.created)
            if (data.expires)
                compare(part(row, "shareLinkExpires").text, data.expires)
            compare(part(row, "shareLinkLimit").text, data.limit)
            compare(part(row, "shareLinkPath").visible, data.path)
            compare(part(row, "shareLinkPathCaption").visible, data.path)
            compare(part(row, "shareLinkCopy").enabled, data.copy)
            compare(part(row, "shareLinkOpen").enabled, data.copy)
            compare(part(row, "shareLinkRevoke").enabled, data.revoke)
        }

        function test_row_buttons_call_the_controller() {
            show([link({ shareLinkId: "s9" })])
            const row = rows()[0]
            mouseClick(part(row, "shareLinkCopy"))
            mouseClick(part(row, "shareLinkOpen"))
            mouseClick(part(row, "shareLinkRevoke"))
            compare(calls("vaultCopyShareLink"), [["vaultCopyShareLink", "s9"]])
            compare(calls("vaultOpenShareLink"), [["vaultOpenShareLink", "s9"]])
            // Revoke acts at once: no confirmation dialog stands between.
            compare(calls("vaultRevokeShareLink"), [["vaultRevokeShareLink", "s9"]])
        }

        function test_busy_disables_every_row() {
            show([link(), link({ shareLinkId: "s2" }), link({ shareLinkId: "s3", active: false })])
            fake.vaultActionBusy = true
            for (const row of rows()) {
                compare(part(row, "shareLinkCopy").enabled, false)
                compare(part(row, "shareLinkOpen").enabled, false)
                compare(part(row, "shareLinkRevoke").enabled, false)
            }
            compare(item("shareLinksCreate").enabled, false)
        }

        function test_hidden_when_signed_out() {
            show([link()], { signedIn: false })
            // Made when first shown, so signed out it may not exist at all.
            const hidden = findChild(screen, "shareLinksPanel")
            verify(!hidden || !hidden.visible, "shown while signed out")
            fake.signedIn = true
            verify(item("shareLinksPanel").visible, "hidden once signed in")
        }
    }
}
