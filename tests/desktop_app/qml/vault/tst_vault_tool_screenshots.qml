import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// Screenshots of the browser's tools, the action dialogs and the links, activity and Vault
// Intake pages under test-artifacts/screens, light and dark: none of one colour, each dark one
// darker than its light twin.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultToolScreenshots"

        property var lightness: ({})

        Component {
            id: listComponent
            ListModel {}
        }

        function listOf(rows) {
            const model = createTemporaryObject(listComponent, test)
            for (const row of rows)
                model.append(row)
            return model
        }

        readonly property string digest: "9f2c4a1be07d55c3a8e6b1f04d2c7e9a5b3f8d6c1e0a4b7d2f9c8e5a3b6d1f07"

        function values(overrides) {
            return Object.assign({
                signedIn: true, vaultUnlocked: true, vaultKeyMaterialUnlocked: true, vaultActiveCanWrite: true,
                vaultActiveWorkspaceId: "vault-a", vaultActiveWorkspaceName: "Finance", vaultWorkspaceCount: 2,
                vaultEntryCount: 4, vaultFolderCount: 2, vaultFileCount: 2,
                vaultWorkspaces: qmlTestSetup.vaultModel("vaultWorkspaces"),
                vaultEntries: qmlTestSetup.vaultModel("vaultEntries"),
                vaultBreadcrumbItems: [{ objectId: "root", label: "Root", current: false },
                                       { objectId: "d1", label: "2026", current: false },
                                       { objectId: "d2", label: "Receipts", current: true }],
                vaultBreadcrumbText: "Root / 2026 / Receipts",
                vaultSelectedObjectCount: 1, vaultSelectedObjectId: "f1", vaultSelectedObjectName: "budget.xlsx",
                vaultSelectedObjectsSummary: "budget.xlsx", vaultSelectedEntryIndex: 2,
                vaultSelectedObjectDetailRows: [
                    { label: "Type", value: "Spreadsheet", shortValue: "Spreadsheet", fullValue: "Spreadsheet" },
                    { label: "Version", value: "v3", shortValue: "v3", fullValue: "v3" },
                    { label: "Delete status", value: "Active", shortValue: "Active", fullValue: "Active" },
                    { label: "Size", value: "48.2 KiB", shortValue: "48.2 KiB", fullValue: "48.2 KiB" },
                    { label: "Updated", value: "2026-12-18 16:40", shortValue: "2026-12-18 16:40", fullValue: "2026-12-18 16:40" },
                    { label: "SHA-256", value: digest, shortValue: digest.slice(0, 14) + "..." + digest.slice(-10),
                      fullValue: digest, expandable: true, monospace: true }
                ],
                verificationExportsEnabled: true,
                vaultVerificationExportUnavailableReason: "Verification exports are unavailable in this build.",
                vaultMoveObjectName: "budget.xlsx",
                vaultMoveDestinationBreadcrumbItems: [{ objectId: "root", label: "Root", current: false },
                                                      { objectId: "d1", label: "2026", current: true }],
                vaultMoveDestinationPath: "/2026", vaultMoveDestinationCanNavigateUp: true,
                vaultMoveDestinationError: "That item is already in this folder.",
                vaultMoveDestinationFolders: listOf([{ objectId: "d2", name: "Receipts", detail: "Folder - 12 files" },
                                                     { objectId: "d3", name: "Invoices", detail: "" }]),
                vaultShareLinks: listOf([
                    { shareLinkId: "s1", targetName: "budget.xlsx", targetType: "file", targetPath: "/2026/budget.xlsx",
                      status: "Active", createdAt: "2026-12-10 09:12", expiresAt: "2026-12-17 09:12", objectCount: 1,
                      downloadCount: 3, maxDownloads: 10, canRevoke: true, active: true },
                    { shareLinkId: "s2", targetName: "Receipts", targetType: "folder", targetPath: "",
                      status: "Revoked", createdAt: "", expiresAt: "Never", objectCount: 12, downloadCount: 0,
                      maxDownloads: 0, canRevoke: false, active: false }]),
                vaultShareLinkCount: 2,
                vaultActivity: listOf([
                    { title: "File uploaded", body: "", when: "2026-12-18 16:40", userEmail: "ana@example.com",
                      bytesDeltaText: "+48.2 KiB", transferActivity: true, targetName: "budget.xlsx",
                      detail: "ana@example.com - file - +48.2 KiB" },
                    { title: "Share link created", body: "Expires in 7 days", when: "2026-12-10 09:12", userEmail: "",
                      bytesDeltaText: "0 B", transferActivity: false, targetName: "budget.xlsx", detail: "" },
                    { title: "Folder deleted", body: "", when: "", userEmail: "ben@example.com", bytesDeltaText: "-1.5 KiB",
                      transferActivity: false, targetName: "", detail: "ben@example.com - folder - -1.5 KiB" }]),
                vaultActivityCount: 3, vaultActivityPage: 2, vaultActivityHasPreviousPage: true,
                vaultIntakes: listOf([{ vaultIntakeId: "vi-1", name: "Client uploads", status: "Active",
                                        routeLabel: "Public", metaLabel: "3 uploads",
                                        publicUrl: "https://vault.example.invalid/i/abc", instructions: "Upload signed forms.",
                                        detail: "Sender note required - Human verification", active: true }]),
                vaultIntakeCount: 1,
                standInResults: { vaultRefreshPanel: true }
            }, overrides || {})
        }

        function loadedIntake(overrides) {
            return values(Object.assign({
                vaultPublicVaultIntakeLoaded: true, vaultPublicVaultIntakeName: "Acme intake",
                vaultPublicVaultIntakeDetail: "Active - Sender note - Access code - Verification",
                vaultPublicVaultIntakeInstructions: "Send your invoices for December.",
                vaultPublicVaultIntakeRequireSenderNote: true, vaultPublicVaultIntakeRequireAccessCode: true,
                vaultPublicVaultIntakeNeedsBrowserVerification: true, vaultPublicVaultIntakeAllowDirectoryUploads: true,
                vaultPublicVaultIntakeMaxUploadSizeText: "100.0 MiB"
            }, overrides || {}))
        }

        function test_screenshots_data() {
            const scenes = ["browser-details", "browser-search", "add-menu", "options-popup", "file-actions",
                            "deleted-actions", "new-folder", "rename", "delete", "delete-now", "share", "move",
                            "links", "activity", "intake-empty", "intake-loaded", "intake-waiting"]
            const table = []
            for (const scene of scenes)
                for (const theme of ["light", "dark"])
                    table.push({ tag: scene + " " + theme, scene: scene, theme: theme })
            return table
        }

        function test_screenshots(data) {
            DesktopTheme.themeChoice = data.theme
            const scene = data.scene
            qmlTestSetup.setVaultWorkspaceRows([
                { workspace_id: "vault-a", vault_id: "v-a", name: "Finance", kind_label: "Vault" },
                { workspace_id: "vault-b", vault_id: "v-b", name: "Client intake", kind_label: "Vault Intake" }
            ], "vault-a")
            qmlTestSetup.setVaultEntryRows([
                { object_id: "d3", name: "Invoices", type: "folder", type_label: "Folder", metadata_available: true },
                { object_id: "d4", name: "Scans", type: "folder", type_label: "Folder", metadata_available: true },
                { object_id: "f1", name: "budget.xlsx", type: "file", type_label: "Spreadsheet", metadata_available: true },
                { object_id: "f2", name: "old-plan.pdf", type: "file", type_label: "PDF", metadata_available: true,
                  is_pending_delete: true }
            ], scene === "deleted-actions" ? "f2" : "f1", [])
            if (scene === "browser-search")
                make(values({ vaultBreadcrumbItems: [], vaultBreadcrumbText: "Search: budget", vaultSearchActive: true,
                              vaultSearchQuery: "budget", vaultSelectedObjectCount: 0 }))
            else if (scene === "deleted-actions")
                make(values({ vaultSelectedObjectId: "f2", vaultSelectedObjectName: "old-plan.pdf",
                              vaultSelectedObjectsSummary: "old-plan.pdf", vaultSelectedPendingDelete: true,
                              vaultSelectedAnyPendingDelete: true, vaultSelectedAllPendingDelete: true }))
            else if (scene === "delete-now")
                make(values({ vaultSelectedAllPendingDelete: true }))
            else if (scene === "intake-loaded")
                make(loadedIntake())
            else if (scene === "intake-waiting")
                make(loadedIntake({ vaultPublicVaultIntakeVerificationPending: true }))
            else if (scene === "intake-empty")
                make(values({ vaultIntakes: listOf([]), vaultIntakeCount: 0 }))
            else
                make(values())
            if (scene === "browser-details") {
                mouseClick(item("selectedDetailsToggle"))
                tryCompare(item("vaultSelectionDetailsSlot"), "height", item("vaultSelectionDetails").height)
            }
            if (scene === "add-menu") {
                mouseClick(item("vaultAddButton"))
                tryCompare(item("vaultAddMenu"), "opened", true)
            }
            if (scene === "options-popup") {
                mouseClick(item("browserOptionsButton"))
                tryCompare(item("browserOptionsPopup"), "opened", true)
            }
            if (scene === "file-actions") {
                mouseClick(item("fileActionsButton"))
                tryCompare(item("fileActionsMenu"), "opened", true)
            }
            if (scene === "deleted-actions") {
                mouseClick(item("fileActionsButton"))
                tryCompare(item("deletedActionsMenu"), "opened", true)
            }
            if (scene === "new-folder") {
                screen.openCreateFolderDialog()
                settle(dialog("createFolderDialog"))
                dialog("createFolderDialog").nameField.text = "Quarterly reports"
            }
            if (scene === "rename") {
                screen.openRenameDialog()
                settle(dialog("renameDialog"))
            }
            if (scene === "delete" || scene === "delete-now") {
                screen.openDeleteDialog(scene === "delete-now")
                settle(dialog("deleteDialog"))
            }
            if (scene === "share") {
                screen.openShareDialog()
                settle(dialog("shareDialog"))
            }
            if (scene === "move") {
                fake.vaultMoveMode = true
                settle(dialog("vaultMoveDestinationDialog"))
            }
            if (scene === "links")
                screen.showPanel("links")
            if (scene === "activity")
                screen.showPanel("activity")
            if (scene.startsWith("intake"))
                screen.showPanel("vault_intake")
            if (scene === "intake-loaded")
                item("publicVaultIntakeLink").text = "https://vault.example.invalid/i/acme"
            waitForFrame(host.contentItem)
            const name = "vault-" + scene + "-" + data.theme + ".png"
            verify(qmlTestSetup.saveScreenshot(host, name) !== "", name)
            verify(qmlTestSetup.grabbedHasSeveralColours(), name)
            const mean = qmlTestSetup.grabbedMeanLightness()
            if (data.theme === "light") {
                lightness[scene] = mean
            } else {
                verify(lightness[scene] !== undefined, name)
                verify(mean < lightness[scene], name + ": " + mean + " against " + lightness[scene])
            }
            for (const menu of ["vaultAddMenu", "browserOptionsPopup", "fileActionsMenu", "deletedActionsMenu"])
                item(menu).close()
            for (const dialogName of ["createFolderDialog", "renameDialog", "deleteDialog", "shareDialog"])
                dialog(dialogName).close()
            fake.vaultMoveMode = false
        }

        function cleanupTestCase() {
            qmlTestSetup.setVaultWorkspaceRows([], "")
            qmlTestSetup.setVaultEntryRows([], "", [])
        }
    }
}
