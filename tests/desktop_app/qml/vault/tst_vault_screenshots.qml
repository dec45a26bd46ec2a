import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// Screenshots of the vault screen and its dialogs under test-artifacts/screens in the build
// folder, light and dark: none of one colour, each dark one darker than its light twin.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultScreenshots"

        property var lightness: ({})

        function values(overrides) {
            return Object.assign({
                signedIn: true, vaultActiveWorkspaceId: "vault-a", vaultActiveWorkspaceName: "Finance",
                vaultActiveWorkspaceDetail: "Private workspace - 3 Vaults", vaultStorageText: "1.2 GiB of 10 GiB",
                vaultWorkspaceCount: 3, vaultFolderCount: 4, vaultFileCount: 18,
                vaultSettingsLoaded: true, vaultSettingsRevision: 1, vaultSettingsDisplayName: "Finance",
                vaultSettingsVersioningEnabled: true, vaultSettingsKeepRevisionCount: 10, vaultSettingsVaultIntake: true,
                vaultBrandingEnabled: true, vaultBrandingDisplayName: "ACME", vaultBrandingHasLogo: true,
                vaultBrandingLogoText: "image/png - 12.0 KiB", vaultIntakeInstructions: "Upload signed forms here.",
                vaultIntakeRequireHumanVerification: true, vaultIntakeExpireAfterDays: 30,
                vaultIntakeMaxUploadSizeText: "500.0 MiB",
                vaultFolderUploadPreviewReady: true, vaultFolderUploadPreviewFolderPath: "/home/ana/Reports",
                vaultFolderUploadPreviewDestination: "Finance / 2026", vaultFolderUploadPreviewFileCount: 12,
                vaultFolderUploadPreviewDirectoryCount: 3, vaultFolderUploadPreviewTotalSizeText: "4.2 MiB",
                vaultFolderUploadPreviewSkippedCount: 2,
                vaultFolderUploadPreviewSamplePaths: ["Reports/q1.pdf", "Reports/q2.pdf", "Reports/raw/data.csv"],
                vaultSyncTrashSummary: "3 files, 12 KB", vaultSyncTrashBatches: 2,
                vaultSyncTrashBatchList: [{ batch_id: "b1", label: "Today, 2 files", relativePaths: ["docs/a.txt", "docs/b.txt"] },
                                          { batch_id: "b2", label: "Yesterday, 1 file", relativePaths: ["c.txt"] }],
                vaultCreateTargets: [
                    { workspaceId: "private_workspace", name: "Private Workspace", kind: "private", badge: "Private",
                      roleLabel: "Personal", isOwner: false, detail: "Create a personal Vault in your private workspace." },
                    { workspaceId: "team-1", name: "Design", kind: "team", badge: "Team", roleLabel: "Owner",
                      isOwner: true, detail: "4 members" },
                    { workspaceId: "team-2", name: "Sales", kind: "team", badge: "Team", roleLabel: "Member",
                      isOwner: false, detail: "9 members" }
                ],
                standInResults: { vaultPrepareVaultDeleteAction: true, vaultRefreshPanel: true }
            }, overrides || {})
        }

        function test_screenshots_data() {
            const scenes = ["browser-signed-out", "browser-unlocked", "browser-batch", "context-popup", "settings-clean", "settings-dirty-newer",
                            "settings-pending-delete", "unlock-error", "create-unlock-material", "create-team-banner",
                            "folder-upload", "delete-2fa", "restore", "trash-restore", "trash-empty",
                            "export-warning", "export-progress", "confirm-switch", "confirm-reload", "confirm-overwrite",
                            "sync-enable-unsent"]
            const table = []
            for (const scene of scenes)
                for (const theme of ["light", "dark"])
                    table.push({ tag: scene + " " + theme, scene: scene, theme: theme })
            return table
        }

        function show(name, opener) {
            const frame = dialog(name)
            if (opener)
                opener()
            else
                frame.open()
            tryCompare(frame, "opened", true)
            return frame
        }

        function test_screenshots(data) {
            DesktopTheme.themeChoice = data.theme
            const scene = data.scene
            if (scene === "browser-signed-out")
                make({ signedIn: false })
            else if (scene === "browser-unlocked" || scene === "browser-batch") {
                qmlTestSetup.setVaultWorkspaceRows([
                    { workspace_id: "vault-a", vault_id: "v-a", name: "Finance", kind_label: "Vault",
                      storage_current_size_label: "1.2 GiB" },
                    { workspace_id: "vault-b", vault_id: "v-b", name: "Design assets", kind_label: "Team Vault" },
                    { workspace_id: "share-c", vault_id: "v-c", name: "Shared contracts", is_shared_scope: true,
                      scope_label: "Shared folder" }
                ], "vault-a")
                qmlTestSetup.setVaultEntryRows([
                    { object_id: "d1", name: "2026", type: "folder", type_label: "Folder", metadata_available: true },
                    { object_id: "d2", name: "Receipts", type: "folder", type_label: "Folder", metadata_available: true },
                    { object_id: "f1", name: "budget.xlsx", type: "file", type_label: "Spreadsheet",
                      note: "Approved", metadata_available: true },
                    { object_id: "f2", name: "old-plan.pdf", type: "file", type_label: "PDF", metadata_available: true,
                      is_pending_delete: true },
                    { object_id: "f3", name: "", type: "file", type_label: "File", metadata_available: false },
                    { object_id: "f4", name: "scan.png", type: "file", type_label: "Image", metadata_available: true,
                      is_vault_intake_upload: true }
                ], scene === "browser-unlocked" ? "f1" : "", scene === "browser-batch" ? ["d2", "f1"] : [])
                make(values({ vaultUnlocked: true, vaultKeyMaterialUnlocked: true, vaultEntryCount: 6,
                              vaultWorkspaces: qmlTestSetup.vaultModel("vaultWorkspaces"),
                              vaultEntries: qmlTestSetup.vaultModel("vaultEntries"),
                              vaultBatchSelectionMode: scene === "browser-batch" }))
            }
            else if (scene === "settings-pending-delete" || scene === "restore")
                make(values({ vaultSettingsPendingDelete: true, vaultSettingsFullyDeletedAt: "2027-01-18 10:00" }))
            else if (scene === "delete-2fa")
                make(values({ vaultDeleteActionRequiresMfa: true, vaultAdminError: "Enter your 2FA code or recovery code." }))
            else if (scene === "create-team-banner")
                make(values({ vaultKeyMaterialUnlocked: false }))
            else
                make(values())
            if (scene.startsWith("settings") || scene.startsWith("confirm")) {
                screen.activePanel = "settings"
                waitForFrame(host.contentItem)
            }
            if (scene === "settings-dirty-newer") {
                item("settingsDisplayName").text = "Finance 2026"
                fake.vaultSettingsRevision = 2
            }
            if (scene === "context-popup") {
                mouseClick(item("vaultBrowserContextButton"))
                tryCompare(item("vaultBrowserContextPopup"), "opened", true)
            }
            if (scene === "unlock-error") {
                show("unlockDialog")
                findChild(dialog("unlockDialog").contentItem, "vaultSecretField").text = "wrong"
                fake.vaultUnlockError = "The Vault password is incorrect."
            }
            if (scene === "create-unlock-material") {
                show("createVaultDialog")
                const d = dialog("createVaultDialog")
                d.createVaultNameField.text = "Inbox"
                d.createVaultPasswordField.text = "pw"
                d.createVaultConfirmField.text = "pw"
                d.createVaultRecoveryField.text = "alpha bravo charlie delta echo foxtrot golf hotel"
                d.createVaultIntake.checked = true
                screen.createVaultAdvancedVaultIntakeOpen = true
            }
            if (scene === "create-team-banner") {
                show("createVaultDialog")
                screen.createVaultSelectedTargetId = "team-1"
            }
            if (scene === "folder-upload")
                show("vaultFolderUploadConfirmDialog")
            if (scene === "delete-2fa" || scene === "restore")
                show("vaultDeleteActionDialog", () => screen.openVaultDeleteActionDialog())
            if (scene === "trash-restore")
                show("vaultSyncTrashRestoreDialog")
            if (scene === "trash-empty")
                show("vaultSyncTrashEmptyDialog")
            if (scene === "sync-enable-unsent")
                show("vaultSyncFolderRetryDialog",
                     () => screen.keepUnsentVaultSyncFolder("file:///home/ana/Vault%20Folder"))
            if (scene === "export-warning") {
                fake.vaultVerificationExportWarningRequested("obj-1", 2, "report.pdf.vfverify", "report.pdf.key.json")
                tryCompare(dialog("verificationExportWarning"), "opened", true)
            }
            if (scene === "export-progress") {
                fake.vaultVerificationExport = { operation_id: "op", active: true, stage: "exporting", bytes_done: 40, bytes_total: 100 }
                fake.vaultStateChanged()
                tryCompare(dialog("verificationExportProgress"), "opened", true)
            }
            if (scene === "confirm-switch") {
                item("settingsDisplayName").text = "Finance 2026"
                screen.requestVaultWorkspaceSelection("vault-b")
                tryCompare(dialog("settingsWorkspaceDiscardDialog"), "opened", true)
            }
            if (scene === "confirm-reload") {
                item("settingsDisplayName").text = "Finance 2026"
                screen.requestVaultSettingsRefresh()
                tryCompare(dialog("settingsReloadDiscardDialog"), "opened", true)
            }
            if (scene === "confirm-overwrite") {
                item("settingsDisplayName").text = "Finance 2026"
                fake.vaultSettingsRevision = 2
                screen.requestVaultSettingsSave()
                tryCompare(dialog("settingsOverwriteDialog"), "opened", true)
            }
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
            fake.vaultVerificationExport = {}
            for (const dialogName of ["unlockDialog", "createVaultDialog", "vaultFolderUploadConfirmDialog",
                                      "vaultDeleteActionDialog", "vaultSyncTrashRestoreDialog", "vaultSyncTrashEmptyDialog",
                                      "vaultSyncFolderRetryDialog",
                                      "verificationExportWarning", "verificationExportProgress",
                                      "settingsWorkspaceDiscardDialog", "settingsReloadDiscardDialog", "settingsOverwriteDialog"])
                dialog(dialogName).close()
        }
    }
}
