import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// The share link dialog: the id captured at opening, the defaults of every opening, the button
// following the live selection, the number ranges, and the id emptied on close.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultShareLinkDialog"

        function values(overrides) {
            return Object.assign({ signedIn: true, vaultUnlocked: true, vaultActiveCanWrite: true,
                                   vaultSelectedObjectCount: 1, vaultSelectedObjectId: "f1",
                                   vaultSelectedObjectName: "<i>plan</i>.pdf" }, overrides || {})
        }
        function share() { return dialog("shareDialog") }
        function confirmButton() { return findChild(share().contentItem, "shareConfirm") }

        function test_opening_captures_and_resets() {
            make(values())
            const d = share()
            screen.openShareDialog()
            tryCompare(d, "opened", true)
            compare(screen.pendingShareObjectId, "f1")
            compare(d.expiresBox.value, 7)
            compare(d.maxDownloadsBox.value, 0)
            compare(findChild(d.contentItem, "shareObjectName").text, "<i>plan</i>.pdf")
            d.expiresBox.value = 30
            d.maxDownloadsBox.value = 5
            d.close()
            tryCompare(d, "visible", false)
            compare(screen.pendingShareObjectId, "")
            screen.openShareDialog()
            tryCompare(d, "opened", true)
            compare(d.expiresBox.value, 7)
            compare(d.maxDownloadsBox.value, 0)
        }

        function test_selection_behind_the_dialog_data() {
            return [
                { tag: "same", change: {}, enabled: true },
                { tag: "another entry", change: { vaultSelectedObjectId: "f2" }, enabled: false },
                { tag: "several", change: { vaultSelectedObjectCount: 2, vaultSelectedObjectId: "" }, enabled: false },
                { tag: "none", change: { vaultSelectedObjectCount: 0, vaultSelectedObjectId: "" }, enabled: false },
                { tag: "pending delete", change: { vaultSelectedPendingDelete: true }, enabled: false },
                { tag: "navigation", change: { vaultNavigationPending: true }, enabled: false },
                { tag: "busy", change: { vaultActionBusy: true }, enabled: false }
            ]
        }

        function test_selection_behind_the_dialog(data) {
            make(values())
            screen.openShareDialog()
            tryCompare(share(), "opened", true)
            for (const key in data.change)
                fake[key] = data.change[key]
            compare(confirmButton().enabled, data.enabled)
            // The same single entry selected again enables it again.
            fake.vaultSelectedObjectId = "f1"
            fake.vaultSelectedObjectCount = 1
            fake.vaultSelectedPendingDelete = false
            fake.vaultNavigationPending = false
            fake.vaultActionBusy = false
            compare(confirmButton().enabled, true)
        }

        function test_navigation_at_opening_stays_disabled() {
            make(values({ vaultNavigationPending: true }))
            screen.openShareDialog()
            tryCompare(share(), "opened", true)
            compare(screen.pendingShareObjectId, "")
            fake.vaultNavigationPending = false
            compare(confirmButton().enabled, false)
            share().submit()
            compare(calls("vaultCreateShareLink"), [])
        }

        function test_sends_numbers_data() {
            return [
                { tag: "defaults", expires: null, max: null, sent: [7, 0] },
                { tag: "no expiry", expires: "0", max: "0", sent: [0, 0] },
                { tag: "too large", expires: "999", max: "2000000", sent: [365, 1000000] },
                { tag: "negative", expires: "-5", max: "-1", sent: [0, 0] }
            ]
        }

        function test_sends_numbers(data) {
            make(values({ standInResults: { vaultCreateShareLink: true } }))
            const d = share()
            screen.openShareDialog()
            tryCompare(d, "opened", true)
            if (data.expires !== null) {
                d.expiresBox.value = d.expiresBox.valueFromText(data.expires, d.expiresBox.locale)
                d.maxDownloadsBox.value = d.maxDownloadsBox.valueFromText(data.max, d.maxDownloadsBox.locale)
            }
            mouseClick(confirmButton())
            compare(calls("vaultCreateShareLink"), [["vaultCreateShareLink", "f1"].concat(data.sent)])
            tryCompare(d, "visible", false)
        }

        function test_refusal_keeps_it_open() {
            make(values({ standInResults: { vaultCreateShareLink: false } }))
            screen.openShareDialog()
            tryCompare(share(), "opened", true)
            mouseClick(confirmButton())
            compare(calls("vaultCreateShareLink").length, 1)
            verify(share().visible)
            compare(screen.pendingShareObjectId, "f1")
        }

        function test_busy_label() {
            make(values())
            screen.openShareDialog()
            tryCompare(share(), "opened", true)
            compare(confirmButton().text, "Create Link")
            fake.vaultActionBusy = true
            compare(confirmButton().text, "Creating")
            verify(!share().expiresBox.enabled)
        }
    }
}
